// SPDX-License-Identifier: BSD-2-Clause
// Metadata probing and the tag update through the plug-in's descriptor, and
// the info and tag verbs, on hand-built files and on the shared real files.
#include "support/apetag.h"
#include "support/faulty_backend.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <sys/stat.h>

using namespace testing_support;
using orvane::TupleRef;

namespace {

// The fixed name "/music/song.ape" is the source of the file-name fields, so tests can expect
// "song.ape" whatever the bytes are. The file is closed before the record is returned, so what the
// tests read from the record must outlive the file.
TupleRef probe(const Bytes &file, bool streaming = false)
{
    VFSFile *f = memory_file(std::make_shared<Bytes>(file), false, streaming);
    TupleRef t(input()->probe_for_tuple((gchar *) "/music/song.ape", f));
    close_file(f);
    return t;
}

// A null text becomes "<unset>" because a std::string cannot be made from a null pointer. It also
// keeps a field that is not set apart from one that holds an empty text;
// TextsShownCutAreKeptWholeByAnEdit expects "<unset>" for an artist that is not shown.
std::string str(const TupleRef &t, int field)
{
    const char *s = orvane::tuple_get_string(t.get(), field, nullptr);
    return s ? s : "<unset>";
}

// Walks the field numbers from 0 up to FIELD_LAST and collects those whose type is not
// TUPLE_UNKNOWN. Comparing the whole set makes a test fail on a field too many as well as on one
// too few.
std::set<int> fields_set(const TupleRef &t)
{
    std::set<int> out;
    for (int f = 0; f < FIELD_LAST; f++)
        if (orvane::tuple_get_value_type(t.get(), f, nullptr) != TUPLE_UNKNOWN)
            out.insert(f);
    return out;
}

// A record holding the given texts and numbers.
struct Record {
    // The map a field is put in decides the type it gets in the record, not the field itself:
    // FIELD_TRACK_NUMBER under texts gives a track held as text, which one of the update cases
    // needs.
    std::map<int, std::string> texts;
    std::map<int, int> numbers;
};
// Texts go in through c_str(), so a text with a NUL inside would end there. Numbers are set after
// the texts.
TupleRef make_record(const Record &r)
{
    TupleRef t(orvane::tuple_new());
    for (auto &[f, s] : r.texts)
        orvane::tuple_associate_string(t.get(), f, nullptr, s.c_str());
    for (auto &[f, v] : r.numbers)
        orvane::tuple_associate_int(t.get(), f, nullptr, v);
    return t;
}

// What the plug-in returned, and the file's bytes as they stand after the file has been closed.
// Both are needed: a refused update has to return FALSE and leave the bytes alone.
struct Updated {
    gboolean ok;
    Bytes file;
};
// The input is copied into a shared buffer, so the caller's bytes stay as the "before" to compare
// with. The second reference to that buffer lets the result be read after close_file(), once
// anything written on closing is in it too. The record stays the caller's.
Updated update(const Bytes &file, Tuple *t)
{
    auto bytes = std::make_shared<Bytes>(file);
    VFSFile *f = memory_file(bytes, true);
    gboolean ok = input()->update_song_tuple(t, f);
    close_file(f);
    return {ok, *bytes};
}
// The temporary record lives until the end of the full expression, so the pointer from get() is
// valid for the whole call.
Updated update(const Bytes &file, const Record &r) { return update(file, make_record(r).get()); }

// Lets two item lists be compared without regard to their order in the tag, while duplicates still
// count: two equal items do not match one. Keys compare byte by byte, so "TRACK" and "Track"
// differ, and flags are part of the comparison. Texts are compared at full length, past any NUL
// inside.
std::vector<TagItem> sorted(std::vector<TagItem> items)
{
    std::sort(items.begin(), items.end(), [](const TagItem &a, const TagItem &b) {
        return std::tie(a.key, a.value, a.flags) < std::tie(b.key, b.value, b.flags);
    });
    return items;
}

// Whether the plug-in takes the file for a Monkey's Audio file.
bool recognised(const Bytes &file)
{
    // The real-file tests use this answer to choose which behaviour to expect of the host program:
    // values and edits for a recognised file, a refusal with status 1 for the others.
    VFSFile *f = memory_file(file);
    bool yes = input()->is_our_file_from_vfs((gchar *) "x.ape", f);
    close_file(f);
    return yes;
}

// info --json for one file, parsed.
Json info_json(const std::string &path)
{
    RunResult r = run({host_program(), "info", "--json", path});
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and so cannot
    // stand in a function that returns one. After a failure the output is still parsed, and the
    // message above names the file.
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return parse_json(r.out);
}

} // namespace

// ---- probing ----

TEST(Probe, TagFieldsAreLookedUpWithoutRegardToCase)
{
    // "Other" matches none of the fields checked below; the rest are spelt in upper, lower and
    // mixed case, and each has to reach its field.
    Bytes file = concat({ape_stream(3990, 200),
                         build_tag({{{"TITLE", "t"}, {"artist", "a"}, {"ALBUM", "al"}, {"Comment", "c"},
                                     {"gEnRe", "g"}, {"TRACK", "4"}, {"year", "1999"}, {"Other", "o"}}})});
    TupleRef t = probe(file);
    ASSERT_TRUE(t);
    EXPECT_EQ(str(t, FIELD_TITLE), "t");
    EXPECT_EQ(str(t, FIELD_ARTIST), "a");
    EXPECT_EQ(str(t, FIELD_ALBUM), "al");
    EXPECT_EQ(str(t, FIELD_COMMENT), "c");
    EXPECT_EQ(str(t, FIELD_GENRE), "g");
    EXPECT_EQ(orvane::tuple_get_int(t.get(), FIELD_TRACK_NUMBER, nullptr), 4);
    EXPECT_EQ(orvane::tuple_get_int(t.get(), FIELD_YEAR, nullptr), 1999);
}

// Leading blanks are skipped and reading stops at the first character that is no digit, so "3/12"
// gives 3 and "2008-05-01" gives 2008. C leaves atoi undefined for values out of range; here they
// are pinned to the ends of int, so 99999999999 gives INT_MAX.
TEST(Probe, NumbersAreConvertedAsAtoiDoes)
{
    struct Case {
        const char *text;
        int value;
    } cases[] = {
        {"07", 7}, {"3/12", 3}, {"letters", 0}, {"2008-05-01", 2008}, {"  42", 42},
        {"-5", -5}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
    };
    for (const Case &c : cases) {
        TupleRef t = probe(concat({ape_stream(3990, 50), build_tag({{{"Track", c.text}, {"Year", c.text}}})}));
        for (int field : {FIELD_TRACK_NUMBER, FIELD_YEAR}) {
            // The type is checked as well as the value: "letters" has to give a field that is set,
            // to 0, and not a field that is missing.
            EXPECT_EQ(orvane::tuple_get_value_type(t.get(), field, nullptr), TUPLE_INT) << c.text;
            EXPECT_EQ(orvane::tuple_get_int(t.get(), field, nullptr), c.value) << c.text;
        }
    }
}

// The length is blocks * 1000 / rate in whole milliseconds: 33075 blocks at 22050 Hz are 1500 ms,
// and a single block at 44100 Hz is about 0.02 ms, which comes out as 0. The codec text is the
// version divided by 1000 with two decimals, so 3970 gives "v3.97".
TEST(Probe, HeaderFieldsAndFixedTexts)
{
    struct Case {
        int16_t version;
        uint32_t blocks, rate;
        int length;
        const char *codec;
    } cases[] = {
        {3970, 44100, 44100, 1000, "Monkey's Audio v3.97"},
        {3990, 33075, 22050, 1500, "Monkey's Audio v3.99"},
        {3950, 1, 44100, 0, "Monkey's Audio v3.95"},
    };
    for (const Case &c : cases) {
        TupleRef t = probe(ape_stream(c.version, 100, c.blocks, c.rate));
        ASSERT_TRUE(t);
        EXPECT_EQ(orvane::tuple_get_int(t.get(), FIELD_LENGTH, nullptr), c.length) << c.version;
        EXPECT_EQ(str(t, FIELD_CODEC), c.codec);
        EXPECT_EQ(str(t, FIELD_QUALITY), "lossless");
        EXPECT_EQ(str(t, FIELD_MIMETYPE), "audio/x-ape");
        // No tag: only the header's fields, the fixed texts and the host's own.
        EXPECT_EQ(fields_set(t), (std::set<int>{FIELD_LENGTH, FIELD_CODEC, FIELD_QUALITY, FIELD_MIMETYPE,
                                               FIELD_FILE_NAME, FIELD_FILE_PATH, FIELD_FILE_EXT}))
            << c.version;
        // The name comes from the path that probe() passes, not from the file's contents.
        EXPECT_EQ(str(t, FIELD_FILE_NAME), "song.ape");
    }
}

// The bytes are of the kind that gives a record in the other tests; the streaming flag alone makes
// the difference, and the result is null rather than an empty record.
TEST(Probe, AStreamHasNoRecord)
{
    EXPECT_FALSE(probe(ape_stream(3990, 100), true));
}

// Reading the tag does not depend on finding a header: behind 2000 zero bytes the title is still
// read, while the header's values stay at zero, which shows as length 0 and codec "v0.00".
TEST(Probe, AnUnrecognisedFile)
{
    Bytes zeros(2000, 0);
    TupleRef t = probe(concat({zeros, build_tag({{{"Title", "still read"}}})}));
    ASSERT_TRUE(t);
    EXPECT_EQ(str(t, FIELD_TITLE), "still read");
    EXPECT_EQ(orvane::tuple_get_int(t.get(), FIELD_LENGTH, nullptr), 0);
    EXPECT_EQ(str(t, FIELD_CODEC), "Monkey's Audio v0.00");
    // A small text file: its last bytes are no version either.
    Bytes text;
    put_str(text, "a line of text, and another one: Qd");
    TupleRef u = probe(text);
    ASSERT_TRUE(u);
    EXPECT_EQ(str(u, FIELD_CODEC), "Monkey's Audio v0.00");

    VFSFile *f = memory_file(zeros);
    // Starting at 100 gives the position check below its meaning: the call has to leave the file
    // at 0 even when its answer is no, and from a start at 0 that could not be told from a file
    // never moved.
    orvane::vfs_fseek(f, 100, SEEK_SET);
    EXPECT_FALSE(input()->is_our_file_from_vfs((gchar *) "x", f));
    EXPECT_EQ(orvane::vfs_ftell(f), 0);
    close_file(f);
}

// A tag the host's file layer keeps from being read (one of the seeks
// fails) gives no record rather than one without the tag's fields. A seek
// that fails after the tag was read leaves the header to the search, as
// any header that does not parse does.
TEST(Probe, ATagThatCannotBeReadGivesNoRecord)
{
    const Bytes file = concat({ape_stream(3990, 400), build_tag({{{"Title", "t"}, {"Artist", "a"}}})});
    // Probes a fresh memory file in which the nth seek fails, counted from 1; with 0 none fails,
    // which gives a clean run for counting. The count is read before close_file(), while the
    // backend it belongs to is still in use.
    auto probe_failing = [&](int nth, int *seeks) {
        VFSFile *f = memory_file(file);
        FaultyBackend *counts = fail_nth(f, FaultSeek, nth);
        TupleRef t(input()->probe_for_tuple((gchar *) "/music/song.ape", f));
        if (seeks)
            *seeks = counts->count[FaultSeek];
        close_file(f);
        return t;
    };
    // The clean run tells how many seeks a probe makes, so that the loop below can let each of
    // them fail in turn without a number fixed in the test. The check for more than two guards
    // against a loop with next to nothing to try.
    int seeks = 0;
    ASSERT_TRUE(probe_failing(0, &seeks));
    ASSERT_GT(seeks, 2);
    int none = 0;
    for (int n = 1; n <= seeks; n++) {
        // Two outcomes are allowed for each failing seek: no record at all, or a record with both
        // tag fields. A record that lacks the title or the artist fails the test, since a later
        // edit based on it could drop those items from the file.
        TupleRef t = probe_failing(n, nullptr);
        if (!t) {
            none++;
            continue;
        }
        EXPECT_EQ(str(t, FIELD_TITLE), "t") << "seek " << n << " of " << seeks;
        EXPECT_EQ(str(t, FIELD_ARTIST), "a") << "seek " << n << " of " << seeks;
    }
    // At least one seek must have led to no record; otherwise the loop would pass without the
    // refusal ever having happened.
    EXPECT_GT(none, 0);
}

TEST(Probe, GetSongTupleOpensTheFileByName)
{
    // A file that cannot be opened gives null, not a record with only the name fields filled in.
    EXPECT_EQ(input()->get_song_tuple((gchar *) "/nonexistent/dir/none.ape"), nullptr);
    std::string path = temp_dir() + "/named.ape";
    write_file(path, concat({ape_stream(3990, 100), build_tag({{{"Title", "by name"}}})}));
    TupleRef t(input()->get_song_tuple((gchar *) path.c_str()));
    ASSERT_TRUE(t);
    EXPECT_EQ(str(t, FIELD_TITLE), "by name");
    EXPECT_EQ(str(t, FIELD_FILE_NAME), "named.ape");
}

// ---- tag update ----

TEST(Update, WhatTheRecordMakesOfTheManagedItems)
{
    // These bytes are also the expected front of each result: a new tag has to begin right where
    // they end, and a file left without a tag has to equal them exactly.
    const Bytes audio = ape_stream(3990, 300);
    // Each case gives the tag before, the record, and the items expected after. A managed item is
    // compared with the record by what it reads as: "3/12" reads as 3, so with track 3 in the
    // record the item stays, its key "TRACK" included, while with track 4 it is replaced by
    // "Track" holding "4". A managed field that the record lacks, or holds in the wrong type,
    // loses its item.
    struct Case {
        const char *what;
        // nullopt means that the file is the audio alone, which is not the same as a tag without
        // items.
        std::optional<TagLayout> old;
        Record record;
        std::vector<TagItem> expected; // empty: no tag at all
    } cases[] = {
        {"no title: the Title item goes, others stay",
         TagLayout{{{"Title", "old"}, {"Other", "o"}}},
         {},
         {{"Other", "o"}}},
        {"year 0 is written as 0",
         std::nullopt,
         {{}, {{FIELD_YEAR, 0}}},
         {{"Year", "0"}}},
        {"year -1 and a year held as text leave no Year item",
         TagLayout{{{"Year", "1990"}, {"Track", "2"}}},
         {{{FIELD_TRACK_NUMBER, "2"}}, {{FIELD_YEAR, -1}}},
         {}},
        {"TITLE becomes Title",
         TagLayout{{{"TITLE", "old"}, {"Other", "o"}}},
         {{{FIELD_TITLE, "new"}}, {}},
         {{"Other", "o"}, {"Title", "new"}}},
        {"no tag, only a title",
         std::nullopt,
         {{{FIELD_TITLE, "only"}}, {}},
         {{"Title", "only"}}},
        {"all seven, text and numbers",
         TagLayout{{{"Genre", "old"}}},
         {{{FIELD_TITLE, "T"}, {FIELD_ARTIST, "A"}, {FIELD_ALBUM, "Al"}, {FIELD_COMMENT, "C"},
           {FIELD_GENRE, "G"}},
          {{FIELD_YEAR, 2001}, {FIELD_TRACK_NUMBER, 7}}},
         {{"Album", "Al"}, {"Artist", "A"}, {"Comment", "C"}, {"Genre", "G"}, {"Title", "T"},
          {"Track", "7"}, {"Year", "2001"}}},
        {"empty texts are not written",
         TagLayout{{{"Artist", "old"}}},
         {{{FIELD_ARTIST, ""}}, {}},
         {}},
        {"an item that reads as empty text goes when the record holds it so",
         TagLayout{{{"GENRE", std::string("\0x", 2)}, {"Other", "o"}}},
         {{{FIELD_GENRE, ""}}, {}},
         {{"Other", "o"}}},
        {"track 3/12 and year 2008-05-01 stay whole while their numbers are unchanged",
         TagLayout{{{"TRACK", "3/12"}, {"Year", "2008-05-01"}}},
         {{{FIELD_TITLE, "t"}}, {{FIELD_TRACK_NUMBER, 3}, {FIELD_YEAR, 2008}}},
         {{"TRACK", "3/12"}, {"Title", "t"}, {"Year", "2008-05-01"}}},
        {"a changed track number replaces the item",
         TagLayout{{{"Track", "3/12"}}},
         {{}, {{FIELD_TRACK_NUMBER, 4}}},
         {{"Track", "4"}}},
        {"version 1000 comes back as version 2000 text",
         TagLayout{{{"Other", "Stra\xdf" "e"}}, 1000, false},
         {{{FIELD_TITLE, "t"}}, {}},
         {{"Other", "Stra\xc3\x9f" "e"}, {"Title", "t"}}},
    };
    for (const Case &c : cases) {
        Bytes file = c.old ? concat({audio, build_tag(*c.old)}) : audio;
        Updated u = update(file, c.record);
        EXPECT_TRUE(u.ok) << c.what;
        FileTag t = file_tag(u.file);
        // An empty list of expected items means that no tag may be left, not even one with no
        // items in it.
        EXPECT_EQ(t.found, !c.expected.empty()) << c.what;
        EXPECT_EQ(sorted(t.items), sorted(c.expected)) << c.what;
        if (t.found) {
            // Version 2000 is expected whatever the old tag was, including the case that starts
            // from version 1000.
            EXPECT_EQ(t.version, 2000u) << c.what;
            EXPECT_EQ(t.start, audio.size()) << c.what;
        } else {
            EXPECT_EQ(u.file, audio) << c.what;
        }
    }
}

TEST(Update, ItemsItDoesNotManageStayByteForByte)
{
    // A picture item is a file name, a NUL and the binary data. The NUL is added as a single
    // character and the data with an explicit length, because a string made from a plain literal
    // would stop at the first NUL.
    std::string cover = "c.jpg";
    cover += '\0';
    cover += std::string("\xff\xd8\xff\0\x10", 5);
    // Each item could be damaged by a rewrite in its own way: flags other than 0, a long value,
    // two keys that differ only in case, and NULs within a value.
    const std::vector<TagItem> kept = {
        {"Cover Art (Front)", cover, 2},
        {"Locked", "ro", 1},
        {"Link", "file:///x", 4},
        {"Notes", std::string(1000, 'n')},
        {"notes", "second under the key"},
        {"Multi", std::string("a\0b", 3)},
    };
    std::vector<TagItem> items = kept;
    // Both Title items have to go: the expected list holds a single Title, so an update that
    // replaced just the first of them would fail.
    items.push_back({"Title", "old"});
    items.push_back({"Title", "duplicate of a managed key"});
    Bytes audio = ape_stream(3990, 100);
    Updated u = update(concat({audio, build_tag({items})}), {{{FIELD_TITLE, "new"}}, {}});
    ASSERT_TRUE(u.ok);
    std::vector<TagItem> expected = kept;
    expected.push_back({"Title", "new"});
    EXPECT_EQ(sorted(file_tag(u.file).items), sorted(expected));
}

// The player edits the record the plug-in made: a managed field the user
// did not change keeps its item byte for byte, whatever the key's spelling.
// The record holds only the text up to a NUL (TagLib's two artists
// "one\0two") or the number of "3/12".
TEST(Update, FieldsTheEditLeavesKeepTheirItemsByteForByte)
{
    const Bytes audio = ape_stream(3990, 300);
    // Each item is paired with the field it is read into. The spellings differ from those the
    // plug-in writes itself, so an item that was needlessly rewritten shows up by its key, even
    // where its text would be the same.
    const struct {
        gint field;
        TagItem item;
    } old[] = {
        {FIELD_ARTIST, {"ARTIST", std::string("one\0two", 7)}},
        {FIELD_TITLE, {"title", "a title", 1}},
        {FIELD_ALBUM, {"ALBUM", std::string(300, 'l')}},
        {FIELD_COMMENT, {"CoMmEnT", std::string("c\0d", 3)}},
        {FIELD_GENRE, {"GENRE", "Rock"}},
        {FIELD_YEAR, {"YEAR", "2008-05-01"}},
        {FIELD_TRACK_NUMBER, {"track", "3/12"}},
    };
    std::vector<TagItem> items = {{"Other", "o"}};
    for (auto &o : old)
        items.push_back(o.item);
    const Bytes file = concat({audio, build_tag({items})});
    // Each round starts from the same file and a newly probed record and changes one field. The
    // other fields still hold the shortened values, such as "one" for "one\0two" or 3 for "3/12",
    // and writing those back would lose the rest of the item.
    for (auto &changed : old) {
        TupleRef t = probe(file);
        // Year and track are numbers in the record and have to be set as such. 9 differs from both
        // 2008 and 3, so the change cannot be taken for an unchanged value.
        if (changed.field == FIELD_YEAR || changed.field == FIELD_TRACK_NUMBER)
            orvane::tuple_associate_int(t.get(), changed.field, nullptr, 9);
        else
            orvane::tuple_associate_string(t.get(), changed.field, nullptr, "changed");
        Updated u = update(file, t.get());
        ASSERT_TRUE(u.ok) << changed.item.key;
        std::vector<TagItem> expected = {{"Other", "o"}};
        for (auto &o : old)
            if (&o != &changed)
                expected.push_back(o.item);
        // The changed item is written anew under the plug-in's own spelling of the key, so
        // "CoMmEnT" becomes "Comment" while the six others keep theirs.
        const char *key = changed.field == FIELD_YEAR ? "Year"
                          : changed.field == FIELD_TRACK_NUMBER ? "Track"
                          : changed.field == FIELD_ARTIST ? "Artist"
                          : changed.field == FIELD_TITLE ? "Title"
                          : changed.field == FIELD_ALBUM ? "Album"
                          : changed.field == FIELD_COMMENT ? "Comment" : "Genre";
        expected.push_back({key, changed.field == FIELD_YEAR || changed.field == FIELD_TRACK_NUMBER ? "9" : "changed"});
        EXPECT_EQ(sorted(file_tag(u.file).items), sorted(expected)) << changed.item.key;
    }
}

// A text of more than a MiB is shown cut to its first MiB, at the start of
// a UTF-8 character, and the texts shown come to 8 MiB at most: items behind
// the first that would pass that are not shown. An edit of another field
// keeps every such item byte for byte, the shown one and the unshown.
TEST(Update, TextsShownCutAreKeptWholeByAnEdit)
{
    const size_t mib = 1u << 20;
    const Bytes audio = ape_stream(3990, 300);
    // A two-byte character across the cut: the shown text ends in front of it.
    const std::string long_comment = std::string(mib - 1, 'c') + "\xc3\xa9" + std::string(2 * mib, 'd');
    // Nine texts cut to a MiB each come to 9 MiB, enough to pass the limit on the sum although
    // each one keeps to its own limit.
    std::vector<TagItem> lyrics;
    for (char c = 'a'; c < 'a' + 9; c++) // 9 texts of a MiB and more, cut to a MiB each
        lyrics.push_back({std::string("Lyrics ") + c, std::string(mib + 100, c)});
    const struct {
        const char *what;
        std::vector<TagItem> items;
        std::string comment, artist; // as the record shows them
    } cases[] = {
        {"one long text", {{"Title", "t"}, {"Comment", long_comment}, {"Artist", "a"}}, std::string(mib - 1, 'c'), "a"},
        {"a long text of two values", {{"Comment", std::string(3 * mib, 'e') + '\0' + "two"}, {"Artist", "a"}},
         std::string(mib, 'e'), "a"},
        // 7 shown (7 MiB, and the keys); the 8th would pass 8 MiB, and from it
        // on nothing is shown.
        {"texts past 8 MiB in all", [&] {
             std::vector<TagItem> v = lyrics;
             // The comment goes in behind the first of the long texts, well before the limit is
             // reached, and so is shown. The artist goes in behind all nine and is not. Short
             // items at both places show that position decides, not an item's own size.
             v.insert(v.begin() + 1, {"Comment", "short"});
             v.push_back({"Artist", "a"});
             return v;
         }(),
         "short", "<unset>"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const Bytes file = concat({audio, build_tag({k.items})});
        TupleRef t = probe(file);
        ASSERT_TRUE(t);
        const std::string comment = str(t, FIELD_COMMENT);
        // Compared inside EXPECT_TRUE so that a failure prints two sizes and not a MiB of text.
        EXPECT_TRUE(comment == k.comment) << comment.size() << " bytes, not " << k.comment.size();
        EXPECT_EQ(str(t, FIELD_ARTIST), k.artist);
        // The record now holds a shortened comment and, in the last case, no artist. Elsewhere a
        // missing field means that its item is to be removed; here the item was merely not shown,
        // so the update has to tell the two apart and keep it.
        orvane::tuple_associate_string(t.get(), FIELD_TITLE, nullptr, "changed");
        Updated u = update(file, t.get());
        ASSERT_TRUE(u.ok);
        // Apart from Title, the items are expected as they were built, at full length, and not as
        // the record showed them.
        std::vector<TagItem> expected;
        for (const TagItem &i : k.items)
            if (i.key != "Title")
                expected.push_back(i);
        expected.push_back({"Title", "changed"});
        EXPECT_TRUE(sorted(file_tag(u.file).items) == sorted(expected));
    }
}

// A refusal has two sides: FALSE is returned, and the file is the same byte for byte, with neither
// a second tag added nor the old one cut off.
TEST(Update, AFailedWriteIsReported)
{
    // The old tag claims to reach into the audio: it is left alone.
    Bytes file = concat({ape_stream(3990, 400), build_tag({{{"Title", "t"}}, 2000, false, 300u})});
    Updated u = update(file, {{{FIELD_TITLE, "new"}}, {}});
    EXPECT_FALSE(u.ok);
    EXPECT_EQ(u.file, file);
}

// ---- the verbs ----

TEST(InfoVerb, TextJsonAndFilesThatCannotBeOpened)
{
    std::string dir = temp_dir();
    std::string good = dir + "/good.ape", missing = dir + "/missing.ape";
    // 3 * 44100 + 3 * 441 blocks at 44100 Hz are 3.03 seconds, hence 3030 ms and "0:03.030" below.
    // The title has a letter outside ASCII and quotes, which the JSON output has to escape and the
    // text output shows as they are.
    write_file(good, concat({ape_stream(3990, 100, 3 * 44100 + 441 * 3, 44100),
                             build_tag({{{"Title", "Über \"q\""}, {"Track", "3/12"}}})}));

    RunResult text = run({host_program(), "info", good});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("title      Über \"q\"\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("length     0:03.030 (3030 ms)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("file-name  good.ape\n"), std::string::npos) << text.out;

    // The missing file comes first on purpose: the good one behind it must still be reported,
    // while the status tells that something failed. The error takes exactly one line, and the
    // standard output stays a single JSON object.
    RunResult json = run({host_program(), "info", "--json", missing, good});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(std::count(json.err.begin(), json.err.end(), '\n'), 1) << json.err;
    EXPECT_NE(json.err.find("missing.ape"), std::string::npos);
    Json j = parse_json(json.out);
    EXPECT_EQ(j["title"].str, "Über \"q\"");
    // "3/12" comes out as the JSON number 3, not as a text.
    EXPECT_EQ(j["track"].kind, Json::Number);
    EXPECT_EQ(j["track"].i64(), 3);
    EXPECT_EQ(j["length"].i64(), 3030);
    EXPECT_EQ(j["codec"].str, "Monkey's Audio v3.99");
    EXPECT_EQ(j["quality"].str, "lossless");
    EXPECT_EQ(j["mimetype"].str, "audio/x-ape");
    // Fields that are not set are left out of the object altogether.
    EXPECT_FALSE(j.has("artist"));
    EXPECT_FALSE(j.has("year"));
}

TEST(TagVerb, EditsClearsAndReportsFailure)
{
    std::string dir = temp_dir();
    std::string path = dir + "/t.ape";
    Bytes audio = ape_stream(3990, 100);
    write_file(path, concat({audio, build_tag({{{"Title", "old"}, {"Genre", "g"}, {"Keep", "k"}}})}));

    // One call sets, adds and clears: Genre goes, Artist and Year come in, and Title and Keep,
    // which are not named, stay as they were.
    RunResult r = run({host_program(), "tag", path, "--artist", "Ärtist", "--year", "2024", "--clear", "genre"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, path + ": tag written\n");
    FileTag t = file_tag(read_file(path));
    EXPECT_EQ(sorted(t.items), sorted({{"Artist", "Ärtist"}, {"Keep", "k"}, {"Title", "old"}, {"Year", "2024"}}));

    // Mistakes in the arguments end with status 2: a year that is no number, a field that cannot
    // be cleared, and one field both set and cleared in the same call. A failure with the file
    // itself, as in the cases below, gives status 1.
    for (auto args : std::vector<std::vector<std::string>>{
             {"--year", "soon"}, {"--clear", "bitrate"}, {"--title", "x", "--clear", "title"}}) {
        std::vector<std::string> argv = {host_program(), "tag", path};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(run(argv).status, 2) << args[0];
    }

    std::string bad = dir + "/bad.ape";
    // As in AFailedWriteIsReported, the tag claims more than it holds, this time through the
    // program: status 1, a message, and a file that has not changed.
    Bytes untrusted = concat({audio, build_tag({{{"Title", "t"}}, 2000, false, 90u})});
    write_file(bad, untrusted);
    RunResult fail = run({host_program(), "tag", bad, "--title", "x"});
    EXPECT_EQ(fail.status, 1);
    EXPECT_FALSE(fail.err.empty());
    EXPECT_EQ(read_file(bad), untrusted);
    EXPECT_EQ(run({host_program(), "tag", dir + "/none.ape", "--title", "x"}).status, 1);
}

// Text of a version-1 tag that is not UTF-8 is read in the first of the
// fallback character sets that reads it whole (ORVANE_CHARSETS, or
// --charset in its place), else the locale's, else ISO-8859-1.
TEST(InfoVerb, Version1TextInTheFallbackCharacterSets)
{
    const std::string path = temp_dir() + "/v1.ape";
    // GB18030 for 东京; CP1251 for Мир, which GB18030 cannot read whole.
    write_file(path, concat({ape_stream(3990, 100),
                             build_tag({{{"Title", "\xb6\xab\xbe\xa9"}, {"Artist", "\xcc\xe8\xf0"}}, 1000, false})}));
    // The variables are set through env, in front of the program. "-u" takes away an
    // ORVANE_CHARSETS inherited from whoever runs the tests, which would otherwise change the
    // outcome.
    const std::string env = "/usr/bin/env";
    // Without fallback sets and in the C locale each byte is read as ISO-8859-1, so b6 becomes c2
    // b6. With GB18030 and CP1251 the set is chosen for each text by itself: the title is read in
    // the first, the artist in the second. In the last case --charset replaces the variable
    // instead of adding to it, so CP1251 is not tried and the artist ends up as ISO-8859-1.
    struct Case {
        std::vector<std::string> argv;
        std::string title, artist;
    } cases[] = {
        {{env, "-u", "ORVANE_CHARSETS", "LC_ALL=C", host_program(), "info", "--json", path},
         "\xc2\xb6\xc2\xab\xc2\xbe\xc2\xa9", "\xc3\x8c\xc3\xa8\xc3\xb0"},
        {{env, "ORVANE_CHARSETS=GB18030:CP1251", host_program(), "info", "--json", path}, "东京", "Мир"},
        {{env, "-u", "ORVANE_CHARSETS", host_program(), "info", "--json", "--charset", "GB18030",
          "--charset", "CP1251", path},
         "东京", "Мир"},
        {{env, "ORVANE_CHARSETS=CP1251", "LC_ALL=C", host_program(), "info", "--json", "--charset",
          "GB18030", path},
         "东京", "\xc3\x8c\xc3\xa8\xc3\xb0"},
    };
    for (const Case &c : cases) {
        RunResult r = run(c.argv);
        ASSERT_EQ(r.status, 0) << r.err;
        Json j = parse_json(r.out);
        EXPECT_EQ(j["title"].str, c.title) << c.argv[1];
        EXPECT_EQ(j["artist"].str, c.artist) << c.argv[1];
    }
    // A set that does not exist is a mistake in the arguments, with status 2 and its name in the
    // message, rather than one that is silently passed over.
    RunResult unknown = run({host_program(), "info", "--charset", "NO-SUCH-SET", path});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("NO-SUCH-SET"), std::string::npos) << unknown.err;
}

// The edit names only the album, yet the other items change too: the new tag is of version 2000,
// whose texts are UTF-8, so Title and Note are converted, although Note is not a managed item.
// Here both sets are given in one --charset, separated by a colon.
TEST(TagVerb, Version1TextIsRewrittenFromTheFallbackCharacterSets)
{
    const std::string path = temp_dir() + "/v1.ape";
    const Bytes audio = ape_stream(3990, 100);
    write_file(path, concat({audio, build_tag({{{"Title", "\xb6\xab\xbe\xa9"}, {"Note", "\xcc\xe8\xf0"}},
                                               1000, false})}));
    RunResult r = run({"/usr/bin/env", "-u", "ORVANE_CHARSETS", host_program(), "tag", path, "--album", "a",
                       "--charset", "GB18030:CP1251"});
    ASSERT_EQ(r.status, 0) << r.err;
    FileTag t = file_tag(read_file(path));
    EXPECT_EQ(t.version, 2000u);
    EXPECT_EQ(sorted(t.items), sorted({{"Album", "a"}, {"Note", "Мир"}, {"Title", "东京"}}));
}

// Text given on the command line is in the locale's character set (taken as
// UTF-8 in the C locale); bytes that are not text there are refused, and the
// file is not touched.
TEST(TagVerb, CommandLineTextIsTakenInTheLocaleAndBytesThatAreNotTextAreRefused)
{
    const std::string dir = temp_dir();
    // A locale whose character set is not UTF-8, made for the test.
    const std::string locales = dir + "/locales";
    // localedef writes the compiled locale into this directory, so nothing is installed on the
    // system. The cases that use it point LOCPATH there.
    mkdir(locales.c_str(), 0700);
    const bool cp1251 = run({"/usr/bin/localedef", "-i", "ru_RU", "-f", "CP1251",
                             locales + "/ru_RU.CP1251"}).status == 0;
    const Bytes original = concat({ape_stream(3990, 100), build_tag({{{"Title", "old"}}})});
    // The refused texts are a lone e9, which starts a UTF-8 character that never ends; ff fe,
    // bytes that do not occur in UTF-8; and 98, to which CP1251 assigns no character. The bytes cc
    // e8 f0 are accepted under CP1251 and have to reach the tag converted to UTF-8.
    struct Case {
        std::vector<std::string> env;
        std::string given;
        std::optional<std::string> written; // nullopt: refused
    } cases[] = {
        {{"LC_ALL=C"}, "Ärtist", "Ärtist"},
        {{"LC_ALL=C"}, "caf\xe9", std::nullopt},
        {{"LC_ALL=C.UTF-8"}, "東京", "東京"},
        {{"LC_ALL=C.UTF-8"}, "\xff\xfe", std::nullopt},
        {{"LOCPATH=" + locales, "LC_ALL=ru_RU.CP1251"}, "\xcc\xe8\xf0", "Мир"},
        {{"LOCPATH=" + locales, "LC_ALL=ru_RU.CP1251"}, "a\x98", std::nullopt},
    };
    for (const Case &c : cases) {
        // Only the cases that need the CP1251 locale are passed over when it could not be made,
        // and that counts as a failure, so the gap does not go unnoticed. The others still run.
        if (c.env[0].compare(0, 8, "LOCPATH=") == 0 && !cp1251) {
            ADD_FAILURE() << "localedef could not make a CP1251 locale";
            continue;
        }
        const std::string path = dir + "/t.ape";
        // Written anew for each case, so that an artist set in one round cannot make the next one
        // pass.
        write_file(path, original);
        // env takes the first word without "=" that is not an option as the program to run, so the
        // removals and the assignments have to come before the host program's name.
        std::vector<std::string> argv = {"/usr/bin/env", "-u", "LANG", "-u", "LC_CTYPE"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        for (const std::string &a : {host_program(), std::string("tag"), path, std::string("--artist"), c.given})
            argv.push_back(a);
        RunResult r = run(argv);
        if (c.written) {
            EXPECT_EQ(r.status, 0) << c.env.back() << ": " << r.err;
            EXPECT_EQ(sorted(file_tag(read_file(path)).items), sorted({{"Artist", *c.written}, {"Title", "old"}}))
                << c.env.back();
        } else {
            EXPECT_EQ(r.status, 2) << c.env.back();
            // The message has to name the option whose text was refused.
            EXPECT_NE(r.err.find("--artist"), std::string::npos) << r.err;
            EXPECT_EQ(read_file(path), original) << c.env.back();
        }
    }
}

// ---- the real files ----

TEST(RealFiles, InfoGivesTheManifestsValues)
{
    REQUIRE_FIXTURES();
    Bytes text = read_file(fixtures_dir() + "/MANIFEST.json");
    Json manifest = parse_json(std::string(text.begin(), text.end()));
    for (const std::string &name : fixture_files()) {
        SCOPED_TRACE(name);
        const Json &m = manifest[name];
        ASSERT_EQ(m.kind, Json::Object);
        const std::string path = fixtures_dir() + "/" + name;
        if (!recognised(read_file(path))) {
            // Refused, naming the file; no record.
            RunResult r = run({host_program(), "info", "--json", path});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "orvane-host: " + path + ": " + unrecognised_words(name) + "\n");
            continue;
        }
        Json info = info_json(path);
        EXPECT_EQ(info["file"].str, path);
        for (auto &f : record_fields) {
            const Json *item = nullptr;
            for (auto &[k, v] : m["apev2_items"].obj)
                if (g_ascii_strcasecmp(k.c_str(), f.key) == 0 && !item)
                    item = &v;
            if (!item) {
                EXPECT_FALSE(info.has(f.json)) << f.json;
                continue;
            }
            ASSERT_EQ(item->kind, Json::String) << f.key;
            std::string first = item->str.substr(0, item->str.find('\0'));
            if (f.number)
                EXPECT_EQ(info[f.json].i64(), atoi(first.c_str())) << f.json;
            else
                EXPECT_EQ(info[f.json].str, first) << f.json;
        }
        EXPECT_EQ(info["quality"].str, "lossless");
        EXPECT_EQ(info["mimetype"].str, "audio/x-ape");
        const Json &c = m["container"];
        if (c.kind == Json::Object && c["totalframes"].num <= 153391689) {
            EXPECT_EQ(info["length"].i64(), c["duration_ms"].i64());
            char codec[32];
            snprintf(codec, sizeof codec, "Monkey's Audio v%4.2f", c["fileversion"].num / 1000.0);
            EXPECT_EQ(info["codec"].str, codec);
        }
    }
}

TEST(RealFiles, AnEditKeepsEverythingElse)
{
    REQUIRE_FIXTURES();
    std::string dir = temp_dir();
    // Counts the files that were really edited; the check at the end keeps the test from passing
    // when nearly all of them took the refusal branch.
    int edited = 0;
    for (const std::string &name : fixture_files()) {
        SCOPED_TRACE(name);
        std::string copy = dir + "/" + name;
        Bytes before = read_file(fixtures_dir() + "/" + name);
        write_file(copy, before);

        RunResult r = run({host_program(), "tag", copy, "--comment", "edited — ✓"});
        if (!recognised(before)) {
            // Without a header nothing in the file can be told from audio.
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(read_file(copy), before);
            continue;
        }
        // The run above has already written a comment into the copy. The original has to be put
        // back before info_before is taken, or the "before" would show the edited file and the
        // second run would not start from the real one.
        write_file(copy, before);
        Json info_before = info_json(copy);
        r = run({host_program(), "tag", copy, "--comment", "edited — ✓"});
        edited++;
        ASSERT_EQ(r.status, 0) << r.err;
        Bytes after = read_file(copy);

        // The record: only the comment changed.
        Json info_after = info_json(copy);
        EXPECT_EQ(info_after["comment"].str, "edited — ✓");
        // Text and number are both compared, so the loop need not know which kind a field is. The
        // comment is left out, being the field that was changed.
        for (const char *k : {"title", "artist", "album", "genre", "year", "track", "length"}) {
            EXPECT_EQ(info_after.has(k), info_before.has(k)) << k;
            EXPECT_EQ(info_after[k].str, info_before[k].str) << k;
            EXPECT_EQ(info_after[k].num, info_before[k].num) << k;
        }
        // A file whose header does not parse takes its version from wherever
        // the search ended, which the new tag may move.
        if (info_before["length"].num > 0) {
            EXPECT_EQ(info_after["codec"].str, info_before["codec"].str);
        }

        // The items: every one not managed is there as it stood.
        FileTag old_tag = file_tag(before), new_tag = file_tag(after);
        ASSERT_TRUE(new_tag.found);
        // Managed items are left out on both sides, as the new comment is among them. The rest has
        // to match in key, value and flags, with duplicates counted.
        std::vector<TagItem> old_other, new_other;
        for (const TagItem &i : old_tag.items)
            if (!managed(i.key))
                old_other.push_back(i);
        for (const TagItem &i : new_tag.items)
            if (!managed(i.key))
                new_other.push_back(i);
        EXPECT_EQ(sorted(new_other), sorted(old_other));

        // What lies in front of the tag, and an ID3v1 tag behind it, stay.
        bool id3 = before.size() >= 128 && std::memcmp(before.data() + before.size() - 128, "TAG", 3) == 0;
        // The audio ends where the old tag starts or, without one, at the end of the file less the
        // 128 bytes of an ID3v1 tag: a file of 1000 bytes with only an ID3v1 tag has its audio end
        // at 872. The new tag has to start exactly there, in front of the ID3v1 tag.
        size_t audio_end = old_tag.found ? old_tag.start : before.size() - (id3 ? 128 : 0);
        EXPECT_EQ(new_tag.start, audio_end);
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + (long) audio_end, after.begin()));
        if (id3) {
            // Measured from the end of each file, since the new tag may have another size and move
            // the ID3v1 tag.
            EXPECT_TRUE(std::equal(before.end() - 128, before.end(), after.end() - 128));
        }
    }
    EXPECT_GE(edited, 10);
}

// Text of a version-1 tag that is not UTF-8 is rewritten (tag) or carried
// (convert) only from a character set named for it that decodes it without
// error: the locale's and ISO-8859-1, which read any bytes, would write a
// guess into the file for good. Without one the edit and the conversion are
// refused and nothing is written; verify notes it beside the audio's
// verdict; listing and info still show the guess, as the player does.
TEST(TagVerb, Version1TextNoNamedCharsetDecodesIsNeitherRewrittenNorCarried)
{
    const std::string dir = temp_dir(), path = dir + "/v1.ape";
    const std::string artist = "\xd0\xa1\xbb\xa2\xb6\xd3";          // 小虎队 in GB18030
    const std::string guess = "\xc3\x90\xc2\xa1\xc2\xbb\xc2\xa2\xc2\xb6\xc3\x93"; // read as ISO-8859-1
    // Real audio, which verify and convert decode whole.
    ASSERT_EQ(run({bin("apegen"), "--signal", "music", "--blocks", "20000", "-o", path}).status, 0);
    const Bytes original = concat({read_file(path), build_tag({{{"Artist", artist + std::string(1, '\0')},
                                                                       {"Title", std::string("Plain") + '\0'}},
                                                                      1000, false})});
    const std::string refusal = path + ": the tag's text is not UTF-8 and no character set named decodes it; name "
                                       "one with --charset, e.g. GB18030\n";
    const std::vector<std::string> env = {"/usr/bin/env", "-u", "ORVANE_CHARSETS", "-u", "LANG", "LC_ALL=C"};
    struct Case {
        std::vector<std::string> env; // besides the above
        std::vector<std::string> args;
        bool written;
        std::vector<TagItem> items; // the tag then, when written
    } cases[] = {
        {{}, {"--set", "Comment=x"}, false, {}},
        {{"LC_ALL=C.UTF-8"}, {"--title", "T"}, false, {}},
        {{}, {"--clear", "artist"}, false, {}},
        {{}, {"--set", "Comment=x", "--charset", "ASCII"}, false, {}},
        {{"ORVANE_CHARSETS=ISO-8859-6"}, {"--remove", "Title"}, false, {}},
        {{}, {"--set", "Comment=x", "--charset", "GB18030"}, true, {{"Artist", "小虎队"}, {"Comment", "x"}, {"Title", "Plain"}}},
        {{"ORVANE_CHARSETS=ASCII:GB18030"}, {"--title", "T"}, true, {{"Artist", "小虎队"}, {"Title", "T"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back() + (c.env.empty() ? "" : " with " + c.env[0]));
        write_file(path, original);
        std::vector<std::string> argv = env;
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.insert(argv.end(), {host_program(), "tag", path});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv);
        if (!c.written) {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(r.err, "orvane-host: " + refusal);
            EXPECT_EQ(read_file(path), original) << "the file was written";
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        FileTag t = file_tag(read_file(path));
        EXPECT_EQ(t.version, 2000u);
        EXPECT_EQ(sorted(t.items), sorted(c.items));
    }

    // Shown as the player shows it, guess and all.
    write_file(path, original);
    std::vector<std::string> argv = env;
    argv.insert(argv.end(), {host_program(), "info", "--json", path});
    RunResult info = run(argv);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(parse_json(info.out)["artist"].str, guess);
    argv = env;
    argv.insert(argv.end(), {host_program(), "tag", path, "--list"});
    EXPECT_EQ(run(argv).out, "Artist=" + guess + "\nTitle=Plain\n");

    // verify says so beside the audio's verdict, which stands.
    argv = env;
    argv.insert(argv.end(), {host_program(), "verify", path});
    RunResult v = run(argv);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, path + ": OK (1 frame); note: " + refusal.substr(path.size() + 2));
    argv.insert(argv.end(), {"--charset", "GB18030"});
    EXPECT_EQ(run(argv).out, path + ": OK (1 frame)\n");

    // convert: not converted, no FLAC file; with the set named, carried.
    const std::string flac = dir + "/v1.flac";
    argv = env;
    argv.insert(argv.end(), {host_program(), "convert", path});
    RunResult conv = run(argv);
    EXPECT_EQ(conv.status, 1) << conv.out << conv.err;
    EXPECT_NE(conv.err.find(path + ": not converted: " + refusal.substr(path.size() + 2)), std::string::npos)
        << conv.err;
    struct stat st;
    EXPECT_NE(stat(flac.c_str(), &st), 0) << "a FLAC file was made";
    argv.insert(argv.end(), {"--charset", "GB18030"});
    conv = run(argv);
    ASSERT_EQ(conv.status, 0) << conv.out << conv.err;
    RunResult tags = run({"/usr/bin/metaflac", "--no-utf8-convert", "--export-tags-to=-", flac});
    EXPECT_EQ(tags.out, "ARTIST=小虎队\nTITLE=Plain\n") << tags.err;
    EXPECT_EQ(read_file(path), original) << "convert changed its input";
}
