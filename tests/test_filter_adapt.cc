// SPDX-License-Identifier: BSD-2-Clause
// The adaptation value of a filter output from version 3980 on, and the
// running average it moves, against the rule written out step by step:
// at every output where a test of the rule changes its answer (0, the two
// thresholds from the average and the values beside them, the ends of 32
// bits), for averages small, large, wrapping and negative.
#include <gtest/gtest.h>

#include "../src/tavrel/apedec_filter.h"

#include <climits>
#include <vector>

namespace {

struct Adapted {
    int32_t value, avg;
};

// The decoder's numbers are 32-bit and wrap: x taken modulo 2^32, as the
// value of that class between -2^31 and 2^31 - 1. The rule below works in
// 64 bits, where nothing wraps, and brings each 32-bit step back through
// this.
int32_t wrap32(int64_t x)
{
    const int64_t two32 = INT64_C(1) << 32;
    int64_t m = ((x % two32) + two32) % two32;
    if (m >= (INT64_C(1) << 31))
        m -= two32;
    return (int32_t) m;
}

// The rule as the format's description gives it, one step a line:
//   absres = |res|;
//   if absres > 3 * avg: 32 for a negative res, -32 for a positive one;
//   else if absres > (4 * avg) / 3 (truncating): 16 and -16;
//   else if absres > 0: 8 and -8; else 0;
//   avg += (absres - avg) / 16, truncating toward zero.
// So |-2^31| wraps to -2^31 (above no threshold, and not above 0).
Adapted rule(int32_t res, int32_t avg)
{
    const int32_t absres = wrap32(res < 0 ? -(int64_t) res : (int64_t) res);
    const int32_t triple = wrap32(3 * (int64_t) avg);
    const int32_t third = wrap32(4 * (int64_t) avg) / 3;
    int32_t magnitude;
    if (absres > triple)
        magnitude = 32;
    else if (absres > third)
        magnitude = 16;
    else if (absres > 0)
        magnitude = 8;
    else
        magnitude = 0;
    Adapted out;
    // The values are given for a negative and for a positive output: an
    // output of 0 has neither, whatever the thresholds say (they can be
    // below 0 once 4 x avg or 3 x avg wraps).
    out.value = res < 0 ? magnitude : res > 0 ? -magnitude : 0;
    const int32_t difference = wrap32((int64_t) absres - avg);
    out.avg = wrap32((int64_t) avg + difference / 16);
    return out;
}

void expect_rule(int32_t res, int32_t avg)
{
    int32_t a = avg;
    const int16_t v = ape_filter_adapt_3980(res, &a);
    const Adapted want = rule(res, avg);
    ASSERT_EQ(v, want.value) << "res " << res << ", avg " << avg;
    ASSERT_EQ(a, want.avg) << "res " << res << ", avg " << avg;
}

TEST(FilterAdapt, ExamplesOfTheRule)
{
    struct Case {
        int32_t res, avg, value, avg_after;
    };
    const Case cases[] = {
        {-13, 4, 32, 4},  {13, 4, -32, 4}, {-12, 4, 16, 4}, {6, 4, -16, 4},  {-5, 4, 8, 4},
        {0, 4, 0, 4},     {0, 100, 0, 94}, {-40000, 0, 32, 2500},           {INT32_MIN, 0, 0, -134217728},
        {1, 0, -32, 0},   {-1, -7, 32, -7},
    };
    for (const Case &c : cases) {
        int32_t a = c.avg;
        EXPECT_EQ(ape_filter_adapt_3980(c.res, &a), c.value) << c.res << ", " << c.avg;
        EXPECT_EQ(a, c.avg_after) << c.res << ", " << c.avg;
    }
}

TEST(FilterAdapt, EveryEdgeOfEveryTestMatchesTheRule)
{
    std::vector<int32_t> avgs = {0,         1,           2,         3,         4,         5,           6,
                                 100,       32767,       65536,     (1 << 29) - 1, 1 << 29, (1 << 29) + 1,
                                 715827882, 715827883,   1 << 30,   INT32_MAX - 1, INT32_MAX, -1,
                                 -2,        -3,          -5,        -100,      -(1 << 29), INT32_MIN + 1,
                                 INT32_MIN};
    uint32_t s = 7;
    for (int i = 0; i < 300; i++) {
        s = s * 1664525u + 1013904223u;
        avgs.push_back((int32_t) (s >> (s % 32))); // every size, both signs
        avgs.push_back((int32_t) s);
    }
    for (int32_t avg : avgs) {
        std::vector<int64_t> edges = {0, 1, 2, 3, 8, 32767, 32768, 40000, INT32_MAX, -(int64_t) INT32_MIN};
        for (int64_t t : {(int64_t) ((int32_t) ((uint32_t) avg * 4u) / 3), (int64_t) (int32_t) ((uint32_t) avg * 3u)})
            for (int64_t d = -2; d <= 2; d++)
                edges.push_back(t + d);
        for (int i = 0; i < 20; i++) {
            s = s * 1664525u + 1013904223u;
            edges.push_back((int32_t) (s >> (s % 32)));
        }
        for (int64_t e : edges)
            for (int64_t r : {e, -e})
                if (r >= INT32_MIN && r <= INT32_MAX)
                    expect_rule((int32_t) r, avg);
    }
}

} // namespace
