// SPDX-License-Identifier: BSD-2-Clause
// What the command line calls a file it will not decode: empty, cut short
// inside its header, of an older version or a format that is not decoded,
// holding no frames, or not Monkey's Audio at all. The same words in
// verify (its line, its JSON and its summary under -r), info and tag, and
// which of them fail the run.
#include "support/ape_file.h"

#include <cstring>
#include <sys/stat.h>

using namespace testing_support;

namespace {

Bytes apegen(const std::string &dir, std::vector<std::string> args)
{
    const std::string out = dir + "/made.ape";
    args.insert(args.begin(), bin("apegen"));
    args.insert(args.end(), {"-o", out, "-f"});
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes b = read_file(out);
    unlink(out.c_str());
    return b;
}

Bytes head(Bytes b, size_t n)
{
    b.resize(std::min(n, b.size()));
    return b;
}

Bytes with_version(Bytes b, uint16_t version)
{
    b[4] = (uint8_t) version;
    b[5] = (uint8_t) (version >> 8);
    return b;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Where the reader puts the first frame.
size_t first_frame(const Bytes &b)
{
    VFSFile *f = memory_file(b);
    APEContext c;
    std::memset(&c, 0, sizeof c);
    EXPECT_EQ(api().ape_read_header(&c, f, 1), 0);
    api().ape_read_close(&c);
    close_file(f);
    return c.firstframe;
}

enum Counted { OK, DAMAGED, UNSUPPORTED, FOREIGN };

struct Case {
    const char *name;
    Bytes bytes;
    std::string words;      // verify's line after "FILE: " (its beginning)
    const char *status;     // verify --json
    bool player_refuses;    // info and tag refuse it too (with the same words)
    Counted counted;        // in verify's summary under -r
    bool said_when_walked;  // under -r its line is shown
    bool fails_when_walked; // under -r it makes the exit 1
};

std::vector<Case> cases(const std::string &dir)
{
    // Real files: several frames with a seek table, in both layouts.
    const Bytes music = apegen(dir, {"--seconds", "3", "--blocks-per-frame", "8192", "--signal", "music"});
    const Bytes old = apegen(dir, {"--seconds", "1", "--version", "3970", "--signal", "music"});
    const size_t seek_table = 52 + 24; // where the descriptor layout's seek table begins
    SilentApe eight_bit;
    eight_bit.bps = 8;
    ApeHeader none;
    none.totalframes = 0;
    const std::string below = "versions below 3.95 are not supported";
    return {
        {"good.ape", music, "OK (", "ok", false, OK, true, false},
        {"empty.ape", {}, "empty", "empty", true, DAMAGED, true, true},
        {"head-60.ape", head(music, 60), "cut short inside its header", "cut short", true, DAMAGED, true, true},
        {"head-8.ape", head(music, 8), "cut short inside its header", "cut short", true, DAMAGED, true, true},
        {"mac-only.ape", head(music, 5), "cut short inside its header", "cut short", true, DAMAGED, true, true},
        {"old-head-20.ape", head(old, 20), "cut short inside its header", "cut short", true, DAMAGED, true, true},
        {"old-head-30.ape", head(old, 30), "cut short inside its header", "cut short", true, DAMAGED, true, true},
        // The header's fields are whole, its seek table is not: the player
        // takes it, the decode does not.
        {"seek-table-cut.ape", head(music, seek_table + 6), "cut short inside its header (", "cut short", false,
         DAMAGED, true, true},
        {"header-alone.ape", head(music, first_frame(music)), "cut short behind its header: none of its frames",
         "cut short", false, DAMAGED, true, true},
        {"id3v2-then-head-60.ape", concat({{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 10}, Bytes(10, 0), head(music, 60)}),
         "cut short inside its header", "cut short", true, DAMAGED, true, true},
        {"old-seek-table-cut.ape", head(old, 33), "cut short inside its header (", "cut short", false, DAMAGED, true,
         true},
        {"v3920.ape", with_version(old, 3920), "Monkey's Audio 3.92: " + below, "unsupported", true,
         UNSUPPORTED, true, true},
        {"v3800.ape", with_version(old, 3800), "Monkey's Audio 3.80: " + below, "unsupported", true,
         UNSUPPORTED, true, true},
        {"v4010.ape", with_version(music, 4010), "Monkey's Audio 4.01: versions above 3.99 are not supported",
         "unsupported", true, UNSUPPORTED, true, true},
        {"8-bit.ape", eight_bit.build(), "8-bit samples are not supported", "unsupported", false, UNSUPPORTED, true,
         true},
        {"no-frames.ape", concat({ape_header(none), filler(200)}), "holds no frames", "unsupported", false,
         UNSUPPORTED, true, true},
        {"text.ape", text("These are words, not audio.\n"), "not a Monkey's Audio file", "not Monkey's Audio", true,
         FOREIGN, true, false},
        {"mac-words.ape", text("MAC address: 00:11:22:33:44:55\n"), "not a Monkey's Audio file",
         "not Monkey's Audio", true, FOREIGN, true, false},
        // Not named .ape: another kind of file in a folder, counted alone.
        {"notes.txt", text("These are words, not audio.\n"), "not a Monkey's Audio file", "not Monkey's Audio", true,
         FOREIGN, false, false},
        {"empty.txt", {}, "empty", "empty", true, FOREIGN, false, false},
    };
}

bool starts(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

} // namespace

TEST(Verdicts, EachRefusedFileIsSaidForWhatItIsInEveryVerb)
{
    const std::string dir = temp_dir(), tree = dir + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    const std::vector<Case> table = cases(dir);
    size_t counts[4] = {0, 0, 0, 0};
    bool walk_fails = false;
    for (size_t k = 0; k < table.size(); k++) {
        const Case &c = table[k];
        const std::string &w = c.words;
        SCOPED_TRACE(c.name);
        const std::string path = tree + "/" + c.name;
        write_file(path, c.bytes);
        counts[c.counted]++;
        walk_fails = walk_fails || c.fails_when_walked;

        // verify, named: its line, and a failure unless it verified.
        RunResult v = run({host_program(), "verify", path});
        EXPECT_TRUE(starts(v.out, path + ": " + w)) << v.out << v.err;
        EXPECT_EQ(v.status, c.counted == OK ? 0 : 1) << v.out;

        RunResult j = run({host_program(), "verify", "--json", path});
        Json line = parse_json(j.out.substr(0, j.out.find('\n')));
        EXPECT_EQ(line["file"].str, path);
        EXPECT_EQ(line["status"].str, c.status) << j.out;
        if (c.counted != OK) {
            EXPECT_TRUE(starts(line["message"].str, w)) << j.out;
        }

        // info and tag: the same words where the player does not take it.
        RunResult i = run({host_program(), "info", path});
        RunResult t = run({host_program(), "tag", "--list", path});
        if (c.player_refuses) {
            EXPECT_EQ(i.status, 1);
            EXPECT_TRUE(starts(i.err, "orvane-host: " + path + ": " + w)) << i.err;
            EXPECT_EQ(i.out, "");
            EXPECT_EQ(t.status, 1);
            EXPECT_TRUE(starts(t.err, "orvane-host: " + path + ": " + w)) << t.err;
            EXPECT_NE(t.err.find("; not tagged\n"), std::string::npos) << t.err;
        } else {
            EXPECT_EQ(i.status, 0) << i.err;
            EXPECT_EQ(t.status, 0) << t.err;
        }
    }

    // inspect gives the reader's own words, and the version it passed over.
    const std::pair<const char *, const char *> passed_over[] = {{"v3920.ape", "3920"}, {"v4010.ape", "4010"}};
    for (const auto &[name, version] : passed_over) {
        RunResult in = run({host_program(), "inspect", tree + "/" + name});
        EXPECT_EQ(in.status, 1);
        EXPECT_NE(in.err.find("of a version other than 3950 to 3990: " + std::string(version)), std::string::npos)
            << in.err;
    }

    // Through a folder: what is Monkey's Audio, or named so, is said; the
    // rest is counted alone.
    RunResult r = run({host_program(), "verify", "-r", tree});
    EXPECT_EQ(r.status, walk_fails ? 1 : 0);
    for (size_t k = 0; k < table.size(); k++) {
        const std::string line = "\n" + tree + "/" + table[k].name + ": ";
        EXPECT_EQ(("\n" + r.out).find(line) != std::string::npos, table[k].said_when_walked)
            << table[k].name << "\n"
            << r.out;
    }
    const std::string summary = std::to_string(counts[OK]) + (counts[OK] == 1 ? " file OK, " : " files OK, ") +
                                std::to_string(counts[DAMAGED]) + " damaged, " + std::to_string(counts[FOREIGN]) +
                                " not Monkey's Audio, " + std::to_string(counts[UNSUPPORTED]) + " unsupported; ";
    EXPECT_NE(r.out.find("\n" + summary), std::string::npos) << r.out;

    RunResult rj = run({host_program(), "verify", "-r", "--json", tree});
    const std::string last = rj.out.substr(rj.out.rfind('\n', rj.out.size() - 2) + 1);
    Json s = parse_json(last)["summary"];
    EXPECT_EQ(s["ok"].i64(), (int64_t) counts[OK]);
    EXPECT_EQ(s["damaged"].i64(), (int64_t) counts[DAMAGED]);
    EXPECT_EQ(s["unsupported"].i64(), (int64_t) counts[UNSUPPORTED]);
    EXPECT_EQ(s["not_monkeys_audio"].i64(), (int64_t) counts[FOREIGN]);

    // tag and convert through the folder: the same files said, the same
    // files left alone.
    RunResult tr = run({host_program(), "tag", "-r", "--list", tree});
    RunResult cr = run({host_program(), "convert", "-r", tree, "-o", dir + "/flac"});
    for (const RunResult *walk : {&tr, &cr}) {
        EXPECT_EQ(walk->status, 1);
        for (const Case &c : table) {
            const std::string line = "/" + std::string(c.name) + (walk == &cr ? ": not converted: " : ": ") + c.words;
            const bool said = walk->err.find(line) != std::string::npos;
            EXPECT_EQ(said, c.said_when_walked && c.counted != OK && (walk == &cr || c.player_refuses))
                << c.name << "\n"
                << walk->err;
        }
    }

    // gain measures what decodes (and writes to it: last) and fails for the
    // rest that is Monkey's Audio; the files that are not are counted alone.
    RunResult gr = run({host_program(), "gain", "-r", tree});
    EXPECT_EQ(gr.status, 1);
    for (const Case &c : table) {
        const bool said = gr.err.find("/" + std::string(c.name) + ": " + c.words) != std::string::npos;
        EXPECT_EQ(said, c.said_when_walked && c.counted != OK && c.counted != FOREIGN) << c.name << "\n" << gr.err;
    }
    EXPECT_NE(gr.out.find(std::to_string(counts[FOREIGN]) + " not Monkey's Audio"), std::string::npos) << gr.out;

    // Only the good file and the files of other kinds: the walk passes, and
    // a .ape that is not Monkey's Audio is still said.
    const std::string calm = dir + "/calm";
    ASSERT_EQ(mkdir(calm.c_str(), 0755), 0);
    for (const Case &c : table)
        if (!c.fails_when_walked)
            write_file(calm + "/" + c.name, c.bytes);
    RunResult quiet = run({host_program(), "verify", "-r", calm});
    EXPECT_EQ(quiet.status, 0) << quiet.out;
    EXPECT_NE(quiet.out.find(calm + "/text.ape: not a Monkey's Audio file"), std::string::npos) << quiet.out;
    EXPECT_EQ(quiet.out.find("notes.txt"), std::string::npos) << quiet.out;
}
