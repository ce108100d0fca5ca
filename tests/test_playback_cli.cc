// SPDX-License-Identifier: BSD-2-Clause
// The play command: its output against decode's, scripted transport landing
// where its times say, the output modes, failures, the demo, and the keys of
// interactive mode on a terminal.
#include "support/ape_file.h"
#include "support/roundtrip_table.h"
#include "support/terminal.h"

#include "../src/host/output.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// Every program run is bounded: a hang shows as exit status 124.
RunResult host(std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/timeout", "120", host_program()});
    return run(args);
}

RunResult apegen(std::vector<std::string> args)
{
    args.insert(args.begin(), bin("apegen"));
    return run(args);
}

Bytes wav_data(const Bytes &wav) { return Bytes(wav.begin() + (long) std::min<size_t>(44, wav.size()), wav.end()); }

uint32_t le32_at(const Bytes &b, size_t at)
{
    return (uint32_t) b[at] | (uint32_t) b[at + 1] << 8 | (uint32_t) b[at + 2] << 16 | (uint32_t) b[at + 3] << 24;
}

// A music file of three frames of 20,000 blocks (five chunks each) at
// 44,100 blocks per second, 1,360 ms in all, and its PCM as decode gives it.
struct Music {
    std::string ape;
    Bytes pcm;
    static constexpr uint32_t rate = 44100, bpf = 20000, frames = 3, duration = 1360;

    static const Music &get()
    {
        static Music m = [] {
            Music made;
            std::string dir = temp_dir();
            made.ape = dir + "/music.ape";
            RunResult g = apegen({"--signal", "music", "--blocks", std::to_string(bpf * frames), "--blocks-per-frame",
                                  std::to_string(bpf), "--level",
                                  "3000", "-o", made.ape});
            if (g.status != 0)
                throw std::runtime_error("apegen: " + g.err);
            RunResult d = host({"decode", made.ape, "-o", dir + "/music.wav"});
            if (d.status != 0)
                throw std::runtime_error("decode: " + d.err);
            made.pcm = wav_data(read_file(dir + "/music.wav"));
            return made;
        }();
        return m;
    }

    struct Chunk {
        uint32_t start, end; // blocks
        bool ends_frame;
    };
    static std::vector<Chunk> chunks()
    {
        std::vector<Chunk> c;
        for (uint32_t f = 0; f < frames; f++)
            for (uint32_t b = 0; b < bpf; b += 4608) {
                uint32_t n = std::min<uint32_t>(4608, bpf - b);
                c.push_back({f * bpf + b, f * bpf + b + n, b + n == bpf});
            }
        return c;
    }
    // The chunk after which an event at t ms lands: the first to reach t.
    static Chunk landing(int64_t t)
    {
        for (const Chunk &c : chunks())
            if ((int64_t) c.end * 1000 / rate >= t)
                return c;
        return chunks().back();
    }
    Bytes blocks_range(uint32_t from, uint32_t to) const
    {
        return Bytes(pcm.begin() + (long) from * 4, pcm.begin() + (long) to * 4);
    }
};

} // namespace

// ---- play gives what decode gives ----

TEST(PlayMatchesDecode, EveryDecodableRealFile)
{
    REQUIRE_FIXTURES();
    std::string dir = temp_dir();
    int compared = 0;
    for (const std::string &name : fixture_files()) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".ape") != 0)
            continue;
        SCOPED_TRACE(name);
        std::string in = fixtures_dir() + "/" + name;
        RunResult d = host({"decode", in, "-f", "-o", dir + "/d.wav"});
        RunResult p = host({"play", in, "-f", "-o", dir + "/p.wav"});
        if (d.status != 0) {
            // What decode refuses, play refuses too, saying why.
            EXPECT_EQ(p.status, 1) << p.err;
            EXPECT_NE(p.err.find("cannot play"), std::string::npos) << p.err;
            continue;
        }
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(read_file(dir + "/p.wav") == read_file(dir + "/d.wav"));
        compared++;
    }
    EXPECT_GT(compared, 0);
}

// The files of the decoder's round-trip tables: versions, levels, channel
// counts, corner signals, noise, frames at the chunk size, silent and
// pseudo-stereo frames, skips, and every header layout option.
TEST(PlayMatchesDecode, EveryRoundTripFile)
{
    const std::vector<std::vector<std::string>> table = roundtrip::every_round_trip_file();

    // Each file is made, decoded and played by processes of its own; several
    // run side by side.
    std::string dir = temp_dir();
    std::atomic<size_t> next{0};
    std::mutex m;
    std::vector<std::string> failures;
    auto worker = [&] {
        for (size_t i; (i = next++) < table.size();) {
            std::string base = dir + "/f" + std::to_string(i);
            std::vector<std::string> o = table[i];
            std::string what;
            for (auto &a : o)
                what += a + " ";
            o.insert(o.end(), {"--threads", "1", "-o", base + ".ape"});
            std::string problem;
            RunResult g = apegen(o);
            RunResult d, p;
            if (g.status != 0)
                problem = "apegen: " + g.err;
            else if ((d = host({"decode", base + ".ape", "-o", base + ".d.wav"})).status != 0)
                problem = "decode: " + d.err;
            else if ((p = host({"play", base + ".ape", "-o", base + ".p.wav"})).status != 0)
                problem = "play: " + p.err;
            else if (read_file(base + ".p.wav") != read_file(base + ".d.wav"))
                problem = "play and decode differ";
            if (!problem.empty()) {
                std::lock_guard<std::mutex> l(m);
                failures.push_back(what + ": " + problem);
            }
            unlink((base + ".ape").c_str());
            unlink((base + ".d.wav").c_str());
            unlink((base + ".p.wav").c_str());
        }
    };
    std::vector<std::thread> pool;
    unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; i++)
        pool.emplace_back(worker);
    for (auto &t : pool)
        t.join();
    EXPECT_GE(table.size(), 160u);
    for (auto &f : failures)
        ADD_FAILURE() << f;
}

// ---- output modes ----

TEST(PlayCommand, OutputModes)
{
    const Music &music = Music::get();
    std::string dir = temp_dir();
    ASSERT_EQ(host({"decode", music.ape, "-o", dir + "/d.wav"}).status, 0);
    Bytes decoded = read_file(dir + "/d.wav");

    RunResult r = host({"play", music.ape, "-o", dir + "/p.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir + "/p.wav") == decoded) << "-o FILE";

    r = host({"play", music.ape, "-o", dir + "/paced.wav", "--realtime"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir + "/paced.wav") == decoded) << "--realtime";

    // Without -o: the file's name with .wav, in the current folder.
    std::string here = temp_dir();
    r = run({"/bin/sh", "-c", "cd '" + here + "' && /usr/bin/timeout 120 '" + host_program() + "' play '" +
                                  music.ape + "'"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(here + "/music.wav") == decoded) << "default output";

    // Standard output that can seek gets its sizes patched like a file.
    r = run({"/bin/sh", "-c", "/usr/bin/timeout 120 '" + host_program() + "' play '" + music.ape + "' -o - > '" +
                                  dir + "/stdout.wav'"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir + "/stdout.wav") == decoded) << "-o - into a file";

    // Through a pipe the sizes cannot be patched: they say "until the end".
    r = host({"play", music.ape, "-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes piped(r.out.begin(), r.out.end());
    ASSERT_EQ(piped.size(), decoded.size());
    EXPECT_EQ(le32_at(piped, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le32_at(piped, 40), 0xFFFFFFFFu);
    EXPECT_TRUE(std::equal(piped.begin() + 8, piped.begin() + 40, decoded.begin() + 8)) << "format chunk";
    EXPECT_TRUE(wav_data(piped) == wav_data(decoded)) << "-o - into a pipe";

    std::string empty = temp_dir();
    r = run({"/bin/sh", "-c", "cd '" + empty + "' && /usr/bin/timeout 120 '" + host_program() + "' play '" +
                                  music.ape + "' --null"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(run({"/bin/ls", "-A", empty}).out, "") << "--null wrote a file";
}

TEST(PlayCommand, FailuresSayWhy)
{
    const Music &music = Music::get();
    std::string dir = temp_dir();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {"missing file", {"play", dir + "/none.ape", "--null"}, 1, "cannot open " + dir + "/none.ape: no such file"},
        {"a folder", {"play", dir, "--null"}, 1, dir + " is a folder, not a file"},
        {"not Monkey's Audio", {"play", bin("apegen"), "--null"}, 1, "no Monkey's Audio header"},
        {"output that cannot open", {"play", music.ape, "-o", dir + "/no/such/dir/x.wav"}, 1,
         "cannot open the output"},
        {"seek without a target", {"play", music.ape, "--null", "--seek-at", "100"}, 2, "T:TARGET"},
        {"time that is no number", {"play", music.ape, "--null", "--stop-at", "soon"}, 2, "milliseconds"},
        {"two outputs", {"play", music.ape, "--null", "-o", "x.wav"}, 2, "exclude"},
        {"two files", {"play", music.ape, music.ape}, 2, "at most one FILE"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = host(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    if (!fixtures_dir().empty()) {
        RunResult r = host({"play", fixtures_dir() + "/mono-8bit-22khz.ape", "--null"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("8-bit samples"), std::string::npos) << r.err;
    }
}

// Inside the player the decoder's report of a frame whose stream runs out
// is the player's one bare message, once a frame; the playback goes on.
TEST(PlayCommand, AFrameThatRunsOutGivesThePlayersMessageOnce)
{
    const std::string dir = temp_dir();
    const std::string in = dir + "/twice.ape";
    RunResult made = apegen({"--signal", "music", "--blocks", "30000", "--blocks-per-frame", "10000", "-o", in});
    ASSERT_EQ(made.status, 0) << made.err;
    // Frames 0 and 1 announce 20,000 blocks and hold 10,000.
    Bytes b = read_file(in);
    const size_t header = le32_at(b, 8);
    for (int k = 0; k < 4; k++)
        b[header + 4 + (size_t) k] = (uint8_t) (20000u >> (8 * k));
    write_file(in, b);
    RunResult r = host({"play", in, "-o", dir + "/twice.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "ape: error decoding frame\nape: error decoding frame\n");
    // Two chunks of each of those frames, and the whole last one.
    EXPECT_EQ(wav_data(read_file(dir + "/twice.wav")).size(), (size_t) (2 * 9216 + 10000) * 4);
}

// A packet buffer that cannot be had is a setup failure, not a crash. A
// sparse file whose first frame spans 16 MiB, the longest frame the reader
// takes, is played within the address space a file of small frames needs,
// and a few MiB more: too little for the packet.
TEST(PlayCommand, UnallocatablePacketBufferIsASetupFailure)
{
    if (sanitized())
        GTEST_SKIP() << "sanitizers need more address space than the limit leaves";
    const std::string dir = temp_dir();
    auto file = [&](const std::string &name, uint32_t frame0) {
        const uint32_t first = 52 + 24 + 8, second = first + frame0;
        ApeHeader h;
        h.blocksperframe = 1000;
        h.finalframeblocks = 500;
        h.totalframes = 2;
        h.samplerate = 8000;
        h.seektable = {first, second};
        const Bytes frame = silent_frame();
        Bytes b = concat({ape_header(h), frame});
        std::string path = dir + "/" + name;
        write_file(path, b);
        int fd = open(path.c_str(), O_WRONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, frame.data(), frame.size(), second), (ssize_t) frame.size());
        close(fd);
        return path;
    };
    const std::string small = file("small.ape", 16), large = file("sparse.ape", (16u << 20) - 16);
    auto play = [&](const std::string &path, uint64_t limit) {
        RunLimits l;
        l.address_space_bytes = limit;
        l.timeout_seconds = 60;
        return run({host_program(), "play", path, "--null"}, "", l);
    };
    // The least address space, to a MiB, in which the small file plays.
    uint64_t lo = 1u << 20, hi = 4096ull << 20;
    ASSERT_EQ(play(small, hi).status, 0);
    while (hi - lo > (1u << 20)) {
        const uint64_t mid = (lo + hi) / 2;
        (play(small, mid).status == 0 ? hi : lo) = mid;
    }
    RunResult r = play(large, hi + (4u << 20));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("could not set up its playback"), std::string::npos) << r.err;
    // With room for it, the same file plays.
    r = play(large, hi + (64u << 20));
    EXPECT_EQ(r.status, 0) << r.err;
}

// A WAV file describes less than 4 GiB of PCM: play refuses to make one of a
// file that announces more before anything is written, rather than write a
// header that lies.
TEST(PlayCommand, AWavFileOfFourGiBOrMoreIsRefusedUpFront)
{
    // One silent frame of 2^30 blocks of two 16-bit channels: 4 GiB.
    SilentApe f;
    f.samplerate = 44100;
    f.totalframes = 1;
    f.blocksperframe = 1u << 30;
    f.finalframeblocks = 1u << 30;
    const Bytes b = f.build();
    const std::string dir = temp_dir();
    write_file(dir + "/long.ape", b);
    RunLimits l;
    l.file_size_bytes = 1u << 20; // should it write anyway, not 4 GiB of it
    RunResult r = run({host_program(), "play", dir + "/long.ape", "-o", dir + "/long.wav"}, "", l);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("4294967296 bytes of PCM do not fit a WAV file"), std::string::npos) << r.err;
    struct stat st;
    EXPECT_NE(stat((dir + "/long.wav").c_str(), &st), 0) << "a WAV file was made";
}

// And a WAV file output never takes more than its header can describe, as
// when seeks make a playback longer than its file: the write that would
// pass the limit fails, saying why, and the header describes what is there.
TEST(WavOutput, AFileTakesNoMoreThanItsHeaderCanDescribe)
{
    FILE *f = fopen("/dev/null", "wb");
    ASSERT_TRUE(f);
    std::unique_ptr<orvane::Output> out = orvane::wav_output(f, true, "/dev/null");
    ASSERT_TRUE(out->open(FMT_S16_LE, 44100, 2));
    std::vector<uint8_t> chunk(1u << 20);
    uint64_t written = 0;
    while (written < (5ull << 30) && out->write(chunk.data(), (int) chunk.size()))
        written += chunk.size();
    EXPECT_EQ(written, 4095ull << 20);
    EXPECT_NE(out->error().find("more than 4 GiB of PCM"), std::string::npos) << out->error();
    EXPECT_FALSE(out->write(chunk.data(), 4)) << "once over, it stays over";
    out->close();
}

TEST(PlayCommand, WithoutFilePlaysTheDemo)
{
    std::string cache = temp_dir();
    std::string out = temp_dir() + "/demo.wav";
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "made" : "kept");
        RunResult r = run({"/usr/bin/env", "XDG_CACHE_HOME=" + cache, "/usr/bin/timeout", "120", host_program(),
                           "play", "-f", "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        RunResult p = host({"probe", cache + "/orvane-host/demo.ape"});
        EXPECT_EQ(p.status, 0) << p.out;
        // Twenty seconds of 44,100 stereo blocks.
        EXPECT_EQ(read_file(out).size(), 44u + 20u * 44100 * 4);
    }
}

// ---- scripted transport ----

// Each event lands right after the chunk that reaches its time; the output
// then holds exactly the chunks played, and the trace says what the output
// was told, in order.
TEST(PlaybackScript, EventsLandAfterTheChunkThatReachesTheirTime)
{
    const Music &music = Music::get();
    using Range = std::pair<uint32_t, uint32_t>;
    auto after = [](int64_t t) { return Music::landing(t).end; };
    // A stop: the chunk that reached its time, and one more unless that
    // chunk ended its frame.
    auto stop_end = [](int64_t t) {
        auto chunks = Music::chunks();
        for (size_t i = 0; i < chunks.size(); i++)
            if ((int64_t) chunks[i].end * 1000 / Music::rate >= t)
                return chunks[i].ends_frame ? chunks[i].end : chunks[i + 1].end;
        return chunks.back().end;
    };
    // A seek's target block: 1,000 ms is block 44,100, in frame 2.
    auto target = [](int64_t ms) { return (uint32_t) (ms * Music::rate / 1000); };
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<Range> played;
        std::vector<std::string> trace; // in this order
    } cases[] = {
        {"stop inside a frame", {"--stop-at", "500"}, {{0, stop_end(500)}}, {"control: stop", "output: close"}},
        {"stop on a frame's last chunk", {"--stop-at", "420"}, {{0, 20000}}, {"control: stop", "output: close"}},
        {"stop in the last frame", {"--stop-at", "1000"}, {{0, stop_end(1000)}}, {"output: close"}},
        {"seek forward", {"--seek-at", "200:1000"}, {{0, after(200)}, {target(1000), 60000}},
         {"control: seek to 1000 ms", "output: flush to 1000 ms", "output: close"}},
        {"seek back", {"--seek-at", "1200:0"}, {{0, after(1200)}, {0, 60000}}, {"output: flush to 0 ms"}},
        {"seek past the end ends the playback", {"--seek-at", "300:99999"}, {{0, after(300)}},
         {"output: flush to 1360 ms", "output: close"}},
        // After the seek frame 2 gives 508 blocks (to its second chunk's
        // start), then chunks of 4,608: the third reaches 1,220 ms.
        {"seek, then stop by the new position",
         {"--seek-at", "200:1000", "--stop-at", "1200"},
         {{0, after(200)}, {44100, 58432}},
         {"output: flush to 1000 ms", "control: stop (at 1200 ms)", "output: close"}},
        {"pause and resume", {"--pause-at", "300", "--resume-at", "400"}, {{0, 60000}},
         {"control: pause", "output: pause", "control: resume", "output: resume", "output: close"}},
        {"seek during a pause",
         {"--pause-at", "300", "--seek-at", "350:700", "--resume-at", "450"},
         {{0, after(300)}, {target(700), 60000}},
         {"output: pause", "output: flush to 700 ms", "output: resume", "output: close"}},
        {"stop during a pause", {"--pause-at", "300", "--stop-at", "400"}, {{0, after(300)}},
         {"output: pause", "control: stop", "output: close"}},
    };
    std::string dir = temp_dir();
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"play", music.ape, "-f", "-o", dir + "/s.wav", "--trace"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = host(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Bytes expect;
        for (auto &range : c.played) {
            Bytes part = music.blocks_range(range.first, range.second);
            expect.insert(expect.end(), part.begin(), part.end());
        }
        Bytes got = wav_data(read_file(dir + "/s.wav"));
        EXPECT_EQ(got.size() / 4, expect.size() / 4) << "blocks";
        EXPECT_TRUE(got == expect);
        size_t at = 0;
        for (auto &line : c.trace) {
            size_t found = r.err.find(line, at);
            EXPECT_NE(found, std::string::npos) << "'" << line << "' missing or out of order in:\n" << r.err;
            if (found != std::string::npos)
                at = found + line.size();
        }
        EXPECT_EQ(r.err.find("output: close"), r.err.rfind("output: close")) << "closed twice";
    }
}

// ---- interactive mode ----

namespace {

// Waits until a progress line shown since the last keys typed has the state
// and a position from lo to hi seconds (hi excluded). Progress lines look
// like "\r\033[Kplaying  0:12.3 / 0:30.0  41%  title".
bool wait_for(Terminal &t, const std::string &state, int lo, int hi, std::chrono::milliseconds timeout)
{
    return t.wait_until(
        [&](const std::string &text, size_t from) {
            for (size_t at = text.find("\033[K", from); at != std::string::npos; at = text.find("\033[K", at + 1)) {
                size_t word = text.find_first_not_of(' ', at + 3);
                if (word == std::string::npos || text.compare(word, state.size(), state) != 0)
                    continue;
                int minutes, seconds, tenths;
                if (sscanf(text.c_str() + word + state.size(), " %d:%d.%d /", &minutes, &seconds, &tenths) != 3)
                    continue;
                const int position = minutes * 60 + seconds;
                if (position >= lo && position < hi)
                    return true;
            }
            return false;
        },
        timeout);
}

} // namespace

TEST(PlaybackInteractive, SpacePausesArrowsSeekQStops)
{
    std::string file = temp_dir() + "/long.ape";
    ASSERT_EQ(apegen({"--signal", "music", "--seconds", "30", "--level", "2000", "-o", file}).status, 0);
    Terminal t({"/usr/bin/timeout", "120", host_program(), "play", file, "--realtime", "--null"});
    const std::chrono::milliseconds bound(20000);
    ASSERT_TRUE(wait_for(t, "playing", 0, 10, bound)) << t.text();
    EXPECT_NE(t.text().find(" / 0:30.0"), std::string::npos) << t.text();
    t.type(" ");
    EXPECT_TRUE(wait_for(t, "paused", 0, 10, bound)) << t.text();
    t.type(" ");
    EXPECT_TRUE(wait_for(t, "playing", 0, 10, bound)) << t.text();
    t.type("\033[C");
    EXPECT_TRUE(wait_for(t, "playing", 10, 20, bound)) << "right arrow:\n" << t.text();
    t.type("\033[D");
    EXPECT_TRUE(wait_for(t, "playing", 0, 10, bound)) << "left arrow:\n" << t.text();
    t.type("q");
    EXPECT_EQ(t.wait_exit(bound), 0) << t.text();
    EXPECT_NE(t.text().find("done"), std::string::npos) << t.text();
}
