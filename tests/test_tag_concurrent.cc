// SPDX-License-Identifier: BSD-2-Clause
// Edits of one file happen one after the other: each `orvane-host tag` holds
// the file's lock from reading the record to writing the tag, so a second
// editor waits and then edits what the first wrote; meanwhile the host reads
// the file as it was before the edit under way.
#include "support/apetag.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "../src/host/file_update.h"

using namespace testing_support;

namespace {

using State = std::map<std::string, std::string>; // managed key, lower case -> value

std::string lower(std::string s)
{
    for (char &c : s)
        c = (char) g_ascii_tolower(c);
    return s;
}

State managed_state(const Bytes &file)
{
    State s;
    for (auto &[k, v] : read_dict(file).entries)
        if (managed(k))
            s[lower(k)] = v;
    return s;
}

// The tag a run listed after its edit (--list: "Key=value" lines).
State printed_state(const std::string &out)
{
    State s;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        // The first value of an item, as the player's dictionary shows it.
        if (managed(key))
            s.emplace(lower(key), line.substr(eq + 1));
    }
    return s;
}

struct Edit {
    std::string field, value;
};

// Runs all the edits at once, released together.
std::vector<RunResult> run_together(const std::string &path, const std::vector<Edit> &edits)
{
    std::vector<RunResult> results(edits.size());
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < edits.size(); i++)
        threads.emplace_back([&, i] {
            RunOptions opts;
            opts.argv = {host_program(), "tag", path, "--" + edits[i].field, edits[i].value, "--list"};
            opts.timeout_seconds = 240;
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return go; });
            }
            results[i] = run_with(opts);
        });
    {
        std::lock_guard<std::mutex> l(m);
        go = true;
    }
    cv.notify_all();
    for (auto &t : threads)
        t.join();
    return results;
}

// An order in which the edits, one after the other, lead from `start`
// through what each printed to `end`; empty when there is none. Runs that
// edit the same field can match at the same step, so this searches.
bool extend_order(const State &cur, const std::vector<Edit> &edits, const std::vector<State> &printed,
                  const State &end, std::vector<bool> &used, std::vector<size_t> &order)
{
    if (order.size() == edits.size())
        return cur == end;
    for (size_t i = 0; i < edits.size(); i++) {
        if (used[i])
            continue;
        State next = cur;
        next[edits[i].field] = edits[i].value;
        if (next != printed[i])
            continue;
        used[i] = true;
        order.push_back(i);
        if (extend_order(printed[i], edits, printed, end, used, order))
            return true;
        order.pop_back();
        used[i] = false;
    }
    return false;
}

std::vector<size_t> serial_order(const State &start, const std::vector<Edit> &edits,
                                 const std::vector<State> &printed, const State &end)
{
    std::vector<bool> used(edits.size(), false);
    std::vector<size_t> order;
    return extend_order(start, edits, printed, end, used, order) ? order : std::vector<size_t>{};
}

std::vector<TagItem> unmanaged_items(const Bytes &file)
{
    std::vector<TagItem> out;
    for (const TagItem &i : file_tag(file).items)
        if (!managed(i.key))
            out.push_back(i);
    std::sort(out.begin(), out.end(), [](const TagItem &a, const TagItem &b) {
        return std::tie(a.key, a.value, a.flags) < std::tie(b.key, b.value, b.flags);
    });
    return out;
}

void edit_together(const std::string &what, const Bytes &original, int rounds)
{
    SCOPED_TRACE(what);
    const std::string path = temp_dir() + "/edited.ape";
    write_file(path, original);
    const FileTag tag = file_tag(original);
    ASSERT_TRUE(tag.found);
    const Bytes audio(original.begin(), original.begin() + (long) tag.start);
    const std::vector<TagItem> kept = unmanaged_items(original);
    ASSERT_FALSE(kept.empty());
    int serial_rounds = 0;
    for (int round = 0; round < rounds; round++) {
        std::vector<Edit> edits;
        for (int i = 0; i < 20; i++) {
            const char *field = managed_keys[i % 7];
            std::string value = std::string(field) == "year"    ? std::to_string(1900 + 20 * round + i)
                                : std::string(field) == "track" ? std::to_string(100 + 20 * round + i)
                                                                : "round " + std::to_string(round) + " run " +
                                                                      std::to_string(i);
            edits.push_back({field, value});
        }
        const State start = managed_state(read_file(path));
        std::vector<RunResult> results = run_together(path, edits);
        std::vector<State> printed;
        for (size_t i = 0; i < results.size(); i++) {
            EXPECT_EQ(results[i].status, 0) << "run " << i << ": " << results[i].err;
            EXPECT_FALSE(results[i].timed_out) << "run " << i;
            printed.push_back(printed_state(results[i].out));
        }
        const Bytes now = read_file(path);
        const FileTag now_tag = file_tag(now);
        ASSERT_TRUE(now_tag.found) << "round " << round << ": no readable tag";
        EXPECT_TRUE(std::equal(audio.begin(), audio.end(), now.begin())) << "round " << round << ": the audio changed";
        EXPECT_EQ(now_tag.start, audio.size());
        EXPECT_EQ(unmanaged_items(now), kept) << "round " << round << ": an item the edits do not manage changed";
        std::vector<size_t> order = serial_order(start, edits, printed, managed_state(now));
        EXPECT_FALSE(order.empty()) << "round " << round << ": no serial order leads to what the runs saw";
        serial_rounds += !order.empty();
    }
    EXPECT_EQ(serial_rounds, rounds);
}

} // namespace

TEST(TagConcurrent, TwentyEditsAtOnceHappenOneAfterTheOther)
{
    const Bytes original =
        concat({ape_stream(3990, 30000),
                build_tag({{{"Title", "first"}, {"Artist", "someone"}, {"Catalog", "C-1"},
                            {"Cover Art (Front)", "front.jpg" + std::string(1, '\0') + std::string(50000, 'J'), 2}}})});
    edit_together("a file of our own with a cover", original, 3);
}

TEST(TagConcurrent, TwentyEditsAtOnceOfARealFileWithCovers)
{
    REQUIRE_FIXTURES();
    edit_together("stereo-c2000-cover-art.ape", read_file(fixtures_dir() + "/stereo-c2000-cover-art.ape"), 2);
}

// One edit stopped half way, its record made and the new tag written into
// the file, its length not yet set: the host reads the file as it was,
// refuses to open it for writing, and a second edit waits; once the first
// goes on, the second edits what the first wrote.
TEST(TagConcurrent, AnEditUnderWayIsWaitedForAndHiddenFromReaders)
{
    const std::string dir = temp_dir(), path = dir + "/song.ape";
    const Bytes old = concat({ape_stream(3990, 8000), build_tag({{{"Title", "old"}, {"Catalog", "keep"}}})});
    write_file(path, old);

    RunOptions first;
    first.argv = {host_program(), "tag", path, "--title", "first", "--list"};
    first.env = fault_env("stop", 1, dir + "/mark", "ftruncate");
    Spawned a(first);
    ASSERT_TRUE(a.wait_stopped(60000)) << "the edit did not reach the file";
    ASSERT_NE(read_file(path), old) << "the new tag should be in the file by now";
    ASSERT_NE(pending_record(path), "") << "the edit's record should be in place";

    orvane::set_open_wait(300);
    VFSFile *f = orvane::vfs_fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    Bytes seen(old.size() + 10);
    seen.resize(orvane::vfs_fread(seen.data(), 1, seen.size(), f));
    orvane::vfs_fseek(f, -32, SEEK_END);
    EXPECT_EQ(orvane::vfs_ftell(f), (glong) old.size() - 32);
    orvane::vfs_fclose(f);
    EXPECT_EQ(seen, old) << "a reader sees the file as it was before the edit under way";
    errno = 0;
    EXPECT_EQ(orvane::vfs_fopen(path.c_str(), "r+"), nullptr) << "nor may it be opened for writing";
    EXPECT_EQ(errno, EBUSY);
    orvane::set_open_wait(10000);

    RunOptions second;
    second.argv = {host_program(), "tag", path, "--artist", "second", "--list"};
    Spawned b(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(b.running()) << "the second edit did not wait for the first";

    a.resume();
    RunResult ra = a.finish(), rb = b.finish();
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(printed_state(ra.out), (State{{"title", "first"}}));
    EXPECT_EQ(printed_state(rb.out), (State{{"title", "first"}, {"artist", "second"}}));
    EXPECT_EQ(read_dict(read_file(path)).entries,
              (std::map<std::string, std::string>{{"Title", "first"}, {"Artist", "second"}, {"Catalog", "keep"}}));
}
