// SPDX-License-Identifier: BSD-2-Clause
// Cue sheets as the command line reads them, its units linked directly: the
// reader and its refusals (each naming its line), the character sets, the
// sheet laid on an image in both pregap modes, the tracks' tags, file names
// and CUESHEET block.
#include "../src/cli/album.h"
#include "../src/cli/track_names.h"

#include "support/support.h"

#include <glib.h>

#include <cstring>

using namespace cli;
using namespace testing_support;

namespace {

cue::Sheet parsed(const std::string &text)
{
    cue::Sheet s;
    std::string why;
    EXPECT_TRUE(cue::parse(text, s, why)) << why << "\n" << text;
    return s;
}

std::string refusal(const std::string &text)
{
    cue::Sheet s;
    std::string why;
    EXPECT_FALSE(cue::parse(text, s, why)) << text;
    return why;
}

album::ImageFormat image_of(uint32_t rate, double seconds)
{
    album::ImageFormat f;
    f.rate = rate;
    f.channels = 2;
    f.blocks = (uint64_t) (rate * seconds);
    return f;
}

// The album of a sheet laid on an image, made in place.
struct Placed {
    album::Album a;
    std::string why;
    bool ok = false;
    Placed(const std::string &text, const album::ImageFormat &format, album::Pregaps mode = album::Pregaps::APPEND,
           const std::string &image = "image.ape")
    {
        if (!cue::parse(text, a.sheet, why))
            return;
        ok = album::place(a, image, format, mode, why);
    }
};

const char *const three_tracks = "PERFORMER \"The Band\"\n"
                                 "TITLE \"An Album\"\n"
                                 "FILE \"image.wav\" WAVE\n"
                                 "  TRACK 01 AUDIO\n"
                                 "    TITLE \"One\"\n"
                                 "    INDEX 01 00:00:00\n"
                                 "  TRACK 02 AUDIO\n"
                                 "    TITLE \"Two\"\n"
                                 "    INDEX 00 00:09:00\n"
                                 "    INDEX 01 00:10:30\n"
                                 "  TRACK 03 AUDIO\n"
                                 "    TITLE \"Three\"\n"
                                 "    INDEX 01 00:20:00\n";

} // namespace

TEST(CueReader, FieldsQuotingLineEndsAndCommandsItDoesNotKnow)
{
    // The same sheet with each of the three line ends.
    const std::string lf = "REM GENRE \"Progressive Rock\"\n"
                           "REM DATE 1973\n"
                           "CATALOG 0724382975229\n"
                           "performer \"The Band\"\n"
                           "TITLE An Album Unquoted\n"
                           "FILE \"My Image.wav\" WAVE\n"
                           "  TRACK 1 AUDIO\n"
                           "    TITLE \"Say \"Hi\" now\"\n"
                           "    ISRC GBAYE7300101\n"
                           "    FLAGS DCP PRE\n"
                           "    SONGWRITER \"Writer\"\n"
                           "    REM REPLAYGAIN_TRACK_GAIN -6.10 dB\n"
                           "    PREGAP 00:02:00\n"
                           "    INDEX 01 00:00:00\n"
                           "\tMYSTERY command 1\n"
                           "  TRACK 02 audio\n"
                           "    PERFORMER Guest\n"
                           "    INDEX 00 03:58:70\n"
                           "    INDEX 01 04:00:00\n"
                           "    INDEX 02 105:00:00\n"
                           "    POSTGAP 00:01:00\n";
    std::string crlf, cr;
    for (char c : lf) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        cr += c == '\n' ? '\r' : c;
    }
    for (const std::string &text : {lf, crlf, cr}) {
        cue::Sheet s = parsed(text);
        EXPECT_EQ(s.lines, 21u);
        EXPECT_EQ(s.performer, "The Band");
        EXPECT_EQ(s.title, "An Album Unquoted");
        EXPECT_EQ(s.catalog, "0724382975229");
        EXPECT_EQ(cue::remark(s.rem, "GENRE"), "Progressive Rock");
        EXPECT_EQ(cue::remark(s.rem, "DATE"), "1973");
        ASSERT_EQ(s.files.size(), 1u);
        EXPECT_EQ(s.files[0].name, "My Image.wav");
        EXPECT_EQ(s.files[0].type, "WAVE");
        ASSERT_EQ(s.tracks.size(), 2u);
        const cue::Track &one = s.tracks[0], &two = s.tracks[1];
        EXPECT_EQ(one.number, 1u);
        EXPECT_EQ(one.title, "Say \"Hi\" now"); // quotes inside a title survive
        EXPECT_EQ(one.isrc, "GBAYE7300101");
        EXPECT_EQ(one.flags, (std::vector<std::string>{"DCP", "PRE"}));
        EXPECT_EQ(one.songwriter, "Writer");
        EXPECT_EQ(cue::remark(one.rem, "REPLAYGAIN_TRACK_GAIN"), "-6.10 dB");
        EXPECT_EQ(one.pregap_frames, 150u);
        EXPECT_EQ(one.pregap_line, 13u);
        EXPECT_EQ(two.type, "AUDIO");
        EXPECT_EQ(two.performer, "Guest");
        // Every index an integer count of CD frames: (m × 60 + s) × 75 + f.
        ASSERT_EQ(two.indexes.size(), 3u);
        EXPECT_EQ(two.index(0)->frames, (3u * 60 + 58) * 75 + 70);
        EXPECT_EQ(two.index(1)->frames, 4u * 60 * 75);
        EXPECT_EQ(two.index(2)->frames, 105u * 60 * 75);
        EXPECT_EQ(two.index(0)->line, 18u);
        EXPECT_EQ(two.postgap_frames, 75u);
        // Kept, with its line, and skipped.
        ASSERT_EQ(s.skipped.size(), 1u);
        EXPECT_EQ(s.skipped[0].line, 15u);
        EXPECT_EQ(s.skipped[0].text, "MYSTERY command 1");
    }
}

// Each refusal names its line, in one line.
TEST(CueReader, BadSheetsAreRefusedNamingTheLine)
{
    struct Case {
        const char *what, *sheet, *error;
    };
    const Case cases[] = {
        {"times going backwards", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:20:00\nTRACK 02 AUDIO\nINDEX 01 00:10:00\n",
         "line 5: INDEX 01 00:10:00 of TRACK 02 is not after INDEX 01 00:20:00 of TRACK 01 (line 3): the index times "
         "of a FILE must go forward"},
        {"two tracks at one time", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:20:00\nTRACK 02 AUDIO\nINDEX 01 00:20:00\n",
         "line 5: INDEX 01 00:20:00 of TRACK 02 is not after INDEX 01 00:20:00 of TRACK 01 (line 3): the index times "
         "of a FILE must go forward"},
        {"a pregap before the track before", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:20:00\nTRACK 02 AUDIO\n"
                                             "INDEX 00 00:19:00\nINDEX 01 00:30:00\n",
         "line 5: INDEX 00 00:19:00 of TRACK 02 is not after INDEX 01 00:20:00 of TRACK 01 (line 3): the index times "
         "of a FILE must go forward"},
        {"frames of 75", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:75\n",
         "line 3: INDEX 01 00:00:75: frames go from 00 to 74 (75 to a second)"},
        {"seconds of 60", "FILE a.wav WAVE\n  TRACK 01 AUDIO\n    INDEX 01 03:60:00\n",
         "line 3: INDEX 01 03:60:00: seconds go from 00 to 59"},
        {"not a time", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 3:20\n",
         "line 3: INDEX 01: '3:20' is not a time of the form mm:ss:ff"},
        {"a PREGAP that is not a time", "FILE a.wav WAVE\nTRACK 01 AUDIO\nPREGAP 00:02:xx\nINDEX 01 00:00:00\n",
         "line 3: PREGAP: '00:02:xx' is not a time of the form mm:ss:ff"},
        {"a track without INDEX 01", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 00 00:10:00\n",
         "line 4: TRACK 02 has no INDEX 01"},
        {"a track number twice", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:10:00\n"
                                 "TRACK 01 AUDIO\nINDEX 01 00:20:00\n",
         "line 6: TRACK 01 is given twice (first on line 2)"},
        {"track number 0", "FILE a.wav WAVE\nTRACK 00 AUDIO\n", "line 2: 'TRACK 00': track numbers go from 01 to 99"},
        {"track number 100", "FILE a.wav WAVE\nTRACK 100 AUDIO\n", "line 2: 'TRACK 100': track numbers go from 01 to 99"},
        {"a track before any FILE", "REM x\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "line 2: TRACK 01 comes before any FILE"},
        {"an index before any track", "FILE a.wav WAVE\nINDEX 01 00:00:00\n", "line 2: INDEX 01 comes before any TRACK"},
        {"an index twice", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nINDEX 01 00:01:00\n",
         "line 4: INDEX 01 of TRACK 01 is given twice (first on line 3)"},
        {"indexes out of order", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nINDEX 00 00:01:00\n",
         "line 4: INDEX 00 comes after INDEX 01 of TRACK 01 (line 3)"},
        {"a FILE without a name", "FILE\n", "line 1: FILE names no file"},
        {"no track at all", "REM nothing\nTITLE \"x\"\n", "it lists no TRACK"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(refusal(c.sheet), c.error) << c.what;
}

TEST(CueReader, CharacterSets)
{
    const std::string russian = "Группа крови", japanese = "日本のアルバム";
    auto sheet_of = [](const std::string &title) {
        return "TITLE \"" + title + "\"\r\nFILE \"a.wav\" WAVE\r\n  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n";
    };
    auto in = [](const std::string &utf8, const char *set) {
        gsize n = 0;
        gchar *b = g_convert(utf8.data(), (gssize) utf8.size(), set, "UTF-8", nullptr, &n, nullptr);
        std::string out(b, n);
        g_free(b);
        return out;
    };
    struct Case {
        std::string bytes, charsets, charset, title;
    };
    const std::string sheet = sheet_of(russian);
    const std::vector<Case> cases = {
        {sheet, "", "UTF-8", russian},
        {"\xEF\xBB\xBF" + sheet, "", "UTF-8 with a byte order mark", russian},
        {"\xFF\xFE" + in(sheet, "UTF-16LE"), "", "UTF-16LE with a byte order mark", russian},
        {"\xFE\xFF" + in(sheet, "UTF-16BE"), "", "UTF-16BE with a byte order mark", russian},
        // The first fallback set that reads all of it: Shift-JIS does not
        // read this CP1251 text, CP1251 does.
        {in(sheet, "CP1251"), "SHIFT_JIS:CP1251", "CP1251", russian},
        {in(sheet_of(japanese), "SHIFT_JIS"), "SHIFT_JIS:CP1251", "SHIFT_JIS", japanese},
        {in(sheet_of(japanese), "GB18030"), "GB18030", "GB18030", japanese},
        // No set given: the locale's, else ISO-8859-1, so the text is
        // always valid UTF-8.
        {"TITLE \"Caf\xE9\"\nFILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "", "", "Caf\xC3\xA9"},
    };
    for (const Case &c : cases) {
        orvane::set_fallback_charsets(orvane::split_charsets(c.charsets));
        std::string text, charset, why;
        ASSERT_TRUE(cue::decode_text(c.bytes, text, charset, why)) << c.charset << ": " << why;
        std::string want = c.charset;
        if (want.empty()) {
            // A locale whose set reads the byte is taken before ISO-8859-1.
            const char *locale_set = nullptr;
            const bool utf8 = g_get_charset(&locale_set);
            if (!utf8 && locale_set && strcmp(locale_set, "ANSI_X3.4-1968") != 0 && strcmp(locale_set, "ASCII") != 0)
                continue;
            want = "ISO-8859-1";
        }
        EXPECT_EQ(charset, want);
        cue::Sheet s = parsed(text);
        EXPECT_EQ(s.title, c.title) << c.charset;
    }
    orvane::set_fallback_charsets({});

    std::string text, charset, why;
    EXPECT_FALSE(cue::decode_text(std::string("FILE a.wav WAVE\n\0TRACK", 21), text, charset, why));
    EXPECT_EQ(why, "it holds a NUL byte (at byte 16): not text");
    EXPECT_FALSE(cue::decode_text("\xEF\xBB\xBFTITLE \"\xE9\"\n", text, charset, why));
    EXPECT_EQ(why, "it begins with the byte order mark of UTF-8 but is not UTF-8 text");
    EXPECT_FALSE(cue::decode_text(std::string("\xFF\xFE" "F\x00" "\x00\xD8", 6), text, charset, why)); // a lone surrogate
    EXPECT_EQ(why, "it begins with the byte order mark of UTF-16LE but is not UTF-16LE text");
}

TEST(CuePlace, PartsInBothPregapModesCoverTheImage)
{
    const album::ImageFormat f = image_of(44100, 30);
    {
        Placed p(three_tracks, f);
        ASSERT_TRUE(p.ok) << p.why;
        ASSERT_EQ(p.a.parts.size(), 3u);
        // Appended: a track runs to the next one's INDEX 01.
        EXPECT_EQ(p.a.parts[0].begin, 0u);
        EXPECT_EQ(p.a.parts[0].end, 10u * 44100 + 30 * 588);
        EXPECT_EQ(p.a.parts[1].begin, 10u * 44100 + 30 * 588);
        EXPECT_TRUE(p.a.parts[1].has_index0);
        EXPECT_EQ(p.a.parts[1].index0, 9u * 44100);
        EXPECT_EQ(p.a.parts[1].end, 20u * 44100);
        EXPECT_EQ(p.a.parts[2].end, f.blocks);
        EXPECT_EQ(p.a.tracks(), 3u);
        EXPECT_EQ(p.a.sheet_tracks, 3u);
    }
    {
        Placed p(three_tracks, f, album::Pregaps::PREPEND);
        ASSERT_TRUE(p.ok) << p.why;
        // Prepended: the gap opens its own track.
        EXPECT_EQ(p.a.parts[0].end, 9u * 44100);
        EXPECT_EQ(p.a.parts[1].begin, 9u * 44100);
        EXPECT_EQ(p.a.parts[1].index1, 10u * 44100 + 30 * 588);
        EXPECT_EQ(p.a.parts[1].end, 20u * 44100);
    }
    // Audio before the first INDEX 01 is part 0, in both modes, also where
    // the first track has an INDEX 00 at the start.
    for (album::Pregaps mode : {album::Pregaps::APPEND, album::Pregaps::PREPEND}) {
        Placed p("FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:02:00\nTRACK 02 AUDIO\n"
                 "INDEX 01 00:12:00\n",
                 f, mode);
        ASSERT_TRUE(p.ok) << p.why;
        ASSERT_EQ(p.a.parts.size(), 3u);
        EXPECT_TRUE(p.a.parts[0].hidden());
        EXPECT_EQ(p.a.parts[0].end, 88200u);
        EXPECT_EQ(p.a.parts[1].begin, 88200u);
        EXPECT_EQ(p.a.tracks(), 2u);
    }
}

TEST(CuePlace, RatesWhereAFrameIsNoWholeNumberOfBlocksRoundDownAndSaySo)
{
    EXPECT_EQ(album::block_of(76, 32000), 32426u); // 32426.67
    EXPECT_EQ(album::block_of(75, 32000), 32000u);
    EXPECT_EQ(album::block_of(1, 44100), 588u);
    EXPECT_EQ(album::block_of(999999ull * 60 * 75, 4294967295u), 999999ull * 60 * 4294967295ull);
    EXPECT_EQ(album::frames_of(32426, 32000), 75u);
    Placed p("FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:01:01\n"
             "TRACK 03 AUDIO\nINDEX 01 00:02:00\nTRACK 04 AUDIO\nINDEX 01 00:03:02\n",
             image_of(32000, 5));
    ASSERT_TRUE(p.ok) << p.why;
    EXPECT_EQ(p.a.parts[1].begin, 32426u);
    EXPECT_EQ(p.a.parts[3].begin, 96853u); // 32000 × 227 / 75 = 96853.33
    EXPECT_EQ(p.a.notes, (std::vector<std::string>{
                             "at 32000 Hz a CD frame is not a whole number of blocks: 2 indexes fall between two "
                             "blocks and are taken at the block before (the first on line 5)"}));
    Placed whole("FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:01:01\n",
                 image_of(48000, 5));
    ASSERT_TRUE(whole.ok);
    EXPECT_EQ(whole.a.parts[1].begin, 48640u);
    EXPECT_TRUE(whole.a.notes.empty());
}

TEST(CuePlace, SheetsThatCannotBeTheImagesAreRefusedNamingTheLine)
{
    struct Case {
        const char *what, *sheet, *error;
        const char *image = "image.ape";
    };
    const Case cases[] = {
        {"an index past the end", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:31:00\n",
         "line 5: INDEX 01 00:31:00 of TRACK 02 lies at or past the end of the image (00:30:00)"},
        {"an index at the end", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:30:00\n",
         "line 5: INDEX 01 00:30:00 of TRACK 02 lies at or past the end of the image (00:30:00)"},
        {"a data track in the image", "FILE a.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
         "line 2: TRACK 01 is MODE1/2352, not AUDIO: an audio image cannot hold it"},
        {"several FILEs, none the image", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE b.wav WAVE\n"
                                          "TRACK 02 AUDIO\nINDEX 01 00:00:00\n",
         "it names 2 FILEs (lines 1, 4) and none of them is image.ape"},
        {"a FILE of the image without tracks", "FILE image.wav WAVE\nFILE b.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
         "no TRACK of it is in FILE 'image.wav' (line 1)"},
    };
    for (const Case &c : cases) {
        Placed p(c.sheet, image_of(44100, 30), album::Pregaps::APPEND, c.image);
        EXPECT_FALSE(p.ok) << c.what;
        EXPECT_EQ(p.why, c.error) << c.what;
    }
}

// The FILE that is this image: by its name or its name with another ending;
// the other FILEs' tracks are left out and said; a pregap in the FILE before
// stays with the track before it.
TEST(CuePlace, SeveralFiles)
{
    const std::string sheet = "FILE \"Disc One.wav\" WAVE\n"
                              "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                              "  TRACK 02 AUDIO\n    INDEX 01 00:10:00\n"
                              "  TRACK 03 AUDIO\n    INDEX 00 00:25:00\n"
                              "FILE \"C:\\Rips\\disc two.flac\" WAVE\n"
                              "    INDEX 01 00:00:00\n"
                              "  TRACK 04 AUDIO\n    INDEX 01 00:05:00\n"
                              "FILE \"data.bin\" BINARY\n  TRACK 05 MODE1/2352\n    INDEX 01 00:00:00\n";
    Placed one(sheet, image_of(44100, 30), album::Pregaps::PREPEND, "/music/disc one.ape");
    ASSERT_TRUE(one.ok) << one.why;
    EXPECT_EQ(one.a.file, 0u);
    ASSERT_EQ(one.a.parts.size(), 2u);
    EXPECT_EQ(one.a.parts[1].number, 2u);
    EXPECT_EQ(one.a.parts[1].end, 30u * 44100); // TRACK 03's pregap is here, and stays TRACK 02's
    EXPECT_EQ(one.a.sheet_tracks, 4u);
    EXPECT_EQ(one.a.notes, (std::vector<std::string>{
                               "TRACKs 03, 04 of the sheet are in FILE 'C:\\Rips\\disc two.flac' (line 8), not in "
                               "this image: left out",
                               "TRACK 05 of the sheet is in FILE 'data.bin' (line 12), not in this image: left out"}));
    Placed two(sheet, image_of(44100, 30), album::Pregaps::APPEND, "Disc Two.ape");
    ASSERT_TRUE(two.ok) << two.why;
    EXPECT_EQ(two.a.file, 1u);
    ASSERT_EQ(two.a.parts.size(), 2u);
    EXPECT_EQ(two.a.parts[0].number, 3u);
    EXPECT_FALSE(two.a.parts[0].has_index0); // its INDEX 00 is in the other FILE
    EXPECT_EQ(two.a.parts[0].begin, 0u);
    EXPECT_EQ(two.a.parts[1].begin, 5u * 44100);

    EXPECT_TRUE(album::names_image("album.wav", "/x/Album.ape"));
    EXPECT_TRUE(album::names_image("D:\\rip\\ALBUM.APE", "Album.ape"));
    EXPECT_TRUE(album::names_image("Album", "Album.ape"));
    EXPECT_FALSE(album::names_image("Album 2.wav", "Album.ape"));
}

TEST(CueTags, EachTrackFromTheSheetThenTheImage)
{
    const std::string sheet = "REM GENRE Rock\nREM DATE 1999\nREM DISCNUMBER 1/2\nREM COMMENT \"Ripped\"\n"
                              "REM REPLAYGAIN_ALBUM_GAIN -7.20 dB\nREM REPLAYGAIN_ALBUM_PEAK 0.98\n"
                              "CATALOG 0724382975229\nPERFORMER \"The Band\"\nTITLE \"An Album\"\nSONGWRITER \"Pen\"\n"
                              "FILE image.wav WAVE\n"
                              "TRACK 01 AUDIO\nTITLE \"One\"\nISRC GBAYE7300101\nREM REPLAYGAIN_TRACK_GAIN -6.10 dB\n"
                              "REM REPLAYGAIN_TRACK_PEAK 0.91\nINDEX 01 00:02:00\n"
                              "TRACK 02 AUDIO\nTITLE \"Two\"\nPERFORMER \"Guest\"\nINDEX 01 00:10:00\n"
                              "TRACK 03 AUDIO\nINDEX 01 00:20:00\n";
    Placed p(sheet, image_of(44100, 30));
    ASSERT_TRUE(p.ok) << p.why;
    MappedTags image;
    image.meta.comments = {{"TITLE", "The whole image"},       {"ARTIST", "Image artist"},
                           {"ALBUM", "Image album"},           {"COMPOSER", "Someone"},
                           {"TRACKNUMBER", "1"},               {"TRACKTOTAL", "1"},
                           {"REPLAYGAIN_TRACK_GAIN", "-9.00 dB"}, {"REPLAYGAIN_ALBUM_GAIN", "-9.00 dB"},
                           {"CUESHEET", "FILE ..."},           {"LABEL", "A label"},
                           {"MOOD", "calm"}};
    FlacPicture cover;
    cover.type = 3;
    cover.mime = "image/png";
    cover.data = "bytes";
    image.meta.pictures.push_back(cover);
    using C = std::vector<std::pair<std::string, std::string>>;
    // The image's fields where the sheet is silent; never its title, track
    // number, track gain or cue sheet.
    const C image_rest = {{"LABEL", "A label"}, {"MOOD", "calm"}};
    auto expect = [&](size_t part, C want) {
        FlacMetadata m = album::track_metadata(p.a, p.a.parts[part], image);
        want.insert(want.end(), image_rest.begin(), image_rest.end());
        EXPECT_EQ(m.comments, want) << "part " << part;
        ASSERT_EQ(m.pictures.size(), 1u);
        EXPECT_EQ(m.pictures[0].data, "bytes");
    };
    // Part 0: the audio before TRACK 01.
    expect(0, {{"ARTIST", "The Band"}, {"ALBUM", "An Album"}, {"ALBUMARTIST", "The Band"}, {"TRACKNUMBER", "0"},
               {"TRACKTOTAL", "3"}, {"DISCNUMBER", "1"}, {"DISCTOTAL", "2"}, {"DATE", "1999"}, {"GENRE", "Rock"},
               {"COMMENT", "Ripped"}, {"COMPOSER", "Pen"}, {"CATALOG", "0724382975229"},
               {"REPLAYGAIN_ALBUM_GAIN", "-7.20 dB"}, {"REPLAYGAIN_ALBUM_PEAK", "0.98"}});
    expect(1, {{"TITLE", "One"}, {"ARTIST", "The Band"}, {"ALBUM", "An Album"}, {"ALBUMARTIST", "The Band"},
               {"TRACKNUMBER", "1"}, {"TRACKTOTAL", "3"}, {"DISCNUMBER", "1"}, {"DISCTOTAL", "2"}, {"DATE", "1999"},
               {"GENRE", "Rock"}, {"COMMENT", "Ripped"}, {"COMPOSER", "Pen"}, {"ISRC", "GBAYE7300101"},
               {"CATALOG", "0724382975229"}, {"REPLAYGAIN_ALBUM_GAIN", "-7.20 dB"},
               {"REPLAYGAIN_ALBUM_PEAK", "0.98"}, {"REPLAYGAIN_TRACK_GAIN", "-6.10 dB"},
               {"REPLAYGAIN_TRACK_PEAK", "0.91"}});
    expect(2, {{"TITLE", "Two"}, {"ARTIST", "Guest"}, {"ALBUM", "An Album"}, {"ALBUMARTIST", "The Band"},
               {"TRACKNUMBER", "2"}, {"TRACKTOTAL", "3"}, {"DISCNUMBER", "1"}, {"DISCTOTAL", "2"}, {"DATE", "1999"},
               {"GENRE", "Rock"}, {"COMMENT", "Ripped"}, {"COMPOSER", "Pen"}, {"CATALOG", "0724382975229"},
               {"REPLAYGAIN_ALBUM_GAIN", "-7.20 dB"}, {"REPLAYGAIN_ALBUM_PEAK", "0.98"}});

    // Where every track is the album's performer, no ALBUMARTIST; where the
    // sheet has no performer or title, the image's.
    Placed plain("FILE image.wav WAVE\nTRACK 01 AUDIO\nTITLE \"One\"\nINDEX 01 00:00:00\n", image_of(44100, 30));
    ASSERT_TRUE(plain.ok);
    FlacMetadata m = album::track_metadata(plain.a, plain.a.parts[0], image);
    EXPECT_EQ(m.comments, (C{{"TITLE", "One"},
                             {"TRACKNUMBER", "1"},
                             {"TRACKTOTAL", "1"},
                             {"ARTIST", "Image artist"},
                             {"ALBUM", "Image album"},
                             {"COMPOSER", "Someone"},
                             {"REPLAYGAIN_ALBUM_GAIN", "-9.00 dB"},
                             {"LABEL", "A label"},
                             {"MOOD", "calm"}}));
}

TEST(CueNames, TemplatesSafeNamesAndCollisions)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"AC/DC: Back in Black?", "AC_DC_ Back in Black_"},
        {"a\\b*c\"d<e>f|g", "a_b_c_d_e_f_g"},
        {".hidden", "_hidden"},
        {"  spaced out. . ", "spaced out"},
        {"tab\there", "tab_here"},
        {"", "_"},
        {"...", "_"},
        {"Жёлтый", "Жёлтый"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(split::file_name_part(c.in), c.out) << c.in;
    // Cut where a character begins.
    EXPECT_EQ(split::file_name_part(repeat("Ж", 10), 5), "ЖЖ");

    EXPECT_NO_THROW(split::check_template("--name", "%n - %a - %t (%A, disc %d) 100%%"));
    try {
        split::check_template("--name", "%n %x");
        ADD_FAILURE() << "no refusal";
    } catch (const UsageError &e) {
        EXPECT_EQ(e.message, "--name '%n %x': '%x' is none of %n %t %a %A %d %%");
    }
    EXPECT_THROW(split::check_template("--dir", "%"), UsageError);

    Placed p("PERFORMER \"A/B\"\nTITLE \"Best: Of\"\nREM DISCNUMBER 2/3\nFILE image.wav WAVE\n"
             "TRACK 01 AUDIO\nTITLE \"Intro\"\nINDEX 01 00:02:00\n"
             "TRACK 02 AUDIO\nTITLE \"intro\"\nINDEX 01 00:10:00\n"
             "TRACK 03 AUDIO\nINDEX 01 00:20:00\n",
             image_of(44100, 30));
    ASSERT_TRUE(p.ok);
    std::set<std::string> taken = {split::taken_key("out/Best_ Of/Intro.flac")};
    std::vector<std::string> notes;
    split::Naming naming;
    naming.name = "%t";
    naming.dir = "%A//%d";
    auto paths = split::track_paths(p.a, naming, "out", taken, notes);
    EXPECT_EQ(paths, (std::vector<std::string>{"out/Best_ Of/2/Track 00.flac", "out/Best_ Of/2/Intro.flac",
                                               "out/Best_ Of/2/intro (2).flac", "out/Best_ Of/2/Track 03.flac"}));
    EXPECT_EQ(notes, (std::vector<std::string>{"track 02: intro.flac is taken by another track of this run; named "
                                               "intro (2).flac"}));
    notes.clear();
    split::Naming plain;
    paths = split::track_paths(p.a, plain, "out/Best_ Of", taken, notes);
    EXPECT_EQ(paths[1], "out/Best_ Of/01 - Intro.flac");
    notes.clear();
    naming.dir = "";
    naming.name = "%t";
    paths = split::track_paths(p.a, naming, "out/Best_ Of", taken, notes);
    EXPECT_EQ(paths[1], "out/Best_ Of/Intro (2).flac"); // the name taken at the start
}

TEST(CueSheetBlock, AsMetaflacTakesASheetIn)
{
    Placed p("CATALOG 0724382975229\nFILE image.wav WAVE\n"
             "TRACK 01 AUDIO\nISRC GBAYE7300101\nINDEX 01 00:02:00\n"
             "TRACK 02 AUDIO\nFLAGS PRE\nINDEX 00 00:09:00\nINDEX 01 00:10:30\nINDEX 02 00:11:00\n"
             "TRACK 03 AUDIO\nISRC not-an-isrc\nINDEX 01 00:20:00\n",
             image_of(44100, 30));
    ASSERT_TRUE(p.ok) << p.why;
    std::vector<std::string> notes;
    FlacCueSheet cs = album::flac_cuesheet(p.a, notes);
    ASSERT_TRUE(cs.present);
    EXPECT_TRUE(cs.is_cd);
    EXPECT_EQ(cs.lead_in, 88200u);
    EXPECT_EQ(cs.catalog, "0724382975229");
    ASSERT_EQ(cs.tracks.size(), 4u);
    // The first track begins where the image does: its INDEX 00 at 0.
    EXPECT_EQ(cs.tracks[0].offset, 0u);
    EXPECT_EQ(cs.tracks[0].indexes, (std::vector<std::pair<unsigned, uint64_t>>{{0, 0}, {1, 88200}}));
    EXPECT_EQ(cs.tracks[0].isrc, "GBAYE7300101");
    EXPECT_EQ(cs.tracks[1].offset, 9u * 44100);
    EXPECT_EQ(cs.tracks[1].indexes,
              (std::vector<std::pair<unsigned, uint64_t>>{{0, 0}, {1, 105u * 588}, {2, 2u * 44100}}));
    EXPECT_TRUE(cs.tracks[1].pre_emphasis);
    EXPECT_EQ(cs.tracks[2].isrc, "");
    EXPECT_EQ(cs.tracks[3].number, 170u);
    EXPECT_EQ(cs.tracks[3].offset, 30u * 44100);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "TRACK 01 gets an INDEX 00 at 00:00:00 in the CUESHEET block: the audio before its INDEX 01 "
                         "is its pregap there",
                         "TRACK 03: ISRC 'not-an-isrc' is not 12 letters and digits: left out of the CUESHEET block"}));

    // Another rate: no CD, offsets in samples, lead-out 255.
    Placed other("FILE image.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:01:01\n",
                 image_of(48000, 10));
    ASSERT_TRUE(other.ok);
    notes.clear();
    cs = album::flac_cuesheet(other.a, notes);
    EXPECT_FALSE(cs.is_cd);
    EXPECT_EQ(cs.lead_in, 0u);
    ASSERT_EQ(cs.tracks.size(), 3u);
    EXPECT_EQ(cs.tracks[1].offset, 48640u);
    EXPECT_EQ(cs.tracks[2].number, 255u);
    // 44100 Hz with a length that is no whole number of CD frames: not a
    // CD's, as metaflac says of it, still lead-out 170.
    album::ImageFormat odd = image_of(44100, 10);
    odd.blocks += 7;
    Placed uneven("FILE image.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", odd);
    ASSERT_TRUE(uneven.ok);
    cs = album::flac_cuesheet(uneven.a, notes);
    EXPECT_FALSE(cs.is_cd);
    EXPECT_EQ(cs.lead_in, 88200u);
    EXPECT_EQ(cs.tracks.back().number, 170u);
}
