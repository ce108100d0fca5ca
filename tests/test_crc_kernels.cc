// SPDX-License-Identifier: BSD-2-Clause
// The frame CRC: each instruction set's variant against the table-driven
// reference and the check value of CRC-32, at every length around the
// variants' block sizes, from every alignment, in one call and in pieces.
#include "support/kernel_sets.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

void expect_crc(const char *name, ape_crc32_fn run, ape_crc32_fn reference)
{
    SCOPED_TRACE(name);
    std::vector<uint8_t> buf(20000 + 64);
    uint32_t s = 7;
    for (auto &b : buf)
        b = (uint8_t) ((s = s * 1664525u + 1013904223u) >> 24);
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 300; len++)
        lengths.push_back(len);
    for (size_t len : {1023, 1024, 1025, 4096, 18431, 18432, 18433, 20000})
        lengths.push_back(len);

    const char check[] = "123456789";
    EXPECT_EQ(run(0, (const uint8_t *) check, 9), 0xCBF43926u);
    EXPECT_EQ(run(0x12345678, buf.data(), 0), 0x12345678u);
    for (size_t len : lengths)
        for (size_t at : {0, 1, 3, 8, 15}) {
            const uint8_t *p = buf.data() + at;
            const uint32_t want = reference(0, p, len);
            ASSERT_EQ(run(0, p, len), want) << len << " bytes from " << at;
            // In two pieces, as a frame's chunks come: the same result.
            const size_t cut = len / 3;
            ASSERT_EQ(run(run(0, p, cut), p + cut, len - cut), want) << len << " cut at " << cut;
        }
    // All ones and all zeros: every bit of the folds set or clear.
    for (uint8_t fill : {0x00, 0xFF}) {
        std::vector<uint8_t> same(4096, fill);
        EXPECT_EQ(run(0, same.data(), same.size()), reference(0, same.data(), same.size()));
    }
}

// A stereo chunk's PCM and its CRC against the reference's, at every count
// around the variants' groups of 4 and 16 blocks and a whole chunk, from
// every alignment of the output, with values of all 32 bits (only the low
// 16 are PCM), and on from a CRC of earlier bytes.
void expect_output(const char *name, ape_output_stereo_fn run, ape_output_stereo_fn reference)
{
    SCOPED_TRACE(name);
    const int most = 4608;
    std::vector<int32_t> left(most), right(most);
    uint32_t s = 11;
    for (int i = 0; i < most; i++) {
        left[i] = (int32_t) (s = s * 1664525u + 1013904223u);
        s = s * 1664525u + 1013904223u;
        right[i] = (int32_t) s >> (s % 24); // small and large
    }
    std::vector<int> counts;
    for (int n = 0; n <= 70; n++)
        counts.push_back(n);
    for (int n : {127, 128, 129, most - 1, most})
        counts.push_back(n);
    std::vector<uint8_t> got(4 * most + 16), want(4 * most + 16);
    for (int n : counts)
        for (size_t at : {0, 1, 4, 13})
            for (uint32_t crc : {0u, 0xDEADBEEFu}) {
                std::fill(got.begin(), got.end(), 0xA5);
                std::fill(want.begin(), want.end(), 0xA5);
                const uint32_t want_crc = reference(crc, left.data(), right.data(), want.data() + at, n);
                ASSERT_EQ(run(crc, left.data(), right.data(), got.data() + at, n), want_crc) << n << " blocks at " << at;
                ASSERT_EQ(got, want) << n << " blocks at " << at;
            }
}

// The reference against values of CRC-32 known from elsewhere (zlib's
// crc32 gives each), whole and continued from a first piece: a reference
// that agreed only with itself would prove nothing of the variants.
TEST(CrcReference, GivesTheCheckValues)
{
    const ape_crc32_fn crc = ape_choose_kernels(0).crc32;
    std::vector<uint8_t> counting(256), zeros(32, 0x00), ones(32, 0xFF);
    for (size_t i = 0; i < counting.size(); i++)
        counting[i] = (uint8_t) i;
    auto text = [](const char *s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        uint32_t want;
    } cases[] = {
        {"nothing", {}, 0x00000000u},
        {"a", text("a"), 0xE8B7BE43u},
        {"abc", text("abc"), 0x352441C2u},
        {"123456789", text("123456789"), 0xCBF43926u},
        {"the fox", text("The quick brown fox jumps over the lazy dog"), 0x414FA339u},
        {"32 zeros", zeros, 0x190A55ADu},
        {"32 bytes of all ones", ones, 0xFF6CAB0Bu},
        {"0 to 255", counting, 0x29058C73u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crc(0, c.bytes.data(), c.bytes.size()), c.want);
        for (size_t cut = 0; cut <= c.bytes.size(); cut += 1 + c.bytes.size() / 7)
            EXPECT_EQ(crc(crc(0, c.bytes.data(), cut), c.bytes.data() + cut, c.bytes.size() - cut), c.want)
                << "cut at " << cut;
    }
}

class CrcKernels : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Sets, CrcKernels, kernel_sets::all(), kernel_sets::name);

TEST_P(CrcKernels, MatchesTheReference)
{
    SKIP_UNLESS_SET_BRINGS(GetParam(), crc32);
    const APEKernels k = ape_choose_kernels(kernel_sets::features(GetParam()));
    expect_crc(k.crc_name, k.crc32, ape_choose_kernels(0).crc32);
}

} // namespace

namespace {

TEST(OutputReference, WritesLeftThenRightLittleEndianAndTheirCrc)
{
    const APEKernels k = ape_choose_kernels(0);
    const int32_t left[] = {1, -2, 0x12345678, -32768}, right[] = {0x7FFF, 0x10000, -1, 258};
    const uint8_t pcm[] = {0x01, 0x00, 0xFF, 0x7F, 0xFE, 0xFF, 0x00, 0x00,
                           0x78, 0x56, 0xFF, 0xFF, 0x00, 0x80, 0x02, 0x01};
    uint8_t out[16];
    EXPECT_EQ(k.output_stereo(0, left, right, out, 4), k.crc32(0, pcm, sizeof pcm));
    EXPECT_EQ(std::memcmp(out, pcm, sizeof pcm), 0);
    expect_output(k.output_name, k.output_stereo, k.output_stereo);
}

class OutputKernels : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Sets, OutputKernels, kernel_sets::all(), kernel_sets::name);

TEST_P(OutputKernels, MatchesTheReference)
{
    SKIP_UNLESS_SET_BRINGS(GetParam(), output_stereo);
    const APEKernels k = ape_choose_kernels(kernel_sets::features(GetParam()));
    expect_output(k.output_name, k.output_stereo, ape_choose_kernels(0).output_stereo);
}

} // namespace
