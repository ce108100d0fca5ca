// SPDX-License-Identifier: BSD-2-Clause
// APEv2 tag reader and writer, on hand-built files in memory.
#include "support/apetag.h"
#include "support/faulty_backend.h"

#include <algorithm>
#include <cstring>
#include <functional>

using namespace testing_support;

namespace {

using Map = std::map<std::string, std::string>;

Bytes with_tag(const Bytes &body, const TagLayout &layout) { return concat({body, build_tag(layout)}); }

void put32_at(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t) (v >> (8 * i));
}

// A Monkey's Audio file whose n bytes of audio end where the header says:
// the writer tags only files it recognises.
Bytes ape(size_t n) { return ape_stream(3990, (uint32_t) n); }

// Runs the writer on a copy of `file`; the copy as it is afterwards.
struct Written {
    gboolean ok;
    Bytes file;
};
Written write(const Bytes &file, const Map &entries)
{
    auto bytes = std::make_shared<Bytes>(file);
    VFSFile *f = memory_file(bytes, true);
    mowgli_dictionary_t *d = make_dict(entries);
    gboolean ok = api().write_apev2_tag(f, d);
    free_dict(d);
    close_file(f);
    return {ok, *bytes};
}

// Where the container reader, in probe mode, finds the header: -1 when it
// refuses the file.
long header_at(const Bytes &file)
{
    VFSFile *f = memory_file(std::make_shared<Bytes>(file));
    APEContext c;
    memset(&c, 0, sizeof c);
    const int ret = api().ape_read_header(&c, f, 1);
    api().ape_read_close(&c);
    close_file(f);
    return ret == 0 ? (long) c.junklength : -1;
}

} // namespace

// ---- reader ----

TEST(TagReader, FilesWithoutTag)
{
    Bytes tagged = with_tag(filler(100), {{{"Title", "t"}}});
    struct Case {
        const char *what;
        Bytes file;
        bool present;
    } cases[] = {
        {"no footer", filler(300), false},
        {"a tag with other data behind it", concat({tagged, filler(40)}), false},
        {"shorter than a footer", Bytes{'A', 'P', 'E'}, false},
        {"item count 0", with_tag(filler(100), {{{"Title", "t"}}, 2000, true, std::nullopt, 0}), false},
        {"negative item count: an empty dictionary",
         with_tag(filler(100), {{{"Title", "t"}}, 2000, true, std::nullopt, -3}), true},
        {"tag size beyond the file's start: an empty dictionary",
         with_tag(filler(10), {{{"Title", "t"}}, 2000, false, 5000u}), true},
        {"tag size below the footer's own: an empty dictionary",
         with_tag(filler(10), {{{"Title", "t"}}, 2000, false, 31u}), true},
    };
    for (const Case &c : cases) {
        DictView d = read_dict(c.file);
        EXPECT_EQ(d.present, c.present) << c.what;
        EXPECT_TRUE(d.entries.empty()) << c.what;
    }
}

TEST(TagReader, ItemsAndWhereReadingEnds)
{
    const std::string long_text = repeat("0123456789", 30);  // 300 bytes
    const std::string cyrillic = repeat("Привет", 30);      // 360 bytes, 2 per letter
    const std::string key255(255, 'K'), key256(256, 'L');
    struct Case {
        const char *what;
        std::vector<TagItem> items;
        Map expected;
        std::optional<int32_t> count = std::nullopt;
    } cases[] = {
        {"values over 256 bytes are held whole, and the next item is read",
         {{"Comment", long_text}, {"Title", cyrillic}, {"Album", "a"}},
         {{"Comment", long_text}, {"Title", cyrillic}, {"Album", "a"}}},
        {"a key of 255 bytes is held; one of 256 is passed over",
         {{key255, "x"}, {key256, "y"}, {"Genre", "g"}},
         {{key255, "x"}, {"Genre", "g"}}},
        {"a value of size 0 is not added; the item behind it is read",
         {{"Empty", ""}, {"Year", "1999"}},
         {{"Year", "1999"}}},
        {"a negative size ends the reading",
         {{"Title", "t"}, {"Bad", "zz", 0, -2}, {"Album", "a"}},
         {{"Title", "t"}}},
        {"a size reaching past the footer ends the reading",
         {{"Title", "t"}, {"Bad", "zz", 0, 1000}},
         {{"Title", "t"}}},
        {"a count above what the tag holds stops at the footer",
         {{"Title", "t"}, {"Album", "a"}},
         {{"Title", "t"}, {"Album", "a"}},
         40},
        {"a count below the items present reads that many",
         {{"Title", "t"}, {"Album", "a"}},
         {{"Title", "t"}},
         1},
        {"a value is held up to a NUL inside it, whatever its flags",
         {{"Artist", std::string("one\0two", 7)}, {"Cover Art (Front)", std::string("f.jpg\0\xff\xd8", 8), 2}},
         {{"Artist", "one"}, {"Cover Art (Front)", "f.jpg"}}},
        {"the first of two items under one key, without regard to case, is shown",
         {{"ARTIST", "first"}, {"Artist", "second"}},
         {{"ARTIST", "first"}}},
    };
    for (const Case &c : cases) {
        TagLayout layout{c.items};
        layout.count = c.count;
        DictView d = read_dict(with_tag(filler(64), layout));
        EXPECT_TRUE(d.present) << c.what;
        EXPECT_EQ(d.entries, c.expected) << c.what;
    }
}

TEST(TagReader, AKeyWithoutNulInTheTagEndsTheReading)
{
    // The last item's key runs into the footer.
    Bytes items = tag_items({{"Title", "t"}});
    put32(items, 1);
    put32(items, 0);
    put_str(items, "NoEnd");
    Bytes file = filler(20);
    Bytes footer;
    put_str(footer, "APETAGEX");
    put32(footer, 2000);
    put32(footer, (uint32_t) items.size() + 32);
    put32(footer, 2);
    put32(footer, 0);
    footer.insert(footer.end(), 8, 0);
    file = concat({file, items, footer});
    DictView d = read_dict(file);
    EXPECT_EQ(d.entries, (Map{{"Title", "t"}}));
}

TEST(TagReader, KeysMatchWithoutRegardToCaseAndKeepTheirSpelling)
{
    VFSFile *f = memory_file(with_tag(filler(8), {{{"ARTIST", "a"}, {"title", "t"}}}));
    mowgli_dictionary_t *d = api().parse_apev2_tag(f);
    close_file(f);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ((const char *) mowgli_dictionary_retrieve(d, "Artist"), "a");
    EXPECT_STREQ((const char *) mowgli_dictionary_retrieve(d, "TITLE"), "t");
    EXPECT_STREQ(mowgli_dictionary_find(d, "artist")->key, "ARTIST");
    free_dict(d);
}

TEST(TagReader, Version1000ValuesAreConvertedOthersStandAsTheyAre)
{
    const std::string latin1 = "Caf\xe9";      // not UTF-8
    struct Case {
        uint32_t version;
        std::string expected;
    } cases[] = {{1000, "Caf\xc3\xa9"}, {2000, latin1}, {3000, latin1}};
    for (const Case &c : cases) {
        DictView d = read_dict(with_tag(filler(8), {{{"Title", latin1}}, c.version, c.version >= 2000}));
        EXPECT_EQ(d.entries["Title"], c.expected) << c.version;
    }
}

TEST(TagReader, ATagInFrontOfID3v1IsRead)
{
    Bytes file = concat({filler(50), build_tag({{{"Title", "ape"}}}), id3v1_tag("id3")});
    EXPECT_EQ(read_dict(file).entries, (Map{{"Title", "ape"}}));
    // "TAG" at the end without an APEv2 tag before it.
    EXPECT_FALSE(read_dict(concat({filler(200), id3v1_tag("id3")})).present);
}

// ---- writer ----

TEST(TagWriter, TheWorkedExample)
{
    Bytes body = ape(40);
    Written w = write(body, {{"Title", "abc"}});
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.file.size(), body.size() + 81);
    Bytes expected = body;
    put_str(expected, "APETAGEX");
    put32(expected, 2000);
    put32(expected, 49);
    put32(expected, 1);
    put32(expected, 0xA0000000u);
    expected.insert(expected.end(), 8, 0);
    put32(expected, 3);
    put32(expected, 0);
    put_str(expected, "Title");
    expected.push_back(0);
    put_str(expected, "abc");
    put_str(expected, "APETAGEX");
    put32(expected, 2000);
    put32(expected, 49);
    put32(expected, 1);
    put32(expected, 0x80000000u);
    expected.insert(expected.end(), 8, 0);
    EXPECT_EQ(w.file, expected);
}

TEST(TagWriter, RemovesTheOldTagAndNoMore)
{
    Bytes body = ape(300);
    Bytes fresh = build_tag({{{"Title", "new"}}});
    Bytes v2000 = build_tag({{{"Album", "old"}}});
    Bytes v1000 = build_tag({{{"Album", "old"}}, 1000, true});
    struct Case {
        const char *what;
        Bytes file;
        Bytes kept; // what stays in front of the new tag
    } cases[] = {
        {"with header", concat({body, v2000}), body},
        {"without header", concat({body, build_tag({{{"Album", "old"}}, 2000, false})}), body},
        // A version-1000 tag has no header: the bytes in front stay, even
        // when they read "APETAGEX".
        {"version 1000", concat({body, v1000}), concat({body, Bytes(v1000.begin(), v1000.begin() + 32)})},
        {"another kind of data at the end", concat({body, Bytes{'L', 'Y', 'R'}}),
         concat({body, Bytes{'L', 'Y', 'R'}})},
        // The footer of an older tag right before a header-less tag is not
        // that tag's header.
        {"stacked tags", concat({body, build_tag({{{"Genre", "x"}}, 2000, false}),
                                 build_tag({{{"Album", "old"}}, 2000, false})}),
         concat({body, build_tag({{{"Genre", "x"}}, 2000, false})})},
    };
    for (const Case &c : cases) {
        Written w = write(c.file, {{"Title", "new"}});
        EXPECT_TRUE(w.ok) << c.what;
        EXPECT_EQ(w.file, concat({c.kept, fresh})) << c.what;
    }
}

TEST(TagWriter, NothingToWrite)
{
    Bytes body = ape(100);
    Bytes tagged = with_tag(body, {{{"Title", "t"}}});
    Written removed = write(tagged, {{"Title", ""}});
    EXPECT_TRUE(removed.ok);
    EXPECT_EQ(removed.file, body);
    Written untouched = write(body, {{"Title", ""}});
    EXPECT_TRUE(untouched.ok);
    EXPECT_EQ(untouched.file, body);
    // Only the last tag goes: one that stood in front of it comes into view.
    Bytes older = build_tag({{{"Genre", "older"}}, 2000, false});
    Written revealed = write(concat({body, older, build_tag({{{"Title", "t"}}, 2000, false})}), {{"Title", ""}});
    EXPECT_TRUE(revealed.ok);
    EXPECT_EQ(revealed.file, concat({body, older}));

    // TRUE leaves the position at the end of the file, also with nothing
    // to write or remove.
    for (const Bytes &file : {body, tagged}) {
        auto bytes = std::make_shared<Bytes>(file);
        VFSFile *f = memory_file(bytes, true);
        mowgli_dictionary_t *d = make_dict({{"Title", ""}});
        orvane::vfs_fseek(f, 7, SEEK_SET);
        EXPECT_TRUE(api().write_apev2_tag(f, d));
        EXPECT_EQ(orvane::vfs_ftell(f), (long) bytes->size()) << file.size();
        free_dict(d);
        close_file(f);
    }

    auto bytes = std::make_shared<Bytes>(body);
    VFSFile *f = memory_file(bytes, true);
    mowgli_dictionary_t *d = make_dict({});
    EXPECT_FALSE(api().write_apev2_tag(nullptr, d));
    EXPECT_FALSE(api().write_apev2_tag(f, nullptr));
    free_dict(d);
    close_file(f);
    EXPECT_EQ(*bytes, body);
}

TEST(TagWriter, ID3v1StaysTheLast128Bytes)
{
    Bytes body = ape(500), id3 = id3v1_tag("kept");
    Bytes fresh = build_tag({{{"Title", "new"}}});
    Written replaced = write(concat({body, build_tag({{{"Title", "old"}, {"Album", "a"}}}), id3}),
                             {{"Title", "new"}});
    EXPECT_TRUE(replaced.ok);
    EXPECT_EQ(replaced.file, concat({body, fresh, id3}));
    // An ID3v1 tag alone: the new tag goes in front of it too, and is
    // replaced there the next time.
    Written in_front = write(concat({body, id3}), {{"Title", "new"}});
    EXPECT_TRUE(in_front.ok);
    EXPECT_EQ(in_front.file, concat({body, fresh, id3}));
    Written again = write(in_front.file, {{"Title", "newer"}});
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.file, concat({body, build_tag({{{"Title", "newer"}}}), id3}));
    // "TAG" where the header says the audio still runs is audio: the new
    // tag goes behind it.
    Bytes audio_ending_in_tag = ape_stream(3990, 100 + 128);
    std::copy(id3.begin(), id3.end(), audio_ending_in_tag.end() - 128);
    Written behind = write(audio_ending_in_tag, {{"Title", "new"}});
    EXPECT_TRUE(behind.ok);
    EXPECT_EQ(behind.file, concat({audio_ending_in_tag, fresh}));
}

TEST(TagWriter, ATagSizeThatCannotBeRightIsNotTrusted)
{
    Bytes audio = ape_stream(3990, 400);
    struct Case {
        const char *what;
        Bytes file;
    } cases[] = {
        {"larger than the file", with_tag(ape(50), {{{"Title", "t"}}, 2000, false, 10000u})},
        {"reaching into the audio", with_tag(audio, {{{"Title", "t"}}, 2000, false, 200u})},
        {"a tag its items do not fill, reaching into the audio",
         concat({Bytes(audio.begin(), audio.end() - 10),
                 build_tag({{{"Title", "t"}}, 2000, true, std::nullopt, 2})})},
    };
    for (const Case &c : cases) {
        Written w = write(c.file, {{"Title", "new"}});
        EXPECT_FALSE(w.ok) << c.what;
        EXPECT_EQ(w.file, c.file) << c.what;
    }
    // The same tag where the audio ends is replaced.
    Written w = write(with_tag(audio, {{{"Title", "t"}}}), {{"Title", "new"}});
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.file, concat({audio, build_tag({{{"Title", "new"}}})}));
}

// Where the header says the audio can have ended by: a tag may begin there
// or later, and where the end is not stored (the old layout, or an audio
// length of 0), inside the last frame's estimated span (four bytes per
// block) only a tag whose items fill it exactly, as many as the footer
// counts: a whole tag, or one without header such as the version-1000 tags
// of the old layout. Anything else is refused and the file left as it was.
TEST(TagWriter, AnOldTagIsCutOffOnlyWhereTheAudioCanHaveEnded)
{
    const ApeFile stored{3990, {300, 200}};
    const ApeFile unstored{3990, {300, 200}, 0u};
    const ApeFile old_layout{3970, {300, 200}};
    const ApeFile short_last_frame{3970, {300, 200}, std::nullopt, 10}; // a span of 40 bytes
    const ApeFile one_frame{3950, {500}};
    const Bytes bare = build_tag({{{"Title", "t"}}, 2000, false});
    const Bytes whole = build_tag({{{"Title", "t"}}});
    const Bytes v1 = build_tag({{{"Title", "t"}}, 1000, false});
    const Bytes v1_overcounted = build_tag({{{"Title", "t"}}, 1000, false, std::nullopt, 2});
    // Only the footer of a tag whose size reaches `back` bytes further.
    auto reaching = [](size_t back) {
        Bytes items = tag_items({{"Title", "t"}});
        return build_tag({{{"Title", "t"}}, 2000, false, (uint32_t) (items.size() + 32 + back)});
    };
    // The audio and the tag over its last `overlap` bytes.
    auto over = [](const Bytes &audio, size_t overlap, const Bytes &tag) {
        return concat({Bytes(audio.begin(), audio.end() - (long) overlap), tag});
    };
    struct Case {
        const char *what;
        ApeFile layout;
        std::function<Bytes(const Bytes &)> make;
        bool ok;
    } cases[] = {
        {"stored end, a bare tag behind the audio", stored, [&](const Bytes &a) { return concat({a, bare}); }, true},
        {"stored end, a tag reaching 10 bytes into the last frame", stored,
         [&](const Bytes &a) { return concat({a, reaching(10)}); }, false},
        {"stored end, a whole tag over the last 10 bytes of audio that is all there", stored,
         [&](const Bytes &a) { return over(a, 10, whole); }, false},
        {"old layout, a tag reaching back into the last frame", old_layout,
         [&](const Bytes &a) { return concat({a, reaching(197)}); }, false},
        {"old layout, a tag reaching back into the first frame", old_layout,
         [&](const Bytes &a) { return concat({a, reaching(450)}); }, false},
        {"old layout, a bare tag inside the last frame's span", old_layout,
         [&](const Bytes &a) { return concat({a, bare}); }, true},
        {"old layout, a version-1000 tag inside the last frame's span", old_layout,
         [&](const Bytes &a) { return concat({a, v1}); }, true},
        {"old layout, a version-1000 tag counting more items than it holds", old_layout,
         [&](const Bytes &a) { return concat({a, v1_overcounted}); }, false},
        {"old layout, a bare tag reaching 3 bytes back into the last frame", old_layout,
         [&](const Bytes &a) { return concat({a, reaching(3)}); }, false},
        {"old layout, a whole tag inside the last frame's span", old_layout,
         [&](const Bytes &a) { return concat({a, whole}); }, true},
        {"old layout, a whole tag over all but 3 bytes of the last frame", old_layout,
         [&](const Bytes &a) { return over(a, 197, whole); }, false},
        {"old layout, a bare tag past the last frame's span", short_last_frame,
         [&](const Bytes &a) { return concat({a, bare}); }, true},
        {"old layout, one frame, a bare tag in its span", one_frame,
         [&](const Bytes &a) { return concat({a, bare}); }, true},
        {"old layout, one frame, a whole tag in its span", one_frame,
         [&](const Bytes &a) { return concat({a, whole}); }, true},
        {"audio length 0, a bare tag inside the last frame's span", unstored,
         [&](const Bytes &a) { return concat({a, bare}); }, true},
        {"audio length 0, a tag reaching back into the last frame", unstored,
         [&](const Bytes &a) { return concat({a, reaching(150)}); }, false},
        {"audio length 0, a whole tag inside the last frame's span", unstored,
         [&](const Bytes &a) { return concat({a, whole}); }, true},
        {"a whole tag beginning in the seek table", stored,
         [&](const Bytes &a) { return over(a, 500 + 4, whole); }, false},
        {"a seek table claiming 4 GiB, with the tag inside it", stored,
         [&](const Bytes &a) {
             Bytes b = concat({a, whole});
             put32_at(b, 16, 0xFFFFFFFCu);
             return b;
         },
         false},
    };
    for (const Case &c : cases) {
        const Bytes audio = ape_file(c.layout);
        const Bytes file = c.make(audio);
        Written w = write(file, {{"Title", "new"}});
        EXPECT_EQ(w.ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(w.file, concat({audio, build_tag({{{"Title", "new"}}})})) << c.what;
        } else {
            EXPECT_EQ(w.file, file) << c.what;
        }
    }
}

// A file in which the plug-in finds no Monkey's Audio header is not tagged:
// nothing in it can be told from audio.
TEST(TagWriter, AFileWithoutAHeaderIsNotTagged)
{
    Bytes no_header = ape(300);
    no_header[0] = 'm';
    for (const Bytes &file : {filler(300), with_tag(filler(300), {{{"Title", "t"}}}), no_header,
                              with_tag(no_header, {{{"Title", "t"}}}), Bytes{}}) {
        Written w = write(file, {{"Title", "new"}});
        EXPECT_FALSE(w.ok) << file.size();
        EXPECT_EQ(w.file, file) << file.size();
    }
}

// A file shorter than the audio its header announces (a download cut short)
// is tagged while the whole file stays shorter than that: a whole tag there
// is what this writer put there. An edit that would reach the announced end
// is refused, since the tag could then no more be told from audio, and the
// file could never be edited again.
TEST(TagWriter, AFileCutShortIsTaggedWhileItStaysShort)
{
    const Bytes full = ape(400);
    const Bytes cut(full.begin(), full.end() - 200);
    Written once = write(cut, {{"Title", "one"}});
    ASSERT_TRUE(once.ok);
    EXPECT_EQ(once.file, concat({cut, build_tag({{{"Title", "one"}}})}));
    Written twice = write(once.file, {{"Title", "two"}, {"Album", "a"}});
    ASSERT_TRUE(twice.ok);
    EXPECT_EQ(twice.file, concat({cut, build_tag({{{"Album", "a"}, {"Title", "two"}}})}));
    Written too_long = write(twice.file, {{"Title", std::string(150, 't')}});
    EXPECT_FALSE(too_long.ok);
    EXPECT_EQ(too_long.file, twice.file);

    const Bytes nearly(full.begin(), full.end() - 10);
    Written refused = write(nearly, {{"Title", "one"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.file, nearly);

    // A tag that is not whole gets no trust there.
    for (const Bytes &tag : {build_tag({{{"Title", "t"}}, 2000, false}),
                             build_tag({{{"Title", "t"}}, 2000, true, std::nullopt, 2})}) {
        const Bytes file = concat({cut, tag});
        Written w = write(file, {{"Title", "new"}});
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.file, file);
    }

    // Cut inside the first of three frames: the seek table's entries lie
    // past the end.
    const Bytes frames = ape_file({3970, {300, 300, 300}});
    const Bytes in_first(frames.begin(), frames.begin() + (long) ape_file_first_frame({3970, {300, 300, 300}}) + 100);
    Written first = write(in_first, {{"Title", "one"}});
    ASSERT_TRUE(first.ok);
    Written second = write(first.file, {{"Title", "two"}});
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.file, concat({in_first, build_tag({{{"Title", "two"}}})}));
}

TEST(TagWriter, AFailedWriteLeavesTheOldTag)
{
    const Bytes original = concat({ape(200), build_tag({{{"Title", "old"}, {"Album", "a"}}}),
                                   id3v1_tag("id3")});
    struct Case {
        const char *what;
        FaultKind kind;
        int nth;
    } cases[] = {
        {"cutting the old tag off fails", FaultTruncate, 1},
        {"the new tag is written short", FaultWrite, 1},
        {"setting the final length fails", FaultTruncate, 2},
    };
    for (const Case &c : cases) {
        auto bytes = std::make_shared<Bytes>(original);
        VFSFile *f = memory_file(bytes, true);
        fail_nth(f, c.kind, c.nth);
        mowgli_dictionary_t *d = make_dict({{"Title", repeat("longer ", 40)}});
        EXPECT_FALSE(api().write_apev2_tag(f, d)) << c.what;
        free_dict(d);
        close_file(f);
        EXPECT_EQ(*bytes, original) << c.what;
    }
}

TEST(TagWriter, OldItemsStayAsTheyStood)
{
    const std::string big(70000, 'b');
    std::string binary = "front.png";
    binary += '\0';
    binary += std::string("\x89PNG\0\0\x01\x02", 8);
    const std::vector<TagItem> old = {
        {"Cover Art (Front)", binary, 2},
        {"Link", "http://example.org/a", 4},
        {"Locked", "ro", 1},
        {"Multi", std::string("one\0two", 7)},
        {"Lyrics", big},
        {"MULTI", "second under the key"},
        {"Marker", "", 0},
        {"Title", "old title"},
        {"Album", "old album"},
        {"Genre", "kept genre"},
    };
    Bytes body = ape(64);
    Bytes file = with_tag(body, {old});
    DictView shown = read_dict(file);
    ASSERT_TRUE(shown.present);

    // Start from what the reader showed, as the tag update does.
    Map entries = shown.entries;
    entries["Title"] = "new title"; // changed
    entries.erase("Album");         // removed
    entries["Year"] = "2001";       // added
    Written w = write(file, entries);
    ASSERT_TRUE(w.ok);
    FileTag t = file_tag(w.file);
    ASSERT_TRUE(t.found);
    EXPECT_EQ(t.version, 2000u);
    EXPECT_EQ(t.start, body.size());
    std::vector<TagItem> items = t.items;
    auto take = [&](const std::string &key) {
        std::vector<TagItem> out;
        for (const TagItem &i : items)
            if (i.key == key)
                out.push_back(i);
        return out;
    };
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 9})
        EXPECT_EQ(take(old[i].key), std::vector<TagItem>{old[i]}) << old[i].key;
    EXPECT_EQ(take("Title"), (std::vector<TagItem>{{"Title", "new title"}}));
    EXPECT_EQ(take("Year"), (std::vector<TagItem>{{"Year", "2001"}}));
    EXPECT_TRUE(take("Album").empty());
    EXPECT_EQ(items.size(), 10u);
    EXPECT_EQ(t.count, 10u);
}

TEST(TagWriter, AChangedOrRespeltEntryReplacesEveryItemUnderItsKey)
{
    Bytes file = with_tag(ape(16), {{{"TITLE", std::string("a\0b", 3), 1}, {"Title", "dup"}}});
    struct Case {
        const char *what;
        Map entries;
        std::vector<TagItem> expected;
    } cases[] = {
        {"unchanged", {{"TITLE", "a"}},
         {{"TITLE", std::string("a\0b", 3), 1}, {"Title", "dup"}}},
        {"re-spelt", {{"Title", "a"}}, {{"Title", "a"}}},
        {"changed", {{"TITLE", "c"}}, {{"TITLE", "c"}}},
    };
    for (const Case &c : cases) {
        Written w = write(file, c.entries);
        ASSERT_TRUE(w.ok) << c.what;
        EXPECT_EQ(file_tag(w.file).items, c.expected) << c.what;
    }
}

TEST(TagWriter, Version1000ComesBackAsVersion2000Text)
{
    Bytes body = ape(32);
    // Version 1 ends each value in a NUL, counted in its size; version 2
    // would read one more, empty value behind it.
    Bytes file = with_tag(body, {{{"Title", "Caf\xe9"},
                                  {"Other", std::string("\xe0\0\xe8", 3)},
                                  {"Genre", std::string("Pop\0", 4)},
                                  {"Mood", std::string("\xe0\0\0", 3)}},
                                 1000, false});
    DictView shown = read_dict(file);
    Written w = write(file, shown.entries);
    ASSERT_TRUE(w.ok);
    FileTag t = file_tag(w.file);
    EXPECT_EQ(t.version, 2000u);
    EXPECT_TRUE(t.header);
    EXPECT_EQ(t.start, body.size());
    EXPECT_EQ(t.items, (std::vector<TagItem>{{"Genre", "Pop"},
                                             {"Mood", "\xc3\xa0"},
                                             {"Other", std::string("\xc3\xa0\0\xc3\xa8", 5)},
                                             {"Title", "Caf\xc3\xa9"}}));
}

// Where the host gives no text for a version-1 value (it refuses to guess a
// character set: orvane::NamedCharsetsOnly, as the command line's edits
// use it), the rewrite fails and the file stands; so does the item reader,
// which an edit starts from. Without it the player's guess is written, as
// before; with a set that decodes the text, its UTF-8.
TEST(TagWriter, Version1000TextTheHostGivesNoUtf8ForIsNotRewritten)
{
    Bytes body = ape(32);
    const Bytes file = with_tag(body, {{{"Title", "\xb6\xab\xbe\xa9"}, {"Genre", "Pop"}}, 1000, false});
    auto items_read = [&] {
        VFSFile *f = memory_file(file);
        APETagItem *items = nullptr;
        size_t n = 0;
        const gboolean ok = api().read_apev2_items(f, &items, &n);
        api().free_apev2_items(items, n);
        close_file(f);
        return ok;
    };
    orvane::set_fallback_charsets({});
    const DictView guessed = read_dict(file);
    ASSERT_EQ(guessed.entries.at("Title"), "\xc2\xb6\xc2\xab\xc2\xbe\xc2\xa9");
    {
        orvane::NamedCharsetsOnly named;
        Written w = write(file, guessed.entries);
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.file, file);
        EXPECT_FALSE(items_read());
        EXPECT_GT(named.refused(), 0u);
    }
    Written w = write(file, guessed.entries);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(file_tag(w.file).items, (std::vector<TagItem>{{"Genre", "Pop"}, {"Title", guessed.entries.at("Title")}}));

    orvane::set_fallback_charsets({"ASCII", "GB18030"});
    {
        orvane::NamedCharsetsOnly named;
        const DictView shown = read_dict(file);
        EXPECT_EQ(shown.entries.at("Title"), "东京");
        w = write(file, shown.entries);
        EXPECT_TRUE(w.ok);
        EXPECT_TRUE(items_read());
        EXPECT_EQ(named.refused(), 0u);
    }
    EXPECT_EQ(file_tag(w.file).items, (std::vector<TagItem>{{"Genre", "Pop"}, {"Title", "东京"}}));
    orvane::set_fallback_charsets({});
}

TEST(TagWriter, KeysTheLayoutCannotHoldAreRefused)
{
    Bytes file = with_tag(ape(16), {{{"Title", "t"}}});
    for (const std::string &key : {std::string(256, 'k'), std::string()}) {
        Written w = write(file, {{key, "v"}});
        EXPECT_FALSE(w.ok) << key.size();
        EXPECT_EQ(w.file, file);
    }
}

// An ID3v2 tag in front may declare a size that reaches past the real
// header, into the tag at the end of a small file. The search then looks
// behind the ID3v2 tag first, finds nothing there, and falls back to the
// header near the start; a new tag whose bytes read as a header behind the
// ID3v2 tag's declared end would become the file's header. Such an edit is
// refused by both writers, and the file is left as it was.
TEST(TagWriter, AnEditNeverChangesWhichHeaderTheReaderFinds)
{
    const Bytes audio = ape(300);
    // The declared end lands on the old tag's header, where the new tag's
    // header and items will stand.
    const uint32_t declared = (uint32_t) audio.size();
    Bytes id3 = {'I', 'D', '3', 4, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7)
        id3.push_back((uint8_t) ((declared >> shift) & 0x7F));
    const Bytes file = with_tag(concat({id3, audio}), {{{"Title", "t"}}});
    ASSERT_EQ(header_at(file), (long) id3.size());

    const std::string header_lookalike = std::string("MAC \x96\x0f", 6) + std::string(40, 'x');
    struct Case {
        const char *writer;
        std::function<gboolean(VFSFile *)> run;
    };
    const Case cases[] = {
        {"dictionary", [&](VFSFile *f) {
             mowgli_dictionary_t *d = make_dict({{"Title", header_lookalike}});
             gboolean ok = api().write_apev2_tag(f, d);
             free_dict(d);
             return ok;
         }},
        {"items", [&](VFSFile *f) {
             APETagItem item = {const_cast<char *>("Title"), 0,
                                (uint8_t *) const_cast<char *>(header_lookalike.data()),
                                (uint32_t) header_lookalike.size()};
             return api().write_apev2_items(f, &item, 1);
         }},
    };
    for (const Case &c : cases) {
        auto bytes = std::make_shared<Bytes>(file);
        VFSFile *f = memory_file(bytes, true);
        EXPECT_FALSE(c.run(f)) << c.writer;
        close_file(f);
        EXPECT_TRUE(*bytes == file) << c.writer;
        EXPECT_EQ(header_at(*bytes), (long) id3.size()) << c.writer;
    }

    // An edit whose bytes read as no header is made as ever.
    Written w = write(file, {{"Title", "new"}});
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.file, with_tag(concat({id3, audio}), {{{"Title", "new"}}}));
}

// A footer may claim any size and any number of items: the reader holds at
// most 64 MiB of a tag and 65,536 items, an edit 24 MiB. Beyond either,
// what it could not hold is not shown, and the writer, which would lose it,
// refuses.
TEST(TagReaderAndWriter, WhatTheReaderHoldsIsBounded)
{
    const Bytes body = ape(100);
    for (size_t extra : {0, 1}) {
        std::vector<TagItem> items(65536 + extra, TagItem{"k", "v"});
        items.back().key = "last";
        const Bytes file = with_tag(body, {items});
        DictView d = read_dict(file);
        EXPECT_EQ(d.entries.count("last"), 1 - extra) << extra;
        EXPECT_EQ(d.entries["k"], "v") << extra;
        Written w = write(file, {{"k", "v"}, {"last", "v"}, {"Title", "new"}});
        EXPECT_EQ(w.ok, !extra) << extra;
        if (extra) {
            EXPECT_TRUE(w.file == file);
        } else {
            EXPECT_EQ(file_tag(w.file).items.size(), 65537u);
        }
    }

    // Shown up to 64 MiB, a text to its first MiB; edited up to 24 MiB, since
    // an edit holds the tag.
    const size_t cap = 64u << 20, edit_cap = 24u << 20, text_cap = 1u << 20;
    for (size_t extra : {0, 1}) {
        // One item filling the tag: 8 bytes of item header, "Big" and its NUL.
        const Bytes file = with_tag(body, {{{"Big", std::string(cap - 12 + extra, 'x')}}});
        DictView d = read_dict(file);
        EXPECT_TRUE(d.present) << extra;
        EXPECT_EQ(d.entries.count("Big"), 1 - extra) << extra;
        EXPECT_EQ(d.entries["Big"], extra ? "" : std::string(text_cap, 'x')) << extra;
        Written w = write(file, {{"Title", "new"}});
        EXPECT_FALSE(w.ok) << extra;
        EXPECT_TRUE(w.file == file);
    }
    for (size_t extra : {0, 1}) {
        const Bytes file = with_tag(body, {{{"Big", std::string(edit_cap - 12 + extra, 'x')}}});
        EXPECT_EQ(read_dict(file).entries["Big"], std::string(text_cap, 'x')) << extra;
        Written w = write(file, {{"Big", std::string(edit_cap - 12 + extra, 'x')}, {"Title", "new"}});
        EXPECT_EQ(w.ok, !extra) << extra;
        if (extra) {
            EXPECT_TRUE(w.file == file);
        } else {
            EXPECT_EQ(file_tag(w.file).items.size(), 2u);
        }
    }
}

TEST(TagReaderAndWriter, CorruptedTagsStayWithinTheirBoundsAndSpareTheAudio)
{
    const Bytes audio = ape_stream(3990, 200);
    std::string binary = "b.png";
    binary += '\0';
    binary += "\x89PNG";
    const Bytes tag = build_tag({{{"Title", "a title"}, {"Cover Art (Front)", binary, 2}, {"Year", "1999"}}});
    const Bytes id3 = id3v1_tag("x");
    for (bool with_id3 : {false, true}) {
        for (size_t at = 0; at < tag.size(); at++) {
            for (uint8_t v : {0x00, 0x7F, 0xFF}) {
                Bytes file = concat({audio, tag});
                file[audio.size() + at] = v;
                if (with_id3)
                    file = concat({file, id3});
                std::string trace = std::to_string(at) + "=" + std::to_string(v) + (with_id3 ? " +id3" : "");

                // Whatever is read was in the file.
                DictView d = read_dict(file);
                for (auto &[key, value] : d.entries)
                    for (const std::string &s : {key, value}) {
                        Bytes b(s.begin(), s.end());
                        EXPECT_NE(std::search(file.begin(), file.end(), b.begin(), b.end()), file.end()) << trace;
                    }

                d.entries["Title"] = "new";
                Written w = write(file, d.entries);
                if (!w.ok) {
                    EXPECT_EQ(w.file, file) << trace;
                    continue;
                }
                ASSERT_GE(w.file.size(), audio.size()) << trace;
                EXPECT_TRUE(std::equal(audio.begin(), audio.end(), w.file.begin())) << trace;
                EXPECT_EQ(read_dict(w.file).entries["Title"], "new") << trace;
                // Behind an APEv2 footer the ID3v1 tag stays last; without
                // one it is data like any other.
                if (with_id3 && std::memcmp(file.data() + file.size() - 160, "APETAGEX", 8) == 0) {
                    EXPECT_TRUE(std::equal(id3.begin(), id3.end(), w.file.end() - 128)) << trace;
                }
            }
        }
    }
}
