/* SPDX-License-Identifier: BSD-2-Clause */
// Many files in one command: the files FILE and DIR arguments name, work on
// them side by side with results taken in order, and a progress line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cli::batch {

struct Input {
    std::string path;     // to open
    std::string relative; // a named file's name; a walked file's path below its DIR
    bool walked = false;  // found in a directory rather than named
};

struct WalkOptions {
    bool follow_links = true; // links to folders, as well as to files
};

// The files the arguments name, in order. A FILE stands for itself; a DIR,
// with `recursive`, for every regular file below it, in name order, a
// folder's files before its subfolders (links to folders last). Links to files are followed, links to
// folders too unless the options say not; a folder is gone through once
// however many links reach it, so that a walk cannot loop. Only one folder is
// open at a time. A name that does not exist, or a DIR without `recursive`,
// goes to `errors`, and the others are still collected; what was skipped
// (a folder reached again, a link not followed) goes to `notes`, one line each
// naming it.
std::vector<Input> collect(const std::vector<std::string> &args, bool recursive, std::vector<std::string> &errors,
                           const WalkOptions &options = {}, std::vector<std::string> *notes = nullptr);

// Runs work(i) for every i below count on up to `jobs` threads, and done(i)
// on the calling thread in the order of i, each as soon as it and every one
// before it are finished; tick() runs on the calling thread while it waits,
// every 100 ms.
void run_ordered(size_t count, unsigned jobs, const std::function<void(size_t)> &work,
                 const std::function<void(size_t)> &done, const std::function<void()> &tick = {});

// "convert: file 3 of 12, 41%, 52x real time" on standard error, rewritten in
// place, when standard error is a terminal; nothing otherwise. The counts
// may be moved from any thread; show() and clear() are for one thread.
class Progress {
public:
    Progress(std::string verb, size_t files, bool enabled);
    ~Progress() { clear(); }
    bool enabled() const { return enabled_; }
    void add_total(uint64_t units) { total_ += units; }
    void advance(uint64_t units) { done_ += units; }
    void add_audio(double seconds) { audio_ms_ += (uint64_t) (seconds * 1000); }
    void file_done() { files_done_++; }
    // The file the line names: the one whose result comes next.
    void set_name(const std::string &name) { name_ = name; }
    // Redraws the line, at most ten times a second unless forced.
    void show(bool force = false);
    void clear();
    double elapsed_seconds() const;

private:
    std::string verb_, name_;
    size_t files_;
    bool enabled_, shown_ = false;
    std::atomic<uint64_t> total_{0}, done_{0}, audio_ms_{0};
    std::atomic<size_t> files_done_{0};
    std::chrono::steady_clock::time_point start_, last_;
};

bool stderr_is_terminal();

} // namespace cli::batch
