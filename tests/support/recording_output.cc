// SPDX-License-Identifier: BSD-2-Clause
#include "recording_output.h"

namespace testing_support {

void RecordingOutput::set_open_result(bool ok)
{
    std::lock_guard<std::mutex> l(m_);
    open_result_ = ok;
}

void RecordingOutput::hold_write(int n)
{
    std::lock_guard<std::mutex> l(m_);
    hold_at_ = n;
    released_ = false;
}

bool RecordingOutput::wait_held(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [&] { return held_; });
}

void RecordingOutput::release()
{
    std::lock_guard<std::mutex> l(m_);
    released_ = true;
    cv_.notify_all();
}

std::vector<RecordingOutput::Call> RecordingOutput::calls() const
{
    std::lock_guard<std::mutex> l(m_);
    return calls_;
}

size_t RecordingOutput::count(Kind kind) const
{
    std::lock_guard<std::mutex> l(m_);
    size_t n = 0;
    for (auto &c : calls_)
        n += c.kind == kind;
    return n;
}

bool RecordingOutput::wait_for(const std::function<bool(const std::vector<Call> &)> &pred,
                               std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [&] { return pred(calls_); });
}

// The caller must hold m_: the mutex is not recursive, so locking it here again would hang.
void RecordingOutput::add(Call c)
{
    calls_.push_back(std::move(c));
    cv_.notify_all();
}

bool RecordingOutput::open(AFormat fmt, int rate, int nch)
{
    std::lock_guard<std::mutex> l(m_);
    add({Open, (int) fmt, rate, nch, {}});
    return open_result_;
}

bool RecordingOutput::write(const void *data, int length)
{
    std::unique_lock<std::mutex> l(m_);
    Call c{Write, length, 0, 0, {}};
    if (keep_data_ && length > 0)
        c.data.assign((const uint8_t *) data, (const uint8_t *) data + length);
    add(std::move(c));
    // The write is recorded before it is held, so calls() contains it once wait_held returns.
    // Numbers count from construction: with hold_write(1) the first write passes and the second
    // blocks.
    if (writes_++ == hold_at_ && !released_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return released_; });
        held_ = false;
    }
    return true;
}

void RecordingOutput::flush(int time_ms)
{
    std::lock_guard<std::mutex> l(m_);
    add({Flush, time_ms, 0, 0, {}});
}

void RecordingOutput::pause(bool paused)
{
    std::lock_guard<std::mutex> l(m_);
    add({Pause, paused ? 1 : 0, 0, 0, {}});
}

void RecordingOutput::close()
{
    std::lock_guard<std::mutex> l(m_);
    add({Close, 0, 0, 0, {}});
}

} // namespace testing_support
