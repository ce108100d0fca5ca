// SPDX-License-Identifier: BSD-2-Clause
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
    typedef __m256i signs;
    static const int lanes = 16;

    static inline vec load(const int16_t *p) { return _mm256_loadu_si256((const __m256i *) p); }
    static inline void store(int16_t *p, vec v) { _mm256_storeu_si256((__m256i *) p, v); }
    static inline signs sign_of(int32_t input)
    {
        return _mm256_set1_epi16((int16_t) (input < 0 ? 1 : input > 0 ? -1 : 0));
    }
    static inline vec update(vec c, vec a, vec sign) { return _mm256_add_epi16(c, _mm256_sign_epi16(a, sign)); }
    static inline acc dot(acc sum, vec a, vec b) { return _mm256_add_epi32(sum, _mm256_madd_epi16(a, b)); }
    static inline acc none() { return _mm256_setzero_si256(); }
    /* Windows s values on from block x, with y the block after it: lanes 8
     * to 23 of the two, and from them the window at s (s < 8). */
    static const bool windows = true;
    /* Four samples a pass through the long filters, where the coefficients
     * held in memory are many; two through the short ones, whose pass is
     * mostly the newest 16 sample by sample. */
    static inline int samples(int order) { return order >= 256 ? 4 : 2; }
    static inline vec straddle(vec x, vec y) { return _mm256_permute2x128_si256(x, y, 0x21); }
    template <int s> static inline vec window(vec x, vec mid) { return s ? _mm256_alignr_epi8(mid, x, 2 * s) : x; }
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
        const __m256i halved = rule_3980 ? _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, -1, -1, 0)
                                         : _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, 0);
        return _mm256_blendv_epi8(v, _mm256_srai_epi16(v, 1), halved);
    }
    static inline int16_t final_lane(vec v) { return (int16_t) _mm256_extract_epi16(v, 7); }
    static inline int16_t top(vec v) { return (int16_t) _mm256_extract_epi16(v, 15); }
    static inline void keep(vec &v) { __asm__("" : "+x"(v)); }
};

} // namespace

void ape_filter_run_avx2(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1,
                         int count, int order, int fracbits, int rule_3980)
{
    filter_runs<avx2>(f0, data0, f1, data1, count, order, fracbits, rule_3980);
}

/* ---- The stereo predictor. ---- */

namespace {

/* The stereo predictor with each stage's window in a register. A stage
 * reads four history words of its own (five for stage B), newest first
 * h[d], h[d-1] = h[d] - its predecessor, then the two or three older
 * differences, and the signs of the same words as adaptation values; every
 * word it reads it wrote itself in the steps before. So the window moves in
 * a register and the history is only read at the start of a chunk and
 * written at its end.
 *
 * Of a stage's prediction only the newest word v is new at a step: with
 * c the coefficients and w the window before the step,
 *   c0 v + c1 (v - w0) + c2 w1 + c3 w2 (+ c4 w3)
 *     = (c0 + c1) v + (-c1 w0 + c2 w1 + c3 w2 (+ c4 w3)),
 * and the second part and c0 + c1 are worked out in vectors at the end of
 * the step before, from its adapted coefficients. The chain from one
 * channel's output to the other's (channel 1's stage B reads channel 0's
 * output of the block, channel 0's that of channel 1 a block before) is
 * then one product and a few additions and shifts a step. */
struct predictor_lanes {
    __m128i wa, ca; /* stage A: h[dA - k] and coeffsA[k], lane k */
    __m128i wb;     /* stage B: h[dB - k], k < 4 */
    __m128i cb;     /* coeffsB[k + 1]: the coefficients of the older words */
    /* For the coming step: the known parts, and the newest word's factors
     * (coeffsB[0] is kept only as newest_b less coeffsB[1]). */
    int32_t known_a, known_b, newest_a, newest_b;
};

struct vector_predictor {
    predictor_lanes ch[2];
    int32_t lastA[2], filterA[2], filterB[2];

    /* The first lane of the sum of the window's products with the
     * coefficients each of its words meets at the coming step: lane k with
     * coeffs[k + 1], the first negated (the newest difference is the new
     * word less lane 0). The lanes of a and b each summed, a's in lane 0
     * and b's in lane 1. */
    static inline __m128i known(__m128i wa, __m128i ca_next, __m128i wb, __m128i cb_next)
    {
        const __m128i pa = _mm_mullo_epi32(wa, ca_next), pb = _mm_mullo_epi32(wb, cb_next);
        const __m128i s = _mm_add_epi32(_mm_unpacklo_epi32(pa, pb), _mm_unpackhi_epi32(pa, pb));
        return _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    }

    /* What the coming step needs of channel c's windows and coefficients. */
    static inline void prepare(predictor_lanes &c)
    {
        /* coeffsA[1..3] and 0; coeffsB[1..4]; the first of each negated. */
        const __m128i ca_next =
            _mm_sign_epi32(_mm_shuffle_epi32(c.ca, _MM_SHUFFLE(3, 3, 2, 1)), _mm_setr_epi32(-1, 1, 1, 0));
        const __m128i cb_next = _mm_sign_epi32(c.cb, _mm_setr_epi32(-1, 1, 1, 1));
        const __m128i k = known(c.wa, ca_next, c.wb, cb_next);
        c.known_a = _mm_cvtsi128_si32(k);
        c.known_b = _mm_extract_epi32(k, 1);
        c.newest_a = _mm_cvtsi128_si32(_mm_add_epi32(c.ca, _mm_shuffle_epi32(c.ca, _MM_SHUFFLE(1, 1, 1, 1))));
    }

    /* The window one step on: v newest, then v minus the old newest, then
     * the old differences. */
    static inline __m128i shift_in(__m128i w, int32_t v)
    {
        const __m128i t = _mm_sign_epi32(_mm_slli_si128(w, 4), _mm_setr_epi32(1, -1, 1, 1));
        return _mm_add_epi32(t, _mm_shuffle_epi32(_mm_cvtsi32_si128(v), _MM_SHUFFLE(1, 1, 0, 0)));
    }

    /* -negated_sign(w) * sign(x), lane by lane: sign(w) * sign(x), what the
     * coefficients of the words w take. */
    static inline __m128i steps(__m128i w, __m128i xb) { return _mm_sign_epi32(_mm_sign_epi32(_mm_set1_epi32(1), w), xb); }

    static inline int32_t shr31x5(int32_t v) { return (int32_t) ((uint32_t) v * 31u) >> 5; }
    static inline int32_t wmuladd(int32_t a, int32_t b, int32_t c)
    {
        return (int32_t) ((uint32_t) a * (uint32_t) b + (uint32_t) c);
    }

    /* What the step at `base` leaves for the next one: h[d - 1 - k]. */
    static inline __m128i load(const int32_t *h, int d)
    {
        return _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *) (h + d - 4)), _MM_SHUFFLE(0, 1, 2, 3));
    }

    static inline void store(int32_t *h, int d, int a, __m128i w)
    {
        _mm_storeu_si128((__m128i *) (h + d - 4), _mm_shuffle_epi32(w, _MM_SHUFFLE(0, 1, 2, 3)));
        const __m128i s = _mm_sign_epi32(_mm_set1_epi32(-1), w);
        _mm_storeu_si128((__m128i *) (h + a - 4), _mm_shuffle_epi32(s, _MM_SHUFFLE(0, 1, 2, 3)));
    }

    __attribute__((always_inline)) inline void begin(const APEPredictor *p)
    {
        static const int dA[2] = {YDELAYA, XDELAYA}, dB[2] = {YDELAYB, XDELAYB};
        for (int f = 0; f < 2; f++) {
            ch[f].wa = load(p->buf, dA[f]);
            ch[f].wb = load(p->buf, dB[f]);
            ch[f].ca = _mm_loadu_si128((const __m128i *) p->coeffsA[f]);
            ch[f].cb = _mm_loadu_si128((const __m128i *) (p->coeffsB[f] + 1));
            ch[f].newest_b = (int32_t) ((uint32_t) p->coeffsB[f][0] + (uint32_t) p->coeffsB[f][1]);
            lastA[f] = p->lastA[f];
            filterA[f] = p->filterA[f];
            filterB[f] = p->filterB[f];
            prepare(ch[f]);
        }
    }

    /* The history's base moves one word a block and goes back to the start
     * at the end of the history, carrying the live words along. */
    __attribute__((always_inline)) inline void finish(APEPredictor *p, int count)
    {
        static const int dA[2] = {YDELAYA, XDELAYA}, dB[2] = {YDELAYB, XDELAYB};
        static const int aA[2] = {YADAPTCOEFFSA, XADAPTCOEFFSA}, aB[2] = {YADAPTCOEFFSB, XADAPTCOEFFSB};
        p->buf = p->historybuffer + (p->buf - p->historybuffer + count) % HISTORY_SIZE;
        for (int f = 0; f < 2; f++) {
            store(p->buf, dA[f], aA[f], ch[f].wa);
            store(p->buf, dB[f], aB[f], ch[f].wb);
            _mm_storeu_si128((__m128i *) p->coeffsA[f], ch[f].ca);
            _mm_storeu_si128((__m128i *) (p->coeffsB[f] + 1), ch[f].cb);
            p->coeffsB[f][0] = (int32_t) ((uint32_t) ch[f].newest_b - (uint32_t) p->coeffsB[f][1]);
            p->lastA[f] = lastA[f];
            p->filterA[f] = filterA[f];
            p->filterB[f] = filterB[f];
        }
    }

    /* Channel f's step; channel 0 goes first in a block, since channel 1's
     * stage B reads its output. */
    __attribute__((always_inline)) inline int32_t step(int f, int32_t x)
    {
        const int o = 1 - f;
        predictor_lanes &c = ch[f];
        const int32_t a = lastA[f];
        const int32_t b = (int32_t) ((uint32_t) filterA[o] - (uint32_t) shr31x5(filterB[f]));
        const int32_t pa = wmuladd(a, c.newest_a, c.known_a);
        const int32_t pb = wmuladd(b, c.newest_b, c.known_b);
        filterB[f] = filterA[o];
        lastA[f] = (int32_t) ((uint32_t) x + (uint32_t) ((int32_t) ((uint32_t) pa + (uint32_t) (pb >> 1)) >> 10));
        filterA[f] = (int32_t) ((uint32_t) lastA[f] + (uint32_t) shr31x5(filterA[f]));

        /* The windows one step on and the coefficients adapted by the
         * signs of their words; coeffsB[1..4] meet the new difference and
         * the three words before the step's last. */
        const __m128i xb = _mm_set1_epi32(x);
        const __m128i wb_before = c.wb;
        c.wa = shift_in(c.wa, a);
        c.wb = shift_in(c.wb, b);
        c.ca = _mm_add_epi32(c.ca, steps(c.wa, xb));
        c.cb = _mm_add_epi32(
            c.cb, steps(_mm_blend_epi32(wb_before, _mm_shuffle_epi32(c.wb, _MM_SHUFFLE(1, 1, 1, 1)), 1), xb));
        const __m128i b01 = steps(c.wb, xb); /* coeffsB[0] and [1] take lanes 0 and 1 */
        c.newest_b = (int32_t) ((uint32_t) c.newest_b +
                                (uint32_t) _mm_cvtsi128_si32(_mm_add_epi32(b01, _mm_shuffle_epi32(b01, 1))));
        prepare(c);
        return filterA[f];
    }
};

} // namespace

void ape_predict_stereo_avx2(APEPredictor *p, int32_t *decoded0, int32_t *decoded1, int count)
{
    vector_predictor pr;
    pr.begin(p);
    for (int i = 0; i < count; i++) {
        const int32_t y = pr.step(0, decoded0[i]);
        const int32_t x = pr.step(1, decoded1[i]);
        ape_decorrelate_block(y, x, &decoded0[i], &decoded1[i]);
    }
    pr.finish(p, count);
}

/* ---- A stereo chunk in one pass. ---- */

#include "apedec_entropy.h"

namespace {

template <bool rule_3980, int levels, bool predict> int unpack_stereo(const APEStereoChunk *c, int count)
{
    range_state st = {*c->rc, *c->ptr, c->end};
    APERice riceY = *c->riceY, riceX = *c->riceX;
    filter_run<avx2, rule_3980> fy[levels ? levels : 1], fx[levels ? levels : 1];
    for (int l = 0; l < levels; l++) {
        fy[l].begin(&c->filters[l][0], c->orders[l], c->fracbits[l]);
        fx[l].begin(&c->filters[l][1], c->orders[l], c->fracbits[l]);
    }
    vector_predictor pr;
    if (predict)
        pr.begin(c->predictor);
    int32_t *decoded0 = c->decoded0, *decoded1 = c->decoded1;
    int ok = 1, i = 0;
    for (; i < count; i++) {
        int32_t y, x;
        if (!ape_decode_value<rule_3980>(st, &riceY, &y)) {
            ok = 0;
            break;
        }
        for (int l = 0; l < levels; l++)
            y = fy[l].one(y);
        if (!ape_decode_value<rule_3980>(st, &riceX, &x)) {
            ok = 0;
            break;
        }
        for (int l = 0; l < levels; l++)
            x = fx[l].one(x);
        if (predict) {
            y = pr.step(0, y);
            x = pr.step(1, x);
            ape_decorrelate_block(y, x, &decoded0[i], &decoded1[i]);
        } else {
            decoded0[i] = y;
            decoded1[i] = x;
        }
    }
    for (int l = 0; l < levels; l++) {
        fy[l].finish();
        fx[l].finish();
    }
    if (predict)
        pr.finish(c->predictor, i);
    *c->rc = st.rc;
    *c->ptr = st.ptr;
    *c->riceY = riceY;
    *c->riceX = riceX;
    return ok;
}

template <bool rule_3980> int unpack_stereo(const APEStereoChunk *c, int count)
{
    if (!c->predict)
        return c->levels == 2 ? unpack_stereo<rule_3980, 2, false>(c, count) : unpack_stereo<rule_3980, 1, false>(c, count);
    return c->levels == 2   ? unpack_stereo<rule_3980, 2, true>(c, count)
           : c->levels == 1 ? unpack_stereo<rule_3980, 1, true>(c, count)
                            : unpack_stereo<rule_3980, 0, true>(c, count);
}

} // namespace

int ape_unpack_stereo_avx2(const APEStereoChunk *c, int count)
{
    return c->rule_3980 ? unpack_stereo<true>(c, count) : unpack_stereo<false>(c, count);
}
