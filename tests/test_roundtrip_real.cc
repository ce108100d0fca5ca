// SPDX-License-Identifier: BSD-2-Clause
// apegen against a real encoder: the PCM of every playable real file,
// encoded again with that file's version, level, frame size, format flags
// and frame flags, gives the very same frames, byte for byte, and the same
// header fields. The decoder only supplies the PCM, and the real file's
// CRCs vouch for that.
#include "support/roundtrip.h"

using namespace roundtrip;

namespace {

// The frames of a file in the decoder's byte order: each 32-bit word,
// counted from the first frame, most significant byte first.
Bytes logical_frames(const Bytes &file, uint32_t firstframe)
{
    Bytes out;
    for (size_t w = firstframe; w < file.size(); w += 4)
        for (int j = 3; j >= 0; j--)
            out.push_back(w + (size_t) j < file.size() ? file[w + (size_t) j] : 0);
    return out;
}

Bytes canonical_wav(const std::vector<int16_t> &pcm, int channels, uint32_t rate)
{
    Bytes b;
    put_str(b, "RIFF");
    put32(b, (uint32_t) (36 + pcm.size() * 2));
    put_str(b, "WAVEfmt ");
    put32(b, 16);
    put16(b, 1);
    put16(b, (uint16_t) channels);
    put32(b, rate);
    put32(b, rate * 2u * (uint32_t) channels);
    put16(b, (uint16_t) (2 * channels));
    put16(b, 16);
    put_str(b, "data");
    put32(b, (uint32_t) (pcm.size() * 2));
    for (int16_t s : pcm)
        put16(b, (uint16_t) s);
    return b;
}

} // namespace

TEST(RealFiles, ApegenWritesTheSameFrames)
{
    REQUIRE_FIXTURES();
    const std::string dir = temp_dir();
    int compared = 0;
    for (const std::string &name : fixture_files()) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".ape") != 0)
            continue;
        SCOPED_TRACE(name);
        const Bytes real = read_file(fixtures_dir() + "/" + name);
        Decoded d = decode(real);
        if (!d.ok)
            continue; // not playable (8-bit, hostile, cut short): nothing to re-encode
        // decode() has closed its record; the frame table is read anew.
        APEContext c;
        std::memset(&c, 0, sizeof c);
        VFSFile *rf = memory_file(real);
        ASSERT_EQ(api().ape_read_header(&c, rf, 0), 0);
        close_file(rf);
        for (size_t i = 0; i < d.crc.size(); i++)
            ASSERT_EQ(d.crc[i], APE_CRC_OK) << "frame " << i << ": the decoded PCM is not the file's";

        std::vector<std::string> o = {"--version", std::to_string(c.fileversion), "--level",
                                      std::to_string(c.compressiontype)};
        if (c.fileversion >= 3980)
            o.insert(o.end(), {"--blocks-per-frame", std::to_string(c.blocksperframe)});
        if (c.wavheaderlength == 44)
            o.push_back("--wav-header");
        for (int bit : {2, 4, 16, 32})
            if (c.formatflags & bit)
                o.push_back("--flag" + std::to_string(bit));
        // Frame flags as the real encoder chose them.
        std::vector<uint32_t> flags;
        for (uint32_t i = 0; i < c.totalframes; i++)
            flags.push_back(frame_flags(real, c, i));
        for (uint32_t i = 0; i < flags.size(); i++) {
            if (flags[i] & 3) {
                o.insert(o.end(), {"--silent-frame", std::to_string(i), "--silent-flags", std::to_string(flags[i])});
            } else if (flags[i] & 4) {
                o.insert(o.end(), {"--pseudo-stereo-frame", std::to_string(i)});
            } else {
                ASSERT_EQ(flags[i], 0u) << "frame " << i;
            }
        }
        const std::string wav = dir + "/" + name + ".wav";
        write_file(wav, canonical_wav(d.pcm, c.channels, c.samplerate));
        o.insert(o.begin(), {"--wav", wav});
        Encoded e = apegen(o);
        ASSERT_FALSE(e.ape.empty());
        ASSERT_EQ(e.stats["end_guards"].i64(), 0);

        APEContext m;
        std::memset(&m, 0, sizeof m);
        VFSFile *f = memory_file(e.ape);
        ASSERT_EQ(api().ape_read_header(&m, f, 0), 0);
        EXPECT_EQ(m.fileversion, c.fileversion);
        EXPECT_EQ(m.compressiontype, c.compressiontype);
        EXPECT_EQ(m.formatflags, c.formatflags);
        EXPECT_EQ(m.channels, c.channels);
        EXPECT_EQ(m.samplerate, c.samplerate);
        EXPECT_EQ(m.blocksperframe, c.blocksperframe);
        EXPECT_EQ(m.finalframeblocks, c.finalframeblocks);
        EXPECT_EQ(m.totalframes, c.totalframes);
        EXPECT_EQ(m.wavheaderlength, c.wavheaderlength);
        if (c.wavheaderlength == 44) {
            // The stored WAV header, where each layout keeps it.
            auto wav_at = [](const Bytes &b, const APEContext &x) {
                bool before_seek = x.fileversion < 3980 && !(x.formatflags & 32);
                return b.begin() + (before_seek ? x.junklength + x.headerlength : x.firstframe - 44);
            };
            EXPECT_TRUE(std::equal(wav_at(real, c), wav_at(real, c) + 44, wav_at(e.ape, m)));
        }

        // Frame by frame: the same starts (each where the last ended) and
        // the same bytes; the real file's last frame may be followed by tags.
        const Bytes a = logical_frames(real, c.firstframe), b = logical_frames(e.ape, m.firstframe);
        ASSERT_EQ(m.totalframes, c.totalframes);
        for (uint32_t i = 0; i < c.totalframes; i++) {
            const uint32_t sa = (uint32_t) (c.frames[i].pos + c.frames[i].skip) - c.firstframe;
            const uint32_t sb = (uint32_t) (m.frames[i].pos + m.frames[i].skip) - m.firstframe;
            EXPECT_EQ(sa, sb) << "start of frame " << i;
            const size_t len = (size_t) e.stats["frame_bytes"][i].i64();
            ASSERT_LE(sa + len, a.size()) << "frame " << i;
            ASSERT_LE(sb + len, b.size()) << "frame " << i;
            EXPECT_TRUE(std::equal(a.begin() + sa, a.begin() + sa + (long) len, b.begin() + sb))
                << "bytes of frame " << i;
            if (i + 1 < c.totalframes) {
                const uint32_t next = (uint32_t) (c.frames[i + 1].pos + c.frames[i + 1].skip) - c.firstframe;
                EXPECT_EQ(next - sa, len) << "length of frame " << i;
            }
        }
        api().ape_read_close(&m);
        api().ape_read_close(&c);
        close_file(f);
        compared++;
    }
    // stereo-c3000 (three files of the same audio), stereo-c2000, the two
    // mono-c5000 files, tiny-silent-3990 and tiny-silent-3960.
    EXPECT_GE(compared, 8);
}
