// SPDX-License-Identifier: BSD-2-Clause
/* The adaptive filters for CPUs with AVX-512 F, BW and VL: 32 values a
 * register, the windows of the older coefficients built from one load a
 * group (valignd and vpalignr), and the dot products with vpmaddwd, or
 * with vpdpwssd where the CPU has VNNI: apedec_avx512_vnni.cc compiles this
 * source again with APE_AVX512_VNNI defined. Each unit alone is compiled
 * for its set and is called only after the CPU said it has it; it includes
 * nothing but the intrinsics and the filter headers, whose code is its own,
 * so nothing it compiles is shared with the other units. The filters of
 * order 16, shorter than a register, go to the AVX2 variant.
 *
 * vpmaddwd and vpdpwssd sum two 16-bit products into 32 bits; only
 * -32768 x -32768 twice overflows, and it wraps to 0x80000000, which is the
 * sum modulo 2^32 the format asks for (vpdpwssd, unlike vpdpwssds, does not
 * saturate).
 *
 * The intrinsics come from <immintrin.h>, or, where APE_AVX512_EMULATION
 * names a header, from that header: the tests compile this same source
 * against plain C++ versions of exactly the intrinsics used here, and so
 * check it on CPUs without AVX-512. The entry points' names then come from
 * APE_AVX512_ENTRY. */
#ifdef APE_AVX512_EMULATION
#include APE_AVX512_EMULATION
#else
/* g++ 12 warns, once its intrinsics are inlined, about the values it makes
 * up for lanes an operation leaves undefined (_mm512_undefined_epi32 and
 * the like, initialised from themselves on purpose). */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#endif

#include "apedec_filter_run.h"

namespace {

struct avx512 {
    typedef __m512i vec;
    typedef __m512i acc;
    typedef __m512i signs;
    static const int lanes = 32;
    static const bool windows = true;

    /* Eight samples a pass through the long filters, four through order 64
     * (one group of older coefficients); order 32 has none. */
    static inline int samples(int order) { return order >= 256 ? 8 : order >= 64 ? 4 : 1; }

    static inline vec load(const int16_t *p) { return _mm512_loadu_si512((const void *) p); }
    static inline void store(int16_t *p, vec v) { _mm512_storeu_si512((void *) p, v); }
    static inline signs sign_of(int32_t input)
    {
        return _mm512_set1_epi16((int16_t) (input < 0 ? 1 : input > 0 ? -1 : 0));
    }
    /* No vpsignw on 512 bits: a times 1, -1 or 0. Masked additions and
     * subtractions would need a mask register per sample of a pass, and a
     * copy of c for each. */
    static inline vec update(vec c, vec a, signs sign) { return _mm512_add_epi16(c, _mm512_mullo_epi16(a, sign)); }
    static inline acc none() { return _mm512_setzero_si512(); }
    static inline acc dot(acc sum, vec a, vec b)
    {
#ifdef APE_AVX512_VNNI
        return _mm512_dpwssd_epi32(sum, a, b);
#else
        return _mm512_add_epi32(sum, _mm512_madd_epi16(a, b));
#endif
    }
    /* The sixteen sums added in vector lanes, which wrap as the format's
     * arithmetic does (the compiler's _mm512_reduce_add_epi32 ends in a
     * signed scalar addition, undefined where it overflows). */
    static inline int32_t sum(acc v)
    {
        __m128i q = _mm_add_epi32(_mm_add_epi32(_mm512_castsi512_si128(v), _mm512_extracti32x4_epi32(v, 1)),
                                  _mm_add_epi32(_mm512_extracti32x4_epi32(v, 2), _mm512_extracti32x4_epi32(v, 3)));
        q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0x4E));
        q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0xB1));
        return _mm_cvtsi128_si32(q);
    }
    /* Lanes 8 to 39 of x then y; the window s on is, within each 128-bit
     * lane, mid's bytes then x's, shifted down by s values. */
    static inline vec straddle(vec x, vec y) { return _mm512_alignr_epi32(y, x, 4); }
    template <int s> static inline vec window(vec x, vec mid) { return s ? _mm512_alignr_epi8(mid, x, 2 * s) : x; }
    static inline vec shift_in(vec v, int16_t in)
    {
        const vec top = _mm512_zextsi128_si512(_mm_cvtsi32_si128((uint16_t) in));
        return window<1>(v, straddle(v, top));
    }
    static inline vec without_top(vec v) { return _mm512_maskz_mov_epi16(0x7FFFFFFFu, v); }
    /* 1, 2 and 8 values back from 3980 on; 4 and 8 before. */
    static inline vec halve(vec v, bool rule_3980)
    {
        const __mmask32 lanes_halved = rule_3980 ? (1u << 29 | 1u << 30 | 1u << 23) : (1u << 27 | 1u << 23);
        return _mm512_mask_srai_epi16(v, lanes_halved, v, 1);
    }
    static inline int16_t final_lane(vec v) { return (int16_t) _mm_extract_epi16(_mm512_extracti32x4_epi32(v, 2), 7); }
    static inline int16_t top(vec v) { return (int16_t) _mm_extract_epi16(_mm512_extracti32x4_epi32(v, 3), 7); }
    static inline void keep(vec &v)
    {
#ifdef APE_AVX512_EMULATION
        (void) v;
#else
        __asm__("" : "+v"(v));
#endif
    }
};

} // namespace

#ifndef APE_AVX512_ENTRY
#ifdef APE_AVX512_VNNI
#define APE_AVX512_ENTRY ape_filter_run_avx512_vnni
#else
#define APE_AVX512_ENTRY ape_filter_run_avx512
#endif
#endif

void APE_AVX512_ENTRY(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count, int order,
                      int fracbits, int rule_3980)
{
    if (order < avx512::lanes)
        ape_filter_run_avx2(f0, data0, f1, data1, count, order, fracbits, rule_3980);
    else
        filter_runs<avx512>(f0, data0, f1, data1, count, order, fracbits, rule_3980);
}
