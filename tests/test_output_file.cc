// SPDX-License-Identifier: BSD-2-Clause
// The output rules of the writing commands (src/cli/output_file), for both
// ways an output is held until it is whole: nameless (O_TMPFILE) and under
// a hidden temporary name.
#include "support/support.h"

#include "../src/cli/output_file.h"
#include "../src/cli/output_plan.h"

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;
using cli::OutputFile;

namespace {

// The bytes may still sit in the stream's stdio buffer when this returns. A failed ASSERT here
// leaves only this helper, so the calling test goes on with the failure recorded.
void put(OutputFile &o, const std::string &s) { ASSERT_EQ(fwrite(s.data(), 1, s.size(), o.stream()), s.size()); }

std::string text(const std::string &path)
{
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// Runs each TEST_P below once for each way of holding the output: true selects the hidden
// temporary name, false the nameless file. The choice is a static setting that outlives an
// OutputFile, so TearDown puts it back to false; otherwise the plain TEST cases would depend on
// what ran before them.
class Temporaries : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { OutputFile::set_named_temporaries(GetParam()); }
    void TearDown() override { OutputFile::set_named_temporaries(false); }
};

} // namespace

TEST_P(Temporaries, TheNameAppearsOnlyWhenTheOutputIsWhole)
{
    const std::string dir = temp_dir(), path = dir + "/out.wav";
    std::string err;
    {
        OutputFile o;
        ASSERT_TRUE(o.open(path, {}, false, err)) << err;
        put(o, "first half ");
        // Pushes the first half out of the stdio buffer, so the name is looked for while the file
        // already holds data.
        fflush(o.stream());
        EXPECT_EQ(access(path.c_str(), F_OK), -1) << "the name is there before the output is whole";
        put(o, "second half");
        ASSERT_TRUE(o.commit(err)) << err;
    }
    EXPECT_EQ(text(path), "first half second half");
    EXPECT_EQ(listing(dir), "out.wav ");
    // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
    // 022 the mode expected below is 0644.
    mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_P(Temporaries, AnOutputDiscardedOrDroppedLeavesNothing)
{
    // The first pass calls discard; the second leaves the cleanup to the destructor. The directory
    // is listed after the inner block, when the object is gone in both passes.
    for (bool explicit_discard : {true, false}) {
        const std::string dir = temp_dir(), path = dir + "/out.wav";
        std::string err;
        {
            OutputFile o;
            ASSERT_TRUE(o.open(path, {}, false, err)) << err;
            put(o, "half");
            if (explicit_discard)
                o.discard();
        }
        EXPECT_EQ(listing(dir), "");
    }
}

TEST_P(Temporaries, AFileIsReplacedOnlyWhenForcedAndKeepsItsPermissions)
{
    const std::string dir = temp_dir(), path = dir + "/out.wav";
    write_file(path, {'o', 'l', 'd'});
    // 0640 differs from the 0644 a new file gets under the common mask 022, so finding it again
    // after the commit shows that the old file's mode was carried over.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::string err;
    OutputFile refused;
    EXPECT_FALSE(refused.open(path, {}, false, err));
    EXPECT_EQ(err, path + ": exists; not overwriting it (-f replaces it)");
    EXPECT_EQ(text(path), "old");

    OutputFile o;
    ASSERT_TRUE(o.open(path, {}, true, err)) << err;
    put(o, "new");
    EXPECT_EQ(text(path), "old") << "replaced before it was whole";
    ASSERT_TRUE(o.commit(err)) << err;
    EXPECT_EQ(text(path), "new");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(listing(dir), "out.wav ");
}

TEST_P(Temporaries, AFileMadeMeanwhileUnderTheNameIsNotReplacedUnlessForced)
{
    const std::string dir = temp_dir(), path = dir + "/out.wav";
    std::string err;
    OutputFile o;
    ASSERT_TRUE(o.open(path, {}, false, err)) << err;
    put(o, "ours");
    // Created after open has already found the name free, so only commit can notice it.
    write_file(path, {'t', 'h', 'e', 'i', 'r', 's'});
    EXPECT_FALSE(o.commit(err));
    EXPECT_EQ(err, path + ": was created meanwhile by someone else; not overwriting it: File exists");
    EXPECT_EQ(text(path), "theirs");
    // Checked while o is still alive: the failed commit itself has to leave no temporary, without
    // waiting for the destructor.
    EXPECT_EQ(listing(dir), "out.wav ");
}

// A symbolic link at the name is never written through: what it leads to
// (a file elsewhere, or a name not yet made) stays as it was, and, forced,
// the link itself gives way to the output; unforced it is an existing name.
TEST_P(Temporaries, ASymbolicLinkAtTheNameIsReplacedNeverWrittenThrough)
{
    struct Case {
        const char *what, *leads_to; // relative to the folder
        bool target_exists;
    } cases[] = {
        {"a file beside it", "target.wav", true},
        {"a file in another folder", "other/target.wav", true},
        {"a name not yet made", "other/made.wav", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = temp_dir(), target = dir + "/" + c.leads_to, link = dir + "/link.wav";
        ASSERT_EQ(mkdir((dir + "/other").c_str(), 0700), 0);
        if (c.target_exists)
            write_file(target, {'o', 'l', 'd'});
        ASSERT_EQ(symlink(c.leads_to, link.c_str()), 0);
        std::string err;
        {
            OutputFile o;
            EXPECT_FALSE(o.open(link, {}, false, err));
            EXPECT_EQ(err, link + ": exists; not overwriting it (-f replaces it)");
        }
        OutputFile o;
        ASSERT_TRUE(o.open(link, {}, true, err)) << err;
        put(o, "new");
        ASSERT_TRUE(o.commit(err)) << err;
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link stays";
        EXPECT_EQ(text(link), "new");
        if (c.target_exists) {
            EXPECT_EQ(text(target), "old");
        } else {
            EXPECT_EQ(access(target.c_str(), F_OK), -1) << "made through the link";
        }
    }
}

// A device behind a link (/dev/stdout, or one to /dev/null) holds no file
// to lose: it is written to, and the link stays.
TEST_P(Temporaries, ADeviceBehindALinkIsWrittenTo)
{
    const std::string dir = temp_dir(), link = dir + "/null.wav";
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    std::string err;
    OutputFile o;
    ASSERT_TRUE(o.open(link, {}, false, err)) << err;
    put(o, "gone");
    ASSERT_TRUE(o.commit(err)) << err;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The name given a link to an input while the output was written, even
// forced, is not replaced: the input stays.
TEST_P(Temporaries, ANameThatComesToLeadToAnInputIsNotReplaced)
{
    const std::string dir = temp_dir(), in = dir + "/in.ape", path = dir + "/out.wav";
    write_file(in, {'i', 'n'});
    std::string err;
    OutputFile o;
    ASSERT_TRUE(o.open(path, {in}, true, err)) << err;
    put(o, "out");
    // A hard link gives both names the same inode, so comparing paths would not reveal the input.
    // Force is on, so the refusal can't come from the rule about existing files.
    ASSERT_EQ(link(in.c_str(), path.c_str()), 0);
    EXPECT_FALSE(o.commit(err));
    EXPECT_EQ(err, path + ": the output is now an input file; not overwriting it");
    EXPECT_EQ(text(in), "in");
    EXPECT_EQ(listing(dir), "in.ape out.wav ");
}

// What was written can be read back before the output has its name.
TEST_P(Temporaries, WhatWasWrittenReadsBackBeforeItIsNamed)
{
    const std::string dir = temp_dir(), path = dir + "/out.flac";
    std::string err;
    OutputFile o;
    ASSERT_TRUE(o.open(path, {}, false, err)) << err;
    put(o, "written so far");
    FILE *back = o.read_back();
    ASSERT_NE(back, nullptr);
    // Zeroed and longer than the 14 bytes expected, so the text is terminated when it is made into
    // a string below.
    char buf[64] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, back), 14u);
    // The caller closes the stream it was given; the output's own stream stays usable, as the
    // commit after this shows.
    fclose(back);
    EXPECT_EQ(std::string(buf), "written so far");
    ASSERT_TRUE(o.commit(err)) << err;
    EXPECT_EQ(text(path), "written so far");
    OutputFile out;
    ASSERT_TRUE(out.open("-", {}, false, err));
    EXPECT_EQ(out.read_back(), nullptr) << "standard output is no file to read back";
}

INSTANTIATE_TEST_SUITE_P(OutputFile, Temporaries, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Named" : "Nameless"; });

TEST(OutputFile, NeverAnInputWhateverNameLeadsToIt)
{
    const std::string dir = temp_dir(), in = dir + "/in.ape";
    write_file(in, {'i', 'n'});
    ASSERT_EQ(symlink("in.ape", (dir + "/sym.wav").c_str()), 0);
    ASSERT_EQ(link(in.c_str(), (dir + "/hard.wav").c_str()), 0);
    // The last path takes a detour through the parent: with a directory /tmp/abc, substr(5) drops
    // "/tmp/" and the result is /tmp/abc/../abc/in.ape.
    for (const std::string &out : {in, dir + "/sym.wav", dir + "/hard.wav", dir + "/../" + dir.substr(5) + "/in.ape"}) {
        SCOPED_TRACE(out);
        std::string err;
        OutputFile o;
        // The matching input is second in the list, so looking at the first alone would not be
        // enough.
        EXPECT_FALSE(o.open(out, {dir + "/other.ape", in}, true, err));
        EXPECT_NE(err.find("the output is the input file"), std::string::npos) << err;
    }
    EXPECT_EQ(text(in), "in");
    EXPECT_EQ(listing(dir), "hard.wav in.ape sym.wav ");
}

TEST(OutputFile, StandardOutputAndDevicesAreWrittenToDirectly)
{
    std::string err;
    OutputFile o;
    ASSERT_TRUE(o.open("-", {}, false, err));
    EXPECT_TRUE(o.is_stdout());
    EXPECT_EQ(o.stream(), stdout);
    EXPECT_EQ(o.name(), "standard output");
    EXPECT_TRUE(o.commit(err)) << err;

    OutputFile null;
    // The device exists and force is off, yet it opens: the refusal to overwrite does not extend
    // to devices, nor to the pipe below.
    ASSERT_TRUE(null.open("/dev/null", {}, false, err)) << err;
    put(null, "gone");
    EXPECT_TRUE(null.commit(err)) << err;

    const std::string fifo = temp_dir() + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A non-blocking open for reading returns without waiting for a writer. It has to come first,
    // since opening a pipe for writing normally blocks until there is a reader.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    OutputFile pipe_out;
    ASSERT_TRUE(pipe_out.open(fifo, {}, false, err)) << err;
    put(pipe_out, "through");
    ASSERT_TRUE(pipe_out.commit(err)) << err;
    char buf[16] = {};
    EXPECT_EQ(read(reader, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "through");
    close(reader);
}

// A signal that ends the program removes the temporary an output is
// written under; nothing is left under either name.
TEST(OutputFile, AFatalSignalLeavesNoTemporary)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string dir = temp_dir();
        RunOptions o;
        o.argv = {bin("named_output_child"), dir + "/out.wav"};
        o.timeout_seconds = 60;
        Spawned child(o);
        // Waits up to about five seconds for the temporary to appear, as a signal sent earlier
        // would prove nothing. The listing puts a space after each name, so ".part " matches only
        // at the end of one.
        for (int i = 0; i < 5000 && listing(dir).find(".part ") == std::string::npos; i++)
            usleep(1000);
        ASSERT_NE(listing(dir).find(".out.wav."), std::string::npos) << "no temporary: " << listing(dir);
        kill(child.pid(), sig);
        RunResult r = child.finish();
        // The status is 128 plus the signal number: SIGINT (2) gives 130, SIGTERM (15) gives 143.
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_EQ(listing(dir), "");
    }
}

// Two spellings of one place share it, whatever links, "." and ".." lead
// through, also below folders not made yet; the last name is never
// resolved (a link there is replaced, not written through).
TEST(OutputPlan, SpellingsOfOnePlaceShareItAndNoOthers)
{
    const std::string d = temp_dir();
    ASSERT_EQ(mkdir((d + "/real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/real/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (d + "/L").c_str()), 0);
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"/real/x.wav", "/./real/x.wav", true},
        {"/real/x.wav", "//real//x.wav", true},
        {"/real/x.wav", "/L/x.wav", true},
        {"/real/x.wav", "/real/sub/../x.wav", true},
        {"/real/x.wav", "/L/sub/../../real/x.wav", true},
        {"/new/x.wav", "/new/./x.wav", true},
        {"/L/new/deeper/x.wav", "/real/new/deeper/x.wav", true},
        {"/new/../real/x.wav", "/L/x.wav", true},
        {"/real/x.wav", "/real/X.wav", false},
        {"/real/x.wav", "/real/sub/x.wav", false},
        {"/new/x.wav", "/real/new/x.wav", false},
        {"/L", "/real", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a + " and " + c.b);
        EXPECT_EQ(cli::place_of(d + c.a) == cli::place_of(d + c.b), c.same)
            << cli::place_of(d + c.a) << " and " << cli::place_of(d + c.b);
    }
    char *here = realpath(".", nullptr);
    ASSERT_NE(here, nullptr);
    EXPECT_EQ(cli::place_of("x.wav"), std::string(here) + "/x.wav");
    EXPECT_EQ(cli::place_of("./no/such/../x.wav"), std::string(here) + "/no/x.wav");
    free(here);
}

TEST(OutputPlan, TheApeEndingIsReplacedInAnyCaseElseTheEndingAdded)
{
    const std::pair<const char *, const char *> cases[] = {
        {"a.ape", "a.wav"},     {"A/b.APE", "A/b.wav"},   {"a.Ape.ape", "a.Ape.wav"},
        {"a", "a.wav"},         {".ape", ".ape.wav"},     {"d.ape/a", "d.ape/a.wav"},
        {"a.apex", "a.apex.wav"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(cli::with_ending(in, ".wav"), out) << in;
}
