// SPDX-License-Identifier: BSD-2-Clause
// Frame decoder contract: chunk results, refusals, empty, silent and
// pseudo-stereo frames, a stream that runs out, the frame CRC verdict, and
// the guards against short packets, partial words, failed allocations and
// damaged streams. Frames are made by the test-side encoder.
#include "support/decoder_stream.h"

using namespace decoder_test;

namespace {

const char kMessage[] = "ape: error decoding frame\n";

std::vector<int64_t> noise(size_t n, uint32_t seed, int amplitude)
{
    std::vector<int64_t> v(n);
    uint32_t s = seed * 2654435761u + 1;
    for (auto &x : v) {
        s = s * 1664525u + 1013904223u;
        x = (int64_t) (s >> 8) % (2 * amplitude + 1) - amplitude;
    }
    return v;
}

Frame frame(int version, int channels, size_t blocks, uint32_t seed = 1, int amplitude = 300)
{
    Frame f;
    f.version = version;
    f.channels = channels;
    f.y = noise(blocks, seed, amplitude);
    f.x = noise(blocks, seed + 1000, amplitude);
    return f;
}

// Stores the CRC the frame's output has, so a right decode verifies.
Bytes expected(Frame &f, int level)
{
    Bytes pcm = model_pcm(f, level);
    f.crc = crc32(pcm) >> 1;
    return pcm;
}

TEST(Decoder, FrameOf4608BlocksIsOneCall)
{
    Frame f = frame(3990, 2, 4608);
    Bytes want = expected(f, 2000);
    Bytes pkt = build(f);
    Decoder dec;
    ASSERT_EQ(dec.init(3990, 2000, 2), 0);
    Call c = dec.call(pkt);
    EXPECT_EQ(c.ret, (int) pkt.size());
    EXPECT_EQ(c.size, 4608 * 4);
    EXPECT_EQ(c.pcm, want);
    EXPECT_EQ(dec.d->samples, 0);
    EXPECT_EQ(dec.d->crc_status, APE_CRC_OK);
}

TEST(Decoder, FrameOf4609BlocksTakesTwoCallsAndCountsConsumedBytes)
{
    for (uint32_t skip : {0u, 3u}) {
        SCOPED_TRACE(skip);
        Frame f = frame(3990, 2, 4609);
        f.skip = skip;
        Bytes want = expected(f, 3000);
        Bytes pkt = build(f);
        // The encoder's byte count after block 4608 is what the decoder reads
        // for the first chunk.
        Frame first = f;
        first.y.resize(4608);
        first.x.resize(4608);
        Bytes stream;
        stream_order(first, &stream);
        int consumed = (int) (header_bytes(f) + stream.size());

        Decoder dec;
        ASSERT_EQ(dec.init(3990, 3000, 2), 0);
        Call c1 = dec.call(pkt);
        EXPECT_EQ(c1.ret, consumed);
        EXPECT_LT(c1.ret, (int) pkt.size());
        EXPECT_EQ(c1.size, 4608 * 4);
        Call c2 = dec.call(pkt);
        EXPECT_EQ(c2.ret, (int) pkt.size());
        EXPECT_EQ(c2.size, 4);
        Bytes got = c1.pcm;
        got.insert(got.end(), c2.pcm.begin(), c2.pcm.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(dec.d->crc_status, APE_CRC_OK);
    }
}

// The output area holds a whole chunk of 4608 blocks of 16-bit samples
// per channel.
static_assert(APE_CHUNK_BYTES_PER_CHANNEL == 4608 * 2, "a chunk's bytes per channel");

TEST(Decoder, OutputAreaOneByteShortIsRefused)
{
    for (int channels : {1, 2}) {
        for (size_t blocks : {10u, 5000u}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << blocks << " blocks");
            Frame f = frame(3990, channels, blocks);
            Bytes want = expected(f, 2000);
            Bytes pkt = build(f);
            Decoder dec;
            ASSERT_EQ(dec.init(3990, 2000, channels), 0);
            Call c = dec.call(pkt, channels * APE_CHUNK_BYTES_PER_CHANNEL - 1);
            EXPECT_EQ(c.ret, -1);
            EXPECT_EQ(c.size, channels * APE_CHUNK_BYTES_PER_CHANNEL - 1) << "*data_size keeps its value";
            EXPECT_EQ(dec.d->samples, 0) << "no frame was started";
            EXPECT_EQ(Decoder::joined(dec.frame(pkt)), want);
        }
    }
}

TEST(Decoder, SkipThreeIsAcceptedAndFourRefused)
{
    Frame f = frame(3990, 2, 700);
    f.skip = 3;
    Bytes want = expected(f, 2000);
    Decoder dec;
    ASSERT_EQ(dec.init(3990, 2000, 2), 0);
    EXPECT_EQ(Decoder::joined(dec.frame(build(f))), want);

    Frame bad = f;
    bad.skip = 4;
    Call c = dec.call(build(bad));
    EXPECT_EQ(c.ret, -1);
    EXPECT_EQ(dec.d->data, nullptr) << "the packet copy is released";
    EXPECT_EQ(dec.d->samples, 700) << "the block count just read stays";
    // Without the caller's reset the frame finds no copy: nothing out.
    Call again = dec.call(build(f));
    EXPECT_EQ(again.ret, (int) build(f).size());
    EXPECT_EQ(again.size, 0);
    dec.d->samples = 0;
    EXPECT_EQ(Decoder::joined(dec.frame(build(f))), want) << "the next frame decodes";
}

TEST(Decoder, EmptyFrameLeavesTheDecoderIdle)
{
    for (int32_t blocks : {0, -5, INT32_MIN}) {
        SCOPED_TRACE(blocks);
        Frame f = frame(3990, 2, 100);
        f.blocks = blocks;
        Bytes pkt = build(f);
        Decoder dec;
        ASSERT_EQ(dec.init(3990, 2000, 2), 0);
        Call c = dec.call(pkt);
        EXPECT_EQ(c.ret, (int) pkt.size());
        EXPECT_EQ(c.size, 0);
        EXPECT_EQ(dec.d->samples, 0);
        EXPECT_EQ(dec.d->crc_status, APE_CRC_NONE);

        Frame next = frame(3990, 2, 100, 7);
        Bytes want = expected(next, 2000);
        EXPECT_EQ(Decoder::joined(dec.frame(build(next))), want);
    }
}

TEST(Decoder, EmptyBufferIsIdleOrGoesOnFromTheCopy)
{
    Decoder dec;
    ASSERT_EQ(dec.init(3990, 2000, 2), 0);
    Bytes none(4, 0);
    Call idle = dec.call(none, -1, 0);
    EXPECT_EQ(idle.ret, 0);
    EXPECT_EQ(idle.size, 0);

    Frame f = frame(3990, 2, 4609);
    Bytes want = expected(f, 2000);
    Bytes pkt = build(f);
    Call c1 = dec.call(pkt);
    ASSERT_GT(c1.ret, 0);
    Call c2 = dec.call(none, -1, 0); // the rest comes from the decoder's own copy
    EXPECT_EQ(c2.ret, 0) << "a finished frame returns buf_size, here 0";
    EXPECT_EQ(c2.size, 4);
    Bytes got = c1.pcm;
    got.insert(got.end(), c2.pcm.begin(), c2.pcm.end());
    EXPECT_EQ(got, want);
}

TEST(Decoder, StreamRunningOutInTheSecondChunk)
{
    Frame f = frame(3990, 2, 3 * 4608 - 100);
    Bytes want = expected(f, 2000);
    Bytes stream;
    Bytes full = stream_order(f, &stream);
    Frame first = f;
    first.y.resize(4608);
    first.x.resize(4608);
    Bytes first_stream;
    stream_order(first, &first_stream);
    // Cut the frame halfway through the second chunk's bytes.
    size_t cut = header_bytes(f) + (first_stream.size() + stream.size()) / 2;
    Bytes pkt = packet_from_stream_order(Bytes(full.begin(), full.begin() + (long) cut), false);

    Frame next = frame(3990, 2, 1000, 9);
    Bytes want_next = expected(next, 2000);

    Decoder dec;
    ASSERT_EQ(dec.init(3990, 2000, 2), 0);
    StderrCapture err;
    std::vector<Call> calls = dec.frame(pkt);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].pcm, Bytes(want.begin(), want.begin() + 4608 * 4)) << "first chunk stands";
    EXPECT_EQ(calls[1].pcm, Bytes(4608 * 4, 0));
    EXPECT_EQ(calls[2].pcm, Bytes((4608 - 100) * 4, 0));
    EXPECT_EQ(calls[2].ret, (int) pkt.size());
    EXPECT_EQ(calls[1].ret, (int) (pkt.size() - (size_t) calls[0].ret))
        << "the failed chunk consumed the rest of the bytes";
    EXPECT_EQ(err.text(), kMessage) << "one message";
    EXPECT_EQ(dec.d->crc_status, APE_CRC_BAD);

    EXPECT_EQ(Decoder::joined(dec.frame(build(next))), want_next);
    EXPECT_EQ(dec.d->crc_status, APE_CRC_OK);
    EXPECT_EQ(err.text(), kMessage) << "nothing more";
}

TEST(Decoder, FrameWhoseBytesEndAfterItsLastValueDecodesInFull)
{
    for (int version : {3970, 3990}) {
        Frame f = frame(version, 2, 2000, 3);
        Bytes want = expected(f, 2000);
        // Exactly the bytes read, not a byte more (the last word may be partial).
        Bytes pkt = packet_from_stream_order(stream_order(f), false);
        Decoder dec;
        ASSERT_EQ(dec.init(version, 2000, 2), 0);
        StderrCapture err;
        EXPECT_EQ(Decoder::joined(dec.frame(pkt)), want) << version;
        EXPECT_EQ(err.text(), "");
    }
}

TEST(Decoder, SilentFramesReadNoStream)
{
    struct Case {
        int channels;
        uint32_t flags;
    } cases[] = {{2, 1}, {2, 2}, {2, 3}, {2, 7}, {1, 1}, {1, 5}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.channels << " channels, flags " << k.flags);
        Frame f = frame(3990, k.channels, 4609);
        f.flags_word = true;
        f.flags = k.flags;
        f.tail = Bytes(64, 0xC3); // would decode to noise if it were read
        Bytes want = expected(f, 4000);
        ASSERT_EQ(want, Bytes((size_t) 4609 * 2 * k.channels, 0));
        Bytes pkt = build(f);
        Decoder dec;
        ASSERT_EQ(dec.init(3990, 4000, k.channels), 0);
        std::vector<Call> calls = dec.frame(pkt);
        ASSERT_EQ(calls.size(), 2u);
        // Prefix, CRC, flags, the passed-over byte and the first range byte.
        EXPECT_EQ(calls[0].ret, 8 + 4 + 4 + 1 + 1);
        EXPECT_EQ(Decoder::joined(calls), want);
        EXPECT_EQ(dec.d->crc_status, APE_CRC_OK);
    }
}

TEST(Decoder, PseudoStereoDecodesOneChannelOntoBoth)
{
    Frame f = frame(3990, 2, 3000, 5, 2000);
    f.flags_word = true;
    f.flags = 4;
    Bytes want = expected(f, 5000);
    Frame mono = f;
    mono.channels = 1;
    mono.flags_word = false;
    mono.flags = 0;
    Bytes mono_pcm = model_pcm(mono, 5000);
    for (size_t i = 0; i < 3000; i++) {
        ASSERT_EQ(want[4 * i], mono_pcm[2 * i]);
        ASSERT_EQ(want[4 * i + 2], mono_pcm[2 * i]);
    }
    Decoder dec;
    ASSERT_EQ(dec.init(3990, 5000, 2), 0);
    EXPECT_EQ(Decoder::joined(dec.frame(build(f))), want);
    EXPECT_EQ(dec.d->crc_status, APE_CRC_OK);
}

TEST(Decoder, MonoOutputsTwoBytesPerBlockAndCutsToSixteenBits)
{
    // Right after the reset the first block passes the predictor unchanged,
    // so the residual is the sample: only its low 16 bits go out.
    struct Case {
        int64_t residual;
        uint8_t lo, hi;
    } cases[] = {{32768, 0x00, 0x80}, {-32769, 0xFF, 0x7F}, {40000, 0x40, 0x9C}, {-2, 0xFE, 0xFF}};
    for (const Case &k : cases) {
        Frame f;
        f.channels = 1;
        f.y = {k.residual};
        Decoder dec;
        ASSERT_EQ(dec.init(3990, 1000, 1), 0);
        Call c = dec.call(build(f));
        EXPECT_EQ(c.size, 2);
        EXPECT_EQ(c.pcm, (Bytes{k.lo, k.hi})) << k.residual;
    }
}

TEST(Decoder, FlagsWordOnlyAboveVersion3820)
{
    // At 3820 bit 31 belongs to the CRC and no flags word follows; above it
    // the same bit announces one.
    for (int version : {3820, 3821}) {
        Frame f = frame(version, 2, 500);
        Bytes want = expected(f, 2000);
        f.crc |= 0x80000000u;
        f.flags_word = version > 3820;
        f.flags = 0;
        Bytes pkt = build(f);
        Decoder dec;
        ASSERT_EQ(dec.init(version, 2000, 2), 0);
        EXPECT_EQ(Decoder::joined(dec.frame(pkt)), want) << version;
        EXPECT_EQ(dec.d->CRC, version == 3820 ? f.crc : f.crc & 0x7FFFFFFFu);
        EXPECT_EQ(dec.d->crc_status, version == 3820 ? APE_CRC_BAD : APE_CRC_OK);
    }
}

TEST(Decoder, CrcVerdictPerFrame)
{
    Frame f = frame(3990, 2, 6000, 11);
    Bytes want = expected(f, 2000);
    Frame wrong = f;
    wrong.crc ^= 1;
    Decoder dec;
    ASSERT_EQ(dec.init(3990, 2000, 2), 0);
    EXPECT_EQ(dec.d->crc_status, APE_CRC_NONE);

    dec.frame(build(wrong));
    EXPECT_EQ(dec.d->crc_status, APE_CRC_BAD);
    EXPECT_EQ(dec.d->pcm_crc, crc32(want)) << "the CRC-32 of the whole frame's output";

    // A frame dropped after its first chunk (a seek) has no verdict.
    Call c = dec.call(build(f));
    ASSERT_GT(dec.d->samples, 0);
    EXPECT_EQ(dec.d->crc_status, APE_CRC_NONE);
    EXPECT_EQ(dec.d->pcm_crc, crc32(c.pcm));
    dec.d->samples = 0;

    dec.frame(build(f));
    EXPECT_EQ(dec.d->crc_status, APE_CRC_OK);
}

TEST(Decoder, InitRefusesWhatItCannotDecode)
{
    struct Case {
        int bps, channels, level, result;
    } cases[] = {
        {16, 1, 1000, 0},  {16, 2, 2000, 0},  {16, 2, 3000, 0},  {16, 2, 4000, 0},
        {16, 2, 5000, 0},  {8, 1, 2000, -1},  {24, 2, 2000, -1}, {16, 0, 2000, -1},
        {16, 3, 2000, -1}, {16, 2, 0, -1},    {16, 2, 999, -1},  {16, 2, 1500, -1},
        {16, 2, 6000, -1}, {16, 2, 65000, -1},
    };
    for (const Case &k : cases) {
        Decoder dec;
        EXPECT_EQ(dec.init(3990, k.level, k.channels, k.bps), k.result)
            << k.bps << " bits, " << k.channels << " channels, level " << k.level;
    }
}

// ---- Guards ----

TEST(DecoderGuards, PacketShorterThanItsHeaderIsRefused)
{
    struct Case {
        uint32_t skip;
        bool flags_word;
    } cases[] = {{0, false}, {3, false}, {0, true}, {2, true}};
    for (const Case &k : cases) {
        Frame f = frame(3990, 2, 50);
        f.skip = k.skip;
        f.flags_word = k.flags_word;
        Bytes d = stream_order(f);
        int need = (int) (8 + k.skip + 4 + (k.flags_word ? 4 : 0) + 2);
        for (int len : {1, 7, 8, need - 2, need - 1, need}) {
            SCOPED_TRACE(testing::Message() << "skip " << k.skip << ", flags " << k.flags_word
                                            << ", length " << len);
            // Exactly len bytes, so reading past them would be caught.
            Bytes pkt = packet_from_stream_order(Bytes(d.begin(), d.begin() + len), false);
            Decoder dec;
            ASSERT_EQ(dec.init(3990, 2000, 2), 0);
            StderrCapture err;
            std::vector<Call> calls = dec.frame(pkt);
            if (len < need) {
                EXPECT_EQ(calls.back().ret, -1);
                EXPECT_EQ(dec.d->data, nullptr);
            } else {
                // Long enough to start; the stream then runs out.
                EXPECT_EQ(calls.back().ret, len);
                EXPECT_EQ(Decoder::joined(calls), Bytes(50 * 4, 0));
                EXPECT_EQ(err.text(), kMessage);
            }
        }
    }
}

TEST(DecoderGuards, PartialLastWordIsCopiedToo)
{
    // The stream's last bytes sit in a partial word; the frame decodes only
    // if they are copied.
    for (uint32_t skip = 0; skip < 4; skip++) {
        Frame f = frame(3990, 1, 300, 21);
        f.skip = skip;
        Bytes want = expected(f, 2000);
        Bytes d = stream_order(f);
        SCOPED_TRACE(testing::Message() << "length " << d.size());
        Bytes pkt = packet_from_stream_order(d, false);
        Decoder dec;
        ASSERT_EQ(dec.init(3990, 2000, 1), 0);
        StderrCapture err;
        EXPECT_EQ(Decoder::joined(dec.frame(pkt)), want);
        EXPECT_EQ(err.text(), "");
    }
}

int allocations_left;
void *failing_realloc(void *mem, size_t size)
{
    if (allocations_left-- <= 0)
        return nullptr;
    return g_try_realloc(mem, size);
}

TEST(DecoderGuards, FailedAllocationsAreRefused)
{
    // Level 5000 allocates three filter buffers; each failure refuses the
    // set-up and leaves nothing allocated.
    for (int ok = 0; ok < 3; ok++) {
        APEContext c{};
        c.fileversion = 3990;
        c.compressiontype = 5000;
        c.channels = 2;
        c.bps = 16;
        auto *d = static_cast<APEDecoderContext *>(std::calloc(1, sizeof(APEDecoderContext)));
        d->try_realloc = failing_realloc;
        allocations_left = ok;
        EXPECT_EQ(api().ape_decode_init(d, &c), -1) << ok << " allocations succeed";
        for (int16_t *b : d->filterbuf)
            EXPECT_EQ(b, nullptr);
        api().ape_decode_close(d);
        std::free(d);
    }

    Decoder dec;
    dec.d->try_realloc = failing_realloc;
    allocations_left = 1;
    ASSERT_EQ(dec.init(3990, 2000, 2), 0);
    Frame f = frame(3990, 2, 100);
    Bytes want = expected(f, 2000);
    Bytes pkt = build(f);
    Call c = dec.call(pkt); // the packet copy cannot be made
    EXPECT_EQ(c.ret, -1);
    EXPECT_EQ(dec.d->data, nullptr);
    allocations_left = 1;
    EXPECT_EQ(Decoder::joined(dec.frame(pkt)), want);
}

// Feeds residuals until the encoder finds the decoder would give up, then
// noise bytes: the decoder must fail the chunk cleanly, not crash.
void expect_clean_failure(Frame f, int level)
{
    Bytes d = stream_order(f);
    ASSERT_LT(f.encoded, f.y.size()) << "the encoder should have reached the damaged state";
    Bytes noise_bytes;
    uint32_t s = 99;
    for (int i = 0; i < 256; i++) {
        s = s * 1664525u + 1013904223u;
        noise_bytes.push_back((uint8_t) (s >> 24));
    }
    d.insert(d.end(), noise_bytes.begin(), noise_bytes.end());
    Decoder dec;
    ASSERT_EQ(dec.init(f.version, level, f.channels), 0);
    StderrCapture err;
    std::vector<Call> calls = dec.frame(packet_from_stream_order(d));
    EXPECT_EQ(Decoder::joined(calls), Bytes(f.y.size() * 2 * (size_t) f.channels, 0));
    EXPECT_EQ(err.text(), kMessage);
}

TEST(DecoderGuards, PivotAboveRangeEndsTheEntropyStep)
{
    // Huge but well-formed escapes drive ksum so high that the 3980 pivot
    // exceeds the range: help would be 0.
    Frame f;
    f.version = 3990;
    f.channels = 1;
    f.y.assign(300, (int64_t) 0x5000000);
    expect_clean_failure(f, 1000);
}

TEST(DecoderGuards, RiceParameterNeedingAShiftOf32EndsTheEntropyStep)
{
    // In the 3970 scheme 31-bit escapes raise k step by step to 27, where
    // the adaptation would shift by 32.
    Frame f;
    f.version = 3970;
    f.channels = 1;
    f.y.assign(300, (int64_t) 0x5000000);
    expect_clean_failure(f, 1000);
}

TEST(DecoderGuards, RandomPacketsNeverBreakTheContract)
{
    // Whatever the bytes, a frame yields exactly its blocks (silence where
    // the stream fails) and every call returns a sane result. Under the
    // sanitizers this also proves the damaged-stream guards.
    uint32_t s = 12345;
    auto next = [&] { return s = s * 1664525u + 1013904223u; };
    const int versions[] = {3950, 3970, 3980, 3990};
    int failures = 0;
    StderrCapture err;
    for (int round = 0; round < 1500; round++) {
        int version = versions[next() >> 30];
        int level = 1000 * (int) (1 + (next() >> 8) % 5);
        int channels = 1 + (int) ((next() >> 12) & 1);
        int32_t blocks = 1 + (int32_t) ((next() >> 8) % 12000);
        Bytes d;
        put_be32(d, (uint32_t) blocks);
        put_be32(d, (next() >> 8) % 4);
        size_t len = 24 + (next() >> 8) % 3000;
        while (d.size() < len)
            d.push_back((uint8_t) (next() >> 24));
        Bytes pkt = packet_from_stream_order(d, false);
        Decoder dec;
        ASSERT_EQ(dec.init(version, level, channels), 0);
        std::vector<Call> calls = dec.frame(pkt);
        ASSERT_GE(calls.back().ret, 0);
        EXPECT_EQ(calls.back().ret, (int) pkt.size());
        size_t out = 0;
        for (const Call &c : calls) {
            ASSERT_GE(c.ret, 0);
            ASSERT_LE(c.ret, (int) pkt.size());
            out += (size_t) c.size;
        }
        EXPECT_EQ(out, (size_t) blocks * 2 * (size_t) channels)
            << "version " << version << ", level " << level << ", round " << round;
        failures += dec.d->broken_frame;
    }
    EXPECT_GT(failures, 500) << "random bytes should mostly fail to decode";
    EXPECT_EQ(err.text().size(), (size_t) failures * (sizeof kMessage - 1));
}

} // namespace
