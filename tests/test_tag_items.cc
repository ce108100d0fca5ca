// SPDX-License-Identifier: BSD-2-Clause
// The tag item by item through the plug-in's exported pair: every item's
// key, flags and bytes as the file holds them, and a tag written from a list
// of items through the same placement and checks as the dictionary writer.
#include "support/apetag.h"

#include <algorithm>

using namespace testing_support;

namespace {

// Passes in-memory files through the plug-in's read_items and write_items and compares what comes
// out with lists and bytes the tests build themselves. The two helpers copy everything the tests
// need before the file is closed, so results can be checked afterwards. kinds() is the shared
// list: it goes in through build_tag or write_items and has to come back equal. Write tests also
// compare the bytes around the tag, and a refused write has to leave the input unchanged.
struct Items {
    bool ok = false;
    std::vector<TagItem> items;
};

Items read_items(const Bytes &file)
{
    Items out;
    VFSFile *f = memory_file(file);
    APETagItem *list = nullptr;
    size_t n = 99;
    out.ok = api().read_apev2_items(f, &list, &n) != FALSE;
    for (size_t i = 0; i < n && list; i++) {
        EXPECT_EQ(list[i].value[list[i].size], 0) << "the value ends in a NUL";
        out.items.push_back({list[i].key, std::string((const char *) list[i].value, list[i].size), list[i].flags});
    }
    if (!out.ok) {
        EXPECT_EQ(n, 0u);
    }
    api().free_apev2_items(list, n);
    close_file(f);
    return out;
}

struct Written {
    gboolean ok;
    Bytes file;
};

Written write_items(const Bytes &file, const std::vector<TagItem> &items)
{
    auto bytes = std::make_shared<Bytes>(file);
    VFSFile *f = memory_file(bytes, true);
    std::vector<APETagItem> list;
    for (const TagItem &i : items)
        list.push_back({const_cast<char *>(i.key.c_str()), i.flags,
                        reinterpret_cast<uint8_t *>(const_cast<char *>(i.value.data())), (uint32_t) i.value.size()});
    gboolean ok = api().write_apev2_items(f, list.data(), list.size());
    close_file(f);
    return {ok, *bytes};
}

// 9 bytes of file name, a NUL and 8 bytes of image data make 18. Without the length the string
// would end at the NUL.
const std::string cover = std::string("front.png\0\x89PNG\r\n\x1a\n", 18);

const std::vector<TagItem> &kinds()
{
    static const std::vector<TagItem> items = {
        {"Title", "one"},
        {"ARTIST", std::string("first\0second", 12)},
        {"Cover Art (Front)", cover, APE_ITEM_BINARY},
        {"Related", "http://example.org/", APE_ITEM_LINK},
        {"Catalog", "fixed", APE_ITEM_READ_ONLY},
        {"Empty", ""},
        {"Lyrics", std::string(300, 'l')},
    };
    return items;
}

} // namespace

TEST(TagItems, EveryItemIsReadAsTheFileHoldsIt)
{
    const Bytes audio = ape_stream(3990, 200);
    // A file without a tag reads as success with an empty list; a tag that cannot be placed reads
    // as failure. In the version 1 case the bytes 63 61 66 E9 00 lose the final NUL and E9 becomes
    // C3 A9, while a NUL inside a value stays.
    struct Case {
        const char *name;
        Bytes file;
        bool ok;
        std::vector<TagItem> items;
    } cases[] = {
        {"kinds, flags, values with NULs, long values, an empty one", concat({audio, build_tag({kinds()})}), true,
         kinds()},
        {"in front of an ID3v1 tag", concat({audio, build_tag({{{"Title", "t"}}}), id3v1_tag("x")}), true,
         {{"Title", "t"}}},
        {"no tag", audio, true, {}},
        {"a footer counting no items", concat({audio, build_tag({{}, 2000, true})}), true, {}},
        {"version 1: values converted, the stored NUL dropped",
         concat({audio, build_tag({{{"Title", std::string("caf\xe9\0", 5)}, {"Note", std::string("a\0b", 3)}}, 1000, false})}),
         true, {{"Title", "caf\xc3\xa9"}, {"Note", std::string("a\0b", 3)}}},
        {"a size reaching before the file: not placed", concat({audio, build_tag({{{"Title", "t"}}, 2000, false, 1u << 30})}),
         false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Items got = read_items(c.file);
        EXPECT_EQ(got.ok, c.ok);
        EXPECT_EQ(got.items, c.items);
    }
}

TEST(TagItems, AListIsWrittenExactlyAndReadsBackTheSame)
{
    const Bytes audio = ape_stream(3990, 200);
    // No tag, an old tag, and an old tag in front of an ID3v1 tag: the audio and the new tag must
    // come out alike.
    for (const Bytes &before : {audio, concat({audio, build_tag({{{"Old", "gone"}}})}),
                                concat({audio, build_tag({{{"Old", "gone"}}}), id3v1_tag("stays")})}) {
        Written w = write_items(before, kinds());
        ASSERT_TRUE(w.ok);
        FileTag t = file_tag(w.file);
        ASSERT_TRUE(t.found);
        EXPECT_EQ(t.version, 2000u);
        EXPECT_TRUE(t.header);
        // The header's flags are the footer's plus 0x20000000, the bit that marks the block as the
        // header.
        EXPECT_EQ(t.header_flags, 0xA0000000u);
        EXPECT_EQ(t.flags, 0x80000000u);
        EXPECT_EQ(t.items, kinds()) << "the items in their order, the empty one too";
        EXPECT_EQ(Bytes(w.file.begin(), w.file.begin() + (long) audio.size()), audio);
        EXPECT_EQ(t.start, audio.size());
        if (before.size() >= 128 && std::string(before.end() - 128, before.end() - 125) == "TAG") {
            EXPECT_EQ(Bytes(w.file.end() - 128, w.file.end()), id3v1_tag("stays"));
        }
        EXPECT_EQ(read_items(w.file).items, kinds());

        // What is read, written back, leaves every byte as it was.
        Written again = write_items(w.file, read_items(w.file).items);
        ASSERT_TRUE(again.ok);
        EXPECT_EQ(again.file, w.file);
    }
}

TEST(TagItems, NoItemsRemoveTheTag)
{
    const Bytes audio = ape_stream(3990, 200);
    Written w = write_items(concat({audio, build_tag({{{"Title", "t"}}})}), {});
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.file, audio);
    w = write_items(audio, {});
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.file, audio);
}

// The refusals the dictionary writer makes are made here too; the file is
// not touched.
TEST(TagItems, RefusedWritesLeaveTheFileAsItWas)
{
    const Bytes audio = ape_stream(3990, 100);
    const Bytes tagged = concat({audio, build_tag({{{"Title", "t"}}})});
    // In the third case the item takes 4 + 4 + 6 + 1 = 15 bytes and the footer 32, so 47 are
    // present; the declared 90 reach 43 bytes into the audio.
    struct Case {
        const char *name;
        Bytes file;
        std::vector<TagItem> items;
    } cases[] = {
        {"an empty key", tagged, {{"", "v"}}},
        {"a key of 256 bytes", tagged, {{std::string(256, 'k'), "v"}}},
        {"a tag whose size reaches into the audio", concat({audio, build_tag({{{"Title", "t"}}, 2000, false, 90u})}),
         {{"Title", "x"}}},
        {"a file the plug-in does not recognise", concat({filler(500), build_tag({{{"Title", "t"}}})}), {{"Title", "x"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Written w = write_items(c.file, c.items);
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.file, c.file);
    }
    // A key of 255 bytes is the longest the layout holds.
    EXPECT_TRUE(write_items(tagged, {{std::string(255, 'k'), "v"}}).ok);
}

// The dictionary writer is a caller of the same path: every item it keeps
// comes back exactly as the item reader gives it (in the dictionary's order;
// the empty one, which the dictionary does not show, kept as well).
TEST(TagItems, TheDictionaryWriterKeepsWhatTheItemReaderShows)
{
    const Bytes file = concat({ape_stream(3990, 200), build_tag({kinds()})});
    auto bytes = std::make_shared<Bytes>(file);
    VFSFile *f = memory_file(bytes, true);
    mowgli_dictionary_t *d = api().parse_apev2_tag(f);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(api().write_apev2_tag(f, d));
    free_dict(d);
    close_file(f);
    auto by_key = [](std::vector<TagItem> v) {
        std::sort(v.begin(), v.end(), [](const TagItem &a, const TagItem &b) { return a.key < b.key; });
        return v;
    };
    EXPECT_EQ(by_key(read_items(*bytes).items), by_key(kinds()));
}
