/* SPDX-License-Identifier: BSD-2-Clause */
// What frames decoded side by side may hold in memory at once. A frame
// holds its packet, the decoder's copy of it and, where the outcomes keep
// the PCM for a sink, its PCM until the sink has it. The budget follows the
// frames being decoded: room for one per worker, as many again done ahead
// of the one the taker waits for, and one more, so that a frame slower than
// the rest leaves no worker idle while the taker waits for it, and a file
// of long frames keeps every worker busy as one of short frames does. It
// has a ceiling, so that neither the jobs asked for nor what a header
// announces raise the memory without bound. A frame starts when what is in
// flight and it fit the budget, or when no other frame is in flight: one
// frame is decoded whatever its size. A worker's decoder keeps its packet
// buffers from frame to frame, counted in the budget, while they take no
// more than their share of half of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cli::flight {

// The least budget: short frames pay for no more than this.
const size_t FLOOR = 4u << 20;
// The most, whatever the frames and the number of jobs: with the program
// itself (some 11 MiB) well below 64 MiB.
const size_t CEILING = 32u << 20;
// A frame whose PCM is larger is not kept for the sink but decoded by the
// thread that feeds it, straight into it: a header can announce frames of
// billions of blocks.
const size_t KEEP_LIMIT = 4u << 20;

// Whether frame PCM of this many bytes is left to the thread that takes the
// outcomes rather than kept (keep: the outcomes hold the PCM).
bool deferred(uint64_t pcm_bytes, bool keep);

// What a frame holds while it is decoded: the packet (frame bytes and the
// 8-byte prefix) twice, and the PCM when it is kept.
size_t need(uint64_t frame_bytes, uint64_t pcm_bytes, bool keep);

// The budget for `workers` decoding frames of which the largest needs
// `largest` bytes.
size_t budget(size_t largest, size_t workers);

// Whether a frame needing `need` bytes may start while `in_flight` bytes
// are held, `largest` being the most any frame so far needed (it included).
bool admits(size_t in_flight, size_t need, size_t largest, size_t workers);

// Whether each of `workers` may keep packet buffers of `retained` bytes
// for its next frame: together they take at most half of the budget.
bool retains(size_t retained, size_t largest, size_t workers);

} // namespace cli::flight
