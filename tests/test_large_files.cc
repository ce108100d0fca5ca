// SPDX-License-Identifier: BSD-2-Clause
// Files beyond 2 GiB. Host file positions are glongs, 32 bits on the
// plug-in's target: there the host's file layer, built without large-file
// support, refuses to open a file longer than a glong can count, and the
// plug-in refuses frames that lie beyond what a glong can reach. On a 64-bit
// build the same files are read. The big files are sparse: nothing is
// written but a header in front and a tag at the end.
#include "support/apetag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

using namespace testing_support;
using orvane::TupleRef;

namespace {

constexpr bool positions_are_32_bits = sizeof(glong) == 4;

// A sparse file of `size` bytes: `front` at its start, `tail` at its end.
// False when the file system would have to store every byte.
bool sparse_file(const std::string &path, uint64_t size, const Bytes &front, const Bytes &tail)
{
    int fd = open64(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return false;
    bool ok = ftruncate64(fd, (off64_t) size) == 0 &&
              pwrite64(fd, front.data(), front.size(), 0) == (ssize_t) front.size() &&
              pwrite64(fd, tail.data(), tail.size(), (off64_t) (size - tail.size())) ==
                  (ssize_t) tail.size();
    struct stat64 st;
    ok = ok && fstat64(fd, &st) == 0 && (uint64_t) st.st_blocks * 512 < (1u << 20);
    close(fd);
    return ok;
}

// The bytes of a file's last n bytes.
Bytes tail_of(const std::string &path, size_t n)
{
    int fd = open64(path.c_str(), O_RDONLY);
    struct stat64 st;
    Bytes b(n);
    if (fd < 0 || fstat64(fd, &st) != 0 || pread64(fd, b.data(), n, st.st_size - (off64_t) n) != (ssize_t) n)
        b.clear();
    if (fd >= 0)
        close(fd);
    return b;
}

uint64_t size_of(const std::string &path)
{
    struct stat64 st;
    return stat64(path.c_str(), &st) == 0 ? (uint64_t) st.st_size : 0;
}

// A memory file whose length the host cannot tell: positions are not
// reported, so the reader has no end of file to check frames against.
class NoLengthBackend : public orvane::FileBackend {
public:
    explicit NoLengthBackend(std::unique_ptr<orvane::FileBackend> inner) : inner_(std::move(inner)) {}
    size_t read(void *buf, size_t n) override { return inner_->read(buf, n); }
    size_t write(const void *buf, size_t n) override { return inner_->write(buf, n); }
    int seek(long offset, int whence) override { return inner_->seek(offset, whence); }
    long tell() override { return -1; }
    bool eof() override { return inner_->eof(); }
    int truncate(long length) override { return inner_->truncate(length); }

private:
    std::unique_ptr<orvane::FileBackend> inner_;
};

// A descriptor-layout stream of two frames, the second at `second`; the
// descriptor's own length and the WAV header's as given.
Bytes two_frames(uint32_t second, uint32_t descriptor = 52, uint32_t wav = 0, uint32_t seektable = 8,
                 uint32_t final_blocks = 100)
{
    ApeHeader h;
    h.descriptorlength = descriptor;
    h.seektablelength = seektable; // two entries are there
    h.wavheaderlength = wav;
    h.audiodatalength = 1000;
    h.blocksperframe = std::max<uint32_t>(4608, final_blocks); // a last frame holds no more
    h.finalframeblocks = final_blocks;
    h.totalframes = 2;
    h.seektable = {84, second}; // entry 0: the first frame, behind the seek table
    Bytes b = ape_header(h);
    b.resize(400, 0x11);
    return b;
}

} // namespace

TEST(LargeFiles, BeyondTwoGiBTheHostRefusesToOpenWhatItsPositionsCannotCount)
{
    const std::string dir = temp_dir();
    const Bytes front = ape_stream(3990, 400);
    const Bytes tag = build_tag({{{"Title", "far"}, {"Catalog", "c"}}});
    const uint64_t limit = (uint64_t) G_MAXINT32;
    for (uint64_t size : {limit, limit + 1, uint64_t(5) << 30}) {
        const std::string path = dir + "/big-" + std::to_string(size) + ".ape";
        if (!sparse_file(path, size, front, tag))
            GTEST_SKIP() << "no sparse files here: a " << size << "-byte file is not made for this test";
        const bool refused = positions_are_32_bits && size > limit;

        errno = 0;
        VFSFile *f = orvane::vfs_fopen(path.c_str(), "r");
        EXPECT_EQ(f == nullptr, refused) << size;
        if (refused) {
            EXPECT_EQ(errno, EOVERFLOW) << size;
        }
        if (f) {
            EXPECT_TRUE(input()->is_our_file_from_vfs((gchar *) path.c_str(), f)) << size;
            close_file(f);
        }

        TupleRef t(input()->get_song_tuple((gchar *) path.c_str()));
        EXPECT_EQ(!t, refused) << size;
        if (t) {
            EXPECT_STREQ(orvane::tuple_get_string(t.get(), FIELD_TITLE, nullptr), "far") << size;
            EXPECT_EQ(orvane::tuple_get_int(t.get(), FIELD_LENGTH, nullptr), 1000) << size;
        }

        // The update opens the file for writing the same way. A shorter tag
        // fits wherever the file could be opened.
        VFSFile *w = orvane::vfs_fopen(path.c_str(), "r+");
        EXPECT_EQ(w == nullptr, refused) << size;
        if (!w)
            continue;
        TupleRef edit(orvane::tuple_new());
        orvane::tuple_associate_string(edit.get(), FIELD_TITLE, nullptr, "x");
        EXPECT_TRUE(input()->update_song_tuple(edit.get(), w)) << size;
        close_file(w);
        const Bytes fresh = build_tag({{{"Catalog", "c"}, {"Title", "x"}}});
        EXPECT_EQ(size_of(path), size - tag.size() + fresh.size()) << size;
        EXPECT_EQ(tail_of(path, fresh.size()), fresh) << size;
    }
}

// A tag that would carry the file past what a glong can count is refused on
// the 32-bit target, and the file keeps its old tag.
TEST(LargeFiles, AnUpdateThatWouldPassTwoGiBLeavesTheOldTag)
{
    const std::string dir = temp_dir();
    const std::string path = dir + "/edge.ape";
    const Bytes tag = build_tag({{{"Title", "t"}}});
    const uint64_t size = (uint64_t) G_MAXINT32 - 10;
    if (!sparse_file(path, size, ape_stream(3990, 400), tag))
        GTEST_SKIP() << "no sparse files here";
    VFSFile *w = orvane::vfs_fopen(path.c_str(), "r+");
    ASSERT_TRUE(w);
    TupleRef edit(orvane::tuple_new());
    orvane::tuple_associate_string(edit.get(), FIELD_TITLE, nullptr, std::string(100, 'l').c_str());
    const gboolean ok = input()->update_song_tuple(edit.get(), w);
    close_file(w);
    const Bytes fresh = build_tag({{{"Title", std::string(100, 'l')}}});
    if (positions_are_32_bits) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(size_of(path), size);
        EXPECT_EQ(tail_of(path, tag.size()), tag);
    } else {
        EXPECT_TRUE(ok);
        EXPECT_EQ(size_of(path), size - tag.size() + fresh.size());
        EXPECT_EQ(tail_of(path, fresh.size()), fresh);
    }
}

// Where the host cannot tell a file's length, only the frames' own limit
// bounds the seek table: a frame of more than 16 MiB (no encoder writes one
// a third that size) is refused rather than read, and with it any frame of
// 2 GiB or more and, on the 32-bit target, any frame past 2 GiB, which a
// position could not reach. The last frame, whose end neither the header
// (no audio length stored) nor the file tells here, is held to the same
// 16 MiB.
TEST(LargeFiles, FramesPastWhatAPositionHoldsAreRefused)
{
    const uint32_t cap = 16u << 20;
    struct Case {
        uint32_t second;    // where the second frame starts
        bool read;
    } cases[] = {
        {84 + cap, true},         // the first frame is 16 MiB
        {84 + cap + 4, false},    // and 4 bytes more
        {0x7FFFF000u, false},     // both frames end below 2 GiB
        {0x80000010u, false},     // the second frame starts past 2 GiB
        {0xFFFFFF00u, false},     // the first frame is 4 GiB long
    };
    for (const Case &c : cases) {
        for (uint32_t final_blocks : {100u, 0x7FFFFFFFu}) {
            VFSFile *f = memory_file(two_frames(c.second, 52, 0, 8, final_blocks));
            orvane::vfs_set_backend(f, std::make_unique<NoLengthBackend>(orvane::vfs_take_backend(f)));
            APEContext probe{};
            EXPECT_EQ(api().ape_read_header(&probe, f, 1), 0) << c.second;
            orvane::vfs_rewind(f);
            APEContext ctx{};
            const int r = api().ape_read_header(&ctx, f, 0);
            EXPECT_EQ(r, c.read ? 0 : -1) << c.second;
            if (r == 0) {
                EXPECT_EQ(ctx.frames[1].pos, (int64_t) c.second) << c.second;
                EXPECT_EQ(ctx.frames[0].size, (int32_t) (c.second - 84)) << c.second;
                EXPECT_EQ(ctx.frames[1].size, (int32_t) cap) << c.second;
                EXPECT_EQ(ctx.max_packet_size, std::max(c.second - 84, (uint32_t) ctx.frames[1].size) + 8) << c.second;
                EXPECT_EQ(ctx.framesinfile, 2u);
            }
            api().ape_read_close(&ctx);
            close_file(f);
        }
    }
}

// Header lengths that no position can hold, or whose sum wraps, would place
// the first frame where it is not: playback refuses them on every target
// (on a 32-bit host the skip past a descriptor of 2 GiB goes nowhere, and the
// header behind the real descriptor would be read as if it were the one).
TEST(LargeFiles, HeaderLengthsPastWhatAPositionHoldsAreRefused)
{
    struct Case {
        const char *what;
        Bytes file;
    } cases[] = {
        {"a descriptor of 2 GiB", two_frames(200, 0x80000034u)},
        {"a WAV header whose length wraps the first frame's offset", two_frames(200, 52, 0xFFFFFFC0u)},
        // Nothing is allocated for it, nor a billion entries read.
        {"a seek table of 4 GiB", two_frames(200, 52, 0, 0xFFFFFFF0u)},
        {"a seek table longer than the file", two_frames(200, 52, 0, 404)},
    };
    for (const Case &c : cases) {
        VFSFile *f = memory_file(c.file);
        APEContext ctx{};
        EXPECT_EQ(api().ape_read_header(&ctx, f, 0), -1) << c.what;
        api().ape_read_close(&ctx);
        close_file(f);
    }
    // The same file with lengths that fit is read.
    VFSFile *f = memory_file(two_frames(200));
    APEContext ctx{};
    EXPECT_EQ(api().ape_read_header(&ctx, f, 0), 0);
    EXPECT_EQ(ctx.firstframe, 84u);
    api().ape_read_close(&ctx);
    close_file(f);
}
