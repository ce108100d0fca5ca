/* SPDX-License-Identifier: BSD-2-Clause */
// Test signals made on the spot: each exercises different paths of the
// coder (long runs of zero, clipping, escapes, ordinary music).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace apegen {

// The names --signal accepts, with a line of description each.
struct SignalInfo {
    const char *name;
    const char *what;
};
extern const SignalInfo signal_list[];
extern const size_t signal_count;

// nblocks blocks of interleaved 16-bit PCM; false if the name is unknown.
// The same name, shape and seed always give the same samples.
bool make_signal(const std::string &name, int channels, uint32_t samplerate, uint32_t nblocks, uint64_t seed,
                 std::vector<int16_t> &out);

} // namespace apegen
