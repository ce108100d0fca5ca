// SPDX-License-Identifier: BSD-2-Clause
// Round trip: apegen writes a file and the PCM it encoded; the plug-in's
// container reader and frame decoder must give that PCM back bit for bit,
// with every frame's stored CRC matching what came out.
#include "support/apetag.h"
#include "support/roundtrip.h"
#include "support/roundtrip_table.h"

using namespace roundtrip;

// Every version, level and channel count on music long enough to wrap the
// predictor's history and every filter's history many times over, in frames
// of several chunks (descriptor layout: three frames, the last a short one).
TEST(RoundTrip, VersionsLevelsAndChannels)
{
    int64_t carries = 0, long_carries = 0;
    for (const MusicCase &c : music_cases()) {
        Encoded e;
        Decoded d = round_trip(c.options(), &e);
        EXPECT_EQ(d.crc.size(), c.frames);
        if (!e.ape.empty()) {
            carries += e.stats["carries"].i64();
            long_carries += e.stats["long_carries"].i64();
        }
    }
    // The range coder's carries, also those that ran through 0xFF bytes,
    // were among what the decoder read back.
    EXPECT_GT(carries, 1000);
    EXPECT_GT(long_carries, 10);
}

// Signals that reach the corners: long runs of zero, full-scale square
// (filter outputs clipped into the delay line, escapes after every edge,
// 3970 raw parts wider than 16 bits), a sweep up to near the Nyquist
// frequency, a plain tone.
TEST(RoundTrip, SignalsThatReachTheCorners)
{
    for (const SignalCase &c : signal_cases()) {
        Encoded e;
        round_trip(c.options(), &e);
        if (e.ape.empty())
            continue;
        const std::string where = c.signal + " " + std::to_string(c.version) + " " + std::to_string(c.level);
        if (c.signal == "square") {
            EXPECT_GT(e.stats["escapes"].i64(), 0) << where;
            if (c.level > 1000) {
                EXPECT_GT(e.stats["clipped"].i64(), 0) << where;
            }
            if (c.version < 3980) {
                EXPECT_GT(e.stats["long_raw"].i64(), 0) << where;
            }
        }
        if (c.signal == "silence") {
            EXPECT_EQ(e.stats["escapes"].i64(), 0) << where;
        }
    }
}

// Full-scale white noise: escapes, a Rice parameter of 15 and more. Two
// channels of it do not compress, and a reader allows the last frame only 4
// bytes a block, so those files end in a short silent frame.
TEST(RoundTrip, WhiteNoise)
{
    for (const NoiseCase &c : noise_cases()) {
        Encoded e;
        round_trip(c.options(), &e);
        if (e.ape.empty())
            continue;
        const std::string where =
            std::to_string(c.version) + " " + std::to_string(c.level) + " ch" + std::to_string(c.channels);
        EXPECT_GT(e.stats["escapes"].i64(), 0) << where;
        EXPECT_GE(e.stats["max_k"].i64(), 15) << where;
        if (c.version < 3980) {
            EXPECT_GT(e.stats["long_raw"].i64(), 0) << where;
        }
    }
}

// Last frames of 1, 2, 5 and 17 blocks, their bytes many times their
// blocks, decode bit for bit whatever follows the audio: nothing, an APEv2
// tag with header, a version-1000 tag (footer only), an ID3v1 tag, both
// kinds. The last frame ends where the audio does, never in the tag.
TEST(RoundTrip, ShortLastFrames)
{
    const struct Tail {
        const char *what;
        Bytes bytes;
    } tails[] = {
        {"nothing", {}},
        {"APEv2", build_tag({{{"Title", "a title"}, {"Artist", "x"}}})},
        {"version 1000", build_tag({{{"Title", "a title"}}, 1000, false})},
        {"ID3v1", id3v1_tag("a title")},
        {"APEv2 and ID3v1", concat({build_tag({{{"Title", "a title"}}}), id3v1_tag("b")})},
    };
    size_t over_four_a_block = 0;
    for (const LastFrameCase &c : last_frame_cases()) {
        Encoded e;
        Decoded d = round_trip(c.options(), &e);
        if (e.ape.empty())
            continue;
        const std::string where = std::to_string(c.version) + " " + std::to_string(c.level) + " ch" +
                                  std::to_string(c.channels) + " " + c.signal + " last " +
                                  std::to_string(c.last_blocks);
        EXPECT_EQ(d.crc.size(), c.frames) << where;
        EXPECT_EQ(d.info.finalframeblocks, c.last_blocks) << where;
        // What a frame table allowing four bytes a block would have cut.
        const Json &sizes = e.stats["frame_bytes"];
        ASSERT_EQ(sizes.arr.size(), c.frames) << where;
        const bool over = sizes.arr.back().i64() > 4 * (int64_t) c.last_blocks;
        over_four_a_block += over;
        if (c.last_blocks == 1) {
            EXPECT_TRUE(over) << where;
        }
        for (const Tail &t : tails) {
            SCOPED_TRACE(where + ", then " + t.what);
            Decoded tagged = decode(concat({e.ape, t.bytes}));
            expect_decoded(tagged, e);
            EXPECT_EQ(tagged.info.audioend, (int64_t) e.ape.size());
        }
    }
    EXPECT_GE(over_four_a_block, last_frame_cases().size() / 2);
}

// Frames of exactly one chunk and of one chunk and one block. After the
// first chunk of a frame of 4609 blocks the decoder may already have read
// every byte of the frame; if the packet ends right there, it reports the
// packet size one chunk early, so apegen leaves a gap there (one of these
// files needs it).
TEST(RoundTrip, FramesAtTheChunkSize)
{
    int64_t guards = 0;
    for (const ChunkSizeCase &c : chunk_size_cases()) {
        Encoded e;
        Decoded d = round_trip(c.options(), &e);
        ASSERT_EQ(d.calls.size(), c.frames);
        for (int calls : d.calls)
            EXPECT_EQ(calls, c.blocks_per_frame == 4608 ? 1 : 2) << c.version << " " << c.blocks_per_frame;
        guards += e.stats["end_guards"].i64();
    }
    EXPECT_GT(guards, 0);
}

// Silent and pseudo-stereo frames among ordinary ones, and frames off the
// 4-byte grid so that packets carry skip 1, 2 and 3. Two-channel silence
// comes flagged 7 (the decoder's one-channel path, as encoders write it),
// 3 (the two-channel path) or 2 (one silence bit is enough).
TEST(RoundTrip, SpecialFramesAndSkips)
{
    for (const SpecialCase &k : special_cases()) {
        Encoded e;
        Decoded d = round_trip(k.options(), &e);
        if (e.ape.empty())
            continue;
        // The skips as the container reader found them.
        APEContext c;
        std::memset(&c, 0, sizeof c);
        VFSFile *f = memory_file(e.ape);
        ASSERT_EQ(api().ape_read_header(&c, f, 0), 0);
        ASSERT_EQ(c.totalframes, k.skips.size());
        for (uint32_t i = 0; i < c.totalframes; i++) {
            EXPECT_EQ(c.frames[i].skip, k.skips[i]) << k.version << " frame " << i;
            EXPECT_EQ(frame_flags(e.ape, c, i), k.flags[i]) << k.version << " frame " << i;
        }
        api().ape_read_close(&c);
        close_file(f);
        // Silent frames come out as zeros and pseudo-stereo ones with equal
        // channels: the encoded PCM says so, and the decoder matched it.
        for (size_t i = 0; i + 1 < k.extra.size(); i++) {
            if (k.extra[i] != "--silent-frame" && k.extra[i] != "--pseudo-stereo-frame")
                continue;
            uint32_t frame = (uint32_t) std::stoul(k.extra[i + 1]);
            uint32_t bpf = k.blocks_per_frame ? k.blocks_per_frame : 294912;
            size_t from = (size_t) frame * bpf * (size_t) k.channels;
            size_t to = std::min(e.pcm.size(), from + (size_t) bpf * (size_t) k.channels);
            bool zero = true, equal = true, any = false;
            for (size_t j = from; j < to; j++) {
                zero = zero && e.pcm[j] == 0;
                any = any || e.pcm[j] != 0;
            }
            for (size_t j = from; k.channels == 2 && j + 1 < to; j += 2)
                equal = equal && e.pcm[j] == e.pcm[j + 1];
            if (k.extra[i] == "--silent-frame") {
                EXPECT_TRUE(zero) << "frame " << frame;
            }
            if (k.extra[i] == "--pseudo-stereo-frame") {
                EXPECT_TRUE(equal && any) << "frame " << frame;
            }
        }
    }
}

// The header fields each layout option sets, as the container reader sees
// them; every file also plays back bit for bit.
TEST(Headers, LayoutOptions)
{
    for (const LayoutCase &k : layout_cases()) {
        const bool old_layout = k.version < 3980;
        Encoded e;
        Decoded d = round_trip(k.options(), &e);
        if (!d.ok)
            continue;
        const APEContext &c = d.info;
        std::string what = std::to_string(k.version) + " case with headerlength " + std::to_string(k.headerlength);
        EXPECT_EQ(c.junklength, k.junk) << what;
        EXPECT_EQ(c.fileversion, k.version) << what;
        EXPECT_EQ(c.compressiontype, 2000) << what;
        EXPECT_EQ(c.formatflags, k.flags) << what;
        EXPECT_EQ(c.channels, 2) << what;
        EXPECT_EQ(c.bps, 16) << what;
        EXPECT_EQ(c.samplerate, 22050u) << what;
        EXPECT_EQ(c.totalsamples, 7000u) << what;
        EXPECT_EQ(c.blocksperframe, old_layout ? 294912u : 3000u) << what;
        EXPECT_EQ(c.totalframes, old_layout ? 1u : 3u) << what;
        EXPECT_EQ(c.finalframeblocks, old_layout ? 7000u : 1000u) << what;
        EXPECT_EQ(c.descriptorlength, old_layout ? 0u : 52u) << what;
        EXPECT_EQ(c.headerlength, k.headerlength) << what;
        EXPECT_EQ(c.seektablelength, 4 * c.totalframes) << what;
        EXPECT_EQ(c.wavheaderlength, k.wavheader) << what;
        EXPECT_EQ(c.firstframe, k.junk + c.descriptorlength + k.headerlength + 4 * c.totalframes + k.wavheader)
            << what;
        EXPECT_EQ(c.duration, 7000u * 1000 / 22050) << what;
        // The bytes around the header: junk, the stored WAV header where a
        // reader expects it, and (flag 4) the peak level.
        for (uint32_t i = 0; i < k.junk; i++)
            ASSERT_EQ(e.ape[i], 0) << what;
        if (k.wavheader) {
            uint32_t at = old_layout && !(k.flags & 32) ? k.junk + k.headerlength
                                                        : c.firstframe - k.wavheader;
            EXPECT_EQ(0, std::memcmp(e.ape.data() + at, "RIFF", 4)) << what;
            EXPECT_EQ(0, std::memcmp(e.ape.data() + at + 8, "WAVEfmt ", 8)) << what;
        }
        if (k.flags & 4) {
            int peak = 0;
            for (int16_t s : e.pcm)
                peak = std::max(peak, std::abs((int) s));
            const uint8_t *p = e.ape.data() + k.junk + 32;
            EXPECT_EQ((int) (p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24), peak) << what;
        }
        if (!old_layout) {
            // The descriptor's audio data length: from the first frame to the end.
            const uint8_t *p = e.ape.data() + k.junk + 24;
            EXPECT_EQ((uint32_t) (p[0] | p[1] << 8 | p[2] << 16 | (uint32_t) p[3] << 24),
                      e.ape.size() - c.firstframe)
                << what;
        }
    }
}
