/* A run of samples through one adaptive filter, written once for the vector
 * units: each includes this header after defining its instruction set's
 * operations on 16 values (struct V below), and gets its own copy, in an
 * unnamed namespace, compiled for its own instruction set.
 *
 * The result is that of the one-sample loop of apedec.cc, to the bit and to
 * every value left in memory. The differences are in what is loaded when:
 *
 * - The newest 16 values of each window and the newest 16 coefficients are
 *   kept in registers from one sample to the next. A load that overlaps a
 *   younger store of another width waits for that store to reach the
 *   cache, and the newest values were stored one or two samples before.
 *   The adaptation values are halved in their register and stored once
 *   final, after the last halving 8 values back; the newest 8 reach memory
 *   when the run ends or the history moves. Every value loaded from memory
 *   was stored at least 8 samples before.
 * - Each dot product is taken in two parts: the vector part without the
 *   newest delay value, which is ready before the sample before has its
 *   output, and the newest coefficient times that output, so only one
 *   scalar product lies between one output and the next.
 * - Samples go two at a time through the coefficients held in memory, which
 *   are loaded and stored once for both; the second sample's windows are
 *   one value on, and what the first sample changes lies in the registers.
 *
 * V provides, for 16 values (vec) and sums of 32-bit products (acc):
 *   vec load(const int16_t *), void store(int16_t *, vec), vec zero(),
 *   vec sign_of(int32_t input): 1 where the update adds, -1 where it
 *     subtracts, 0 for none (input negative, positive, 0),
 *   vec update(vec c, vec a, vec sign): c + a * sign, wrapping,
 *   acc madd(vec a, vec b): the pairwise sums of products, acc add(acc, acc),
 *   int32_t sum(acc),
 *   vec shift_in(vec v, int16_t in): lanes one down, `in` on top,
 *   vec without_top(vec v): lane 15 cleared,
 *   vec halve(vec v, bool rule_3980): the lanes the rule halves, halved,
 *   int16_t lane7(vec v), int16_t lane15(vec v),
 *   void keep(vec &v): v stays in a register (compilers may load it again
 *     for each use instead, which costs the loads this loop is bound by). */
#ifndef TAVREL_APEDEC_FILTER_RUN_H
#define TAVREL_APEDEC_FILTER_RUN_H

#include "apedec_filter.h"
#include "apedec_kernels.h"

namespace {

template <class V, bool rule_3980> struct filter_run {
    typedef typename V::vec vec;
    typedef typename V::acc acc;

    APEFilter *f;
    int16_t *coeffs, *delay, *adapt;
    int32_t avg;
    const int16_t *end;
    int order, old, fracbits;
    vec c_new;      /* the newest 16 coefficients */
    vec d_full;     /* the delay window's newest 16 */
    vec d_part;     /* the same less its newest */
    vec a_new;      /* the adaptation window's newest 16 */
    int16_t d_last; /* the newest delay value */

    __attribute__((always_inline)) inline void begin(APEFilter *cur, int n, int bits)
    {
        f = cur;
        coeffs = cur->coeffs;
        delay = cur->delay;
        adapt = cur->adaptcoeffs;
        avg = cur->avg;
        order = n;
        old = n - 16; /* coefficients and values served from memory */
        fracbits = bits;
        end = cur->historybuffer + APE_FILTER_HISTORY + 2 * n;
        c_new = V::load(coeffs + old);
        d_full = V::load(delay - 16);
        a_new = V::load(adapt - 16);
        d_part = V::without_top(d_full);
        d_last = delay[-1];
    }

    __attribute__((always_inline)) inline void finish()
    {
        V::store(coeffs + old, c_new);
        V::store(adapt - 16, a_new);
        f->delay = delay;
        f->adaptcoeffs = adapt;
        f->avg = avg;
    }

    __attribute__((always_inline)) inline void rewind_if_at_end()
    {
        if (delay == end) {
            V::store(adapt - 16, a_new);
            __builtin_memmove(f->historybuffer, delay - 2 * order, (size_t) order * 2 * sizeof(int16_t));
            delay = f->historybuffer + 2 * order;
            adapt = f->historybuffer + order;
        }
    }

    __attribute__((always_inline)) static inline int32_t dot(acc part, int16_t c_last, int16_t d_newest)
    {
        return (int32_t) ((uint32_t) V::sum(part) + (uint32_t) ((int32_t) c_last * d_newest));
    }

    /* What output res leaves at position `at` from the write positions: its
     * clipped value in the delay line, its adaptation value, the halvings. */
    __attribute__((always_inline)) inline int16_t leave(int32_t res, int at)
    {
        const int16_t v = ape_filter_clip(res);
        delay[at] = v;
        const int16_t a = rule_3980 ? ape_filter_adapt_3980(res, &avg) : ape_filter_adapt_old(res);
        a_new = V::halve(V::shift_in(a_new, a), rule_3980);
        adapt[at - 8] = V::lane7(a_new);
        return v;
    }

    __attribute__((always_inline)) inline int32_t one(int32_t x)
    {
        const vec sign = V::sign_of(x);
        acc sum = V::madd(c_new, d_part);
        for (int i = 0; i < old; i += 16) {
            vec c = V::load(coeffs + i);
            sum = V::add(sum, V::madd(c, V::load(delay - order + i)));
            V::store(coeffs + i, V::update(c, V::load(adapt - order + i), sign));
        }
        const int16_t c_last = V::lane15(c_new);
        c_new = V::update(c_new, a_new, sign);

        const int32_t res = ape_filter_output(x, dot(sum, c_last, d_last), fracbits);
        const int16_t v = leave(res, 0);
        d_part = V::shift_in(d_full, 0);
        d_full = V::shift_in(d_full, v);
        d_last = v;
        delay++;
        adapt++;
        rewind_if_at_end();
        return res;
    }

    __attribute__((always_inline)) inline void two(int32_t *data)
    {
        const int32_t x0 = data[0], x1 = data[1];
        const vec sign0 = V::sign_of(x0), sign1 = V::sign_of(x1);
        acc sum0 = V::madd(c_new, d_part);
        const int16_t c_last0 = V::lane15(c_new);
        c_new = V::update(c_new, a_new, sign0);
        acc sum1 = V::madd(c_new, V::shift_in(d_full, 0));
        const int16_t c_last1 = V::lane15(c_new);

        const int16_t *d = delay - order, *a = adapt - order;
        for (int i = 0; i < old; i += 16) {
            vec c = V::load(coeffs + i);
            V::keep(c);
            sum0 = V::add(sum0, V::madd(c, V::load(d + i)));
            c = V::update(c, V::load(a + i), sign0);
            sum1 = V::add(sum1, V::madd(c, V::load(d + i + 1)));
            V::store(coeffs + i, V::update(c, V::load(a + i + 1), sign1));
        }

        const int32_t res0 = ape_filter_output(x0, dot(sum0, c_last0, d_last), fracbits);
        const int16_t v0 = leave(res0, 0);
        c_new = V::update(c_new, a_new, sign1);
        const int32_t res1 = ape_filter_output(x1, dot(sum1, c_last1, v0), fracbits);
        const int16_t v1 = leave(res1, 1);
        data[0] = res0;
        data[1] = res1;

        d_full = V::shift_in(d_full, v0);
        d_part = V::shift_in(d_full, 0);
        d_full = V::shift_in(d_full, v1);
        d_last = v1;
        delay += 2;
        adapt += 2;
        rewind_if_at_end();
    }

    /* Two at a time while no move of the history comes between them. */
    __attribute__((always_inline)) inline void run(int32_t *data, int count)
    {
        while (count > 0) {
            if (count >= 2 && end - delay >= 2) {
                two(data);
                data += 2;
                count -= 2;
            } else {
                *data = one(*data);
                data++;
                count--;
            }
        }
    }
};

template <class V, bool rule_3980>
void filter_runs(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count, int order,
                 int fracbits)
{
    filter_run<V, rule_3980> a, b;
    a.begin(f0, order, fracbits);
    if (!f1) {
        a.run(data0, count);
        a.finish();
        return;
    }
    /* The two channels side by side: each sample waits on the one before,
     * and the other channel's work fills that time. Both have taken as many
     * samples since their frame began, so they pair alike. */
    b.begin(f1, order, fracbits);
    while (count > 0) {
        if (count >= 2 && a.end - a.delay >= 2 && b.end - b.delay >= 2) {
            a.two(data0);
            b.two(data1);
            data0 += 2;
            data1 += 2;
            count -= 2;
        } else {
            *data0 = a.one(*data0);
            *data1 = b.one(*data1);
            data0++;
            data1++;
            count--;
        }
    }
    a.finish();
    b.finish();
}

template <class V>
void filter_runs(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count, int order,
                 int fracbits, int rule_3980)
{
    if (rule_3980)
        filter_runs<V, true>(f0, data0, f1, data1, count, order, fracbits);
    else
        filter_runs<V, false>(f0, data0, f1, data1, count, order, fracbits);
}

} // namespace

#endif
