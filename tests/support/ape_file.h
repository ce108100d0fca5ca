/* SPDX-License-Identifier: BSD-2-Clause */
// Monkey's Audio files made by hand: the header in either layout with its
// seek table, written field by field as a test wants it, true or not;
// frames flagged silent; and the small files the tests build from them.
#pragma once

#include "support.h"

#include <optional>

namespace testing_support {

// A header from the tag "MAC " to the end of the seek table: the descriptor
// layout for versions from 3980, the old layout below. Each field is written
// as given; the defaults are those of 16-bit stereo at level 2000.
struct ApeHeader {
    int16_t version = 3990;
    uint16_t compressiontype = 2000;
    uint16_t formatflags = 0;
    uint32_t blocksperframe = 73728; // the old layout stores none
    uint32_t finalframeblocks = 0;
    uint32_t totalframes = 1;
    uint16_t bps = 16; // the old layout stores none: its flags say
    uint16_t channels = 2;
    uint32_t samplerate = 44100;
    uint32_t wavheaderlength = 0;
    uint32_t wavtaillength = 0;
    // The descriptor layout's own fields.
    uint32_t descriptorlength = 52;
    uint32_t headerlength = 24;
    std::optional<uint32_t> seektablelength = std::nullopt; // default: 4 bytes an entry
    uint32_t audiodatalength = 0;
    uint32_t audiodatalength_high = 0;
    // The old layout's: the 4-byte field flag 4 adds, and the entry count
    // flag 16 adds (by default the entries given).
    uint32_t flag4_field = 0;
    std::optional<uint32_t> seek_entries = std::nullopt;
    // Whether the bytes these lengths announce are there: the descriptor
    // past 52 bytes (0xEE) and the stored WAV header ('w'), behind the seek
    // table or, in the old layout without flag 32, in front of it. A header
    // that lies about them leaves them out.
    bool lengths_filled = false;
    std::vector<uint32_t> seektable;
};
Bytes ape_header(const ApeHeader &h);
// Bytes from the tag to the end of the seek table when no length lies.
uint32_t ape_header_size(const ApeHeader &h);

// A frame flagged silent, `length` bytes long: the CRC word announcing frame
// flags, the flags word (silent), then zeros; cut to `length` below 8.
Bytes silent_frame(size_t length = 16);

// A descriptor-layout file (version 3990) whose every frame is flagged
// silent: its PCM is zeros, as long as the header says, so a test can shape
// frame counts and lengths at will.
struct SilentApe {
    uint16_t channels = 2;
    uint16_t bps = 16;
    uint32_t samplerate = 8000;
    uint32_t blocksperframe = 1000;
    uint32_t finalframeblocks = 500;
    uint32_t totalframes = 3;
    bool seektable = true;
    uint32_t frame_bytes = 16;     // every frame's stored length
    std::vector<uint32_t> lengths; // or one length per frame
    uint32_t length(uint32_t i) const { return i < lengths.size() ? lengths[i] : frame_bytes; }

    Bytes build() const;
    // Blocks from the start of `frame` to the end.
    uint64_t blocks_from(uint32_t frame) const;
};

// A file of one frame of `blocks` blocks: the descriptor layout for
// versions from 3980 (which records audio_bytes as the audio's length),
// else the old layout; then audio_bytes of filler.
Bytes ape_stream(int16_t version, uint32_t audio_bytes, uint32_t blocks = 44100, uint32_t samplerate = 44100);

// A file of frames of the given byte lengths (filler), each with its
// seek-table entry: the descriptor layout for versions from 3980, which
// records `audio_length` (by default the frames' total) as the audio's
// length, else the old layout, which records no length. The last frame
// holds final_blocks blocks.
struct ApeFile {
    int16_t version = 3990;
    std::vector<uint32_t> frames = {400};
    std::optional<uint32_t> audio_length = std::nullopt;
    uint32_t final_blocks = 44100;
};
Bytes ape_file(const ApeFile &file);
// Where its first frame begins.
size_t ape_file_first_frame(const ApeFile &file);

// Some bytes that are not a tag, to stand for audio.
Bytes filler(size_t n, uint8_t seed = 0x5A);

} // namespace testing_support
