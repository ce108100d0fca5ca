// SPDX-License-Identifier: BSD-2-Clause
// What a tag at the documented limits costs every verb: 32,768 items with
// 255-byte keys (8 MiB of keys, what the reader shows in all), a text item
// of 8 MB with a 16 MiB picture imported beside it. Each verb runs within an
// address-space limit (RLIMIT_AS) of what it needs for the same file
// untagged plus 64 MiB, and must do its work there; under the sanitizers,
// which reserve far more address space than they use, the peak resident
// memory is held to the bound instead. HOSTILE_TABLE=1 prints each run.
#include "support/apetag.h"

#include <cstring>
#include <functional>

using namespace testing_support;

namespace {

constexpr uint64_t kBound = 64ull << 20;

struct Verb {
    const char *name;
    std::vector<std::string> args; // FILE stands for the file, OUT for a fresh output
};

const std::vector<Verb> &verbs()
{
    static const std::vector<Verb> v = {
        {"tag --list", {"tag", "FILE", "--list"}},
        {"tag --json", {"tag", "FILE", "--json"}},
        {"tag --export-tags", {"tag", "FILE", "--export-tags", "OUT"}},
        {"tag --title", {"tag", "FILE", "--title", "a title"}},
        {"tag --set", {"tag", "FILE", "--set", "Comment=a comment"}},
        {"tag --import-picture", {"tag", "FILE", "--import-picture", "PICTURE"}},
        {"info", {"info", "FILE"}},
        {"verify", {"verify", "FILE"}},
        {"convert", {"convert", "FILE", "-o", "OUT"}},
        {"play", {"play", "FILE", "--null"}},
    };
    return v;
}

struct Setting {
    std::string dir, audio_path, picture;
    Bytes audio;
    int serial = 0;
};

RunResult run_verb(Setting &s, const Verb &v, const Bytes &file, uint64_t limit)
{
    const std::string path = s.dir + "/f" + std::to_string(s.serial) + ".ape";
    const std::string out = s.dir + "/out" + std::to_string(s.serial++);
    write_file(path, file); // a copy of its own: edits write into it
    std::vector<std::string> argv = {host_program()};
    for (const std::string &a : v.args)
        argv.push_back(a == "FILE" ? path : a == "OUT" ? out : a == "PICTURE" ? s.picture : a);
    RunLimits l;
    l.timeout_seconds = sanitized() ? 300 : 120;
    l.address_space_bytes = limit;
    RunResult r = run(argv, "", l);
    unlink(path.c_str());
    return r;
}

// The least address space, to a MiB, in which the verb does its work on
// the untagged file.
uint64_t address_space_needed(Setting &s, const Verb &v)
{
    uint64_t lo = 1u << 20, hi = 16384ull << 20;
    if (run_verb(s, v, s.audio, hi).status != 0)
        return 0;
    while (hi - lo > (1u << 20)) {
        const uint64_t mid = (lo + hi) / 2;
        (run_verb(s, v, s.audio, mid).status == 0 ? hi : lo) = mid;
    }
    return hi;
}

Setting &setting()
{
    static Setting s = [] {
        Setting t;
        t.dir = temp_dir();
        t.audio_path = t.dir + "/audio.ape";
        RunResult g = run({bin("apegen"), "--signal", "music", "--blocks", "20000", "-o", t.audio_path});
        if (g.status == 0)
            t.audio = read_file(t.audio_path);
        t.picture = t.dir + "/cover.jpg";
        Bytes jpeg(16u << 20, 0x5a);
        jpeg[0] = 0xff, jpeg[1] = 0xd8, jpeg[2] = 0xff, jpeg[3] = 0xe0;
        write_file(t.picture, jpeg);
        return t;
    }();
    return s;
}

void within_the_bound(const std::string &what, const Bytes &tag)
{
    Setting &s = setting();
    ASSERT_FALSE(s.audio.empty()) << "apegen did not make the audio";
    if (sanitized()) {
        // AddressSanitizer keeps freed memory back (256 MiB of it by
        // default) to catch its use: a little is enough here, so that the
        // peak shows what the program holds.
        const char *given = getenv("ASAN_OPTIONS");
        if (!given || !strstr(given, "quarantine_size_mb")) {
            std::string options = std::string(given ? given : "") + (given && *given ? ":" : "") + "quarantine_size_mb=16";
            setenv("ASAN_OPTIONS", options.c_str(), 1);
        }
    }
    const Bytes file = concat({s.audio, tag});
    for (const Verb &v : verbs()) {
        SCOPED_TRACE(std::string(v.name) + " on " + what);
        uint64_t limit = 0;
        if (!sanitized()) {
            const uint64_t need = address_space_needed(s, v);
            ASSERT_GT(need, 0u) << "fails on the untagged file";
            limit = need + kBound;
        }
        RunResult r = run_verb(s, v, file, limit);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << r.err;
        if (sanitized()) {
            long bound = (long) (kBound >> 10);
            bound = thread_sanitized() ? bound * 5 + 32 * 1024 : bound * 2 + 32 * 1024;
            EXPECT_LE(r.max_rss_kib, bound) << "peak resident memory, KiB";
        }
        if (getenv("HOSTILE_TABLE"))
            fprintf(stderr, "%-22s %-34s status %d  %6ld KiB  %.2f s  limit %llu MiB\n", v.name, what.c_str(),
                    r.status, r.max_rss_kib, r.seconds, (unsigned long long) (limit >> 20));
    }
}

} // namespace

TEST(TagMemory, ManyItemsWithLongKeys)
{
    TagLayout t;
    for (int i = 0; i < 32768; i++) {
        char key[8];
        snprintf(key, sizeof key, "K%05d", i);
        t.items.push_back({key + std::string(249, 'x'), "value " + std::to_string(i)});
    }
    within_the_bound("32,768 items, 255-byte keys", build_tag(t));
}

TEST(TagMemory, ALargeTextItem)
{
    TagLayout t;
    t.items = {{"Title", "t"}, {"Notes", std::string(8000000, 'n')}};
    within_the_bound("an 8 MB text item", build_tag(t));
}

TEST(TagMemory, ALargeBinaryItem)
{
    TagLayout t;
    t.items = {{"Title", "t"}, {"Cover Art (Back)", "back.jpg" + std::string(1, '\0') + std::string(8000000, 'b'), 2}};
    within_the_bound("an 8 MB binary item", build_tag(t));
}
