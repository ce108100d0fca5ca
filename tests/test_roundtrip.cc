// Round trip: apegen writes a file and the PCM it encoded; the plug-in's
// container reader and frame decoder must give that PCM back bit for bit,
// with every frame's stored CRC matching what came out.
#include "support/roundtrip.h"

using namespace roundtrip;

namespace {

const int versions[] = {3950, 3970, 3979, 3980, 3990};
const int levels[] = {1000, 2000, 3000, 4000, 5000};

} // namespace

// Every version, level and channel count on music long enough to wrap the
// predictor's history and every filter's history many times over, in frames
// of several chunks (descriptor layout: three frames, the last a short one).
TEST(RoundTrip, VersionsLevelsAndChannels)
{
    int64_t carries = 0, long_carries = 0;
    for (int v : versions)
        for (int level : levels)
            for (int ch : {1, 2}) {
                std::vector<std::string> o = {"--signal", "music", "--blocks", "12000", "--channels",
                                              std::to_string(ch), "--version", std::to_string(v), "--level",
                                              std::to_string(level), "--seed", std::to_string(v + level + ch)};
                if (v >= 3980)
                    o.insert(o.end(), {"--blocks-per-frame", "5000"});
                Encoded e;
                Decoded d = round_trip(o, &e);
                EXPECT_EQ(d.crc.size(), v >= 3980 ? 3u : 1u);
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
    for (const char *sig : {"silence", "square", "sweep", "sine"})
        for (int v : {3970, 3990})
            for (int level : levels)
                for (int ch : {1, 2}) {
                    Encoded e;
                    round_trip({"--signal", sig, "--blocks", "6000", "--channels", std::to_string(ch), "--version",
                                std::to_string(v), "--level", std::to_string(level)},
                               &e);
                    if (e.ape.empty())
                        continue;
                    const std::string s = sig;
                    const std::string where = s + " " + std::to_string(v) + " " + std::to_string(level);
                    if (s == "square") {
                        EXPECT_GT(e.stats["escapes"].i64(), 0) << where;
                        if (level > 1000) {
                            EXPECT_GT(e.stats["clipped"].i64(), 0) << where;
                        }
                        if (v < 3980) {
                            EXPECT_GT(e.stats["long_raw"].i64(), 0) << where;
                        }
                    }
                    if (s == "silence") {
                        EXPECT_EQ(e.stats["escapes"].i64(), 0) << where;
                    }
                }
}

// Full-scale white noise: escapes, a Rice parameter of 15 and more. Two
// channels of it do not compress, and a reader allows the last frame only 4
// bytes a block, so those files end in a short silent frame.
TEST(RoundTrip, WhiteNoise)
{
    for (int v : {3970, 3990})
        for (int level : levels)
            for (int ch : {1, 2}) {
                std::vector<std::string> o = {"--signal", "noise", "--channels", std::to_string(ch), "--version",
                                              std::to_string(v), "--level", std::to_string(level),
                                              "--seed", std::to_string(level + ch)};
                if (ch == 1) {
                    o.insert(o.end(), {"--blocks", "6000"});
                } else if (v >= 3980) {
                    o.insert(o.end(), {"--blocks", "6004", "--blocks-per-frame", "3000", "--silent-frame", "2"});
                } else if (level == 1000 || level == 4000) {
                    // An old-layout frame holds 294912 blocks: only two levels.
                    o.insert(o.end(), {"--blocks", "294916", "--silent-frame", "1"});
                } else {
                    continue;
                }
                Encoded e;
                round_trip(o, &e);
                if (e.ape.empty())
                    continue;
                const std::string where = std::to_string(v) + " " + std::to_string(level) + " ch" + std::to_string(ch);
                EXPECT_GT(e.stats["escapes"].i64(), 0) << where;
                EXPECT_GE(e.stats["max_k"].i64(), 15) << where;
                if (v < 3980) {
                    EXPECT_GT(e.stats["long_raw"].i64(), 0) << where;
                }
            }
}

// Frames of exactly one chunk and of one chunk and one block. After the
// first chunk of a frame of 4609 blocks the decoder may already have read
// every byte of the frame; if the packet ends right there, it reports the
// packet size one chunk early, so apegen leaves a gap there (one of these
// files needs it).
TEST(RoundTrip, FramesAtTheChunkSize)
{
    int64_t guards = 0;
    for (int v : {3970, 3990})
        for (uint32_t bpf : {4608u, 4609u})
            for (int ch : {1, 2}) {
                std::vector<std::string> o = {"--signal", "music", "--channels", std::to_string(ch),
                                              "--version", std::to_string(v), "--level", "3000"};
                // The old layout's frames are longer than this; a file of one
                // frame gives that frame the size.
                uint32_t frames = v >= 3980 ? 3 : 1;
                o.insert(o.end(), {"--blocks", std::to_string(bpf * frames)});
                if (v >= 3980)
                    o.insert(o.end(), {"--blocks-per-frame", std::to_string(bpf)});
                Encoded e;
                Decoded d = round_trip(o, &e);
                ASSERT_EQ(d.calls.size(), frames);
                for (int calls : d.calls)
                    EXPECT_EQ(calls, bpf == 4608 ? 1 : 2) << v << " " << bpf;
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
    struct Case {
        int version, level, channels;
        uint32_t blocks, bpf;
        std::vector<std::string> extra;
        std::vector<int> skips;
        std::vector<uint32_t> flags;
    } cases[] = {
        {3990, 5000, 2, 14000, 3000,
         {"--silent-frame", "1", "--pseudo-stereo-frame", "2", "--pseudo-stereo-frame", "4", "--off-grid"},
         {0, 1, 2, 3, 0}, {0, 7, 4, 0, 4}},
        {3980, 4000, 2, 14000, 3000, {"--silent-frame", "0", "--silent-frame", "4", "--off-grid", "--silent-flags", "3"},
         {0, 1, 2, 3, 0}, {3, 0, 0, 0, 3}},
        {3990, 2000, 2, 9000, 2000, {"--silent-frame", "2", "--silent-flags", "2", "--aligned"}, {0, 0, 0, 0, 0}, {0, 0, 2, 0, 0}},
        {3990, 2000, 1, 9000, 2000, {"--silent-frame", "3", "--off-grid"}, {0, 1, 2, 3, 0}, {0, 0, 0, 1, 0}},
        {3990, 3000, 2, 9000, 2000, {"--pseudo-stereo-frame", "0", "--aligned"}, {0, 0, 0, 0, 0}, {4, 0, 0, 0, 0}},
        // The old layout: frames of 294912 blocks.
        {3970, 2000, 2, 2 * 294912 + 5000, 0, {"--pseudo-stereo-frame", "1", "--silent-frame", "2", "--off-grid"},
         {0, 1, 2}, {0, 4, 7}},
        {3950, 1000, 1, 294912 + 3000, 0, {"--silent-frame", "0", "--off-grid"}, {0, 1}, {1, 0}},
        {3979, 3000, 2, 294912 + 3000, 0, {"--silent-frame", "1", "--silent-flags", "3", "--aligned"}, {0, 0}, {0, 3}},
    };
    for (const Case &k : cases) {
        std::vector<std::string> o = {"--signal", "music", "--blocks", std::to_string(k.blocks), "--channels",
                                      std::to_string(k.channels), "--version", std::to_string(k.version),
                                      "--level", std::to_string(k.level)};
        if (k.bpf)
            o.insert(o.end(), {"--blocks-per-frame", std::to_string(k.bpf)});
        o.insert(o.end(), k.extra.begin(), k.extra.end());
        Encoded e;
        Decoded d = round_trip(o, &e);
        if (e.ape.empty())
            continue;
        // The skips as the container reader found them.
        APEContext c;
        std::memset(&c, 0, sizeof c);
        VFSFile *f = memory_file(e.ape);
        ASSERT_EQ(api().read_header(&c, f, 0), 0);
        ASSERT_EQ(c.totalframes, k.skips.size());
        for (uint32_t i = 0; i < c.totalframes; i++) {
            EXPECT_EQ(c.frames[i].skip, k.skips[i]) << k.version << " frame " << i;
            EXPECT_EQ(frame_flags(e.ape, c, i), k.flags[i]) << k.version << " frame " << i;
        }
        api().read_close(&c);
        close_file(f);
        // Silent frames come out as zeros and pseudo-stereo ones with equal
        // channels: the encoded PCM says so, and the decoder matched it.
        for (size_t i = 0; i + 1 < k.extra.size(); i++) {
            if (k.extra[i] != "--silent-frame" && k.extra[i] != "--pseudo-stereo-frame")
                continue;
            uint32_t frame = (uint32_t) std::stoul(k.extra[i + 1]);
            uint32_t bpf = k.bpf ? k.bpf : 294912;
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
    struct Case {
        int version;
        std::vector<std::string> extra;
        uint32_t junk, wavheader, headerlength, flags;
    } cases[] = {
        {3990, {}, 0, 0, 24, 0},
        {3990, {"--junk", "1000", "--wav-header"}, 1000, 44, 24, 0},
        {3980, {"--flag32", "--junk", "3"}, 3, 0, 24, 32},
        {3970, {}, 0, 0, 32, 0},
        {3979, {"--flag4"}, 0, 0, 36, 4},
        {3950, {"--flag16", "--junk", "5"}, 5, 0, 36, 16},
        {3970, {"--flag4", "--flag16", "--wav-header"}, 0, 44, 40, 20},
        {3970, {"--wav-header", "--flag32", "--junk", "2"}, 2, 44, 32, 32},
    };
    for (const Case &k : cases) {
        const bool old_layout = k.version < 3980;
        std::vector<std::string> o = {"--signal", "sweep", "--blocks", "7000", "--rate", "22050", "--version",
                                      std::to_string(k.version), "--level", "2000"};
        if (!old_layout)
            o.insert(o.end(), {"--blocks-per-frame", "3000"});
        o.insert(o.end(), k.extra.begin(), k.extra.end());
        Encoded e;
        Decoded d = round_trip(o, &e);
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
