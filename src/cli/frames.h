/* SPDX-License-Identifier: BSD-2-Clause */
// One file's frames through the plug-in's container reader and decoder: the
// file with its records, and one frame read and decoded. Shared by the decode
// of a whole file (decoding.cc) and the workers that decode frames side by
// side (runner.cc).
#pragma once

#include "decoding.h"
#include "flight.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cli::frames {

// A file to decode: its handle, its container record, and its report. Every
// frame of it is read through the one handle, under `read_lock`, so that a
// file costs one open file however many of its frames are decoded at once.
struct Source {
    const PluginApi *api;
    InputPlugin *ip;
    std::string path;
    DecodeReport rep;
    VFSFile *file = nullptr;
    APEContext *c = nullptr;
    long size = 0;
    int open_errno = 0; // why it could not be opened
    std::mutex read_lock;

    Source(const PluginApi *a, InputPlugin *input, std::string p) : api(a), ip(input), path(std::move(p)) {}
    ~Source();
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
};

// A frame driver of the plug-in's, released with it.
struct Driver {
    const PluginApi *api;
    APEFrameDriver *d = nullptr;
    explicit Driver(const PluginApi *a) : api(a) {}
    ~Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;
};

// Opens the file, has the plug-in recognise it and reads its header; false,
// with what went wrong in the report, when it cannot be decoded. A file that
// cannot be opened or is not recognised is closed again at once.
bool open_source(Source &s);
// A driver set up for the source's stream (made where there is none yet);
// false, with the reason in the report, when the decoder refuses it.
bool set_up(Source &s, Driver &drv);

// Bytes of PCM that frame i announces.
uint64_t frame_pcm_bytes(const APEContext &c, uint32_t i);

// What decoding one frame gave.
struct FrameOutcome {
    // DEFERRED: not decoded, as its PCM is too large to be kept for the
    // sink; the one taking the outcomes decodes it, straight into the sink.
    enum Kind { DECODED, REFUSED, READ_FAILED, TOO_LARGE, DEFERRED } kind = DECODED;
    bool broken = false;      // its bit stream ran out: it ends there
    bool sink_failed = false; // the sink refused a chunk
    int crc_status = APE_CRC_NONE;
    int pkt_size = 0;
    uint64_t blocks = 0;          // blocks decoded
    std::string said;             // what the decoder reported of it ("the bit stream ran out after 4608 of its 73728 blocks")
    uint32_t ran_out_after = 0;   // where its stream ran out: the blocks of it given before
    bool kept = false;            // the PCM is below, for the sink later
    std::vector<uint8_t> pcm;     // the frame's PCM,
    std::vector<uint32_t> chunks; // chunk by chunk
};

// Reads frame i of the source through its handle and decodes it with the
// driver (set up for the source), each chunk handed to `pcm` (when given,
// false stops) or kept in the outcome (keep). A kept frame's PCM goes into
// `reuse` when one is given (emptied, its room kept): the buffer of a frame
// done with, so that the next does not allocate and fault in its pages.
FrameOutcome run_frame(Source &s, uint32_t i, APEFrameDriver *d,
                       const std::function<bool(const uint8_t *, size_t)> *pcm, bool keep,
                       std::vector<uint8_t> *reuse = nullptr);

// The bytes of PCM a kept frame's buffer is given room for.
size_t kept_pcm_room(const APEContext &c, uint32_t i);

} // namespace cli::frames
