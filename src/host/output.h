// Host outputs: where the PCM an input plug-in passes ends up. A WAV writer
// (file or stream), a sink that discards, pacing to real time, and for tests
// an output that records every call and can hold the playback thread inside
// one of its writes.
#pragma once

#include <orvane/plugin.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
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

// The canonical 44-byte header of 16-bit PCM WAV data; UINT64_MAX bytes
// stands for a length not known yet.
std::vector<uint8_t> wav_header(int rate, int nch, uint64_t data_bytes);

// Writes WAV to a stdio stream. When the stream can seek, the header's sizes
// are patched at close; on a pipe they stay all ones, which readers of
// streamed WAV take as "until the end". Only FMT_S16_LE opens.
// The stream is closed with the output when owned is true.
std::unique_ptr<Output> wav_output(FILE *stream, bool owned, std::string name);
// A WAV file created (or truncated) at path when the output opens.
std::unique_ptr<Output> wav_file_output(const std::string &path);
// Accepts everything and keeps nothing.
std::unique_ptr<Output> null_output();
// Hands data on no faster than it would play: a write returns once the wall
// clock is within `lead` of the audio written so far. Pause stops the clock
// and flush starts it afresh.
std::unique_ptr<Output> paced_output(std::unique_ptr<Output> inner,
                                     std::chrono::milliseconds lead = std::chrono::milliseconds(250));

// Records every call with its arguments, in order. One write, chosen by its
// number, can be held: the thread that makes it waits inside it until
// release(), so a test decides between which two chunks a control call lands.
class RecordingOutput : public Output {
public:
    enum Kind { Open, Write, Flush, Pause, Close };
    struct Call {
        Kind kind;
        int a = 0, b = 0, c = 0; // open: fmt, rate, nch; write: length; flush: time; pause: flag
        std::vector<uint8_t> data; // write, when data is kept
    };

    explicit RecordingOutput(bool keep_data = true) : keep_data_(keep_data) {}

    // What open answers; true unless set.
    void set_open_result(bool ok);
    // Holds the write numbered n (0 = the first write); -1 holds none.
    void hold_write(int n);
    // Waits until a thread is held inside the chosen write; false on timeout.
    bool wait_held(std::chrono::milliseconds timeout);
    // Lets the held write return; the hold is used up.
    void release();

    std::vector<Call> calls() const;
    size_t count(Kind kind) const;
    // Waits until pred holds for the calls so far; false on timeout.
    bool wait_for(const std::function<bool(const std::vector<Call> &)> &pred,
                  std::chrono::milliseconds timeout) const;

    bool open(AFormat fmt, int rate, int nch) override;
    bool write(const void *data, int length) override;
    void flush(int time_ms) override;
    void pause(bool paused) override;
    void close() override;

private:
    void add(Call c);
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Call> calls_;
    bool keep_data_;
    bool open_result_ = true;
    int writes_ = 0;
    int hold_at_ = -1;
    bool held_ = false;
    bool released_ = false;
};

} // namespace orvane
