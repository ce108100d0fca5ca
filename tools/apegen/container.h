/* SPDX-License-Identifier: BSD-2-Clause */
// The file around the frames: junk prefix, header in the old or the
// descriptor layout, stored WAV header, seek table, and the frames laid out
// in 32-bit words the way the decoder swaps them back.
#pragma once

#include "encoder.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace apegen {

struct FileOptions {
    int version = 3990;
    int level = 2000;
    int channels = 2;
    uint32_t samplerate = 44100;
    uint32_t blocks_per_frame = 0; // 0: the layout's usual size
    uint32_t junk = 0;             // bytes in front of the header
    bool wav_header = false;       // store a 44-byte WAV header
    bool flag32 = false;           // format flag 32
    bool flag2 = false;            // format flag 2: stored, acted on by no reader
    bool flag4 = false;            // old layout: the 4-byte field after the header (peak level)
    bool flag16 = false;           // old layout: the seek-table entry count
    // Where frame i > 0 starts: right where frame i - 1 ended, as encoders
    // write them; on the next 4-byte boundary; or i mod 4 bytes past one.
    enum class Placement { Abut, Aligned, OffGrid } placement = Placement::Abut;
    // A decoder reports the bytes it has read after each chunk but the last,
    // and the frame's packet size after the last; a caller waits for the
    // packet size. When a frame's first chunk leaves the decoder at the very
    // end of its packet, the two look alike and the caller stops early. The
    // guard leaves a gap after such a frame; without it the file is written
    // as an encoder would.
    bool end_guard = true;
    std::set<uint32_t> silent_frames;
    std::set<uint32_t> pseudo_stereo_frames;
    uint32_t silent_flags = 0;     // frame flags of silent frames; 0: as encoders write them
    unsigned threads = 0;          // 0: one per processor
};

// Blocks per frame in the old layout, fixed by the format.
constexpr uint32_t OLD_LAYOUT_BLOCKS_PER_FRAME = 294912;

// Fills in defaults and rejects combinations the format cannot carry; the
// message is one line.
void check_options(FileOptions &o, uint64_t nblocks);

struct FileResult {
    std::vector<uint8_t> bytes;
    Stats stats;
    uint32_t frames = 0;
    std::vector<int> skips; // per frame: its offset from the first frame, mod 4
    std::vector<size_t> frame_bytes; // per frame: its own length
    uint32_t end_guards = 0; // frames followed by a gap so that callers see their end
};

// Encodes nblocks blocks of interleaved PCM into a whole file. Silent frames
// are zeroed and pseudo-stereo frames get right = left in `pcm` first, so
// that `pcm` afterwards is exactly what a decoder must return.
FileResult write_ape(const FileOptions &o, std::vector<int16_t> &pcm, uint32_t nblocks);

} // namespace apegen
