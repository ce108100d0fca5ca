// SPDX-License-Identifier: BSD-2-Clause
// apegen as a program: its help, its one-line errors, and WAV input that
// encodes to the same file as the signal it came from.
#include "support/support.h"

#include <sys/stat.h>

using namespace testing_support;

namespace {

// Any failure of stat counts as absent, and a directory counts as present.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Takes the arguments by value so that the program's path can go in front. Callers pass the
// options alone.
RunResult apegen(std::vector<std::string> args)
{
    args.insert(args.begin(), bin("apegen"));
    return run(args);
}

Bytes le16s(const std::vector<uint16_t> &v)
{
    Bytes b;
    for (uint16_t x : v)
        put16(b, x);
    return b;
}

// A WAV file with a chosen fmt chunk body and data.
Bytes wav_file(const Bytes &fmt, const Bytes &data, const Bytes &extra_chunk = {})
{
    Bytes b;
    put_str(b, "RIFF");
    // The RIFF length covers what follows it: 4 bytes for WAVE, an 8-byte head for each of fmt and
    // data, and the bodies. With a 16-byte fmt and 4000 bytes of data that is 4 + 8 + 16 + 8 +
    // 4000 = 4036, in a file of 4044 bytes.
    put32(b, (uint32_t) (4 + 8 + fmt.size() + extra_chunk.size() + 8 + data.size()));
    put_str(b, "WAVE");
    put_str(b, "fmt ");
    put32(b, (uint32_t) fmt.size());
    b.insert(b.end(), fmt.begin(), fmt.end());
    // Copied as it stands, so the caller supplies the chunk's own name, length and pad byte.
    b.insert(b.end(), extra_chunk.begin(), extra_chunk.end());
    put_str(b, "data");
    put32(b, (uint32_t) data.size());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Builds the 16-byte fmt body. The tag is not checked against the rest, which lets tests ask for
// float or extensible. Two channels of 16 bits at 48000 give 192000 bytes a second and 4 bytes a
// block.
Bytes pcm_fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits)
{
    Bytes f;
    put16(f, tag);
    put16(f, channels);
    put32(f, rate);
    put32(f, rate * channels * bits / 8);
    put16(f, (uint16_t) (channels * bits / 8));
    put16(f, bits);
    return f;
}

} // namespace

TEST(Apegen, HelpNamesEveryOptionAndSignal)
{
    RunResult r = apegen({"--help"});
    EXPECT_EQ(r.status, 0);
    // Help that was asked for belongs on standard output, so the error stream must stay empty.
    EXPECT_EQ(r.err, "");
    for (const char *word :
         {"--signal", "--wav", "--seconds", "--blocks", "--rate", "--channels", "--version", "--level",
          "--blocks-per-frame", "--junk", "--wav-header", "--flag32", "--flag4", "--flag16", "--silent-frame",
          "--pseudo-stereo-frame", "--silent-flags", "--off-grid", "--aligned", "--no-end-guard", "--flag2", "--threads", "--seed", "--pcm-out", "--stats", "-o", "silence", "sine",
          "sweep", "noise", "square", "music"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST(Apegen, BadInputGivesOneLineAndNoFile)
{
    const std::string dir = temp_dir();
    write_file(dir + "/8bit.wav", wav_file(pcm_fmt(1, 1, 8000, 8), Bytes(100, 0x80)));
    write_file(dir + "/3ch.wav", wav_file(pcm_fmt(1, 3, 8000, 16), Bytes(60, 0)));
    write_file(dir + "/float.wav", wav_file(pcm_fmt(3, 1, 8000, 32), Bytes(40, 0)));
    write_file(dir + "/text.wav", Bytes(100, 'x'));
    struct Case {
        std::vector<std::string> args;
        const char *says; // a word the message must contain
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--level", "2500"}, "2500"},
        {{"--level", "6000"}, "6000"},
        {{"--version", "3949"}, "3949"},
        {{"--version", "3991"}, "3991"},
        {{"--version", "3970", "--blocks-per-frame", "1000"}, "294912"},
        {{"--version", "3990", "--flag4"}, "old"},
        {{"--version", "3990", "--flag16"}, "old"},
        {{"--channels", "3"}, "channels"},
        {{"--channels", "1", "--pseudo-stereo-frame", "0"}, "two channels"},
        {{"--blocks", "1000", "--silent-frame", "1"}, "beyond"},
        {{"--blocks", "1000", "--silent-frame", "0", "--pseudo-stereo-frame", "0"}, "both"},
        {{"--blocks", "1000", "--silent-frame", "0", "--silent-flags", "4"}, "bit 0 or 1"},
        {{"--blocks", "0"}, "0 blocks"},
        {{"--blocks", "12x"}, "12x"},
        {{"--seconds", "-1"}, "-1"},
        {{"--seconds", "1", "--blocks", "10"}, "not both"},
        {{"--signal", "pinknoise"}, "pinknoise"},
        {{"--signal", "sine", "--wav", dir + "/8bit.wav"}, "not both"},
        {{"--wav", dir + "/8bit.wav"}, "8-bit"},
        {{"--wav", dir + "/3ch.wav"}, "3 channels"},
        {{"--wav", dir + "/float.wav"}, "format tag 3"},
        {{"--wav", dir + "/text.wav"}, "RIFF"},
        {{"--wav", dir + "/absent.wav"}, "absent.wav"},
        {{"--wav", dir + "/8bit.wav", "--rate", "8000"}, "WAV"},
        {{"--level"}, "needs a value"},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args = k.args;
        const std::string out = dir + "/out.ape";
        if (k.args != std::vector<std::string>{"--level"})
            args.insert(args.end(), {"-o", out});
        RunResult r = apegen(args);
        std::string what = args[0] + " " + (args.size() > 1 ? args[1] : "");
        EXPECT_NE(r.status, 0) << what;
        EXPECT_EQ(r.out, "") << what;
        ASSERT_FALSE(r.err.empty()) << what;
        EXPECT_EQ(r.err.rfind("apegen: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
        EXPECT_FALSE(exists(out)) << what;
    }
    RunResult r = apegen({"--signal", "sine"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("-o"), std::string::npos);
}

// A signal written out as WAV and read back in encodes to the very same
// file, for both channel counts and both layouts; a prefix of the WAV gives
// the file of the shorter signal (music is made block by block).
TEST(Apegen, WavInputEncodesLikeTheSignal)
{
    const std::string dir = temp_dir();
    for (int ch : {1, 2})
        for (const char *version : {"3970", "3990"}) {
            const std::string a = dir + "/a.ape", w = dir + "/a.wav", b = dir + "/b.ape";
            // Both encodings of a pair need the same version and level, so these are kept apart
            // from the options that name the input.
            const std::vector<std::string> stream = {"--version", version, "--level", "3000"};
            std::vector<std::string> args = {"--signal", "music", "--blocks", "9000", "--rate", "32000",
                                             "--channels", std::to_string(ch), "-f", "-o", a, "--pcm-out", w};
            args.insert(args.end(), stream.begin(), stream.end());
            ASSERT_EQ(apegen(args).status, 0);
            // Rate and channel count are left out because they come from the WAV header, so equal
            // files also show that the header carried them.
            args = {"--wav", w, "-f", "-o", b};
            args.insert(args.end(), stream.begin(), stream.end());
            RunResult r = apegen(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(a), read_file(b)) << ch << " " << version;

            // This run rewrites a.ape with the shorter signal but has no --pcm-out, so the WAV
            // still holds 9000 blocks and --blocks has to cut it to 5000.
            args = {"--signal", "music", "--blocks", "5000", "--rate", "32000", "--channels", std::to_string(ch),
                    "-f", "-o", a};
            args.insert(args.end(), stream.begin(), stream.end());
            ASSERT_EQ(apegen(args).status, 0);
            args = {"--wav", w, "--blocks", "5000", "-f", "-o", b};
            args.insert(args.end(), stream.begin(), stream.end());
            ASSERT_EQ(apegen(args).status, 0);
            EXPECT_EQ(read_file(a), read_file(b)) << ch << " " << version << " prefix";
        }
}

// The WAV reader walks chunks: an extensible fmt, a chunk of odd length with
// its pad byte before the data, and a data length left open by a streamer.
TEST(Apegen, WavChunksAreWalked)
{
    const std::string dir = temp_dir();
    std::vector<uint16_t> samples;
    // A ramp that starts at -30000 and climbs by 37. From i = 1697 it passes 32767 (32789) and
    // wraps to negative samples. The 2000 values make 1000 stereo blocks.
    for (int i = 0; i < 2000; i++)
        samples.push_back((uint16_t) (i * 37 - 30000));
    Bytes data = le16s(samples);

    Bytes plain_wav = wav_file(pcm_fmt(1, 2, 48000, 16), data);
    // The extensible body is 40 bytes: the 16 of a plain one, the 2-byte extension size, and the
    // 22 bytes it announces (2 + 4 + 2 + 14).
    Bytes ext = pcm_fmt(0xFFFE, 2, 48000, 16);
    put16(ext, 22);     // extension size
    put16(ext, 16);     // valid bits
    put32(ext, 3);      // channel mask
    put16(ext, 1);      // sub-format: PCM
    ext.insert(ext.end(), {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    Bytes list;
    put_str(list, "LIST");
    // The length counts the five bytes of INFOx but not the pad. A reader that skips just five
    // lands on the pad byte and misreads the name of the data chunk.
    put32(list, 5);
    put_str(list, "INFOx");
    list.push_back(0); // pad to even
    Bytes fancy = wav_file(ext, data, list);
    Bytes streamed = plain_wav;
    // In a plain header the data length sits at 12 + 8 + 16 + 4 = 40, which is why the copy is
    // made from plain_wav. The longer fmt and the extra chunk move it elsewhere in fancy.
    for (int i = 40; i < 44; i++)
        streamed[(size_t) i] = 0xFF; // data length unknown

    Bytes reference;
    int n = 0;
    for (const Bytes *w : {&plain_wav, &fancy, &streamed}) {
        // Numbered names keep the rounds apart, so no output file is there already when apegen
        // runs without -f.
        const std::string in = dir + "/in" + std::to_string(n) + ".wav", out = dir + "/out" + std::to_string(n) + ".ape";
        n++;
        write_file(in, *w);
        RunResult r = apegen({"--wav", in, "--version", "3990", "--level", "2000", "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        // The plain file comes first and sets the reference; the other two must encode to the same
        // bytes.
        if (reference.empty())
            reference = read_file(out);
        else
            EXPECT_EQ(read_file(out), reference) << in;
    }
    // Were the outputs empty, the loop would keep refilling the reference and compare nothing.
    EXPECT_FALSE(reference.empty());
}
