// SPDX-License-Identifier: BSD-2-Clause
// The frame driver: what each call gives (a chunk, the frame's end with its
// CRC verdict, a stream that ran out, a refused packet, nothing to do), a
// frame from a block inside it, a reset, the log, and one driver kept for
// frames and files of every level without allocating again. The driver's
// units are linked in, so that its allocations can be counted.
#include "support/roundtrip.h"

#include "../src/tavrel/plugin.h"

#include <cstring>

using namespace testing_support;

namespace {

void plugin_ready()
{
    static bool ready = [] {
        get_plugin_info(orvane::host_table())->ip_list[0]->init();
        return true;
    }();
    (void) ready;
}

// A file opened in playback mode.
struct Stream {
    VFSFile *f = nullptr;
    APEContext c;
    bool ok = false;
    explicit Stream(const Bytes &file)
    {
        plugin_ready();
        std::memset(&c, 0, sizeof c);
        f = memory_file(file);
        ok = ape_read_header(&c, f, 0) == 0;
    }
    ~Stream()
    {
        ape_read_close(&c);
        close_file(f);
    }
};

struct Driver {
    APEFrameDriver *d = ape_driver_new();
    ~Driver() { ape_driver_free(d); }
};

// What the calls for one frame gave, to the first that is not a chunk.
struct Frame {
    std::vector<int> results;
    std::vector<uint32_t> blocks;
    std::vector<int16_t> pcm;
    int crc = -1;
};

Frame decode_frame(APEFrameDriver *d, Stream &s, uint32_t i, uint32_t from = 0)
{
    Frame fr;
    EXPECT_GE(ape_driver_read(d, &s.c, s.f, i, from), 8) << "frame " << i;
    for (int calls = 0; calls < 100000; calls++) {
        APEChunk c;
        const int r = ape_driver_decode(d, &c);
        fr.results.push_back(r);
        EXPECT_EQ(c.bytes, (size_t) c.blocks * 2 * s.c.channels);
        if (r == APE_DRIVER_CHUNK || r == APE_DRIVER_FRAME_DONE) {
            fr.blocks.push_back(c.blocks);
            for (size_t b = 0; b < c.bytes; b += 2)
                fr.pcm.push_back((int16_t) (c.pcm[b] | c.pcm[b + 1] << 8));
        } else {
            EXPECT_EQ(c.bytes, 0u) << "no PCM with result " << r;
        }
        if (r != APE_DRIVER_CHUNK) {
            fr.crc = c.crc;
            break;
        }
        EXPECT_EQ(c.crc, APE_CRC_NONE) << "no verdict before the frame's end";
    }
    return fr;
}

std::vector<int16_t> samples(const roundtrip::Encoded &e, uint64_t from_block, uint64_t blocks)
{
    const size_t ch = (size_t) e.channels;
    return std::vector<int16_t>(e.pcm.begin() + (ptrdiff_t) (from_block * ch),
                                e.pcm.begin() + (ptrdiff_t) ((from_block + blocks) * ch));
}

const roundtrip::Encoded &music()
{
    // Three frames of 10,000 blocks and a last of 5,000.
    static const roundtrip::Encoded e = roundtrip::apegen(
        {"--signal", "music", "--level", "3000", "--blocks", "35000", "--blocks-per-frame", "10000", "--threads", "1"});
    return e;
}

TEST(FrameDriver, EveryFrameChunkByChunkThenItsEnd)
{
    struct Case {
        const char *what;
        std::vector<std::string> apegen;
        std::vector<uint32_t> chunks; // of frame 0
    } cases[] = {
        {"stereo, 10000 blocks a frame", {"--level", "3000", "--blocks", "35000", "--blocks-per-frame", "10000"},
         {4608, 4608, 784}},
        {"mono, 4608 blocks a frame", {"--level", "2000", "--channels", "1", "--blocks", "9216",
                                       "--blocks-per-frame", "4608"},
         {4608}},
        {"4609 blocks a frame, level 5000", {"--level", "5000", "--blocks", "4609", "--blocks-per-frame", "4609"},
         {4608, 1}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> opts = k.apegen;
        opts.insert(opts.end(), {"--signal", "music", "--threads", "1"});
        const roundtrip::Encoded e = roundtrip::apegen(opts);
        Stream s(e.ape);
        ASSERT_TRUE(s.ok);
        Driver d;
        ASSERT_EQ(ape_driver_open(d.d, &s.c), APE_DECODE_ACCEPTED);
        APEChunk c;
        EXPECT_EQ(ape_driver_decode(d.d, &c), APE_DRIVER_IDLE) << "nothing read yet";
        std::vector<int16_t> all;
        for (uint32_t i = 0; i < s.c.totalframes; i++) {
            Frame fr = decode_frame(d.d, s, i);
            std::vector<int> want(fr.blocks.size(), APE_DRIVER_CHUNK);
            want.back() = APE_DRIVER_FRAME_DONE;
            EXPECT_EQ(fr.results, want) << "frame " << i;
            EXPECT_EQ(fr.crc, APE_CRC_OK) << "frame " << i;
            if (i == 0) {
                EXPECT_EQ(fr.blocks, k.chunks);
            }
            all.insert(all.end(), fr.pcm.begin(), fr.pcm.end());
            EXPECT_EQ(ape_driver_decode(d.d, &c), APE_DRIVER_IDLE) << "after the frame's end";
        }
        EXPECT_EQ(all, e.pcm) << "every block as encoded";
        EXPECT_EQ(ape_driver_read(d.d, &s.c, s.f, s.c.totalframes, 0), APE_DRIVER_NO_FRAME);
        EXPECT_EQ(ape_driver_decode(d.d, &c), APE_DRIVER_IDLE);
    }
}

// Blocks before the one asked for are decoded but not handed out; the
// frame's CRC is still that of all of it.
TEST(FrameDriver, FromABlockInsideTheFrame)
{
    const roundtrip::Encoded &e = music();
    Stream s(e.ape);
    ASSERT_TRUE(s.ok);
    Driver d;
    ASSERT_EQ(ape_driver_open(d.d, &s.c), APE_DECODE_ACCEPTED);
    for (uint32_t from : {0u, 1u, 4607u, 4608u, 4609u, 9215u, 9216u, 9999u, 10000u, 70000u}) {
        SCOPED_TRACE(from);
        Frame fr = decode_frame(d.d, s, 1, from);
        const uint32_t left = from < 10000 ? 10000 - from : 0;
        EXPECT_EQ(fr.pcm, samples(e, 10000 + (10000 - left), left));
        EXPECT_EQ(fr.results.back(), APE_DRIVER_FRAME_DONE);
        EXPECT_EQ(fr.crc, APE_CRC_OK);
        // No call hands out nothing but the last.
        for (size_t k = 0; k + 1 < fr.blocks.size(); k++)
            EXPECT_GT(fr.blocks[k], 0u);
        if (from == 4608) {
            EXPECT_EQ(fr.blocks, (std::vector<uint32_t>{4608, 784}));
        }
    }
}

TEST(FrameDriver, AResetDropsTheFrameInProgress)
{
    const roundtrip::Encoded &e = music();
    Stream s(e.ape);
    ASSERT_TRUE(s.ok);
    Driver d;
    ASSERT_EQ(ape_driver_open(d.d, &s.c), APE_DECODE_ACCEPTED);
    ASSERT_GE(ape_driver_read(d.d, &s.c, s.f, 2, 0), 8);
    APEChunk c;
    ASSERT_EQ(ape_driver_decode(d.d, &c), APE_DRIVER_CHUNK);
    ape_driver_reset(d.d);
    EXPECT_EQ(ape_driver_decode(d.d, &c), APE_DRIVER_IDLE);
    // The frame after starts afresh, whatever was left of the one before.
    EXPECT_EQ(decode_frame(d.d, s, 0).pcm, samples(e, 0, 10000));
    // A read drops the frame in progress too.
    ASSERT_GE(ape_driver_read(d.d, &s.c, s.f, 2, 0), 8);
    ASSERT_EQ(ape_driver_decode(d.d, &c), APE_DRIVER_CHUNK);
    EXPECT_EQ(decode_frame(d.d, s, 3).pcm, samples(e, 30000, 5000));
}

struct Heard {
    std::vector<APELogEvent> events;
    std::vector<std::string> texts;
};

void hear(void *opaque, const APELogEvent *e)
{
    Heard &h = *static_cast<Heard *>(opaque);
    h.events.push_back(*e);
    h.texts.push_back(e->text);
}

uint32_t le32_at(const Bytes &b, size_t at)
{
    return (uint32_t) b[at] | (uint32_t) b[at + 1] << 8 | (uint32_t) b[at + 2] << 16 | (uint32_t) b[at + 3] << 24;
}

void set32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + (size_t) i] = (uint8_t) (v >> (8 * i));
}

// A frame announcing twice the blocks its bytes hold runs out inside them:
// what came before stands, nothing is made up after, and the log hears it
// once with the block; a frame too short for its header is refused. The
// frames after each decode as encoded.
TEST(FrameDriver, AStreamThatRunsOutAndAPacketRefusedAreSaidOnceEach)
{
    const roundtrip::Encoded &e = music();
    Bytes file = e.ape;
    const size_t header = le32_at(file, 8); // behind the descriptor
    const size_t seek = header + 24;
    set32(file, header + 4, 20000); // blocks per frame
    set32(file, header + 12, 3);    // frames: the last (frame 2) holds 5,000
    // Frame 1 ends a byte after it begins: its packet, whatever its skip,
    // holds less than a frame header.
    const uint32_t frame1 = le32_at(file, seek + 4);
    set32(file, seek + 8, frame1 + 1);
    Stream s(file);
    ASSERT_TRUE(s.ok);
    Driver d;
    ASSERT_EQ(ape_driver_open(d.d, &s.c), APE_DECODE_ACCEPTED);
    Heard heard;
    ape_driver_set_log(d.d, hear, &heard);

    Frame ran_out = decode_frame(d.d, s, 0);
    ASSERT_EQ(ran_out.results.back(), APE_DRIVER_RAN_OUT);
    EXPECT_EQ(ran_out.crc, APE_CRC_NONE);
    const uint32_t out = (uint32_t) (ran_out.pcm.size() / 2);
    EXPECT_EQ(out % 4608, 0u) << "whole chunks before the one that ran out";
    EXPECT_GE(out, 9216u) << "the 10,000 blocks the frame holds decode up to the chunk that reaches past them";
    EXPECT_LE(out, 10000u);
    EXPECT_EQ(ran_out.pcm, samples(e, 0, out));
    ASSERT_EQ(heard.events.size(), 1u);
    EXPECT_EQ(heard.events[0].event, APE_LOG_RAN_OUT);
    EXPECT_EQ(heard.events[0].frame, 0u);
    EXPECT_EQ(heard.events[0].block, out);
    EXPECT_EQ(heard.texts[0], "the bit stream ran out");

    Frame refused = decode_frame(d.d, s, 1);
    EXPECT_EQ(refused.results, std::vector<int>{APE_DRIVER_REFUSED});
    ASSERT_EQ(heard.events.size(), 2u);
    EXPECT_EQ(heard.events[1].event, APE_LOG_REFUSED);
    EXPECT_EQ(heard.events[1].frame, 1u);
    EXPECT_EQ(heard.events[1].block, 0u);
    EXPECT_EQ(heard.texts[1], "the frame's header does not fit its packet");

    // A driver without a log says nothing, and decodes alike.
    ape_driver_set_log(d.d, nullptr, nullptr);
    EXPECT_EQ(decode_frame(d.d, s, 0).pcm, ran_out.pcm);
    EXPECT_EQ(heard.events.size(), 2u);
}

// Counts what the driver allocates, through the allocator it is given.
size_t allocations = 0;
void *counting_realloc(void *mem, size_t size)
{
    allocations++;
    return g_try_realloc(mem, size);
}

// One driver, kept by a worker for frame after frame and file after file:
// once it has held the largest packet and the widest filters, nothing is
// allocated again, and every file decodes as encoded.
TEST(FrameDriver, OneDriverForFramesAndFilesAllocatesOnceForTheLargest)
{
    std::vector<roundtrip::Encoded> files;
    for (const char *level : {"5000", "1000", "2000", "4000", "3000", "5000"})
        files.push_back(roundtrip::apegen({"--signal", "music", "--level", level, "--blocks", "12000",
                                           "--blocks-per-frame", "5000", "--threads", "1"}));
    Driver d;
    ape_driver_use_allocator(d.d, counting_realloc);
    for (size_t round = 0; round < 2; round++)
        for (size_t k = 0; k < files.size(); k++) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", file " << k);
            Stream s(files[k].ape);
            ASSERT_TRUE(s.ok);
            const size_t before = allocations;
            ASSERT_EQ(ape_driver_open(d.d, &s.c), APE_DECODE_ACCEPTED);
            std::vector<int16_t> all;
            for (uint32_t i = 0; i < s.c.totalframes; i++) {
                Frame fr = decode_frame(d.d, s, i);
                EXPECT_EQ(fr.crc, APE_CRC_OK);
                all.insert(all.end(), fr.pcm.begin(), fr.pcm.end());
            }
            EXPECT_EQ(all, files[k].pcm);
            if (k == 0 && round == 0) {
                EXPECT_GT(allocations, before) << "the first file's filters and packets";
            } else if (round == 1) {
                EXPECT_EQ(allocations, before) << "a driver that has held the largest allocates nothing";
            }
        }
}

// Room reserved for the largest packet: no frame allocates afterwards.
TEST(FrameDriver, RoomReservedForTheLargestPacket)
{
    const roundtrip::Encoded &e = music();
    Stream s(e.ape);
    ASSERT_TRUE(s.ok);
    Driver d;
    ape_driver_use_allocator(d.d, counting_realloc);
    ASSERT_EQ(ape_driver_open(d.d, &s.c), APE_DECODE_ACCEPTED);
    ASSERT_EQ(ape_driver_reserve(d.d, s.c.max_packet_size), 0);
    const size_t before = allocations;
    for (uint32_t i = 0; i < s.c.totalframes; i++)
        EXPECT_EQ(decode_frame(d.d, s, i).crc, APE_CRC_OK);
    EXPECT_EQ(allocations, before);
}

// The decoder refuses what it cannot decode, as ape_decode_refusal says,
// and a driver refused reads no frame.
TEST(FrameDriver, OpenRefusesWhatTheDecoderCannotDecode)
{
    const roundtrip::Encoded &e = music();
    Stream s(e.ape);
    ASSERT_TRUE(s.ok);
    Driver d;
    APEContext c = s.c;
    c.bps = 24;
    EXPECT_EQ(ape_driver_open(d.d, &c), APE_DECODE_SAMPLE_BITS);
    EXPECT_EQ(ape_driver_read(d.d, &s.c, s.f, 0, 0), APE_DRIVER_NO_FRAME);
    c = s.c;
    c.compressiontype = 3500;
    EXPECT_EQ(ape_driver_open(d.d, &c), APE_DECODE_COMPRESSION_LEVEL);
    ASSERT_EQ(ape_driver_open(d.d, &s.c), APE_DECODE_ACCEPTED);
    EXPECT_EQ(decode_frame(d.d, s, 3).pcm, samples(e, 30000, 5000));
}

} // namespace
