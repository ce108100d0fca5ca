// SPDX-License-Identifier: BSD-2-Clause
// The conversion's own units: the FLAC read-back check fed files that are
// wrong in one way each (it must catch every one), a write that fails, the
// image headers a cover's MIME type and size come from, the APEv2 to Vorbis
// comment mapping, and the tag items as read from the tag's bytes.
#include "support/apetag.h"

#include "../src/cli/flac_writer.h"
#include "../src/cli/source_tags.h"
#include "../src/cli/id3v2.h"
#include "../src/cli/vorbis_tags.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// Two channels of something like music: a few tones and a little noise.
Bytes pcm(unsigned blocks, unsigned channels = 2, uint32_t seed = 1)
{
    // Samples are interleaved: each block adds one 16-bit sample per channel, so with two channels
    // a block is 4 bytes. Byte offsets in the tests below count on that.
    Bytes b;
    uint32_t r = seed;
    for (unsigned i = 0; i < blocks; i++)
        for (unsigned c = 0; c < channels; c++) {
            // The top 12 bits of the generator give 0 to 4095, so the noise runs from -2048 to
            // 2047. With both tones at their peaks the sum stays within about 15048, well inside
            // 16 bits, so the cast never wraps.
            r = r * 1664525u + 1013904223u;
            double v = 9000 * std::sin(i * (0.031 + 0.007 * c)) + 4000 * std::sin(i * 0.0021) +
                       (double) ((int) (r >> 20) - 2048);
            put16(b, (uint16_t) (int16_t) std::lround(v));
        }
    return b;
}

cli::FlacMetadata some_metadata()
{
    cli::FlacMetadata m;
    // ARTIST appears twice on purpose: a field may repeat, and both values have to survive writing
    // and read-back.
    m.comments = {{"TITLE", "A song"}, {"ARTIST", "One"}, {"ARTIST", "Two"}, {"TRACKNUMBER", "3"}};
    cli::FlacPicture p;
    p.type = 3;
    p.mime = "image/png";
    p.description = "front.png";
    // Size and depth are made up, as the data below is no image. A file carrying them still has to
    // prove out, so they only need to match what was asked for.
    p.width = 2;
    p.height = 3;
    p.depth = 24;
    p.data = "not really an image, but bytes to carry";
    m.pictures.push_back(p);
    return m;
}

// A FLAC file of the PCM, written by the writer under test.
std::string write_flac(const std::string &path, const Bytes &samples, const cli::FlacFormat &f,
                       const cli::FlacMetadata &m)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    std::string err;
    // The caller's metadata must stay whole, because the tests pass the same object to check()
    // afterwards and compare the picture data with it.
    cli::FlacMetadata taken = m; // the writer takes the pictures' data
    auto w = cli::FlacWriter::create(fd, f, taken, &err);
    if (w) {
        for (const cli::FlacPicture &p : taken.pictures)
            EXPECT_TRUE(p.data.empty() && !p.digest.empty()) << "the writer holds the one copy of a picture";
    }
    EXPECT_TRUE(w) << err;
    if (w) {
        // In uneven pieces, as the decoder's chunks come.
        size_t at = 0, piece = 4 * f.channels * 777;
        while (at < samples.size()) {
            size_t n = std::min(piece, samples.size() - at);
            EXPECT_TRUE(w->write(samples.data() + at, n)) << w->error();
            at += n;
        }
        // Closing the descriptor is left to this function, so finish() has to come before the
        // close below.
        EXPECT_TRUE(w->finish()) << w->error();
    }
    close(fd);
    return path;
}

struct CheckResult {
    bool ok;
    std::string problem;
    uint64_t blocks;
    std::string md5;
};

// The file held against the digests of the PCM meant, taken in pieces.
CheckResult check(const std::string &path, const Bytes &expected, const cli::FlacFormat &f,
                  const cli::FlacMetadata &m, size_t piece = 3001)
{
    // The digest is fed apart from the file. The default piece of 3001 bytes is 750 stereo blocks
    // and one byte, so pieces also end in the middle of a sample, and the result must not depend
    // on where the cuts fall.
    cli::PcmDigest digest(f.channels);
    for (size_t at = 0; at < expected.size(); at += piece)
        digest.add(expected.data() + at, std::min(piece, expected.size() - at));
    cli::FlacChecker c(path, f, m);
    uint64_t last_progress = 0;
    bool ok = c.check(digest, [&](uint64_t blocks) { last_progress = blocks; });
    // This holds for failed checks too: the last progress report has to agree with the blocks
    // counted. A check that reads nothing passes with 0 on both sides.
    EXPECT_EQ(last_progress, c.blocks_read());
    return {ok, c.problem(), c.blocks_read(), c.md5()};
}

} // namespace

TEST(FlacProof, AFaithfulFileProvesOutAndCarriesItsMD5)
{
    std::string dir = temp_dir();
    cli::FlacFormat f;
    // total_samples counts blocks, not single samples: 30000 here stands for 60000 values in two
    // channels.
    f.total_samples = 30000;
    Bytes samples = pcm(30000);
    cli::FlacMetadata m = some_metadata();
    std::string path = write_flac(dir + "/a.flac", samples, f, m);
    // Sizes 1, 2 and 3 split samples and blocks in every way, while 1 << 20 exceeds the 120000
    // bytes and hands them over in one call.
    for (size_t piece : {(size_t) 1, (size_t) 2, (size_t) 3, (size_t) 4096, (size_t) 1 << 20}) {
        CheckResult r = check(path, samples, f, m, piece);
        EXPECT_TRUE(r.ok) << "pieces of " << piece << ": " << r.problem;
        EXPECT_EQ(r.blocks, 30000u);
        // The signature libFLAC computed from the PCM, as GLib computes it.
        gchar *md5 = g_compute_checksum_for_data(G_CHECKSUM_MD5, samples.data(), samples.size());
        // FLAC's signature covers the interleaved little-endian samples, which is how the buffer
        // is laid out, so a plain MD5 of the buffer must give the same hex string.
        EXPECT_EQ(r.md5, md5);
        g_free(md5);
    }
    // A second opinion from the flac command line tool, so that a mistake shared by the writer and
    // the checker does not go unseen. The test needs the tool at this path.
    RunResult t = run({"/usr/bin/flac", "-t", "-s", path});
    EXPECT_EQ(t.status, 0) << t.err;
}

TEST(FlacProof, EveryWayAFileCanBeWrongIsCaught)
{
    std::string dir = temp_dir();
    cli::FlacFormat f;
    f.total_samples = 140000;
    // The segments are 65536 blocks long, so 140000 blocks make two full ones and a last one of
    // 8928.
    const Bytes samples = pcm(140000); // three digest segments
    const cli::FlacMetadata m = some_metadata();
    const std::string good = write_flac(dir + "/good.flac", samples, f, m);
    const Bytes file = read_file(good);
    // STREAMINFO is the first block: "fLaC", its 4-byte header, then 34
    // bytes ending in the MD5 signature.
    const size_t md5_at = 4 + 4 + 34 - 16;

    Bytes other_samples = samples;
    // Block 70000 lies in the second segment, 65536 to 131071, which is the range the first case
    // below expects to be named. Writing these samples as a file gives it a matching MD5 of its
    // own, so only the comparison with the decoded PCM can tell.
    other_samples[4 * 70000 + 3] ^= 0x01; // block 70000, one bit, a valid file of its own
    const std::string other = write_flac(dir + "/other.flac", other_samples, f, m);

    struct Case {
        const char *what;
        // A case may change the file's bytes, the PCM the decode is said to have given, or the
        // metadata asked for. Changing what is expected tests the same comparison as changing the
        // file, without having to build a damaged file.
        std::function<void(Bytes &file, Bytes &expected, cli::FlacMetadata &meta)> spoil;
        const char *problem; // part of the reason given
    } cases[] = {
        {"one sample differs from what was decoded, the file itself sound",
         [&](Bytes &fb, Bytes &, cli::FlacMetadata &) { fb = read_file(other); },
         "blocks 65536 to 131071 differ"},
        {"a byte of audio flipped", [](Bytes &fb, Bytes &, cli::FlacMetadata &) { fb[fb.size() / 2] ^= 0x10; },
         "libFLAC"},
        {"the file cut short", [](Bytes &fb, Bytes &, cli::FlacMetadata &) { fb.resize(fb.size() - 3000); }, ""},
        {"no MD5 signature", [&](Bytes &fb, Bytes &, cli::FlacMetadata &) { std::fill_n(fb.begin() + md5_at, 16, 0); },
         "no MD5"},
        {"an MD5 signature that does not match",
         [&](Bytes &fb, Bytes &, cli::FlacMetadata &) { fb[md5_at + 5] ^= 0x40; }, "MD5"},
        {"more PCM decoded than the file holds",
         [](Bytes &, Bytes &e, cli::FlacMetadata &) {
             // 100 blocks of 4 bytes are added, which makes 140100. The next case takes 400 bytes
             // away and arrives at 139900.
             Bytes more = pcm(100, 2, 9);
             e.insert(e.end(), more.begin(), more.end());
         },
         "the file holds 140000 blocks, the decode gave 140100"},
        {"less PCM decoded than the file holds", [](Bytes &, Bytes &e, cli::FlacMetadata &) { e.resize(e.size() - 400); },
         "the file holds 140000 blocks, the decode gave 139900"},
        {"a comment missing", [](Bytes &, Bytes &, cli::FlacMetadata &mm) { mm.comments.push_back({"GENRE", "x"}); },
         "comments"},
        {"a picture differs", [](Bytes &, Bytes &, cli::FlacMetadata &mm) { mm.pictures[0].data += "!"; },
         "pictures"},
        {"not a FLAC file at all", [](Bytes &fb, Bytes &, cli::FlacMetadata &) { fb.assign(5000, 'x'); }, ""},
    };
    for (const Case &c : cases) {
        // Every case starts from fresh copies, so one case's damage does not carry over into the
        // next.
        Bytes fb = file, expected = samples;
        cli::FlacMetadata meta = m;
        c.spoil(fb, expected, meta);
        std::string path = dir + "/spoilt.flac";
        write_file(path, fb);
        CheckResult r = check(path, expected, f, meta);
        EXPECT_FALSE(r.ok) << c.what;
        // Failing is not enough: the reason has to fit the damage, or a case could pass because
        // some other comparison happened to fail first.
        EXPECT_NE(r.problem.find(c.problem), std::string::npos) << c.what << ": " << r.problem;
    }
    // And the untouched file still proves out, so the cases above fail for
    // what they spoil.
    EXPECT_TRUE(check(good, samples, f, m).ok);
}

TEST(FlacProof, AFailedWriteIsReportedWithItsReason)
{
    // On Linux this device opens normally but every write to it fails with ENOSPC, as on a full
    // disk.
    int fd = open("/dev/full", O_RDWR);
    ASSERT_GE(fd, 0);
    cli::FlacFormat f;
    f.total_samples = 200000;
    std::string err;
    cli::FlacMetadata meta = some_metadata();
    auto w = cli::FlacWriter::create(fd, f, meta, &err);
    // The failure may show as early as create() or as late as finish(), depending on when bytes
    // reach the descriptor. The test accepts either, as long as it is reported.
    bool ok = w != nullptr;
    Bytes samples = pcm(200000);
    if (w) {
        // The 800000 bytes go in as 21 pieces of 36864 and a rest of 25856. The loop stops at the
        // first refused piece.
        for (size_t at = 0; ok && at < samples.size(); at += 36864)
            ok = w->write(samples.data() + at, std::min<size_t>(36864, samples.size() - at));
        // Bytes held back until the end can fail here for the first time, so finish() counts as a
        // write. It is not called once a write has failed.
        ok = ok && w->finish();
        // If create() failed there is no writer to ask, and err keeps the reason create() gave.
        err = w->error();
    }
    close(fd);
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find(strerror(ENOSPC)), std::string::npos) << err;
}

// A header may announce any length at any rate; the seek table made for it
// stays small (libFLAC spaces the points wider past 32768 of them).
TEST(FlacProof, AnyAnnouncedLengthGetsASmallSeekTable)
{
    std::string path = temp_dir() + "/long.flac";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    cli::FlacFormat f;
    f.rate = 1;
    // This is the largest count STREAMINFO's 36-bit field can hold. At a rate of 1 it means over
    // 68 thousand million seconds, so a seek table with points at fixed time steps would be
    // enormous.
    f.total_samples = (1ull << 36) - 1;
    std::string err;
    cli::FlacMetadata none;
    auto w = cli::FlacWriter::create(fd, f, none, &err);
    ASSERT_TRUE(w) << err;
    // Only 1000 blocks follow the huge announced length, and finish() has to accept that. With
    // just 4000 bytes of PCM, the file's size is almost all metadata.
    Bytes samples = pcm(1000);
    EXPECT_TRUE(w->write(samples.data(), samples.size()));
    EXPECT_TRUE(w->finish()) << w->error();
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A seek point takes 18 bytes, so 32768 of them come to 589824 bytes, which leaves room below
    // the limit of 1048576.
    EXPECT_LT(st.st_size, 1 << 20);
}

TEST(FlacProof, FormatsFLACCannotHoldAreNamed)
{
    cli::FlacFormat f;
    EXPECT_EQ(cli::flac_format_problem(f), "");
    f.rate = 0;
    EXPECT_NE(cli::flac_format_problem(f), "");
    // STREAMINFO stores the rate in 20 bits, so the largest value is 1048575 and this is the first
    // one that no longer fits.
    f.rate = 1u << 20;
    EXPECT_NE(cli::flac_format_problem(f), "");
    f.rate = 700000; // valid FLAC, outside the subset
    EXPECT_EQ(cli::flac_format_problem(f), "");
    // The rate stays at 700000, which has just passed, so the refusal can only come from the
    // channel count. FLAC itself allows up to eight channels; the narrower limit belongs to this
    // converter.
    f.channels = 3;
    EXPECT_NE(cli::flac_format_problem(f), "");
}

// ---- images ----

namespace {

// PNG stores its lengths and sizes with the high byte first: 640 becomes 00 00 02 80.
Bytes be32b(uint32_t v) { return {(uint8_t) (v >> 24), (uint8_t) (v >> 16), (uint8_t) (v >> 8), (uint8_t) v}; }

// Builds only as much of a PNG as a header reader needs: signature, IHDR, an optional PLTE and a
// token IDAT. The default palette of -1 leaves PLTE out.
Bytes png(uint32_t w, uint32_t h, uint8_t bits, uint8_t type, int palette = -1)
{
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // A chunk is its data length, four letters, the data and a CRC, and the length counts the data
    // alone: 4 + 4 for the size and 5 single bytes make 13.
    Bytes ihdr = be32b(13);
    put_str(ihdr, "IHDR");
    for (uint8_t x : be32b(w))
        ihdr.push_back(x);
    for (uint8_t x : be32b(h))
        ihdr.push_back(x);
    ihdr.insert(ihdr.end(), {bits, type, 0, 0, 0});
    ihdr.insert(ihdr.end(), 4, 0); // CRC, not looked at
    b.insert(b.end(), ihdr.begin(), ihdr.end());
    if (palette >= 0) {
        // Each palette entry is three bytes, so 16 entries announce 48. The filler below is 52
        // bytes, the last four standing where the CRC goes.
        Bytes pl = be32b((uint32_t) palette * 3);
        put_str(pl, "PLTE");
        pl.insert(pl.end(), (size_t) palette * 3 + 4, 0x33);
        b.insert(b.end(), pl.begin(), pl.end());
    }
    Bytes idat = be32b(2);
    put_str(idat, "IDAT");
    idat.insert(idat.end(), 6, 0);
    b.insert(b.end(), idat.begin(), idat.end());
    return b;
}

// Lays out the segments a reader has to walk through before it reaches the frame header that holds
// the size. The sof byte picks the kind of frame, such as 0xC0 for baseline or 0xC2 for
// progressive.
Bytes jpeg(uint8_t sof, uint16_t w, uint16_t h, uint8_t components, bool fill = false)
{
    // A segment's length includes its own two bytes: 16 is 2 for the length, 4 for the name and 10
    // for the fields that follow.
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
    put_str(b, "JFIF");
    b.insert(b.end(), {0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x05, 0, 1, 2}); // a table, skipped by its length
    // JPEG allows extra 0xFF bytes before a marker. A reader that takes the byte after the first
    // 0xFF as the marker would lose its place here.
    if (fill)
        b.insert(b.end(), {0xFF, 0xFF});
    // Height comes before width in a frame header. Its length is 8 plus 3 per component, so 17 for
    // colour and 11 for grey.
    b.insert(b.end(), {0xFF, sof, 0x00, (uint8_t) (8 + 3 * components), 8, (uint8_t) (h >> 8), (uint8_t) h,
                       (uint8_t) (w >> 8), (uint8_t) w, components});
    b.insert(b.end(), (size_t) 3 * components, 0x11);
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9});
    return b;
}

std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

} // namespace

TEST(CoverImages, TypeAndSizeComeFromTheImageBytes)
{
    // GIF sizes are stored low byte first, so 100, 0 is a width of 100. In 0xF7 the top bit
    // announces a colour table and the low three bits, 7, give its size as 2 to the power 8, or
    // 256.
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 100, 0, 50, 0, 0xF7, 0, 0};
    // The walk meets the end marker without finding a frame: the type is still known, but the size
    // is reported as 0.
    Bytes jpeg_no_frame = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0, 0, 0xFF, 0xD9};
    struct Case {
        const char *what;
        Bytes bytes;
        bool known;
        // Depth is bits per pixel over all channels: 8-bit RGB gives 24, RGBA 32, one 16-bit grey
        // channel 16. A palette image counts as 24 whatever its index width, and only images with
        // a palette have a nonzero colors.
        cli::ImageInfo info;
    } cases[] = {
        {"PNG, RGB", png(640, 480, 8, 2), true, {"image/png", 640, 480, 24, 0}},
        {"PNG, RGBA", png(300, 300, 8, 6), true, {"image/png", 300, 300, 32, 0}},
        {"PNG, 16-bit grey", png(7, 9, 16, 0), true, {"image/png", 7, 9, 16, 0}},
        {"PNG, palette of 16", png(32, 32, 4, 3, 16), true, {"image/png", 32, 32, 24, 16}},
        {"JPEG, baseline colour", jpeg(0xC0, 500, 400, 3), true, {"image/jpeg", 500, 400, 24, 0}},
        {"JPEG, progressive grey, fill bytes", jpeg(0xC2, 1200, 1600, 1, true), true,
         {"image/jpeg", 1200, 1600, 8, 0}},
        {"JPEG without a frame header", jpeg_no_frame, true, {"image/jpeg", 0, 0, 0, 0}},
        {"GIF with a colour table", gif, true, {"image/gif", 100, 50, 24, 256}},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, false, {}},
        {"nothing", Bytes{}, false, {}},
    };
    for (const Case &c : cases) {
        cli::ImageInfo got;
        EXPECT_EQ(cli::describe_image(str(c.bytes), &got), c.known) << c.what;
        if (!c.known)
            continue;
        EXPECT_EQ(got.mime, c.info.mime) << c.what;
        EXPECT_EQ(got.width, c.info.width) << c.what;
        EXPECT_EQ(got.height, c.info.height) << c.what;
        EXPECT_EQ(got.depth, c.info.depth) << c.what;
        EXPECT_EQ(got.colors, c.info.colors) << c.what;
        // Every cut of the image is looked at within its bytes (the
        // sanitizers watch), and never gets a size it does not hold.
        for (size_t n = 0; n < c.bytes.size(); n++) {
            // A cut image may be refused, or recognised with a width of 0 when the size lies past
            // the cut. Only a nonzero width is compared.
            cli::ImageInfo part;
            if (cli::describe_image(str(Bytes(c.bytes.begin(), c.bytes.begin() + (long) n)), &part) &&
                part.width) {
                EXPECT_EQ(part.width, c.info.width) << c.what << " cut at " << n;
            }
        }
    }
}

// ---- the mapping ----

namespace {

cli::SourceItem text(const std::string &key, std::vector<std::string> values)
{
    cli::SourceItem i;
    i.key = key;
    i.values = std::move(values);
    return i;
}

// The bytes are the raw value, so a cover's file name and its NUL are part of them when present.
cli::SourceItem binary(const std::string &key, const std::string &bytes)
{
    cli::SourceItem i;
    i.key = key;
    i.kind = cli::SourceItem::BINARY;
    i.bytes = bytes;
    return i;
}

using Comments = std::vector<std::pair<std::string, std::string>>;

} // namespace

// Number fields split at the slash and lose the blanks around each part, while a value such as A1
// passes whole. Vorbis field names may use the characters from space to }, except the equals sign,
// which is why the keys with = and ~ cannot be carried.
TEST(TagMapping, ItemsBecomeTheUsualVorbisComments)
{
    struct Case {
        cli::SourceItem item;
        Comments expected;
    } cases[] = {
        {text("Title", {"A"}), {{"TITLE", "A"}}},
        {text("ARTIST", {"One", "Two"}), {{"ARTIST", "One"}, {"ARTIST", "Two"}}},
        {text("album", {"B"}), {{"ALBUM", "B"}}},
        {text("Album Artist", {"C"}), {{"ALBUMARTIST", "C"}}},
        {text("Year", {"2001-05-03"}), {{"DATE", "2001-05-03"}}},
        {text("Track", {"3/12"}), {{"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12"}}},
        {text("Track", {" 4 / 9 "}), {{"TRACKNUMBER", "4"}, {"TRACKTOTAL", "9"}}},
        {text("Track", {"7"}), {{"TRACKNUMBER", "7"}}},
        {text("Track", {"/5"}), {{"TRACKTOTAL", "5"}}},
        {text("Track", {"A1"}), {{"TRACKNUMBER", "A1"}}},
        {text("Disc", {"1/2"}), {{"DISCNUMBER", "1"}, {"DISCTOTAL", "2"}}},
        {text("DISCNUMBER", {"2/3"}), {{"DISCNUMBER", "2"}, {"DISCTOTAL", "3"}}},
        {text("Genre", {"Jazz", "Funk"}), {{"GENRE", "Jazz"}, {"GENRE", "Funk"}}},
        {text("Comment", {"line one\nline two"}), {{"COMMENT", "line one\nline two"}}},
        {text("Composer", {"D"}), {{"COMPOSER", "D"}}},
        {text("REPLAYGAIN_TRACK_GAIN", {"-6.50 dB"}), {{"REPLAYGAIN_TRACK_GAIN", "-6.50 dB"}}},
        {text("replaygain_album_peak", {"0.98"}), {{"REPLAYGAIN_ALBUM_PEAK", "0.98"}}},
        {text("musicbrainz_trackid", {"8b88"}), {{"MUSICBRAINZ_TRACKID", "8b88"}}},
        {text("Mood", {"calm", "warm"}), {{"MOOD", "calm"}, {"MOOD", "warm"}}},
        {text("Weird=Key", {"x"}), {}},
        {text("Tilde~", {"x"}), {}},
        {text("Empty", {}), {}},
        {binary("Notes", std::string("abc\0def", 7)), {}},
        {binary("Cover Art (Front)", "front.txt" + std::string(1, '\0') + "plain text"), {}},
    };
    for (const Case &c : cases) {
        // Items are mapped one at a time, so anything in not_carried must belong to this one.
        cli::MappedTags m = cli::map_to_vorbis({c.item});
        // The comparison includes the order: 3/12 has to give TRACKNUMBER first and TRACKTOTAL
        // second.
        EXPECT_EQ(m.meta.comments, c.expected) << c.item.key;
        // An item expected to give no comment must be reported once, unless it is a text without
        // values, where nothing is lost.
        if (c.expected.empty() && (c.item.kind == cli::SourceItem::BINARY || !c.item.values.empty()))
            EXPECT_EQ(m.not_carried.size(), 1u) << c.item.key << " is named as not carried";
        else
            EXPECT_TRUE(m.not_carried.empty()) << c.item.key;
    }
}

TEST(TagMapping, CoversBecomePicturesAndTheRestIsListed)
{
    std::string front = str(png(640, 480, 8, 2)), back = str(jpeg(0xC0, 500, 500, 3));
    cli::MappedTags m = cli::map_to_vorbis({
        binary("Cover Art (Front)", "cover.png" + std::string(1, '\0') + front),
        binary("cover art (back)", back), // the image alone, no file name
        binary("Cover Art (Artist)", "a.jpg" + std::string(1, '\0') + back),
        binary("Cover Art (Band)", back),
        binary("COVER ART (LEAFLET)", back),
        binary("Cover Art (Media)", back),
        binary("Cover Art (Other)", back),
        binary("Cover Art (Sleeve)", back), // no such kind
        text("Title", {"T"}),
        text("TITLE", {"T"}), // the same field and value twice: once
    });
    ASSERT_EQ(m.meta.pictures.size(), 7u);
    EXPECT_EQ(m.meta.pictures[0].type, 3u);
    EXPECT_EQ(m.meta.pictures[0].mime, "image/png");
    EXPECT_EQ(m.meta.pictures[0].description, "cover.png");
    EXPECT_EQ(m.meta.pictures[0].width, 640u);
    EXPECT_EQ(m.meta.pictures[0].data, front);
    EXPECT_EQ(m.meta.pictures[1].type, 4u);
    EXPECT_EQ(m.meta.pictures[1].mime, "image/jpeg");
    EXPECT_EQ(m.meta.pictures[1].description, "");
    EXPECT_EQ(m.meta.pictures[1].data, back);
    // Every other kind of cover a PICTURE of its type.
    const uint32_t types[] = {8, 10, 5, 6, 0};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(m.meta.pictures[2 + i].type, types[i]) << i;
        EXPECT_EQ(m.meta.pictures[2 + i].data, back) << i;
    }
    EXPECT_EQ(m.meta.pictures[2].description, "a.jpg");
    EXPECT_EQ(m.meta.comments, (Comments{{"TITLE", "T"}}));
    ASSERT_EQ(m.not_carried.size(), 1u);
    EXPECT_NE(m.not_carried[0].find("Cover Art (Sleeve)"), std::string::npos) << m.not_carried[0];
}

TEST(TagMapping, CommentsBeyondOneMetadataBlockAreListedNotLost)
{
    // A metadata block's length has 24 bits, so it ends at 16777215 bytes. One value of 9437184
    // fits, two make 18874368 and do not. The short title after them still fits, hence two
    // comments kept and one item listed.
    std::string big(9u << 20, 'x');
    cli::MappedTags m = cli::map_to_vorbis({text("Lyrics", {big}), text("Notes", {big}), text("Title", {"T"})});
    EXPECT_EQ(m.meta.comments.size(), 2u);
    ASSERT_EQ(m.not_carried.size(), 1u);
    EXPECT_NE(m.not_carried[0].find("more than the FLAC comment block holds"), std::string::npos);
}

// ---- items from the tag's bytes ----

namespace {

// The items of a tag as convert carries them, read by the plug-in.
std::vector<cli::SourceItem> carried(const std::vector<TagItem> &items, uint32_t version,
                                     size_t budget = SIZE_MAX)
{
    const Bytes file = concat({ape_stream(3990, 100), build_tag({items, version, version != 1000})});
    VFSFile *f = memory_file(file);
    cli::tags::Items got;
    std::string why;
    EXPECT_TRUE(cli::tags::read(api(), f, got, why)) << why;
    close_file(f);
    // The file is closed by now, so the items must not depend on it any more. The default budget
    // of SIZE_MAX sets no practical limit on the values held.
    return cli::source_items(std::move(got), budget);
}

} // namespace

TEST(SourceTags, ItemsKeepTheirKindsAndEveryValue)
{
    std::vector<cli::SourceItem> got = carried({
        {"Artist", std::string("One\0Two\0\0Three", 15)},
        {"Cover Art (Front)", std::string("f.jpg\0\xFF\xD8\xFF", 9), 1u << 1},
        {"Homepage", "http://example.invalid/", 2u << 1},
        {std::string(256, 'K'), "too long a key"},
        {"Latin", "Caf\xE9"},
        {"Last", "ok"},
    }, 2000);
    // Six items went in. The one with a key of 256 characters is dropped, as APEv2 keys end at
    // 255, and the later ones move up.
    ASSERT_EQ(got.size(), 5u);
    // The 15 bytes include the NUL after Three. The empty strings at the double NUL and at the end
    // do not become values.
    EXPECT_EQ(got[0].values, (std::vector<std::string>{"One", "Two", "Three"}));
    EXPECT_EQ(got[1].kind, cli::SourceItem::BINARY);
    // File name and NUL are still in place here; map_to_vorbis separates them from the image.
    EXPECT_EQ(got[1].bytes, std::string("f.jpg\0\xFF\xD8\xFF", 9));
    EXPECT_EQ(got[2].kind, cli::SourceItem::LINK);
    EXPECT_EQ(got[3].key, "Latin");
    EXPECT_TRUE(g_utf8_validate(got[3].values[0].c_str(), -1, nullptr)) << "text that is not UTF-8 is converted";
    EXPECT_EQ(got[4].values, std::vector<std::string>{"ok"});

    // Version 1000 knows no kinds: a flag there does not make an item binary.
    got = carried({{"Title", "x", 1u << 1}}, 1000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, cli::SourceItem::TEXT);
    EXPECT_EQ(got[0].values, std::vector<std::string>{"x"});

    // Values beyond what is held are not kept, but still placed, named and
    // listed as not carried; the items after them are kept.
    got = carried({{"Title", "short"}, {"Lyrics", std::string(100, 'l')}, {"Album", "a"}}, 2000, 10);
    // With a budget of 10, short takes 5 and the 100 bytes of Lyrics do not fit in the other 5.
    // Lyrics uses up nothing, so the single byte of Album still fits. Keys do not count: with them
    // the budget would be spent after Title.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].unread);
    EXPECT_TRUE(got[1].unread);
    // The real size is kept even though the value is not, because the message checked below quotes
    // it.
    EXPECT_EQ(got[1].size, 100u);
    EXPECT_EQ(got[2].values, std::vector<std::string>{"a"});
    cli::MappedTags m = cli::map_to_vorbis(got);
    EXPECT_EQ(m.meta.comments, (Comments{{"TITLE", "short"}, {"ALBUM", "a"}}));
    ASSERT_EQ(m.not_carried.size(), 1u);
    EXPECT_NE(m.not_carried[0].find("'Lyrics' (100 bytes)"), std::string::npos) << m.not_carried[0];
}

TEST(SourceTags, Id3v1FieldsUnderApev2Names)
{
    // An ID3v1 tag has fixed places: title at 3, artist at 33, album at 63, year at 93, comment at
    // 97 and genre at 127. The zero fill ends each field that is shorter than its space.
    Bytes t(128, 0);
    memcpy(t.data(), "TAG", 3);
    memcpy(t.data() + 3, "Song title", 10);
    memcpy(t.data() + 33, "The artist    ", 14); // trailing spaces are padding
    memcpy(t.data() + 63, "Album", 5);
    memcpy(t.data() + 93, "1999", 4);
    memcpy(t.data() + 97, "A comment", 9);
    t[126] = 7;   // ID3v1.1 track, behind a NUL at 125
    t[127] = 17;  // Rock
    std::vector<cli::SourceItem> got = cli::id3v1_items(t.data());
    std::map<std::string, std::string> m;
    for (auto &i : got)
        m[i.key] = i.values.at(0);
    // The whole map is compared, so an extra item fails the test just as a missing one does.
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"Title", "Song title"}, {"Artist", "The artist"},
                                                     {"Album", "Album"}, {"Year", "1999"},
                                                     {"Comment", "A comment"}, {"Track", "7"},
                                                     {"Genre", "Rock"}}));
    // ID3v1.0: the comment's 30 bytes are all comment, no track.
    memset(t.data() + 97, 'c', 30);
    t[127] = 255; // no genre
    got = cli::id3v1_items(t.data());
    m.clear();
    for (auto &i : got)
        m[i.key] = i.values.at(0);
    // The fill runs from 97 to 126 and so replaces the NUL at 125. Without that NUL, byte 126 is
    // the comment's last character and not a track number.
    EXPECT_EQ(m["Comment"], std::string(30, 'c'));
    EXPECT_EQ(m.count("Track"), 0u);
    EXPECT_EQ(m.count("Genre"), 0u);
}

TEST(SourceTags, Id3v1GenreNamesAreThoseMutagenKnows)
{
    struct stat st;
    // The import is tried only if the interpreter exists. Without either, the test is skipped, as
    // a missing package says nothing about the genre list.
    if (stat("/usr/bin/python3", &st) != 0 ||
        run({"/usr/bin/python3", "-c", "import mutagen._constants"}).status != 0)
        GTEST_SKIP() << "python3-mutagen is not installed: the genre list is not compared";
    RunResult r = run({"/usr/bin/python3", "-c",
                       "from mutagen._constants import GENRES\nfor g in GENRES: print(g)"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    size_t at = 0;
    // print ends each name with a newline, so after the last one the position equals the output's
    // length and the loop stops.
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        names.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    // A minimum count keeps empty or shortened output from passing as a list with few names to
    // compare.
    ASSERT_GE(names.size(), 148u);
    for (unsigned g = 0; g < names.size(); g++)
        EXPECT_EQ(cli::id3v1_genre(g), names[g]) << "genre " << g;
    // The first number past the list has no name, so the converter's list must end exactly where
    // the other one does.
    EXPECT_EQ(cli::id3v1_genre((unsigned) names.size()), "");
}

// ---- ID3v2 ----

namespace {

// A frame of version 2.3 (plain size) or 2.4 (syncsafe size).
std::string id3_frame(unsigned version, const std::string &id, const std::string &body)
{
    const uint32_t n = (uint32_t) body.size();
    std::string f = id;
    if (version == 4)
        f += {(char) (n >> 21 & 0x7F), (char) (n >> 14 & 0x7F), (char) (n >> 7 & 0x7F), (char) (n & 0x7F)};
    else
        f += {(char) (n >> 24), (char) (n >> 16), (char) (n >> 8), (char) n};
    return f + std::string(2, '\0') + body;
}

std::string id3_tag(unsigned version, const std::string &frames, size_t padding = 0)
{
    const uint32_t n = (uint32_t) (frames.size() + padding);
    return std::string("ID3") + (char) version + '\0' + '\0' +
           std::string{(char) (n >> 21 & 0x7F), (char) (n >> 14 & 0x7F), (char) (n >> 7 & 0x7F), (char) (n & 0x7F)} +
           frames + std::string(padding, '\0');
}

} // namespace

// Every encoding a text frame may have, several values, genres by number,
// pictures by type; a frame of each kind that cannot be carried is named.
TEST(Id3v2, FramesBecomeItems)
{
    for (unsigned version : {3u, 4u}) {
        SCOPED_TRACE(version);
        const std::string utf16 = std::string("\x01\xff\xfe", 3) + std::string("C\0a\0f\0\xe9\0", 8);
        const std::string frames =
            id3_frame(version, "TIT2", utf16) + id3_frame(version, "TPE1", std::string("\x03One\0Two", 8)) +
            id3_frame(version, "TALB", std::string("\x00" "Caf" "\xe9", 5)) +
            id3_frame(version, "TPE2", std::string("\x02\0B\0C", 5)) + id3_frame(version, "TCON", "\x03(8)") +
            id3_frame(version, "TXXX", std::string("\x03MOOD\0calm", 10)) +
            id3_frame(version, "COMM", std::string("\x03" "eng" "short\0long text", 19)) +
            id3_frame(version, "APIC", std::string("\x03image/png\0\x04" "desc\0", 17) + "IMG") +
            id3_frame(version, "PCNT", std::string("\0\0\0\x05", 4)) +
            id3_frame(version, "TRCK", std::string("\x04" "3", 2));
        const cli::Id3v2Tag t = cli::read_id3v2(id3_tag(version, frames, 64));
        std::map<std::string, std::vector<std::string>> text;
        for (const cli::SourceItem &i : t.items)
            if (i.kind == cli::SourceItem::TEXT)
                text[i.key] = i.values;
        EXPECT_EQ(text["Title"], std::vector<std::string>{"Caf\xc3\xa9"});
        EXPECT_EQ(text["Artist"], (std::vector<std::string>{"One", "Two"}));
        EXPECT_EQ(text["Album"], std::vector<std::string>{"Caf\xc3\xa9"});
        EXPECT_EQ(text["Album Artist"], std::vector<std::string>{"BC"});
        EXPECT_EQ(text["Genre"], std::vector<std::string>{"Jazz"});
        EXPECT_EQ(text["MOOD"], std::vector<std::string>{"calm"});
        EXPECT_EQ(text["Comment"], std::vector<std::string>{"long text"});
        EXPECT_EQ(text.count("Track"), 0u) << "an encoding byte of 4 is none";
        const cli::SourceItem *back = nullptr;
        for (const cli::SourceItem &i : t.items)
            if (i.kind == cli::SourceItem::BINARY)
                back = &i;
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->key, "Cover Art (Back)");
        EXPECT_EQ(back->bytes, std::string("desc\0IMG", 8));
        ASSERT_EQ(t.not_carried.size(), 2u);
        EXPECT_NE(t.not_carried[0].find("PCNT"), std::string::npos);
        EXPECT_NE(t.not_carried[1].find("TRCK: text in no known encoding"), std::string::npos);
    }
}

// A tag cut at every length, and with each byte of its head changed, is read
// without reading past it (the sanitizers' stage watches) and never invents
// more than it holds.
TEST(Id3v2, CutOrChangedTagsAreReadSafely)
{
    const std::string frames = id3_frame(4, "TIT2", "\x03title") + id3_frame(4, "TXXX", std::string("\x01\xff\xfe", 3)) +
                               id3_frame(4, "APIC", std::string("\x00x\0\x03", 4)) +
                               id3_frame(4, "COMM", std::string("\x01", 1));
    const std::string tag = id3_tag(4, frames);
    for (size_t n = 0; n <= tag.size(); n++)
        EXPECT_LE(cli::read_id3v2(tag.substr(0, n)).items.size(), 2u) << n;
    for (size_t at = 0; at < tag.size(); at++)
        for (int bit = 0; bit < 8; bit++) {
            std::string t = tag;
            t[at] = (char) (t[at] ^ (1 << bit));
            EXPECT_LE(cli::read_id3v2(t).items.size(), 4u) << at << ":" << bit;
        }
}
