// SPDX-License-Identifier: BSD-2-Clause
// What the commands that write files may write over: never their input (by
// name, symbolic link or hard link, nor as a default name), never an existing
// file without -f, and never a half file under the final name when they fail
// or are killed. And `tag` refuses, untouched, every file the plug-in does
// not recognise as Monkey's Audio.
#include "support/apetag.h"

#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

RunResult apegen(std::vector<std::string> args)
{
    args.insert(args.begin(), bin("apegen"));
    return run(args);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A short music file and the WAV of its PCM, made once.
struct Sources {
    Bytes ape, wav;
    static const Sources &get()
    {
        static Sources s = [] {
            Sources made;
            std::string d = temp_dir();
            RunResult r = apegen({"--signal", "music", "--blocks", "30000", "--level", "2000", "-o", d + "/m.ape",
                                  "--pcm-out", d + "/m.wav"});
            if (r.status != 0)
                throw std::runtime_error("apegen: " + r.err);
            made.ape = read_file(d + "/m.ape");
            made.wav = read_file(d + "/m.wav");
            return made;
        }();
        return s;
    }
};

// A folder holding in.ape, in.wav (its PCM), other.wav (someone's file),
// sym.wav (a symbolic link to in.ape), hard.wav (a hard link to it),
// hardpcm.wav (a hard link to in.wav) and sub/ (a folder).
struct Folder {
    std::string dir;
    Bytes other = Bytes(5000, 0x77);
    explicit Folder()
    {
        dir = temp_dir();
        write_file(p("in.ape"), Sources::get().ape);
        write_file(p("in.wav"), Sources::get().wav);
        write_file(p("other.wav"), other);
        if (symlink("in.ape", p("sym.wav").c_str()) != 0 || link(p("in.ape").c_str(), p("hard.wav").c_str()) != 0 ||
            link(p("in.wav").c_str(), p("hardpcm.wav").c_str()) != 0 || mkdir(p("sub").c_str(), 0755) != 0)
            throw std::runtime_error("cannot make the links");
    }
    std::string p(const std::string &name) const { return dir + "/" + name; }
    // The files that must stay as they were, unless the case replaces one.
    void expect_kept(const std::string &replaced, const std::string &where) const
    {
        if (replaced != "in.ape") {
            EXPECT_EQ(read_file(p("in.ape")), Sources::get().ape) << where << ": the input changed";
        }
        EXPECT_EQ(read_file(p("in.wav")), Sources::get().wav) << where << ": in.wav changed";
        if (replaced != "other.wav") {
            EXPECT_EQ(read_file(p("other.wav")), other) << where << ": other.wav changed";
        }
        struct stat st;
        EXPECT_TRUE(lstat(p("sym.wav").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << where;
    }
};

const std::string base_listing = "hard.wav hardpcm.wav in.ape in.wav other.wav sub sym.wav ";

struct Case {
    const char *name;
    std::vector<std::string> args; // "@" prefixes a name in the folder
    int status;
    const char *says;        // in the one line on stderr (refusals)
    const char *written;     // the file that ends up holding the output, or ""
};

// A case's command line: "@" names in the folder, apegen or orvane-host.
std::vector<std::string> command(const Folder &f, const std::vector<std::string> &args)
{
    std::vector<std::string> argv;
    for (const std::string &a : args)
        argv.push_back(a[0] == '@' ? f.p(a.substr(1)) : a);
    if (argv[0] == "apegen")
        argv[0] = bin("apegen");
    else
        argv.insert(argv.begin(), host_program());
    return argv;
}

RunResult run_case(const Folder &f, const Case &c)
{
    RunOptions opts;
    opts.argv = command(f, c.args);
    opts.cwd = f.dir;
    opts.timeout_seconds = 120;
    return run_with(opts);
}

void run_table(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        RunResult r = run_case(f, c);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        f.expect_kept(c.written, c.name);
        std::string expect = base_listing;
        if (*c.written && !exists(f.p(c.written)))
            ADD_FAILURE() << c.written << " was not written";
        if (*c.written && base_listing.find(std::string(c.written) + " ") == std::string::npos) {
            // A new name, in its place in the sorted listing.
            std::vector<std::string> names;
            std::string all = base_listing + c.written + " ";
            size_t at = 0, sp;
            while ((sp = all.find(' ', at)) != std::string::npos) {
                names.push_back(all.substr(at, sp - at));
                at = sp + 1;
            }
            std::sort(names.begin(), names.end());
            expect.clear();
            for (auto &n : names)
                expect += n + " ";
        }
        EXPECT_EQ(listing(f.dir), expect) << "files made or left behind";
        EXPECT_EQ(listing(f.p("sub")), "");
        if (*c.written) {
            Bytes w = read_file(f.p(c.written));
            ASSERT_GE(w.size(), 44u);
            const char *magic = c.args[0] == "apegen" ? "MAC " : "RIFF";
            EXPECT_EQ(std::string(w.begin(), w.begin() + 4), magic);
        }
    }
}

} // namespace

// decode and play write their WAV by the same rules: one table, run with
// each verb in its first word.
TEST(Writers, DecodeAndPlayNeverWriteOverTheirInputNorUnaskedOverAFile)
{
    const std::vector<Case> cases = {
        {"-o the input", {"VERB", "@in.ape", "-o", "@in.ape"}, 1, "is the input file", ""},
        {"-o the input, forced", {"VERB", "@in.ape", "-f", "-o", "@in.ape"}, 1, "is the input file", ""},
        {"-o a symbolic link to the input", {"VERB", "@in.ape", "-f", "-o", "@sym.wav"}, 1, "is the input file", ""},
        {"-o a hard link to the input", {"VERB", "@in.ape", "-f", "-o", "@hard.wav"}, 1, "is the input file", ""},
        {"-o an existing file", {"VERB", "@in.ape", "-o", "@other.wav"}, 1, "exists; not overwriting it", ""},
        {"-o an existing file, forced", {"VERB", "@in.ape", "-f", "-o", "@other.wav"}, 0, "", "other.wav"},
        {"--force", {"VERB", "@in.ape", "--force", "-o", "@other.wav"}, 0, "", "other.wav"},
        {"-o a folder", {"VERB", "@in.ape", "-f", "-o", "@sub"}, 1, "is a folder", ""},
        {"-o /dev/null", {"VERB", "@in.ape", "-o", "/dev/null"}, 0, "", ""},
        {"a new name", {"VERB", "@in.ape", "-o", "@new.wav"}, 0, "", "new.wav"},
        {"the default name, taken", {"VERB", "@in.ape"}, 1, "exists; not overwriting it", ""},
        {"to standard output", {"VERB", "@in.ape", "-o", "-"}, 0, "", ""},
    };
    for (const char *verb : {"decode", "play"}) {
        SCOPED_TRACE(verb);
        std::vector<Case> with_verb = cases;
        for (Case &c : with_verb)
            c.args[0] = verb;
        run_table(with_verb);
    }
}

TEST(Writers, ApegenNeverWritesOverItsInputNorUnaskedOverAFile)
{
    run_table({
        {"-o an existing file", {"apegen", "--blocks", "2000", "-o", "@other.wav"}, 1, "exists; not overwriting it", ""},
        {"-o an existing file, forced", {"apegen", "--blocks", "2000", "-f", "-o", "@other.wav"}, 0, "", "other.wav"},
        {"--pcm-out an existing file", {"apegen", "--blocks", "2000", "-o", "@new.ape", "--pcm-out", "@other.wav"}, 1,
         "exists; not overwriting it", ""},
        {"-o the input WAV, forced", {"apegen", "--wav", "@in.wav", "-f", "-o", "@in.wav"}, 1, "is the input file", ""},
        {"-o a link to the input WAV, forced", {"apegen", "--wav", "@in.wav", "-f", "-o", "@hardpcm.wav"}, 1,
         "is the input file", ""},
        {"--pcm-out the input WAV, forced", {"apegen", "--wav", "@in.wav", "-f", "-o", "@new.ape", "--pcm-out",
                                             "@in.wav"}, 1, "is the input file", ""},
        {"-o and --pcm-out the same", {"apegen", "--blocks", "2000", "-o", "@new.ape", "--pcm-out", "@new.ape"}, 1,
         "is the input file", ""},
        {"a new name", {"apegen", "--wav", "@in.wav", "-o", "@new.ape"}, 0, "", "new.ape"},
    });
}

// A default output name that is the input: play writes FILE's name with
// .wav in the current folder, decode FILE's with .ape replaced.
TEST(Writers, ADefaultNameThatIsTheInputIsRefused)
{
    Folder f;
    write_file(f.p("song.wav"), Sources::get().ape); // Monkey's Audio under a .wav name
    RunOptions play;
    play.argv = {host_program(), "play", "song.wav", "-f"};
    play.cwd = f.dir;
    RunResult r = run_with(play);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(f.p("song.wav")), Sources::get().ape);

    ASSERT_EQ(symlink("in.ape", f.p("alias.wav").c_str()), 0);
    ASSERT_EQ(symlink("in.ape", f.p("alias.ape").c_str()), 0);
    RunResult d = run({host_program(), "decode", f.p("alias.ape"), "-f"});
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.err.find("is the input file"), std::string::npos) << d.err;
    f.expect_kept("", "decode alias.ape");
}

// A run that fails, or is killed, leaves nothing under the output's name,
// and a file it was to replace stays as it was.
TEST(Writers, AFailedOrKilledWriterLeavesNoPartOfAFile)
{
    const Bytes text = {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o', '\n'};
    struct Case {
        const char *name;
        std::vector<std::string> args;
        long long limit;  // RLIMIT_FSIZE, or -1
        bool ignore;      // SIGXFSZ ignored: the write fails with EFBIG
        std::string fault; // shim: killed at the first call of this name
        int status;
    } cases[] = {
        {"decode of a file that is no audio", {"decode", "@text.ape", "-o", "@new.wav"}, -1, false, "", 1},
        {"decode of a file that is no audio, forced over a file", {"decode", "@text.ape", "-f", "-o", "@other.wav"},
         -1, false, "", 1},
        // The signal is ignored by the program itself: its write fails.
        {"decode, disk limit, SIGXFSZ", {"decode", "@in.ape", "-o", "@new.wav"}, 20000, false, "", 1},
        {"decode, disk limit, EFBIG", {"decode", "@in.ape", "-o", "@new.wav"}, 20000, true, "", 1},
        {"decode forced over a file, disk limit", {"decode", "@in.ape", "-f", "-o", "@other.wav"}, 20000, true, "", 1},
        {"decode killed before the output is named", {"decode", "@in.ape", "-o", "@new.wav"}, -1, false, "fsync",
         128 + SIGKILL},
        // Replacing a file, the whole output is linked to a hidden name and
        // then renamed over it: killed in between, the hidden copy stays.
        {"decode killed while naming the output", {"decode", "@in.ape", "-f", "-o", "@other.wav"}, -1, false,
         "rename", 128 + SIGKILL},
        {"play, disk limit", {"play", "@in.ape", "-o", "@new.wav"}, 20000, true, "", 1},
        {"play killed before the output is named", {"play", "@in.ape", "-f", "-o", "@other.wav"}, -1, false, "fsync",
         128 + SIGKILL},
        {"apegen, disk limit", {"apegen", "--blocks", "40000", "-f", "-o", "@other.wav"}, 20000, true, "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        write_file(f.p("text.ape"), text);
        RunOptions opts;
        opts.argv = command(f, c.args);
        opts.fsize_limit = c.limit;
        opts.ignore_sigxfsz = c.ignore;
        if (!c.fault.empty())
            opts.env = fault_env("kill", 1, f.p("sub/mark"), c.fault);
        opts.timeout_seconds = 120;
        RunResult r = run_with(opts);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.fault.empty()) {
            EXPECT_TRUE(exists(f.p("sub/mark"))) << "the shim did not fire";
            unlink(f.p("sub/mark").c_str());
        }
        f.expect_kept("", c.name);
        std::string left = listing(f.dir);
        if (c.fault == "rename" && left[0] == '.') {
            std::string hidden = left.substr(0, left.find(' '));
            EXPECT_EQ(hidden.substr(0, 11), ".other.wav.");
            EXPECT_EQ(read_file(f.p(hidden)).size(), Sources::get().wav.size()) << "the hidden copy is not whole";
            left = left.substr(hidden.size() + 1);
        }
        EXPECT_EQ(left, base_listing + "text.ape ") << "files made or left behind";
    }
}

// ---- tag ----

namespace {

// Files the plug-in does not recognise as Monkey's Audio.
std::vector<std::pair<std::string, Bytes>> not_monkeys_audio()
{
    std::vector<std::pair<std::string, Bytes>> files = {
        {"text.ape", {'h', 'e', 'l', 'l', 'o', '\n'}},
        {"empty.ape", {}},
        {"pcm.wav", Sources::get().wav},
        {"noise.ape", filler(5000, 0x13)},
        {"tag-alone.ape", build_tag({{{"Title", "t"}}})},
        {"id3v1-alone.ape", id3v1_tag("t")},
        {"mac-then-nothing.ape", {'M', 'A', 'C', ' ', 0x54, 0x0F, 0, 0}},
    };
    // A FLAC file, from flac where it is installed.
    std::string d = temp_dir();
    write_file(d + "/pcm.wav", Sources::get().wav);
    if (access("/usr/bin/flac", X_OK) == 0 &&
        run({"/usr/bin/flac", "-s", "-f", "-o", d + "/x.flac", d + "/pcm.wav"}).status == 0)
        files.push_back({"real.flac", read_file(d + "/x.flac")});
    else
        files.push_back({"fake.flac", concat({{'f', 'L', 'a', 'C', 0x80, 0, 0, 34}, Bytes(34, 0)})});
    for (const std::string &name : fixture_files()) {
        Bytes b = read_file(fixtures_dir() + "/" + name);
        VFSFile *f = memory_file(b);
        if (!input()->is_our_file_from_vfs(const_cast<gchar *>(name.c_str()), f))
            files.push_back({name, b});
        close_file(f);
    }
    return files;
}

} // namespace

TEST(TagVerb, RefusesEveryFileThePluginDoesNotRecognise)
{
    const std::string dir = temp_dir();
    int flac = 0;
    for (auto &[name, bytes] : not_monkeys_audio()) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        write_file(path, bytes);
        RunResult r = run({host_program(), "tag", path, "--title", "x", "--artist", "y"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "orvane-host: " + path + ": " + unrecognised_words(name) + "; not tagged\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(path), bytes) << "the file was changed";
        if (name == "real.flac") {
            flac++;
            EXPECT_EQ(run({"/usr/bin/flac", "-t", "-s", path}).status, 0) << "flac -t fails on it now";
        }
        unlink(path.c_str());
        EXPECT_EQ(listing(dir), "") << "left beside it";
    }
    if (!flac)
        printf("flac is not installed: a file that only starts like FLAC stood in for one\n");
}
