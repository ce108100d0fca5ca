/* SPDX-License-Identifier: BSD-2-Clause */
// The files of the round-trip tests, as apegen options: every version,
// level and channel count, the corner signals, noise, frames at the chunk
// size, special frames and skips, and every header layout option. The
// decoder's round trip checks each group its own way; the play command
// plays every file of them all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace roundtrip {

using Options = std::vector<std::string>;

// Music long enough to wrap the predictor's and every filter's history many
// times over, in frames of several chunks.
struct MusicCase {
    int version, level, channels;
    uint32_t frames; // three in the descriptor layout, the last a short one; one in the old
    Options options() const;
};
std::vector<MusicCase> music_cases();

// Long runs of zero, full-scale square, a sweep, a plain tone.
struct SignalCase {
    std::string signal;
    int version, level, channels;
    Options options() const;
};
std::vector<SignalCase> signal_cases();

// Full-scale white noise. Two channels of it do not compress; these files
// end in a short silent frame; an old-layout frame holds 294912 blocks, so
// only two levels of two channels are made there.
struct NoiseCase {
    int version, level, channels;
    Options options() const;
};
std::vector<NoiseCase> noise_cases();

// Last frames of a few blocks, whose bytes (the CRC word, the byte passed
// over and what the range coder ends with) outnumber their blocks many
// times, of music and of noise that does not compress: behind two frames of
// 3000 blocks in the descriptor layout; alone, or behind a frame of 294912
// blocks, in the old.
struct LastFrameCase {
    int version, level, channels;
    uint32_t last_blocks;
    std::string signal;
    uint32_t frames;
    Options options() const;
};
std::vector<LastFrameCase> last_frame_cases();

// Frames of exactly one chunk and of one chunk and one block.
struct ChunkSizeCase {
    int version;
    uint32_t blocks_per_frame;
    int channels;
    uint32_t frames; // the old layout's frames are longer: one frame of that size
    Options options() const;
};
std::vector<ChunkSizeCase> chunk_size_cases();

// Silent and pseudo-stereo frames among ordinary ones, frames off the 4-byte
// grid; the skip and the frame flags word each frame must then have.
struct SpecialCase {
    int version, level, channels;
    uint32_t blocks, blocks_per_frame; // 0: the layout's
    Options extra;
    std::vector<int> skips;
    std::vector<uint32_t> flags;
    Options options() const;
};
std::vector<SpecialCase> special_cases();

// Each header layout option, with the header fields it sets.
struct LayoutCase {
    int version;
    Options extra;
    uint32_t junk, wavheader, headerlength, flags;
    Options options() const;
};
std::vector<LayoutCase> layout_cases();

// The options of every file above.
std::vector<Options> every_round_trip_file();

} // namespace roundtrip
