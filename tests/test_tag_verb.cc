// The tag verb as a collection keeper uses it, through the built program:
// listing never writes; any key set, removed, imported and exported; the
// front cover in and out; the player's fields beside the items; many files
// at once; the APEv2 rules for keys.
#include "support/apetag.h"

#include <algorithm>
#include <sys/stat.h>
#include <utime.h>

using namespace testing_support;

namespace {

RunResult host(std::vector<std::string> args, const std::string &input = "")
{
    args.insert(args.begin(), host_program());
    return run(args, input);
}

const std::string cover_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x42');

// A tag of every kind of item: text, several values, binary, link,
// read-only, a value with a line break, keys spelt in capitals.
const std::vector<TagItem> &kinds()
{
    static const std::vector<TagItem> items = {
        {"TITLE", "Shadow"},
        {"Artist", std::string("One\0Two", 7)},
        {"Cover Art (Front)", "front.png" + std::string(1, '\0') + cover_bytes, APE_ITEM_BINARY},
        {"Homepage", "http://example.invalid/", APE_ITEM_LINK},
        {"Catalog", "C-1", APE_ITEM_READ_ONLY},
        {"Lyrics", "line one\nline two \\ back"},
        {"Year", "2001-05-03"},
    };
    return items;
}

std::string make_file(const std::string &dir, const std::string &name, const std::vector<TagItem> &items)
{
    const std::string path = dir + "/" + name;
    write_file(path, items.empty() ? ape_stream(3990, 300) : concat({ape_stream(3990, 300), build_tag({items})}));
    return path;
}

struct timespec mtime(const std::string &path)
{
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_mtim;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An hour back, so that a write shows in the time.
void age(const std::string &path)
{
    struct stat st;
    stat(path.c_str(), &st);
    struct utimbuf t = {st.st_atime - 3600, st.st_mtime - 3600};
    utime(path.c_str(), &t);
}

std::vector<TagItem> items_of(const std::string &path) { return file_tag(read_file(path)).items; }

} // namespace

TEST(TagVerb, ListingNeverWrites)
{
    const std::string dir = temp_dir();
    std::vector<std::string> files = {make_file(dir, "kinds.ape", kinds()), make_file(dir, "none.ape", {})};
    if (!fixtures_dir().empty())
        for (const char *real : {"stereo-c2000-cover-art.ape", "mono-c5000-short-binary-items.ape",
                                 "stereo-c3000-apev2-then-id3v1.ape"}) {
            files.push_back(dir + "/" + real);
            write_file(files.back(), read_file(fixtures_dir() + "/" + real));
        }
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        age(f);
        const Bytes before = read_file(f);
        const struct timespec t = mtime(f);
        for (std::vector<std::string> args : {std::vector<std::string>{"tag", f}, {"tag", f, "--list"},
                                              {"tag", f, "--json"}, {"tag", f, "--export-tags", "-"}}) {
            RunResult r = host(args);
            EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
            EXPECT_EQ(read_file(f), before) << args.back();
            EXPECT_TRUE(same_time(mtime(f), t)) << args.back() << ": the file was written";
        }
    }
}

TEST(TagVerb, ListsEveryItemAsKeyEqualsValue)
{
    const std::string dir = temp_dir();
    const std::string path = make_file(dir, "kinds.ape", kinds());
    RunResult r = host({"tag", path, "--list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "TITLE=Shadow\n"
                     "Artist=One\n"
                     "Artist=Two\n"
                     "Cover Art (Front)=<binary, 318 bytes>\n"
                     "Homepage=http://example.invalid/\n"
                     "Catalog=C-1\n"
                     "Lyrics=line one\\nline two \\\\ back\n"
                     "Year=2001-05-03\n");

    // With more than one file each line names its file, as metaflac does.
    const std::string other = make_file(dir, "other.ape", {{"Title", "x"}});
    r = host({"tag", path, other, "--list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(path + ":TITLE=Shadow\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(other + ":Title=x\n"), std::string::npos) << r.out;
}

TEST(TagVerb, JsonGivesKindsFlagsAndEveryValue)
{
    const std::string dir = temp_dir();
    const std::string a = make_file(dir, "a.ape", kinds()), b = make_file(dir, "b.ape", {});
    RunResult r = host({"tag", a, b, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t nl = r.out.find('\n');
    const Json ja = parse_json(r.out.substr(0, nl)), jb = parse_json(r.out.substr(nl + 1));
    EXPECT_EQ(ja["file"].str, a);
    EXPECT_EQ(jb["file"].str, b);
    EXPECT_EQ(jb["items"].arr.size(), 0u);
    const std::vector<Json> &items = ja["items"].arr;
    ASSERT_EQ(items.size(), kinds().size());
    struct Want {
        const char *key, *kind;
        bool read_only;
        std::vector<std::string> values;
        size_t size;
    } want[] = {
        {"TITLE", "text", false, {"Shadow"}, 6},
        {"Artist", "text", false, {"One", "Two"}, 7},
        {"Cover Art (Front)", "binary", false, {}, 318},
        {"Homepage", "link", false, {"http://example.invalid/"}, 23},
        {"Catalog", "text", true, {"C-1"}, 3},
        {"Lyrics", "text", false, {"line one\nline two \\ back"}, 24},
        {"Year", "text", false, {"2001-05-03"}, 10},
    };
    for (size_t i = 0; i < items.size(); i++) {
        SCOPED_TRACE(want[i].key);
        EXPECT_EQ(items[i]["key"].str, want[i].key);
        EXPECT_EQ(items[i]["kind"].str, want[i].kind);
        EXPECT_EQ(items[i]["read_only"].b, want[i].read_only);
        EXPECT_EQ(items[i]["size"].i64(), (int64_t) want[i].size);
        std::vector<std::string> values;
        for (const Json &v : items[i]["values"].arr)
            values.push_back(v.str);
        EXPECT_EQ(values, want[i].values);
    }
}

TEST(TagVerb, ItemsAreSetAndRemovedKeyByKey)
{
    const std::vector<TagItem> start = {{"TITLE", "old"}, {"Artist", std::string("a\0b", 3)}, {"Keep", "k"},
                                        {"Cover Art (Front)", "f.png" + std::string(1, '\0') + "img", APE_ITEM_BINARY}};
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<TagItem> after;
    } cases[] = {
        {"a new key", {"--set", "Mood=calm"},
         {{"TITLE", "old"}, {"Artist", std::string("a\0b", 3)}, {"Keep", "k"}, start[3], {"Mood", "calm"}}},
        {"a key twice: two values", {"--set", "Mood=calm", "--set", "Mood=bright"},
         {{"TITLE", "old"}, {"Artist", std::string("a\0b", 3)}, {"Keep", "k"}, start[3],
          {"Mood", std::string("calm\0bright", 11)}}},
        {"in place, any case, spelt as given", {"--set", "artist=c"},
         {{"TITLE", "old"}, {"artist", "c"}, {"Keep", "k"}, start[3]}},
        {"a year and a track stay text", {"--set", "Year=2001-05-03", "--set", "Track=3/12"},
         {{"TITLE", "old"}, {"Artist", std::string("a\0b", 3)}, {"Keep", "k"}, start[3], {"Year", "2001-05-03"},
          {"Track", "3/12"}}},
        {"removed", {"--remove", "keep", "--remove", "Cover Art (Front)"},
         {{"TITLE", "old"}, {"Artist", std::string("a\0b", 3)}}},
        {"all removed", {"--remove-all"}, {}},
        {"all removed but a field given", {"--remove-all", "--album", "A"}, {{"Album", "A"}}},
        {"a field beside items: the others as they stood",
         {"--album", "A", "--set", "Mood=calm"},
         {{"TITLE", "old"}, {"Artist", std::string("a\0b", 3)}, {"Keep", "k"}, start[3], {"Album", "A"},
          {"Mood", "calm"}}},
        {"a field given replaces its item", {"--title", "new"},
         {{"Title", "new"}, {"Artist", std::string("a\0b", 3)}, {"Keep", "k"}, start[3]}},
    };
    const std::string dir = temp_dir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make_file(dir, "t.ape", start);
        std::vector<std::string> args = {"tag", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = host(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, path + ": tag written\n");
        EXPECT_EQ(items_of(path), c.after);
    }
}

TEST(TagVerb, KeysAreHeldToTheApev2Rules)
{
    const std::string dir = temp_dir();
    const std::string path = make_file(dir, "t.ape", {{"Title", "t"}});
    const Bytes before = read_file(path);
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--set", "A=x"}, "2 to 255 characters"},
        {{"--set", std::string(256, 'k') + "=x"}, "2 to 255 characters"},
        {{"--set", "Tab\tKey=x"}, "printable ASCII"},
        {{"--set", "Caf\xc3\xa9=x"}, "printable ASCII"},
        {{"--set", "ID3=x"}, "reserved"},
        {{"--set", "tag=x"}, "reserved"},
        {{"--set", "OggS=x"}, "reserved"},
        {{"--set", "MP+=x"}, "reserved"},
        {{"--remove", "X"}, "2 to 255 characters"},
        {{"--set", "NoValue"}, "KEY=VALUE"},
        {{"--set", "Empty="}, "has no value"},
        {{"--set", "Title=x", "--title", "y"}, "more than one option"},
        {{"--remove", "Title", "--set", "title=y"}, "more than one option"},
        {{"--clear", "title", "--set", "Title=y"}, "more than one option"},
        {{"--set", "Mood=\xff"}, "not valid UTF-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"tag", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = host(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(read_file(path), before);
    }
    EXPECT_EQ(host({"tag", path, "--set", std::string(255, 'k') + "=x"}).status, 0) << "255 characters are allowed";
}

TEST(TagVerb, TagsExportAndImportAsKeyEqualsValueLines)
{
    const std::string dir = temp_dir();
    const std::string from = make_file(dir, "from.ape", kinds()), to = make_file(dir, "to.ape", {{"Old", "o"}});
    const std::string lines = dir + "/tags.txt";
    RunResult r = host({"tag", from, "--export-tags", lines});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes text = read_file(lines);
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "TITLE=Shadow\nArtist=One\nArtist=Two\nHomepage=http://example.invalid/\nCatalog=C-1\n"
              "Lyrics=line one\\nline two \\\\ back\nYear=2001-05-03\n")
        << "binary items are not text";
    EXPECT_NE(host({"tag", from, "--export-tags", lines}).err.find("exists; not overwriting it"), std::string::npos);
    EXPECT_EQ(host({"tag", from, "-f", "--export-tags", lines}).status, 0);

    r = host({"tag", to, "--import-tags", lines});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(items_of(to), (std::vector<TagItem>{{"Old", "o"},
                                                   {"TITLE", "Shadow"},
                                                   {"Artist", std::string("One\0Two", 7)},
                                                   {"Homepage", "http://example.invalid/"},
                                                   {"Catalog", "C-1"},
                                                   {"Lyrics", "line one\nline two \\ back"},
                                                   {"Year", "2001-05-03"}}))
        << "imported as text: a link or read-only flag is not in the lines";

    // Standard input and output.
    const std::string piped = make_file(dir, "piped.ape", {});
    r = host({"tag", piped, "--import-tags", "-"}, "Title=from stdin\nGenre=Rock\n\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = host({"tag", piped, "--export-tags", "-"});
    EXPECT_EQ(r.out, "Title=from stdin\nGenre=Rock\n");

    // A line that is not KEY=VALUE: nothing is touched.
    const Bytes before = read_file(piped);
    r = host({"tag", piped, "--import-tags", "-"}, "Title=t\nnot a line\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("line 2 is not KEY=VALUE"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(piped), before);
}

TEST(TagVerb, TheFrontCoverGoesInAndComesOut)
{
    const std::string dir = temp_dir();
    const std::string path = make_file(dir, "t.ape", {{"Title", "t"}});
    const std::string image = dir + "/front.png", out = dir + "/out.png";
    write_file(image, Bytes(cover_bytes.begin(), cover_bytes.end()));
    RunResult r = host({"tag", path, "--import-picture", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(items_of(path), (std::vector<TagItem>{{"Title", "t"},
                                                     {"Cover Art (Front)", "front.png" + std::string(1, '\0') + cover_bytes,
                                                      APE_ITEM_BINARY}}));
    r = host({"tag", path, "--export-picture", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), read_file(image));
    r = host({"tag", path, "--export-picture", "-"});
    EXPECT_EQ(r.out, cover_bytes);

    const std::string bare = make_file(dir, "bare.ape", {{"Title", "t"}});
    r = host({"tag", bare, "--export-picture", dir + "/none.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no binary Cover Art (Front) item"), std::string::npos) << r.err;
    struct stat st;
    EXPECT_NE(stat((dir + "/none.png").c_str(), &st), 0);

    const std::string huge = dir + "/huge.png";
    write_file(huge, Bytes((16u << 20) + 1, 0x42));
    const Bytes before = read_file(bare);
    r = host({"tag", bare, "--import-picture", huge});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("larger than 16 MiB"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(bare), before);
}

TEST(TagVerb, TimesKeptQuietAndNothingWrittenWhenNothingChanges)
{
    const std::string dir = temp_dir();
    const std::string path = make_file(dir, "t.ape", {{"Title", "t"}});
    age(path);
    const struct timespec aged = mtime(path);
    RunResult r = host({"tag", path, "--set", "Mood=calm", "--preserve-modtime", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(items_of(path).size(), 2u);
    EXPECT_TRUE(same_time(mtime(path), aged)) << "--preserve-modtime";

    r = host({"tag", path, "--set", "Mood=bright"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(same_time(mtime(path), aged)) << "without --preserve-modtime the time moves";

    age(path);
    const Bytes before = read_file(path);
    const struct timespec again = mtime(path);
    r = host({"tag", path, "--set", "Mood=bright", "--remove", "Nothing"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, path + ": tag unchanged\n");
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(same_time(mtime(path), again)) << "an edit that changes nothing writes nothing";
}

TEST(TagVerb, ManyFilesAFailureOnOneAndTheOthersGoOn)
{
    const std::string dir = temp_dir();
    const std::string a = make_file(dir, "a.ape", {}), b = make_file(dir, "b.ape", {{"Title", "b"}});
    const std::string text = dir + "/notes.ape", missing = dir + "/missing.ape";
    write_file(text, Bytes(400, 't'));
    RunResult r = host({"tag", a, text, missing, dir, b, "--set", "Album=Same"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, a + ": tag written\n" + b + ": tag written\n");
    EXPECT_EQ(r.err, "orvane-host: " + text +
                         ": not a Monkey's Audio file (the plug-in does not recognise it); not tagged\n"
                         "orvane-host: cannot open " + missing + ": no such file or directory; not tagged\n"
                         "orvane-host: " + dir + " is a folder, not a file; not tagged\n");
    EXPECT_EQ(items_of(a), (std::vector<TagItem>{{"Album", "Same"}}));
    EXPECT_EQ(items_of(b), (std::vector<TagItem>{{"Title", "b"}, {"Album", "Same"}}));
    EXPECT_EQ(read_file(text), Bytes(400, 't'));
}

// A file cut short inside its last frame reads that frame to its end, so a
// tag put behind it would be decoded as the missing audio, or change where
// the frame's stream runs out. Cut at many points (old and new layout, with
// and without a tag before the cut), an edit either leaves what decodes
// exactly as it was, or is refused with the file unchanged.
TEST(TagVerb, AnEditOfAFileCutShortNeverChangesWhatDecodes)
{
    const std::string dir = temp_dir();
    int written = 0, refused = 0;
    for (const char *version : {"3950", "3990"}) {
        for (bool tagged : {false, true}) {
            const std::string full = dir + "/full.ape", cut = dir + "/cut.ape";
            RunResult g = run({bin("apegen"), "--signal", "music", "--blocks", "30000", "--version", version, "-f",
                               "-o", full});
            ASSERT_EQ(g.status, 0) << g.err;
            if (tagged) {
                ASSERT_EQ(host({"tag", full, "--artist", "A", "-q"}).status, 0);
            }
            const Bytes whole = read_file(full);
            for (size_t off = 1; off < 420; off += 37) {
                SCOPED_TRACE(std::string(version) + (tagged ? " tagged" : "") + ", cut " + std::to_string(off));
                const Bytes shorter(whole.begin(), whole.end() - (long) off);
                write_file(cut, shorter);
                RunResult before = host({"decode", "--raw", cut, "-o", "-"});
                RunResult edit = host({"tag", cut, "--title", "X", "-q"});
                RunResult after = host({"decode", "--raw", cut, "-o", "-"});
                EXPECT_TRUE(before.out == after.out) << "the edit changed the audio: " << before.out.size()
                                                     << " bytes decoded before, " << after.out.size() << " after";
                if (edit.status == 0) {
                    written++;
                } else {
                    refused++;
                    EXPECT_EQ(edit.status, 1) << edit.err;
                    EXPECT_TRUE(read_file(cut) == shorter) << "a refused edit changed the file";
                }
            }
        }
    }
    EXPECT_GT(written, 0);
    EXPECT_GT(refused, 0) << "no cut fell where a tag would be read as audio";
}
