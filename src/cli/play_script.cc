// SPDX-License-Identifier: BSD-2-Clause
#include "play_script.h"

#include <algorithm>
#include <cstdio>

namespace cli {

using std::chrono::milliseconds;

namespace {

int64_t parse_ms(const std::string &opt, const std::string &text)
{
    // Digits only, so signs and spaces are refused; 12 of them fit in 64 bits, so stoll cannot
    // overflow.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12)
        throw UsageError{opt + " takes a time in milliseconds, not '" + text + "'"};
    return std::stoll(text);
}

} // namespace

std::vector<Event> parse_events(const Args &args)
{
    std::vector<Event> ev;
    for (auto &v : args.values("--pause-at"))
        ev.push_back({Event::Pause, parse_ms("--pause-at", v)});
    for (auto &v : args.values("--resume-at"))
        ev.push_back({Event::Resume, parse_ms("--resume-at", v)});
    for (auto &v : args.values("--stop-at"))
        ev.push_back({Event::Stop, parse_ms("--stop-at", v)});
    for (auto &v : args.values("--seek-at")) {
        size_t colon = v.find(':');
        if (colon == std::string::npos)
            throw UsageError{"--seek-at takes T:TARGET, not '" + v + "'"};
        ev.push_back({Event::Seek, parse_ms("--seek-at", v.substr(0, colon)),
                      parse_ms("--seek-at", v.substr(colon + 1))});
    }
    // At equal times the order of the enum decides; events equal in both keep their command-line
    // order.
    std::stable_sort(ev.begin(), ev.end(), [](const Event &a, const Event &b) {
        return a.at != b.at ? a.at < b.at : a.kind < b.kind;
    });
    return ev;
}

void Script::run()
{
    std::unique_lock<std::mutex> l(m_);
    while (next_ < ev_.size() && !done_) {
        const Event e = ev_[next_];
        if (!due(e)) {
            // While paused, time runs by the wall clock, so the wait needs a limit, at least 1 ms.
            // Otherwise a new position wakes it.
            if (paused_)
                cv_.wait_for(l, milliseconds(std::max<int64_t>(1, e.at - clock())));
            else
                cv_.wait(l);
            continue;
        }
        busy_ = true;
        busy_since_ = Clock::now();
        busy_kind_ = e.kind;
        busy_released_ = false;
        cv_.notify_all();
        // The calls below may wait for the playback thread, which may itself need the mutex in
        // chunk_passed().
        l.unlock();
        if (trace_)
            trace(e);
        switch (e.kind) {
        case Event::Pause: pb_.pause(true); break;
        case Event::Resume: pb_.pause(false); break;
        case Event::Seek: pb_.mseek((unsigned long) e.target); break;
        case Event::Stop: pb_.stop(); break;
        }
        l.lock();
        // A second pause does not restart the clock.
        if (e.kind == Event::Pause && !paused_) {
            paused_ = true;
            paused_at_ = e.at;
            paused_since_ = Clock::now();
        } else if (e.kind == Event::Resume) {
            paused_ = false;
        }
        busy_ = false;
        next_++;
        cv_.notify_all();
    }
    done_ = true;
    cv_.notify_all();
}

void Script::chunk_passed(int64_t position_ms)
{
    std::unique_lock<std::mutex> l(m_);
    position_ = position_ms;
    cv_.notify_all();
    for (;;) {
        if (done_ || next_ >= ev_.size())
            return;
        if (busy_ && busy_kind_ != Event::Pause && busy_kind_ != Event::Resume) {
            // A stop returns only once the playback has ended, and a
            // seek only once the playback thread has taken it: after a
            // moment for the request, the playback goes on to act on it.
            if (!busy_released_) {
                auto until = busy_since_ + kSettle;
                if (Clock::now() < until) {
                    cv_.wait_until(l, until);
                    continue;
                }
                busy_released_ = true;
                return;
            }
            if (busy_kind_ == Event::Stop)
                return;
            // The seek has been taken; the next event is timed from the
            // new position, so wait until the call is back.
            cv_.wait(l);
            continue;
        }
        // A due event not yet started, or a pause or resume under way, holds the caller until
        // run() has finished it.
        if (!busy_ && !due(ev_[next_]))
            return;
        cv_.wait(l);
    }
}

void Script::end()
{
    std::lock_guard<std::mutex> l(m_);
    done_ = true;
    cv_.notify_all();
}

void Script::trace(const Event &e)
{
    // Indexed by the event's kind, so the order must match the enum.
    static const char *names[] = {"pause", "seek", "resume", "stop"};
    if (e.kind == Event::Seek)
        fprintf(stderr, "control: seek to %lld ms (at %lld ms)\n", (long long) e.target, (long long) e.at);
    else
        fprintf(stderr, "control: %s (at %lld ms)\n", names[e.kind], (long long) e.at);
}

int64_t Script::clock() const
{
    if (!paused_)
        return position_;
    // Paused at 5000, the clock reads 5300 after 300 ms, so a resume at 7000 comes two seconds
    // after the pause.
    return paused_at_ + std::chrono::duration_cast<milliseconds>(Clock::now() - paused_since_).count();
}

} // namespace cli
