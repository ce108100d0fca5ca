// SPDX-License-Identifier: BSD-2-Clause
// The emulated AVX-512 intrinsics against the AVX2 instructions that do the
// same on 256 bits, on both halves of random registers, where this CPU has
// AVX2; and against their documented definitions on hand-made lanes where
// AVX2 has no counterpart (valignd, the masked forms, the reduction).
#include "avx512_emulation.h"

#include <gtest/gtest.h>

#include "../../src/tavrel/apedec_kernels.h"
#include "emulated.h"

namespace {

__m512i random_register(uint32_t &s)
{
    __m512i r;
    for (auto &b : r.b) {
        s = s * 1664525u + 1013904223u;
        b = (uint8_t) (s >> 24);
    }
    // Now and then the corner values of words: -32768, -1, 0, 32767.
    static const uint16_t corners[] = {0x8000, 0xFFFF, 0x0000, 0x7FFF};
    for (int i = 0; i < 32; i += 5)
        avx512_emulation::set_word(r, i, corners[(s >> (i % 24)) & 3]);
    return r;
}

__m512i emulated(int op, __m512i a, __m512i b)
{
    switch (op) {
    case 0: return _mm512_add_epi16(a, b);
    case 1: return _mm512_mullo_epi16(a, b);
    case 2: return _mm512_add_epi32(a, b);
    case 3: return _mm512_madd_epi16(a, b);
    case 4: return _mm512_alignr_epi8(a, b, 2);
    case 5: return _mm512_alignr_epi8(a, b, 14);
    case 6: return _mm512_mask_srai_epi16(b, 0xFFFFFFFFu, a, 1);
    case 7: return _mm512_dpwssd_epi32(b, a, b);
    }
    return a;
}

TEST(Avx512Emulation, MatchesAvx2OnEachHalf)
{
    if (!(ape_cpu_features() & APE_CPU_AVX2))
        GTEST_SKIP() << "this CPU lacks avx2, the hardware the emulation is checked against";
    const char *names[] = {"vpaddw", "vpmullw", "vpaddd", "vpmaddwd", "vpalignr 2", "vpalignr 14", "vpsraw 1",
                           "vpdpwssd (vpmaddwd + vpaddd)"};
    uint32_t s = 99;
    for (int round = 0; round < 2000; round++) {
        const __m512i a = random_register(s), b = random_register(s);
        for (int op = 0; op < 8; op++) {
            const __m512i got = emulated(op, a, b);
            for (int half = 0; half < 2; half++) {
                uint8_t want[32];
                avx2_lane_op(op, a.b + 32 * half, b.b + 32 * half, want);
                ASSERT_EQ(0, std::memcmp(got.b + 32 * half, want, 32)) << names[op] << ", half " << half;
            }
        }
        for (int lane = 0; lane < 4; lane++)
            for (int i = 0; i < 8; i++)
                ASSERT_EQ(_mm_extract_epi16(_mm512_extracti32x4_epi32(a, lane), i),
                          avx2_extract_word(a.b + 32 * (lane / 2), lane % 2, i));
    }
}

TEST(Avx512Emulation, FollowsTheDefinitionsWithoutAvx2Counterparts)
{
    using namespace avx512_emulation;
    __m512i lo, hi;
    for (int j = 0; j < 16; j++) {
        set_dword(lo, j, 100 + j);
        set_dword(hi, j, 200 + j);
    }
    // valignd: hi:lo shifted right by n doublewords.
    const __m512i four = _mm512_alignr_epi32(hi, lo, 4);
    for (int j = 0; j < 16; j++)
        EXPECT_EQ(dword(four, j), (uint32_t) (j < 12 ? 104 + j : 200 + j - 12));
    // The masked forms: lanes outside the mask keep src, or become 0.
    __m512i w;
    for (int i = 0; i < 32; i++)
        set_word(w, i, (uint16_t) (i % 2 ? -8 - i : 8 + i));
    const __m512i kept = _mm512_mask_srai_epi16(w, 0x5u, w, 1), zeroed = _mm512_maskz_mov_epi16(0x80000001u, w);
    for (int i = 0; i < 32; i++) {
        const int16_t v = (int16_t) word(w, i);
        EXPECT_EQ((int16_t) word(kept, i), (i == 0 || i == 2) ? (int16_t) (v >> 1) : v) << i;
        EXPECT_EQ((int16_t) word(zeroed, i), (i == 0 || i == 31) ? v : 0) << i;
    }
    // The 128-bit steps of the sum wrap and move the doublewords they say;
    // the broadcast and the zero extension fill what they say.
    __m512i big;
    for (int j = 0; j < 16; j++)
        set_dword(big, j, 0x40000000u + (uint32_t) j);
    const __m128i low = _mm512_castsi512_si128(big);
    const __m128i twice = _mm_add_epi32(low, low), swapped = _mm_shuffle_epi32(low, 0x4E),
                  paired = _mm_shuffle_epi32(low, 0xB1);
    const uint32_t swap_order[4] = {2, 3, 0, 1}, pair_order[4] = {1, 0, 3, 2};
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(dword(low, j), 0x40000000u + (uint32_t) j) << j;
        EXPECT_EQ(dword(twice, j), 0x80000000u + 2 * (uint32_t) j) << j;
        EXPECT_EQ(dword(swapped, j), 0x40000000u + swap_order[j]) << j;
        EXPECT_EQ(dword(paired, j), 0x40000000u + pair_order[j]) << j;
    }
    EXPECT_EQ(_mm_cvtsi128_si32(_mm_add_epi32(twice, twice)), 0);
    const __m512i z = _mm512_zextsi128_si512(_mm_cvtsi32_si128(-2));
    EXPECT_EQ(dword(z, 0), 0xFFFFFFFEu);
    for (int j = 1; j < 16; j++)
        EXPECT_EQ(dword(z, j), 0u);
    const __m512i b = _mm512_set1_epi16(-3);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ((int16_t) word(b, i), -3);
}

} // namespace
