/* SPDX-License-Identifier: BSD-2-Clause */
// Frame encoder: the exact inverse of the decoding chain, so that a decoder
// that follows the format returns the PCM bit for bit.
//
// The decoder runs, per block: range decoding of a Rice-coded residual per
// channel, the filter cascade (level 0 first), the predictor, and for two
// channels the left/right decorrelation. The encoder walks the same chain
// backwards for each block, keeping a copy of every piece of decoder state
// (all of it is known to the encoder, since it only depends on values that
// were already coded).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace apegen {

// Raised when a signal cannot be represented (a residual too large for the
// entropy coder); the message says which.
struct EncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What happened inside the coder, for tests that must know a path was taken.
struct Stats {
    uint64_t values = 0;     // residuals coded
    uint64_t escapes = 0;    // values sent through the escape symbol
    uint64_t long_raw = 0;   // 3970 scheme: raw parts wider than 16 bits
    uint64_t clipped = 0;    // filter outputs clipped on their way into the delay line
    uint64_t carries = 0;    // range coder carries into bytes already written
    uint64_t long_carries = 0; // ... that ran on through 0xFF bytes
    uint32_t max_k = 0;      // largest Rice parameter reached
    uint32_t max_pivot = 0;  // 3980 scheme: largest pivot used
};

enum class FrameKind {
    Normal,       // one channel, or two channels decorrelated
    Silent,       // frame flags announce silence; no stream is coded
    PseudoStereo  // two channels carried as one (both outputs equal)
};

struct StreamParams {
    int version;  // 3950 to 3990
    int level;    // 1000 to 5000
    int channels; // 1 or 2
    // Flags of a silent frame; 0 for what encoders write: 1 for one channel,
    // and for two both silence bits plus pseudo-stereo (the channels are
    // equal), 7.
    uint32_t silent_flags = 0;
};

// Frame flag bits.
constexpr uint32_t FRAME_FLAG_SILENT_LEFT = 1;
constexpr uint32_t FRAME_FLAG_SILENT_RIGHT = 2;
constexpr uint32_t FRAME_FLAG_PSEUDO_STEREO = 4;

// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, all-ones
// start and final inversion).
uint32_t crc32(const uint8_t *data, size_t n, uint32_t crc = 0);

// Blocks a decoder outputs per call at the most.
constexpr uint32_t CHUNK_BLOCKS = 4608;

// Encodes one frame. pcm holds nblocks blocks of interleaved 16-bit samples;
// for a pseudo-stereo frame both channels must be equal, for a silent frame
// all samples must be 0 (the CRC covers what the decoder will output). The
// result is the frame's bytes in the order the decoder reads them: CRC word,
// optional flags word, the passed-over byte, the range-coded stream.
// first_chunk_read receives how many of those bytes a decoder has read when
// it has output the frame's first chunk (all of them if the frame is one
// chunk long).
std::vector<uint8_t> encode_frame(const StreamParams &p, const int16_t *pcm, uint32_t nblocks,
                                  FrameKind kind, Stats &stats, size_t &first_chunk_read);

} // namespace apegen
