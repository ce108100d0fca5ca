// SPDX-License-Identifier: BSD-2-Clause
// The tag reader, the tag writer and the tag update through an allocator
// that fails: afterwards the file is the old one or the new one.
#include "support/apetag.h"
#include "support/failing_allocator.h"

using namespace testing_support;
using failing_allocator::for_every_failing_allocation;

namespace {

// Built once, at the first call, and shared by reference. Each test reaches it before its failing
// loop starts, so no injected failure hits the building of this file.
const Bytes &old_file()
{
    static const Bytes file = [] {
        std::string cover = "front.png";
        cover += '\0';
        // The explicit length of 8 keeps the zero bytes inside the literal; without it the string
        // would end after "PNG". The whole value is 9 + 1 + 8 = 18 bytes: a name, a zero byte,
        // then binary data.
        cover += std::string("\x89PNG\0\0\x01\x02", 8);
        return concat({ape_stream(3990, 300),
                       build_tag({{{"Title", "old"},
                                   {"ARTIST", std::string("one\0two", 7)},
                                   {"Cover Art (Front)", cover, 2},
                                   {"Lyrics", std::string(1000, 'l')},
                                   {"Year", "2008-05-01"}}}),
                       id3v1_tag("id3")});
    }();
    return file;
}

} // namespace

TEST(TagAllocationFailures, TheReaderReturnsNoDictionaryOrAWholeOne)
{
    const DictView expected = read_dict(old_file());
    ASSERT_TRUE(expected.present);
    VFSFile *f = memory_file(old_file());
    mowgli_dictionary_t *dict = nullptr;
    for_every_failing_allocation(
        "parse_apev2_tag", [&] { free_dict(dict); dict = nullptr; },
        [&] { dict = api().parse_apev2_tag(f); },
        [&](long n) {
            if (dict != nullptr) {
                EXPECT_EQ(take_dict(dict).entries, expected.entries) << n;
                dict = nullptr;
            }
        });
    free_dict(dict);
    close_file(f);
}

// The writer and the update, on a file with a tag of binary and multi-value
// items in front of an ID3v1 tag.
struct Rewrite {
    // Shared with the open memory file, so after a call *bytes is what the file now holds.
    std::shared_ptr<Bytes> bytes = std::make_shared<Bytes>();
    VFSFile *f = nullptr;
    gboolean ok = FALSE;
    void prepare()
    {
        if (f)
            close_file(f);
        // A vector of its own, no larger than the old file: the host's write
        // of a longer file allocates, and may fail, too.
        bytes = std::make_shared<Bytes>(old_file());
        f = memory_file(bytes, true);
    }
    // The last prepare() leaves a file open, also when an ASSERT leaves run() early.
    ~Rewrite()
    {
        if (f)
            close_file(f);
    }
    // The first call runs without failures and supplies the new file. Each later run starts from a
    // fresh old file, and its return value picks which of the two the bytes must equal.
    void run(const char *what, const std::function<gboolean(VFSFile *)> &call)
    {
        prepare();
        ok = call(f);
        ASSERT_TRUE(ok) << what;
        const Bytes new_file = *bytes;
        // If both were equal, the comparison below could not tell a write from none.
        ASSERT_NE(new_file, old_file()) << what;
        for_every_failing_allocation(
            what, [&] { prepare(); }, [&] { ok = call(f); },
            [&](long n) { EXPECT_EQ(*bytes, ok ? new_file : old_file()) << what << ", " << n << (ok ? ": TRUE" : ": FALSE"); });
    }
};

TEST(TagAllocationFailures, TheWriterLeavesTheOldFileOrWritesTheNewOne)
{
    mowgli_dictionary_t *d = make_dict({{"Title", "a new title, longer than the old one"}, {"ARTIST", "one"}, {"Cover Art (Front)", "front.png"},
                                        {"Lyrics", std::string(1000, 'l')}, {"Year", "2008-05-01"}});
    Rewrite().run("write_apev2_tag", [&](VFSFile *f) { return api().write_apev2_tag(f, d); });
    free_dict(d);
}

TEST(TagAllocationFailures, TheUpdateLeavesTheOldFileOrWritesTheNewOne)
{
    orvane::TupleRef record(orvane::tuple_new());
    orvane::tuple_associate_string(record.get(), FIELD_TITLE, nullptr, "a new title, longer than the old one");
    orvane::tuple_associate_string(record.get(), FIELD_ARTIST, nullptr, "one");
    orvane::tuple_associate_int(record.get(), FIELD_YEAR, nullptr, 2008);
    Rewrite().run("update_song_tuple", [&](VFSFile *f) { return input()->update_song_tuple(record.get(), f); });
}

TEST(TagAllocationFailures, TheItemReaderReturnsNoItemsOrAllOfThem)
{
    VFSFile *f = memory_file(old_file());
    APETagItem *items = nullptr;
    size_t n = 0;
    ASSERT_TRUE(api().read_apev2_items(f, &items, &n));
    std::vector<std::string> expected;
    for (size_t i = 0; i < n; i++)
        expected.push_back(std::string(items[i].key) + "=" + std::string((const char *) items[i].value, items[i].size));
    api().free_apev2_items(items, n);
    items = nullptr;
    n = 0;
    ASSERT_EQ(expected.size(), 5u);
    gboolean ok = FALSE;
    for_every_failing_allocation(
        "read_apev2_items", [&] { api().free_apev2_items(items, n); items = nullptr; n = 0; },
        [&] { ok = api().read_apev2_items(f, &items, &n); },
        [&](long k) {
            std::vector<std::string> got;
            for (size_t i = 0; i < n; i++)
                got.push_back(std::string(items[i].key) + "=" + std::string((const char *) items[i].value, items[i].size));
            EXPECT_EQ(got, ok ? expected : std::vector<std::string>{}) << k;
        });
    api().free_apev2_items(items, n);
    close_file(f);
}

TEST(TagAllocationFailures, TheItemWriterLeavesTheOldFileOrWritesTheNewOne)
{
    std::string cover = std::string("front.png\0\x89PNG", 14);
    std::vector<APETagItem> items = {
        {const_cast<char *>("Title"), 0, (uint8_t *) const_cast<char *>("a new title, longer than the old one"), 36},
        {const_cast<char *>("Artist"), 0, (uint8_t *) const_cast<char *>("one\0two"), 7},
        {const_cast<char *>("Cover Art (Front)"), APE_ITEM_BINARY, (uint8_t *) &cover[0], (uint32_t) cover.size()},
    };
    Rewrite().run("write_apev2_items", [&](VFSFile *f) { return api().write_apev2_items(f, items.data(), items.size()); });
}
