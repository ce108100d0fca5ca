// The tag reader, the tag writer and the tag update through an allocator
// that fails. This program replaces operator new: inside a call under test
// its nth allocation throws std::bad_alloc, for n = 1, 2, ... until the call
// makes fewer than n. The plug-in is called from C, so no exception may
// leave it: a failure is its documented result (null, FALSE), and the file
// is afterwards the old one or the new one.
#include "support/apetag.h"

#include <climits>
#include <cstdlib>
#include <functional>
#include <new>

namespace {

// Allocations left before one fails; negative: none fails.
long countdown = -1;
bool failed_one = false;
long made = 0;

void *allocate(std::size_t n)
{
    if (countdown >= 0) {
        made++;
        if (countdown-- == 0) {
            failed_one = true;
            throw std::bad_alloc();
        }
    }
    void *p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

void *operator new(std::size_t n) { return allocate(n); }
void *operator new[](std::size_t n) { return allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

using namespace testing_support;

namespace {

struct Attempt {
    bool failed;      // the nth allocation was made, and failed
    bool threw;       // an exception came out of the plug-in
    long allocations; // made inside the call
};

// Runs the call with its nth allocation failing (n 0: none fails).
Attempt attempt(long n, const std::function<void()> &call)
{
    failed_one = false;
    made = 0;
    countdown = n > 0 ? n - 1 : LONG_MAX;
    bool threw = false;
    try {
        call();
    } catch (...) {
        threw = true;
    }
    countdown = -1;
    return {failed_one, threw, made};
}

const Bytes &old_file()
{
    static const Bytes file = [] {
        std::string cover = "front.png";
        cover += '\0';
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

// Every n from 1 until the call makes fewer allocations. `prepare` runs
// before each call and `check` after each that failed, both outside the
// window in which allocations are counted.
void for_every_failing_allocation(const char *what, const std::function<void()> &prepare,
                                  const std::function<void()> &call, const std::function<void(long)> &check)
{
    prepare();
    const Attempt clean = attempt(0, call);
    ASSERT_FALSE(clean.threw) << what;
    // Otherwise this program's operator new does not see the module's.
    ASSERT_GT(clean.allocations, 5) << what;
    long n = 1;
    for (;; n++) {
        prepare();
        const Attempt a = attempt(n, call);
        EXPECT_FALSE(a.threw) << what << ": allocation " << n << " of " << clean.allocations;
        if (!a.failed)
            break;
        check(n);
    }
    EXPECT_GT(n, clean.allocations) << what;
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
        [&] { dict = api().parse_tag(f); },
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
    ~Rewrite()
    {
        if (f)
            close_file(f);
    }
    void run(const char *what, const std::function<gboolean(VFSFile *)> &call)
    {
        prepare();
        ok = call(f);
        ASSERT_TRUE(ok) << what;
        const Bytes new_file = *bytes;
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
    Rewrite().run("write_apev2_tag", [&](VFSFile *f) { return api().write_tag(f, d); });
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
    ASSERT_TRUE(api().read_items(f, &items, &n));
    std::vector<std::string> expected;
    for (size_t i = 0; i < n; i++)
        expected.push_back(std::string(items[i].key) + "=" + std::string((const char *) items[i].value, items[i].size));
    api().free_items(items, n);
    items = nullptr;
    n = 0;
    ASSERT_EQ(expected.size(), 5u);
    gboolean ok = FALSE;
    for_every_failing_allocation(
        "read_apev2_items", [&] { api().free_items(items, n); items = nullptr; n = 0; },
        [&] { ok = api().read_items(f, &items, &n); },
        [&](long k) {
            std::vector<std::string> got;
            for (size_t i = 0; i < n; i++)
                got.push_back(std::string(items[i].key) + "=" + std::string((const char *) items[i].value, items[i].size));
            EXPECT_EQ(got, ok ? expected : std::vector<std::string>{}) << k;
        });
    api().free_items(items, n);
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
    Rewrite().run("write_apev2_items", [&](VFSFile *f) { return api().write_items(f, items.data(), items.size()); });
}
