// SPDX-License-Identifier: BSD-2-Clause
// The range decoder's division by the pivot through a reciprocal (from a
// table for small divisors, worked out for the others): exact against the
// hardware's division wherever quotients change, for divisors from 1 to the
// top of 32 bits.
#include <gtest/gtest.h>

#include "../src/tavrel/apedec_entropy.h"

#include <vector>

namespace {

#ifdef APE_RECIPROCAL
TEST(EntropyDivision, ReciprocalGivesTheQuotientOfEveryEdge)
{
    std::vector<uint32_t> divisors = {1, 2, 3, 5, 7, 31, 32, 33, 255, 256, 65535, 65536, 65537, 1u << 23,
                                      (1u << 31) - 1, 1u << 31, (1u << 31) + 1, UINT32_MAX - 1, UINT32_MAX};
    // Every divisor whose reciprocal comes from the table, and past it.
    for (uint32_t d = 1; d <= 2048; d++)
        divisors.push_back(d);
    uint32_t s = 99;
    for (int i = 0; i < 2000; i++) {
        s = s * 1664525u + 1013904223u;
        divisors.push_back(s >> (s % 31)); // every size
    }
    for (uint32_t d : divisors) {
        if (d == 0)
            continue;
        const uint64_t m = ape_reciprocal(d);
        std::vector<uint32_t> numerators = {0, 1, d - 1, d, UINT32_MAX, UINT32_MAX - 1, 1u << 31};
        for (uint32_t q : {1u, 2u, 3u, 1000u, UINT32_MAX / d}) {
            const uint64_t n = (uint64_t) q * d; // quotients change here
            for (uint64_t v : {n - 1, n, n + 1})
                if (v <= UINT32_MAX)
                    numerators.push_back((uint32_t) v);
        }
        for (int i = 0; i < 50; i++) {
            s = s * 1664525u + 1013904223u;
            numerators.push_back(s);
        }
        for (uint32_t n : numerators)
            ASSERT_EQ(ape_divide(n, d, m), n / d) << n << " / " << d;
    }
}
#else
TEST(EntropyDivision, ReciprocalGivesTheQuotientOfEveryEdge)
{
    GTEST_SKIP() << "no 128-bit products on this target: the decoder divides";
}
#endif

} // namespace
