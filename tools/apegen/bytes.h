/* SPDX-License-Identifier: BSD-2-Clause */
// Little-endian writers for the files apegen builds.
#pragma once

#include <cstdint>
#include <vector>

namespace apegen {

inline void put16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back((uint8_t) v);
    b.push_back((uint8_t) (v >> 8));
}

inline void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t) (v >> (8 * i)));
}

} // namespace apegen
