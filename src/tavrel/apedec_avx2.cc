/* The adaptive filters for CPUs with AVX2: 16 values a register, the dot
 * products with vpmaddwd. This unit alone is compiled with -mavx2 and is
 * called only after the CPU said it has AVX2; it includes nothing but the
 * intrinsics and the filter headers, whose code is its own, so nothing it
 * compiles is shared with the other units.
 *
 * vpmaddwd sums two 16-bit products into 32 bits; only -32768 x -32768
 * twice overflows, and it wraps to 0x80000000, which is the sum modulo 2^32
 * the format asks for. */
#include <immintrin.h>

#include "apedec_filter_run.h"

namespace {

struct avx2 {
    typedef __m256i vec;
    typedef __m256i acc;

    static inline vec load(const int16_t *p) { return _mm256_loadu_si256((const __m256i *) p); }
    static inline void store(int16_t *p, vec v) { _mm256_storeu_si256((__m256i *) p, v); }
    static inline vec sign_of(int32_t input)
    {
        return _mm256_set1_epi16((int16_t) (input < 0 ? 1 : input > 0 ? -1 : 0));
    }
    static inline vec update(vec c, vec a, vec sign) { return _mm256_add_epi16(c, _mm256_sign_epi16(a, sign)); }
    static inline acc madd(vec a, vec b) { return _mm256_madd_epi16(a, b); }
    static inline acc add(acc a, acc b) { return _mm256_add_epi32(a, b); }
    static inline int32_t sum(acc v)
    {
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_cvtsi128_si32(s);
    }
    /* The top half with the new value below it, then one lane down. */
    static inline vec shift_in(vec v, int16_t in)
    {
        __m256i low = _mm256_castsi128_si256(_mm_cvtsi32_si128((uint16_t) in));
        return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, low, 0x21), v, 2);
    }
    static inline vec without_top(vec v)
    {
        return _mm256_and_si256(v, _mm256_setr_epi16(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0));
    }
    /* 1, 2 and 8 values back from 3980 on; 4 and 8 before. */
    static inline vec halve(vec v, bool rule_3980)
    {
        const __m256i lanes = rule_3980 ? _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, -1, -1, 0)
                                        : _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, 0);
        return _mm256_blendv_epi8(v, _mm256_srai_epi16(v, 1), lanes);
    }
    static inline int16_t lane7(vec v) { return (int16_t) _mm256_extract_epi16(v, 7); }
    static inline int16_t lane15(vec v) { return (int16_t) _mm256_extract_epi16(v, 15); }
    static inline void keep(vec &v) { __asm__("" : "+x"(v)); }
};

} // namespace

void ape_filter_run_avx2(ape_filter_cursor *f0, int32_t *data0, ape_filter_cursor *f1, int32_t *data1,
                         int count, int order, int fracbits, int rule_3980)
{
    filter_runs<avx2>(f0, data0, f1, data1, count, order, fracbits, rule_3980);
}
