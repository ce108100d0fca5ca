/* SPDX-License-Identifier: BSD-2-Clause */
/* The frame decoder's entropy stage: the range decoder and the Rice model
 * of both schemes, one value at a time. Everything here is static inline,
 * so that each unit that includes it (the decoder and the vector units)
 * compiles its own copy for its own instruction set; only <stdint.h> and
 * the state records come in. */
#ifndef TAVREL_APEDEC_ENTROPY_H
#define TAVREL_APEDEC_ENTROPY_H

#include <stdint.h>

#include "apedec_state.h"

/* Range decoder: the code value runs 7 bits into the first byte and one bit
 * behind every later byte boundary. */
#define EXTRA_BITS 7
#define BOTTOM_VALUE (1u << 23)

#define MODEL_ELEMENTS 64
#define ESCAPE_SYMBOL (MODEL_ELEMENTS - 1)


static const uint32_t counts_3970[MODEL_ELEMENTS + 1] = {
    0,     14824, 28224, 39348, 47855, 53994, 58171, 60926, 62682, 63786, 64463,
    64878, 65126, 65276, 65365, 65419, 65450, 65469, 65480, 65487, 65491, 65493,
    65494, 65495, 65496, 65497, 65498, 65499, 65500, 65501, 65502, 65503, 65504,
    65505, 65506, 65507, 65508, 65509, 65510, 65511, 65512, 65513, 65514, 65515,
    65516, 65517, 65518, 65519, 65520, 65521, 65522, 65523, 65524, 65525, 65526,
    65527, 65528, 65529, 65530, 65531, 65532, 65533, 65534, 65535, 65536};

static const uint16_t counts_diff_3970[MODEL_ELEMENTS] = {
    14824, 13400, 11124, 8507, 6139, 4177, 2755, 1756, 1104, 677, 415, 248, 150,
    89,    54,    31,    19,   11,   7,    4,    2,    1,    1,    1,   1,   1,
    1,     1,     1,     1,    1,    1,    1,    1,    1,    1,    1,   1,   1,
    1,     1,     1,     1,    1,    1,    1,    1,    1,    1,    1,   1,   1,
    1,     1,     1,     1,    1,    1,    1,    1,    1,    1,    1,   1};

static const uint32_t counts_3980[MODEL_ELEMENTS + 1] = {
    0,     19578, 36160, 48417, 56323, 60899, 63265, 64435, 64971, 65232, 65351,
    65416, 65447, 65466, 65476, 65482, 65485, 65488, 65490, 65491, 65492, 65493,
    65494, 65495, 65496, 65497, 65498, 65499, 65500, 65501, 65502, 65503, 65504,
    65505, 65506, 65507, 65508, 65509, 65510, 65511, 65512, 65513, 65514, 65515,
    65516, 65517, 65518, 65519, 65520, 65521, 65522, 65523, 65524, 65525, 65526,
    65527, 65528, 65529, 65530, 65531, 65532, 65533, 65534, 65535, 65536};

static const uint16_t counts_diff_3980[MODEL_ELEMENTS] = {
    19578, 16582, 12257, 7906, 4576, 2366, 1170, 536, 261, 119, 65, 31, 19,
    10,    6,     3,     3,    2,    1,    1,    1,   1,   1,   1,  1,  1,
    1,     1,     1,     1,    1,    1,    1,    1,    1,   1,   1,  1,  1,
    1,     1,     1,     1,    1,    1,    1,    1,    1,   1,   1,  1,  1,
    1,     1,     1,     1,    1,    1,    1,    1,    1,   1,   1,  1};

/* Wrapping 32-bit addition. */
static inline int32_t ape_wadd(int32_t a, int32_t b) { return (int32_t) ((uint32_t) a + (uint32_t) b); }

/* The range decoder's state and read position while a chunk is decoded,
 * copied out of the record so that the compiler keeps them in registers:
 * stores to the work arrays could otherwise alias them. */
struct range_state {
    APERangecoder rc;
    uint8_t *ptr;
    const uint8_t *end;
};

static inline bool range_dec_normalize(range_state &st)
{
    while (st.rc.range <= BOTTOM_VALUE) {
        if (st.ptr >= st.end)
            return false;
        st.rc.buffer = (st.rc.buffer << 8) | *st.ptr++;
        st.rc.low = (st.rc.low << 8) | ((st.rc.buffer >> 1) & 0xFF);
        st.rc.range <<= 8;
    }
    return true;
}

/* floor(n / d) for 32-bit n and d >= 2 as the high half of n * m, where
 * m = ceil(2^64 / d): the error of m / 2^64 against 1 / d is below
 * 1 / (d 2^32), too little to carry n / d past an integer. m is worked out
 * as soon as d is known, which is long before n: the division leaves the
 * range decoder's chain. m = 0 stands for d = 1. The divisors of most
 * values are small (the pivot follows the magnitudes, ksum / 32), and
 * theirs come from a table instead of a 64-bit division. */
#if defined(__SIZEOF_INT128__)
#define APE_RECIPROCAL 1
#define APE_TABLED_RECIPROCALS 1024

struct ape_reciprocal_table {
    uint64_t m[APE_TABLED_RECIPROCALS];
};

static constexpr ape_reciprocal_table make_ape_reciprocals()
{
    ape_reciprocal_table t{};
    for (uint32_t d = 2; d < APE_TABLED_RECIPROCALS; d++)
        t.m[d] = UINT64_MAX / d + 1;
    return t;
}

static constexpr ape_reciprocal_table ape_reciprocals = make_ape_reciprocals();

static inline __attribute__((always_inline)) uint64_t ape_reciprocal(uint32_t d)
{
    return d < APE_TABLED_RECIPROCALS ? ape_reciprocals.m[d] : UINT64_MAX / d + 1;
}

static inline __attribute__((always_inline)) uint32_t ape_divide(uint32_t n, uint32_t d, uint64_t m)
{
    const uint32_t q = (uint32_t) (((unsigned __int128) m * n) >> 64);
    return d > 1 ? q : n;
}

/* range_decode_culfreq for a divisor of at least 1 and its reciprocal. */
static inline bool range_decode_culfreq_by(range_state &st, uint32_t tot_f, uint64_t m, uint32_t *value)
{
    if (!range_dec_normalize(st))
        return false;
    st.rc.help = ape_divide(st.rc.range, tot_f, m);
    if (st.rc.help == 0) /* tot_f above range: only a damaged stream */
        return false;
    *value = st.rc.low / st.rc.help;
    return true;
}
#endif

static inline bool range_decode_culfreq(range_state &st, uint32_t tot_f, uint32_t *value)
{
    if (!range_dec_normalize(st))
        return false;
    if (tot_f == 0)
        return false;
    st.rc.help = st.rc.range / tot_f;
    if (st.rc.help == 0) /* tot_f above range: only a damaged stream */
        return false;
    *value = st.rc.low / st.rc.help;
    return true;
}

static inline bool range_decode_culshift(range_state &st, uint32_t shift, uint32_t *value)
{
    if (!range_dec_normalize(st))
        return false;
    if (shift >= 32)
        return false;
    st.rc.help = st.rc.range >> shift;
    if (st.rc.help == 0)
        return false;
    *value = st.rc.low / st.rc.help;
    return true;
}

static inline void range_decode_update(range_state &st, uint32_t sy_f, uint32_t lt_f)
{
    st.rc.low -= st.rc.help * lt_f;
    st.rc.range = st.rc.help * sy_f;
}

/* A raw n-bit number. */
static inline bool range_decode_bits(range_state &st, uint32_t n, uint32_t *value)
{
    if (!range_decode_culshift(st, n, value))
        return false;
    range_decode_update(st, 1, *value);
    return true;
}

/* The code value cf = low / help is needed only to find the symbol, and
 * counts[s] <= cf holds exactly when counts[s] * help <= low: the search
 * compares products instead of dividing. After normalising, range is at
 * most 2^31, so help is at most 2^15 and no product reaches 2^32. */
static inline bool range_get_symbol(range_state &st, const uint32_t counts[], const uint16_t counts_diff[],
                                    uint32_t *symbol)
{
    if (!range_dec_normalize(st))
        return false;
    const uint32_t help = st.rc.range >> 16; /* at least 2^7 after normalising */
    st.rc.help = help;
    /* The first eight symbols hold all but a few percent of the codes and
     * the symbol is close to a coin toss among them: they are counted
     * without a branch. A cf of 65536 or more (damaged stream) stops at the
     * escape symbol. */
    const uint32_t low = st.rc.low;
    uint32_t in[8];
    for (int j = 0; j < 8; j++)
        in[j] = counts[j + 1] * help <= low;
    /* Summed as a tree: a running count would chain the eight tests. */
    uint32_t s = ((in[0] + in[1]) + (in[2] + in[3])) + ((in[4] + in[5]) + (in[6] + in[7]));
    if (s == 8)
        while (s < ESCAPE_SYMBOL && counts[s + 1] * help <= st.rc.low)
            s++;
    range_decode_update(st, counts_diff[s], counts[s]);
    *symbol = s;
    return true;
}

/* ---- Rice model. ---- */

static inline bool update_rice(APERice *rice, int32_t x)
{
    /* (x + 1) / 2 truncates toward zero; the sum wraps. */
    int32_t half = ape_wadd(x, 1) / 2;
    rice->ksum = rice->ksum + (uint32_t) half - ((rice->ksum + 16) >> 5);
    if (rice->k > 0 && rice->ksum < (1u << (rice->k + 4)))
        rice->k--;
    else if (rice->k + 5 >= 32) /* so large a k comes only from a damaged stream */
        return false;
    else if (rice->ksum >> (rice->k + 5))
        rice->k++;
    return true;
}

/* One value of the scheme of versions from 3980 on, or of the one before. */
template <bool rule_3980>
static inline __attribute__((always_inline)) bool ape_decode_value(range_state &st, APERice *rice, int32_t *out)
{
    uint32_t x;
    if (!rule_3980) {
        uint32_t overflow, tmpk;
        if (!range_get_symbol(st, counts_3970, counts_diff_3970, &overflow))
            return false;
        if (overflow == ESCAPE_SYMBOL) {
            if (!range_decode_bits(st, 5, &tmpk))
                return false;
            overflow = 0;
        } else {
            tmpk = rice->k < 1 ? 0 : rice->k - 1;
        }
        if (tmpk > 31)
            return false;
        if (tmpk <= 16) {
            if (!range_decode_bits(st, tmpk, &x))
                return false;
        } else {
            /* Low 16 bits first in this scheme. */
            uint32_t lo, hi;
            if (!range_decode_bits(st, 16, &lo) || !range_decode_bits(st, tmpk - 16, &hi))
                return false;
            x = lo | (hi << 16);
        }
        x += overflow << tmpk;
    } else {
        uint32_t pivot = rice->ksum >> 5;
        if (pivot == 0)
            pivot = 1;
#ifdef APE_RECIPROCAL
        const uint64_t reciprocal = ape_reciprocal(pivot);
#endif
        uint32_t overflow, base;
        if (!range_get_symbol(st, counts_3980, counts_diff_3980, &overflow))
            return false;
        if (overflow == ESCAPE_SYMBOL) {
            /* High half first in this scheme. */
            uint32_t hi, lo;
            if (!range_decode_bits(st, 16, &hi) || !range_decode_bits(st, 16, &lo))
                return false;
            overflow = (hi << 16) | lo;
        }
#ifdef APE_RECIPROCAL
        if (!range_decode_culfreq_by(st, pivot, reciprocal, &base))
            return false;
#else
        if (!range_decode_culfreq(st, pivot, &base))
            return false;
#endif
        range_decode_update(st, 1, base);
        x = base + overflow * pivot;
    }

    int32_t code = (int32_t) x;
    if (!update_rice(rice, code))
        return false;
    /* 0, 1, 2, 3, 4 map to 0, 1, -1, 2, -2. As a selection, not in bits
     * ((code >> 1) ^ ((code & 1) - 1)) + 1: that takes two instructions a
     * value fewer but made level 2000 15% slower. */
    *out = (code & 1) ? (code >> 1) + 1 : -(code >> 1);
    return true;
}

#endif
