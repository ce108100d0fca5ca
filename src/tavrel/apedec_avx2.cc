/* The filter step for CPUs with AVX2: 16 coefficients a vector, the dot
 * product with vpmaddwd. This unit alone is compiled with -mavx2 and is
 * called only after the CPU said it has AVX2, so it uses nothing shared with
 * the other units that the compiler could emit with AVX2 instructions.
 *
 * vpmaddwd sums two 16-bit products into 32 bits; only -32768 x -32768
 * twice overflows, and it wraps to 0x80000000, which is the sum modulo 2^32
 * the format asks for. */
#include "apedec_kernels.h"

#include <immintrin.h>

static inline __m256i load(const int16_t *p) { return _mm256_loadu_si256((const __m256i *) p); }

/* The sum of the eight 32-bit lanes. */
static inline int32_t lanes_sum(__m256i v)
{
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

/* +1 where the input says add (negative), -1 where it says subtract, 0 for
 * no update: vpsignw then gives the term to add. */
static inline __m256i update_sign(int32_t input)
{
    return _mm256_set1_epi16((int16_t) (input < 0 ? 1 : input > 0 ? -1 : 0));
}

int32_t ape_filter_step_avx2(int16_t *coeffs, const int16_t *delay, const int16_t *adapt, int order,
                             int32_t input)
{
    const __m256i sign = update_sign(input);
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    int i = 0;
    for (; i + 32 <= order; i += 32) {
        __m256i c0 = load(coeffs + i);
        __m256i c1 = load(coeffs + i + 16);
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(c0, load(delay + i)));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(c1, load(delay + i + 16)));
        _mm256_storeu_si256((__m256i *) (coeffs + i), _mm256_add_epi16(c0, _mm256_sign_epi16(load(adapt + i), sign)));
        _mm256_storeu_si256((__m256i *) (coeffs + i + 16),
                            _mm256_add_epi16(c1, _mm256_sign_epi16(load(adapt + i + 16), sign)));
    }
    if (i < order) { /* an odd count of 16 */
        __m256i c0 = load(coeffs + i);
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(c0, load(delay + i)));
        _mm256_storeu_si256((__m256i *) (coeffs + i), _mm256_add_epi16(c0, _mm256_sign_epi16(load(adapt + i), sign)));
    }
    return lanes_sum(_mm256_add_epi32(acc0, acc1));
}

/* Loads and stores each coefficient once for both samples. */
int32_t ape_filter_pair_avx2(int16_t *coeffs, const int16_t *delay, const int16_t *adapt, int order,
                             int32_t input0, int32_t input1, int32_t *second)
{
    const __m256i sign0 = update_sign(input0);
    const __m256i sign1 = update_sign(input1);
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    for (int i = 0; i < order; i += 16) {
        __m256i c = load(coeffs + i);
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(c, load(delay + i)));
        c = _mm256_add_epi16(c, _mm256_sign_epi16(load(adapt + i), sign0));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(c, load(delay + i + 1)));
        c = _mm256_add_epi16(c, _mm256_sign_epi16(load(adapt + i + 1), sign1));
        _mm256_storeu_si256((__m256i *) (coeffs + i), c);
    }
    *second = lanes_sum(acc1);
    return lanes_sum(acc0);
}
