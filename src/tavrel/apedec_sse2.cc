// SPDX-License-Identifier: BSD-2-Clause
/* The adaptive filters for CPUs with SSE2: 16 values in two registers, the
 * dot products with pmaddwd. This unit alone is compiled with -msse2 (which
 * a 32-bit x86 CPU may lack) and is called only after the CPU said it has
 * SSE2; it includes nothing but the intrinsics and the filter headers,
 * whose code is its own, so nothing it compiles is shared with the other
 * units.
 *
 * pmaddwd sums two 16-bit products into 32 bits; only -32768 x -32768 twice
 * overflows, and it wraps to 0x80000000, which is the sum modulo 2^32 the
 * format asks for. */
#include <emmintrin.h>

#include "apedec_filter_run.h"

namespace {

struct pair128 {
    __m128i lo, hi; /* lanes 0 to 7, 8 to 15 */
};

struct sse2 {
    typedef pair128 vec;
    typedef __m128i acc;
    typedef pair128 signs;
    static const int lanes = 16;

    static inline vec load(const int16_t *p)
    {
        return {_mm_loadu_si128((const __m128i *) p), _mm_loadu_si128((const __m128i *) (p + 8))};
    }
    static inline void store(int16_t *p, vec v)
    {
        _mm_storeu_si128((__m128i *) p, v.lo);
        _mm_storeu_si128((__m128i *) (p + 8), v.hi);
    }
    /* SSE2 has no psignw: the sign is kept as the masks of (a ^ neg) - neg,
     * cleared where there is no update: neg in lo, on in hi. */
    static inline signs sign_of(int32_t input)
    {
        return {_mm_set1_epi16((int16_t) (input > 0 ? -1 : 0)), _mm_set1_epi16((int16_t) (input != 0 ? -1 : 0))};
    }
    static inline __m128i term(__m128i a, signs sign)
    {
        return _mm_and_si128(_mm_sub_epi16(_mm_xor_si128(a, sign.lo), sign.lo), sign.hi);
    }
    static inline vec update(vec c, vec a, signs sign)
    {
        return {_mm_add_epi16(c.lo, term(a.lo, sign)), _mm_add_epi16(c.hi, term(a.hi, sign))};
    }
    static inline acc dot(acc sum, vec a, vec b)
    {
        return _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(a.lo, b.lo), _mm_madd_epi16(a.hi, b.hi)));
    }
    static inline acc none() { return _mm_setzero_si128(); }
    /* No byte shift across two registers before SSSE3: windows are loaded. */
    static const bool windows = false;
    /* Eight registers a pass hold two samples' sums and signs at most. */
    static inline int samples(int) { return 2; }
    static inline vec straddle(vec x, vec) { return x; }
    template <int s> static inline vec window(vec x, vec) { return x; }
    static inline int32_t sum(acc s)
    {
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_cvtsi128_si32(s);
    }
    static inline vec shift_in(vec v, int16_t in)
    {
        __m128i top = _mm_slli_si128(_mm_cvtsi32_si128((uint16_t) in), 14);
        return {_mm_or_si128(_mm_srli_si128(v.lo, 2), _mm_slli_si128(v.hi, 14)),
                _mm_or_si128(_mm_srli_si128(v.hi, 2), top)};
    }
    static inline vec without_top(vec v)
    {
        return {v.lo, _mm_and_si128(v.hi, _mm_setr_epi16(-1, -1, -1, -1, -1, -1, -1, 0))};
    }
    /* 1, 2 and 8 values back from 3980 on; 4 and 8 before. */
    static inline vec halve(vec v, bool rule_3980)
    {
        const __m128i lo = _mm_setr_epi16(0, 0, 0, 0, 0, 0, 0, -1);
        const __m128i hi = rule_3980 ? _mm_setr_epi16(0, 0, 0, 0, 0, -1, -1, 0) : _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, 0);
        return {_mm_or_si128(_mm_andnot_si128(lo, v.lo), _mm_and_si128(lo, _mm_srai_epi16(v.lo, 1))),
                _mm_or_si128(_mm_andnot_si128(hi, v.hi), _mm_and_si128(hi, _mm_srai_epi16(v.hi, 1)))};
    }
    static inline int16_t final_lane(vec v) { return (int16_t) _mm_extract_epi16(v.lo, 7); }
    static inline int16_t top(vec v) { return (int16_t) _mm_extract_epi16(v.hi, 7); }
    static inline void keep(vec &v) { __asm__("" : "+x"(v.lo), "+x"(v.hi)); }
    static inline void keep(acc &v) { __asm__("" : "+x"(v)); }
};

} // namespace

void ape_filter_run_sse2(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1,
                         int count, int order, int fracbits, int rule_3980)
{
    filter_runs<sse2>(f0, data0, f1, data1, count, order, fracbits, rule_3980);
}
