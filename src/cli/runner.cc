// SPDX-License-Identifier: BSD-2-Clause
#include "runner.h"

#include "flight.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <system_error>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace cli {

using frames::FrameOutcome;
using frames::Source;

namespace {

// The frames the taker reaches without a surprise: up to the first that
// lies past the end of the file, and through the first whose successor
// does (the taker goes on after it only if it is refused).
uint32_t frames_to_expect(const Source &s)
{
    const APEContext &c = *s.c;
    for (uint32_t i = 0; i < c.totalframes; i++) {
        if (c.frames[i].pos >= s.size)
            return i;
        if (i + 1 < c.totalframes && c.frames[i + 1].pos + c.frames[i + 1].skip > s.size)
            return i + 1;
    }
    return c.totalframes;
}

// Open, and the decoder takes it, as decode_file checks. A file that cannot
// be decoded holds no handle afterwards.
bool open_and_check(Source &s)
{
    frames::Driver drv(s.api);
    const bool ok = frames::open_source(s) && frames::set_up(s, drv);
    if (ok) {
        s.rep.totalframes = s.c->totalframes;
        s.rep.totalsamples = announced_blocks(*s.c);
    } else if (s.file) {
        orvane::host_table()->vfs_fclose(s.file);
        s.file = nullptr;
    }
    return ok;
}

// Whether the address space holds one more worker's stack and, beside it,
// what the workers' frames may take between them (the frames in flight,
// their decoders and outputs). Where it is limited (ulimit -v), fewer
// workers are made, so that no frame is ever short of memory because
// stacks took it.
bool room_for_a_worker()
{
    size_t stack = 8u << 20;
    struct rlimit r;
    if (getrlimit(RLIMIT_STACK, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
        stack = (size_t) std::min<rlim_t>(r.rlim_cur, 256u << 20);
    const size_t need = stack + flight::CEILING + (8u << 20);
    void *p = mmap(nullptr, need, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    munmap(p, need);
    return true;
}

} // namespace

size_t Runner::max_open_files()
{
    // Room for what the program holds besides (standard streams, the
    // plug-in, an output) and for as many again as these files take.
    struct rlimit r;
    size_t n = 16;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
        n = std::min<size_t>(n, r.rlim_cur > 24 ? (size_t) (r.rlim_cur - 24) / 2 : 1);
    return std::max<size_t>(n, 1);
}

Runner::Runner(const PluginApi &api, unsigned jobs, bool keep_pcm)
    : api_(api), keep_(keep_pcm), max_open_(max_open_files())
{
#ifdef __GLIBC__
    // Buffers let go (the pool's when the budget needs their room, a
    // decoder's past its share) go back to the system, rather than staying
    // in each thread's heap as the threshold rises.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
    // As many workers as can be had: where threads cannot be made, or would
    // leave too little for the work (the address space is limited, say),
    // fewer do, or none.
    for (unsigned i = 0; i < jobs; i++) {
        if (!room_for_a_worker())
            break;
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            break;
        }
    }
    std::lock_guard<std::mutex> l(m_);
    workers_ = threads_.size();
}

Runner::~Runner()
{
    {
        std::lock_guard<std::mutex> l(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto &t : threads_)
        t.join();
}

void Runner::opened(size_t k, bool ok)
{
    Entry &e = *entries_[k];
    // Out of descriptors while files before it are open: the process holds
    // fewer than its limit suggested. Fewer at a time from now on, and this
    // one again once those are done with; alone, it is reported.
    const int err = e.source->open_errno;
    if (!ok && (err == EMFILE || err == ENFILE)) {
        bool before_open = false;
        for (size_t j = first_; j < k; j++)
            before_open = before_open || ((entries_[j]->holds_file || entries_[j]->state == State::Opening) && !entries_[j]->closed);
        if (before_open) {
            max_open_ = std::max<size_t>(1, open_files_ - 1);
            open_files_--;
            e.state = State::Waiting;
            Source &s = *e.source;
            s.open_errno = 0;
            s.rep = DecodeReport();
            return;
        }
    }
    e.state = State::Open;
    e.ok = ok;
    e.holds_file = e.source->file != nullptr;
    if (!e.holds_file)
        open_files_--;
    if (ok)
        e.limit = frames_to_expect(*e.source);
}

void Runner::add(std::unique_ptr<Source> source)
{
    std::lock_guard<std::mutex> l(m_);
    auto e = std::make_unique<Entry>();
    const bool open = source->c != nullptr;
    e->source = std::move(source);
    entries_.push_back(std::move(e));
    if (open) {
        open_files_++;
        opened(entries_.size() - 1, true);
        taker_.notify_all();
    }
    cv_.notify_all();
}

Source &Runner::source(size_t k, bool *ok)
{
    std::unique_lock<std::mutex> l(m_);
    Entry &e = *entries_[k];
    taker_.wait(l, [&] { return e.state == State::Open; });
    *ok = e.ok;
    return *e.source;
}

FrameOutcome &Runner::get(size_t k, uint32_t i)
{
    std::unique_lock<std::mutex> l(m_);
    Entry &e = *entries_[k];
    if (i >= e.limit) { // past a refused frame, the taker goes on
        e.limit = i + 1;
        cv_.notify_all();
    }
    taker_.wait(l, [&] {
        auto it = e.slots.find(i);
        return it != e.slots.end() && it->second.done;
    });
    return e.slots[i].outcome;
}

// A slot let go: its PCM buffer, still counted in the budget, waits in the
// pool for the next frame; anything else it held is given back.
void Runner::recycle(Slot &slot)
{
    std::vector<uint8_t> &pcm = slot.outcome.pcm;
    if (slot.outcome.kept && pcm.capacity() > 0 && slot.held == pcm.capacity()) {
        spare_ += slot.held;
        pool_.push_back(std::move(pcm));
        return;
    }
    in_flight_ -= slot.held;
}

void Runner::done(size_t k, uint32_t i)
{
    std::lock_guard<std::mutex> l(m_);
    Entry &e = *entries_[k];
    auto it = e.slots.find(i);
    if (it == e.slots.end())
        return;
    recycle(it->second);
    e.slots.erase(it);
    cv_.notify_all();
}

// The entry's source goes, with its handle; under the lock, so that the
// count of open files never falls short of the handles there are.
void Runner::release(Entry &e)
{
    if (!e.source)
        return;
    e.source.reset();
    if (e.holds_file) {
        e.holds_file = false;
        open_files_--;
    }
    cv_.notify_all();
}

void Runner::close(size_t k)
{
    std::lock_guard<std::mutex> l(m_);
    Entry &e = *entries_[k];
    e.closed = true;
    e.limit = e.next;
    for (auto it = e.slots.begin(); it != e.slots.end();) {
        if (it->second.done) {
            recycle(it->second);
            it = e.slots.erase(it);
        } else {
            ++it;
        }
    }
    if (e.running == 0)
        release(e);
    cv_.notify_all();
}

// The next frame to start, or the next file to open while fewer than the
// bound are. Files open in their order; where the outcomes hold PCM, frames
// start in the order of the files too, so that what a later file holds can
// never keep out the frame the taker waits for.
bool Runner::next_task(Task &t)
{
    for (size_t j = first_; j < entries_.size(); j++) {
        Entry &e = *entries_[j];
        if (e.state == State::Waiting) {
            if (open_files_ >= max_open_)
                return false;
            open_files_++;
            e.state = State::Opening;
            t = {j, 0, true};
            return true;
        }
        if (e.state == State::Opening) {
            if (keep_)
                return false;
            continue;
        }
        if (e.ok && !e.closed && e.next < e.limit) {
            t = {j, e.next++, false};
            return true;
        }
        if (j == first_ && e.closed)
            first_++;
    }
    return false;
}

// Frames whose PCM is too large to keep are left to the thread that takes
// the outcomes.
bool Runner::deferred(const Source &s, uint32_t i) const
{
    return flight::deferred(frames::frame_pcm_bytes(*s.c, i), keep_);
}

size_t Runner::cost(const Source &s, uint32_t i) const
{
    return flight::need(s.c->frames[i].size, frames::frame_pcm_bytes(*s.c, i), keep_);
}

void Runner::work()
{
    Worker me(&api_);
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        Task t;
        if (stopping_)
            return;
        if (!next_task(t)) {
            cv_.wait(l);
            continue;
        }
        Entry &e = *entries_[t.k];
        if (t.open) {
            // Opening reads the header and the seek table: outside the lock,
            // so that files open side by side.
            Source &s = *e.source;
            l.unlock();
            const bool ok = open_and_check(s);
            l.lock();
            opened(t.k, ok);
            taker_.notify_all();
            cv_.notify_all();
            continue;
        }
        const uint32_t i = t.i;
        e.running++;
        e.slots[i];
        // Frames start in the order they were taken, so the frame the
        // outcomes wait for is never kept out by those after it.
        const uint64_t ticket = tickets_++;
        const bool defer = deferred(*e.source, i);
        const size_t packets = flight::need(e.source->c->frames[i].size, 0, false);
        const size_t need = cost(*e.source, i);
        const size_t pcm = keep_ && !defer ? frames::kept_pcm_room(*e.source->c, i) : 0;
        // What starting it adds: for a frame left to the taker all it needs;
        // else the PCM, where no buffer in the pool has room for it, and the
        // packet buffers this worker's decoder lacks.
        size_t add = 0, grow = 0;
        std::vector<uint8_t> *reuse = nullptr;
        for (;;) {
            if (stopping_)
                return;
            if (admitted_ == ticket) {
                largest_ = std::max(largest_, need);
                reuse = nullptr;
                for (auto &b : pool_)
                    if (pcm > 0 && b.capacity() >= pcm && (!reuse || b.capacity() < reuse->capacity()))
                        reuse = &b;
                grow = defer ? 0 : packets - std::min(packets, me.retained);
                add = defer ? need : grow + (reuse ? 0 : pcm);
                if (flight::admits(in_flight_, add, largest_, workers_))
                    break;
                // Buffers waiting in the pool give way to a frame that needs
                // the room.
                if (!pool_.empty()) {
                    in_flight_ -= pool_.back().capacity();
                    spare_ -= pool_.back().capacity();
                    pool_.pop_back();
                    continue;
                }
                // No frame holds anything: it starts, whatever its size.
                if (in_flight_ == spare_)
                    break;
            }
            cv_.wait(l);
        }
        std::vector<uint8_t> buffer;
        size_t pcm_held = pcm;
        if (reuse) {
            buffer = std::move(*reuse);
            pool_.erase(pool_.begin() + (reuse - pool_.data()));
            pcm_held = buffer.capacity();
            spare_ -= pcm_held;
        }
        admitted_++;
        in_flight_ += add;
        me.retained += grow;
        spare_ += grow;
        cv_.notify_all();

        FrameOutcome o;
        if (defer) {
            o.kind = FrameOutcome::DEFERRED;
        } else if (!e.closed) {
            Source &s = *e.source;
            l.unlock();
            o = decode_on(me, t.k, s, i, &buffer);
            l.lock();
        }
        e.running--;
        // The decoder keeps its packet buffers for the next frame while
        // they take no more than their share; else they go now.
        if (!defer && !flight::retains(me.retained, largest_, workers_)) {
            in_flight_ -= me.retained;
            spare_ -= me.retained;
            me.retained = 0;
            me.opened_for = SIZE_MAX;
            api_.ape_driver_free(me.drv.d);
            me.drv.d = nullptr;
        }
        // What stays held until the outcome is used: the PCM; or, for a
        // frame left to the taker, all it needs while it decodes it.
        Slot finished;
        finished.outcome = std::move(o);
        finished.held = defer ? need : pcm_held;
        if (!finished.outcome.kept && !defer && pcm_held > 0) {
            // Not decoded (its file was closed, or memory ran out): its
            // buffer was never filled.
            in_flight_ -= pcm_held;
            finished.held = 0;
        } else if (finished.outcome.kept && finished.outcome.pcm.capacity() != pcm_held) {
            // The buffer was given more room than counted (it cannot have
            // less): count what it holds.
            in_flight_ += finished.outcome.pcm.capacity() - std::min(finished.outcome.pcm.capacity(), pcm_held);
            finished.held = finished.outcome.pcm.capacity();
        }
        if (e.closed) {
            recycle(finished);
            e.slots.erase(i);
            if (e.running == 0)
                release(e);
        } else {
            Slot &slot = e.slots[i];
            slot.outcome = std::move(finished.outcome);
            slot.held = finished.held;
            slot.done = true;
            taker_.notify_all();
        }
        cv_.notify_all();
    }
}

// A frame on the worker's own decoder, set up for the file where it was
// last set up for another; its packet is read through the file's one handle.
FrameOutcome Runner::decode_on(Worker &w, size_t k, Source &s, uint32_t i, std::vector<uint8_t> *reuse)
{
    FrameOutcome o;
    if (!w.drv.d) {
        w.drv.d = api_.ape_driver_new();
        w.opened_for = SIZE_MAX;
    }
    if (w.drv.d && w.opened_for != k)
        w.opened_for = api_.ape_driver_open(w.drv.d, s.c) == APE_DECODE_ACCEPTED ? k : SIZE_MAX;
    if (!w.drv.d || w.opened_for != k) {
        o.kind = FrameOutcome::TOO_LARGE; // memory ran out
        return o;
    }
    // Memory that runs out here fails the frame, not the program.
    try {
        o = frames::run_frame(s, i, w.drv.d, nullptr, keep_, reuse);
    } catch (const std::bad_alloc &) {
        o = FrameOutcome();
        o.kind = FrameOutcome::TOO_LARGE;
    }
    return o;
}

} // namespace cli
