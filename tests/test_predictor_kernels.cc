// SPDX-License-Identifier: BSD-2-Clause
// The stereo predictor and decorrelation: each instruction set's variant
// against the plain C++ reference, from states reached by decoding random
// values, with chunks that end anywhere along the history and cross its end,
// and values that wrap the 32-bit arithmetic.
#include "support/kernel_sets.h"
#include "support/support.h"

#include <cstring>
#include <vector>

namespace {

struct Rng {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
};

// Residuals as the range decoder hands them over: small mixed ones, large
// ones, a sign held for a while, zeros, and extremes that wrap.
int32_t residual(int pattern, Rng &r)
{
    static const int32_t extremes[] = {INT32_MIN, INT32_MAX, INT32_MIN + 1, -1, 0, 1, 1 << 30, -(1 << 30)};
    switch (pattern) {
    case 0: return (int32_t) (r.next() % 2001) - 1000;
    case 1: return (int32_t) (r.next() >> 8) - (1 << 23);
    case 2: return (r.next() >> 28) ? 1 + (int32_t) (r.next() >> 22) : 0;
    case 3: return 0;
    default: return extremes[r.next() % 8];
    }
}
const int kPatterns = 5;

// A predictor as a frame starts.
void start(APEPredictor &p)
{
    static const int32_t initial[4] = {360, 317, -109, 98};
    std::memset(&p, 0, sizeof p);
    p.buf = p.historybuffer;
    std::memcpy(p.coeffsA[0], initial, sizeof initial);
    std::memcpy(p.coeffsA[1], initial, sizeof initial);
}

void copy(APEPredictor &to, const APEPredictor &from)
{
    std::memcpy(&to, &from, sizeof to);
    to.buf = to.historybuffer + (from.buf - from.historybuffer);
}

struct Values {
    std::vector<int32_t> y, x;
    Values(int n, int pattern, Rng &r) : y(n), x(n)
    {
        for (int i = 0; i < n; i++) {
            y[i] = residual(pattern, r);
            x[i] = residual(pattern, r);
        }
    }
};

void run(ape_predict_stereo_fn f, APEPredictor &p, Values &v)
{
    f(&p, v.y.data(), v.x.data(), (int) v.y.size());
}

// What later steps read: the numbers, and each stage's words below the
// base (the step at a base writes the words at d and a, and reads four
// below each).
void expect_same_state(const APEPredictor &a, const APEPredictor &b)
{
    EXPECT_EQ(a.buf - a.historybuffer, b.buf - b.historybuffer);
    EXPECT_EQ(0, std::memcmp(a.lastA, b.lastA, sizeof a.lastA));
    EXPECT_EQ(0, std::memcmp(a.filterA, b.filterA, sizeof a.filterA));
    EXPECT_EQ(0, std::memcmp(a.filterB, b.filterB, sizeof a.filterB));
    EXPECT_EQ(0, std::memcmp(a.coeffsA, b.coeffsA, sizeof a.coeffsA));
    EXPECT_EQ(0, std::memcmp(a.coeffsB, b.coeffsB, sizeof a.coeffsB));
    for (int word : {YDELAYA, YDELAYB, XDELAYA, XDELAYB, YADAPTCOEFFSA, XADAPTCOEFFSA, YADAPTCOEFFSB, XADAPTCOEFFSB})
        for (int k = 1; k <= 4; k++)
            EXPECT_EQ(a.buf[word - k], b.buf[word - k]) << "word " << word << " - " << k;
}

class PredictorKernels : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Sets, PredictorKernels, kernel_sets::all(), kernel_sets::name);

TEST_P(PredictorKernels, MatchesTheReference)
{
    // The filter set does not change the predictor's choice.
    SKIP_UNLESS_SET_BRINGS(GetParam(), predict_stereo);
    const APEKernels got_k = ape_choose_kernels(kernel_sets::features(GetParam()));
    const ape_predict_stereo_fn reference = ape_choose_kernels(0).predict_stereo;
    const int warmups[] = {0, 1, 200, 510, 511, 512, 1023};
    const int counts[] = {1, 2, 3, 7, 511, 512, 513, 4608};
    Rng r{12345};
    for (int pattern = 0; pattern < kPatterns; pattern++)
            for (int warmup : warmups)
                for (int count : counts) {
                    SCOPED_TRACE(testing::Message() << got_k.predict_name << " pattern " << pattern << " after "
                                                    << warmup << " blocks, " << count << " blocks");
                    APEPredictor ref, got;
                    start(ref);
                    Values w(warmup, pattern == 3 ? 0 : pattern, r);
                    if (warmup)
                        run(reference, ref, w);
                    copy(got, ref);

                    Values v(count, pattern, r);
                    Values want = v;
                    run(reference, ref, want);
                    run(got_k.predict_stereo, got, v);
                    ASSERT_EQ(v.y, want.y);
                    ASSERT_EQ(v.x, want.x);
                    expect_same_state(ref, got);

                    // And the reference carries on alike from either state.
                    Values more(600, 0, r);
                    Values more_ref = more;
                    run(reference, ref, more_ref);
                    run(reference, got, more);
                    ASSERT_EQ(more.y, more_ref.y);
                    ASSERT_EQ(more.x, more_ref.x);
                }
}

} // namespace
