// SPDX-License-Identifier: BSD-2-Clause
// A damaged frame with damage allowed, through decode and convert: the frame
// gives exactly the blocks it announces (what decoded, then silence), so every
// later sample stays where the undamaged file has it; the FLAC file, read back
// by Debian's flac, holds the same; the silence is counted in the lines.
#include "support/support.h"

#include <cstdlib>
#include <cstring>
#include <functional>

using namespace testing_support;

namespace {

RunResult host(std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/timeout", "300", host_program()});
    return run(args);
}

uint32_t le32(const Bytes &b, size_t at)
{
    return (uint32_t) b[at] | (uint32_t) b[at + 1] << 8 | (uint32_t) b[at + 2] << 16 | (uint32_t) b[at + 3] << 24;
}

void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        b[at + (size_t) k] = (uint8_t) (v >> (8 * k));
}

const uint32_t kPerFrame = 10000, kBlocks = 45000, kFrames = 5;

// A file in the descriptor layout, its frames on the 4-byte grid, and where
// each frame starts.
struct Whole {
    std::string dir, path;
    Bytes file, pcm;
    std::vector<uint32_t> starts;
    size_t table = 0;

    Whole()
    {
        dir = temp_dir();
        path = dir + "/whole.ape";
        RunResult r = run({bin("apegen"), "--signal", "music", "--blocks", std::to_string(kBlocks),
                           "--blocks-per-frame", std::to_string(kPerFrame), "--aligned", "-o", path});
        EXPECT_EQ(r.status, 0) << r.err;
        file = read_file(path);
        table = le32(file, 8) + le32(file, 12);
        for (uint32_t i = 0; i < kFrames; i++)
            starts.push_back(le32(file, table + 4 * i));
        RunResult d = host({"decode", "--raw", path, "-o", dir + "/whole.raw"});
        EXPECT_EQ(d.status, 0) << d.err;
        pcm = read_file(dir + "/whole.raw");
    }
    uint32_t end_of(uint32_t i) const { return i + 1 < kFrames ? starts[i + 1] : (uint32_t) file.size(); }

    // The k bytes at `at` taken out (a multiple of 4, so that the frames
    // after stay on the grid), the seek table and the audio's length
    // following.
    static void remove(Bytes &b, size_t at, uint32_t k)
    {
        const size_t table = le32(b, 8) + le32(b, 12);
        for (uint32_t i = 0; i < kFrames; i++)
            if (le32(b, table + 4 * i) > at)
                put32(b, table + 4 * i, le32(b, table + 4 * i) - k);
        put32(b, 24, le32(b, 24) - k);
        b.erase(b.begin() + (long) at, b.begin() + (long) (at + k));
    }
};

const Whole &whole()
{
    static Whole w;
    return w;
}

// Block `n` of interleaved stereo PCM.
bool same_blocks(const Bytes &a, const Bytes &b, uint64_t from, uint64_t to)
{
    return a.size() >= to * 4 && b.size() >= to * 4 && memcmp(a.data() + from * 4, b.data() + from * 4, (to - from) * 4) == 0;
}

bool silent_blocks(const Bytes &a, uint64_t from, uint64_t to)
{
    if (a.size() < to * 4)
        return false;
    for (uint64_t i = from * 4; i < to * 4; i++)
        if (a[i])
            return false;
    return true;
}

Bytes flac_pcm(const std::string &flac)
{
    const std::string out = flac + ".raw";
    RunResult r = run({"/usr/bin/flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
                       "-o", out, flac});
    EXPECT_EQ(r.status, 0) << flac << ": " << r.err;
    return read_file(out);
}

enum Lack { NONE, TAIL, ALL };

TEST(DamagedFrames, AFrameThatFailsGivesItsAnnouncedBlocksAndLaterSamplesStayInPlace)
{
    const Whole &w = whole();
    ASSERT_EQ(w.pcm.size(), (size_t) kBlocks * 4);
    struct Case {
        const char *what;
        uint32_t frame; // the damaged frame's index
        Lack lack;      // what of it is silence
        const char *verify; // verify's words of it ("" where not checked here)
        std::function<void(Bytes &)> spoil;
    } cases[] = {
        {"the stream runs out in a middle frame", 2, TAIL, "the bit stream of frame 3 ran out",
         [&](Bytes &b) {
             const uint32_t half = (w.end_of(2) - w.starts[2]) / 8 * 4;
             Whole::remove(b, w.end_of(2) - half, half);
         }},
        {"a CRC that does not match, the frame whole", 2, NONE, "CRC mismatch in frame 3",
         [&](Bytes &b) { b[w.starts[2]] ^= 0x01; }},
        {"a packet the decoder refuses", 1, ALL, "the decoder refused frame 2",
         [&](Bytes &b) { Whole::remove(b, w.starts[1] + 4, w.end_of(1) - w.starts[1] - 4); }},
        {"a damaged last frame", 4, TAIL, "",
         [&](Bytes &b) {
             const uint32_t mid = (w.starts[4] + w.end_of(4)) / 2;
             for (uint32_t at = mid; at < mid + 3; at++)
                 b[at] ^= 0x5A;
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Bytes spoilt = w.file;
        k.spoil(spoilt);
        const std::string in = w.dir + "/" + std::to_string(&k - cases) + ".ape";
        write_file(in, spoilt);
        RunResult v = host({"verify", in});
        EXPECT_EQ(v.status, 1) << v.out;
        if (*k.verify) {
            EXPECT_NE(v.out.find(k.verify), std::string::npos) << v.out;
        }

        // Where the frame's stream ran out, from the line that says so.
        const uint64_t first = (uint64_t) k.frame * kPerFrame;
        const uint64_t end = std::min<uint64_t>(first + kPerFrame, kBlocks);
        uint64_t decoded = end - first;
        if (k.lack == ALL)
            decoded = 0;
        if (k.lack == TAIL) {
            const std::string said = "frame " + std::to_string(k.frame + 1) + ": the bit stream ran out after ";
            const size_t at = v.err.find(said);
            ASSERT_NE(at, std::string::npos) << v.err;
            char *rest = nullptr;
            decoded = strtoull(v.err.c_str() + at + said.size(), &rest, 10);
            EXPECT_EQ(std::string(rest, strcspn(rest, "\n")), " of its " + std::to_string(end - first) + " blocks")
                << v.err;
            ASSERT_LT(decoded, end - first);
        }
        const uint64_t silence = end - first - decoded;

        const std::string raw = in + ".raw";
        RunResult d = host({"decode", "--raw", "--allow-damaged", in, "-o", raw});
        EXPECT_EQ(d.status, 1) << "the damage is still said";
        const Bytes pcm = read_file(raw);
        EXPECT_EQ(pcm.size(), (size_t) kBlocks * 4) << "every block the frames announce";
        EXPECT_TRUE(same_blocks(pcm, w.pcm, 0, first + decoded)) << "what decoded";
        EXPECT_TRUE(silent_blocks(pcm, first + decoded, end)) << "then silence";
        EXPECT_TRUE(same_blocks(pcm, w.pcm, end, kBlocks)) << "every later sample where the whole file has it";
        if (silence) {
            EXPECT_NE(d.err.find(in + ": " + std::to_string(silence) + " blocks ("), std::string::npos) << d.err;
        } else {
            EXPECT_EQ(d.err.find("of silence"), std::string::npos) << d.err;
        }

        // Without --allow-damaged decode gives what decoded, the frame short.
        RunResult shortened = host({"decode", "--raw", "-f", in, "-o", raw});
        EXPECT_EQ(shortened.status, 1);
        EXPECT_EQ(read_file(raw).size(), (size_t) (kBlocks - silence) * 4);

        const std::string flac = w.dir + "/" + std::to_string(&k - cases) + ".flac";
        RunResult refused = host({"convert", in});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("not converted: damaged ("), std::string::npos) << refused.err;
        RunResult c = host({"convert", "--allow-damaged", in});
        EXPECT_EQ(c.status, 1) << c.out << c.err;
        EXPECT_TRUE(flac_pcm(flac) == pcm) << "the FLAC file holds what decode gives";
        char secs[32];
        snprintf(secs, sizeof secs, "%.3f s", (double) silence / 44100);
        EXPECT_NE(c.out.find("(1 with damage allowed, " + std::to_string(silence) + (silence == 1 ? " block" : " blocks") +
                             " or " + secs + " of silence in them)"),
                  std::string::npos)
            << c.out;
        if (silence) {
            EXPECT_NE(c.out.find("; " + std::to_string(silence) + " blocks (" + std::string(secs) +
                                 ") of silence in place of what did not decode"),
                      std::string::npos)
                << c.out;
        }
    }
}

// A file cut short: the frame it is cut in gives what it holds and then
// silence to its announced end; the frames past the end are not there, and
// the line says how many blocks that is.
TEST(DamagedFrames, ACutFileIsConvertedAsFarAsItGoes)
{
    const Whole &w = whole();
    const std::string in = w.dir + "/cut.ape";
    write_file(in, Bytes(w.file.begin(), w.file.begin() + (w.starts[3] + w.starts[4]) / 2));
    RunResult c = host({"convert", "--allow-damaged", in});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.out.find("cut short: frame 4 of 5 reaches past the end of the file"), std::string::npos) << c.out;
    const Bytes pcm = flac_pcm(w.dir + "/cut.flac");
    ASSERT_EQ(pcm.size(), (size_t) 4 * kPerFrame * 4) << "frames 1 to 4, the 4th filled";
    EXPECT_TRUE(same_blocks(pcm, w.pcm, 0, 3 * kPerFrame));
    EXPECT_NE(c.out.find("; the last 5000 blocks (0.113 s), past the end of the file, are not there"), std::string::npos)
        << c.out;
}

// Frames are counted from 1 in what people read, and the nouns agree with
// the counts; verify's JSON keeps the indexes, from 0.
TEST(DamagedFrames, FrameNumbersCountFromOneAndPluralsAgree)
{
    const Whole &w = whole();
    auto flip = [&](std::vector<uint32_t> frames) {
        Bytes b = w.file;
        for (uint32_t i : frames)
            b[w.starts[i]] ^= 0x01; // the CRC word: the audio is whole
        return b;
    };
    const std::string one = w.dir + "/one.ape";
    RunResult made = run({bin("apegen"), "--blocks", "1000", "-o", one});
    ASSERT_EQ(made.status, 0) << made.err;
    struct Case {
        const char *what;
        Bytes file;
        const char *says;
        const char *json_mismatch;
    } cases[] = {
        {"one frame", read_file(one), "OK (1 frame)", "[]"},
        {"five frames", w.file, "OK (5 frames)", "[]"},
        {"one CRC mismatch", flip({2}), "CRC mismatch in frame 3", "[2]"},
        {"two CRC mismatches", flip({0, 4}), "CRC mismatch in frames 1, 5", "[0, 4]"},
        {"cut in the last frame", Bytes(w.file.begin(), w.file.end() - 8),
         "cut short: frame 5 of 5 reaches past the end of the file", "[]"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string in = w.dir + "/plural.ape";
        write_file(in, k.file);
        RunResult v = host({"verify", in});
        EXPECT_EQ(v.out, in + ": " + k.says + "\n");
        RunResult j = host({"verify", "--json", in});
        EXPECT_NE(j.out.find(std::string("\"crc_mismatch\": ") + k.json_mismatch), std::string::npos) << j.out;
    }
}

} // namespace
