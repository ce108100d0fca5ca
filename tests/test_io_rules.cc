// SPDX-License-Identifier: BSD-2-Clause
// What every verb reads and where its words go: only regular files are read
// as inputs (a FIFO or a device is refused at once, never waited on); a
// write to standard output that fails is an error with the system's reason;
// a write past the file-size limit says "file too large" instead of dying
// by SIGXFSZ; a failed tag write names its reason; and an output is never
// written through a symbolic link standing at its name.
#include "support/apetag.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace testing_support;

namespace {

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char) std::tolower(c); });
    return s;
}

bool says(const RunResult &r, const std::string &words)
{
    return lower(r.out + r.err).find(lower(words)) != std::string::npos;
}

// A small tagged file.
std::string made(const std::string &dir, const std::string &name = "a.ape", long blocks = 20000)
{
    const std::string path = dir + "/" + name;
    RunResult g = run({bin("apegen"), "--signal", "music", "--blocks", std::to_string(blocks), "-o", path});
    EXPECT_EQ(g.status, 0) << g.err;
    RunResult t = run({host_program(), "tag", path, "--title", "Title", "--artist", "Artist", "-q"});
    EXPECT_EQ(t.status, 0) << t.err;
    return path;
}

// Each verb as it takes one FILE; OUT is a folder of the test's.
std::vector<std::vector<std::string>> every_verb(const std::string &file, const std::string &out)
{
    return {{"probe", file},
            {"inspect", file},
            {"info", file},
            {"info", "--json", file},
            {"tag", file, "--list"},
            {"tag", file, "--json"},
            {"tag", file, "--export-tags", out + "/tags.txt"},
            {"tag", file, "--set", "Comment=x"},
            {"tag", file, "--title", "x"},
            {"verify", file},
            {"decode", file, "-o", out + "/x.wav"},
            {"convert", file, "-o", out},
            {"play", file, "--null"}};
}

std::string joined(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

} // namespace

// A FIFO would make a verb wait for a writer for ever, a device read for
// ever: each is refused at once, naming the file, by every verb.
TEST(InputRules, AFifoOrADeviceNamedAsFileIsRefusedAtOnce)
{
    const std::string dir = temp_dir(), fifo = dir + "/pipe.ape", out = dir + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    RunLimits quick;
    quick.timeout_seconds = sanitized() ? 60 : 20;
    struct Input {
        std::string path, kind;
    } inputs[] = {{fifo, "a FIFO"}, {"/dev/zero", "a device"}, {"/dev/null", "a device"}};
    for (const Input &in : inputs) {
        for (std::vector<std::string> args : every_verb(in.path, out)) {
            SCOPED_TRACE(joined(args));
            args.insert(args.begin(), host_program());
            RunResult r = run(args, "", quick);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_TRUE(says(r, in.path + " is " + in.kind + ", not a regular file")) << r.out << r.err;
        }
    }
    EXPECT_EQ(listing(out), "") << "nothing written from them";
}

// The player's own path, through the host's file layer: a FIFO opens to
// nothing at once (ENXIO), a regular file as before.
TEST(InputRules, TheHostsFileLayerOpensOnlyRegularFiles)
{
    const std::string dir = temp_dir(), fifo = dir + "/pipe.ape";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char *mode : {"r", "r+"}) {
        SCOPED_TRACE(mode);
        errno = 0;
        EXPECT_EQ(orvane::vfs_fopen(fifo.c_str(), mode), nullptr);
        EXPECT_EQ(errno, ENXIO);
        EXPECT_EQ(orvane::vfs_fopen("/dev/zero", mode), nullptr);
    }
    errno = 0;
    EXPECT_EQ(orvane::vfs_fopen(dir.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EISDIR);
    const std::string plain = dir + "/plain.ape";
    write_file(plain, {1, 2, 3});
    VFSFile *f = orvane::vfs_fopen(plain.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4];
    EXPECT_EQ(orvane::vfs_fread(buf, 1, 4, f), 3u);
    orvane::vfs_fclose(f);
}

// Standard output on a full disk (/dev/full): every verb that writes to it,
// the help too, exits 1 and says why, once.
TEST(OutputRules, AFailedWriteToStandardOutputIsAnErrorWithItsReason)
{
    const std::string dir = temp_dir(), file = made(dir), out = temp_dir(); // each output is new there
    std::vector<std::vector<std::string>> cases = every_verb(file, out);
    // Those that say nothing on standard output: decoding into a file,
    // exporting into one, playing into nothing.
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [](const std::vector<std::string> &a) {
                                   return a[0] == "play" || a[0] == "decode" || (a.size() > 2 && a[2] == "--export-tags");
                               }),
                cases.end());
    for (auto &c : cases)
        if (c[0] == "convert")
            c.push_back("-f");
    cases.push_back({"tag", file, "--export-tags", "-"});
    cases.push_back({"tag", file, "--list", file}); // two files' listing
    cases.push_back({"decode", file, "-o", "-"});
    cases.push_back({"play", file, "-o", "-"});
    cases.push_back({"--help"});
    cases.push_back({"info", "--help"});
    cases.push_back({"--version"});
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(joined(args));
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh", host_program()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = run(argv);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(says(r, "standard output: ")) << r.err;
        EXPECT_TRUE(says(r, "No space left on device")) << r.err;
        const size_t first = lower(r.err).find("no space left on device");
        EXPECT_EQ(lower(r.err).find("no space left on device", first + 1), std::string::npos) << "said twice";
    }
}

// Under a file-size limit (ulimit -f) the writing verbs end with "file too
// large" and exit 1, not killed by SIGXFSZ; the file tagged is unchanged.
TEST(OutputRules, AWritePastTheFileSizeLimitSaysFileTooLarge)
{
    const std::string dir = temp_dir(), file = made(dir, "a.ape", 100000), out = dir + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const Bytes before = read_file(file);
    const long long limit = (long long) before.size() + 100; // the audio fits, a tag of 8 KiB more does not
    const std::string big(8192, 'c');
    const std::vector<std::vector<std::string>> cases = {
        {"tag", file, "--set", "Comment=" + big},
        {"tag", file, "--title", big},
        {"decode", file, "-o", out + "/x.wav"},
        {"convert", file, "-o", out},
        {"play", file, "-o", out + "/p.wav"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args[0] + " " + args[2]);
        RunOptions o;
        o.argv = {host_program()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.fsize_limit = args[0] == "tag" ? limit : 64 * 1024; // the outputs are larger
        o.timeout_seconds = 120;
        RunResult r = run_with(o);
        EXPECT_EQ(r.status, 1) << "killed by a signal? " << r.err;
        EXPECT_TRUE(says(r, "file too large")) << r.err;
        EXPECT_TRUE(read_file(file) == before) << "the input changed";
    }
    EXPECT_EQ(listing(out), "") << "no output left under its name";
}

// A full disk at each of an edit's first writes: the line says "no space
// left on device", and the file is unchanged.
TEST(OutputRules, AFailedTagWriteSaysTheSystemsReason)
{
    const std::string dir = temp_dir(), file = made(dir);
    const Bytes before = read_file(file);
    int refused = 0;
    for (long n = 1; n <= 6; n++) {
        SCOPED_TRACE("the write at call " + std::to_string(n));
        RunOptions o;
        o.argv = {host_program(), "tag", file, "--set", "Comment=" + std::string(3000, 'x')};
        o.env = fault_env("enospc", n, dir + "/mark");
        RunResult r = run_with(o);
        unlink((dir + "/mark").c_str());
        if (r.status == 0) {
            write_file(file, before); // the fault fell on a call after the edit was safe
            continue;
        }
        refused++;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(says(r, "no space left on device")) << r.err;
        EXPECT_TRUE(read_file(file) == before);
    }
    EXPECT_GT(refused, 0);
}

// A symbolic link at the output's name leads anywhere (a file of the user's
// elsewhere, one planted by another): forced, the link itself is replaced
// and what it led to stays; unforced, the name is taken.
TEST(OutputRules, NoOutputIsWrittenThroughASymbolicLinkAtItsName)
{
    const std::string dir = temp_dir(), file = made(dir), out = dir + "/out", victim = dir + "/precious.txt";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const Bytes kept = {'k', 'e', 'e', 'p'};
    struct Case {
        std::vector<std::string> args;
        std::string name; // the output's name
    } cases[] = {
        {{"decode", file, "-o", out + "/a.wav"}, out + "/a.wav"},
        {{"convert", file, "-o", out}, out + "/a.flac"},
        {{"tag", file, "--export-tags", out + "/t.txt"}, out + "/t.txt"},
        {{"play", file, "-o", out + "/p.wav"}, out + "/p.wav"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        write_file(victim, kept);
        unlink(c.name.c_str());
        ASSERT_EQ(symlink(victim.c_str(), c.name.c_str()), 0);
        std::vector<std::string> argv = {host_program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(says(r, "exists")) << r.err;
        argv.push_back("-f");
        r = run(argv);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(victim) == kept) << "written through the link";
        struct stat st;
        ASSERT_EQ(lstat(c.name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link still stands";
        EXPECT_GT(st.st_size, 4);
    }
}

// A folder the user cannot write, where the edit's rollback record would
// go: the edit is refused with "permission denied", the file unchanged. Run
// as another user (nobody, through setpriv), which needs root.
TEST(OutputRules, AnEditWhereTheFolderCannotBeWrittenSaysPermissionDenied)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run the edit as another user";
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups", host_program()};
    std::vector<std::string> argv = as_nobody;
    argv.push_back("--version");
    RunResult can = run(argv);
    if (can.status != 0)
        GTEST_SKIP() << "the build cannot be run by another user here: " << can.err;
    const std::string dir = temp_dir(), file = made(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    const Bytes before = read_file(file);
    argv = as_nobody;
    argv.insert(argv.end(), {"tag", file, "--title", "X"});
    RunResult r = run(argv);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(says(r, "permission denied")) << r.err;
    EXPECT_TRUE(read_file(file) == before);
}
