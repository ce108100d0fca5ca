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
    bool flag4 = false;            // old layout: the 4-byte field after the header (peak level)
    bool flag16 = false;           // old layout: the seek-table entry count
    bool off_grid = false;         // frame i starts i mod 4 bytes past the 4-byte grid
    std::set<uint32_t> silent_frames;
    std::set<uint32_t> pseudo_stereo_frames;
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
};

// Encodes nblocks blocks of interleaved PCM into a whole file. Silent frames
// are zeroed and pseudo-stereo frames get right = left in `pcm` first, so
// that `pcm` afterwards is exactly what a decoder must return.
FileResult write_ape(const FileOptions &o, std::vector<int16_t> &pcm, uint32_t nblocks);

} // namespace apegen
