/* SPDX-License-Identifier: BSD-2-Clause */
// Host outputs: where the PCM an input plug-in passes ends up. A WAV writer
// (file or stream), a sink that discards, and pacing to real time.
#pragma once

#include <orvane/plugin.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

// What the host's output layer calls. open, flush, pause and close mirror
// the plug-in's calls; write is where pass_audio's data goes. A write that
// returns false has failed for good, and the host asks the plug-in to stop.
class Output {
public:
    virtual ~Output() = default;
    virtual bool open(AFormat fmt, int rate, int nch) = 0;
    virtual bool write(const void *data, int length) = 0;
    virtual void flush(int time_ms) = 0;
    virtual void pause(bool paused) = 0;
    virtual void close() = 0;
    // Why the last open or write failed, for the user.
    virtual std::string error() const { return {}; }
};

// RIFF sizes are 32 bits: the most PCM a WAV file can describe.
constexpr uint64_t WAV_MAX_DATA = 0xFFFFFFFFull - 36;

// The canonical 44-byte header of 16-bit PCM WAV data; UINT64_MAX bytes
// stands for a length not known yet.
std::vector<uint8_t> wav_header(int rate, int nch, uint64_t data_bytes);

// Writes WAV to a stdio stream, its header first with the length `announced`
// (UINT64_MAX: not known). When the stream can seek, the header's sizes are
// made those of what was written at close, and a write past what they can
// describe fails; on a pipe they stay as announced (all ones for an unknown
// length, which readers of streamed WAV take as "until the end"). Only
// FMT_S16_LE opens. The stream is closed with the output when owned is true.
std::unique_ptr<Output> wav_output(FILE *stream, bool owned, std::string name, uint64_t announced = UINT64_MAX);
// The same PCM, without header or length limit.
std::unique_ptr<Output> raw_output(FILE *stream, std::string name);
// A WAV file created (or truncated) at path when the output opens.
std::unique_ptr<Output> wav_file_output(const std::string &path);
// Accepts everything and keeps nothing.
std::unique_ptr<Output> null_output();
// Hands data on no faster than it would play: a write returns once the wall
// clock is within `lead` of the audio written so far. Pause stops the clock
// and flush starts it afresh.
std::unique_ptr<Output> paced_output(std::unique_ptr<Output> inner,
                                     std::chrono::milliseconds lead = std::chrono::milliseconds(250));

} // namespace orvane
