/* SPDX-License-Identifier: BSD-2-Clause */
/* The adaptive filters' arithmetic around the dot product: a sample's output,
 * the clipped value its delay line keeps, and its adaptation value. Shared by
 * the decoder's own loop and the vector units: everything here is static
 * inline, so that each unit compiles its own copy for its own instruction
 * set, and only <stdint.h> is included. */
#ifndef TAVREL_APEDEC_FILTER_H
#define TAVREL_APEDEC_FILTER_H

#include <stdint.h>

/* The steps of every sample's work: always inlined, whatever the size of
 * the loop they land in. GCC's inliner weighs a unit's size, and once a
 * header the unit includes grew, it kept the order-1280 pass and the
 * adaptation out of line (level 5000 went from 1.50 to 2.39 s). */
#define APE_HOT __attribute__((always_inline))

/* input + the rounded dot product shifted by fracbits, wrapping at 32 bits. */
static inline APE_HOT int32_t ape_filter_output(int32_t input, int32_t dot, int fracbits)
{
    int32_t rounded = (int32_t) ((uint32_t) dot + (1u << (fracbits - 1)));
    return (int32_t) ((uint32_t) input + (uint32_t) (rounded >> fracbits));
}

/* The delay line keeps the output clipped to 16 bits (without branches:
 * loud passages clip often, and at random). */
static inline APE_HOT int16_t ape_filter_clip(int32_t a)
{
    const int32_t low = a < -32768 ? -32768 : a;
    return (int16_t) (low > 32767 ? 32767 : low);
}

/* The adaptation value of an output from version 3980 on: 32, 16 or 8 by
 * how far |res| is above the running average, for a negative output, its
 * negation for a positive one, and 0 for an output of 0 whatever the
 * average; the average moves a sixteenth of the way to |res|, truncating
 * toward zero. An output of -2^31, whose magnitude wraps to -2^31, gives 0
 * as well (and can leave the average negative).
 *
 * Every sample of every filter takes this, so it is written for few
 * instructions (in the vector filters' passes of several samples, fewer
 * also leave the compiler registers enough not to spill): the only outputs
 * whose magnitude is not above 0 are 0 and -2^31, which give 0 whatever the
 * step, so the step has no case for them; and each choice is a selection
 * simple enough for a conditional move, not a branch (the tests follow the
 * signal's noise). */
static inline APE_HOT int16_t ape_filter_adapt_3980(int32_t res, int32_t *avg)
{
    const uint32_t sign = (uint32_t) (res >> 31);
    const int32_t absres = (int32_t) (((uint32_t) res ^ sign) - sign);
    const int32_t a = *avg;
    /* |res| > (4 avg) / 3, truncated, is 3 |res| > 4 avg exactly: for
     * 4 avg >= 0 the quotient is the floor, and for 4 avg < 0 both hold
     * for every |res| above 0. In 64 bits 3 |res| does not wrap, and no
     * division is left. */
    int32_t step = 3 * (int64_t) absres > (int64_t) (int32_t) ((uint32_t) a * 4u) ? 16 : 8;
    step = absres > (int32_t) ((uint32_t) a * 3u) ? 32 : step;
    *avg = (int32_t) ((uint32_t) a + (uint32_t) ((int32_t) ((uint32_t) absres - (uint32_t) a) / 16));
    const int32_t value = res < 0 ? step : -step;
    return (int16_t) (absres > 0 ? value : 0);
}

/* Before version 3980: 4 for a negative output, -4 for a positive one. */
static inline APE_HOT int16_t ape_filter_adapt_old(int32_t res) { return (int16_t) (4 * ((res < 0) - (res > 0))); }

/* Writes the adaptation value of output res at adapt and halves the older
 * values the rule halves: 1, 2 and 8 values back from 3980 on, 4 and 8
 * before. */
static inline APE_HOT void ape_filter_adapt(int16_t *adapt, int32_t res, int32_t *avg, int rule_3980)
{
    if (rule_3980) {
        *adapt = ape_filter_adapt_3980(res, avg);
        adapt[-1] >>= 1;
        adapt[-2] >>= 1;
        adapt[-8] >>= 1;
    } else {
        *adapt = ape_filter_adapt_old(res);
        adapt[-4] >>= 1;
        adapt[-8] >>= 1;
    }
}

#endif
