// SPDX-License-Identifier: BSD-2-Clause
// The host's safe update of a file (FileUpdate): what a commit keeps, what
// an update that is not committed puts back, the record that makes that
// possible, finishing an interrupted update on the next open, and the lock.
#include "support/support.h"

#include "../src/host/file_update.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;
using orvane::FileUpdate;

namespace {

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t) (seed + i * 7 + (i >> 8));
    return b;
}

struct stat stat_of(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

std::string record_of(const std::string &path)
{
    std::string dir = path.substr(0, path.rfind('/'));
    return dir + "/.orvane-rollback-" + std::to_string((unsigned long long) stat_of(path).st_ino);
}

long long size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long) st.st_size : -1;
}

Bytes read_through_host(const std::string &path)
{
    VFSFile *f = orvane::vfs_fopen(path.c_str(), "r");
    if (!f)
        return {};
    Bytes b;
    uint8_t buf[4096];
    size_t n;
    while ((n = orvane::vfs_fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    orvane::vfs_fclose(f);
    return b;
}

bool put(VFSFile *f, long at, const Bytes &b)
{
    return orvane::vfs_fseek(f, at, SEEK_SET) == 0 && orvane::vfs_fwrite(b.data(), 1, b.size(), f) == b.size();
}

// Small writes are gathered; a read makes the handle write them out.
void write_out(VFSFile *f)
{
    uint8_t b;
    long at = orvane::vfs_ftell(f);
    orvane::vfs_fseek(f, 0, SEEK_SET);
    orvane::vfs_fread(&b, 1, 1, f);
    orvane::vfs_fseek(f, at, SEEK_SET);
}

// A change as a tag update makes one: cut at `cut`, write `tail` there.
void change(VFSFile *f, long cut, const Bytes &tail)
{
    ASSERT_EQ(orvane::vfs_truncate(f, cut), 0);
    ASSERT_TRUE(put(f, cut, tail));
    ASSERT_EQ(orvane::vfs_truncate(f, cut + (long) tail.size()), 0);
}

const Bytes old_file = pattern(100000, 1);
const Bytes new_tail = pattern(3000, 99);

Bytes changed_file()
{
    return concat({Bytes(old_file.begin(), old_file.begin() + 90000), new_tail});
}

} // namespace

TEST(FileUpdate, ACommitKeepsTheInodeHardLinksAndModeAndLeavesNothingBeside)
{
    const std::string dir = temp_dir(), path = dir + "/a.ape", other = dir + "/b.ape";
    write_file(path, old_file);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    const struct stat before = stat_of(path);
    std::string err;
    {
        auto u = FileUpdate::begin(path, err);
        ASSERT_TRUE(u) << err;
        EXPECT_FALSE(u->changed());
        change(u->file(), 90000, new_tail);
        EXPECT_TRUE(u->changed());
        EXPECT_NE(listing(dir), "a.ape b.ape ") << "no record while the update runs";
        ASSERT_TRUE(u->commit(err)) << err;
        EXPECT_EQ(u->warning(), "");
    }
    EXPECT_EQ(read_file(path), changed_file());
    EXPECT_EQ(read_file(other), changed_file()) << "the hard link does not see the change";
    const struct stat after = stat_of(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(listing(dir), "a.ape b.ape ");
}

TEST(FileUpdate, AnUpdateNotCommittedPutsTheFileBack)
{
    struct Op {
        const char *name;
        void (*apply)(VFSFile *);
    } ops[] = {
        {"cut and a new tail", [](VFSFile *f) { change(f, 90000, new_tail); }},
        {"bytes written in the middle", [](VFSFile *f) { ASSERT_TRUE(put(f, 5000, pattern(700, 3))); }},
        {"bytes written past the end", [](VFSFile *f) { ASSERT_TRUE(put(f, 100500, pattern(900, 4))); }},
        {"cut to nothing", [](VFSFile *f) { ASSERT_EQ(orvane::vfs_truncate(f, 0), 0); }},
        {"made longer", [](VFSFile *f) { ASSERT_EQ(orvane::vfs_truncate(f, 250000), 0); }},
        {"cut, then a write below the cut", [](VFSFile *f) {
             ASSERT_EQ(orvane::vfs_truncate(f, 99000), 0);
             ASSERT_TRUE(put(f, 10, pattern(40000, 5)));
         }},
    };
    for (const Op &op : ops)
        for (bool explicit_rollback : {true, false}) {
            SCOPED_TRACE(std::string(op.name) + (explicit_rollback ? ", rolled back" : ", dropped"));
            const std::string dir = temp_dir(), path = dir + "/a.ape";
            write_file(path, old_file);
            const ino_t ino = stat_of(path).st_ino;
            std::string err;
            {
                auto u = FileUpdate::begin(path, err);
                ASSERT_TRUE(u) << err;
                op.apply(u->file());
                write_out(u->file());
                EXPECT_NE(read_file(path), old_file);
                if (explicit_rollback) {
                    EXPECT_TRUE(u->rollback(err)) << err;
                }
            }
            EXPECT_EQ(read_file(path), old_file);
            EXPECT_EQ(stat_of(path).st_ino, ino);
            EXPECT_EQ(listing(dir), "a.ape ");
        }
}

// Each operation below what the record holds extends it to there first.
TEST(FileUpdate, TheRecordHoldsEverythingFromTheLowestChangeOn)
{
    const std::string dir = temp_dir(), path = dir + "/a.ape";
    write_file(path, old_file);
    const std::string record = record_of(path);
    const long long header = 64, trailer = 4, length = (long long) old_file.size();
    std::string err;
    auto u = FileUpdate::begin(path, err);
    ASSERT_TRUE(u) << err;
    EXPECT_EQ(size_of(record), -1) << "a record before any change";
    // Reading and seeking change nothing.
    uint8_t buf[100];
    orvane::vfs_fseek(u->file(), -100, SEEK_END);
    EXPECT_EQ(orvane::vfs_fread(buf, 1, 100, u->file()), 100u);
    EXPECT_EQ(size_of(record), -1);
    struct Step {
        long at;
        bool truncate;
        long long saved_from;
    } steps[] = {{100500, false, length}, {99000, true, 99000}, {99500, false, 99000},
                 {60000, false, 60000},   {70000, true, 60000}, {0, false, 0}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at);
        if (s.truncate)
            ASSERT_EQ(orvane::vfs_truncate(u->file(), s.at), 0);
        else
            ASSERT_TRUE(put(u->file(), s.at, pattern(30, (uint8_t) s.at)));
        EXPECT_EQ(size_of(record), header + (length - s.saved_from) + trailer);
    }
    ASSERT_TRUE(u->rollback(err)) << err;
    u.reset();
    EXPECT_EQ(read_file(path), old_file);
    EXPECT_EQ(listing(dir), "a.ape ");
}

// A write the disk refuses (here: past RLIMIT_FSIZE, SIGXFSZ ignored), and a
// record that cannot be saved, make the update fail with the file as it was.
TEST(FileUpdate, AWriteOrARecordTheDiskRefusesFailsTheUpdate)
{
    struct Case {
        const char *name;
        long long limit;
        long cut;
        const char *says;
    } cases[] = {
        {"the new tail does not fit", (long long) old_file.size() + 100, 90000, "File too large"},
        {"the record does not fit", 50000, 0, "cannot save the rollback record"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir(), path = dir + "/a.ape";
        write_file(path, old_file);
        std::string err;
        auto u = FileUpdate::begin(path, err);
        ASSERT_TRUE(u) << err;
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit limit = saved;
        limit.rlim_cur = (rlim_t) c.limit;
        auto old_handler = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        orvane::vfs_truncate(u->file(), c.cut);
        put(u->file(), c.cut, pattern(20000, 9));
        orvane::vfs_truncate(u->file(), c.cut + 20000);
        bool ok = u->commit(err);
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old_handler);
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        u.reset();
        EXPECT_EQ(read_file(path), old_file);
        EXPECT_EQ(listing(dir), "a.ape ");
    }
}

// What an update that was killed leaves (the record, the file half
// changed), made here by putting both back after the update has ended. The
// next open, through any name that leads to the file, finishes it.
TEST(FileUpdate, AnInterruptedUpdateIsPutBackOnTheNextOpen)
{
    for (const char *through : {"the path", "a symbolic link in another folder", "an update"}) {
        SCOPED_TRACE(through);
        const std::string dir = temp_dir(), path = dir + "/a.ape";
        write_file(path, old_file);
        const std::string record = record_of(path);
        Bytes torn, saved;
        std::string err;
        {
            auto u = FileUpdate::begin(path, err);
            ASSERT_TRUE(u) << err;
            ASSERT_EQ(orvane::vfs_truncate(u->file(), 90000), 0);
            ASSERT_TRUE(put(u->file(), 90000, Bytes(new_tail.begin(), new_tail.begin() + 1000)));
            write_out(u->file());
            torn = read_file(path);
            saved = read_file(record);
        }
        ASSERT_EQ(torn.size(), 91000u);
        // The crash: the file half changed, in place, and the record beside it.
        {
            int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, torn.data(), torn.size()), (ssize_t) torn.size());
            close(fd);
        }
        write_file(record, saved);

        if (std::string(through) == "the path") {
            EXPECT_EQ(read_through_host(path), old_file);
        } else if (std::string(through) == "an update") {
            auto u = FileUpdate::begin(path, err);
            ASSERT_TRUE(u) << err;
        } else {
            const std::string elsewhere = temp_dir() + "/link.ape";
            ASSERT_EQ(symlink(path.c_str(), elsewhere.c_str()), 0);
            EXPECT_EQ(read_through_host(elsewhere), old_file);
        }
        EXPECT_EQ(read_file(path), old_file);
        EXPECT_EQ(listing(dir), "a.ape ");
    }
}

// A record that is damaged, half written (".new"), or another file's is no
// record of this file: it is removed and the file is left as it is.
TEST(FileUpdate, ARecordThatIsNotThisFilesIsDroppedAndTheFileLeftAlone)
{
    const std::string dir = temp_dir(), path = dir + "/a.ape", other = dir + "/b.ape";
    write_file(path, old_file);
    write_file(other, pattern(100000, 50));
    // A whole, valid record of b.ape, taken while an update of it runs.
    Bytes valid;
    {
        std::string err;
        auto u = FileUpdate::begin(other, err);
        ASSERT_TRUE(u) << err;
        ASSERT_EQ(orvane::vfs_truncate(u->file(), 1000), 0);
        valid = read_file(record_of(other));
    }
    ASSERT_EQ(valid.size(), 64u + 99000u + 4u);
    Bytes damaged = valid;
    damaged[64 + 500] ^= 1;
    Bytes short_one(valid.begin(), valid.end() - 1);
    struct Case {
        const char *name;
        Bytes record;
        bool as_new;
    } cases[] = {
        {"another file's record", valid, false},
        {"a damaged record", damaged, false},
        {"a record cut short", short_one, false},
        {"a record never finished", valid, true},
        {"noise", pattern(300, 1), false},
        {"empty", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string record = record_of(path) + (c.as_new ? ".new" : "");
        write_file(record, c.record);
        EXPECT_EQ(read_through_host(path), old_file);
        EXPECT_EQ(read_file(path), old_file);
        EXPECT_EQ(listing(dir), "a.ape b.ape ");
    }
}

TEST(FileUpdate, ASecondUpdateWaitsForTheFirst)
{
    const std::string path = temp_dir() + "/a.ape";
    write_file(path, old_file);
    std::string err;
    auto first = FileUpdate::begin(path, err);
    ASSERT_TRUE(first) << err;
    change(first->file(), 90000, new_tail);
    EXPECT_FALSE(FileUpdate::begin(path, err, 200));
    EXPECT_EQ(err, path + ": another program is updating it (waited 0.2 s)");
    // This program's own reading of the file does not wait, and sees the
    // update under way.
    orvane::set_open_wait(60000);
    EXPECT_EQ(read_through_host(path), changed_file());
    ASSERT_TRUE(first->commit(err)) << err;
    first.reset();
    auto second = FileUpdate::begin(path, err, 200);
    ASSERT_TRUE(second) << err;
    orvane::set_open_wait(10000);
}

TEST(FileUpdate, OnlyRegularLocalFiles)
{
    std::string err;
    const std::string dir = temp_dir();
    for (const std::string &name : {dir + "/none.ape", dir, std::string("/dev/null"), std::string("http://x/y.ape")}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(FileUpdate::begin(name, err, 100));
        EXPECT_NE(err.find(name), std::string::npos) << err;
    }
}
