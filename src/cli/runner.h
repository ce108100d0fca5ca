/* SPDX-License-Identifier: BSD-2-Clause */
// Frames of a list of files decoded on worker threads, in the order of the
// files and of their frames: a frame starts only once the frames before it
// have started and the memory budget (flight.h) has room for it, and the
// thread that takes the outcomes takes them in order. Files are opened by the workers as
// their turn nears, a bounded number at a time, each with one handle however
// many of its frames are under way. Each worker keeps one decoder for all
// the frames it decodes, and the PCM buffers of frames the taker is done
// with go to the next frames, so that a frame costs no allocation.
#pragma once

#include "frames.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cli {

class Runner {
public:
    // Up to `jobs` workers; keep_pcm: the outcomes hold the frames' PCM.
    Runner(const PluginApi &api, unsigned jobs, bool keep_pcm);
    ~Runner();
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // The worker threads there are; with none, nothing is decoded here.
    size_t workers() const { return threads_.size(); }

    // A file to decode, opened by a worker when its turn comes, or already
    // open (source->c set) and checked.
    void add(std::unique_ptr<frames::Source> source);
    // The k-th file once it is open; ok false when it cannot be decoded.
    frames::Source &source(size_t k, bool *ok);
    // Frame i of the k-th file, once decoded.
    frames::FrameOutcome &get(size_t k, uint32_t i);
    // Frame i of the k-th file has been used: what it held goes.
    void done(size_t k, uint32_t i);
    // The k-th file is done with; frames of it still in flight are dropped
    // when they finish, and its handle is let go.
    void close(size_t k);

    // How many files are open at most at once, from the limit on open files
    // this process has (16 at most).
    static size_t max_open_files();

private:
    struct Slot {
        bool done = false;
        size_t held = 0; // of the budget, until the outcome is used
        frames::FrameOutcome outcome;
    };
    enum class State { Waiting, Opening, Open };
    struct Entry {
        std::unique_ptr<frames::Source> source;
        State state = State::Waiting;
        bool ok = false, closed = false;
        bool holds_file = false;      // counted in open_files_
        uint32_t next = 0, limit = 0; // frames started, frames that may start
        int running = 0;
        std::map<uint32_t, Slot> slots;
    };
    struct Task {
        size_t k = 0;
        uint32_t i = 0;
        bool open = false; // open the file rather than decode a frame
    };

    // A worker's own: its decoder, the entry it is set up for, and the
    // bytes of packet buffers it keeps between frames (in the budget).
    struct Worker {
        frames::Driver drv;
        size_t opened_for = SIZE_MAX;
        size_t retained = 0;
        explicit Worker(const PluginApi *api) : drv(api) {}
    };

    bool next_task(Task &t);
    bool deferred(const frames::Source &s, uint32_t i) const;
    size_t cost(const frames::Source &s, uint32_t i) const;
    void opened(size_t k, bool ok);
    void release(Entry &e);
    void work();
    frames::FrameOutcome decode_on(Worker &w, size_t k, frames::Source &s, uint32_t i,
                                   std::vector<uint8_t> *reuse);
    void recycle(Slot &slot);

    const PluginApi &api_;
    const bool keep_;
    size_t max_open_; // lowered where the process holds fewer than the limit said
    std::mutex m_;
    std::condition_variable cv_;    // the workers wait on it
    std::condition_variable taker_; // the thread taking the outcomes waits on it
    std::vector<std::unique_ptr<Entry>> entries_;
    size_t first_ = 0;      // entries before it are closed
    size_t open_files_ = 0; // handles the entries hold, or are being opened with
    uint64_t tickets_ = 0, admitted_ = 0;
    size_t in_flight_ = 0;  // bytes: frames' PCM and packets, workers' kept buffers, the pool
    size_t spare_ = 0;       // of it, what no frame holds: workers' kept buffers, the pool
    std::vector<std::vector<uint8_t>> pool_; // PCM buffers of frames done with
    size_t largest_ = 0; // the most a frame admitted, or next to be, needs
    size_t workers_ = 0;  // the threads there are, once all are made
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace cli
