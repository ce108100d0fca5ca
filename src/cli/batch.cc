// SPDX-License-Identifier: BSD-2-Clause
#include "batch.h"

#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace cli::batch {

namespace {

struct Walk {
    const WalkOptions &options;
    std::vector<Input> &out;
    std::vector<std::string> &errors;
    std::vector<std::string> *notes;
    // Every folder gone through, by device and inode: a link back up the
    // tree, or a second link to one folder, is not gone through again.
    std::set<std::pair<dev_t, ino_t>> seen;

    void note(const std::string &what)
    {
        if (notes)
            notes->push_back(what);
    }

    void folder(const std::string &dir, const std::string &rel)
    {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        if (!d) {
            errors.push_back("cannot read the folder " + dir + ": " + system_reason(errno));
            return;
        }
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        // Real subfolders before links to folders: a folder reached both
        // ways is gone through under its own name.
        std::vector<std::string> subdirs, linked;
        for (const std::string &name : names) {
            std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0)
                continue; // gone since the folder was read
            const bool link = S_ISLNK(st.st_mode);
            if (link && stat(path.c_str(), &st) != 0)
                continue; // a dangling link
            if (S_ISDIR(st.st_mode)) {
                if (link && !options.follow_links) {
                    note(path + ": a link to a folder, not followed (--no-follow); skipped");
                    continue;
                }
                if (seen.count({st.st_dev, st.st_ino})) {
                    note(path + ": " + (link ? "a link to " : "") + "a folder already gone through; skipped");
                    continue;
                }
                (link ? linked : subdirs).push_back(name);
                continue;
            }
            if (S_ISREG(st.st_mode))
                out.push_back({path, rel.empty() ? name : rel + "/" + name, true});
        }
        const size_t real = subdirs.size();
        subdirs.insert(subdirs.end(), linked.begin(), linked.end());
        for (size_t k = 0; k < subdirs.size(); k++) {
            const std::string &name = subdirs[k];
            const std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
            struct stat st;
            // Marked as it is entered: a link inside it back to it is then seen.
            if (stat(path.c_str(), &st) != 0)
                continue;
            if (!seen.insert({st.st_dev, st.st_ino}).second) {
                note(path + ": " + (k >= real ? "a link to " : "") + "a folder already gone through; skipped");
                continue;
            }
            folder(path, rel.empty() ? name : rel + "/" + name);
        }
    }
};

std::string base_name(const std::string &path)
{
    // Trailing slashes go first, or "a/b/" would give an empty name instead of "b".
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

} // namespace

std::vector<Input> collect(const std::vector<std::string> &args, bool recursive, std::vector<std::string> &errors,
                           const WalkOptions &options, std::vector<std::string> *notes)
{
    std::vector<Input> out;
    Walk walk{options, out, errors, notes, {}};
    for (const std::string &a : args) {
        struct stat st;
        if (stat(a.c_str(), &st) != 0) {
            errors.push_back("cannot open " + a + ": " + system_reason(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!recursive)
                errors.push_back(a + ": is a folder (give -r to go through it)");
            else if (walk.seen.insert({st.st_dev, st.st_ino}).second)
                walk.folder(a, "");
            else
                walk.note(a + ": a folder already gone through; skipped");
            continue;
        }
        out.push_back({a, base_name(a), false});
    }
    return out;
}

void run_ordered(size_t count, unsigned jobs, const std::function<void(size_t)> &work,
                 const std::function<void(size_t)> &done, const std::function<void()> &tick)
{
    // Between 1 and count threads: 8 jobs for 3 items start 3. With count 0 the one worker returns
    // at once.
    jobs = (unsigned) std::max<size_t>(1, std::min<size_t>(jobs, count));
    std::mutex m;
    std::condition_variable cv;
    std::vector<char> finished(count, 0);
    // Each slot is written by one worker before it sets finished under the mutex, so the caller
    // can read it unlocked once it has seen the flag.
    std::vector<std::exception_ptr> failures(count);
    size_t next = 0;
    bool stop = false;
    auto worker = [&] {
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> l(m);
                if (stop || next >= count)
                    return;
                i = next++;
            }
            // An exception leaving a thread's function would end the program, so it is kept for
            // the calling thread.
            try {
                work(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> l(m);
                finished[i] = 1;
            }
            cv.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; t++)
        threads.emplace_back(worker);
    auto join = [&] {
        {
            std::lock_guard<std::mutex> l(m);
            stop = true;
        }
        for (auto &t : threads)
            t.join();
    };
    try {
        for (size_t i = 0; i < count; i++) {
            for (;;) {
                std::unique_lock<std::mutex> l(m);
                if (cv.wait_for(l, std::chrono::milliseconds(100), [&] { return finished[i] != 0; }))
                    break;
                // Unlocked so that workers can claim and finish items while tick() runs.
                l.unlock();
                if (tick)
                    tick();
            }
            if (failures[i])
                std::rethrow_exception(failures[i]);
            done(i);
        }
    } catch (...) {
        // Workers use this function's locals, so they must be joined before the exception leaves;
        // items already under way run to their end first.
        join();
        throw;
    }
    join();
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

Progress::Progress(std::string verb, size_t files, bool enabled)
    : verb_(std::move(verb)), files_(files), enabled_(enabled), start_(std::chrono::steady_clock::now())
{
}

double Progress::elapsed_seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::show(bool force)
{
    if (!enabled_)
        return;
    auto now = std::chrono::steady_clock::now();
    if (!force && shown_ && now - last_ < std::chrono::milliseconds(100))
        return;
    last_ = now;
    uint64_t total = total_, done = std::min<uint64_t>(done_, total);
    int pct = total ? (int) (done * 100 / total) : 0;
    size_t current = std::min(files_, (size_t) files_done_ + 1);
    double secs = elapsed_seconds();
    char speed[32] = "";
    // A speed over the first moments says little, but the last line (forced)
    // always has one, however fast the work went.
    if ((secs > 0.2 || force) && secs > 0 && audio_ms_ > 0)
        snprintf(speed, sizeof speed, ", %.0fx real time", (double) audio_ms_ / 1000 / secs);
    // The name's end, which tells files apart, within a line of 80 columns;
    // bytes that would move the cursor are not written.
    const std::string head = verb_ + ": file " + std::to_string(current) + " of " + std::to_string(files_);
    const std::string tail = ", " + std::to_string(pct) + "%" + speed;
    std::string name;
    for (unsigned char c : name_)
        name += c < 0x20 || c == 0x7f ? '?' : (char) c;
    const size_t room = head.size() + tail.size() + 3 < 79 ? 79 - head.size() - tail.size() - 3 : 0;
    if (name.size() > room) {
        size_t cut = name.size() - (room > 3 ? room - 3 : 0);
        while (cut < name.size() && ((unsigned char) name[cut] & 0xC0) == 0x80)
            cut++; // not inside a character
        name = room > 3 ? "..." + name.substr(cut) : "";
    }
    fprintf(stderr, "\r\033[K%s%s%s%s", head.c_str(), name.empty() ? "" : (" (" + name + ")").c_str(),
            tail.c_str(), "");
    fflush(stderr);
    shown_ = true;
}

void Progress::clear()
{
    if (enabled_ && shown_) {
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
        shown_ = false;
    }
}

} // namespace cli::batch
