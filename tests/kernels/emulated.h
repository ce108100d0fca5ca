/* SPDX-License-Identifier: BSD-2-Clause */
// The AVX-512 filter units compiled against plain C++ intrinsics
// (avx512_emulated.cc, avx512_vnni_emulated.cc), for the kernel tests.
#pragma once

#include "../../src/tavrel/apedec_state.h"

#include <cstdint>

void ape_filter_run_avx512_emulated(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count,
                                    int order, int fracbits, int rule_3980);
void ape_filter_run_avx512_vnni_emulated(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count,
                                         int order, int fracbits, int rule_3980);

// AVX2's own versions of AVX-512 operations, for checking the emulated
// intrinsics on each 256-bit half (avx2_lanes.cc).
void avx2_lane_op(int op, const uint8_t *a, const uint8_t *b, uint8_t *out);
int avx2_extract_word(const uint8_t *a, int lane, int i);
