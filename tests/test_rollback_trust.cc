// SPDX-License-Identifier: BSD-2-Clause
// What a rollback record may do, tried from outside as another local user
// and as the user's own later steps would. Records live in the user's own
// state folder, which no other user can write: whatever another user puts
// beside a file (a record of the format that once lived there, a FIFO, a
// link, a sparse terabyte, a file, folder or link under the half-written
// record's name) is never applied, never blocks a verb or an edit, and is
// never removed. A record of the user's own undoes nothing that came after
// the edit it was made for: a save by another program (Mutagen), exactly the
// new or exactly the old bytes written by someone else, a file deleted and
// made anew at the same inode (even with the very bytes the edit left), or
// the file moved away, edited there and moved back.
#include "support/apetag.h"

#include "../src/host/file_update.h"

#include <csignal>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

bool exists(const std::string &path)
{
    // 64 bits: a planted file may be past what a 32-bit off_t holds.
    struct stat64 st;
    return lstat64(path.c_str(), &st) == 0;
}

void shell(const std::string &command)
{
    EXPECT_EQ(system(command.c_str()), 0) << command;
}

struct Seen {
    Bytes bytes;
    struct timespec mtime {};
};

Seen seen(const std::string &path)
{
    Seen s;
    s.bytes = read_file(path);
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        s.mtime = st.st_mtim;
    return s;
}

void expect_untouched(const std::string &path, const Seen &was, const std::string &what)
{
    const Seen now = seen(path);
    EXPECT_TRUE(now.bytes == was.bytes) << what << ": the file's bytes changed";
    EXPECT_EQ(now.mtime.tv_sec, was.mtime.tv_sec) << what << ": its time changed";
    EXPECT_EQ(now.mtime.tv_nsec, was.mtime.tv_nsec) << what << ": its time changed";
}

std::string md5_of(const Bytes &b)
{
    gchar *s = g_compute_checksum_for_data(G_CHECKSUM_MD5, b.data(), b.size());
    std::string out = s;
    g_free(s);
    return out;
}

void apegen(const std::string &out, const std::string &seed)
{
    RunResult r = run({bin("apegen"), "--seconds", "1", "--seed", seed, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
}

// A second of audio with a tag.
void make_song(const std::string &path, const std::string &title, const std::string &seed = "1")
{
    apegen(path, seed);
    write_file(path, concat({read_file(path), build_tag({{{"Title", title}, {"Artist", "someone"}}})}));
}

// Every verb that only reads its file.
std::vector<std::vector<std::string>> readers(const std::string &path, const std::string &out)
{
    return {{"probe", path},
            {"inspect", path},
            {"info", path},
            {"info", "--json", path},
            {"tag", path, "--list"},
            {"tag", path, "--json"},
            {"tag", path, "--export-tags", "-"},
            {"verify", path},
            {"decode", path, "--raw", "-o", "-"},
            {"play", path, "-o", "-"},
            {"convert", path, "-o", out}};
}

std::string shown(const std::vector<std::string> &verb)
{
    std::string s;
    for (size_t i = 0; i + 1 < verb.size() && i < 3; i++)
        s += (s.empty() ? "" : " ") + verb[i];
    return s;
}

// ---- users ----

const uid_t kVictim = 64010, kOther = 64011;
const gid_t kShared = 64012;

// A command run as uid (its own group, and the shared one), with its own
// home and state folder.
std::vector<std::string> as_user(uid_t uid, const std::vector<std::string> &argv)
{
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(uid), "--groups=" + std::to_string(kShared)};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

struct Users {
    std::string base, home, state;
    Users()
    {
        char tmpl[] = "/tmp/orvane-users-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        base = tmpl;
        chmod(base.c_str(), 0755);
        home = base + "/victim-home";
        state = home + "/state";
        mkdir(home.c_str(), 0700);
        mkdir(state.c_str(), 0700);
        if (chown(home.c_str(), kVictim, kVictim) != 0 || chown(state.c_str(), kVictim, kVictim) != 0)
            throw std::runtime_error("chown failed");
    }
    ~Users()
    {
        shell("rm -rf '" + base + "'");
    }
    RunResult victim(std::vector<std::string> args, const std::vector<std::string> &env = {}) const
    {
        args.insert(args.begin(), host_program());
        RunOptions o;
        o.argv = as_user(kVictim, args);
        o.env = {"HOME=" + home, "XDG_STATE_HOME=" + state};
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.timeout_seconds = 60;
        return run_with(o);
    }
    RunResult other(const std::string &script) const
    {
        RunOptions o;
        o.argv = as_user(kOther, {"/bin/sh", "-c", script});
        o.env = {"HOME=/nonexistent"};
        o.timeout_seconds = 60;
        return run_with(o);
    }
};

bool can_be_other_users(std::string &why)
{
    if (geteuid() != 0) {
        why = "not root: no second user can be made";
        return false;
    }
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        why = "setpriv (util-linux) is missing";
        return false;
    }
    RunResult r = run(as_user(kOther, {"/bin/true"}));
    if (r.status != 0) {
        why = "cannot run a program as another user: " + r.err;
        return false;
    }
    // The build must be readable and runnable by them.
    r = run(as_user(kVictim, {host_program(), "--version"}));
    if (r.status != 0) {
        why = "orvane-host cannot be run by another user from where it was built: " + r.err;
        return false;
    }
    return true;
}

} // namespace

TEST(RollbackTrust, WhatAnotherUserPutsBesideAFileIsNeverAppliedNorBlocksAnything)
{
    std::string why;
    if (!can_be_other_users(why))
        GTEST_SKIP() << why;
    Users u;
    // The folders music is shared in: open to all (sticky), and to a group.
    struct Folder {
        const char *name;
        mode_t mode;
        gid_t group;
    } folders[] = {{"shared", 01777, 0}, {"group", 02775, kShared}};
    // What the other user puts there, under the names an earlier version
    // kept its records by (the file's inode): NAME stands for it.
    struct Plant {
        const char *what, *script;
    } plants[] = {
        {"a record", "printf 'ATTACKER BYTES 22 long' > NAME"},
        {"a FIFO", "mkfifo NAME"},
        {"a link to the file", "ln -s FILE NAME"},
        {"a sparse terabyte", "truncate -s 1T NAME"},
        {"a hard link to a file of theirs", "printf 'ATTACKER BYTES' > NAME.theirs && ln NAME.theirs NAME"},
        {"an empty half record", ": > NAME.new"},
        {"a folder as half record", "mkdir NAME.new"},
        {"a link as half record", "ln -s FILE NAME.new"},
    };
    for (const Folder &f : folders) {
        const std::string dir = u.base + "/" + f.name;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), 0, f.group), 0);
        ASSERT_EQ(chmod(dir.c_str(), f.mode), 0);
        for (const Plant &p : plants) {
            for (mode_t mode : {0600, 0400}) {
                const std::string where = std::string(f.name) + " folder, " + p.what +
                                          (mode == 0400 ? ", a file its owner cannot write" : "");
                SCOPED_TRACE(where);
                const std::string path = dir + "/song.ape", out = u.base + "/out";
                make_song(path, "the real title");
                ASSERT_EQ(chown(path.c_str(), kVictim, kVictim), 0);
                ASSERT_EQ(chmod(path.c_str(), mode), 0);
                mkdir(out.c_str(), 0777);
                chmod(out.c_str(), 0777);
                // What each verb gives before anything is planted.
                auto verbs = readers(path, out);
                verbs.push_back({"verify", "-r", dir});
                std::vector<RunResult> clean;
                for (const auto &v : verbs) {
                    clean.push_back(u.victim(v));
                    shell("rm -rf '" + out + "'/*");
                }
                size_t verify = 0, decode = 0;
                for (size_t i = 0; i < verbs.size(); i++) {
                    verify = verbs[i][0] == "verify" ? i : verify;
                    decode = verbs[i][0] == "decode" ? i : decode;
                }
                ASSERT_EQ(clean[verify].status, 0) << "verify: " << clean[verify].err;
                ASSERT_EQ(clean[decode].status, 0) << "decode: " << clean[decode].err;
                struct stat st;
                ASSERT_EQ(stat(path.c_str(), &st), 0);
                const std::string name = dir + "/.orvane-rollback-" + std::to_string((unsigned long long) st.st_ino);
                std::string script = p.script;
                for (size_t at; (at = script.find("NAME")) != std::string::npos;)
                    script.replace(at, 4, "'" + name + "'");
                for (size_t at; (at = script.find("FILE")) != std::string::npos;)
                    script.replace(at, 4, "'" + path + "'");
                RunResult planted = u.other(script);
                ASSERT_EQ(planted.status, 0) << script << ": " << planted.err;

                const Seen was = seen(path);
                for (size_t i = 0; i < verbs.size(); i++) {
                    RunResult r = u.victim(verbs[i]);
                    const std::string what = shown(verbs[i]);
                    EXPECT_FALSE(r.timed_out) << what << " was blocked";
                    // Where the host's positions (glong) are 32 bits, the
                    // walk's verify cannot open a file past 2 GiB and counts
                    // it as a failure: not about records.
                    const bool too_large_here =
                        sizeof(glong) == 4 && verbs[i][1] == "-r" && std::string(p.what) == "a sparse terabyte";
                    if (i == 0) {
                        // Said once, in one line naming the file.
                        EXPECT_NE(r.err.find(path + ": " + name.substr(dir.size() + 1)), std::string::npos) << r.err;
                        EXPECT_NE(r.err.find("it is not applied"), std::string::npos) << r.err;
                    }
                    if (!too_large_here) {
                        EXPECT_EQ(r.status, clean[i].status) << what << ": " << r.err;
                    }
                    if (verbs[i][1] == "-r") {
                        // The walk also meets what was planted: the song's line.
                        const std::string line = clean[i].out.substr(0, clean[i].out.find('\n') + 1);
                        EXPECT_EQ(line.rfind(path + ": OK", 0), 0u) << clean[i].out;
                        EXPECT_NE(r.out.find(line), std::string::npos) << what << ": " << r.out;
                    } else if (verbs[i][0] != "convert") {
                        EXPECT_TRUE(r.out == clean[i].out) << what << ": it did not read the file as it is";
                    }
                    expect_untouched(path, was, what);
                    shell("rm -rf '" + out + "'/*");
                }
                // A conversion that deletes its input carries the real song.
                RunResult conv = u.victim({"convert", "--delete-input", path, "-o", out});
                EXPECT_EQ(conv.status, 0) << conv.out << conv.err;
                RunResult sum = run({"/usr/bin/metaflac", "--show-md5sum", out + "/song.flac"});
                EXPECT_EQ(sum.out, md5_of(Bytes(clean[decode].out.begin(), clean[decode].out.end())) + "\n")
                    << "the FLAC file does not hold the real song";
                EXPECT_FALSE(exists(path)) << conv.out;
                write_file(path, was.bytes);
                ASSERT_EQ(chown(path.c_str(), kVictim, kVictim), 0);
                // An edit goes through, where the owner may write.
                if (mode == 0600) {
                    RunResult e = u.victim({"tag", path, "--title", "edited"});
                    EXPECT_EQ(e.status, 0) << e.err;
                    RunResult l = u.victim({"tag", path, "--list"});
                    EXPECT_NE(l.out.find("Title=edited"), std::string::npos) << l.out;
                }
                // What the other user put there is theirs: left as it was.
                EXPECT_TRUE(exists(name) || exists(name + ".new")) << "a file of another user's was removed";
                shell("rm -rf '" + name + "' '" + name + ".new' '" + name + ".theirs' '" + path + "' '" + out + "'");
            }
        }
    }
    // Nor can the other user reach the victim's records.
    const std::string records = u.state + "/orvane/rollback";
    ASSERT_TRUE(exists(records)) << "the victim's edits made no rollback folder";
    RunResult in = u.other("printf x > '" + records + "/f0-1.rec'");
    EXPECT_NE(in.status, 0) << "another user wrote into the rollback folder";
    EXPECT_NE(in.err.find("Permission denied"), std::string::npos) << in.err;
}

namespace {

// A file whose edit was killed after the new, shorter tag went in and before
// its length was set: neither the old file nor the new, its record pending.
struct Killed {
    std::string dir, path;
    Bytes old, torn, fresh;
    explicit Killed(const std::string &name = "song.ape")
    {
        dir = temp_dir();
        path = dir + "/" + name;
        make_song(path, "an old title that is long enough");
        old = read_file(path);
        const std::string clean = dir + "/clean.ape";
        write_file(clean, old);
        EXPECT_EQ(run({host_program(), "tag", clean, "--title", "x"}).status, 0);
        fresh = read_file(clean);
        unlink(clean.c_str());
        RunOptions o;
        o.argv = {host_program(), "tag", path, "--title", "x"};
        o.env = fault_env("kill", 1, dir + "/killed", "ftruncate");
        EXPECT_EQ(run_with(o).status, 128 + SIGKILL);
        unlink((dir + "/killed").c_str());
        torn = read_file(path);
        EXPECT_NE(pending_record(path), "") << "the killed edit left no record";
        EXPECT_NE(torn, old);
        EXPECT_NE(torn, fresh);
    }
};

std::string listed_title(const std::string &path)
{
    RunResult r = run({host_program(), "tag", path, "--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("Title=");
    return at == std::string::npos ? "" : r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
}

// Writes b over the file in place: the same inode, as an editor that saves
// in place does.
void write_in_place(const std::string &path, const Bytes &b)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t) b.size());
    close(fd);
}

// Deletes the file and makes new ones beside it, with bytes b, until one has
// the old one's inode (the file system gives freed inodes out again, the
// lowest first), and names that one as the file; false when none did.
bool remake_at_same_inode(const std::string &path, const Bytes &b)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || unlink(path.c_str()) != 0)
        return false;
    bool made = false;
    std::vector<std::string> others;
    for (int i = 0; i < 1000 && !made; i++) {
        const std::string n = path + ".again-" + std::to_string(i);
        write_file(n, b);
        struct stat now;
        if (stat(n.c_str(), &now) == 0 && now.st_ino == st.st_ino)
            made = rename(n.c_str(), path.c_str()) == 0;
        else
            others.push_back(n);
    }
    // None did (another program took it): a new file stands there all the same.
    if (!made && !others.empty()) {
        rename(others.back().c_str(), path.c_str());
        others.pop_back();
    }
    for (const std::string &n : others)
        unlink(n.c_str());
    return made;
}

bool mutagen_available()
{
    return access("/usr/bin/python3", X_OK) == 0 &&
           run({"/usr/bin/python3", "-c", "import mutagen.apev2"}).status == 0;
}

} // namespace

// After the later change: readers read the file as it is and leave it, the
// record is dropped by tag --recover without a write, and the next edit
// changes the file as it is.
TEST(RollbackTrust, AStaleRecordUndoesNoLaterChange)
{
    struct Case {
        const char *name;
        // Makes the later change; the title the file then has ("-": not to be
        // told from the tag), or "" to skip the case.
        std::function<std::string(Killed &)> change;
    } cases[] = {
        // Mutagen cannot read the tag the edit left cut and saves a tag of
        // its own behind it.
        {"a Mutagen save of another title and a cover",
         [](Killed &k) -> std::string {
             if (!mutagen_available())
                 return "";
             RunResult r = run({"/usr/bin/python3", "-c",
                                "import sys\nfrom mutagen.apev2 import APEv2, APEValue, BINARY\n"
                                "t = APEv2()\nt['Title'] = 'saved by mutagen'\n"
                                "t['Cover Art (Front)'] = APEValue(b'cover.jpg\\0' + b'\\xff' * 50000, BINARY)\n"
                                "t.save(sys.argv[1])\n",
                                k.path});
             EXPECT_EQ(r.status, 0) << r.err;
             return "saved by mutagen";
         }},
        {"exactly the new file, written by another program",
         [](Killed &k) -> std::string {
             write_in_place(k.path, k.fresh);
             return "x";
         }},
        {"exactly the old file, written by another program",
         [](Killed &k) -> std::string {
             write_in_place(k.path, k.old);
             return "an old title that is long enough";
         }},
        {"deleted and made anew at the same inode, with another tag",
         [](Killed &k) -> std::string {
             Bytes b = k.old;
             const std::string t = "an old title that is long enough", now = "a new file, made at the same ino";
             static_assert(sizeof "an old title that is long enough" == sizeof "a new file, made at the same ino");
             auto at = std::search(b.begin(), b.end(), t.begin(), t.end());
             EXPECT_NE(at, b.end());
             std::copy(now.begin(), now.end(), at);
             return remake_at_same_inode(k.path, b) ? now : "";
         }},
        {"deleted and made anew at the same inode, with the very bytes the edit left",
         [](Killed &k) -> std::string {
             return remake_at_same_inode(k.path, k.torn) ? "-" : "";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Killed k;
        const std::string title = c.change(k);
        if (title.empty()) {
            std::cout << "skipped: " << c.name << " (Mutagen missing, or no inode given out again)\n";
            continue;
        }
        ASSERT_NE(pending_record(k.path), "");
        const Seen was = seen(k.path);
        for (const auto &v : readers(k.path, k.dir + "/out")) {
            std::vector<std::string> argv = {host_program()};
            argv.insert(argv.end(), v.begin(), v.end());
            RunResult r = run(argv);
            expect_untouched(k.path, was, shown(v));
            EXPECT_EQ(r.err.find("a tag edit was interrupted"), std::string::npos) << shown(v) << ": " << r.err;
        }
        if (title != "-") {
            EXPECT_EQ(listed_title(k.path), title);
        } else {
            EXPECT_TRUE(read_file(k.path) == k.torn) << "the file made anew was read through the old record";
        }
        RunResult rec = run({host_program(), "tag", "--recover", k.path});
        EXPECT_EQ(rec.status, 0) << rec.err;
        EXPECT_NE(rec.out.find("dropped"), std::string::npos) << rec.out;
        expect_untouched(k.path, was, "tag --recover");
        EXPECT_EQ(pending_record(k.path), "");
        RunResult e = run({host_program(), "tag", k.path, "--artist", "later"});
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.err.find("put back"), std::string::npos) << e.err;
        RunResult l = run({host_program(), "tag", k.path, "--list"});
        EXPECT_NE(l.out.find("Artist=later"), std::string::npos) << l.out;
    }
}

// Files made anew, one after the other, at the inode of a file whose edit
// was killed, each with the very bytes that edit left (up to a thousand, for
// as long as the file system gives that inode out again): none is read
// through the record, none is written, and the record is dropped in the end
// without a write.
TEST(RollbackTrust, FilesMadeAnewAtTheSameInodeOverAndOverAreNeverReadThroughTheRecord)
{
    Killed k;
    const std::string record = pending_record(k.path);
    int made = 0;
    for (int i = 0; i < 1000; i++) {
        if (!remake_at_same_inode(k.path, k.torn))
            break;
        made++;
        VFSFile *f = orvane::vfs_fopen(k.path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        Bytes b(k.torn.size() + 1);
        b.resize(orvane::vfs_fread(b.data(), 1, b.size(), f));
        orvane::vfs_fclose(f);
        ASSERT_TRUE(b == k.torn) << "file " << i << " was read through the old record";
        ASSERT_TRUE(read_file(k.path) == k.torn) << "file " << i << " was written";
    }
    if (made == 0)
        GTEST_SKIP() << "the file system gave the inode out to no new file";
    std::cout << made << " files made anew at the inode\n";
    ASSERT_TRUE(exists(record));
    // Stale whether the last file still has the inode or not: pruned.
    RunResult prune = run({host_program(), "tag", "--recover", "--prune"});
    EXPECT_EQ(prune.status, 0) << prune.err;
    EXPECT_NE(prune.out.find(record + ": removed ("), std::string::npos) << prune.out;
    EXPECT_FALSE(exists(record));
    EXPECT_TRUE(read_file(k.path) == k.torn);
}

// A file moved to another folder keeps its pending edit: read there as
// putting it back leaves it, and saying so; an edit there puts it back first,
// so that moving it back undoes nothing.
TEST(RollbackTrust, AFileMovedAwayEditedAndMovedBackKeepsTheEdit)
{
    Killed k;
    const std::string away_dir = k.dir + "/away", away = away_dir + "/moved.ape";
    ASSERT_EQ(mkdir(away_dir.c_str(), 0755), 0);
    ASSERT_EQ(rename(k.path.c_str(), away.c_str()), 0);
    RunResult l = run({host_program(), "tag", away, "--list"});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("Title=an old title that is long enough"), std::string::npos) << l.out;
    EXPECT_NE(l.err.find(away + ": a tag edit was interrupted"), std::string::npos) << l.err;
    EXPECT_TRUE(read_file(away) == k.torn) << "reading it there wrote it";

    RunResult e = run({host_program(), "tag", away, "--title", "edited away"});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.err.find("the old tag was put back"), std::string::npos) << e.err;
    EXPECT_EQ(pending_record(away), "");
    ASSERT_EQ(rename(away.c_str(), k.path.c_str()), 0);
    EXPECT_EQ(listed_title(k.path), "edited away");
    RunResult again = run({host_program(), "tag", k.path, "--artist", "home again"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(listed_title(k.path), "edited away");
    EXPECT_EQ(pending_record(k.path), "");
}

// Errors give the system's reason. A full music disk (the home has room):
// the edit fails saying "No space left on device", and the file is as it
// was. A folder the user cannot write is no reason to refuse an edit of a
// file they may write: nothing is made beside it.
TEST(RollbackTrust, AFullMusicDiskSaysSoAndAFolderTheUserCannotWriteIsNoObstacle)
{
    std::string why;
    if (!can_be_other_users(why))
        GTEST_SKIP() << why;
    Users u;
    {
        SCOPED_TRACE("a full music disk");
        const std::string disk = u.base + "/disk";
        ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
        const std::string path = disk + "/song.ape";
        make_song(path, "the real title");
        ASSERT_EQ(chown(path.c_str(), kVictim, kVictim), 0);
        int fd = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        Bytes chunk(4096, 2);
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        close(fd);
        const Seen was = seen(path);
        RunResult r = u.victim({"tag", path, "--title", std::string(60000, 'l')});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(path + ": cannot write: No space left on device; the file is unchanged"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        expect_untouched(path, was, "the failed edit");
        RunResult l = u.victim({"tag", path, "--list"});
        EXPECT_NE(l.out.find("Title=the real title"), std::string::npos) << l.out;
        umount2(disk.c_str(), MNT_DETACH);
    }
    {
        SCOPED_TRACE("a folder the user cannot write");
        const std::string dir = u.base + "/closed", path = dir + "/song.ape";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        make_song(path, "the real title");
        ASSERT_EQ(chown(path.c_str(), kVictim, kVictim), 0);
        RunResult r = u.victim({"tag", path, "--title", "edited"});
        EXPECT_EQ(r.status, 0) << r.err;
        RunResult l = u.victim({"tag", path, "--list"});
        EXPECT_NE(l.out.find("Title=edited"), std::string::npos) << l.out;
        EXPECT_EQ(listing(dir), "song.ape ");
    }
}

// tag --recover alone lists every record and writes nothing; with FILE it
// puts the old tag back, with --forward it finishes the edit; -r DIR settles
// every file there that has a record; --prune removes the records whose file
// is gone, and only those.
TEST(RollbackTrust, TagRecoverListsPutsBackFinishesAndPrunes)
{
    Killed a("a.ape");
    const std::string dir = a.dir, b = dir + "/b.ape", gone = dir + "/gone.ape";
    write_file(b, a.old);
    write_file(gone, a.old);
    for (const std::string &p : {b, gone}) {
        RunOptions o;
        o.argv = {host_program(), "tag", p, "--title", "x"};
        o.env = fault_env("kill", 1, dir + "/killed", "ftruncate");
        ASSERT_EQ(run_with(o).status, 128 + SIGKILL);
        ASSERT_NE(pending_record(p), "");
    }
    unlink((dir + "/killed").c_str());
    const std::string gone_record = pending_record(gone);
    ASSERT_EQ(unlink(gone.c_str()), 0);
    const Seen was_a = seen(a.path), was_b = seen(b);

    RunResult list = run({host_program(), "tag", "--recover"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(a.path + ": pending: a tag edit was interrupted (record "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(b + ": pending: a tag edit was interrupted (record "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(gone + ": its file is gone from there (record " + gone_record + ")"), std::string::npos)
        << list.out;
    expect_untouched(a.path, was_a, "the listing");
    expect_untouched(b, was_b, "the listing");

    RunResult fwd = run({host_program(), "tag", "--recover", "--forward", b});
    EXPECT_EQ(fwd.status, 0) << fwd.err;
    EXPECT_EQ(fwd.out, b + ": a tag edit was interrupted; it was finished, the new tag is in\n");
    EXPECT_TRUE(read_file(b) == a.fresh) << "--forward did not finish the edit";

    RunResult walk = run({host_program(), "tag", "--recover", "-r", dir});
    EXPECT_EQ(walk.status, 0) << walk.err;
    EXPECT_EQ(walk.out, a.path + ": a tag edit was interrupted; the old tag was put back\n");
    EXPECT_TRUE(read_file(a.path) == a.old);
    EXPECT_TRUE(read_file(b) == a.fresh) << "a file without a record was written";
    RunResult again = run({host_program(), "tag", "--recover", "-r", dir});
    EXPECT_EQ(again.out, "no interrupted tag edit there\n");

    RunResult prune = run({host_program(), "tag", "--recover", "--prune"});
    EXPECT_EQ(prune.status, 0) << prune.err;
    EXPECT_NE(prune.out.find(gone_record + ": removed ("), std::string::npos) << prune.out;
    EXPECT_EQ(std::count(prune.out.begin(), prune.out.end(), '\n'), 1) << prune.out;
    EXPECT_EQ(run({host_program(), "tag", "--recover"}).out, "no rollback records\n");
    EXPECT_EQ(run({host_program(), "tag", "--recover", "--prune"}).out, "no rollback record to prune\n");
}

// A record of the user's own that cannot be read (its mode taken away) is
// not taken for no record: readers fail saying why, rather than show a tag
// cut short, and an edit is refused naming it; the file is left as it is.
TEST(RollbackTrust, ARecordThatCannotBeReadStopsReadersAndEditsSayingWhy)
{
    std::string why;
    if (!can_be_other_users(why))
        GTEST_SKIP() << why;
    Users u;
    const std::string dir = u.base + "/music", path = dir + "/song.ape";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), kVictim, kVictim), 0);
    make_song(path, "an old title that is long enough");
    ASSERT_EQ(chown(path.c_str(), kVictim, kVictim), 0);
    RunResult killed = u.victim({"tag", path, "--title", "x"}, fault_env("kill", 1, dir + "/killed", "ftruncate"));
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    const std::string records = u.state + "/orvane/rollback";
    std::string record;
    for (const std::string &n : names_in(records))
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".rec") == 0)
            record = records + "/" + n;
    ASSERT_NE(record, "") << listing(records);
    ASSERT_EQ(chmod(record.c_str(), 0), 0);
    const Seen was = seen(path);

    RunResult l = u.victim({"tag", path, "--list"});
    EXPECT_EQ(l.status, 1) << l.out << l.err;
    EXPECT_NE(l.err.find(path + ": the rollback record of an interrupted tag edit, " + record +
                         ", cannot be read (Permission denied)"),
              std::string::npos)
        << l.err;
    EXPECT_EQ(l.out.find("Title="), std::string::npos) << l.out;
    RunResult e = u.victim({"tag", path, "--title", "y"});
    EXPECT_EQ(e.status, 1) << e.err;
    EXPECT_NE(e.err.find(record + " cannot be read (Permission denied)"), std::string::npos) << e.err;
    expect_untouched(path, was, "with a record that cannot be read");

    ASSERT_EQ(chmod(record.c_str(), 0600), 0);
    RunResult rec = u.victim({"tag", "--recover", path});
    EXPECT_EQ(rec.status, 0) << rec.err;
    RunResult back = u.victim({"tag", path, "--list"});
    EXPECT_NE(back.out.find("Title=an old title that is long enough"), std::string::npos) << back.out;
}

// As under `sudo -E`: a program run as one user with another's HOME and
// XDG_STATE_HOME kept never keeps its records in that user's folder. This
// user has no passwd entry to fall back on: the edit is refused, saying why,
// and nothing is made in the other's folder.
TEST(RollbackTrust, AnotherUsersKeptStateFolderIsNeverUsed)
{
    std::string why;
    if (!can_be_other_users(why))
        GTEST_SKIP() << why;
    Users u;
    const std::string dir = u.base + "/music", path = dir + "/song.ape";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    make_song(path, "the real title");
    ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
    const Seen was = seen(path);
    RunOptions o;
    o.argv = as_user(kOther, {host_program(), "tag", path, "--title", "edited"});
    o.env = {"HOME=" + u.home, "XDG_STATE_HOME=" + u.state};
    o.timeout_seconds = 60;
    RunResult r = run_with(o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(path + ": cannot keep rollback records in " + u.state + "/orvane/rollback: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    expect_untouched(path, was, "the refused edit");
    EXPECT_EQ(listing(u.state), "") << "something was made in the other user's folder";
}
