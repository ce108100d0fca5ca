// SPDX-License-Identifier: BSD-2-Clause
// The real files: probe and inspect agree with the facts other tools read
// from them (MANIFEST.json beside the files).
#include "support/support.h"

using namespace testing_support;

namespace {

// Each call reads and parses the file afresh, so a test keeps the result in a local. Entries are
// keyed by fixture file name.
Json manifest()
{
    std::string text;
    for (uint8_t c : read_file(fixtures_dir() + "/MANIFEST.json"))
        text += (char) c;
    return parse_json(text);
}

// The reader refuses headers whose frame count passes the frame-table limit
// or whose sample rate is 0, however well the rest reads.
bool parseable(const Json &container)
{
    // The null check comes first, so no field is looked up in a null container. The limit is
    // inclusive: 153391689 frames pass, 153391690 do not. A count of 0 passes too.
    return !container.is_null() && container["totalframes"].i64() <= 153391689 &&
           container["samplerate"].i64() != 0;
}

} // namespace

TEST(RealFiles, ProbeRecognisesExactlyTheReadableHeaders)
{
    REQUIRE_FIXTURES();
    Json m = manifest();
    // With no fixtures the loop below would check nothing and still pass.
    ASSERT_FALSE(fixture_files().empty());
    for (const std::string &name : fixture_files()) {
        ASSERT_TRUE(m.has(name)) << name << " is not in MANIFEST.json";
        std::string path = fixtures_dir() + "/" + name;
        RunResult r = run({host_program(), "probe", path});
        bool want = parseable(m[name]["container"]);
        // A refused file still gets its line on standard output; only the wording and the exit
        // status differ.
        EXPECT_EQ(r.out, path + (want ? ": Monkey's Audio\n" : ": not recognised\n")) << name;
        EXPECT_EQ(r.status, want ? 0 : 1) << name;
    }
}

TEST(RealFiles, InspectAgreesWithTheManifest)
{
    REQUIRE_FIXTURES();
    Json m = manifest();
    // These keys are spelled alike in the manifest and in the program's JSON. The duration is not,
    // so it is compared on its own below.
    const char *keys[] = {"blocksperframe", "bps", "channels", "compressiontype", "fileversion",
                          "finalframeblocks", "firstframe", "formatflags", "junklength",
                          "samplerate", "totalframes", "totalsamples"};
    int compared = 0;
    for (const std::string &name : fixture_files()) {
        const Json &want = m[name]["container"];
        std::string path = fixtures_dir() + "/" + name;
        RunResult r = run({host_program(), "inspect", "--json", "--frames", path});
        if (!parseable(want)) {
            EXPECT_EQ(r.status, 1) << name;
            EXPECT_TRUE(r.out.empty()) << name;
            EXPECT_NE(r.err.find(name), std::string::npos) << name << ": " << r.err;
            continue;
        }
        // A readable header may fail here only when it announces 0 frames. The retry replaces r,
        // so the checks below apply to whichever run succeeded.
        if (r.status != 0) {
            // Playback mode refuses a header without frames; probe mode reads it.
            EXPECT_EQ(want["totalframes"].i64(), 0) << name << ": " << r.err;
            r = run({host_program(), "inspect", "--json", "--probe", path});
        }
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        Json got = parse_json(r.out);
        for (const char *k : keys)
            EXPECT_EQ(got[k].i64(), want[k].i64()) << name << " " << k;
        EXPECT_EQ(got["duration"].i64(), want["duration_ms"].i64()) << name;
        if (got.has("frames")) {
            EXPECT_EQ(got["frames"].arr.size(), (size_t) want["totalframes"].i64()) << name;
            for (const Json &f : got["frames"].arr) {
                EXPECT_EQ(f["size"].i64() % 4, 0) << name;
                // The largest packet must leave room for 8 bytes besides the frame data: a frame
                // of 1000 bytes needs at least 1008.
                EXPECT_LE(f["size"].i64() + 8, got["max_packet_size"].i64()) << name;
                // Sizes are whole 4-byte words, so the last frame may reach up to 3 bytes past the
                // end: in a file of 1001 bytes it may end at 1004.
                EXPECT_LE(f["pos"].i64() + f["size"].i64(), m[name]["size"].i64() + 3) << name;
            }
        }
        compared++;
    }
    // Fails if every fixture took the refused branch and no field was compared.
    EXPECT_GT(compared, 0);
}

TEST(RealFiles, StartsOffTheWordGridGiveSkips)
{
    REQUIRE_FIXTURES();
    // Frames 1 and 2 of this file start 1 and 3 bytes off the 4-byte grid.
    RunResult r = run({host_program(), "inspect", "--json", "--frames",
                       fixtures_dir() + "/stereo-c3000-3frames.ape"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json j = parse_json(r.out);
    ASSERT_EQ(j["frames"].arr.size(), 3u);
    // The frame itself starts at pos + skip: one starting a byte past a word boundary is read from
    // that boundary with skip 1.
    EXPECT_EQ(j["frames"][0]["skip"].i64(), 0);
    EXPECT_EQ(j["frames"][1]["skip"].i64(), 1);
    EXPECT_EQ(j["frames"][2]["skip"].i64(), 3);
}

TEST(CommandLine, UsageAndErrors)
{
    RunResult none = run({host_program(), "probe"});
    // Misuse of the command line gives 2, while a file that cannot be opened gives 1.
    EXPECT_EQ(none.status, 2);
    RunResult bad = run({host_program(), "inspect", "--bogus", "x"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown option --bogus"), std::string::npos);
    RunResult missing = run({host_program(), "inspect", "/nonexistent/x.ape"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "orvane-host: cannot open /nonexistent/x.ape: no such file or directory\n");
    RunResult mixed = run({host_program(), "probe", "/nonexistent/x.ape"});
    // The same status as for an unrecognised file, so a caller cannot tell the two apart by status
    // alone.
    EXPECT_EQ(mixed.status, 1);
    RunResult help = run({host_program(), "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *verb : {"probe", "inspect", "about"})
        EXPECT_NE(help.out.find(verb), std::string::npos) << verb;
    RunResult vhelp = run({host_program(), "inspect", "--help"});
    EXPECT_EQ(vhelp.status, 0);
    EXPECT_NE(vhelp.out.find("--frames"), std::string::npos);
}
