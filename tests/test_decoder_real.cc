// SPDX-License-Identifier: BSD-2-Clause
// The frame decoder on the shared real files, through the plug-in's exported
// operations and through the decode and verify verbs.
#include "support/decoder_stream.h"

#include <sys/stat.h>

using namespace decoder_test;
using namespace testing_support;

namespace {

const Json &manifest()
{
    // The manifest is read and parsed on the first call, and later calls return the same object,
    // so references into it stay usable for the rest of the run. Each test passes REQUIRE_FIXTURES
    // before it calls this.
    static Json m = parse_json([] {
        Bytes b = read_file(fixtures_dir() + "/MANIFEST.json");
        return std::string(b.begin(), b.end());
    }());
    return m;
}

// Selects the manifest entries whose decode must succeed: 16-bit, mono or stereo, at least one
// frame, and a compression level of exactly 1000, 2000, 3000, 4000 or 5000. The null check comes
// first so that no field of an empty container is looked up.
bool decodable(const Json &c)
{
    return !c.is_null() && c["bps"].i64() == 16 && (c["channels"].i64() == 1 || c["channels"].i64() == 2) &&
           c["totalframes"].i64() > 0 && c["compressiontype"].i64() % 1000 == 0 &&
           c["compressiontype"].i64() >= 1000 && c["compressiontype"].i64() <= 5000;
}

// What one pass of decode() saw. frames, stored_crc and verdict grow together, one entry for each
// packet read, so index i means the same frame in all three; pcm is the frames joined in order.
struct Decoded {
    // Stays -1 when the header is refused before a decoder exists; otherwise it holds what the
    // decoder's init returned.
    int init = -1;
    Bytes pcm;
    std::vector<Bytes> frames; // each frame's PCM
    std::vector<uint32_t> stored_crc;
    std::vector<int> verdict;
    std::string err;
};

// Reads and decodes a whole file as the playback loop does.
Decoded decode(const std::string &path)
{
    Decoded out;
    VFSFile *f = memory_file(read_file(path));
    APEContext c{};
    if (api().ape_read_header(&c, f, 0) != 0) {
        close_file(f);
        return out;
    }
    {
        Decoder dec;
        StderrCapture err;
        out.init = dec.init(c);
        if (out.init == 0) {
            Bytes pkt(c.max_packet_size);
            int size = 0;
            while (api().ape_read_packet(&c, f, pkt.data(), &size) == 0) {
                Bytes frame = Decoder::joined(dec.frame(Bytes(pkt.begin(), pkt.begin() + size)));
                out.pcm.insert(out.pcm.end(), frame.begin(), frame.end());
                out.frames.push_back(frame);
                out.stored_crc.push_back(dec.d->CRC);
                out.verdict.push_back(dec.d->crc_status);
            }
        }
        out.err = err.text();
    }
    api().ape_read_close(&c);
    close_file(f);
    return out;
}

TEST(DecoderReal, EveryDecodableFileDecodesAndVerifies)
{
    REQUIRE_FIXTURES();
    int files = 0;
    for (const std::string &name : fixture_files()) {
        const Json &entry = manifest()[name];
        if (!entry.has("container") || !decodable(entry["container"]))
            continue;
        SCOPED_TRACE(name);
        const Json &c = entry["container"];
        Decoded d = decode(fixtures_dir() + "/" + name);
        ASSERT_EQ(d.init, 0);
        EXPECT_EQ(d.pcm.size(), (size_t) c["totalsamples"].i64() * 2 * (size_t) c["channels"].i64())
            << "exactly totalsamples blocks";
        const Json &crcs = c["stored_frame_crcs"];
        ASSERT_EQ(d.frames.size(), (size_t) c["totalframes"].i64());
        ASSERT_EQ(crcs.arr.size(), d.frames.size());
        // Three separate checks for each frame: the CRC read from the stream is the manifest's,
        // the CRC computed here over the PCM agrees with it, and the decoder reached the same
        // verdict itself. The computed value is shifted right by one because the stored one has
        // only 31 bits.
        for (size_t i = 0; i < d.frames.size(); i++) {
            EXPECT_EQ(d.stored_crc[i], (uint32_t) crcs[i].i64()) << "frame " << i;
            EXPECT_EQ(crc32(d.frames[i]) >> 1, (uint32_t) crcs[i].i64()) << "frame " << i;
            EXPECT_EQ(d.verdict[i], APE_CRC_OK) << "frame " << i;
        }
        EXPECT_EQ(d.err, "");
        files++;
    }
    // Skipped entries pass silently, so this floor keeps the test from succeeding on an empty or
    // mostly filtered list.
    EXPECT_GE(files, 8) << "the real files decodable here";
}

TEST(DecoderReal, TheSameAudioBehindAnyTagsDecodesAlike)
{
    REQUIRE_FIXTURES();
    Bytes ref = decode(fixtures_dir() + "/stereo-c3000-3frames.ape").pcm;
    // A failed decode returns empty PCM, and empty results would compare equal below.
    ASSERT_FALSE(ref.empty());
    for (const char *name : {"stereo-c3000-id3v2-prefix.ape", "stereo-c3000-apev2-then-id3v1.ape"})
        EXPECT_EQ(decode(fixtures_dir() + "/" + name).pcm, ref) << name;
}

TEST(DecoderReal, EightBitFileIsRefused)
{
    REQUIRE_FIXTURES();
    EXPECT_EQ(decode(fixtures_dir() + "/mono-8bit-22khz.ape").init, -1);
}

// ---- The verbs ----

std::string fixture(const std::string &name) { return fixtures_dir() + "/" + name; }

// A copy of a real file in a temporary folder, optionally cut or altered.
std::string scratch_copy(const std::string &name, size_t keep = SIZE_MAX, long flip_at = -1)
{
    // The defaults mean no cut and no change. The cut comes first, so flip_at must lie within the
    // kept bytes; the XOR flips exactly one bit there.
    Bytes b = read_file(fixture(name));
    if (keep < b.size())
        b.resize(keep);
    if (flip_at >= 0)
        b[(size_t) flip_at] ^= 0x10;
    std::string path = temp_dir() + "/" + name;
    write_file(path, b);
    return path;
}

uint32_t le32(const Bytes &b, size_t at)
{
    // Each byte is widened before its shift; a plain byte would become a signed int, and a top
    // byte of 128 or more would overflow it at << 24. The caller makes sure that at + 3 is inside
    // b.
    return (uint32_t) b[at] | (uint32_t) b[at + 1] << 8 | (uint32_t) b[at + 2] << 16 | (uint32_t) b[at + 3] << 24;
}

TEST(DecodeVerb, WritesAWavOfExactlyTheFilesBlocks)
{
    REQUIRE_FIXTURES();
    for (const char *name : {"stereo-c3000-3frames.ape", "mono-c5000-short-tagged.ape", "tiny-silent-3960-old-layout.ape"}) {
        SCOPED_TRACE(name);
        const Json &c = manifest()[name]["container"];
        std::string out = temp_dir() + "/out.wav";
        RunResult r = run({host_program(), "decode", fixture(name), "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        Bytes wav = read_file(out);
        size_t channels = (size_t) c["channels"].i64();
        size_t data = (size_t) c["totalsamples"].i64() * 2 * channels;
        // A 44-byte header, then two bytes per sample. For 156556 stereo blocks, data is 626224
        // and the file 626268 bytes; the RIFF size leaves out its own first 8 bytes and is 626260.
        ASSERT_EQ(wav.size(), 44 + data);
        EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
        EXPECT_EQ(le32(wav, 4), 36 + data);
        EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(wav[22], channels);
        EXPECT_EQ(le32(wav, 24), (uint32_t) c["samplerate"].i64());
        EXPECT_EQ(wav[34], 16);
        EXPECT_EQ(le32(wav, 40), data);
        EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()), decode(fixture(name)).pcm);
    }
}

TEST(DecodeVerb, RawToStandardOutputAndDefaultName)
{
    REQUIRE_FIXTURES();
    Bytes pcm = decode(fixture("stereo-c2000-cover-art.ape")).pcm;
    RunResult r = run({host_program(), "decode", fixture("stereo-c2000-cover-art.ape"), "-o", "-", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), pcm);

    // Without -o the WAV is written beside the input, so the input is a copy in the temporary
    // folder and not the shared file.
    std::string in = scratch_copy("stereo-c2000-cover-art.ape");
    r = run({host_program(), "decode", in});
    ASSERT_EQ(r.status, 0) << r.err;
    // Drops the four characters of ".ape".
    std::string wav = in.substr(0, in.size() - 4) + ".wav";
    EXPECT_EQ(read_file(wav).size(), 44 + pcm.size());
}

TEST(DecodeVerb, NeverOverwritesTheInput)
{
    REQUIRE_FIXTURES();
    // Works on a copy, since a failure of this test would destroy its input.
    std::string in = scratch_copy("tiny-silent-3990-3frames.ape");
    Bytes before = read_file(in);
    RunResult r = run({host_program(), "decode", in, "-o", in});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not overwriting"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(in), before);
}

TEST(DecodeVerb, FileCutShortDecodesAsFarAsItGoes)
{
    REQUIRE_FIXTURES();
    // 50000 bytes end inside the first frame (of 73728 blocks); 84000
    // inside the last (of 9100); frames are counted from 1 in the message. The cut frame gives its whole chunks (4608 blocks)
    // before the one in which its stream ran out, and no silence after.
    struct Case {
        size_t keep;
        uint64_t whole_blocks; // in the frames before the cut
        uint64_t cut_frame_blocks;
        const char *frame;
    } cases[] = {{50000, 0, 73728, "frame 1 of 3"}, {84000, 2 * 73728, 9100, "frame 3 of 3"}};
    Bytes whole = decode(fixture("stereo-c3000-3frames.ape")).pcm;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.keep);
        std::string in = scratch_copy("stereo-c3000-3frames.ape", k.keep);
        std::string out = temp_dir() + "/cut.wav";
        RunResult r = run({host_program(), "decode", in, "-o", out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cut short: " + std::string(k.frame)), std::string::npos) << r.err;
        Bytes wav = read_file(out);
        ASSERT_GE(wav.size(), 44u);
        const uint64_t blocks = (wav.size() - 44) / 4;
        EXPECT_EQ(wav.size(), 44 + blocks * 4);
        EXPECT_GE(blocks, k.whole_blocks);
        EXPECT_LT(blocks, k.whole_blocks + k.cut_frame_blocks);
        EXPECT_EQ((blocks - k.whole_blocks) % 4608, 0u);
        EXPECT_EQ(le32(wav, 40), blocks * 4) << "the header tells what was written";
        EXPECT_NE(r.err.find("wrote " + std::to_string(blocks) + " of 156556 blocks"), std::string::npos) << r.err;
        EXPECT_TRUE(Bytes(wav.begin() + 44, wav.end()) == Bytes(whole.begin(), whole.begin() + (long) blocks * 4));

        RunResult v = run({host_program(), "verify", in});
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.out, in + ": cut short: " + k.frame + " reaches past the end of the file\n");
        EXPECT_NE(r.err.find(in + ": cut short: " + k.frame + " reaches past the end of the file\n"),
                  std::string::npos)
            << "decode says what verify says";
    }
}

// Cover art makes ID3v2 tags in front of the audio longer than the header
// search window: every verb finds the audio behind such a tag.
TEST(RealFiles, BehindAnID3v2TagLongerThanTheSearchWindow)
{
    REQUIRE_FIXTURES();
    Bytes b = read_file(fixture("stereo-c3000-id3v2-prefix.ape"));
    ASSERT_EQ(std::string(b.begin(), b.begin() + 3), "ID3");
    // ID3v2 stores the size in four bytes of 7 bits each, highest first, and does not count the
    // 10-byte tag header. The tag therefore ends at 10 + size, which is where the padding goes in.
    uint32_t size = (uint32_t) b[6] << 21 | (uint32_t) b[7] << 14 | (uint32_t) b[8] << 7 | b[9];
    // The same tag with 100000 bytes of padding (zeros, as ID3v2 pads).
    const uint32_t longer = size + 100000;
    // Splits the new size back into 7-bit groups with shifts of 21, 14, 7 and 0; 100000 alone
    // would become 0, 6, 13, 32. Were the old size left in place, the padding would lie outside
    // the tag.
    for (int i = 0; i < 4; i++)
        b[6 + i] = (uint8_t) ((longer >> (21 - 7 * i)) & 0x7F);
    b.insert(b.begin() + 10 + size, 100000, 0);
    const std::string path = temp_dir() + "/long-id3v2.ape";
    write_file(path, b);

    RunResult r = run({host_program(), "probe", path});
    EXPECT_EQ(r.out, path + ": Monkey's Audio\n");
    r = run({host_program(), "info", "--json", path});
    ASSERT_EQ(r.status, 0) << r.err;
    Json info = parse_json(r.out);
    EXPECT_EQ(info["codec"].str, "Monkey's Audio v3.99");
    // The duration is compared with that of the file without a tag, so tag bytes must not count as
    // audio.
    EXPECT_EQ(info["length"].i64(), manifest()["stereo-c3000-3frames.ape"]["container"]["duration_ms"].i64());
    r = run({host_program(), "verify", path});
    EXPECT_EQ(r.out, path + ": OK (3 frames)\n");
    EXPECT_EQ(r.status, 0);
    r = run({host_program(), "decode", path, "-o", "-", "--raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == decode(fixture("stereo-c3000-3frames.ape")).pcm);
}

TEST(VerifyVerb, OneLinePerFile)
{
    REQUIRE_FIXTURES();
    std::vector<std::string> ok = {fixture("stereo-c3000-3frames.ape"), fixture("mono-c5000-short-tagged.ape"),
                                   fixture("tiny-silent-3990-3frames.ape")};
    RunResult r = run({host_program(), "verify", ok[0], ok[1], ok[2]});
    EXPECT_EQ(r.status, 0);
    const std::string lines = ok[0] + ": OK (3 frames)\n" + ok[1] + ": OK (1 frame)\n" + ok[2] + ": OK (3 frames)\n";
    EXPECT_EQ(r.out.substr(0, lines.size()), lines);
    const std::string summary = "3 files OK, 0 damaged, 0 not Monkey's Audio; 0:00:08 of audio in ";
    EXPECT_EQ(r.out.substr(lines.size(), summary.size()), summary);

    // A flipped bit inside the second frame (frames start at 29204, 55525 and
    // 81943).
    std::string damaged = scratch_copy("stereo-c3000-3frames.ape", SIZE_MAX, 70000);
    r = run({host_program(), "verify", ok[0], damaged, fixture("mono-8bit-22khz.ape")});
    EXPECT_EQ(r.status, 1);
    const std::string verdicts = ok[0] + ": OK (3 frames)\n" + damaged +
                                 ": the bit stream of frame 2 ran out; CRC mismatch in frame 2\n" +
                                 fixture("mono-8bit-22khz.ape") +
                                 ": 8-bit samples are not supported (only 16-bit samples are decoded)\n";
    EXPECT_EQ(r.out.substr(0, verdicts.size()), verdicts);
    const std::string counts = "1 file OK, 1 damaged, 0 not Monkey's Audio, 1 unsupported; ";
    EXPECT_EQ(r.out.substr(verdicts.size(), counts.size()), counts);
}

} // namespace
