// SPDX-License-Identifier: BSD-2-Clause
// Every refusal of the container reader and of the decoder, with its reason:
// each crafted file is refused for the reason meant, the reason is the
// plug-in's text for it, and the command line says the same words.
#include "support/apetag.h"

#include <cstring>
#include <functional>
#include <set>

using namespace testing_support;

namespace {

// Offsets of the descriptor layout's fields.
enum : size_t {
    // The offsets count from the first byte of the file, so they fit a file with nothing ahead of
    // its descriptor. The seek table at 76 holds 4-byte entries, which puts the second frame's
    // entry at SEEK_TABLE + 4.
    SEEK_TABLE_LENGTH = 16,
    WAV_HEADER_LENGTH = 20,
    COMPRESSION = 52,
    BLOCKS_PER_FRAME = 56,
    TOTAL_FRAMES = 64,
    BITS = 68,
    CHANNELS = 70,
    SAMPLE_RATE = 72,
    SEEK_TABLE = 76,
};

// Overwrites two bytes in place, low byte first: 1500, which is 0x05DC, becomes DC 05. The index
// is unchecked, so at + 1 must lie inside the file.
void set16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = (uint8_t) v;
    b[at + 1] = (uint8_t) (v >> 8);
}

// The 32-bit twin of set16: the shift by 8 * i takes the lowest byte first, so 262145 (0x00040001)
// is stored as 01 00 04 00.
void set32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t) (v >> (8 * i));
}

Bytes two_frames() { return ape_file({3990, {400, 400}}); }

// Plain copies of the two results, so that a test can look at them after the context and the file
// are closed.
struct Parsed {
    int ret;
    int refusal;
};

Parsed parse(const Bytes &file, bool probe)
{
    VFSFile *f = memory_file(file);
    APEContext c;
    std::memset(&c, 0, sizeof c);
    Parsed p{api().ape_read_header(&c, f, probe ? 1 : 0), c.refusal};
    api().ape_read_close(&c);
    close_file(f);
    return p;
}

} // namespace

TEST(Refusals, EveryReasonHasItsOwnText)
{
    std::set<std::string> seen;
    for (int i = 1; i < APE_READ_REFUSALS; i++) {
        const std::string t = api().ape_read_refusal_text(i);
        EXPECT_FALSE(t.empty()) << i;
        EXPECT_TRUE(seen.insert(t).second) << "read refusal " << i << ": " << t;
    }
    for (int i = 1; i < APE_DECODE_REFUSALS; i++) {
        const std::string t = api().ape_decode_refusal_text(i);
        EXPECT_FALSE(t.empty()) << i;
        EXPECT_TRUE(seen.insert(t).second) << "decode refusal " << i << ": " << t;
    }
    for (int out_of_range : {-1, (int) APE_READ_REFUSALS, 1 << 30})
        EXPECT_NE(std::string(api().ape_read_refusal_text(out_of_range)).find("does not know"), std::string::npos);
    EXPECT_NE(std::string(api().ape_decode_refusal_text(APE_DECODE_REFUSALS)).find("does not know"), std::string::npos);
}

TEST(Refusals, TheContainerReaderSaysWhyItRefusedAFile)
{
    struct Case {
        const char *name;
        std::function<void(Bytes &)> craft;
        bool probe;
        int refusal;
        const char *words;
    } cases[] = {
        {"no header", [](Bytes &b) { b = filler(2000); }, true, APE_READ_NO_HEADER, "no Monkey's Audio header"},
        {"too many frames", [](Bytes &b) { set32(b, TOTAL_FRAMES, 153391690u); }, true, APE_READ_TOO_MANY_FRAMES,
         "more than 153391689 frames"},
        {"no sample rate", [](Bytes &b) { set32(b, SAMPLE_RATE, 0); }, true, APE_READ_NO_SAMPLE_RATE,
         "sample rate of 0"},
        {"no frames", [](Bytes &b) { set32(b, TOTAL_FRAMES, 0); }, false, APE_READ_NO_FRAMES, "no frames"},
        {"a table too large", [](Bytes &b) { set32(b, TOTAL_FRAMES, 262145); }, false, APE_READ_TABLE_TOO_LARGE,
         "262144"},
        {"more blocks than a file counts", [](Bytes &b) { set32(b, BLOCKS_PER_FRAME, 0xFFFFFFFFu); }, false,
         APE_READ_TOO_MANY_BLOCKS, "more blocks"},
        {"a seek table too short", [](Bytes &b) { set32(b, TOTAL_FRAMES, 3); }, false, APE_READ_SEEK_TABLE_SHORT,
         "fewer entries"},
        {"lengths past a position", [](Bytes &b) { set32(b, WAV_HEADER_LENGTH, 0xFFFFFFF0u); }, false,
         APE_READ_HEADER_TOO_LONG, "first frame beyond"},
        {"a seek table longer than the file", [](Bytes &b) { set32(b, SEEK_TABLE_LENGTH, 1u << 20); }, false,
         APE_READ_SEEK_TABLE_TOO_LONG, "longer than the file"},
        {"the first frame past the end", [](Bytes &b) { set32(b, WAV_HEADER_LENGTH, 5000); }, false,
         APE_READ_FIRST_FRAME_PAST_END, "past the end"},
        {"frames out of order", [](Bytes &b) { set32(b, SEEK_TABLE + 4, 10); }, false, APE_READ_FRAMES_OUT_OF_ORDER,
         "out of order"},
        {"a frame longer than 16 MiB",
         [](Bytes &b) {
             b.resize(17u << 20, 0);
             set32(b, SEEK_TABLE + 4, (17u << 20) - 100);
         },
         false, APE_READ_FRAME_TOO_LONG, "16 MiB"},
        {"a last frame of more blocks than a frame",
         [](Bytes &b) {
             set32(b, BLOCKS_PER_FRAME, 44100);
             set32(b, BLOCKS_PER_FRAME + 4, 44101);
         },
         false, APE_READ_LAST_FRAME_TOO_LONG, "last frame announces more blocks"},
        {"an empty file", [](Bytes &b) { b.clear(); }, true, APE_READ_EMPTY, "empty"},
        {"the tag and no version", [](Bytes &b) { b.resize(5); }, true, APE_READ_HEADER_CUT, "ends inside"},
        {"cut before the descriptor's length", [](Bytes &b) { b.resize(10); }, true, APE_READ_HEADER_CUT,
         "ends inside"},
        {"cut inside the descriptor", [](Bytes &b) { b.resize(40); }, true, APE_READ_HEADER_CUT, "ends inside"},
        {"cut inside the header's fields", [](Bytes &b) { b.resize(COMPRESSION + 10); }, true, APE_READ_HEADER_CUT,
         "ends inside"},
        {"cut one byte short of the sample rate", [](Bytes &b) { b.resize(SEEK_TABLE - 1); }, true,
         APE_READ_HEADER_CUT, "ends inside"},
        {"cut behind a longer descriptor", [](Bytes &b) { set32(b, 8, 5000); }, true, APE_READ_HEADER_CUT,
         "ends inside"},
        {"version 3920 at the start", [](Bytes &b) { set16(b, 4, 3920); }, true, APE_READ_VERSION_UNSUPPORTED,
         "version other than"},
        {"version 4010 at the start", [](Bytes &b) { set16(b, 4, 4010); }, true, APE_READ_VERSION_UNSUPPORTED,
         "version other than"},
        // Too small for a version, or words: no header.
        {"version 150 at the start", [](Bytes &b) { set16(b, 4, 150); }, true, APE_READ_NO_HEADER, "no Monkey's"},
        {"words after the tag", [](Bytes &b) { b[4] = 'a', b[5] = 'd'; }, true, APE_READ_NO_HEADER, "no Monkey's"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = two_frames();
        ASSERT_EQ(parse(file, c.probe).ret, 0);
        c.craft(file);
        const Parsed p = parse(file, c.probe);
        EXPECT_EQ(p.ret, -1);
        EXPECT_EQ(p.refusal, c.refusal) << api().ape_read_refusal_text(p.refusal);
        EXPECT_NE(std::string(api().ape_read_refusal_text(p.refusal)).find(c.words), std::string::npos);
    }
    EXPECT_EQ(parse(two_frames(), false).refusal, APE_READ_ACCEPTED);
}

// A header of a version not decoded here gives its version beside the
// refusal; the record's fileversion is left to a header that is read.
TEST(Refusals, AnOlderVersionIsGivenBesideItsRefusal)
{
    for (int16_t version : {3920, 3800, 1000, 3949, 3991, 8191}) {
        SCOPED_TRACE(version);
        Bytes file = two_frames();
        set16(file, 4, (uint16_t) version);
        VFSFile *f = memory_file(file);
        APEContext c;
        std::memset(&c, 0, sizeof c);
        EXPECT_EQ(api().ape_read_header(&c, f, 1), -1);
        EXPECT_EQ(c.refusal, APE_READ_VERSION_UNSUPPORTED);
        EXPECT_EQ(c.refusedversion, version);
        EXPECT_EQ(c.fileversion, 0);
        api().ape_read_close(&c);
        close_file(f);
    }
    for (int16_t version : {999, 8192, -3920}) {
        SCOPED_TRACE(version);
        Bytes file = two_frames();
        set16(file, 4, (uint16_t) version);
        EXPECT_EQ(parse(file, true).refusal, APE_READ_NO_HEADER);
    }
}

TEST(Refusals, TheDecoderSaysWhyItRefusesAStream)
{
    struct Case {
        const char *name;
        size_t at;
        uint16_t value;
        int refusal;
        const char *cli; // what verify and decode say
    } cases[] = {
        {"24-bit samples", BITS, 24, APE_DECODE_SAMPLE_BITS,
         "24-bit samples are not supported (only 16-bit samples are decoded)"},
        {"three channels", CHANNELS, 3, APE_DECODE_CHANNELS,
         "3 channels are not supported (only 1 or 2 channels are decoded)"},
        {"level 1500", COMPRESSION, 1500, APE_DECODE_COMPRESSION_LEVEL,
         "compression level 1500 is not supported (only compression levels 1000, 2000, 3000, 4000 and 5000 are "
         "decoded)"},
    };
    const std::string dir = temp_dir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = two_frames();
        set16(file, c.at, c.value);
        VFSFile *f = memory_file(file);
        APEContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ASSERT_EQ(api().ape_read_header(&ctx, f, 0), 0);
        EXPECT_EQ(api().ape_decode_refusal(&ctx), c.refusal);
        APEDecoderContext *d = static_cast<APEDecoderContext *>(calloc(1, sizeof(APEDecoderContext)));
        EXPECT_EQ(api().ape_decode_init(d, &ctx), -1);
        api().ape_decode_close(d);
        free(d);
        api().ape_read_close(&ctx);
        close_file(f);

        const std::string path = dir + "/refused.ape";
        write_file(path, file);
        for (const std::vector<std::string> &args : {std::vector<std::string>{host_program(), "verify", path},
                                                     {host_program(), "decode", path, "-o", dir + "/out.wav"}}) {
            RunResult r = run(args);
            EXPECT_EQ(r.status, 1) << args[1];
            EXPECT_NE((r.out + r.err).find(path + ": " + c.cli), std::string::npos)
                << args[1] << ": " << r.out << r.err;
        }
    }
    Bytes file = two_frames();
    VFSFile *f = memory_file(file);
    APEContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ASSERT_EQ(api().ape_read_header(&ctx, f, 0), 0);
    EXPECT_EQ(api().ape_decode_refusal(&ctx), APE_DECODE_ACCEPTED);
    api().ape_read_close(&ctx);
    close_file(f);
}

// inspect, verify and decode give the reader's words for its refusal.
TEST(Refusals, TheCommandLineGivesThePluginsWords)
{
    const std::string dir = temp_dir(), path = dir + "/bad.ape";
    Bytes file = two_frames();
    set32(file, SEEK_TABLE + 4, 10);
    write_file(path, file);
    const std::string words = api().ape_read_refusal_text(APE_READ_FRAMES_OUT_OF_ORDER);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"inspect", path}, {"verify", path}, {"decode", path, "-o", dir + "/x.wav"}}) {
        args.insert(args.begin(), host_program());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_NE((r.out + r.err).find(path + ": "), std::string::npos) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(words), std::string::npos) << args[1] << ": " << r.out << r.err;
    }
}

// A last frame announcing more blocks than the header's blocks per frame
// lies (every frame holds at most that many): a 96-byte file whose one
// silent frame announces 2^31-1 blocks would otherwise be played, decoded,
// verified and converted as hours of made-up silence. Every reader refuses
// it at its header, in the reader's words; a last frame of exactly a frame's
// blocks is read.
TEST(Refusals, ALastFrameOfMoreBlocksThanAFrameIsRefusedByEveryVerbAtOnce)
{
    SilentApe lie;
    lie.samplerate = 44100;
    lie.blocksperframe = 73728;
    lie.finalframeblocks = 0x7FFFFFFF;
    lie.totalframes = 1;
    const Bytes file = lie.build();
    ASSERT_EQ(file.size(), 96u);
    const std::string dir = temp_dir(), path = dir + "/lie.ape";
    write_file(path, file);
    const std::string words = api().ape_read_refusal_text(APE_READ_LAST_FRAME_TOO_LONG);
    RunLimits quick;
    quick.timeout_seconds = sanitized() ? 120 : 30;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"verify", path}, {"decode", "--raw", path, "-o", dir + "/x.raw"},
          {"convert", path, "-o", dir + "/flac"}, {"play", path, "--null"} /* the player's playback */, {"inspect", "--frames", path}}) {
        SCOPED_TRACE(args[0]);
        args.insert(args.begin(), host_program());
        RunResult r = run(args, "", quick);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(path + ": "), std::string::npos) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(words), std::string::npos) << r.out << r.err;
    }
    // Described all the same, as its header says.
    RunResult info = run({host_program(), "info", "--json", path});
    EXPECT_EQ(info.status, 0) << info.err;
    // Exactly a frame's blocks in the last frame is a file like any other
    // (its silent frame plays; its made-up CRC is not a verdict here).
    lie.finalframeblocks = lie.blocksperframe;
    write_file(path, lie.build());
    for (const char *verb : {"inspect", "play"}) {
        RunResult ok = run({host_program(), verb, path, verb == std::string("play") ? "--null" : "--frames"}, "", quick);
        EXPECT_EQ(ok.status, 0) << verb << ": " << ok.out << ok.err;
    }
}
