// The frame CRC: each instruction set's variant against the table-driven
// reference and the check value of CRC-32, at every length around the
// variants' block sizes, from every alignment, in one call and in pieces.
#include "support/kernel_sets.h"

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

TEST(CrcReference, GivesTheCheckValues)
{
    const ape_kernels k = ape_choose_kernels(0);
    expect_crc(k.crc_name, k.crc32, k.crc32);
}

class CrcKernels : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Sets, CrcKernels, kernel_sets::all(), kernel_sets::name);

TEST_P(CrcKernels, MatchesTheReference)
{
    SKIP_UNLESS_SET_BRINGS(GetParam(), crc32);
    const ape_kernels k = ape_choose_kernels(kernel_sets::features(GetParam()));
    expect_crc(k.crc_name, k.crc32, ape_choose_kernels(0).crc32);
}

} // namespace
