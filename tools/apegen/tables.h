/* SPDX-License-Identifier: BSD-2-Clause */
// Read-only constants of the format: the two schemes' cumulative frequency
// tables and the filter cascades of each compression level.
#pragma once

#include <cstdint>

namespace apegen {

// Symbol s covers codes counts[s] to counts[s+1]-1 out of 65536; symbol 63
// is the escape.
constexpr uint32_t counts_3970[65] = {
    0,     14824, 28224, 39348, 47855, 53994, 58171, 60926, 62682, 63786, 64463, 64878, 65126,
    65276, 65365, 65419, 65450, 65469, 65480, 65487, 65491, 65493, 65494, 65495, 65496, 65497,
    65498, 65499, 65500, 65501, 65502, 65503, 65504, 65505, 65506, 65507, 65508, 65509, 65510,
    65511, 65512, 65513, 65514, 65515, 65516, 65517, 65518, 65519, 65520, 65521, 65522, 65523,
    65524, 65525, 65526, 65527, 65528, 65529, 65530, 65531, 65532, 65533, 65534, 65535, 65536};

constexpr uint32_t counts_3980[65] = {
    0,     19578, 36160, 48417, 56323, 60899, 63265, 64435, 64971, 65232, 65351, 65416, 65447,
    65466, 65476, 65482, 65485, 65488, 65490, 65491, 65492, 65493, 65494, 65495, 65496, 65497,
    65498, 65499, 65500, 65501, 65502, 65503, 65504, 65505, 65506, 65507, 65508, 65509, 65510,
    65511, 65512, 65513, 65514, 65515, 65516, 65517, 65518, 65519, 65520, 65521, 65522, 65523,
    65524, 65525, 65526, 65527, 65528, 65529, 65530, 65531, 65532, 65533, 65534, 65535, 65536};

constexpr int ESCAPE_SYMBOL = 63;

// Filter order and fraction bits per level, for compression levels 1000 to
// 5000 (row = level / 1000 - 1). Order 0 ends the cascade.
constexpr int filter_orders[5][3] = {
    {0, 0, 0}, {16, 0, 0}, {64, 0, 0}, {32, 256, 0}, {16, 256, 1280}};
constexpr int filter_fracbits[5][3] = {
    {0, 0, 0}, {11, 0, 0}, {11, 0, 0}, {10, 13, 0}, {11, 13, 15}};

// Stage-A coefficients the predictor starts every frame with.
constexpr int32_t initial_coeffs[4] = {360, 317, -109, 98};

} // namespace apegen
