/* The filter step for CPUs with SSE2: 8 coefficients a vector, the dot
 * product with pmaddwd. This unit alone is compiled with -msse2 (which a
 * 32-bit x86 CPU may lack) and is called only after the CPU said it has
 * SSE2, so it uses nothing shared with the other units that the compiler
 * could emit with SSE2 instructions.
 *
 * pmaddwd sums two 16-bit products into 32 bits; only -32768 x -32768 twice
 * overflows, and it wraps to 0x80000000, which is the sum modulo 2^32 the
 * format asks for. */
#include "apedec_kernels.h"

#include <emmintrin.h>

static inline __m128i load(const int16_t *p) { return _mm_loadu_si128((const __m128i *) p); }

/* The sum of the four 32-bit lanes. */
static inline int32_t lanes_sum(__m128i s)
{
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

namespace {

/* SSE2 has no psignw: the term to add is (a ^ neg) - neg, masked by on. */
struct update {
    __m128i neg, on;
};

} // namespace

static inline update update_for(int32_t input)
{
    return {_mm_set1_epi16((int16_t) (input > 0 ? -1 : 0)), _mm_set1_epi16((int16_t) (input != 0 ? -1 : 0))};
}

static inline __m128i apply(__m128i c, __m128i a, update u)
{
    return _mm_add_epi16(c, _mm_and_si128(_mm_sub_epi16(_mm_xor_si128(a, u.neg), u.neg), u.on));
}

int32_t ape_filter_step_sse2(int16_t *coeffs, const int16_t *delay, const int16_t *adapt, int order,
                             int32_t input)
{
    const update u = update_for(input);
    __m128i acc0 = _mm_setzero_si128();
    __m128i acc1 = _mm_setzero_si128();
    for (int i = 0; i < order; i += 16) {
        __m128i c0 = load(coeffs + i);
        __m128i c1 = load(coeffs + i + 8);
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(c0, load(delay + i)));
        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(c1, load(delay + i + 8)));
        _mm_storeu_si128((__m128i *) (coeffs + i), apply(c0, load(adapt + i), u));
        _mm_storeu_si128((__m128i *) (coeffs + i + 8), apply(c1, load(adapt + i + 8), u));
    }
    return lanes_sum(_mm_add_epi32(acc0, acc1));
}

/* Loads and stores each coefficient once for both samples. */
int32_t ape_filter_pair_sse2(int16_t *coeffs, const int16_t *delay, const int16_t *adapt, int order,
                             int32_t input0, int32_t input1, int32_t *second)
{
    const update u0 = update_for(input0);
    const update u1 = update_for(input1);
    __m128i acc0 = _mm_setzero_si128();
    __m128i acc1 = _mm_setzero_si128();
    for (int i = 0; i < order; i += 8) {
        __m128i c = load(coeffs + i);
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(c, load(delay + i)));
        c = apply(c, load(adapt + i), u0);
        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(c, load(delay + i + 1)));
        _mm_storeu_si128((__m128i *) (coeffs + i), apply(c, load(adapt + i + 1), u1));
    }
    *second = lanes_sum(acc1);
    return lanes_sum(acc0);
}
