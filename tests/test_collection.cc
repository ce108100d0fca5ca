// SPDX-License-Identifier: BSD-2-Clause
// A collection at once, through the built program: decode of many files,
// verify through folders with its summary and JSON, within a bounded number
// of open files whatever the count; info's format and its refusals; errors
// that say why.
#include "support/apetag.h"
#include "support/terminal.h"

#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// Runs orvane-host with these arguments, its path put in front. `env` adds to or replaces
// variables of the test's own environment; standard output and standard error come back apart.
RunResult host(std::vector<std::string> args, const std::vector<std::string> &env = {})
{
    RunOptions o;
    o.argv = {host_program()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.timeout_seconds = 300;
    return run_with(o);
}

// Makes a file with the build's apegen, adding the output path and -f after the caller's options.
// ASSERT_EQ returns from this helper only, which is why it is void: the test is marked failed, but
// its caller carries on.
void apegen(const std::string &out, std::vector<std::string> args)
{
    args.insert(args.begin(), bin("apegen"));
    args.insert(args.end(), {"-o", out, "-f"});
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
}

// Any failure of stat counts as absent, a folder that cannot be searched included. A folder of
// that name counts as present.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Splits at newlines and drops them. A final newline adds no empty line, but a last line without
// one is kept: "a\nb\n" and "a\nb" both give two lines. That lets the tests count the lines of a
// report exactly.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// The environment that loads the shim refusing, with EMFILE, every file
// whose path holds `part`.
std::vector<std::string> emfile_env(const std::string &part)
{
    // The value given here replaces the inherited ASAN_OPTIONS, so the old options are carried
    // over, with a colon only if there are some: "x=1" becomes "x=1:verify_asan_link_order=0".
    // Without that last option AddressSanitizer refuses to start when a preloaded library comes
    // before its runtime.
    const char *asan = getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" EMFILE_SHIM_PATH, "ORVANE_EMFILE_PATH=" + part,
            "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0"};
}

// Two small files of our own and a damaged copy of one.
struct Music {
    std::string dir, a, b, damaged;
    Music()
    {
        dir = temp_dir();
        a = dir + "/a.ape";
        b = dir + "/b.ape";
        damaged = dir + "/damaged.ape";
        apegen(a, {"--seconds", "2", "--signal", "music", "--level", "2000"});
        apegen(b, {"--seconds", "1", "--signal", "noise", "--level", "4000", "--channels", "1"});
        Bytes bad = read_file(a);
        // One bit flipped halfway through the file: the length stays the same and the start is
        // untouched, so the file is still recognised and the damage shows up as a CRC mismatch in
        // a single frame.
        bad[bad.size() / 2] ^= 0x40;
        write_file(damaged, bad);
    }
};

// Built at the first call and shared by the tests of this program. Treat the files as read-only: a
// test that writes beside its inputs copies them to a folder of its own first.
const Music &music()
{
    static Music m;
    return m;
}

} // namespace

// ---- decode ----

TEST(DecodeMany, EachBesideItsInputOrInAFolderTheSameAsOneByOne)
{
    const Music &m = music();
    // Without -o the outputs land beside the inputs, so this test works on copies.
    const std::string dir = temp_dir();
    const std::string a = dir + "/a.ape", b = dir + "/b.ape";
    write_file(a, read_file(m.a));
    write_file(b, read_file(m.b));
    // The one-by-one results are the reference that the runs over both files are compared with,
    // byte for byte.
    ASSERT_EQ(host({"decode", a, "-o", dir + "/one-a.wav"}).status, 0);
    ASSERT_EQ(host({"decode", b, "-o", dir + "/one-b.wav"}).status, 0);

    RunResult r = host({"decode", a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir + "/a.wav"), read_file(dir + "/one-a.wav"));
    EXPECT_EQ(read_file(dir + "/b.wav"), read_file(dir + "/one-b.wav"));

    // Neither out nor out/sub exists yet, so this also checks that the output folder is made, with
    // its parent.
    r = host({"decode", a, b, "-o", dir + "/out/sub/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/out/sub/a.wav"), read_file(dir + "/one-a.wav"));
    EXPECT_EQ(read_file(dir + "/out/sub/b.wav"), read_file(dir + "/one-b.wav"));
    // No -f is needed although a.wav is already in this folder: --raw names the output a.raw,
    // which does not exist yet.
    r = host({"decode", a, "-o", dir + "/out/sub/", "--raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(dir + "/out/sub/a.raw"));

    // The outputs exist now: not written over without -f, and the others go on.
    r = host({"decode", a, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir + "/a.wav: exists; not overwriting it"), std::string::npos) << r.err;
    EXPECT_EQ(host({"decode", "-f", a, b}).status, 0);
}

TEST(DecodeMany, AFailureOnOneFileAndTheOthersGoOn)
{
    const Music &m = music();
    const std::string dir = temp_dir();
    const std::string text = dir + "/text.ape", missing = dir + "/missing.ape";
    write_file(text, Bytes(1000, 't'));
    // The three bad inputs stand between the two good ones, so b.wav appears only if the run goes
    // on after each kind of failure: wrong content, no file, damaged audio.
    RunResult r = host({"decode", m.a, text, missing, m.damaged, m.b, "-o", dir + "/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(dir + "/a.wav"));
    EXPECT_TRUE(exists(dir + "/b.wav"));
    EXPECT_TRUE(exists(dir + "/damaged.wav")) << "what could be decoded is kept";
    EXPECT_FALSE(exists(dir + "/text.wav"));
    EXPECT_NE(r.err.find(text + ": not a Monkey's Audio file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot open " + missing + ": no such file or directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(m.damaged + ": "), std::string::npos) << r.err;
}

namespace {

// Three tracks of different PCM, as WAV files and as Monkey's Audio made
// from them: an output holds the track it should when it is that WAV.
struct Tracks {
    std::vector<Bytes> wav, ape;
    Tracks()
    {
        const std::string dir = temp_dir();
        uint32_t x = 12345;
        for (int t = 0; t < 3; t++) {
            Bytes pcm;
            for (int i = 0; i < 2 * 6000; i++) {
                x = x * 1103515245u + 12345u;
                put16(pcm, (uint16_t) ((x >> 16) / (t + 2)));
            }
            Bytes w;
            put_str(w, "RIFF");
            put32(w, (uint32_t) (36 + pcm.size()));
            put_str(w, "WAVEfmt ");
            for (uint32_t v : {16u, 0x00020001u, 44100u, 44100u * 4, 0x00100004u})
                put32(w, v);
            put_str(w, "data");
            put32(w, (uint32_t) pcm.size());
            w.insert(w.end(), pcm.begin(), pcm.end());
            const std::string in = dir + "/t" + std::to_string(t) + ".wav", out = dir + "/t.ape";
            write_file(in, w);
            apegen(out, {"--wav", in});
            wav.push_back(w);
            ape.push_back(read_file(out));
        }
    }
};

const Tracks &tracks()
{
    static Tracks t;
    return t;
}

// Every regular file and link below dir, by its path below it.
void files_below(const std::string &dir, const std::string &rel, std::map<std::string, Bytes> &out)
{
    DIR *d = opendir((dir + "/" + rel).c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string r = rel.empty() ? name : rel + "/" + name, path = dir + "/" + r;
        struct stat st;
        lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode))
            files_below(dir, r, out);
        else if (S_ISLNK(st.st_mode))
            out[r] = Bytes{'-', '>'};
        else
            out[r] = read_file(path);
    }
    closedir(d);
}

} // namespace

TEST(DecodeMany, AnOutputIsWrittenOnceInARunAndNeverOverAnotherInput)
{
    const Tracks &t = tracks();
    // In a fresh folder: files (a digit: that track as Monkey's Audio; other
    // text: those bytes), links, the command run there, and after it every
    // file there is: the inputs as they were, and the outputs (a digit: that
    // track's WAV; other text: those bytes).
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files, links;
        std::vector<std::string> args;
        int status;
        std::vector<std::pair<std::string, std::string>> outputs;
        std::vector<std::string> says, says_not;
    } cases[] = {
        {"one name in two folders",
         {{"A/01.ape", "0"}, {"B/01.ape", "1"}},
         {},
         {"A/01.ape", "B/01.ape", "-o", "Wav/"},
         1,
         {{"Wav/01.wav", "0"}},
         {"B/01.ape: its output Wav/01.wav is also that of A/01.ape\n"},
         {"exists"}},
        {"one name in two folders, -f",
         {{"A/01.ape", "0"}, {"B/01.ape", "1"}},
         {},
         {"-f", "A/01.ape", "B/01.ape", "-o", "Wav/"},
         1,
         {{"Wav/01.wav", "0"}},
         {"B/01.ape: its output Wav/01.wav is also that of A/01.ape\n"},
         {}},
        {"a name twice on the line",
         {{"A/01.ape", "0"}},
         {},
         {"A/01.ape", "A/01.ape", "-o", "Wav/"},
         1,
         {{"Wav/01.wav", "0"}},
         {"A/01.ape: its output Wav/01.wav is also that of A/01.ape\n"},
         {"exists"}},
        {"./ before the same name, beside the input",
         {{"A/01.ape", "0"}},
         {},
         {"A/01.ape", "./A/01.ape"},
         1,
         {{"A/01.wav", "0"}},
         {"./A/01.ape: its output ./A/01.wav is also that of A/01.ape\n"},
         {}},
        {"a link to the input's folder, -f",
         {{"A/01.ape", "0"}},
         {{"L", "A"}},
         {"-f", "A/01.ape", "L/01.ape"},
         1,
         {{"A/01.wav", "0"}},
         {"L/01.ape: its output L/01.wav is also that of A/01.ape\n"},
         {}},
        {"-r: the folders below the DIR, other files passed over",
         {{"M/Artist/Album/01.ape", "0"}, {"M/Artist/Album/02.ape", "1"}, {"M/Other/01.ape", "2"},
          {"M/Artist/cover.jpg", "not audio"}},
         {},
         {"-r", "M", "-o", "Wav"},
         0,
         {{"Wav/Artist/Album/01.wav", "0"}, {"Wav/Artist/Album/02.wav", "1"}, {"Wav/Other/01.wav", "2"}},
         {},
         {"cover"}},
        {"-r without -o: each beside its input",
         {{"M/Artist/Album/01.ape", "0"}, {"M/02.ape", "1"}},
         {},
         {"-r", "M"},
         0,
         {{"M/Artist/Album/01.wav", "0"}, {"M/02.wav", "1"}},
         {},
         {}},
        {"-r: the same path below two DIRs",
         {{"M/x/01.ape", "0"}, {"N/x/01.ape", "1"}},
         {},
         {"-r", "M", "N", "-o", "Wav/"},
         1,
         {{"Wav/x/01.wav", "0"}},
         {"N/x/01.ape: its output Wav/x/01.wav is also that of M/x/01.ape\n"},
         {}},
        {"-r: a DIR named, and the DIR inside it found again through a link",
         {{"M/x/01.ape", "0"}},
         {{"M/again", "x"}},
         {"-r", "M", "-o", "Wav"},
         0,
         {{"Wav/x/01.wav", "0"}},
         {"M/again: a link to a folder already gone through; skipped\n"},
         {"its output"}},
        {"-r: the output folder inside the tree, an earlier run's output there",
         {{"M/Artist/01.ape", "0"}, {"M/Wav/Artist/01.wav", "an earlier run"}},
         {},
         {"-r", "-f", "M", "-o", "M/Wav"},
         0,
         {{"M/Wav/Artist/01.wav", "0"}},
         {},
         {"its output", "Monkey"}},
        {"-r: the output folder inside the tree, without -f",
         {{"M/Artist/01.ape", "0"}, {"M/Wav/Artist/01.wav", "an earlier run"}},
         {},
         {"-r", "M", "-o", "M/Wav"},
         1,
         {{"M/Wav/Artist/01.wav", "an earlier run"}},
         {"M/Wav/Artist/01.wav: exists; not overwriting it"},
         {}},
        {"-r: a file found named .ape that is not Monkey's Audio",
         {{"M/01.ape", "0"}, {"M/notes.ape", "not audio"}},
         {},
         {"-r", "M", "-o", "Wav"},
         1,
         {{"Wav/01.wav", "0"}},
         {"M/notes.ape: not a Monkey's Audio file"},
         {}},
        {"-r: a file found without the .ape ending takes no output from one with it",
         {{"M/x", "not audio"}, {"M/x.ape", "0"}},
         {},
         {"-r", "M", "-o", "Wav"},
         0,
         {{"Wav/x.wav", "0"}},
         {},
         {}},
        {"an output that is another input, -f",
         {{"song", "0"}, {"song.wav", "1"}},
         {},
         {"-f", "song", "song.wav"},
         1,
         {{"song.wav.wav", "1"}},
         {"song: its output song.wav is an input of this run; not overwriting it\n"},
         {}},
        {"an output that is a link to another input, -f",
         {{"X/02.ape", "1"}, {"A/01.ape", "0"}},
         {{"W/02.wav", "../A/01.ape"}},
         {"-f", "X/02.ape", "A/01.ape", "-o", "W/"},
         1,
         {{"W/01.wav", "0"}},
         {"X/02.ape: its output W/02.wav is the file A/01.ape, an input of this run; not overwriting it\n"},
         {}},
        {"-o naming one file, and a link to the input's folder beside it",
         {{"A/01.ape", "2"}},
         {{"L", "A"}},
         {"L/01.ape", "-o", "A/x.wav"},
         0,
         {{"A/x.wav", "2"}},
         {},
         {}},
    };
    auto content = [&](const std::string &code, bool output) {
        if (code.size() == 1 && code[0] >= '0' && code[0] <= '2')
            return output ? t.wav[code[0] - '0'] : t.ape[code[0] - '0'];
        return Bytes(code.begin(), code.end());
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = temp_dir();
        std::map<std::string, Bytes> expected;
        for (const auto &[path, code] : c.files) {
            for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
                mkdir((dir + "/" + path.substr(0, slash)).c_str(), 0755);
            write_file(dir + "/" + path, content(code, false));
            expected[path] = content(code, false);
        }
        for (const auto &[path, target] : c.links) {
            if (path.find('/') != std::string::npos)
                mkdir((dir + "/" + path.substr(0, path.rfind('/'))).c_str(), 0755);
            ASSERT_EQ(symlink(target.c_str(), (dir + "/" + path).c_str()), 0);
            expected[path] = Bytes{'-', '>'};
        }
        for (const auto &[path, code] : c.outputs)
            expected[path] = content(code, true);
        RunOptions o;
        o.argv = {host_program(), "decode", "-q"};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.cwd = dir;
        const RunResult r = run_with(o);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string &s : c.says)
            EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
        for (const std::string &s : c.says_not)
            EXPECT_EQ(r.err.find(s), std::string::npos) << s << "\n" << r.err;
        if (c.says.empty()) {
            EXPECT_EQ(r.err, "");
        }
        std::map<std::string, Bytes> found;
        files_below(dir, "", found);
        for (const auto &[path, bytes] : expected) {
            auto it = found.find(path);
            if (it == found.end())
                ADD_FAILURE() << path << " is missing";
            else
                EXPECT_TRUE(it->second == bytes) << path << " does not hold what it should";
        }
        for (const auto &[path, bytes] : found)
            EXPECT_TRUE(expected.count(path)) << path << " was written, and should not have been";
    }
}

TEST(DecodeMany, UsageErrorsTouchNothing)
{
    const Music &m = music();
    const std::string dir = temp_dir();
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"decode", m.a, m.b, "-o", dir + "/x.wav"}, "-o takes a folder"},
        {{"decode", m.a, m.b, "-o", "-"}, "-o - takes one FILE"},
        {{"decode", "-r", dir, "-o", "-"}, "with -r, -o takes a folder"},
        {{"decode"}, "no FILE"},
        {{"decode", m.a, "-j", "0"}, "from 1 to 1024"},
    };
    for (const Case &c : cases) {
        RunResult r = host(c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    DIR *d = opendir(dir.c_str());
    int names = 0;
    while (dirent *e = readdir(d))
        names += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(names, 0);
}

TEST(Progress, OnATerminalOnlyAndNotWhenSilent)
{
    const std::string dir = temp_dir();
    apegen(dir + "/p1.ape", {"--seconds", "60", "--level", "3000"});
    apegen(dir + "/p2.ape", {"--seconds", "60", "--level", "3000", "--seed", "2"});
    for (const char *verb : {"decode", "verify"}) {
        SCOPED_TRACE(verb);
        std::vector<std::string> args = {verb, "-j", "1", dir + "/p1.ape", dir + "/p2.ape"};
        if (std::string(verb) == "decode")
            args.push_back("-f");
        RunResult t = on_terminal(args);
        EXPECT_EQ(t.status, 0) << t.out;
        EXPECT_NE(t.out.find("\r\033[K" + std::string(verb) + ": file 1 of 2 (p1.ape), "), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("\r\033[K" + std::string(verb) + ": file 2 of 2 (p2.ape), "), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("x real time"), std::string::npos) << t.out;

        args.push_back("-s");
        RunResult s = on_terminal(args);
        EXPECT_EQ(s.status, 0) << s.out;
        EXPECT_EQ(s.out.find("\033[K"), std::string::npos) << "-s: " << s.out;

        args.pop_back();
        RunResult p = host(args);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, "") << "no progress when standard error is not a terminal";
    }
}

// ---- verify ----

TEST(VerifyCollection, AFolderOfTwoHundredFilesGivesItsSummary)
{
    const Music &m = music();
    const std::string root = temp_dir() + "/Music";
    mkdir(root.c_str(), 0755);
    const Bytes a = read_file(m.a), b = read_file(m.b), damaged = read_file(m.damaged);
    int made = 0;
    for (int album = 0; album < 10; album++) {
        const std::string d = root + "/album " + std::to_string(album);
        mkdir(d.c_str(), 0755);
        mkdir((d + "/scans").c_str(), 0755);
        write_file(d + "/scans/cover.jpg", Bytes(100, 'j'));
        write_file(d + "/notes.txt", Bytes(50, 'n'));
        for (int track = 0; track < 20; track++, made++)
            write_file(d + "/" + std::to_string(track) + ".ape", made == 57 ? damaged : made % 2 ? b : a);
    }
    RunResult r = host({"verify", "-r", root});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 201u) << r.out;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find(": OK (") != std::string::npos; }),
              199);
    EXPECT_NE(r.out.find(root + "/album 2/17.ape: "), std::string::npos);
    // 100 files of 2 s and 100 of 1 s, one of them damaged: its seconds count.
    EXPECT_EQ(lines.back().substr(0, lines.back().find(" in ")),
              "199 files OK, 1 damaged, 20 not Monkey's Audio; 0:05:00 of audio");
    EXPECT_EQ(lines.back().substr(lines.back().size() - 2), " s");

    // Without -r a folder is refused; a file that is not Monkey's Audio named
    // as such fails.
    r = host({"verify", root, root + "/album 0/notes.txt", m.a});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(root + ": is a folder (give -r to go through it)"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(root + "/album 0/notes.txt: not a Monkey's Audio file"), std::string::npos) << r.out;
}

TEST(VerifyCollection, JsonPerFileWithTheDamagedFrames)
{
    const Music &m = music();
    const std::string text = temp_dir() + "/text.ape";
    write_file(text, Bytes(100, 't'));
    RunResult r = host({"verify", "--json", m.a, m.damaged, text});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    const Json ok = parse_json(lines[0]), bad = parse_json(lines[1]), other = parse_json(lines[2]);
    const Json summary = parse_json(lines[3]);
    EXPECT_EQ(ok["file"].str, m.a);
    EXPECT_EQ(ok["status"].str, "ok");
    EXPECT_EQ(ok["frames"].i64(), ok["frames_ok"].i64());
    EXPECT_NEAR(ok["seconds"].num, 2.0, 0.001);
    EXPECT_TRUE(ok["cut_short_at"].is_null());
    EXPECT_EQ(bad["status"].str, "damaged");
    ASSERT_EQ(bad["crc_mismatch"].arr.size(), 1u);
    EXPECT_EQ(bad["frames_ok"].i64(), bad["frames"].i64() - 1);
    // The message counts frames from 1, the JSON's indexes from 0.
    EXPECT_NE(bad["message"].str.find("CRC mismatch in frame " + std::to_string(bad["crc_mismatch"][0].i64() + 1)),
              std::string::npos)
        << bad["message"].str;
    EXPECT_EQ(other["status"].str, "not Monkey's Audio");
    EXPECT_EQ(summary["summary"]["ok"].i64(), 1);
    EXPECT_EQ(summary["summary"]["damaged"].i64(), 1);
    EXPECT_EQ(summary["summary"]["not_monkeys_audio"].i64(), 1);
}

// Links to folders inside a tree are followed, each folder gone through once:
// a link back up the tree and a second link to one album are said and
// skipped, never walked again; --no-follow skips links to folders, saying so.
TEST(VerifyCollection, LinkedFoldersAreFollowedOnceAndLoopsAreSaid)
{
    const Music &m = music();
    const std::string root = temp_dir(), elsewhere = temp_dir();
    ASSERT_EQ(mkdir((root + "/album").c_str(), 0755), 0);
    write_file(root + "/album/1.ape", read_file(m.a));
    write_file(elsewhere + "/2.ape", read_file(m.b));
    ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/linked").c_str()), 0);        // outside: followed
    ASSERT_EQ(symlink("..", (root + "/album/up").c_str()), 0);                   // a loop
    ASSERT_EQ(symlink((root + "/album").c_str(), (root + "/again").c_str()), 0); // the album twice

    RunResult r = host({"verify", "-r", root});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(" in ")),
              root + "/album/1.ape: OK (2 frames)\n" + root + "/linked/2.ape: OK (1 frame)\n"
                  "2 files OK, 0 damaged, 0 not Monkey's Audio; 0:00:03 of audio");
    // A real folder before a link to it, whatever their names.
    EXPECT_NE(r.err.find(root + "/again: a link to a folder already gone through; skipped"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(root + "/album/up: a link to a folder already gone through; skipped"), std::string::npos)
        << r.err;

    r = host({"verify", "-r", "--no-follow", root});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("\n")), root + "/album/1.ape: OK (2 frames)");
    EXPECT_NE(r.out.find("1 file OK"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(root + "/linked: a link to a folder, not followed (--no-follow); skipped"),
              std::string::npos)
        << r.err;

    // tag -r walks the same way.
    r = host({"tag", "-r", root, "--missing", "Title"});
    EXPECT_EQ(r.out, root + "/album/1.ape\n" + root + "/linked/2.ape\n") << r.err;
}

// Thousands of files under a limit of 64 open files: every one verified,
// however many jobs; the files are never opened ahead of the workers.
TEST(VerifyCollection, ThousandsOfFilesWithinSixtyFourOpenFiles)
{
    const std::string dir = temp_dir() + "/many";
    mkdir(dir.c_str(), 0755);
    const std::string one = dir + "/0.ape";
    apegen(one, {"--seconds", "0.05", "--signal", "music"});
    const Bytes small = read_file(one);
    for (int i = 1; i < 3000; i++)
        write_file(dir + "/" + std::to_string(i) + ".ape", small);
    for (const char *jobs : {"1", "8", "64"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        RunResult r = run({"/bin/sh", "-c",
                           "ulimit -n 64 && exec /usr/bin/timeout 300 '" + host_program() + "' verify -r -j " + jobs +
                               " '" + dir + "'"});
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("3000 files OK, 0 damaged, 0 not Monkey's Audio; "), std::string::npos)
            << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
    }
}

// A file the process cannot open for want of descriptors is said to be so,
// never "not decodable", and counted apart; the others are verified.
TEST(VerifyCollection, TooManyOpenFilesIsReportedAsSuch)
{
    const Music &m = music();
    const std::string dir = temp_dir();
    std::vector<std::string> paths;
    for (int i = 0; i < 12; i++) {
        paths.push_back(dir + "/" + (i == 5 ? "victim" : "f") + std::to_string(i) + ".ape");
        write_file(paths.back(), read_file(m.b));
    }
    for (const char *jobs : {"1", "6"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::vector<std::string> args = {"verify", "-j", jobs};
        args.insert(args.end(), paths.begin(), paths.end());
        RunResult r = host(args, emfile_env("victim"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "orvane-host: cannot open " + paths[5] + ": too many open files\n");
        EXPECT_EQ(r.out.find("not decodable"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("11 files OK, 0 damaged, 0 not Monkey's Audio, 1 could not be read; "),
                  std::string::npos)
            << r.out;
    }
    for (std::vector<std::string> args : {std::vector<std::string>{"decode", paths[5], "-o", dir + "/v.wav"},
                                          {"info", paths[5]}, {"tag", paths[5], "--list"}, {"probe", paths[5]}}) {
        RunResult r = host(args, emfile_env("victim"));
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("cannot open " + paths[5] + ": too many open files"), std::string::npos)
            << args[0] << ": " << r.err;
    }
}

// ---- info ----

TEST(InfoVerb, TheContainersFormatBesideTheRecord)
{
    const std::string dir = temp_dir();
    struct Case {
        const char *level;
        const char *name;
        int channels;
    } cases[] = {{"1000", "fast", 2}, {"2000", "normal", 1}, {"3000", "high", 2}, {"4000", "extra high", 2},
                 {"5000", "insane", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        const std::string path = dir + "/l" + c.level + ".ape";
        apegen(path, {"--seconds", "1", "--level", c.level, "--channels", std::to_string(c.channels), "--rate",
                      "48000"});
        RunResult r = host({"info", "--json", path});
        ASSERT_EQ(r.status, 0) << r.err;
        const Json j = parse_json(r.out);
        EXPECT_EQ(j["file"].str, path);
        EXPECT_EQ(j["sample_rate"].i64(), 48000);
        EXPECT_EQ(j["channels"].i64(), c.channels);
        EXPECT_EQ(j["bits"].i64(), 16);
        // The level must be a JSON number: if it came as a string this yields -1, which equals
        // none of the levels.
        EXPECT_EQ(j["compression_level"].str.empty() ? j["compression_level"].i64() : -1, atoi(c.level));
        EXPECT_EQ(j["compression"].str, c.name);
        // One second at 48000 Hz, a block holding one sample for each channel, so the count is the
        // same for mono and stereo.
        EXPECT_EQ(j["blocks"].i64(), 48000);
        EXPECT_GE(j["frames"].i64(), 1);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The audio lasts one second, so the bits of the whole file divided by 1000 are already
        // kilobits per second.
        EXPECT_NEAR(j["bitrate_kbps"].num, st.st_size * 8 / 1000.0, 0.1);
        // The ratio is the file's size over that of the plain 16-bit samples, two bytes each:
        // 192000 bytes for stereo, 96000 for mono.
        EXPECT_NEAR(j["compression_ratio"].num, st.st_size / (48000.0 * c.channels * 2), 0.0001);
        r = host({"info", path});
        EXPECT_NE(r.out.find("  level      " + std::string(c.level) + " (" + c.name + ")\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  rate       48000 Hz\n"), std::string::npos) << r.out;
    }
}

TEST(InfoVerb, AFileThePluginDoesNotRecogniseIsAnErrorTheOthersStillPrint)
{
    const Music &m = music();
    const std::string text = temp_dir() + "/text.ape";
    write_file(text, Bytes(100, 't'));
    // The unrecognised file comes first, so the record of m.a shows that info went on. Standard
    // output is parsed whole: the error must leave no text there.
    RunResult r = host({"info", "--json", text, m.a});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvane-host: " + text + ": not a Monkey's Audio file (the plug-in does not recognise it)\n");
    EXPECT_EQ(parse_json(r.out)["file"].str, m.a);
}

// ---- errors ----

TEST(Errors, SayWhyAFileCannotBeOpened)
{
    const std::string dir = temp_dir(), missing = dir + "/missing.ape";
    const char *verbs[] = {"probe", "inspect", "info", "decode", "verify", "tag", "play"};
    for (const char *verb : verbs) {
        SCOPED_TRACE(verb);
        for (const std::string &name : {missing, dir}) {
            std::vector<std::string> args = {verb, name};
            if (std::string(verb) == "decode" || std::string(verb) == "play")
                args.insert(args.end(), {"-o", dir + "/out.wav"});
            RunResult r = host(args);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(r.out.find(name), std::string::npos) << "errors go to standard error: " << r.out;
            // The verbs that go through folders with -r say so.
            const bool walks = std::string(verb) == "verify" || std::string(verb) == "decode";
            const std::string why = name == dir ? dir + (walks
                                                              ? ": is a folder (give -r to go through it)"
                                                              : " is a folder, not a file")
                                                : "cannot open " + missing + ": no such file or directory";
            EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
        }
    }
    // A name that cannot be opened counts in verify's summary.
    RunResult v = host({"verify", music().a, missing});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.out.find("1 file OK, 0 damaged, 0 not Monkey's Audio, 1 could not be read; "), std::string::npos)
        << v.out;
    if (geteuid() == 0) {
        GTEST_SKIP() << "running as root: a file without read permission can still be read";
    }
    const std::string locked = dir + "/locked.ape";
    write_file(locked, read_file(music().a));
    chmod(locked.c_str(), 0);
    for (const char *verb : verbs) {
        RunResult r = host({verb, locked});
        EXPECT_NE(r.err.find("cannot open " + locked + ": permission denied"), std::string::npos)
            << verb << ": " << r.err;
    }
}
