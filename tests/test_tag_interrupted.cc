// SPDX-License-Identifier: BSD-2-Clause
// A tag edit interrupted at any point leaves the file reading as the old one
// or the new one. `orvane-host tag` runs with a shim that kills it, or fails
// the call with ENOSPC or EFBIG, at its N-th call that changes a file (each
// write, truncation, sync, rename and unlink), for N = 1, 2, ... until a run
// gets through; and under a file-size limit (SIGXFSZ, or EFBIG when that is
// ignored). After each run the file as the host reads it is byte for byte
// the old file or the new one, that read wrote nothing, `tag --recover`
// leaves the file exactly as the host read it, nothing is left beside it or
// in the rollback folder, and the next edit works.
#include "support/apetag.h"

#include "../src/host/file_update.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <dirent.h>
#include <sys/stat.h>

using namespace testing_support;

namespace {

struct Scenario {
    std::string name; // the file's name
    Bytes old;
    std::vector<std::string> edit; // the verb's options
    std::string verb = "tag";
};

Bytes host_view(const std::string &path)
{
    VFSFile *f = orvane::vfs_fopen(path.c_str(), "r");
    if (!f)
        return {};
    Bytes b;
    uint8_t buf[65536];
    size_t n;
    while ((n = orvane::vfs_fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    orvane::vfs_fclose(f);
    return b;
}

// The names in dir other than `keep`.
std::string leftovers(const std::string &dir, const std::string &keep)
{
    std::string out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != keep)
                out += n + " ";
        }
        closedir(d);
    }
    return out;
}

std::string fresh_dir(const std::string &parent, const std::string &name)
{
    std::string d = parent + "/" + name;
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + d);
    return d;
}

void remove_tree(const std::string &dir)
{
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string contents(const std::string &path)
{
    if (!exists(path))
        return "";
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

std::vector<std::string> edit_argv(const Scenario &sc, const std::string &path)
{
    std::vector<std::string> argv = {host_program(), sc.verb, path};
    argv.insert(argv.end(), sc.edit.begin(), sc.edit.end());
    return argv;
}

// The file after the edit, from a run without faults.
Bytes edited(const Scenario &sc, const std::string &dir)
{
    std::string d = fresh_dir(dir, "clean");
    std::string path = d + "/" + sc.name;
    write_file(path, sc.old);
    RunResult r = run(edit_argv(sc, path));
    if (r.status != 0)
        throw std::runtime_error(sc.name + ": the edit fails without faults: " + r.err);
    Bytes b = read_file(path);
    remove_tree(d);
    return b;
}

struct Tally {
    std::mutex m;
    int runs = 0, old = 0, fresh = 0;
};

// What every interrupted run must leave: the old file or the new one, as the
// host reads it and as its bytes are after that; nothing beside it; and
// (where next_edit) a file that the next edit can change.
void check_left(const std::string &where, const std::string &dir, const std::string &name, const Bytes &old,
                const Bytes &fresh, const RunResult &r, bool reported, bool next_edit, Tally &t)
{
    const std::string path = dir + "/" + name;
    const Bytes raw = read_file(path);
    struct stat before;
    stat(path.c_str(), &before);
    const Bytes seen = host_view(path);
    const bool is_old = seen == old, is_new = seen == fresh;
    EXPECT_TRUE(is_old || is_new) << where << ": neither old nor new (" << seen.size() << " bytes; old "
                                  << old.size() << ", new " << fresh.size() << ")";
    struct stat after;
    stat(path.c_str(), &after);
    EXPECT_TRUE(read_file(path) == raw) << where << ": reading the file wrote it";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << where << ": reading the file wrote it";
    // What the user is told to run leaves the file as the host read it.
    RunResult recovered = run({host_program(), "tag", "--recover", path});
    EXPECT_EQ(recovered.status, 0) << where << ": " << recovered.err;
    EXPECT_TRUE(read_file(path) == seen) << where << ": tag --recover did not leave the file as it was read";
    EXPECT_EQ(leftovers(dir, name), "") << where;
    EXPECT_EQ(pending_record(path), "") << where << ": a rollback record is left";
    struct stat half;
    EXPECT_NE(lstat((orvane::record_path_of(path) + ".new").c_str(), &half), 0) << where << ": a half record is left";
    if (reported) {
        // The run said how it ended: success is the new file, failure the old.
        if (r.status == 0) {
            EXPECT_TRUE(is_new) << where << ": success reported, but the file is not the new one";
        } else {
            EXPECT_EQ(r.status, 1) << where << ": " << r.err;
            EXPECT_TRUE(is_old) << where << ": failure reported, but the file changed";
            EXPECT_NE(r.err.find(name), std::string::npos) << where << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << where << ": " << r.err;
        }
    }
    if (next_edit) {
        RunResult again = run({host_program(), "tag", path, "--genre", "again"});
        EXPECT_EQ(again.status, 0) << where << ": the next edit fails: " << again.err;
    }
    std::lock_guard<std::mutex> g(t.m);
    t.runs++;
    t.old += is_old;
    t.fresh += is_new && !is_old;
}

// Runs the edit with the fault at call 1, 2, ... until a run completes, a
// few runs at a time. False when the edit changes nothing.
bool interrupt_everywhere(const Scenario &sc, const std::string &kind, Tally &t)
{
    SCOPED_TRACE(sc.name + ", " + kind);
    const std::string dir = temp_dir();
    const Bytes fresh = edited(sc, dir);
    if (fresh == sc.old)
        return false;
    const bool big = sc.old.size() > (1u << 20);
    const long batch = 4;
    std::atomic<long> completed_at{0};
    long n0 = 1;
    for (; !completed_at && n0 <= 400; n0 += batch) {
        std::vector<std::thread> runs;
        for (long n = n0; n < n0 + batch; n++)
            runs.emplace_back([&, n] {
                const std::string d = fresh_dir(dir, std::to_string(n)), path = d + "/" + sc.name;
                const std::string mark = dir + "/mark-" + std::to_string(n);
                write_file(path, sc.old);
                RunOptions opts;
                opts.argv = edit_argv(sc, path);
                opts.env = fault_env(kind, n, mark);
                opts.timeout_seconds = 120;
                RunResult r = run_with(opts);
                EXPECT_FALSE(r.timed_out) << n;
                if (!exists(mark)) {
                    // The whole edit ran: it must have succeeded.
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_TRUE(host_view(path) == fresh) << "a run that got through";
                    long expected = 0;
                    completed_at.compare_exchange_strong(expected, n);
                    long cur = completed_at;
                    while (n < cur && !completed_at.compare_exchange_weak(cur, n)) {
                    }
                } else {
                    const std::string where = kind + " at call " + std::to_string(n) + " (" + contents(mark) + ")";
                    if (kind == "kill") {
                        EXPECT_EQ(r.status, 128 + SIGKILL) << where << ": " << r.err;
                    }
                    check_left(where, d, sc.name, sc.old, fresh, r, kind != "kill", !big || n % 5 == 0, t);
                }
                remove_tree(d);
            });
        for (auto &th : runs)
            th.join();
    }
    EXPECT_GT(completed_at, 0) << "the edit never got through";
    // An edit writes its record (data, sync, rename, folder sync), cuts and
    // writes the tag, syncs the file, removes the record and syncs again.
    EXPECT_GE(completed_at - 1, 9) << "fewer calls than an edit makes: is the shim loaded?";
    EXPECT_GT(t.old, 0) << "no interruption left the old file";
    if (kind == "kill") {
        EXPECT_GT(t.fresh, 0) << "no interruption came after the point of no return";
    }
    return true;
}

const std::vector<std::string> grow = {"--title", "Nouveau titre ✓", "--comment", std::string(300, 'c')};
const std::vector<std::string> shrink = {"--clear", "title", "--clear", "artist", "--clear", "comment"};

// Files of our own making, there with or without the shared fixtures.
std::vector<Scenario> made_files()
{
    const Bytes audio = ape_stream(3990, 5000);
    const Bytes tag = build_tag({{{"Title", "old"}, {"Artist", "someone"}, {"Comment", "c"},
                                  {"Cover Art (Front)", std::string(3000, '\x5A'), 2}}});
    return {
        {"tagged.ape", concat({audio, tag}), grow},
        {"tagged-shrinks.ape", concat({audio, tag}), shrink},
        {"untagged.ape", audio, grow},
        {"then-id3v1.ape", concat({audio, tag, id3v1_tag("v1")}), grow},
        {"old-layout.ape", concat({ape_stream(3970, 5000), build_tag({{{"Title", "t"}}, 1000, false})}), grow},
    };
}

// The shared real files that the plug-in recognises, copied.
std::vector<Scenario> real_files(const std::vector<std::string> &edit)
{
    std::vector<Scenario> out;
    for (const std::string &name : fixture_files()) {
        Bytes b = read_file(fixtures_dir() + "/" + name);
        VFSFile *f = memory_file(b);
        bool ours = input()->is_our_file_from_vfs(const_cast<gchar *>(name.c_str()), f);
        close_file(f);
        if (ours)
            out.push_back({name, b, edit});
    }
    return out;
}

void report(const std::string &what, const Tally &t)
{
    printf("%s: %d interrupted runs, %d left the old file, %d the new\n", what.c_str(), t.runs, t.old, t.fresh);
}

// Every scenario under every kind of fault; the number whose edit changed
// the file.
int interrupt_all(const std::vector<Scenario> &files, const std::vector<const char *> &kinds)
{
    int changed = 0;
    for (const Scenario &sc : files)
        for (const char *kind : kinds) {
            Tally t;
            if (interrupt_everywhere(sc, kind, t)) {
                changed++;
                report(sc.name + ", " + kind, t);
            }
        }
    return changed;
}

} // namespace

TEST(TagInterrupted, KilledAtEveryStep)
{
    EXPECT_EQ(interrupt_all(made_files(), {"kill"}), 5);
}

TEST(TagInterrupted, DiskFullOrFileTooLargeAtEveryStep)
{
    EXPECT_EQ(interrupt_all(made_files(), {"enospc", "efbig"}), 10);
}

TEST(TagInterrupted, RealFilesKilledOrDiskFullAtEveryStep)
{
    REQUIRE_FIXTURES();
    const std::vector<Scenario> files = real_files(grow);
    ASSERT_GE(files.size(), 8u);
    EXPECT_EQ(interrupt_all(files, {"kill", "enospc"}), (int) files.size() * 2);
    // Clearing fields changes only the files that have them.
    EXPECT_GE(interrupt_all(real_files(shrink), {"kill"}), 4);
}

TEST(TagInterrupted, ATwentyMegabyteTagKilledOrDiskFullAtEveryStep)
{
    // Under ThreadSanitizer, whose concern is the threads and not the size,
    // a tenth of the tag takes the same steps in a tenth of the time: the
    // 20 MB one there runs for more than ctest's limit on a loaded machine.
    const size_t cover = thread_sanitized() ? 2u << 20 : 20u << 20;
    Scenario sc{"big-tag.ape",
                concat({ape_stream(3990, 20000),
                        build_tag({{{"Title", "old"}, {"Cover Art (Front)", std::string(cover, '\xC3'), 2}}})}),
                {"--title", "new"}};
    EXPECT_EQ(interrupt_all({sc}, {"kill", "enospc", "efbig"}), 3);
}

// A file-size limit (RLIMIT_FSIZE) anywhere from inside the record to just
// short of the new file: the edit is killed by SIGXFSZ, or, with the signal
// ignored, its write fails with EFBIG.
TEST(TagInterrupted, FileSizeLimitAnywhere)
{
    std::vector<Scenario> files = made_files();
    if (!fixtures_dir().empty())
        for (Scenario &sc : real_files(grow))
            files.push_back(sc);
    int interrupted = 0;
    for (const Scenario &sc : files) {
        SCOPED_TRACE(sc.name);
        const std::string dir = temp_dir();
        const Bytes fresh = edited(sc, dir);
        if (fresh.size() <= sc.old.size())
            continue;
        FileTag old_tag = file_tag(sc.old);
        const long long cut = old_tag.found ? (long long) old_tag.start : (long long) sc.old.size();
        const long long size = (long long) fresh.size();
        Tally t;
        // The rollback record holds the old and the new bytes from the cut on,
        // with a header of at most 4 KiB and its path: a limit that both the
        // new file and the record fit in lets the edit through.
        const long long record = 4096 + (long long) (sc.old.size() - cut) + (size - cut) + 4096;
        const long long roomy = std::max(size, record);
        for (long long limit : {32LL, cut - 1, cut, cut + 1, cut + 40, (cut + size) / 2, size - 33, size - 1, size,
                                roomy}) {
            for (bool ignore : {false, true}) {
                const std::string where = "limit " + std::to_string(limit) + (ignore ? ", SIGXFSZ ignored" : "");
                const std::string d = fresh_dir(dir, "limit"), path = d + "/" + sc.name;
                write_file(path, sc.old);
                RunOptions opts;
                opts.argv = edit_argv(sc, path);
                opts.fsize_limit = limit;
                opts.ignore_sigxfsz = ignore;
                opts.timeout_seconds = 120;
                RunResult r = run_with(opts);
                if (r.status == 128 + SIGXFSZ) {
                    EXPECT_FALSE(ignore) << where;
                } else {
                    EXPECT_TRUE(r.status == 0 || r.status == 1) << where << ": " << r.status << " " << r.err;
                }
                interrupted += r.status != 0;
                check_left(where, d, sc.name, sc.old, fresh, r, r.status != 128 + SIGXFSZ, true, t);
                if (limit == roomy) {
                    EXPECT_EQ(r.status, 0) << "a limit the new file and its record fit in: " << r.err;
                } else if (limit == size && r.status == 1) {
                    // Only the record can have passed that limit.
                    EXPECT_NE(r.err.find("cannot write its rollback record"), std::string::npos) << where << r.err;
                    EXPECT_NE(r.err.find("File too large; the file is unchanged"), std::string::npos) << where << r.err;
                }
                remove_tree(d);
            }
        }
        report(sc.name + ", file-size limits", t);
    }
    EXPECT_GT(interrupted, 20);
}

// An edit that shrinks the tag, killed after it wrote the new tag into the
// file and before it set the length, leaves the file neither old nor new and
// its record; readers read it as the old one and write nothing; `tag
// --recover` puts it back. That recovery, killed at each of its own steps,
// still leaves a record or the old file, and the one after it finishes the
// job.
TEST(TagInterrupted, KilledWhilePuttingTheFileBack)
{
    const Scenario sc = made_files()[1];
    const std::string dir = temp_dir();
    const Bytes fresh = edited(sc, dir);
    ASSERT_LT(fresh.size(), sc.old.size());
    // The step that sets the length: the record is there, the new tag in.
    long cut_step = 0;
    for (long n = 1; n < 100 && !cut_step; n++) {
        const std::string d = fresh_dir(dir, "find"), path = d + "/" + sc.name, mark = dir + "/find-mark";
        write_file(path, sc.old);
        unlink(mark.c_str());
        RunOptions opts;
        opts.argv = edit_argv(sc, path);
        opts.env = fault_env("kill", n, mark);
        run_with(opts);
        if ((contents(mark) == "ftruncate" || contents(mark) == "ftruncate64") && read_file(path) != sc.old)
            cut_step = n;
        // The run's record goes with its file: a later file given the same
        // inode would have the next run drop it, two calls more to count.
        const std::string record = pending_record(path);
        if (!record.empty())
            unlink(record.c_str());
        remove_tree(d);
    }
    ASSERT_GT(cut_step, 0) << "no setting of the length after the new tag was written";

    // Every read-only verb, and the player's own paths, read the old file
    // and leave it as it is, saying what to do.
    {
        const std::string d = fresh_dir(dir, "readers"), path = d + "/" + sc.name;
        write_file(path, sc.old);
        RunOptions edit;
        edit.argv = edit_argv(sc, path);
        edit.env = fault_env("kill", cut_step, dir + "/readers-mark");
        ASSERT_EQ(run_with(edit).status, 128 + SIGKILL);
        const Bytes torn = read_file(path);
        ASSERT_NE(torn, sc.old);
        ASSERT_NE(torn, fresh);
        struct stat before;
        stat(path.c_str(), &before);
        const std::vector<std::vector<std::string>> readers = {
            {"probe", path}, {"inspect", path}, {"info", path}, {"info", "--json", path},
            {"tag", path, "--list"}, {"tag", path, "--json"}, {"tag", path, "--export-tags", "-"},
            {"verify", path}, {"decode", path, "-o", "-"}, {"play", path, "-o", "-"},
            {"convert", path, "-o", d + "/out"}};
        for (const std::vector<std::string> &verb : readers) {
            std::vector<std::string> argv = {host_program()};
            argv.insert(argv.end(), verb.begin(), verb.end());
            RunResult r = run(argv);
            const std::string what = verb[0] + (verb.size() > 2 ? " " + verb[1] : "");
            EXPECT_NE(r.err.find(path + ": a tag edit was interrupted; `orvane-host tag --recover " + path +
                                 "` puts the old tag back"),
                      std::string::npos)
                << what << ": " << r.err;
            EXPECT_TRUE(read_file(path) == torn) << what << " wrote the file";
            struct stat now;
            stat(path.c_str(), &now);
            EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec) << what;
            EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << what;
            remove_tree(d + "/out");
        }
        RunResult listed = run({host_program(), "tag", path, "--list"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("Title=old"), std::string::npos) << "not the old tag: " << listed.out;
        RunResult rec = run({host_program(), "tag", "--recover", path});
        EXPECT_EQ(rec.status, 0) << rec.err;
        EXPECT_EQ(rec.out, path + ": a tag edit was interrupted; the old tag was put back\n");
        EXPECT_TRUE(read_file(path) == sc.old);
        remove_tree(d);
    }

    Tally t;
    long m = 1;
    for (;; m++) {
        ASSERT_LT(m, 100) << "putting the file back never got through";
        const std::string d = fresh_dir(dir, std::to_string(m)), path = d + "/" + sc.name;
        const std::string mark1 = dir + "/cut-" + std::to_string(m), mark2 = dir + "/back-" + std::to_string(m);
        write_file(path, sc.old);
        RunOptions edit;
        edit.argv = edit_argv(sc, path);
        edit.env = fault_env("kill", cut_step, mark1);
        ASSERT_EQ(run_with(edit).status, 128 + SIGKILL);
        ASSERT_NE(pending_record(path), "") << "no record after the new tag went in";
        EXPECT_NE(read_file(path), sc.old) << "the file was not changed before the kill";

        RunOptions open;
        open.argv = {host_program(), "tag", "--recover", path};
        open.env = fault_env("kill", m, mark2);
        RunResult r = run_with(open);
        if (!exists(mark2)) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(path), sc.old) << "tag --recover did not put the file back";
            EXPECT_EQ(leftovers(d, sc.name), "");
            remove_tree(d);
            break;
        }
        const std::string where = "putting back, killed at call " + std::to_string(m) + " (" + contents(mark2) + ")";
        check_left(where, d, sc.name, sc.old, fresh, r, false, true, t);
        EXPECT_EQ(t.fresh, 0) << where << ": an edit that was killed came back as the new file";
        remove_tree(d);
    }
    EXPECT_GE(m - 1, 4) << "putting back writes, truncates, syncs and removes the record";
    report("putting back", t);
}

// gain writes its values through the same update: killed, or the disk full,
// at every step, on files whose audio it decodes (with a tag holding other
// spellings of its keys and a cover, without a tag, with an ID3v1 tag
// behind), in track and in album mode.
TEST(TagInterrupted, GainKilledOrDiskFullAtEveryStep)
{
    const std::string dir = temp_dir();
    RunResult made = run({bin("apegen"), "--signal", "music", "--seconds", "2", "-o", dir + "/music.ape"});
    ASSERT_EQ(made.status, 0) << made.err;
    const Bytes audio = read_file(dir + "/music.ape");
    const Bytes tag = build_tag({{{"Title", "old"}, {"replaygain_track_gain", "-1.00 dB"},
                                  {"Cover Art (Front)", std::string(3000, '\x5A'), 2},
                                  {"Replay Gain (album)", "+2 dB"}}});
    const std::vector<Scenario> files = {
        {"gain-spellings.ape", concat({audio, tag}), {"-a"}, "gain"},
        {"gain-untagged.ape", audio, {}, "gain"},
        {"gain-then-id3v1.ape", concat({audio, tag, id3v1_tag("v1")}), {"--true-peak"}, "gain"},
    };
    EXPECT_EQ(interrupt_all(files, {"kill", "enospc", "efbig"}), 9);
}

// Edits of items beside a field: the record update and the item writer, two
// writes in one update under one rollback record.
TEST(TagInterrupted, ItemEditsBesideAFieldKilledOrDiskFullAtEveryStep)
{
    const std::string picture = temp_dir() + "/cover.png";
    write_file(picture, Bytes(5000, 0x89));
    const Bytes audio = ape_stream(3990, 5000);
    const Bytes tag = build_tag({{{"TITLE", "old"}, {"Artist", std::string("one\0two", 7)}, {"Year", "2001-05-03"},
                                  {"Catalog", "C-1"}, {"Cover Art (Front)", std::string(3000, '\x5A'), 2}}});
    const std::vector<Scenario> files = {
        {"items-and-a-field.ape", concat({audio, tag}),
         {"--album", "new album", "--set", "Mood=calm", "--set", "Mood=bright", "--remove", "Catalog",
          "--import-picture", picture, "--any-picture"}},
        {"items-alone.ape", concat({audio, tag}), {"--remove-all-items", "--set", "Title=only"}},
        // Fields alone, whose other items (DATE, TRACKNUMBER, TRACKTOTAL)
        // the item writer makes agree after the record update.
        {"fields-and-their-other-items.ape",
         concat({audio, build_tag({{{"DATE", "2001"}, {"YEAR", "2001"}, {"tRaCk", "3/8"}, {"TRACKNUMBER", "3"},
                                    {"TrackTotal", "8"}, {"Cover Art (Front)", std::string(3000, '\x5A'), 2}}})}),
         {"--year", "2005", "--track", "5/9"}},
    };
    EXPECT_EQ(interrupt_all(files, {"kill", "enospc"}), 6);
}
