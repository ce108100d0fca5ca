/* SPDX-License-Identifier: BSD-2-Clause */
// Decoding a whole file through the plug-in's exported container and
// decoder operations, frame by frame, as the player's playback loop does but
// without a playback thread. Shared by the decode and verify verbs.
//
// Frames are independent (each starts every decoder state afresh), so with
// more than one job they are decoded side by side, each with a decoder of
// its own, and their results are taken in order: the report, the PCM the
// sink sees and everything printed are those of one frame after the other.
// Frames that one frame after the other would not reach (after the end of
// a file cut short) are not decoded either; only when the sink fails or
// memory runs out may frames past that point already be under way; what the
// decoder reports of those is not said.
#pragma once

#include "plugin_api.h"
#include "verdict.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cli {

struct DecodeReport {
    // Why the file could not be opened ("cannot open F: permission
    // denied"); nothing else is then known.
    std::string cannot_open;
    // False for a file the plug-in does not recognise as Monkey's Audio.
    bool recognised = true;
    // What the file is when it is not recognised or cannot be decoded
    // (empty, cut short, unsupported, ...); DECODABLE otherwise.
    Verdict verdict;
    // Non-empty when the file cannot be decoded, or decoding cannot go on.
    std::string failure;
    uint32_t samplerate = 0;
    uint32_t totalframes = 0;
    uint32_t frames_done = 0; // frames whose every chunk was decoded
    uint64_t totalsamples = 0; // the blocks the frames announce (announced_blocks)
    uint64_t blocks_out = 0;  // blocks handed to the PCM sink
    std::vector<uint32_t> crc_ok, crc_bad;
    std::vector<uint32_t> ran_out;  // frames whose bit stream ran out (silence after)
    std::vector<uint32_t> refused;  // packets the decoder refused
    std::vector<uint32_t> empty;    // frames announcing no blocks: nothing to check
    int64_t cut_frame = -1;         // first frame that reaches past the end of the file
    bool sink_failed = false;
    // With DecodeSink::silence_for_damage: the silence handed on in place of
    // what damaged frames did not give, blocks [from, to) of the file, and
    // their sum (counted in blocks_out too).
    struct Silence {
        uint32_t frame;
        uint64_t from, to;
    };
    std::vector<Silence> silence;
    uint64_t silent_blocks = 0;
};

struct DecodeSink {
    // Called once, after the header and decoder set-up succeeded; false stops.
    std::function<bool(const APEContext &)> start;
    // Every chunk of PCM as the decoder outputs it, in order, on the calling
    // thread; false stops.
    std::function<bool(const uint8_t *, size_t)> pcm;
    // After each frame, on the calling thread: the frame's packet bytes and
    // the blocks handed on so far.
    std::function<void(uint64_t bytes, uint64_t blocks)> frame_done;
    // After each frame that was reached, one the decoder refused too, on the
    // calling thread: its index and the blocks handed on so far.
    std::function<void(uint32_t frame, uint64_t blocks)> frame_end;
    // What the decoder reported of a frame (its stream ran out, its packet
    // was refused), once, in the order of the frames, on the calling
    // thread: "FILE: frame 3: the bit stream ran out after 4608 of its
    // 73728 blocks", frames counted from 1.
    std::function<void(const std::string &)> log;
    // A frame that was reached but did not give every block it announces
    // (its stream ran out, the decoder refused it) is followed by silence
    // through pcm, up to where the next frame begins, so that every later
    // block keeps its place. The frames past the end of a file cut short
    // are not there and get none.
    bool silence_for_damage = false;
};

// Decodes with up to `jobs` frames at a time (1: one after the other).
DecodeReport decode_file(Context &ctx, const std::string &path, const DecodeSink &sink, unsigned jobs = 1);

// Decodes every file for its report, with up to `jobs` frames at a time
// across the files, and hands each report to `done` in the order of the
// paths, on the calling thread, as soon as it and those before it are
// complete. Only the observer's frame_done is called. However many files,
// a bounded number is open at once (Runner::max_open_files).
void decode_files(Context &ctx, const std::vector<std::string> &paths, unsigned jobs,
                  const std::function<void(const std::string &, const DecodeReport &)> &done,
                  const DecodeSink &observer = {});

// The number of jobs when none is asked for: the processors this process
// may run on.
unsigned default_jobs();
// The value of -j: a whole number from 1; throws UsageError.
unsigned parse_jobs(const std::string &value);
// -j N or --jobs N of a verb's arguments, else default_jobs().
unsigned jobs_option(const Args &args);

// The blocks a file's frames announce, counted without the wrap of the
// header's 32-bit total.
uint64_t announced_blocks(const APEContext &c);

// What a decode found wrong with the file, in one line that verify prints
// and decode repeats: a file that cannot be opened, is not Monkey's Audio
// or cannot be decoded, frames missing (cut
// short, refused by the decoder, announcing no blocks), frames whose stream
// ran out, CRC mismatches. Empty when every frame decoded whole and matched
// its CRC.
std::string damage_summary(const DecodeReport &r);

// Frames as people read them, counted from 1 (the report's indexes count
// from 0): "frame 4", "frames 1, 4, 8".
std::string frames_text(const std::vector<uint32_t> &indexes);
// "frame 4 of 12" for the index 3.
std::string frame_of(uint32_t index, uint32_t total);
// "1 frame", "12 frames": a count with its noun agreeing.
std::string count_of(uint64_t n, const char *one, const char *many);

// Hands `blocks` blocks of silence of `channels` channels to pcm, a bounded
// piece at a time; false when pcm refuses one.
bool give_silence(const std::function<bool(const uint8_t *, size_t)> &pcm, unsigned channels, uint64_t blocks);
// "blocks 40000 to 59999 (frame 3)": blocks [from, to) of the file, with the
// frames they lie in, counted from 1.
std::string blocks_text(uint64_t from, uint64_t to, uint32_t blocks_per_frame);
// "4608 blocks (0.104 s) of silence"
std::string silence_amount(uint64_t blocks, uint32_t rate);

} // namespace cli
