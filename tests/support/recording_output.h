/* SPDX-License-Identifier: BSD-2-Clause */
// An output for the playback tests: records every call the host's output
// layer receives, and can hold the playback thread inside one of its writes.
#pragma once

#include "../../src/host/output.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace testing_support {

// Records every call with its arguments, in order. One write, chosen by its
// number, can be held: the thread that makes it waits inside it until
// release(), so a test decides between which two chunks a control call lands.
class RecordingOutput : public orvane::Output {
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

} // namespace testing_support
