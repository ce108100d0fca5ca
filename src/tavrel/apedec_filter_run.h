/* SPDX-License-Identifier: BSD-2-Clause */
/* A run of samples through one adaptive filter, written once for the vector
 * units: each includes this header after defining its instruction set's
 * operations on V::lanes values (struct V below), and gets its own copy, in
 * an unnamed namespace, compiled for its own instruction set.
 *
 * The result is that of the one-sample loop of apedec.cc, to the bit and to
 * every value left in memory. The differences are in what is loaded when.
 * Write W for V::lanes (16 or 32):
 *
 * - The newest W values of each window and the newest W coefficients are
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
 * - Samples go S at a time (V::samples(order)) through the coefficients
 *   held in memory, which are loaded and stored once for all S. Those
 *   coefficients only ever meet delay values more than W samples old and
 *   adaptation values that old, which are final: sample s of a pass meets
 *   the same windows s values on, with what the samples before it changed
 *   in the coefficients still in the register. Then each sample in turn
 *   goes through the newest W, whose windows hold the pass's own outputs.
 *   S stays below W - 8, so that every adaptation value a pass loads was
 *   stored before it.
 *
 * V provides, for W values (vec), sums of 32-bit products (acc) and the
 * sign of an update (signs):
 *   int lanes, int samples(int order), bool windows (see window below),
 *   vec load(const int16_t *), void store(int16_t *, vec),
 *   signs sign_of(int32_t input): the update adds for a negative input,
 *     subtracts for a positive one, does nothing for 0,
 *   vec update(vec c, vec a, signs): c + a, c - a or c, wrapping,
 *   acc none(): zeros, acc dot(acc sum, vec a, vec b): sum plus the
 *     pairwise sums of the products of a and b, wrapping, int32_t sum(acc),
 *   vec shift_in(vec v, int16_t in): lanes one down, `in` on top,
 *   vec without_top(vec v): the top lane cleared,
 *   vec halve(vec v, bool rule_3980): the lanes the rule halves, halved,
 *   int16_t final_lane(vec v): lane W - 9, the value 8 before the newest,
 *   int16_t top(vec v): lane W - 1,
 *   vec straddle(vec x, vec y), vec window<s>(vec x, vec mid): with
 *     mid = straddle(x, y) of a block x and the block y after it, the W
 *     values s on from x's first (s < 8), where windows is true,
 *   void keep(vec &v): v stays in a register (compilers may load it again
 *     for each use instead, which costs the loads this loop is bound by). */
#ifndef TAVREL_APEDEC_FILTER_RUN_H
#define TAVREL_APEDEC_FILTER_RUN_H

#include "apedec_filter.h"
#include "apedec_kernels.h"

namespace {

/* f(k) for k of the types sample<s>, s from `s` to S - 1: the sample's
 * index as a constant, for operations that take it as an immediate. */
template <int s> struct sample {
    static constexpr int value = s;
};
template <int s, int S> struct each_sample {
    template <class F> __attribute__((always_inline)) static inline void run(F &&f)
    {
        f(sample<s>());
        each_sample<s + 1, S>::run(f);
    }
};
template <int S> struct each_sample<S, S> {
    template <class F> __attribute__((always_inline)) static inline void run(F &&) {}
};

template <class V, bool rule_3980> struct filter_run {
    typedef typename V::vec vec;
    typedef typename V::acc acc;
    typedef typename V::signs signs;
    static const int W = V::lanes;

    APEFilter *f;
    int16_t *coeffs, *delay, *adapt;
    int32_t avg;
    const int16_t *end;
    int order, old, fracbits;
    vec c_new;      /* the newest W coefficients */
    vec d_full;     /* the delay window's newest W */
    vec d_part;     /* the same less its newest */
    vec a_new;      /* the adaptation window's newest W */
    /* The newest delay value, held in 32 bits so that no store of a 16-bit
     * value can be taken to alias it. */
    int32_t d_last;

    __attribute__((always_inline)) inline void begin(APEFilter *cur, int n, int bits)
    {
        f = cur;
        coeffs = cur->coeffs;
        delay = cur->delay;
        adapt = cur->adaptcoeffs;
        avg = cur->avg;
        order = n;
        old = n - W; /* coefficients and values served from memory */
        fracbits = bits;
        end = cur->historybuffer + APE_FILTER_HISTORY + 2 * n;
        c_new = V::load(coeffs + old);
        d_full = V::load(delay - W);
        a_new = V::load(adapt - W);
        d_part = V::without_top(d_full);
        d_last = delay[-1];
    }

    __attribute__((always_inline)) inline void finish()
    {
        V::store(coeffs + old, c_new);
        V::store(adapt - W, a_new);
        f->delay = delay;
        f->adaptcoeffs = adapt;
        f->avg = avg;
    }

    __attribute__((always_inline)) inline void rewind_if_at_end()
    {
        if (delay == end) {
            V::store(adapt - W, a_new);
            __builtin_memmove(f->historybuffer, delay - 2 * order, (size_t) order * 2 * sizeof(int16_t));
            delay = f->historybuffer + 2 * order;
            adapt = f->historybuffer + order;
        }
    }

    __attribute__((always_inline)) static inline int32_t dot(acc part, int32_t c_last, int32_t d_newest)
    {
        return (int32_t) ((uint32_t) V::sum(part) + (uint32_t) (c_last * d_newest));
    }

    /* What output res leaves at position `at` from the write positions: its
     * clipped value in the delay line, its adaptation value, the halvings. */
    __attribute__((always_inline)) inline int16_t leave(int32_t res, int at)
    {
        const int16_t v = ape_filter_clip(res);
        delay[at] = v;
        const int16_t a = rule_3980 ? ape_filter_adapt_3980(res, &avg) : ape_filter_adapt_old(res);
        a_new = V::halve(V::shift_in(a_new, a), rule_3980);
        adapt[at - 8] = V::final_lane(a_new);
        return v;
    }

    /* One sample's newest W coefficients, after the older ones gave `sum`:
     * its output, and what it leaves at `at` from the write positions. */
    __attribute__((always_inline)) inline int32_t tail(int32_t x, signs sign, acc sum, int at)
    {
        sum = V::dot(sum, c_new, d_part);
        const int32_t c_last = V::top(c_new);
        c_new = V::update(c_new, a_new, sign);
        const int32_t res = ape_filter_output(x, dot(sum, c_last, d_last), fracbits);
        const int16_t v = leave(res, at);
        d_part = V::shift_in(d_full, 0);
        d_full = V::shift_in(d_full, v);
        d_last = v;
        return res;
    }

    /* S samples, no move of the history among them. Where V builds windows
     * from two blocks (V::windows), the adaptation windows are built from
     * one load a group instead of S; the last group's next block is the
     * newest W values, held in a register (the newest of them, not final
     * yet, never enter a window of the older coefficients). */
    template <int S> __attribute__((always_inline)) inline void pass(int32_t *data)
    {
        static_assert(S < W - 8, "a pass loads only adaptation values already stored");
        signs sign[S];
        acc sum[S];
        each_sample<0, S>::run([&](auto k) __attribute__((always_inline)) {
            constexpr int s = decltype(k)::value;
            sign[s] = V::sign_of(data[s]);
            sum[s] = V::none();
        });
        const int16_t *d = delay - order, *a = adapt - order;
        if (V::windows && S > 1) {
            /* One group: its coefficients, and the adaptation values of
             * its windows as the block at its start and the one after. */
            auto group = [&](int i, vec a_lo, vec a_hi) APE_HOT {
                vec c = V::load(coeffs + i);
                V::keep(c);
                const vec a_mid = V::straddle(a_lo, a_hi);
                each_sample<0, S>::run([&](auto k) __attribute__((always_inline)) {
                    constexpr int s = decltype(k)::value;
                    sum[s] = V::dot(sum[s], c, V::load(d + i + s));
                    V::keep(sum[s]);
                    c = V::update(c, V::template window<s>(a_lo, a_mid), sign[s]);
                });
                V::store(coeffs + i, c);
            };
            if (old > 0) {
                vec a_lo = V::load(a);
                int i = 0;
                for (; i + W < old; i += W) {
                    const vec a_hi = V::load(a + i + W);
                    group(i, a_lo, a_hi);
                    a_lo = a_hi;
                }
                group(i, a_lo, a_new);
            }
        } else {
            for (int i = 0; i < old; i += W) {
                vec c = V::load(coeffs + i);
                V::keep(c);
                each_sample<0, S>::run([&](auto k) __attribute__((always_inline)) {
                    constexpr int s = decltype(k)::value;
                    sum[s] = V::dot(sum[s], c, V::load(d + i + s));
                    c = V::update(c, V::load(a + i + s), sign[s]);
                });
                V::store(coeffs + i, c);
            }
        }
        each_sample<0, S>::run([&](auto k) __attribute__((always_inline)) {
            constexpr int s = decltype(k)::value;
            data[s] = tail(data[s], sign[s], sum[s], s);
        });
        delay += S;
        adapt += S;
        rewind_if_at_end();
    }

    __attribute__((always_inline)) inline int32_t one(int32_t x)
    {
        pass<1>(&x);
        return x;
    }

    /* S at a time while no move of the history comes among them. */
    template <int S> __attribute__((always_inline)) inline void run(int32_t *data, int count)
    {
        while (count > 0) {
            if (count >= S && end - delay >= S) {
                pass<S>(data);
                data += S;
                count -= S;
            } else {
                pass<1>(data);
                data++;
                count--;
            }
        }
    }
};

template <class V, bool rule_3980, int S>
void filter_runs(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count, int order, int fracbits)
{
    filter_run<V, rule_3980> a, b;
    a.begin(f0, order, fracbits);
    if (!f1) {
        a.template run<S>(data0, count);
        a.finish();
        return;
    }
    /* The two channels side by side: each sample waits on the one before,
     * and the other channel's work fills that time. Both have taken as many
     * samples since their frame began, so they pair alike. */
    b.begin(f1, order, fracbits);
    while (count > 0) {
        if (count >= S && a.end - a.delay >= S && b.end - b.delay >= S) {
            a.template pass<S>(data0);
            b.template pass<S>(data1);
            data0 += S;
            data1 += S;
            count -= S;
        } else {
            a.template pass<1>(data0);
            b.template pass<1>(data1);
            data0++;
            data1++;
            count--;
        }
    }
    a.finish();
    b.finish();
}

/* Samples per pass: V::samples(order), 1, 2, 4 or 8. */
template <class V, bool rule_3980>
void filter_runs(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count, int order, int fracbits)
{
    switch (V::samples(order)) {
    case 8:
        filter_runs<V, rule_3980, (V::lanes > 16 ? 8 : 1)>(f0, data0, f1, data1, count, order, fracbits);
        break;
    case 4:
        filter_runs<V, rule_3980, 4>(f0, data0, f1, data1, count, order, fracbits);
        break;
    case 2:
        filter_runs<V, rule_3980, 2>(f0, data0, f1, data1, count, order, fracbits);
        break;
    default:
        filter_runs<V, rule_3980, 1>(f0, data0, f1, data1, count, order, fracbits);
        break;
    }
}

template <class V>
void filter_runs(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count, int order, int fracbits,
                 int rule_3980)
{
    if (rule_3980)
        filter_runs<V, true>(f0, data0, f1, data1, count, order, fracbits);
    else
        filter_runs<V, false>(f0, data0, f1, data1, count, order, fracbits);
}

} // namespace

#endif
