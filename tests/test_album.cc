// SPDX-License-Identifier: BSD-2-Clause
// Album images through the built program: apegen images of several levels,
// rates and frame sizes with tracks that start inside frames and on frame
// starts, split along their cue sheets in both pregap modes (the tracks
// concatenated are the image's PCM, byte for byte); sheets in UTF-8, CP1251
// and Shift-JIS, embedded and beside; the tracks' tags and the whole image's
// CUESHEET block as metaflac and Mutagen read them; hidden track one audio;
// names from templates; bad sheets, each refused in one line that names its
// line, writing nothing; a damaged image.
#include "support/support.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>

using namespace testing_support;

namespace {

// Every program run is bounded: a hang shows as exit status 124.
RunResult host(std::vector<std::string> args, const std::vector<std::string> &env = {})
{
    RunOptions o;
    o.argv = {"/usr/bin/timeout", "300", host_program()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    return run_with(o);
}

void apegen(const std::string &out, std::vector<std::string> args)
{
    args.insert(args.begin(), bin("apegen"));
    args.insert(args.end(), {"-o", out});
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Text in another character set, as a sheet written on such a system holds it.
Bytes encoded(const std::string &utf8, const char *charset)
{
    gsize n = 0;
    gchar *out = g_convert(utf8.data(), (gssize) utf8.size(), charset, "UTF-8", nullptr, &n, nullptr);
    EXPECT_NE(out, nullptr) << charset;
    Bytes b(out, out + (out ? n : 0));
    g_free(out);
    return b;
}

// The PCM the plug-in decodes.
Bytes ape_pcm(const std::string &ape)
{
    std::string out = temp_dir() + "/pcm.raw";
    RunResult r = host({"decode", "--raw", ape, "-o", out});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    return read_file(out);
}

Bytes flac_pcm(const std::string &flac)
{
    std::string out = temp_dir() + "/flac.raw";
    RunResult r = run({"/usr/bin/flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
                       "-o", out, flac});
    EXPECT_EQ(r.status, 0) << flac << ": " << r.err;
    return read_file(out);
}

// The .flac files in a folder, sorted: the tracks in their order.
std::vector<std::string> flacs_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const std::string &n : names_in(dir))
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".flac") == 0)
            out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

using Comments = std::multiset<std::pair<std::string, std::string>>;

// The Vorbis comments and the number of pictures as `metaflac --list` shows them.
struct MetaflacView {
    Comments comments;
    int pictures = 0;
    uint64_t total_samples = 0;
};

MetaflacView metaflac_view(const std::string &flac)
{
    // metaflac shows comments in the locale's character set: a UTF-8 one
    // whatever the test's locale is.
    RunOptions o;
    o.argv = {"/usr/bin/metaflac", "--list", "--block-type=STREAMINFO,VORBIS_COMMENT,PICTURE", flac};
    o.env = {"LC_ALL=C.UTF-8"};
    RunResult r = run_with(o);
    EXPECT_EQ(r.status, 0) << r.err;
    MetaflacView v;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        std::string line = r.out.substr(at, nl - at);
        at = nl == std::string::npos ? r.out.size() : nl + 1;
        if (line.find("type: 6 (PICTURE)") != std::string::npos)
            v.pictures++;
        else if (line.find("    comment[") == 0) {
            std::string c = line.substr(line.find("]: ") + 3);
            size_t eq = c.find('=');
            v.comments.insert({c.substr(0, eq), c.substr(eq + 1)});
        } else if (line.find("  total samples: ") == 0)
            v.total_samples = std::stoull(line.substr(17));
    }
    return v;
}

const char *const python = "/usr/bin/python3";

bool mutagen_available()
{
    static int ok = -1;
    if (ok < 0)
        ok = exists(python) && run({python, "-c", "import mutagen.flac"}).status == 0;
    return ok == 1;
}

const char *const mutagen_script = R"PY(
import json, sys
from mutagen.flac import FLAC
f = FLAC(sys.argv[1])
c = f.cuesheet
print(json.dumps({
    "comments": [[k, v] for k, v in (f.tags or [])],
    "pictures": len(f.pictures),
    "cuesheet": None if c is None else {
        "catalog": c.media_catalog_number.rstrip(b"\0").decode("latin-1"),
        "lead_in": c.lead_in_samples, "cd": c.compact_disc,
        "tracks": [{"number": t.track_number, "offset": t.start_offset,
                    "isrc": t.isrc.rstrip(b"\0").decode("latin-1"),
                    "indexes": [[i.index_number, i.index_offset] for i in t.indexes]} for t in c.tracks]}}))
)PY";

Json mutagen_view(const std::string &flac)
{
    static std::string script = [] {
        std::string p = temp_dir() + "/mutagen_album.py";
        write_file(p, text_bytes(mutagen_script));
        return p;
    }();
    RunResult r = run({python, script, flac});
    EXPECT_EQ(r.status, 0) << r.err;
    return parse_json(r.out);
}

Comments comments_of(const Json &j)
{
    Comments c;
    for (const Json &kv : j["comments"].arr)
        c.insert({kv[0].str, kv[1].str});
    return c;
}

// A 16-bit WAV file of the PCM.
Bytes wav_of(const Bytes &pcm, unsigned rate, unsigned channels)
{
    Bytes b;
    put_str(b, "RIFF");
    put32(b, (uint32_t) (36 + pcm.size()));
    put_str(b, "WAVEfmt ");
    put32(b, 16);
    put16(b, 1);
    put16(b, (uint16_t) channels);
    put32(b, rate);
    put32(b, rate * channels * 2);
    put16(b, (uint16_t) (channels * 2));
    put16(b, 16);
    put_str(b, "data");
    put32(b, (uint32_t) pcm.size());
    b.insert(b.end(), pcm.begin(), pcm.end());
    return b;
}

// A sheet of one FILE: each track an INDEX 01 and, where given, an INDEX 00,
// in CD frames.
struct TrackAt {
    uint64_t index1;
    int64_t index0 = -1;
};

std::string time_text(uint64_t frames)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", (unsigned long long) (frames / 75 / 60),
             (unsigned long long) (frames / 75 % 60), (unsigned long long) (frames % 75));
    return buf;
}

std::string sheet_of(const std::string &file, const std::vector<TrackAt> &tracks)
{
    std::string s = "PERFORMER \"The Band\"\nTITLE \"An Album\"\nFILE \"" + file + "\" WAVE\n";
    for (size_t i = 0; i < tracks.size(); i++) {
        const std::string n = std::to_string(i + 1);
        s += "  TRACK " + std::string(i < 9 ? "0" : "") + n + " AUDIO\n    TITLE \"Song " + n + "\"\n";
        if (tracks[i].index0 >= 0)
            s += "    INDEX 00 " + time_text((uint64_t) tracks[i].index0) + "\n";
        s += "    INDEX 01 " + time_text(tracks[i].index1) + "\n";
    }
    return s;
}

// The image's block of a time in CD frames, rounded down.
uint64_t block_of(uint64_t frames, unsigned rate) { return frames * rate / 75; }

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

} // namespace

// Images of every level, frames of different sizes, rates of 44100, 48000,
// 22050 and 32000 Hz (where a CD frame is no whole number of blocks), mono
// and stereo; tracks that start on frame starts and inside frames, with and
// without pregaps. In both pregap modes the tracks, decoded by flac and
// concatenated, are the image's PCM byte for byte, each track begins and
// ends where `cue --json` says, and the summary says every block is in one
// track.
TEST(AlbumSplit, TracksConcatenatedAreTheImageAtEveryLevel)
{
    struct Case {
        const char *name;
        std::vector<std::string> gen; // apegen's options
        unsigned rate, channels;
        std::vector<TrackAt> tracks;
        std::vector<uint64_t> frame_starts; // blocks where a track must begin on a frame start
    } cases[] = {
        // 58800 blocks are 100 CD frames: tracks 2 and 4 on frame starts, track
        // 3's INDEX 00 too (its start with --pregaps prepend).
        {"level 1000, frames of 58800 blocks",
         {"--level", "1000", "--blocks-per-frame", "58800", "--seconds", "8"},
         44100,
         2,
         {{0}, {100}, {230, 200}, {300}, {437}},
         {58800, 176400}},
        {"level 2000, frames of 73728 blocks", {"--level", "2000", "--seconds", "8"}, 44100, 2, {{0}, {131}, {402, 377}},
         {}},
        // 48000 blocks a frame are one second: track 2 on frame 2's start.
        {"level 3000, mono at 48000 Hz",
         {"--level", "3000", "--rate", "48000", "--channels", "1", "--blocks-per-frame", "48000", "--seconds", "6"},
         48000,
         1,
         {{0}, {150}, {333, 300}},
         {96000}},
        {"level 4000 at 22050 Hz, small frames",
         {"--level", "4000", "--rate", "22050", "--blocks-per-frame", "4096", "--seconds", "6"},
         22050,
         2,
         {{0}, {76}, {77}, {301, 290}},
         {}},
        {"level 5000, one long frame and a short one",
         {"--level", "5000", "--seconds", "8"},
         44100,
         2,
         {{0}, {250, 249}, {502}},
         {}},
        {"32000 Hz: indexes between blocks", {"--level", "2000", "--rate", "32000", "--seconds", "5"}, 32000, 2,
         {{0}, {76}, {151, 149}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string ape = dir + "/image.ape";
        apegen(ape, c.gen);
        write_file(dir + "/image.cue", text_bytes(sheet_of("image.wav", c.tracks)));
        const Bytes image = ape_pcm(ape);
        const size_t per_block = 2u * c.channels;
        ASSERT_GT(image.size(), 0u);

        for (const char *mode : {"append", "prepend"}) {
            SCOPED_TRACE(mode);
            RunResult listed = host({"cue", "--json", "--pregaps", mode, ape});
            ASSERT_EQ(listed.status, 0) << listed.err;
            const Json j = parse_json(listed.out);
            ASSERT_EQ(j["tracks"].arr.size(), c.tracks.size());

            const std::string out = dir + "/" + mode;
            RunResult r = host({"convert", "--split", "--pregaps", mode, "-o", out, ape});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(has(r.out, std::to_string(c.tracks.size()) +
                                       " tracks, 0:00:0") &&
                        has(r.out, "every block of the image in exactly one track"))
                << r.out;
            const std::vector<std::string> files = flacs_in(out);
            ASSERT_EQ(files.size(), c.tracks.size()) << listing(out);

            Bytes joined;
            std::set<uint64_t> starts;
            for (size_t t = 0; t < files.size(); t++) {
                const Json &track = j["tracks"][t];
                const uint64_t begin = (uint64_t) track["start_block"].i64(), end = (uint64_t) track["end_block"].i64();
                starts.insert(begin);
                // Where the sheet puts it, in the mode asked for.
                const TrackAt &at = c.tracks[t];
                const uint64_t want_begin =
                    t == 0 ? 0
                           : block_of(strcmp(mode, "prepend") == 0 && at.index0 >= 0 ? (uint64_t) at.index0 : at.index1,
                                      c.rate);
                EXPECT_EQ(begin, want_begin) << "track " << t + 1;
                const Bytes pcm = flac_pcm(out + "/" + files[t]);
                EXPECT_EQ(pcm.size(), (end - begin) * per_block) << files[t];
                ASSERT_LE(end * per_block, image.size());
                EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), image.begin() + (long) (begin * per_block)))
                    << files[t] << ": not the image's blocks " << begin << " to " << end;
                joined.insert(joined.end(), pcm.begin(), pcm.end());
            }
            EXPECT_EQ(joined.size(), image.size());
            EXPECT_TRUE(joined == image) << "the tracks concatenated are not the image";
            for (uint64_t b : c.frame_starts)
                EXPECT_TRUE(starts.count(b)) << "no track begins on the frame start at block " << b;
        }
    }
}

// At a rate where a CD frame is no whole number of blocks, the listing says
// so, an index is taken at the block before, and the times shown are the
// sheet's.
TEST(AlbumSplit, IndexesBetweenBlocksAreRoundedDownAndSaid)
{
    const std::string dir = temp_dir();
    apegen(dir + "/image.ape", {"--rate", "32000", "--seconds", "3"});
    write_file(dir + "/image.cue", text_bytes(sheet_of("image.wav", {{0}, {76}})));
    RunResult r = host({"cue", dir + "/image.ape"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 76 frames are 32426.67 blocks.
    EXPECT_TRUE(has(r.out, "02  00:01:01  32426")) << r.out;
    EXPECT_TRUE(has(r.out, "01  00:00:00  0      00:01:01")) << r.out;
    EXPECT_TRUE(has(r.out, "not a whole number of blocks")) << r.out;
    EXPECT_TRUE(has(r.out, "line 9")) << r.out;
}

namespace {

// The sheet of the tags' tests, with its fields in every place a tag comes from.
const char *const tagged_sheet = "REM GENRE \"Art Rock\"\n"
                                 "REM DATE 1977\n"
                                 "REM DISCNUMBER 2\n"
                                 "REM TOTALDISCS 3\n"
                                 "REM COMMENT \"Ripped with care\"\n"
                                 "REM REPLAYGAIN_ALBUM_GAIN -7.50 dB\n"
                                 "CATALOG 0724382975229\n"
                                 "PERFORMER \"The Band\"\n"
                                 "TITLE \"An Album\"\n"
                                 "FILE \"image.wav\" WAVE\n"
                                 "  TRACK 01 AUDIO\n"
                                 "    TITLE \"Opening\"\n"
                                 "    ISRC GBAYE7700101\n"
                                 "    INDEX 01 00:00:00\n"
                                 "  TRACK 02 AUDIO\n"
                                 "    TITLE \"With a Guest\"\n"
                                 "    PERFORMER \"A Guest\"\n"
                                 "    SONGWRITER \"The Writer\"\n"
                                 "    INDEX 00 00:01:50\n"
                                 "    INDEX 01 00:02:00\n"
                                 "  TRACK 03 AUDIO\n"
                                 "    TITLE \"Closing\"\n"
                                 "    INDEX 01 00:03:00\n";

// A 1x1 PNG, for the image's cover.
const char *const png_hex = "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
                            "0000000d49444154789c6300010000000500010d0a2db40000000049454e44ae426082";

Bytes unhex(const char *hex)
{
    Bytes b;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        b.push_back((uint8_t) std::stoi(std::string(hex + i, 2), nullptr, 16));
    return b;
}

} // namespace

// Each track's Vorbis comments come from the sheet, then from the image's
// own tag where the sheet is silent (but for what speaks of the image as one
// track: its title, its track gain); every track has the cover. metaflac and
// Mutagen read the same.
TEST(AlbumSplit, TagsFromTheSheetThenTheImageAsMetaflacAndMutagenReadThem)
{
    const std::string dir = temp_dir();
    const std::string ape = dir + "/image.ape";
    apegen(ape, {"--seconds", "4"});
    write_file(dir + "/cover.png", unhex(png_hex));
    RunResult t = host({"tag", ape, "--set", "Title=The Whole Image", "--set", "Label=Own Records", "--set",
                        "Genre=Not This", "--set", "REPLAYGAIN_TRACK_GAIN=-3.00 dB", "--import-picture",
                        dir + "/cover.png"});
    ASSERT_EQ(t.status, 0) << t.err;
    write_file(dir + "/image.cue", text_bytes(tagged_sheet));
    RunResult r = host({"convert", "--split", "-o", dir + "/out", ape});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> files = flacs_in(dir + "/out");
    ASSERT_EQ(files, (std::vector<std::string>{"01 - Opening.flac", "02 - With a Guest.flac", "03 - Closing.flac"}));

    const Comments album = {{"ALBUM", "An Album"},
                            {"ALBUMARTIST", "The Band"},
                            {"TRACKTOTAL", "3"},
                            {"DISCNUMBER", "2"},
                            {"DISCTOTAL", "3"},
                            {"DATE", "1977"},
                            {"GENRE", "Art Rock"},
                            {"COMMENT", "Ripped with care"},
                            {"CATALOG", "0724382975229"},
                            {"REPLAYGAIN_ALBUM_GAIN", "-7.50 dB"},
                            {"LABEL", "Own Records"}};
    std::vector<Comments> want(3, album);
    want[0].insert({{"TITLE", "Opening"}, {"ARTIST", "The Band"}, {"TRACKNUMBER", "1"}, {"ISRC", "GBAYE7700101"}});
    want[1].insert(
        {{"TITLE", "With a Guest"}, {"ARTIST", "A Guest"}, {"TRACKNUMBER", "2"}, {"COMPOSER", "The Writer"}});
    want[2].insert({{"TITLE", "Closing"}, {"ARTIST", "The Band"}, {"TRACKNUMBER", "3"}});
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE(files[i]);
        const std::string flac = dir + "/out/" + files[i];
        MetaflacView m = metaflac_view(flac);
        EXPECT_EQ(m.comments, want[i]);
        EXPECT_EQ(m.pictures, 1);
        if (mutagen_available()) {
            Json g = mutagen_view(flac);
            EXPECT_EQ(comments_of(g), want[i]);
            EXPECT_EQ(g["pictures"].i64(), 1);
            EXPECT_TRUE(g["cuesheet"].is_null()) << "a track holds no CUESHEET block";
        }
    }
    if (!mutagen_available())
        GTEST_SKIP() << "python3-mutagen is not installed: its reading is not compared";
}

// Without --split, the image converted whole holds the sheet as a CUESHEET
// block (offsets in samples, as metaflac --import-cuesheet-from makes it)
// and as a CUESHEET comment of the sheet's text; metaflac exports the block
// back as a sheet, and Mutagen reads the same offsets.
TEST(AlbumWhole, TheSheetAsACuesheetBlockAndComment)
{
    const std::string dir = temp_dir();
    const std::string ape = dir + "/image.ape";
    apegen(ape, {"--seconds", "4"});
    write_file(dir + "/image.cue", text_bytes(tagged_sheet));
    RunResult r = host({"convert", ape});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "3 tracks, as a CUESHEET block and a CUESHEET comment")) << r.out;
    const std::string flac = dir + "/image.flac";

    RunResult e = run({"/usr/bin/metaflac", "--export-cuesheet-to=-", flac});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "CATALOG 0724382975229\n"
                     "FILE \"" + flac + "\" FLAC\n"
                     "  TRACK 01 AUDIO\n"
                     "    ISRC GBAYE7700101\n"
                     "    INDEX 01 00:00:00\n"
                     "  TRACK 02 AUDIO\n"
                     "    INDEX 00 00:01:50\n"
                     "    INDEX 01 00:02:00\n"
                     "  TRACK 03 AUDIO\n"
                     "    INDEX 01 00:03:00\n"
                     "REM FLAC__lead-in 88200\n"
                     "REM FLAC__lead-out 170 176400\n");
    // The block is the one metaflac makes of the same sheet on the same audio.
    const std::string plain = dir + "/plain.flac", raw = dir + "/image.raw";
    ASSERT_EQ(host({"decode", "--raw", ape, "-o", raw}).status, 0);
    RunResult f = run({"/usr/bin/flac", "-s", "-o", plain, "--force-raw-format", "--endian=little", "--sign=signed",
                       "--channels=2", "--bps=16", "--sample-rate=44100", raw});
    ASSERT_EQ(f.status, 0) << f.err;
    RunResult imported = run({"/usr/bin/metaflac", "--import-cuesheet-from=" + dir + "/image.cue", plain});
    ASSERT_EQ(imported.status, 0) << imported.err;
    auto block = [](const std::string &file) {
        RunResult l = run({"/usr/bin/metaflac", "--list", "--block-type=CUESHEET", file});
        EXPECT_EQ(l.status, 0) << l.err;
        std::string out;
        size_t at = 0;
        while (at < l.out.size()) {
            size_t nl = l.out.find('\n', at);
            std::string line = l.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
            at = nl == std::string::npos ? l.out.size() : nl + 1;
            if (!has(line, "METADATA block #") && !has(line, "is last:"))
                out += line;
        }
        return out;
    };
    const std::string ours = block(flac);
    EXPECT_TRUE(has(ours, "type: 5 (CUESHEET)")) << ours;
    EXPECT_EQ(ours, block(plain));
    RunResult shown = run({"/usr/bin/metaflac", "--show-tag=CUESHEET", flac});
    EXPECT_EQ(shown.out, "CUESHEET=" + std::string(tagged_sheet) + "\n") << "the sheet's text as a comment";

    if (!mutagen_available())
        GTEST_SKIP() << "python3-mutagen is not installed: its reading is not compared";
    Json g = mutagen_view(flac);
    const Json &cs = g["cuesheet"];
    ASSERT_FALSE(cs.is_null());
    EXPECT_EQ(cs["catalog"].str, "0724382975229");
    EXPECT_TRUE(cs["cd"].b);
    ASSERT_EQ(cs["tracks"].arr.size(), 4u); // and the lead-out
    const uint64_t offsets[] = {0, 125 * 588, 225 * 588, 176400};
    const unsigned numbers[] = {1, 2, 3, 170};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ((uint64_t) cs["tracks"][i]["offset"].i64(), offsets[i]) << i;
        EXPECT_EQ((unsigned) cs["tracks"][i]["number"].i64(), numbers[i]) << i;
    }
    EXPECT_EQ(cs["tracks"][0]["isrc"].str, "GBAYE7700101");
    // Track 2's INDEX 00 at its start, INDEX 01 25 CD frames on.
    ASSERT_EQ(cs["tracks"][1]["indexes"].arr.size(), 2u);
    EXPECT_EQ(cs["tracks"][1]["indexes"][0][1].i64(), 0);
    EXPECT_EQ(cs["tracks"][1]["indexes"][1][1].i64(), 25 * 588);
    Comments c = comments_of(g);
    EXPECT_EQ(c.count({"CUESHEET", tagged_sheet}), 1u);
}

// Sheets in UTF-8 (with a byte order mark, embedded in the tag), CP1251 and
// Shift-JIS (beside the image, and the one .cue of the folder that names
// it): the tracks' titles and names are the sheet's text, as metaflac and
// Mutagen read them, and the listing says which character set was read.
TEST(AlbumSplit, SheetsInTheirCharacterSetsEmbeddedAndBeside)
{
    const std::string russian = "PERFORMER \"Кино\"\nTITLE \"Группа крови\"\nFILE \"ru.wav\" WAVE\n"
                                "  TRACK 01 AUDIO\n    TITLE \"Закрой за мной дверь\"\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 AUDIO\n    TITLE \"Война\"\n    INDEX 01 00:01:00\n";
    const std::string japanese = "PERFORMER \"宇多田ヒカル\"\nTITLE \"ファースト・ラヴ\"\nFILE \"jp.wav\" WAVE\n"
                                 "  TRACK 01 AUDIO\n    TITLE \"オートマティック\"\n    INDEX 01 00:00:00\n"
                                 "  TRACK 02 AUDIO\n    TITLE \"ムーヴィン・オン\"\n    INDEX 01 00:01:00\n";
    const std::string dir = temp_dir();
    struct Case {
        const char *name;
        std::string image, sheet_path; // the sheet's file; empty: embedded
        Bytes sheet;
        std::string text; // as UTF-8
        std::string charset, from;
    } cases[] = {
        {"CP1251 beside", "ru.ape", "ru.cue", encoded(russian, "CP1251"), russian, "CP1251", "beside"},
        {"Shift-JIS, the folder's one sheet naming the image", "jp.ape", "Disc One (ripped).cue",
         encoded(japanese, "SHIFT_JIS"), japanese, "SHIFT_JIS", "folder"},
        {"UTF-8 with a byte order mark, embedded", "emb.ape", "", Bytes{}, japanese, "UTF-8", "embedded"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = dir + "/" + c.image.substr(0, c.image.size() - 4);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        const std::string ape = sub + "/" + c.image;
        apegen(ape, {"--seconds", "2"});
        if (c.sheet_path.empty()) {
            // The tag's item is the text; "cuesheet" in any case.
            RunResult t = host({"tag", ape, "--set", "cuesheet=\xEF\xBB\xBF" + c.text});
            ASSERT_EQ(t.status, 0) << t.err;
        } else {
            write_file(sub + "/" + c.sheet_path, c.sheet);
        }
        // The character sets to try, in the setting and in the option.
        const std::vector<std::string> env = {"ORVANE_CHARSETS=SHIFT_JIS:CP1251"};
        RunResult j = host({"cue", "--json", "--charset", c.charset == "CP1251" ? "CP1251" : "SHIFT_JIS", ape});
        ASSERT_EQ(j.status, 0) << j.err;
        Json listed = parse_json(j.out);
        EXPECT_EQ(listed["cue_sheet"]["from"].str, c.from);
        EXPECT_TRUE(has(listed["cue_sheet"]["charset"].str, c.charset)) << listed["cue_sheet"]["charset"].str;
        RunResult info = host({"info", ape}, env);
        EXPECT_TRUE(has(info.out, "cue sheet  2 tracks (")) << info.out;
        if (c.from == "embedded") {
            EXPECT_TRUE(has(info.out, "cue sheet  2 tracks (embedded)")) << info.out;
        }
        RunResult info_json = host({"info", "--json", ape}, env);
        ASSERT_EQ(info_json.status, 0) << info_json.err;
        const Json record = parse_json(info_json.out);
        EXPECT_EQ(record["cue_sheet"]["tracks"].i64(), 2);
        EXPECT_EQ(record["cue_sheet"]["from"].str, c.from);

        RunResult r = host({"convert", "--split", "--name", "%n %a - %t", ape}, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const bool ru = c.text == russian;
        const std::string performer = ru ? "Кино" : "宇多田ヒカル";
        const std::string album = ru ? "Группа крови" : "ファースト・ラヴ";
        const std::vector<std::string> titles = ru ? std::vector<std::string>{"Закрой за мной дверь", "Война"}
                                                   : std::vector<std::string>{"オートマティック", "ムーヴィン・オン"};
        const std::vector<std::string> files = flacs_in(sub);
        ASSERT_EQ(files, (std::vector<std::string>{"01 " + performer + " - " + titles[0] + ".flac",
                                                   "02 " + performer + " - " + titles[1] + ".flac"}));
        for (size_t i = 0; i < 2; i++) {
            const std::string flac = sub + "/" + files[i];
            MetaflacView m = metaflac_view(flac);
            EXPECT_EQ(m.comments.count({"TITLE", titles[i]}), 1u) << flac;
            EXPECT_EQ(m.comments.count({"ARTIST", performer}), 1u) << flac;
            EXPECT_EQ(m.comments.count({"ALBUM", album}), 1u) << flac;
            EXPECT_EQ(m.comments.count({"CUESHEET", c.text}), 0u) << "a track does not carry the image's sheet";
            if (mutagen_available()) {
                Comments g = comments_of(mutagen_view(flac));
                EXPECT_EQ(g, m.comments) << flac;
            }
        }
    }
}

// Audio before track 1's INDEX 01 becomes track 00 where it is not digital
// silence; where it is, it is dropped, saying so, and the tracks with that
// silence are still the image.
TEST(AlbumSplit, HiddenTrackOneAudio)
{
    const std::string dir = temp_dir();
    // Two seconds of silence in front of music.
    const std::string music = dir + "/music.ape";
    apegen(music, {"--seconds", "3", "--pcm-out", dir + "/music.wav"});
    Bytes pcm(2 * 44100 * 4, 0);
    const Bytes m = read_file(dir + "/music.wav");
    pcm.insert(pcm.end(), m.begin() + 44, m.end());
    write_file(dir + "/quiet.wav", wav_of(pcm, 44100, 2));
    const std::string quiet = dir + "/quiet.ape";
    apegen(quiet, {"--wav", dir + "/quiet.wav"});
    // Track 1 at two seconds.
    for (const char *name : {"music", "quiet"})
        write_file(dir + "/" + name + ".cue", text_bytes(sheet_of(std::string(name) + ".wav", {{150}, {180}})));

    // Music from the first block: track 00.
    RunResult c = host({"cue", music});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(has(c.out, "00  00:00:00  0") && has(c.out, "hidden track one audio")) << c.out;
    RunResult r = host({"convert", "--split", "-o", dir + "/m", music});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(flacs_in(dir + "/m"),
              (std::vector<std::string>{"00 - Track 00.flac", "01 - Song 1.flac", "02 - Song 2.flac"}));
    EXPECT_TRUE(has(r.out, "3 tracks,") && has(r.out, "every block of the image in exactly one track")) << r.out;
    const Bytes whole = ape_pcm(music);
    Bytes joined;
    for (const std::string &f : flacs_in(dir + "/m")) {
        Bytes p = flac_pcm(dir + "/m/" + f);
        joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(joined == whole);
    EXPECT_EQ(metaflac_view(dir + "/m/00 - Track 00.flac").comments.count({"TRACKNUMBER", "0"}), 1u);

    // Digital silence: dropped, said, and held as zeros against the image.
    c = host({"cue", quiet});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_FALSE(has(c.out, "\n  00  ")) << c.out;
    EXPECT_TRUE(has(c.out, "digital silence")) << c.out;
    r = host({"convert", "--split", "-o", dir + "/q", quiet});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "is digital silence: dropped")) << r.out;
    EXPECT_TRUE(has(r.out, "2 tracks,") && has(r.out, "but the digital silence before the first (blocks 0 to 88199), dropped"))
        << r.out;
    EXPECT_EQ(flacs_in(dir + "/q"), (std::vector<std::string>{"01 - Song 1.flac", "02 - Song 2.flac"}));
    joined = Bytes(2 * 44100 * 4, 0);
    for (const std::string &f : flacs_in(dir + "/q")) {
        Bytes p = flac_pcm(dir + "/q/" + f);
        joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(joined == ape_pcm(quiet));
}

// --name and --dir templates, characters no common file system takes
// replaced, and names that collide given a suffix, said.
TEST(AlbumSplit, NamesFromTemplatesSafeAndUnique)
{
    const std::string dir = temp_dir();
    const std::string ape = dir + "/image.ape";
    apegen(ape, {"--seconds", "3"});
    write_file(dir + "/image.cue", text_bytes("REM DISCNUMBER 2/3\n"
                                              "PERFORMER \"AC/DC\"\n"
                                              "TITLE \"Live: Part *1*\"\n"
                                              "FILE \"image.wav\" WAVE\n"
                                              "  TRACK 01 AUDIO\n    TITLE \"Why?\"\n    INDEX 01 00:00:00\n"
                                              "  TRACK 02 AUDIO\n    TITLE \"why?\"\n    PERFORMER \"A Guest\"\n"
                                              "    INDEX 01 00:01:00\n"
                                              "  TRACK 03 AUDIO\n    INDEX 01 00:02:00\n"));
    RunResult r = host({"convert", "--split", "-o", dir + "/out", "--dir", "%a/%A (disc %d)", "--name", "%t", ape});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The guest's track too: a folder's %a is the album's performer.
    EXPECT_EQ(names_in(dir + "/out"), std::vector<std::string>{"AC_DC"});
    const std::string folder = dir + "/out/AC_DC/Live_ Part _1_ (disc 2)";
    EXPECT_EQ(flacs_in(folder), (std::vector<std::string>{"Track 03.flac", "Why_.flac", "why_ (2).flac"}))
        << listing(dir + "/out");
    EXPECT_TRUE(has(r.out, "track 02: why_.flac is taken by another track of this run; named why_ (2).flac")) << r.out;

    // A bad code is a usage error, and nothing is written.
    for (const std::vector<std::string> &bad : {std::vector<std::string>{"--name", "%n %x"},
                                                std::vector<std::string>{"--dir", "%"},
                                                std::vector<std::string>{"--pregaps", "middle"}}) {
        std::vector<std::string> args = {"convert", "--split", "-o", dir + "/bad"};
        args.insert(args.end(), bad.begin(), bad.end());
        args.push_back(ape);
        RunResult u = host(args);
        EXPECT_EQ(u.status, 2) << bad[0] << ": " << u.err;
        EXPECT_TRUE(has(u.err, bad[0])) << u.err;
        EXPECT_FALSE(exists(dir + "/bad"));
    }
    RunResult u = host({"convert", "--name", "%t", ape});
    EXPECT_EQ(u.status, 2);
    EXPECT_TRUE(has(u.err, "--name goes with --split")) << u.err;
}

// Sheets that cannot be the image's: each is refused by cue, info and
// convert (whole and split) in one line naming the sheet's line, and nothing
// is written.
TEST(AlbumSheets, BadSheetsGiveOneLineNamingTheLineAndWriteNothing)
{
    const std::string dir = temp_dir();
    const std::string ape = dir + "/image.ape";
    apegen(ape, {"--seconds", "6"});
    const std::string head = "TITLE \"An Album\"\nFILE \"image.wav\" WAVE\n  TRACK 01 AUDIO\n";
    struct Case {
        const char *name;
        std::string body;
        const char *says;
    } cases[] = {
        {"times going backwards", "    INDEX 01 00:03:00\n  TRACK 02 AUDIO\n    INDEX 01 00:02:00\n",
         "line 6: INDEX 01 00:02:00 of TRACK 02 is not after INDEX 01 00:03:00 of TRACK 01 (line 4)"},
        {"past the image's end", "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:06:00\n",
         "line 6: INDEX 01 00:06:00 of TRACK 02 lies at or past the end of the image (00:06:00)"},
        {"frames of 75", "    INDEX 01 00:00:75\n", "line 4: INDEX 01 00:00:75: frames go from 00 to 74"},
        {"seconds of 60", "    INDEX 01 00:60:00\n", "line 4: INDEX 01 00:60:00: seconds go from 00 to 59"},
        {"no INDEX 01", "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 00 00:01:00\n",
         "line 5: TRACK 02 has no INDEX 01"},
        {"a track given twice", "    INDEX 01 00:00:00\n  TRACK 01 AUDIO\n    INDEX 01 00:01:00\n",
         "line 5: TRACK 01 is given twice (first on line 3)"},
        {"not a time", "    INDEX 01 1:2\n", "line 4: INDEX 01: '1:2' is not a time of the form mm:ss:ff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir + "/image.cue", text_bytes(head + c.body));
        const std::string out = dir + "/out";
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"cue", ape}, std::vector<std::string>{"convert", "--split", "-o", out, ape}}) {
            RunResult r = host(args);
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_TRUE(has(r.err, "image.cue, " + std::string(c.says))) << r.err;
            // One line.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(exists(out)) << listing(out);
        }
        RunResult info = host({"info", ape});
        EXPECT_TRUE(has(info.out, "cue sheet  not usable: " + dir + "/image.cue, " + std::string(c.says)))
            << info.out;
        // Converted whole, the audio is still converted, and the sheet is
        // listed as not carried, saying why, and counted in the summary.
        RunResult whole = host({"convert", "-f", ape});
        EXPECT_EQ(whole.status, 0) << whole.err;
        EXPECT_TRUE(has(whole.out, "not carried: the cue sheet, as a CUESHEET block: " + dir + "/image.cue, " +
                                       std::string(c.says)))
            << whole.out;
        EXPECT_TRUE(has(whole.out, "1 item not carried (listed above)")) << whole.out;
        RunResult blocks = run({"/usr/bin/metaflac", "--list", "--block-type=CUESHEET", dir + "/image.flac"});
        EXPECT_EQ(blocks.out, "");
    }

    // A sheet of several FILEs: this image's tracks, the others' said.
    write_file(dir + "/image.cue", text_bytes("FILE \"image.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                              "FILE \"other.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"));
    RunResult r = host({"cue", ape});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "1 track,") &&
                has(r.out, "TRACK 02 of the sheet is in FILE 'other.wav' (line 4), not in this image: left out"))
        << r.out;
}

// An image that fails its CRCs is not split without --allow-damaged, and
// nothing is written; with it, the blocks the damaged frame lacks stand as
// silence, so the tracks after it are the undamaged image's, byte for byte.
TEST(AlbumSplit, ADamagedImageIsSplitOnlyWhenAllowed)
{
    const std::string dir = temp_dir();
    const std::string good = dir + "/good.ape", bad = dir + "/bad.ape";
    apegen(good, {"--seconds", "6", "--blocks-per-frame", "20000"});
    Bytes b = read_file(good);
    b[b.size() / 3] ^= 0x20; // in a frame of the first track
    write_file(bad, b);
    const std::string sheet = sheet_of("x.wav", {{0}, {300}});
    write_file(dir + "/good.cue", text_bytes(sheet));
    write_file(dir + "/bad.cue", text_bytes(sheet));

    RunResult r = host({"convert", "--split", "-o", dir + "/refused", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "not converted: damaged (") && has(r.err, "--allow-damaged")) << r.err;
    EXPECT_FALSE(exists(dir + "/refused"));

    ASSERT_EQ(host({"convert", "--split", "-o", dir + "/good", good}).status, 0);
    r = host({"convert", "--split", "--allow-damaged", "-o", dir + "/bad", bad});
    EXPECT_EQ(r.status, 1) << "damage is still reported";
    EXPECT_TRUE(has(r.out, "split with damage: ") && has(r.out, "given as silence")) << r.out;
    EXPECT_TRUE(has(r.out, "every block of the image in exactly one track")) << r.out;
    // The silence ends where the frame verify names ends, frames counted
    // from 1 in both.
    const std::string said = host({"verify", bad}).out;
    const size_t at = said.find("the bit stream of frame ");
    ASSERT_NE(at, std::string::npos) << said;
    const long frame = atol(said.c_str() + at + strlen("the bit stream of frame "));
    ASSERT_GT(frame, 0) << said;
    EXPECT_TRUE(has(r.out, " to " + std::to_string(frame * 20000 - 1) + " (frame " + std::to_string(frame) +
                               ") given as silence"))
        << r.out;
    const std::vector<std::string> files = flacs_in(dir + "/bad");
    ASSERT_EQ(files, flacs_in(dir + "/good"));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(flac_pcm(dir + "/bad/" + files[0]).size(), flac_pcm(dir + "/good/" + files[0]).size());
    EXPECT_FALSE(flac_pcm(dir + "/bad/" + files[0]) == flac_pcm(dir + "/good/" + files[0]));
    EXPECT_TRUE(flac_pcm(dir + "/bad/" + files[1]) == flac_pcm(dir + "/good/" + files[1]))
        << "the track after the damage begins at its own block";
}

// A write that fails part of the way through a split (past a file size
// limit), at the first track or a later one, names no track and leaves no
// temporary and no folder it made; a run killed after a track was synced,
// the first or the last, names none either.
TEST(AlbumSplit, AFailedWriteOrAKilledRunNamesNoTrack)
{
    const std::string dir = temp_dir();
    const std::string ape = dir + "/image.ape";
    apegen(ape, {"--seconds", "6", "--level", "1000"});
    // A short track, then a long one: about 100 KiB and 400 KiB of FLAC.
    write_file(dir + "/image.cue", text_bytes(sheet_of("image.wav", {{0}, {75}, {375}})));
    int n_case = 0;
    for (long long limit : {10LL << 10, 200LL << 10}) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        const std::string out = dir + "/out" + std::to_string(n_case++);
        RunOptions o;
        o.argv = {host_program(), "convert", "--split", "-j", "1", "-o", out + "/a/b", ape};
        o.fsize_limit = limit;
        o.ignore_sigxfsz = true;
        RunResult r = run_with(o);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.err, "not converted: cannot write")) << r.err;
        EXPECT_TRUE(has(r.err, limit > (100 << 10) ? "02 - Song 2.flac" : "01 - Song 1.flac")) << r.err;
        EXPECT_TRUE(has(r.err, strerror(EFBIG))) << r.err;
        EXPECT_FALSE(exists(out)) << listing(out);
    }
    for (long n : {1L, 3L}) {
        SCOPED_TRACE("killed at fsync " + std::to_string(n));
        const std::string out = dir + "/out" + std::to_string(n_case++), mark = out + ".mark";
        RunOptions o;
        o.argv = {host_program(), "convert", "--split", "-j", "1", "-o", out + "/a/b", ape};
        o.env = fault_env("kill", n, mark, "fsync");
        RunResult r = run_with(o);
        ASSERT_TRUE(exists(mark)) << "the fault did not fire: " << r.out << r.err;
        EXPECT_EQ(r.status, 128 + SIGKILL);
        // What a killed run leaves is at most its folders.
        for (const std::string &d : {out, out + "/a", out + "/a/b"}) {
            if (exists(d)) {
                EXPECT_EQ(flacs_in(d), std::vector<std::string>{}) << listing(d);
            }
        }
    }
}

// Images side by side (-j 2) in one run, their tracks in one folder: the
// names of the second image's tracks that the first took get a suffix,
// said; each image's tracks are its own PCM; --delete-input removes each
// image once its tracks are proved, and keeps its sheet.
TEST(AlbumSplit, ImagesSideBySideInOneRun)
{
    const std::string dir = temp_dir(), in = dir + "/in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    std::vector<Bytes> pcm;
    for (int i = 0; i < 2; i++) {
        const std::string name = in + "/disc" + std::to_string(i + 1);
        apegen(name + ".ape", {"--seconds", "3", "--seed", std::to_string(i + 1)});
        write_file(name + ".cue", text_bytes(sheet_of("disc.wav", {{0}, {75}})));
        pcm.push_back(ape_pcm(name + ".ape"));
    }
    RunResult r = host({"convert", "--split", "-r", "-j", "2", "--delete-input", "-o", dir + "/out", in});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string o = dir + "/out";
    EXPECT_EQ(flacs_in(o), (std::vector<std::string>{"01 - Song 1 (2).flac", "01 - Song 1.flac",
                                                     "02 - Song 2 (2).flac", "02 - Song 2.flac"}));
    EXPECT_TRUE(has(r.out, "track 01: 01 - Song 1.flac is taken by another track of this run; named "
                           "01 - Song 1 (2).flac"))
        << r.out;
    auto joined = [&](const std::string &a, const std::string &b) {
        Bytes j = flac_pcm(o + "/" + a), k = flac_pcm(o + "/" + b);
        j.insert(j.end(), k.begin(), k.end());
        return j;
    };
    // The first image given takes the plain names.
    EXPECT_TRUE(joined("01 - Song 1.flac", "02 - Song 2.flac") == pcm[0]);
    EXPECT_TRUE(joined("01 - Song 1 (2).flac", "02 - Song 2 (2).flac") == pcm[1]);
    EXPECT_EQ(names_in(in).size(), 2u) << listing(in);
    EXPECT_FALSE(exists(in + "/disc1.ape"));
    EXPECT_TRUE(exists(in + "/disc1.cue"));
    EXPECT_TRUE(has(r.out, "convert: 2 converted, 0 failed")) << r.out;
}

// With --split, a file without a cue sheet is converted whole, saying so;
// cue says there is none.
TEST(AlbumSplit, AFileWithoutASheetIsConvertedWhole)
{
    const std::string dir = temp_dir(), ape = dir + "/single.ape";
    apegen(ape, {"--seconds", "1"});
    RunResult c = host({"cue", ape});
    EXPECT_EQ(c.status, 1);
    EXPECT_TRUE(has(c.err, "single.ape: no cue sheet (")) << c.err;
    RunResult r = host({"convert", "--split", ape});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "single.ape -> " + dir + "/single.flac: converted") &&
                has(r.out, "  no cue sheet: converted whole"))
        << r.out;
    EXPECT_TRUE(flac_pcm(dir + "/single.flac") == ape_pcm(ape));
}

// A track's file that is already there is not replaced without -f, and then
// none of the image's tracks is written; -f replaces them all.
TEST(AlbumSplit, ExistingTracksAreReplacedOnlyWithForce)
{
    const std::string dir = temp_dir(), ape = dir + "/image.ape";
    apegen(ape, {"--seconds", "2"});
    write_file(dir + "/image.cue", text_bytes(sheet_of("image.wav", {{0}, {75}})));
    const std::string out = dir + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    write_file(out + "/02 - Song 2.flac", text_bytes("not a track"));
    RunResult r = host({"convert", "--split", "-o", out, ape});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "02 - Song 2.flac: exists; not overwriting it (-f replaces it)")) << r.err;
    EXPECT_EQ(names_in(out), std::vector<std::string>{"02 - Song 2.flac"}) << listing(out);
    EXPECT_TRUE(read_file(out + "/02 - Song 2.flac") == text_bytes("not a track"));

    r = host({"convert", "--split", "-f", "-o", out, ape});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Bytes image = ape_pcm(ape);
    Bytes joined = flac_pcm(out + "/01 - Song 1.flac"), second = flac_pcm(out + "/02 - Song 2.flac");
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_TRUE(joined == image);
}
