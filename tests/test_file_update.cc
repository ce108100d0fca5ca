// SPDX-License-Identifier: BSD-2-Clause
// The host's safe update of a file (FileUpdate): what a commit keeps, that
// nothing reaches the file before the commit, the record the commit writes
// first, what a commit killed at each of its steps leaves and how it is put
// back (by the next update or recover_file, never by a reader), what is and
// is not taken for a record, the rollback folder, and the lock.
#include "support/support.h"

#include "../src/host/file_update.h"

#include <csignal>
#include <cstring>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;
using orvane::FileUpdate;

namespace {

// Makes test bytes that depend on the seed and the offset. i * 7 alone would repeat after 256
// bytes; adding i >> 8 raises each 256-byte block by one over the block before, so data put back
// at a wrong offset shows up. With seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is 2 (1 + 1792 +
// 1, modulo 256).
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t) (seed + i * 7 + (i >> 8));
    return b;
}

struct stat stat_of(const std::string &path)
{
    // Zeroed first, so a file that cannot be read gives inode 0 and size 0 rather than leftover
    // memory.
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

// Reads by way of the host's open, which is what finishes an interrupted update; read_file is used
// where the bytes on disk are to be checked instead. A failed open gives no bytes, which the
// comparisons with old_file then catch.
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

Bytes read_handle(VFSFile *f)
{
    orvane::vfs_fseek(f, 0, SEEK_SET);
    Bytes b;
    uint8_t buf[4096];
    size_t n;
    while ((n = orvane::vfs_fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    return b;
}

// True only if the seek and the whole write were accepted. As small writes are gathered, that does
// not mean that the bytes are in the file yet.
bool put(VFSFile *f, long at, const Bytes &b)
{
    return orvane::vfs_fseek(f, at, SEEK_SET) == 0 && orvane::vfs_fwrite(b.data(), 1, b.size(), f) == b.size();
}

// A change as a tag update makes one: cut at `cut`, write `tail` there.
void change(VFSFile *f, long cut, const Bytes &tail)
{
    // A failed ASSERT here returns from this helper only; the test that called it goes on.
    ASSERT_EQ(orvane::vfs_truncate(f, cut), 0);
    ASSERT_TRUE(put(f, cut, tail));
    // The write already ends at this length, so this cut removes nothing: with cut 90000 and a
    // tail of 3000 bytes it is 93000.
    ASSERT_EQ(orvane::vfs_truncate(f, cut + (long) tail.size()), 0);
}

const Bytes old_file = pattern(100000, 1);
const Bytes new_tail = pattern(3000, 99);

Bytes changed_file()
{
    return concat({Bytes(old_file.begin(), old_file.begin() + 90000), new_tail});
}

// The changes of the table, by the names update_child knows them by too.
struct Op {
    const char *name;
    long lowest; // the lowest byte it changes
    void (*apply)(VFSFile *);
};
const Op ops[] = {
    {"tail", 90000, [](VFSFile *f) { change(f, 90000, new_tail); }},
    {"middle", 5000, [](VFSFile *f) { ASSERT_TRUE(put(f, 5000, pattern(700, 3))); }},
    {"past", 100000, [](VFSFile *f) { ASSERT_TRUE(put(f, 100500, pattern(900, 4))); }},
    {"nothing", 0, [](VFSFile *f) { ASSERT_EQ(orvane::vfs_truncate(f, 0), 0); }},
    {"longer", 100000, [](VFSFile *f) { ASSERT_EQ(orvane::vfs_truncate(f, 250000), 0); }},
    {"below", 10, [](VFSFile *f) {
         ASSERT_EQ(orvane::vfs_truncate(f, 99000), 0);
         ASSERT_TRUE(put(f, 10, pattern(40000, 5)));
     }},
};

// What the change makes of the old file, worked out on a file in memory.
Bytes model(const Op &op)
{
    auto bytes = std::make_shared<Bytes>(old_file);
    VFSFile *f = memory_file(bytes, true);
    op.apply(f);
    close_file(f);
    return *bytes;
}

// The rollback records and half records in the folder.
std::string records_left()
{
    std::string out;
    for (const std::string &n : names_in(rollback_dir()))
        if (n.find(".rec") != std::string::npos)
            out += n + " ";
    return out;
}

// A record's numbers, read from its bytes.
uint64_t le(const Bytes &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | b.at(at + (size_t) i);
    return v;
}

RunResult run_child(const std::string &path, const std::string &op, const std::vector<std::string> &env = {})
{
    RunOptions o;
    o.argv = {bin("update_child"), path, op};
    o.env = env;
    o.timeout_seconds = 60;
    return run_with(o);
}

bool exists(const std::string &path)
{
    // 64 bits: a planted record may be past what a 32-bit off_t holds.
    struct stat64 st;
    return lstat64(path.c_str(), &st) == 0;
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
        EXPECT_EQ(read_handle(u->file()), changed_file()) << "the update does not read its own change";
        EXPECT_EQ(read_file(path), old_file) << "a change reached the file before the commit";
        EXPECT_EQ(records_left(), "") << "a record before the commit";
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
    EXPECT_EQ(listing(dir), "a.ape b.ape ") << "something was left beside the file";
    EXPECT_EQ(records_left(), "");
}

// Until the commit nothing reaches the file; dropped or rolled back, the
// update leaves it as it was; committed, exactly as the change makes it.
TEST(FileUpdate, AnUpdateNotCommittedPutsTheFileBack)
{
    for (const Op &op : ops)
        for (const char *end : {"rolled back", "dropped", "committed"}) {
            SCOPED_TRACE(std::string(op.name) + ", " + end);
            const std::string dir = temp_dir(), path = dir + "/a.ape";
            write_file(path, old_file);
            const ino_t ino = stat_of(path).st_ino;
            const Bytes expected = model(op);
            ASSERT_NE(expected, old_file);
            std::string err;
            {
                auto u = FileUpdate::begin(path, err);
                ASSERT_TRUE(u) << err;
                op.apply(u->file());
                EXPECT_EQ(read_handle(u->file()), expected);
                EXPECT_EQ(read_file(path), old_file);
                if (std::string(end) == "rolled back") {
                    EXPECT_TRUE(u->rollback(err)) << err;
                } else if (std::string(end) == "committed") {
                    ASSERT_TRUE(u->commit(err)) << err;
                }
            }
            EXPECT_EQ(read_file(path), std::string(end) == "committed" ? expected : old_file);
            EXPECT_EQ(stat_of(path).st_ino, ino);
            EXPECT_EQ(listing(dir), "a.ape ");
            EXPECT_EQ(records_left(), "");
        }
}

// The record holds the bytes from the lowest change on, old and new, and is
// on disk before the file is touched: a commit stopped at its first write
// into the file leaves it whole, and the file still old.
TEST(FileUpdate, TheRecordHoldsEverythingFromTheLowestChangeOn)
{
    // Reads and seeks change nothing, and every change is read back at once.
    {
        const std::string path = temp_dir() + "/a.ape";
        write_file(path, old_file);
        std::string err;
        auto u = FileUpdate::begin(path, err);
        ASSERT_TRUE(u) << err;
        auto mem = std::make_shared<Bytes>(old_file);
        VFSFile *m = memory_file(mem, true);
        struct Step {
            long at;
            bool truncate;
        } steps[] = {{100500, false}, {99000, true}, {99500, false}, {60000, false}, {70000, true}, {0, false}};
        for (const Step &s : steps) {
            SCOPED_TRACE(s.at);
            for (VFSFile *f : {u->file(), m}) {
                if (s.truncate)
                    ASSERT_EQ(orvane::vfs_truncate(f, s.at), 0);
                else
                    ASSERT_TRUE(put(f, s.at, pattern(30, (uint8_t) s.at)));
            }
            EXPECT_EQ(read_handle(u->file()), *mem);
            EXPECT_EQ(read_file(path), old_file);
            EXPECT_EQ(records_left(), "");
        }
        close_file(m);
        ASSERT_TRUE(u->commit(err)) << err;
        u.reset();
        EXPECT_EQ(read_file(path), *mem);
    }
    for (const Op &op : ops) {
        SCOPED_TRACE(op.name);
        const std::string dir = temp_dir(), path = dir + "/a.ape";
        write_file(path, old_file);
        const Bytes fresh = model(op);
        // The first write into the file, or its cut where nothing is written.
        const char *first = fresh.size() > (size_t) op.lowest ? "pwrite" : "ftruncate";
        RunResult r = run_child(path, op.name, fault_env("kill", 1, dir + "/mark", first));
        ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
        EXPECT_EQ(read_file(path), old_file) << "the file was touched before its record was whole";
        const std::string record = pending_record(path);
        ASSERT_NE(record, "") << "no record in place: " << records_left();
        const Bytes rec = read_file(record);
        ASSERT_GE(rec.size(), 248u);
        EXPECT_EQ(std::string(rec.begin(), rec.begin() + 8), "ORVRBCK2");
        const size_t header = (size_t) le(rec, 8, 4);
        const uint64_t cut = le(rec, 112, 8), old_len = le(rec, 120, 8), new_len = le(rec, 128, 8);
        EXPECT_EQ(cut, (uint64_t) op.lowest);
        EXPECT_EQ(old_len, old_file.size());
        EXPECT_EQ(new_len, fresh.size());
        ASSERT_EQ(rec.size(), header + (old_len - cut) + (new_len - cut) + 4);
        EXPECT_TRUE(std::equal(old_file.begin() + (long) cut, old_file.end(), rec.begin() + (long) header))
            << "the old bytes are not what the file held";
        EXPECT_TRUE(std::equal(fresh.begin() + (long) cut, fresh.end(), rec.begin() + (long) (header + old_len - cut)))
            << "the new bytes are not what the update wrote";
        // A file wholly the old one gets no write: the record is dropped.
        std::string said;
        EXPECT_EQ(orvane::recover_file(path, false, said), orvane::Recovery::Dropped) << said;
        EXPECT_EQ(read_file(path), old_file);
        EXPECT_EQ(records_left(), "");
    }
}

// A write the disk refuses (here: past RLIMIT_FSIZE, SIGXFSZ ignored), and a
// record that cannot be saved, make the update fail with the file as it was,
// saying the system's reason.
TEST(FileUpdate, AWriteOrARecordTheDiskRefusesFailsTheUpdate)
{
    struct Case {
        const char *name;
        long long limit;
        long cut;
        const char *says;
    } cases[] = {
        {"the new tail does not fit", (long long) old_file.size() + 100, 90000, "cannot write: File too large"},
        {"the record does not fit", 50000, 0, "cannot write its rollback record"},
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
        orvane::vfs_truncate(u->file(), c.cut);
        put(u->file(), c.cut, pattern(20000, 9));
        orvane::vfs_truncate(u->file(), c.cut + 20000);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        bool ok = u->commit(err);
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old_handler);
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find("File too large"), std::string::npos) << err;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        u.reset();
        EXPECT_EQ(read_file(path), old_file);
        EXPECT_EQ(listing(dir), "a.ape ");
        EXPECT_EQ(records_left(), "");
    }
}

// A commit killed at each of its steps, for every change of the table: a
// reader sees the old file or the new one and writes nothing; the next
// update, or recover_file through any name that leads to the file, leaves
// the old one (the new one when the file was already wholly new), and
// recover_file forward the new one; nothing is left.
TEST(FileUpdate, AnInterruptedUpdateIsPutBackOnTheNextOpen)
{
    int between = 0, runs = 0;
    for (const Op &op : ops) {
        const Bytes fresh = model(op);
        for (const char *through : {"the path", "a symbolic link in another folder", "an update", "forward"}) {
            SCOPED_TRACE(std::string(op.name) + ", through " + through);
            long n = 1;
            for (;; n++) {
                ASSERT_LT(n, 40) << "the commit never got through";
                const std::string dir = temp_dir(), path = dir + "/a.ape", mark = dir + "/mark";
                write_file(path, old_file);
                RunResult r = run_child(path, op.name, fault_env("kill", n, mark));
                if (!exists(mark)) {
                    ASSERT_EQ(r.status, 0) << r.err;
                    EXPECT_EQ(read_file(path), fresh);
                    EXPECT_EQ(records_left(), "");
                    break;
                }
                runs++;
                ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
                const Bytes torn = read_file(path);
                const struct stat before = stat_of(path);
                const bool was_between = torn != old_file && torn != fresh;
                between += was_between;
                const Bytes seen = read_through_host(path);
                EXPECT_TRUE(seen == old_file || seen == fresh) << "call " << n << ": a reader saw neither";
                if (was_between) {
                    EXPECT_EQ(seen, old_file) << "call " << n;
                }
                EXPECT_EQ(read_file(path), torn) << "call " << n << ": a reader wrote";
                EXPECT_EQ(stat_of(path).st_mtim.tv_nsec, before.st_mtim.tv_nsec);
                std::string said, err;
                const std::string t = through;
                if (t == "an update") {
                    auto u = FileUpdate::begin(path, err);
                    ASSERT_TRUE(u) << err;
                } else if (t == "a symbolic link in another folder") {
                    const std::string elsewhere = temp_dir() + "/link.ape";
                    ASSERT_EQ(symlink(path.c_str(), elsewhere.c_str()), 0);
                    orvane::recover_file(elsewhere, false, said);
                } else {
                    orvane::recover_file(path, t == "forward", said);
                }
                const Bytes after = read_file(path);
                if (t == "forward") {
                    EXPECT_TRUE(after == fresh || (after == old_file && torn == old_file)) << "call " << n << said;
                } else if (was_between) {
                    EXPECT_EQ(after, old_file) << "call " << n << ": " << said;
                } else {
                    EXPECT_EQ(after, torn) << "call " << n << ": a whole file was written: " << said;
                }
                EXPECT_EQ(listing(dir), "a.ape mark ");
                EXPECT_EQ(records_left(), "") << "call " << n;
            }
            EXPECT_GE(n - 1, 6) << "fewer steps than a commit makes: is the shim loaded?";
        }
    }
    EXPECT_GT(between, 0) << "no kill left the file between old and new";
    printf("%d killed commits, %d of them left the file between old and new\n", runs, between);
}

// What is planted or left under a file's record name: a record that is not
// whole or names another file is this user's own and stale: readers leave
// it, the next update drops it. One that is not this user's own regular
// file (a link, a FIFO, a hard link, another owner's, writable by others, a
// sparse terabyte) is never read, never applied, never removed; readers go
// on at once, and an update is refused naming it.
TEST(FileUpdate, ARecordThatIsNotThisFilesIsDroppedAndTheFileLeftAlone)
{
    const std::string dir = temp_dir(), path = dir + "/a.ape", other = dir + "/b.ape";
    write_file(other, pattern(100000, 50));
    // A whole, real record of b.ape, from a commit killed at its first write
    // into b.ape.
    RunResult r = run_child(other, "tail", fault_env("kill", 1, dir + "/mark", "pwrite"));
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
    const std::string other_record = pending_record(other);
    ASSERT_NE(other_record, "");
    const Bytes valid = read_file(other_record);
    Bytes damaged = valid;
    damaged[damaged.size() - 500] ^= 1;
    const Bytes short_one(valid.begin(), valid.end() - 1);
    unlink(other_record.c_str());
    unlink((dir + "/mark").c_str());

    enum Kind { Stale, Foreign };
    struct Case {
        const char *name;
        Kind kind;
        std::function<void(const std::string &)> plant;
    } cases[] = {
        {"another file's record", Stale, [&](const std::string &rec) { write_file(rec, valid); }},
        {"a damaged record", Stale, [&](const std::string &rec) { write_file(rec, damaged); }},
        {"a record cut short", Stale, [&](const std::string &rec) { write_file(rec, short_one); }},
        {"noise", Stale, [&](const std::string &rec) { write_file(rec, pattern(300, 1)); }},
        {"empty", Stale, [&](const std::string &rec) { write_file(rec, {}); }},
        {"a symbolic link", Foreign,
         [&](const std::string &rec) {
             write_file(dir + "/elsewhere", valid);
             ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), rec.c_str()), 0);
         }},
        {"a FIFO", Foreign, [&](const std::string &rec) { ASSERT_EQ(mkfifo(rec.c_str(), 0600), 0); }},
        {"a hard link", Foreign,
         [&](const std::string &rec) {
             write_file(dir + "/linked", valid);
             ASSERT_EQ(link((dir + "/linked").c_str(), rec.c_str()), 0);
         }},
        {"writable by others", Foreign,
         [&](const std::string &rec) {
             write_file(rec, valid);
             ASSERT_EQ(chmod(rec.c_str(), 0666), 0);
         }},
        {"another user's", Foreign,
         [&](const std::string &rec) {
             write_file(rec, valid);
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(rec.c_str(), 4242, 4242), 0);
             }
         }},
        {"a sparse terabyte", Foreign,
         [&](const std::string &rec) {
             int fd = open(rec.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate64(fd, (off64_t) 1 << 40), 0);
             close(fd);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's" && geteuid() != 0) {
            printf("not root: a record of another user's is not made\n");
            continue;
        }
        write_file(path, old_file);
        ASSERT_EQ(records_left(), "");
        const std::string record = orvane::record_path_of(path);
        ASSERT_NE(record, "");
        c.plant(record);
        const struct stat before = stat_of(path);
        EXPECT_EQ(read_through_host(path), old_file);
        EXPECT_EQ(read_file(path), old_file);
        EXPECT_EQ(stat_of(path).st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        std::string err;
        auto u = FileUpdate::begin(path, err, 2000);
        if (c.kind == Stale) {
            EXPECT_TRUE(u) << err;
            EXPECT_FALSE(exists(record)) << "a stale record of this user's was not dropped";
        } else {
            EXPECT_FALSE(u);
            EXPECT_NE(err.find(record), std::string::npos) << err;
            EXPECT_NE(err.find("not a rollback record to trust"), std::string::npos) << err;
            EXPECT_TRUE(exists(record)) << "a record not this user's own was removed";
            unlink(record.c_str());
        }
        u.reset();
        EXPECT_EQ(read_file(path), old_file);
        unlink((dir + "/elsewhere").c_str());
        unlink((dir + "/linked").c_str());
        EXPECT_EQ(records_left(), "");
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
    // file as it is until the commit.
    orvane::set_open_wait(60000);
    EXPECT_EQ(read_through_host(path), old_file);
    ASSERT_TRUE(first->commit(err)) << err;
    first.reset();
    EXPECT_EQ(read_through_host(path), changed_file());
    auto second = FileUpdate::begin(path, err, 200);
    ASSERT_TRUE(second) << err;
    orvane::set_open_wait(10000);
}

TEST(FileUpdate, OnlyRegularLocalFiles)
{
    std::string err;
    const std::string dir = temp_dir();
    // A missing file, a folder, a device and a web address: begin must refuse each, with a message
    // that names it.
    for (const std::string &name : {dir + "/none.ape", dir, std::string("/dev/null"), std::string("http://x/y.ape")}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(FileUpdate::begin(name, err, 100));
        EXPECT_NE(err.find(name), std::string::npos) << err;
    }
}

// The rollback folder: made 0700 where missing; refused where it, or a
// folder above it, could be changed by another user, or is a link; a
// folder of another user's (XDG_STATE_HOME kept by sudo) is passed over for
// the passwd entry's home.
TEST(FileUpdate, TheRollbackFolderIsTheUsersOwnOrNone)
{
    const std::string saved = state_home();
    const std::string path = temp_dir() + "/a.ape";
    write_file(path, old_file);
    struct Case {
        const char *name;
        std::function<std::string(const std::string &)> make; // the state home
        const char *refused;                                    // or null
    } cases[] = {
        {"made where missing", [](const std::string &d) { return d + "/state"; }, nullptr},
        {"group-writable",
         [](const std::string &d) {
             const std::string s = d + "/s";
             mkdir(s.c_str(), 0700);
             mkdir((s + "/orvane").c_str(), 0700);
             mkdir((s + "/orvane/rollback").c_str(), 0770);
             chmod((s + "/orvane/rollback").c_str(), 0770);
             return s;
         },
         "is writable by other users"},
        {"writable by others above",
         [](const std::string &d) {
             mkdir((d + "/open").c_str(), 0777);
             chmod((d + "/open").c_str(), 0777);
             return d + "/open/state";
         },
         "is writable by other users"},
        {"a symbolic link on the way",
         [](const std::string &d) {
             mkdir((d + "/real").c_str(), 0700);
             symlink((d + "/real").c_str(), (d + "/link").c_str());
             return d + "/link/state";
         },
         "is not a folder (a link or a file)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = c.make(temp_dir());
        setenv("XDG_STATE_HOME", home.c_str(), 1);
        std::string err;
        auto u = FileUpdate::begin(path, err, 100);
        if (c.refused) {
            EXPECT_FALSE(u);
            EXPECT_NE(err.find(c.refused), std::string::npos) << err;
            EXPECT_NE(err.find(path), std::string::npos) << err;
        } else {
            ASSERT_TRUE(u) << err;
            change(u->file(), 90000, new_tail);
            EXPECT_TRUE(u->commit(err)) << err;
            struct stat st;
            ASSERT_EQ(stat((home + "/orvane/rollback").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            write_file(path, old_file);
        }
    }
    if (geteuid() == 0) {
        const std::string home = temp_dir() + "/theirs";
        mkdir(home.c_str(), 0700);
        ASSERT_EQ(chown(home.c_str(), 4242, 4242), 0);
        setenv("XDG_STATE_HOME", home.c_str(), 1);
        std::string reason;
        const std::string folder = orvane::rollback_folder(false, reason);
        EXPECT_EQ(folder.find(home), std::string::npos) << "another user's folder was taken: " << folder;
    }
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
}

// A home that is full, or read-only, while the music's disk has room: the
// edit is refused, saying exactly why, and the file is untouched.
TEST(FileUpdate, AFullOrReadOnlyHomeRefusesTheEditSayingWhy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: no small file system can be mounted as the home";
    const std::string saved = state_home();
    const std::string home = temp_dir() + "/home";
    mkdir(home.c_str(), 0700);
    if (mount("tmpfs", home.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    setenv("XDG_STATE_HOME", home.c_str(), 1);
    const std::string path = temp_dir() + "/a.ape";
    write_file(path, old_file);
    {
        SCOPED_TRACE("full");
        write_file(home + "/filler", Bytes(60 << 10, 1));
        int fd = open((home + "/more").c_str(), O_WRONLY | O_CREAT, 0600);
        Bytes chunk(4096, 2);
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        close(fd);
        std::string err;
        auto u = FileUpdate::begin(path, err);
        if (u) {
            change(u->file(), 90000, new_tail);
            EXPECT_FALSE(u->commit(err));
        }
        EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        u.reset();
        EXPECT_EQ(read_file(path), old_file);
    }
    {
        SCOPED_TRACE("read-only");
        unlink((home + "/filler").c_str());
        unlink((home + "/more").c_str());
        ASSERT_EQ(system(("rm -rf '" + home + "/orvane'").c_str()), 0);
        ASSERT_EQ(mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k,mode=0700"), 0)
            << strerror(errno);
        std::string err;
        EXPECT_FALSE(FileUpdate::begin(path, err));
        EXPECT_NE(err.find("Read-only file system"), std::string::npos) << err;
        EXPECT_EQ(read_file(path), old_file);
    }
    umount2(home.c_str(), MNT_DETACH);
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
}

namespace {

uint32_t crc32_of(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

void put_le(Bytes &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        b.at(at + (size_t) i) = (uint8_t) (v >> (8 * i));
}

// A process's start time in clock ticks since boot (field 22 of its stat).
uint64_t start_time_of(pid_t pid)
{
    const Bytes stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::string s(stat.begin(), stat.end());
    size_t at = s.rfind(')') + 2;
    for (int field = 3; field < 22; field++)
        at = s.find(' ', at) + 1;
    return std::stoull(s.substr(at));
}

} // namespace

// Who made a record counts only for when it is applied: an edit made on
// another machine (a folder shared over the network) or by a process still
// running may be under way, and is settled only when the user asks; one made
// on this machine before it was started again is over, and put back by the
// next update. Readers read the file as putting it back leaves it.
TEST(FileUpdate, AnEditOfAnotherMachineOrOfARunningProcessIsSettledOnlyWhenAsked)
{
    RunOptions sleeper_options;
    sleeper_options.argv = {"/bin/sleep", "60"};
    Spawned sleeper(sleeper_options);
    const pid_t live = sleeper.pid();
    struct Case {
        const char *name;
        std::function<void(Bytes &)> made_by;
        const char *pending; // what an update says, or null where it puts the file back
    } cases[] = {
        {"another machine",
         [](Bytes &r) {
             std::fill(r.begin() + 176, r.begin() + 240, 0);
             std::memcpy(r.data() + 176, "another-host", 12);
         },
         "a tag edit of it is pending (it was made on another machine (another-host))"},
        {"a process still running",
         [live](Bytes &r) {
             put_le(r, 92, (uint64_t) live, 4);
             put_le(r, 96, start_time_of(live), 8);
         },
         "a tag edit of it is pending (the process that made it ("},
        {"this machine before it was started again",
         [](Bytes &r) {
             std::fill(r.begin() + 136, r.begin() + 176, 0);
             std::memcpy(r.data() + 136, "00000000-0000-0000-0000-000000000000", 36);
         },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir(), path = dir + "/a.ape";
        write_file(path, old_file);
        RunResult r = run_child(path, "tail", fault_env("kill", 1, dir + "/mark", "ftruncate"));
        ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
        const Bytes torn = read_file(path);
        ASSERT_NE(torn, old_file);
        const std::string record = pending_record(path);
        ASSERT_NE(record, "");
        Bytes rec = read_file(record);
        c.made_by(rec);
        const size_t p = (size_t) le(rec, 240, 4);
        put_le(rec, 244 + p, crc32_of(rec.data(), 244 + p), 4);
        write_file(record, rec);

        EXPECT_EQ(read_through_host(path), old_file);
        EXPECT_EQ(read_file(path), torn) << "a reader wrote";
        std::string err;
        auto u = FileUpdate::begin(path, err);
        if (c.pending) {
            EXPECT_FALSE(u);
            EXPECT_NE(err.find(path + ": " + std::string(c.pending)), std::string::npos) << err;
            EXPECT_NE(err.find("`orvane-host tag --recover " + path + "` settles it"), std::string::npos) << err;
            EXPECT_EQ(read_file(path), torn) << "an update applied it unasked";
            std::string said;
            EXPECT_EQ(orvane::recover_file(path, false, said), orvane::Recovery::PutBack) << said;
        } else {
            EXPECT_TRUE(u) << err;
            u.reset();
        }
        EXPECT_EQ(read_file(path), old_file);
        EXPECT_EQ(pending_record(path), "");
    }
}

// What a power loss may leave of a commit's writes, beyond what a kill
// leaves: sectors not yet written reading as zeros, a sector torn between
// the new bytes and the old, a length set before the bytes arrived. Each is
// put back; a sector that holds anything else is another program's change,
// and the record is dropped without a write.
TEST(FileUpdate, ZerosAndTornSectorsArePutBackAndAnythingElseIsLeftAlone)
{
    const Bytes fresh = changed_file();
    struct Case {
        const char *name;
        std::function<void(Bytes &)> spoil; // of the file as the killed commit left it
        bool put_back;
    } cases[] = {
        {"as the kill left it", [](Bytes &) {}, true},
        {"a sector of zeros among the new bytes", [](Bytes &b) { std::fill(b.begin() + 90624, b.begin() + 91136, 0); },
         true},
        {"zeros from the cut to the old length",
         [](Bytes &b) { std::fill(b.begin() + 90000, b.end(), 0); }, true},
        {"a sector torn: new bytes, then the old",
         [](Bytes &b) {
             std::copy(old_file.begin() + 90700, old_file.begin() + 91136, b.begin() + 90700);
         },
         true},
        {"a sector torn: old bytes, then zeros",
         [](Bytes &b) {
             std::copy(old_file.begin() + 90624, old_file.begin() + 90800, b.begin() + 90624);
             std::fill(b.begin() + 90800, b.begin() + 91136, 0);
         },
         true},
        {"the length between the cut and the old",
         [](Bytes &b) { b.resize(91500); }, true},
        {"a sector of another program's bytes",
         [](Bytes &b) { std::fill(b.begin() + 91136, b.begin() + 91648, 0xAB); }, false},
        {"another program's byte in a torn sector",
         [](Bytes &b) {
             std::copy(old_file.begin() + 90700, old_file.begin() + 91136, b.begin() + 90700);
             b[91000] ^= 0x55;
         },
         false},
        {"longer than either",
         [](Bytes &b) { b.resize(old_file.size() + 1, 0); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir(), path = dir + "/a.ape";
        write_file(path, old_file);
        RunResult r = run_child(path, "tail", fault_env("kill", 1, dir + "/mark", "ftruncate"));
        ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
        Bytes torn = read_file(path);
        ASSERT_EQ(torn.size(), old_file.size());
        ASSERT_TRUE(std::equal(fresh.begin() + 90000, fresh.end(), torn.begin() + 90000));
        ASSERT_NE(pending_record(path), "");
        c.spoil(torn);
        // In place: the same inode, as the disk would hold it.
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, torn.data(), torn.size(), 0), (ssize_t) torn.size());
        ASSERT_EQ(ftruncate(fd, (off_t) torn.size()), 0);
        close(fd);

        EXPECT_EQ(read_through_host(path), c.put_back ? old_file : torn);
        EXPECT_EQ(read_file(path), torn) << "a reader wrote";
        std::string said;
        const orvane::Recovery done = orvane::recover_file(path, false, said);
        EXPECT_EQ(done, c.put_back ? orvane::Recovery::PutBack : orvane::Recovery::Dropped) << said;
        EXPECT_EQ(read_file(path), c.put_back ? old_file : torn) << said;
        EXPECT_EQ(pending_record(path), "");
    }
}
