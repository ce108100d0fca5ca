// SPDX-License-Identifier: BSD-2-Clause
// decode and verify with many jobs: frames decoded side by side give the
// output, the messages and the exit status of one frame after the other,
// for whole files and for files cut short, damaged, or with frames the
// decoder refuses.
#include "support/support.h"

#include <cstring>

using namespace testing_support;

namespace {

struct Outcome {
    int status;
    std::string out, err;
    Bytes written;
};

Outcome host(std::vector<std::string> args, const std::string &written = "")
{
    args.insert(args.begin(), host_program());
    RunResult r = run(args);
    Outcome o{r.status, r.out, r.err, {}};
    if (!written.empty())
        o.written = read_file(written);
    return o;
}

// The output with the time a run took (verify's summary) left out.
std::string untimed(const std::string &out)
{
    const size_t in = out.rfind(" of audio in ");
    const size_t end = in == std::string::npos ? in : out.find(" s\n", in);
    return end == std::string::npos ? out : out.substr(0, in) + out.substr(end);
}

void expect_same(const Outcome &one, const Outcome &many, const std::string &what)
{
    EXPECT_EQ(many.status, one.status) << what;
    EXPECT_EQ(untimed(many.out), untimed(one.out)) << what;
    EXPECT_EQ(many.err, one.err) << what;
    EXPECT_TRUE(many.written == one.written) << what << ": the output differs";
}

uint32_t le32(const Bytes &b, size_t at)
{
    return (uint32_t) b[at] | (uint32_t) b[at + 1] << 8 | (uint32_t) b[at + 2] << 16 | (uint32_t) b[at + 3] << 24;
}

// Where the seek table of a file in the descriptor layout starts: after the
// descriptor and the header, whose lengths the descriptor gives.
size_t seek_table_at(const Bytes &b) { return le32(b, 8) + le32(b, 12); }

// Files of many frames, then the same cut, damaged, and with a frame the
// decoder refuses; the real files as well when they are there.
std::vector<std::string> inputs(const std::string &dir)
{
    std::vector<std::string> files;
    auto make = [&](const std::string &name, std::vector<std::string> opts) {
        std::vector<std::string> argv = {bin("apegen")};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.insert(argv.end(), {"-o", dir + "/" + name});
        RunResult r = run(argv);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        files.push_back(dir + "/" + name);
        return read_file(dir + "/" + name);
    };
    Bytes many = make("many.ape", {"--signal", "music", "--blocks", "90001", "--blocks-per-frame", "4001",
                                   "--level", "3000", "--silent-frame", "4", "--pseudo-stereo-frame", "7"});
    make("mono.ape", {"--signal", "sweep", "--channels", "1", "--blocks", "50000", "--blocks-per-frame", "3000",
                      "--level", "5000"});
    make("old.ape", {"--signal", "music", "--version", "3970", "--blocks", "30000", "--level", "4000"});
    make("noise.ape", {"--signal", "noise", "--blocks", "30004", "--blocks-per-frame", "3000", "--silent-frame",
                       "10", "--level", "1000"});

    auto variant = [&](const std::string &name, Bytes b) {
        write_file(dir + "/" + name, b);
        files.push_back(dir + "/" + name);
    };
    const size_t table = seek_table_at(many);
    const uint32_t frame5 = le32(many, table + 4 * 5), frame6 = le32(many, table + 4 * 6);
    // Cut inside frame 5, at its very end, and inside the last frame.
    variant("cut-inside.ape", Bytes(many.begin(), many.begin() + (frame5 + frame6) / 2));
    variant("cut-at-end.ape", Bytes(many.begin(), many.begin() + frame6));
    variant("cut-last.ape", Bytes(many.begin(), many.end() - 40));
    // Bits flipped in frames 2 and 9: wrong samples, or a stream that runs
    // out before its last value.
    Bytes damaged = many;
    const uint32_t frame2 = le32(many, table + 4 * 2), frame9 = le32(many, table + 4 * 9);
    for (uint32_t at : {frame2 + 40, frame2 + 41, frame9 + 30})
        damaged[at] ^= 0x5A;
    variant("damaged.ape", damaged);
    // Frame 3 ends 4 bytes after it starts: its packet is too short for a
    // frame header, and the frame after it decodes frame 3's bytes.
    Bytes refused = many;
    const uint32_t frame4 = le32(many, table + 4 * 3) + 4;
    for (int k = 0; k < 4; k++)
        refused[table + 4 * 4 + k] = (uint8_t) (frame4 >> (8 * k));
    variant("refused.ape", refused);

    if (!fixtures_dir().empty())
        for (const std::string &f : fixture_files())
            files.push_back(fixtures_dir() + "/" + f);
    return files;
}

TEST(ParallelDecode, VerifyGivesWhatOneJobGives)
{
    const std::string dir = temp_dir();
    std::vector<std::string> files = inputs(dir);
    std::vector<std::string> args = {"verify", "-j", "1"};
    args.insert(args.end(), files.begin(), files.end());
    Outcome one = host(args);
    // Every kind of line is among them.
    for (const char *line : {": OK (", "; CRC mismatch in frame", ": cut short: frame",
                             ": the decoder refused frame 4", ": the bit stream of frame"})
        EXPECT_NE(one.out.find(line), std::string::npos) << line << " in\n" << one.out;
    for (const char *jobs : {"2", "7", "32"}) {
        args[2] = jobs;
        expect_same(one, host(args), std::string("verify -j ") + jobs);
    }
    // The default, one job for each processor.
    args.erase(args.begin() + 1, args.begin() + 3);
    expect_same(one, host(args), "verify");
}

TEST(ParallelDecode, DecodeWritesWhatOneJobWrites)
{
    const std::string dir = temp_dir();
    for (const std::string &in : inputs(dir)) {
        SCOPED_TRACE(in);
        const std::string out = dir + "/out.wav";
        Outcome one = host({"decode", "-f", "-j", "1", in, "-o", out}, out);
        for (const char *jobs : {"3", "16"})
            expect_same(one, host({"decode", "-f", "--jobs", jobs, in, "-o", out}, out),
                        std::string("decode -j ") + jobs);
        Outcome raw_one = host({"decode", "-j", "1", in, "-o", "-", "--raw"});
        Outcome raw_many = host({"decode", "-j", "5", in, "-o", "-", "--raw"});
        EXPECT_EQ(raw_many.status, raw_one.status);
        EXPECT_EQ(raw_many.out, raw_one.out) << "raw PCM on standard output differs";
        EXPECT_EQ(raw_many.err, raw_one.err);
        // Silence in place of what a damaged frame lacks, taken in order too.
        Outcome filled_one = host({"decode", "--allow-damaged", "-j", "1", in, "-o", "-", "--raw"});
        Outcome filled_many = host({"decode", "--allow-damaged", "-j", "6", in, "-o", "-", "--raw"});
        EXPECT_EQ(filled_many.status, filled_one.status);
        EXPECT_TRUE(filled_many.out == filled_one.out) << "raw PCM with damage allowed differs";
        EXPECT_EQ(filled_many.err, filled_one.err);
        EXPECT_EQ(filled_one.out.size() == raw_one.out.size(), filled_one.err.find("of silence") == std::string::npos)
            << "silence is said exactly when the output grows by it: " << filled_one.err;
    }
}

// Each worker thread takes address space of its own (its stack): where a
// limit leaves no room for as many as asked for, fewer do the work, or the
// calling thread alone, and the result is the same, rather than an abort.
TEST(ParallelDecode, WorkersThatCannotBeHadLeaveTheWorkToFewer)
{
    if (sanitized())
        GTEST_SKIP() << "sanitizers need more address space than the limit leaves";
    const std::string dir = temp_dir();
    const std::string in = dir + "/many.ape";
    RunResult made = run({bin("apegen"), "--signal", "music", "--blocks", "60000", "--blocks-per-frame", "4000",
                          "-o", in});
    ASSERT_EQ(made.status, 0) << made.err;
    auto verify = [&](const char *jobs, uint64_t limit) {
        RunLimits l;
        l.address_space_bytes = limit;
        return run({host_program(), "verify", "-j", jobs, in}, "", l);
    };
    // The least address space, to a MiB, in which one job verifies the file.
    uint64_t lo = 1u << 20, hi = 16384ull << 20;
    ASSERT_EQ(verify("1", hi).status, 0);
    while (hi - lo > (1u << 20)) {
        const uint64_t mid = (lo + hi) / 2;
        (verify("1", mid).status == 0 ? hi : lo) = mid;
    }
    // 64 workers would need 64 stacks of several MiB each.
    const uint64_t limit = hi + (16u << 20);
    RunResult one = verify("1", 0);
    RunResult many = verify("64", limit);
    EXPECT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(many.out, one.out);
    RunLimits l;
    l.address_space_bytes = limit;
    RunResult raw_one = run({host_program(), "decode", "-j", "1", in, "-o", "-", "--raw"});
    RunResult raw_many = run({host_program(), "decode", "-j", "64", in, "-o", "-", "--raw"}, "", l);
    EXPECT_EQ(raw_many.status, 0) << raw_many.err;
    EXPECT_TRUE(raw_many.out == raw_one.out) << "the PCM differs";
}

// Frames long enough that many jobs' decoders, and the PCM done ahead of
// the taker, would pass the ceiling of what is in flight: the decoders give
// up their buffers after each frame and the pool its buffers to the frames
// that need the room; the output is that of one job, within the memory
// bound.
TEST(ParallelDecode, LongFramesAtManyJobsGiveWhatOneJobGivesWithinTheBound)
{
    const std::string dir = temp_dir();
    const std::string in = dir + "/long.ape";
    // Noise hardly compresses: packets of about 1.2 MB beside 1.2 MB of PCM
    // (the last frame, shorter, silent: a reader allows it no more bytes
    // than its PCM).
    RunResult made = run({bin("apegen"), "--signal", "noise", "--version", "3970", "--level", "1000", "--blocks",
                          std::to_string(294912 * 5 + 100000), "--silent-frame", "5", "-o", in});
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult one = run({host_program(), "decode", "-j", "1", in, "-o", "-", "--raw"});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(one.out.size(), (294912u * 5 + 100000) * 4);
    for (const char *jobs : {"2", "5", "32"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        RunResult many = run({host_program(), "decode", "-j", jobs, in, "-o", "-", "--raw"});
        EXPECT_EQ(many.status, 0) << many.err;
        EXPECT_TRUE(many.out == one.out) << "the PCM differs";
        if (!sanitized()) {
            EXPECT_LE(many.max_rss_kib, 64 * 1024) << "peak resident memory";
        }
        RunResult checked = run({host_program(), "verify", "-j", jobs, in, in, in});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
}

// What the decoder reports of a frame is said once, naming the file and the
// frame, however many jobs decode it; the player's bare message is not the
// command line's.
TEST(ParallelDecode, TheDecodersReportIsSaidOnceAFrameNamingFileAndFrame)
{
    const std::string dir = temp_dir();
    const std::string in = dir + "/twice.ape";
    RunResult made = run({bin("apegen"), "--signal", "music", "--blocks", "30000", "--blocks-per-frame", "10000",
                          "-o", in});
    ASSERT_EQ(made.status, 0) << made.err;
    // The first two frames announce 20,000 blocks and hold 10,000: each
    // runs out in the chunk that reaches past them (blocks 9216 on); the
    // third is whole. Frames are counted from 1 in what is said.
    Bytes b = read_file(in);
    const size_t header = le32(b, 8);
    for (int k = 0; k < 4; k++)
        b[header + 4 + (size_t) k] = (uint8_t) (20000u >> (8 * k));
    write_file(in, b);
    const std::string said = "orvane-host: " + in + ": frame 1: the bit stream ran out after 9216 of its 20000 blocks\n" +
                             "orvane-host: " + in + ": frame 2: the bit stream ran out after 9216 of its 20000 blocks\n";
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        Outcome v = host({"verify", "-j", jobs, in});
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.out, in + ": the bit stream of frames 1, 2 ran out; CRC mismatch in frames 1, 2\n");
        EXPECT_EQ(v.err, said);
        Outcome d = host({"decode", "-j", jobs, "-f", in, "-o", dir + "/twice.wav"});
        EXPECT_EQ(d.status, 1);
        EXPECT_EQ(d.err.substr(0, said.size()), said);
        EXPECT_EQ(d.err.find("ape: error decoding frame"), std::string::npos) << d.err;
    }
}

TEST(ParallelDecode, JobsMustBeAWholeNumberFromOne)
{
    for (const char *bad : {"0", "-2", "x", "", "3x", "1025"}) {
        SCOPED_TRACE(bad);
        for (const char *verb : {"decode", "verify"}) {
            Outcome o = host({verb, "-j", bad, "some.ape"});
            EXPECT_EQ(o.status, 2);
            EXPECT_NE(o.err.find("-j"), std::string::npos) << o.err;
        }
    }
}

} // namespace
