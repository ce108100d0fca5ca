// SPDX-License-Identifier: BSD-2-Clause
// Frame decoder against the plain reference model: every entropy scheme,
// filter cascade and predictor path, on residual patterns that reach the
// format's corners (escapes, wide raw values, k 0, pivot 1, clipping into the
// filters' delay lines, wraps of the history buffers, chunk boundaries).
#include "support/decoder_stream.h"

using namespace decoder_test;

namespace {

struct Lcg {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
    int64_t in(int64_t lo, int64_t hi) { return lo + (int64_t) (next() >> 4) % (hi - lo + 1); }
};

// A smooth tone with noise, bursts of loud values and runs of silence.
std::vector<int64_t> music(size_t n, uint32_t seed)
{
    Lcg r{seed};
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n; i++) {
        int64_t x = (int64_t) ((int) (i * 37 % 400) - 200) * 20 + r.in(-60, 60);
        if (i % 700 >= 600)
            x = 0; // silence: no coefficient moves
        if (i % 997 == 5)
            x = r.in(-200000, 200000); // beyond 16 bits: clipped in the delay lines
        v[i] = x;
    }
    return v;
}

struct Pattern {
    const char *name;
    std::vector<int64_t> (*make)(size_t n, uint32_t seed);
};

const Pattern patterns[] = {
    {"music", music},
    // Long zero runs take k down to 0 and ksum below 32 (pivot 1); then a
    // jump needs an escape.
    {"zeros then jumps",
     [](size_t n, uint32_t) {
         std::vector<int64_t> v(n, 0);
         for (size_t i = 300; i < n; i += 311)
             v[i] = (i / 311) % 2 ? 70000 : -3;
         return v;
     }},
    // Wide values keep k high: raw parts above 16 bits in the 3970 scheme.
    // (Much wider and the 3980 pivot outgrows the range: not encodable.)
    {"wide",
     [](size_t n, uint32_t seed) {
         Lcg r{seed};
         std::vector<int64_t> v(n);
         for (auto &x : v)
             x = r.in(-(1 << 20), 1 << 20);
         return v;
     }},
    // Alternating extremes of 16 bits.
    {"square",
     [](size_t n, uint32_t) {
         std::vector<int64_t> v(n);
         for (size_t i = 0; i < n; i++)
             v[i] = (i / 3) % 2 ? 32767 : -32768;
         return v;
     }},
};

struct Stream {
    int version, level, channels;
};

void check(const Stream &k, const Pattern &p, size_t blocks)
{
    SCOPED_TRACE(testing::Message() << "version " << k.version << ", level " << k.level << ", "
                                    << k.channels << " channels, " << p.name << ", " << blocks
                                    << " blocks");
    Frame f;
    f.version = k.version;
    f.channels = k.channels;
    f.y = p.make(blocks, 1);
    f.x = p.make(blocks, 2);
    Bytes want = model_pcm(f, k.level);
    f.crc = crc32(want) >> 1;
    Bytes pkt = build(f);
    ASSERT_EQ(f.encoded, blocks) << "the encoder should manage every value";
    Decoder dec;
    ASSERT_EQ(dec.init(k.version, k.level, k.channels), 0);
    Bytes got = Decoder::joined(dec.frame(pkt));
    ASSERT_EQ(got.size(), want.size());
    size_t first = 0;
    while (first < got.size() && got[first] == want[first])
        first++;
    EXPECT_EQ(first, got.size()) << "first difference in block " << first / (2 * (size_t) k.channels);
    EXPECT_EQ(dec.d->crc_status, APE_CRC_OK);
}

TEST(DecoderModel, EveryVersionLevelAndChannelCount)
{
    // 1300 blocks: the filters' histories wrap after 512 and 1024 samples,
    // the predictor's after 512 and 1024 blocks.
    for (int version : {3950, 3970, 3979, 3980, 3990})
        for (int level : {1000, 2000, 3000, 4000, 5000})
            for (int channels : {1, 2})
                for (const Pattern &p : patterns)
                    check({version, level, channels}, p, 1300);
}

TEST(DecoderModel, StateCarriesAcrossChunks)
{
    for (int version : {3970, 3990})
        for (int channels : {1, 2})
            check({version, 5000, channels}, patterns[0], 2 * 4608 + 77);
}

TEST(DecoderModel, FirstBlockPassesThroughToDecorrelation)
{
    // Right after the reset neither the filters nor the predictor add
    // anything to the first block, at every level, so the output is the
    // decorrelation of the residuals: left = X - Y / 2 (truncating),
    // right = left + Y.
    struct Case {
        int64_t y, x;
        int16_t left, right;
    } cases[] = {{-3, 10, 11, 8}, {3, 10, 9, 12}, {1234, -77, -694, 540}, {0, 0, 0, 0}};
    for (int level : {1000, 2000, 3000, 4000, 5000}) {
        for (const Case &k : cases) {
            Frame f;
            f.channels = 2;
            f.y = {k.y};
            f.x = {k.x};
            Decoder dec;
            ASSERT_EQ(dec.init(3990, level, 2), 0);
            Bytes got = Decoder::joined(dec.frame(build(f)));
            ASSERT_EQ(got.size(), 4u);
            EXPECT_EQ((int16_t) (got[0] | got[1] << 8), k.left) << level << ": " << k.y << ", " << k.x;
            EXPECT_EQ((int16_t) (got[2] | got[3] << 8), k.right) << level << ": " << k.y << ", " << k.x;
        }
    }
}

TEST(DecoderModel, EncoderFollowsTheFormatsRiceRules)
{
    // The comparisons above hold only if the test encoder adapts as the
    // format says; these are the format's own worked cases.
    struct Case {
        uint32_t x, k, ksum;
    } cases[] = {{0, 9, 16384 - 512}, {1023, 10, 16384}, {1024, 10, 16384}, {100000, 11, 16384 - 512 + 50000}};
    for (const Case &c : cases) {
        Rice r; // k 10, ksum 16384
        ASSERT_TRUE(ResidualEncoder::update(r, c.x));
        EXPECT_EQ(r.k, c.k) << c.x;
        EXPECT_EQ(r.ksum, c.ksum) << c.x;
    }
    // Residuals 0, 1, -1, 2, -2, 3, -3 are the codes 0 to 6.
    const int64_t residuals[] = {0, 1, -1, 2, -2, 3, -3};
    for (uint32_t code = 0; code < 7; code++)
        EXPECT_EQ(ResidualEncoder::code_of(residuals[code]), code);
}

} // namespace
