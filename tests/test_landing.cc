// SPDX-License-Identifier: BSD-2-Clause
// Places in a file's audio, to the block: where play's seeks and --start
// land, what decode's --skip and --until write, and the time syntax they
// share. Every result is held against the whole file's PCM as decode gives
// it, for files of every compression level.
#include "support/support.h"

#include "../src/cli/cli.h"
#include "../src/cli/time_arg.h"

#include <algorithm>
#include <sstream>

using namespace testing_support;

namespace {

// Every program run is bounded: a hang shows as exit status 124.
RunResult host(std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/timeout", "120", host_program()});
    return run(args);
}

Bytes wav_data(const Bytes &wav) { return Bytes(wav.begin() + (long) std::min<size_t>(44, wav.size()), wav.end()); }

uint32_t le32_at(const Bytes &b, size_t at)
{
    return (uint32_t) b[at] | (uint32_t) b[at + 1] << 8 | (uint32_t) b[at + 2] << 16 | (uint32_t) b[at + 3] << 24;
}

// Music of three frames of 11,025 blocks (250 ms, three chunks each: 4,608,
// 4,608, 1,809) and a last one of 4,852 at 44,100 blocks a second: frame 2
// starts at 500 ms, and 860 ms is the last block, 37,926.
struct Image {
    static constexpr uint32_t rate = 44100, bpf = 11025, total = 37927;
    std::string ape;
    Bytes pcm; // decode's, 4 bytes a block
    unsigned block_bytes = 4;

    static Image make(const std::string &level, unsigned channels = 2)
    {
        Image m;
        m.block_bytes = 2 * channels;
        const std::string dir = temp_dir();
        m.ape = dir + "/image.ape";
        RunResult g = run({bin("apegen"), "--signal", "music", "--blocks", std::to_string(total),
                           "--blocks-per-frame", std::to_string(bpf), "--level", level, "--channels",
                           std::to_string(channels), "-o", m.ape});
        if (g.status != 0)
            throw std::runtime_error("apegen: " + g.err);
        RunResult d = host({"decode", m.ape, "-o", dir + "/image.wav"});
        if (d.status != 0)
            throw std::runtime_error("decode: " + d.err);
        m.pcm = wav_data(read_file(dir + "/image.wav"));
        if (m.pcm.size() != (size_t) total * m.block_bytes)
            throw std::runtime_error("decode gave " + std::to_string(m.pcm.size()) + " bytes");
        return m;
    }
    Bytes blocks(uint64_t from, uint64_t to) const
    {
        return Bytes(pcm.begin() + (long) (from * block_bytes), pcm.begin() + (long) (to * block_bytes));
    }
    // The end of the chunk after which an event due at t ms lands: the
    // first whose end the output's clock shows at t or later.
    static uint64_t landing(int64_t t)
    {
        for (uint64_t f = 0; f * bpf < total; f++) {
            const uint64_t end_of_frame = std::min<uint64_t>((f + 1) * bpf, total);
            for (uint64_t b = f * bpf; b < end_of_frame; b += 4608) {
                const uint64_t end = std::min<uint64_t>(b + 4608, end_of_frame);
                if ((int64_t) (end * 1000 / rate) >= t)
                    return end;
            }
        }
        return total;
    }
};

const char *const kLevels[] = {"1000", "2000", "3000", "4000", "5000"};

} // namespace

// ---- the time syntax ----

TEST(TimeArg, BlocksAndClockTimes)
{
    struct Case {
        const char *text;
        bool sign;
        uint64_t blocks_at_44100, ms_at_44100, blocks_at_8000;
        cli::TimeArg::Anchor anchor;
    } cases[] = {
        {"0", false, 0, 0, 0, cli::TimeArg::FromStart},
        {"88200", false, 88200, 2000, 88200, cli::TimeArg::FromStart},
        {"88200s", false, 88200, 2000, 88200, cli::TimeArg::FromStart},
        {"44s", false, 44, 0, 44, cli::TimeArg::FromStart},      // under a millisecond
        {"14685s", false, 14685, 332, 14685, cli::TimeArg::FromStart},
        {"0:01", false, 44100, 1000, 8000, cli::TimeArg::FromStart},
        {"1:02.5", false, 62 * 44100 + 22050, 62500, 62 * 8000 + 4000, cli::TimeArg::FromStart},
        {"0:00.333", false, 14685, 333, 2664, cli::TimeArg::FromStart}, // 14,685.3 blocks
        {"0:00.0000227", false, 1, 0, 0, cli::TimeArg::FromStart},       // 1.001 blocks
        {"0:00.000022", false, 0, 0, 0, cli::TimeArg::FromStart},        // 0.97 of a block
        {"125:00", false, 7500ull * 44100, 7500000, 7500ull * 8000, cli::TimeArg::FromStart},
        {"-0:10", true, 441000, 10000, 80000, cli::TimeArg::FromEnd},
        {"+100", true, 100, 2, 100, cli::TimeArg::FromSkip},
        {"9999999999999999999", false, 9999999999999999999ull, 226757369614512471ull, 9999999999999999999ull,
         cli::TimeArg::FromStart},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const cli::TimeArg t = cli::parse_time_arg("--skip", c.text, c.sign);
        EXPECT_EQ(t.to_blocks(44100), c.blocks_at_44100);
        EXPECT_EQ(t.to_ms(44100), c.ms_at_44100);
        EXPECT_EQ(t.to_blocks(8000), c.blocks_at_8000);
        EXPECT_EQ(t.anchor, c.anchor);
    }
}

TEST(TimeArg, WhatIsNoTimeIsAUsageErrorNamingTheOption)
{
    struct Case {
        const char *text;
        bool sign;
    } cases[] = {
        {"", false},        {"s", false},        {"12x", false},    {"1.5", false},   {"0:60", false},
        {"0:5:00", false},  {":30", false},      {"1:", false},     {"1:02.", false}, {"1:02.5s", false},
        {"-5", false},      {"+5", false},       {"--5", true},     {"0:100", false}, {"0:01.1234567890", false},
        {"99999999999999999999", false}, {"1:-5", false}, {" 5", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            cli::parse_time_arg("--until", c.text, c.sign);
            ADD_FAILURE() << "taken";
        } catch (const cli::UsageError &e) {
            EXPECT_NE(e.message.find("--until"), std::string::npos) << e.message;
            EXPECT_NE(e.message.find(std::string("'") + c.text + "'"), std::string::npos) << e.message;
        }
    }
}

// ---- play: seeks land on their target block ----

// After `--seek-at T:TARGET` the output holds what played up to the chunk
// that reached T, then decode's PCM from the target block on, and the trace
// shows the flush to that block's time in whole milliseconds.
TEST(PlaySeekLanding, TheFirstPcmAfterASeekIsDecodesFromTheTargetBlock)
{
    struct Case {
        const char *name;
        int64_t at, target_ms;
        uint64_t block; // where the seek lands
        int flush_ms;
    } cases[] = {
        {"at a frame's start", 100, 500, 22050, 500},
        {"inside a frame", 100, 333, 14685, 332},
        {"in the last frame", 100, 800, 35280, 800},
        {"at the last block", 100, 860, 37926, 860},
        {"back, inside the first frame", 600, 50, 2205, 50},
        {"back to the start", 600, 0, 0, 0},
    };
    const std::string dir = temp_dir();
    for (const char *level : kLevels) {
        SCOPED_TRACE(std::string("level ") + level);
        const Image m = Image::make(level);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            RunResult r = host({"play", m.ape, "-f", "-o", dir + "/s.wav", "--trace", "--seek-at",
                                std::to_string(c.at) + ":" + std::to_string(c.target_ms)});
            ASSERT_EQ(r.status, 0) << r.err;
            Bytes expect = m.blocks(0, Image::landing(c.at));
            const Bytes after = m.blocks(c.block, Image::total);
            expect.insert(expect.end(), after.begin(), after.end());
            const Bytes got = wav_data(read_file(dir + "/s.wav"));
            EXPECT_EQ(got.size() / 4, expect.size() / 4) << "blocks";
            EXPECT_TRUE(got == expect);
            EXPECT_NE(r.err.find("output: flush to " + std::to_string(c.flush_ms) + " ms\n"), std::string::npos)
                << r.err;
        }
    }
}

// A mono file lands the same way: a block is one sample there.
TEST(PlaySeekLanding, OneChannel)
{
    const Image m = Image::make("3000", 1);
    const std::string dir = temp_dir();
    RunResult r = host({"play", m.ape, "-o", dir + "/s.wav", "--trace", "--seek-at", "100:333"});
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes expect = m.blocks(0, Image::landing(100));
    const Bytes after = m.blocks(14685, Image::total);
    expect.insert(expect.end(), after.begin(), after.end());
    EXPECT_TRUE(wav_data(read_file(dir + "/s.wav")) == expect);
}

// A target at or past the last block ends the playback there: nothing more
// is written, and the clock is flushed to the end.
TEST(PlaySeekLanding, AtOrPastTheEndTheOutputEnds)
{
    const Image m = Image::make("2000");
    const std::string dir = temp_dir();
    for (const char *target : {"861", "100000"}) {
        SCOPED_TRACE(target);
        RunResult r = host({"play", m.ape, "-f", "-o", dir + "/s.wav", "--trace", "--seek-at",
                            std::string("100:") + target});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(wav_data(read_file(dir + "/s.wav")) == m.blocks(0, Image::landing(100)));
        const size_t flush = r.err.find("output: flush to 860 ms\n");
        EXPECT_NE(flush, std::string::npos) << r.err;
        EXPECT_NE(r.err.find("output: close", flush), std::string::npos) << r.err;
    }
}

// --start is a seek as the output opens: the output holds decode's PCM from
// the first block of the start's millisecond.
TEST(PlayStart, PlaysFromTheStartsBlock)
{
    struct Case {
        const char *start;
        uint64_t block;
        int flush_ms;
    } cases[] = {
        {"0:00.5", 22050, 500},
        {"0:00.333", 14685, 332},
        {"22050s", 22050, 500},
        {"22050", 22050, 500},
        // 14,685 blocks is 332.99 ms: the seek to 332 ms lands on the block
        // that millisecond falls in, 14,641, at 331.99 ms.
        {"14685s", 14641, 331},
        {"0:00.860", 37926, 860},
        {"0:00", 0, 0},
    };
    const std::string dir = temp_dir();
    for (const char *level : {"1000", "5000"}) {
        SCOPED_TRACE(std::string("level ") + level);
        const Image m = Image::make(level);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.start);
            RunResult r = host({"play", m.ape, "-f", "-o", dir + "/s.wav", "--trace", "--start", c.start});
            ASSERT_EQ(r.status, 0) << r.err;
            const Bytes got = wav_data(read_file(dir + "/s.wav"));
            EXPECT_EQ(got.size() / 4, Image::total - c.block) << "blocks";
            EXPECT_TRUE(got == m.blocks(c.block, Image::total));
            const size_t flush = r.err.find("output: flush to " + std::to_string(c.flush_ms) + " ms\n");
            EXPECT_NE(flush, std::string::npos) << r.err;
            EXPECT_LT(r.err.find("output: open"), flush) << r.err;
        }
    }
}

// Transport times count from where --start put the output.
TEST(PlayStart, ScriptedTimesCountFromTheStart)
{
    const Image m = Image::make("2000");
    const std::string dir = temp_dir();
    RunResult r = host({"play", m.ape, "-o", dir + "/s.wav", "--trace", "--start", "0:00.5", "--stop-at", "600"});
    ASSERT_EQ(r.status, 0) << r.err;
    // From block 22,050 (frame 2's start): 4,608 blocks reach 604 ms, and a
    // stop lets one more chunk through.
    EXPECT_TRUE(wav_data(read_file(dir + "/s.wav")) == m.blocks(22050, 22050 + 2 * 4608));
    EXPECT_NE(r.err.find("control: stop (at 600 ms)"), std::string::npos) << r.err;
}

TEST(PlayStart, PastTheEndWritesNothingAndABadTimeIsAUsageError)
{
    const Image m = Image::make("2000");
    const std::string dir = temp_dir();
    RunResult r = host({"play", m.ape, "-o", dir + "/s.wav", "--start", "5:00"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wav_data(read_file(dir + "/s.wav")).empty());
    r = host({"play", m.ape, "--null", "--start", "-0:05"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--start takes"), std::string::npos) << r.err;
}

// ---- decode: --skip and --until ----

// What decode writes of a range is the whole decode's PCM of those blocks,
// and its WAV header announces exactly them.
TEST(DecodeRange, WritesJustTheRangeToTheBlock)
{
    struct Case {
        std::vector<std::string> args;
        uint64_t from, to;
    } cases[] = {
        {{"--skip", "0:00.5"}, 22050, Image::total},
        {{"--skip", "14685s", "--until", "35280"}, 14685, 35280},
        {{"--skip", "0:00.333", "--until", "0:00.8"}, 14685, 35280},
        {{"--until", "-0:00.1"}, 0, Image::total - 4410},
        {{"--until", "-1"}, 0, Image::total - 1},
        {{"--skip", "100", "--until", "+0:00.01"}, 100, 541},
        {{"--skip", "37926"}, 37926, Image::total},
        {{"--until", "1"}, 0, 1},
        {{"--skip", "11024", "--until", "11026"}, 11024, 11026}, // across a frame's end
        {{"--until", "0:00.860"}, 0, 37926},
    };
    const std::string dir = temp_dir();
    for (const char *level : kLevels) {
        SCOPED_TRACE(std::string("level ") + level);
        const Image m = Image::make(level);
        for (const Case &c : cases) {
            std::string what;
            for (auto &a : c.args)
                what += a + " ";
            SCOPED_TRACE(what);
            for (const char *jobs : {"1", "4"}) {
                SCOPED_TRACE(std::string("-j ") + jobs);
                std::vector<std::string> args = {"decode", m.ape, "-f", "-j", jobs, "-o", dir + "/r.wav"};
                args.insert(args.end(), c.args.begin(), c.args.end());
                RunResult r = host(args);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                const Bytes wav = read_file(dir + "/r.wav");
                ASSERT_GE(wav.size(), 44u);
                EXPECT_EQ(le32_at(wav, 40), (c.to - c.from) * 4) << "the header's data size";
                EXPECT_EQ(wav.size() - 44, (c.to - c.from) * 4);
                EXPECT_TRUE(wav_data(wav) == m.blocks(c.from, c.to));
            }
        }
    }
}

TEST(DecodeRange, RawAndStandardOutput)
{
    const Image m = Image::make("3000");
    const std::string dir = temp_dir();
    RunResult r = host({"decode", m.ape, "--raw", "--skip", "0:00.25", "--until", "0:00.75", "-o", dir + "/r.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir + "/r.raw") == m.blocks(11025, 33075));
    r = host({"decode", m.ape, "--skip", "0:00.25", "--until", "0:00.75", "-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes piped(r.out.begin(), r.out.end());
    EXPECT_TRUE(wav_data(piped) == m.blocks(11025, 33075));
}

// A range outside the file, or an empty one, is said; the file fails and no
// output is left. A range in the wrong syntax is a usage error.
TEST(DecodeRange, RangesThatNameNoBlocksOfTheFile)
{
    const Image m = Image::make("2000");
    const std::string dir = temp_dir();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"--skip", "37927"}, 1, "--skip is at block 37927, at or past the end (37927 blocks)"},
        {{"--skip", "2:00"}, 1, "at or past the end"},
        {{"--until", "37928"}, 1, "--until is at block 37928, past the end (37927 blocks)"},
        {{"--skip", "500", "--until", "500"}, 1, "--until (block 500) is not after --skip (block 500)"},
        {{"--skip", "500", "--until", "-0:01"}, 1, "is not after --skip"},
        {{"--until", "+5"}, 2, "counts from --skip, which is not given"},
        {{"--skip", "-5"}, 2, "--skip takes a block count"},
        {{"--skip", "0:75"}, 2, "--skip takes a block count"},
        {{"--until", "soon"}, 2, "--until takes a block count"},
    };
    for (const Case &c : cases) {
        std::string what;
        for (auto &a : c.args)
            what += a + " ";
        SCOPED_TRACE(what);
        std::vector<std::string> args = {"decode", m.ape, "-o", dir + "/r.wav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = host(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(listing(dir), "") << "an output was left";
    }
}

// Decoding stops at --until: damage after it is neither reached nor said,
// while damage inside the range fails the file as a whole decode would.
TEST(DecodeRange, StopsAtUntil)
{
    const Image m = Image::make("2000");
    const std::string dir = temp_dir();
    Bytes damaged = read_file(m.ape);
    // Inside the last frame (33,075 on), whose stream then runs out in its
    // second chunk, from block 37,683.
    damaged[damaged.size() - 200] ^= 0x55;
    write_file(dir + "/d.ape", damaged);
    ASSERT_EQ(host({"verify", dir + "/d.ape"}).status, 1) << "the damage is not seen";
    RunResult r = host({"decode", dir + "/d.ape", "--until", "0:00.75", "-o", dir + "/a.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(wav_data(read_file(dir + "/a.wav")) == m.blocks(0, 33075));
    r = host({"decode", dir + "/d.ape", "--skip", "0:00.5", "--until", "-1", "-o", dir + "/b.wav"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("frame 4: the bit stream ran out"), std::string::npos) << "the last of 4, counted from 1: "
                                                                                 << r.err;
}

// In a file with a frame that gives no blocks (its stream runs out at once),
// the range is still that of the file's blocks: the ones after the frame
// keep their places, and the damage is said.
TEST(DecodeRange, BlocksAfterADamagedFrameKeepTheirPlaces)
{
    const Image m = Image::make("2000");
    const std::string dir = temp_dir();
    RunResult ins = host({"inspect", m.ape, "--frames"});
    ASSERT_EQ(ins.status, 0) << ins.err;
    // "         1        13332     11025     13452    3": index, pos, blocks, size, skip.
    long long pos = -1, size = 0, skip = 0;
    std::istringstream lines(ins.out);
    for (std::string line; std::getline(lines, line);) {
        long long index, blocks;
        if (sscanf(line.c_str(), " %lld %lld %lld %lld %lld", &index, &pos, &blocks, &size, &skip) == 5 && index == 1)
            break;
        pos = -1;
    }
    ASSERT_GE(pos, 0) << ins.out;
    Bytes damaged = read_file(m.ape);
    for (long long i = pos + skip + 64; i < pos + size - 8; i++)
        damaged[(size_t) i] = 0;
    write_file(dir + "/d.ape", damaged);
    RunResult v = host({"verify", dir + "/d.ape"});
    // Index 1 of the table is the second frame.
    ASSERT_NE(v.out.find("the bit stream of frame 2 ran out"), std::string::npos) << v.out;

    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<uint64_t, uint64_t>> written;
    } cases[] = {
        {{"--skip", "0:00.5"}, {{22050, Image::total}}},
        {{"--skip", "0:00.1", "--until", "0:00.6"}, {{4410, 11025}, {22050, 26460}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"decode", dir + "/d.ape", "-f", "-o", dir + "/r.wav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = host(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("frame 2: the bit stream ran out"), std::string::npos) << r.err;
        Bytes expect;
        for (auto &w : c.written) {
            Bytes part = m.blocks(w.first, w.second);
            expect.insert(expect.end(), part.begin(), part.end());
        }
        EXPECT_TRUE(wav_data(read_file(dir + "/r.wav")) == expect);
    }
}

// Help names the options.
TEST(DecodeRange, HelpTellsOfTheOptions)
{
    RunResult d = host({"decode", "--help"});
    EXPECT_NE(d.out.find("--skip TIME"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("--until TIME"), std::string::npos) << d.out;
    RunResult p = host({"play", "--help"});
    EXPECT_NE(p.out.find("--start TIME"), std::string::npos) << p.out;
}
