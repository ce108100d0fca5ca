// SPDX-License-Identifier: BSD-2-Clause
// What reaches a terminal: tag text, file names and messages with control
// characters in them come out escaped (\e, \n, \r, \t, \xHH, a backslash as
// \\) in every verb's human output, so that a file cannot clear the screen,
// set the window title or fake a line; JSON keeps its own escapes and an
// export keeps the data.
#include "support/apetag.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// A name and a title that would each drive a terminal: clear the screen, set
// the window title (OSC ... BEL), start a line of their own, and a CSI as
// C1 in UTF-8 and as a byte alone.
const std::string kName = std::string("a\x1b[2Jb\nFAKE: OK\\c\x07") + "\xc2\x9b" + "1m\x9b" + "2m.ape";
// The name as shown, but for its extension (a decoded file's is .wav).
const std::string kStemShown = "a\\e[2Jb\\nFAKE: OK\\\\c\\x07\\xc2\\x9b1m\\x9b2m.";
const std::string kTitle = std::string("T\x1b]0;owned\x07\r\nline\tx\x7f");
const std::string kTitleShown = "T\\e]0;owned\\x07\\r\\nline\\tx\\x7f";

bool raw_controls(const std::string &s)
{
    for (size_t i = 0; i < s.size(); i++) {
        const unsigned char c = (unsigned char) s[i];
        if ((c < 0x20 && c != '\n') || c == 0x7F || c == 0x9B)
            return true;
        if (c == 0xC2 && i + 1 < s.size() && (unsigned char) s[i + 1] >= 0x80 && (unsigned char) s[i + 1] <= 0x9F)
            return true;
    }
    return false;
}

struct Fixture {
    std::string dir, path;
};

Fixture make()
{
    Fixture f;
    f.dir = temp_dir();
    f.path = f.dir + "/" + kName;
    const std::string plain = f.dir + "/plain.ape";
    RunResult r = run({bin("apegen"), "--signal", "music", "--blocks", "20000", "-o", plain});
    EXPECT_EQ(r.status, 0) << r.err;
    write_file(f.path, concat({read_file(plain), build_tag({{{"Title", kTitle}, {"Artist", "plain"}}})}));
    unlink(plain.c_str());
    return f;
}

} // namespace

// Each verb's human output holds no raw control character, and holds the
// name (and, where it shows it, the title) escaped.
TEST(TerminalText, EveryVerbEscapesNamesTagTextAndMessages)
{
    const Fixture f = make();
    const std::string out = f.dir + "/out";
    mkdir(out.c_str(), 0700);
    struct Case {
        std::vector<std::string> args;
        bool name;  // the file's name is shown
        bool title; // the title is shown
    } cases[] = {
        {{"probe", f.path}, true, false},
        {{"inspect", f.path}, true, false},
        {{"info", f.path}, true, true},
        {{"tag", f.path, "--list"}, false, true},
        {{"tag", f.path, f.path, "--list"}, true, true}, // FILE: before each line
        {{"tag", f.path, "--set", "Comment=c"}, true, false},
        {{"verify", f.path}, true, false},
        {{"decode", f.path, "-o", out + "/"}, false, false},
        {{"decode", f.path, "-o", out + "/"}, true, false}, // exists: the message names it
        {{"convert", f.path, "-o", out}, true, false},
        {{"convert", f.path, "-o", out}, true, false}, // exists
        {{"gain", f.path, "-n"}, true, false},
        {{"cue", f.path}, true, false}, // none: the message names it
        {{"tag", f.path, "-n", "--set", "Mood=m"}, true, false},
        {{"verify", "-r", f.dir}, true, false},
        {{"info", f.dir + "/missing\x1b[1m.ape"}, false, false},
        {{"tag", f.path, "--set", "Bad\x1b" "Key=x"}, false, false}, // a usage error quotes it
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {host_program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        RunResult r = run(argv);
        const std::string all = r.out + r.err;
        EXPECT_FALSE(raw_controls(all)) << all;
        if (c.args.back().find("missing") != std::string::npos) {
            EXPECT_NE(all.find("missing\\e[1m.ape"), std::string::npos) << all;
            continue;
        }
        if (c.args.back().find("Key") != std::string::npos) {
            EXPECT_NE(all.find("Bad\\eKey"), std::string::npos) << all;
            continue;
        }
        if (c.name) {
            EXPECT_NE(all.find(kStemShown), std::string::npos) << all;
        }
        if (c.title) {
            EXPECT_NE(all.find(kTitleShown), std::string::npos) << all;
        }
    }
}

// JSON escapes by its own rules, and an export is the data: both keep the
// text, neither escapes it for a terminal.
TEST(TerminalText, JsonAndExportsKeepTheirOwnRules)
{
    const Fixture f = make();
    RunResult j = run({host_program(), "tag", f.path, "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    Json items = parse_json(j.out)["items"];
    bool found = false;
    for (const Json &i : items.arr)
        if (i["key"].str == "Title") {
            EXPECT_EQ(i["values"][0].str, kTitle);
            found = true;
        }
    EXPECT_TRUE(found) << j.out;
    EXPECT_EQ(j.out.find("\\e"), std::string::npos) << "a terminal's escape in JSON";

    RunResult info = run({host_program(), "info", "--json", f.path});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(parse_json(info.out)["title"].str, kTitle);

    // The export holds the title's bytes but for its line break, which the
    // import's escapes carry.
    RunResult e = run({host_program(), "tag", f.path, "--export-tags", "-"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.out.find("Title=T\x1b]0;owned\x07\\r\\nline\tx\x7f\n"), std::string::npos) << e.out;
}

// The one helper's rules, through a file name: valid UTF-8 beyond ASCII
// passes as it is.
TEST(TerminalText, TextThatIsPrintableIsShownAsItIs)
{
    const std::string dir = temp_dir(), path = dir + "/Café — 東京.ape";
    RunResult g = run({bin("apegen"), "--signal", "music", "--blocks", "5000", "-o", path});
    ASSERT_EQ(g.status, 0) << g.err;
    RunResult r = run({host_program(), "probe", path});
    EXPECT_EQ(r.out, path + ": Monkey's Audio\n");
}
