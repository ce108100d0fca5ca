// Decoding a whole file through the plug-in's exported container and
// decoder operations, frame by frame, as the player's playback loop does but
// without a playback thread. Shared by the decode and verify verbs.
#pragma once

#include "plugin_api.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cli {

struct DecodeReport {
    // Non-empty when the file cannot be decoded, or decoding cannot go on.
    std::string failure;
    uint32_t totalframes = 0;
    uint32_t frames_done = 0; // frames whose every chunk was decoded
    uint64_t totalsamples = 0;
    uint64_t blocks_out = 0;  // blocks handed to the PCM sink
    std::vector<uint32_t> crc_ok, crc_bad;
    std::vector<uint32_t> ran_out;  // frames whose bit stream ran out (silence after)
    std::vector<uint32_t> refused;  // packets the decoder refused
    std::vector<uint32_t> empty;    // frames announcing no blocks: nothing to check
    int64_t cut_frame = -1;         // first frame that reaches past the end of the file
    bool sink_failed = false;
};

struct DecodeSink {
    // Called once, after the header and decoder set-up succeeded; false stops.
    std::function<bool(const APEContext &)> start;
    // Every chunk of PCM as the decoder outputs it; false stops.
    std::function<bool(const uint8_t *, size_t)> pcm;
};

DecodeReport decode_file(Context &ctx, const std::string &path, const DecodeSink &sink);

// "0, 3, 7": frame indexes for messages.
std::string frame_list(const std::vector<uint32_t> &frames);

} // namespace cli
