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

// |res| wraps for -2^31 (to -2^31, above no threshold and not above 0);
// 4 x avg and 3 x avg wrap; the divisions truncate toward zero.
Adapted rule(int32_t res, int32_t avg)
{
    const int32_t absres = res == INT32_MIN ? INT32_MIN : res < 0 ? -res : res;
    const int32_t third = (int32_t) ((uint32_t) avg * 4u) / 3;
    const int32_t triple = (int32_t) ((uint32_t) avg * 3u);
    int32_t step = 0;
    if (absres > triple)
        step = 32;
    else if (absres > third)
        step = 16;
    else if (absres > 0)
        step = 8;
    // An output of 0 has no direction, whatever the thresholds say.
    const int32_t value = res < 0 ? step : res > 0 ? -step : 0;
    const int32_t moved = (int32_t) ((uint32_t) avg + (uint32_t) ((int32_t) ((uint32_t) absres - (uint32_t) avg) / 16));
    return {value, moved};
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
