/* SPDX-License-Identifier: BSD-2-Clause */
// The scripted transport of the play verb: --pause-at, --resume-at,
// --seek-at and --stop-at, issued from a control thread of their own through
// the plug-in's pause, mseek and stop, each right after the chunk that
// reached its time.
#pragma once

#include "cli.h"

#include "../host/playback.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace cli {

struct Event {
    enum Kind { Pause, Seek, Resume, Stop } kind; // at equal times, in this order
    int64_t at;                                  // ms of output position
    int64_t target = 0;                          // seek target in ms
};

// The events the options give, in the order they are due; throws
// UsageError.
std::vector<Event> parse_events(const Args &args);

// Issues the events from a control thread of its own. An event is due once
// the output position reaches its time; while the script holds the playback
// paused, the position stands still and the time since the pause counts
// instead, so --resume-at T ends a pause begun at --pause-at P after T - P ms.
//
// So that an event lands right after the chunk that reached its time, the
// playback thread waits after each chunk until every event then due has been
// issued. A call that returns at once (pause) is waited for; a call that
// blocks until the playback thread has acted on it (seek, stop) is given a
// moment to make its request, then the playback thread goes on to act on it,
// and after a seek waits again until the call is back.
class Script {
public:
    using Clock = std::chrono::steady_clock;

    Script(orvane::Playback &pb, std::vector<Event> ev, bool trace)
        : pb_(pb), ev_(std::move(ev)), trace_(trace) {}

    // On the control thread: issues the events until the last or end().
    void run();
    // On the playback thread, after each chunk (and once the output opens).
    void chunk_passed(int64_t position_ms);
    // The playback is over: nothing more is issued.
    void end();

private:
    static constexpr std::chrono::milliseconds kSettle{20};
    static void trace(const Event &e);
    int64_t clock() const;
    bool due(const Event &e) const { return position_ >= 0 && e.at <= clock(); }

    orvane::Playback &pb_;
    std::vector<Event> ev_;
    bool trace_;
    std::mutex m_;
    std::condition_variable cv_;
    size_t next_ = 0;
    bool done_ = false;
    bool busy_ = false, busy_released_ = false;
    Event::Kind busy_kind_ = Event::Pause;
    Clock::time_point busy_since_;
    int64_t position_ = -1; // none until the output opens
    bool paused_ = false;
    int64_t paused_at_ = 0;
    Clock::time_point paused_since_;
};

} // namespace cli
