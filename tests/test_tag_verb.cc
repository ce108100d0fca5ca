// SPDX-License-Identifier: BSD-2-Clause
// The tag verb as a collection keeper uses it, through the built program:
// listing never writes; any key set, removed, imported and exported; the
// front cover in and out; the player's fields beside the items; many files
// at once; the APEv2 rules for keys.
#include "support/apetag.h"

#include <algorithm>
#include <cstring>
#include <glib.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace testing_support;

namespace {

// Runs the host program's tag command on files in a temporary folder and judges it by exit status,
// output and the file left behind. make_file builds the input, host runs the command, and items_of
// parses the result with the test support code, not through the program, so an edit is not checked
// by its own reader. In these tests status 0 means the work was done, 1 that a file could not be
// handled, and 2 that the request or its input was refused. Where nothing may be written, bytes
// and often the modification time are compared as well.
RunResult host(std::vector<std::string> args, const std::string &input = "")
{
    // args is a copy, so putting the program in front does not change the caller's list.
    args.insert(args.begin(), host_program());
    return run(args, input);
}

// A PNG's signature and header (16x8, 8-bit RGBA), then bytes that stand for
// the image data: 308 bytes.
const std::string cover_bytes = std::string("\x89PNG\r\n\x1a\n"
                                            "\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x08\x08\x06\0\0\0"
                                            "\x12\x34\x56\x78",
                                            33) +
                                std::string(275, '\x42');

// A tag of every kind of item: text, several values, binary, link,
// read-only, a value with a line break, keys spelt in capitals.
const std::vector<TagItem> &kinds()
{
    // The order counts: the listing, JSON and export tests expect the items in exactly this
    // sequence.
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
    // An empty list gives bare audio with no tag at all, not a tag without items. An existing file
    // of that name is replaced, which tests that reuse a name rely on.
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
    // Nanoseconds are compared too, since two writes can fall within the same second.
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An hour back, so that a write shows in the time.
void age(const std::string &path)
{
    struct stat st;
    stat(path.c_str(), &st);
    // utime takes whole seconds, so the fraction is lost. Callers therefore read the time back
    // with mtime() after ageing and do not compute it from the earlier one.
    struct utimbuf t = {st.st_atime - 3600, st.st_mtime - 3600};
    utime(path.c_str(), &t);
}

std::vector<TagItem> items_of(const std::string &path) { return file_tag(read_file(path)).items; }

} // namespace

TEST(TagVerb, ListingNeverWrites)
{
    const std::string dir = temp_dir();
    std::vector<std::string> files = {make_file(dir, "kinds.ape", kinds()), make_file(dir, "none.ape", {})};
    // The real files are optional: without a fixtures folder only the two built files are tested.
    // They are copied first, so the command never runs on the fixtures themselves.
    if (!fixtures_dir().empty())
        for (const char *real : {"stereo-c2000-cover-art.ape", "mono-c5000-short-binary-items.ape",
                                 "stereo-c3000-apev2-then-id3v1.ape"}) {
            files.push_back(dir + "/" + real);
            write_file(files.back(), read_file(fixtures_dir() + "/" + real));
        }
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        // Bytes alone would not reveal a rewrite with the same content. With the time an hour
        // back, such a write moves it clearly.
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
                     "Cover Art (Front)=<image/png 16x8, 318 bytes>\n"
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
    // There is one JSON object per line and file. The split at the first line break works only if
    // the break inside Lyrics is escaped in the output.
    const size_t nl = r.out.find('\n');
    const Json ja = parse_json(r.out.substr(0, nl)), jb = parse_json(r.out.substr(nl + 1));
    EXPECT_EQ(ja["file"].str, a);
    EXPECT_EQ(jb["file"].str, b);
    EXPECT_EQ(jb["items"].arr.size(), 0u);
    const std::vector<Json> &items = ja["items"].arr;
    // Has to stop the test on a mismatch, because the loop below uses the same index into want.
    ASSERT_EQ(items.size(), kinds().size());
    // size counts the stored bytes, not the values shown: Artist is 3 + 1 + 3 = 7 with its NUL,
    // and the cover has 318 although its values are empty.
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
        {"all text removed, pictures kept", {"--remove-all"}, {start[3]}},
        {"the same in metaflac's words", {"--remove-all-tags"}, {start[3]}},
        {"every item removed", {"--remove-all-items"}, {}},
        {"all removed but a field given", {"--remove-all-items", "--album", "A"}, {{"Album", "A"}}},
        {"one value removed", {"--remove-value", "artist=a"},
         {{"TITLE", "old"}, {"Artist", "b"}, {"Keep", "k"}, start[3]}},
        {"the last value removed: the item", {"--remove-value", "Keep=k", "--remove-value", "Title=none"},
         {{"TITLE", "old"}, {"Artist", std::string("a\0b", 3)}, start[3]}},
        {"a value added after the others", {"--add", "ARTIST=c", "--add", "New=n"},
         {{"TITLE", "old"}, {"Artist", std::string("a\0b\0c", 5)}, {"Keep", "k"}, start[3], {"New", "n"}}},
        {"metaflac's --set-tag adds, --remove-tag removes", {"--set-tag=Artist=c", "--remove-tag=Keep"},
         {{"TITLE", "old"}, {"Artist", std::string("a\0b\0c", 5)}, start[3]}},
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
        {{"--set", "Title=x", "--title", "y"}, "'Title' is changed by both --title and --set Title; give one"},
        {{"--remove", "Title", "--set", "title=y"}, "changed by both --remove Title and --set title"},
        {{"--clear", "title", "--set", "Title=y"}, "changed by both --clear title and --set Title"},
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
    std::vector<TagItem> every = kinds();
    every.push_back({"Weird=Key:x\\y", "odd"}); // a key Mutagen writes, with what the lines escape
    const std::string from = make_file(dir, "from.ape", every), to = make_file(dir, "to.ape", {{"Old", "o"}});
    const std::string lines = dir + "/tags.txt";
    RunResult r = host({"tag", from, "--export-tags", lines});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes text = read_file(lines);
    gchar *cover = g_base64_encode((const guchar *) every[2].value.data(), every[2].value.size());
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "TITLE=Shadow\nArtist=One\nArtist=Two\nCover Art (Front):binary=" + std::string(cover) +
                  "\nHomepage:link=http://example.invalid/\nCatalog:text,read-only=C-1\n"
                  "Lyrics=line one\\nline two \\\\ back\nYear=2001-05-03\nWeird\\=Key\\:x\\\\y=odd\n");
    g_free(cover);
    EXPECT_NE(host({"tag", from, "--export-tags", lines}).err.find("exists; not overwriting it"), std::string::npos);
    EXPECT_EQ(host({"tag", from, "-f", "--export-tags", lines}).status, 0);

    r = host({"tag", to, "--import-tags", lines});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every item back as it was: kind, flags, keys that hold "=" and ":".
    std::vector<TagItem> want = {{"Old", "o"}};
    want.insert(want.end(), every.begin(), every.end());
    EXPECT_EQ(items_of(to), want);

    // metaflac's idiom: --remove-all (text only) then the lines: the covers
    // stay, and come back once.
    r = host({"tag", to, "--remove-all", "--import-tags", lines});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(items_of(to).size(), every.size());

    // Lines that are not what the export writes are refused, nothing touched.
    const Bytes unchanged = read_file(to);
    for (const char *bad : {"K:blob=x\n", "K:binary=!!!\n", "K=a\nK:link=b\n", "C:binary=eA==\nC:binary=eA==\n"}) {
        SCOPED_TRACE(bad);
        write_file(lines, Bytes(bad, bad + strlen(bad)));
        r = host({"tag", to, "-f", "--import-tags", lines});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("line "), std::string::npos) << r.err;
        EXPECT_EQ(read_file(to), unchanged);
    }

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
    // The item starts with the image's bare file name, without its folder, then a NUL, then the
    // image bytes.
    EXPECT_EQ(items_of(path), (std::vector<TagItem>{{"Title", "t"},
                                                     {"Cover Art (Front)", "front.png" + std::string(1, '\0') + cover_bytes,
                                                      APE_ITEM_BINARY}}));
    r = host({"tag", path, "--export-picture", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The name and NUL must be taken off again, or the file would be 10 bytes too long.
    EXPECT_EQ(read_file(out), read_file(image));
    r = host({"tag", path, "--export-picture", "-"});
    EXPECT_EQ(r.out, cover_bytes);

    const std::string bare = make_file(dir, "bare.ape", {{"Title", "t"}});
    r = host({"tag", bare, "--export-picture", dir + "/none.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no binary Cover Art (Front) item"), std::string::npos) << r.err;
    struct stat st;
    // stat has to fail: an export with nothing to give must not leave an empty file behind.
    EXPECT_NE(stat((dir + "/none.png").c_str(), &st), 0);

    const std::string huge = dir + "/huge.png";
    // 16 x 1,048,576 + 1 = 16,777,217 bytes, one more than the limit allows.
    write_file(huge, Bytes((16u << 20) + 1, 0x42));
    const Bytes before = read_file(bare);
    r = host({"tag", bare, "--import-picture", huge});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("larger than 16 MiB"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(bare), before);
}

// A picture of any kind goes in and comes out under the kind's item; only
// images are taken unless asked, and the listing says what each one is.
TEST(TagVerb, PicturesOfEachKindGoInAndComeOut)
{
    const std::string dir = temp_dir();
    const std::string image = dir + "/p.png";
    write_file(image, Bytes(cover_bytes.begin(), cover_bytes.end()));
    const struct {
        const char *kind, *key;
    } kinds[] = {{"back", "Cover Art (Back)"},
                 {"ARTIST", "Cover Art (Artist)"},
                 {"band-logo", "Cover Art (Band Logo)"},
                 {"other", "Cover Art (Other)"}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.kind);
        const std::string path = make_file(dir, "k.ape", {{"Title", "t"}});
        RunResult r = host({"tag", path, "--import-picture", k.kind, image});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(items_of(path), (std::vector<TagItem>{
                                      {"Title", "t"}, {k.key, "p.png" + std::string(1, '\0') + cover_bytes, APE_ITEM_BINARY}}));
        r = host({"tag", path, "--list"});
        EXPECT_EQ(r.out, "Title=t\n" + std::string(k.key) + "=<image/png 16x8, 314 bytes>\n");
        r = host({"tag", path, "--export-picture", k.kind, "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, cover_bytes);
        // Without the kind, the front cover, which this file has not.
        r = host({"tag", path, "--export-picture", "-"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("no binary Cover Art (Front) item"), std::string::npos) << r.err;
    }

    // What is not a JPEG, PNG or GIF is refused before the file is touched,
    // unless --any-picture.
    const std::string path = make_file(dir, "t.ape", {{"Title", "t"}});
    const std::string text = dir + "/notes.txt";
    write_file(text, Bytes{'n', 'o', 't', 'e', 's', '\n'});
    const Bytes before = read_file(path);
    RunResult r = host({"tag", path, "--import-picture", text});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not a JPEG, PNG or GIF image (--any-picture takes it as it is)"), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(path), before);
    r = host({"tag", path, "--import-picture", "back", text, "--any-picture"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = host({"tag", path, "--list"});
    EXPECT_EQ(r.out, "Title=t\nCover Art (Back)=<binary, 16 bytes>\n");

    // The kind's item is the one claimed.
    r = host({"tag", path, "--set", "cover art (back)=x", "--import-picture", "back", image});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("changed by both --set cover art (back) and --import-picture"), std::string::npos)
        << r.err;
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
    // Shows that the edit really took place; otherwise the unchanged time below would prove
    // nothing.
    EXPECT_EQ(items_of(path).size(), 2u);
    EXPECT_TRUE(same_time(mtime(path), aged)) << "--preserve-modtime";

    r = host({"tag", path, "--set", "Mood=bright"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(same_time(mtime(path), aged)) << "without --preserve-modtime the time moves";

    age(path);
    const Bytes before = read_file(path);
    const struct timespec again = mtime(path);
    // Mood already has this value from the previous command and no item is called Nothing, so
    // neither option changes the tag.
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
    // The name ends in .ape but the content is plain text, so the refusal has to come from what
    // the file holds. missing is never created.
    const std::string text = dir + "/notes.ape", missing = dir + "/missing.ape";
    write_file(text, Bytes(400, 't'));
    // The good files stand first and last with three failures between them, so b is tagged only if
    // the run goes on after each. The error messages are expected in argument order.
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

// A collection at once: -r goes through folders, skipping what is not
// Monkey's Audio; one field shown across files, files missing one named.
TEST(TagVerb, FoldersShowOneFieldAndNameFilesMissingOne)
{
    const std::string dir = temp_dir();
    ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/b").c_str(), 0755), 0);
    const std::string one = make_file(dir + "/a", "1.ape", {{"Artist", "X"}, {"Album", "A"}});
    const std::string two = make_file(dir + "/a", "2.ape", {{"artist", std::string("Y\0Z", 3)}});
    const std::string three = make_file(dir + "/b", "3.ape", {});
    const std::string text = dir + "/notes.txt";
    write_file(text, Bytes(400, 't'));

    RunResult r = host({"tag", "-r", dir, "--show-tag=ARTIST"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, one + ":Artist=X\n" + two + ":artist=Y\n" + two + ":artist=Z\n");
    EXPECT_EQ(r.err, "");

    r = host({"tag", dir, "--recursive", "--missing", "album"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, two + "\n" + three + "\n");

    // Short options together; every Monkey's Audio file edited, the rest
    // untouched.
    r = host({"tag", "-rq", dir, "--set", "Mood=calm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    for (const std::string &p : {one, two, three})
        EXPECT_EQ(host({"tag", p, "--show-tag", "mood"}).out, "Mood=calm\n") << p;
    EXPECT_EQ(read_file(text), Bytes(400, 't'));

    // The name before each line, or not, whatever the count.
    EXPECT_EQ(host({"tag", one, "--show-tag", "Album", "--with-filename"}).out, one + ":Album=A\n");
    EXPECT_EQ(host({"tag", "-r", dir + "/a", "--show-tag", "Artist", "--no-filename"}).out, "Artist=X\nartist=Y\nartist=Z\n");

    // Without -r a folder is refused, as before.
    r = host({"tag", dir, "--missing", "album"});
    EXPECT_EQ(r.status, 1);
}

// A mistyped option is named with the one most likely meant; nothing is
// touched.
TEST(TagVerb, AMistypedOptionGetsAHint)
{
    const std::string dir = temp_dir();
    const std::string path = make_file(dir, "t.ape", {{"Title", "t"}});
    const Bytes before = read_file(path);
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"tag", path, "--lsit"}, "unknown option --lsit; did you mean --list?"},
        {{"tag", path, "--exprot-tags", "x"}, "unknown option --exprot-tags; did you mean --export-tags?"},
        {{"tag", path, "--tit=x"}, "unknown option --tit=x; did you mean --title?"},
        {{"tag", path, "--zzzzzzzz"}, "unknown option --zzzzzzzz (try"},
        {{"tag", path, "-rx"}, "unknown option -rx (try"},
        {{"verify", path, "--jsno"}, "unknown option --jsno; did you mean --json?"},
        {{"verfy", path, "-r"}, "unknown verb 'verfy'; did you mean verify?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[2]);
        RunResult r = host(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(read_file(path), before);
    }
    // Every verb tells its version, as the program does.
    const std::string version = host({"--version"}).out;
    ASSERT_EQ(version.compare(0, 12, "orvane-host "), 0) << version;
    for (const char *verb : {"tag", "verify", "decode", "convert", "info", "probe", "inspect", "play"}) {
        RunResult r = host({verb, "--version"});
        EXPECT_EQ(r.status, 0) << verb;
        EXPECT_EQ(r.out, version) << verb;
    }
}

// A file name that is not UTF-8 (a Latin-1 byte): every verb's JSON is still
// UTF-8 JSON, and carries the name's exact bytes.
TEST(TagVerb, JsonIsJsonForANameThatIsNotUtf8)
{
    const std::string dir = temp_dir();
    const std::string name = "caf\xe9 \"q\".ape";
    const std::string path = make_file(dir, name, {{"Title", "t"}});
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"tag", "--json", path}, {"verify", "--json", path}, {"info", "--json", path}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = host(args);
        ASSERT_FALSE(r.out.empty()) << r.err; // verify's line says the test stream is not real audio
        EXPECT_TRUE(g_utf8_validate(r.out.data(), (gssize) r.out.size(), nullptr)) << r.out;
        const Json j = parse_json(r.out);
        EXPECT_EQ(j["file"].str, dir + "/caf\\xe9 \"q\".ape");
        gsize n = 0;
        guchar *bytes = g_base64_decode(j["file_bytes"].str.c_str(), &n);
        EXPECT_EQ(std::string((const char *) bytes, n), path);
        g_free(bytes);
    }
    // A name that is UTF-8 needs no bytes.
    const std::string plain = make_file(dir, "caf\xc3\xa9.ape", {{"Title", "t"}});
    const Json j = parse_json(host({"tag", "--json", plain}).out);
    EXPECT_EQ(j["file"].str, plain);
    EXPECT_FALSE(j.has("file_bytes"));
}

// -n carries the edit out with its writes held in memory: it lists exactly
// the tag the edit then writes, and leaves the file's bytes and times alone.
TEST(TagVerb, ADryRunShowsTheTagTheEditWrites)
{
    const std::string dir = temp_dir();
    const std::vector<std::vector<std::string>> edits = {
        {"--title", "New", "--year", "1999"},
        {"--set", "Mood=calm", "--remove", "Catalog", "--artist", "Solo"},
        {"--remove-all-items", "--track", "3"},
        {"--set", "Title=Shadow"}, // what it holds already
    };
    for (const std::vector<std::string> &edit : edits) {
        SCOPED_TRACE(edit[0] + " " + edit[1]);
        const std::string path = make_file(dir, "d.ape", kinds());
        age(path);
        const Bytes before = read_file(path);
        const struct timespec aged = mtime(path);
        std::vector<std::string> args = {"tag", path, "-n"};
        args.insert(args.end(), edit.begin(), edit.end());
        RunResult dry = host(args);
        ASSERT_EQ(dry.status, 0) << dry.err;
        EXPECT_EQ(read_file(path), before);
        EXPECT_TRUE(same_time(mtime(path), aged));

        args.erase(args.begin() + 2);
        RunResult real = host(args);
        ASSERT_EQ(real.status, 0) << real.err;
        if (real.out == path + ": tag unchanged\n") {
            EXPECT_EQ(dry.out, path + ": tag unchanged: nothing would be written\n");
            continue;
        }
        // The listing, each line indented as the dry run gives it.
        const std::string list = host({"tag", path, "--list"}).out;
        std::string listed;
        for (size_t at = 0; at < list.size();) {
            const size_t end = list.find('\n', at);
            listed += "  " + list.substr(at, end - at + 1);
            at = end + 1;
        }
        EXPECT_EQ(dry.out, path + ": would write this tag:\n" + listed);
    }
}

// Files whose last frame holds a few blocks, its bytes many times its
// blocks, are tagged, tagged again, given an ID3v1 tag behind, and cleared:
// each edit is made, and what decodes stays bit for bit what it was, every
// frame matching its CRC.
TEST(TagVerb, FilesWithShortLastFramesAreEditedAndDecodeAsBefore)
{
    const std::string dir = temp_dir();
    const std::vector<std::vector<std::string>> files = {
        {"--signal", "noise", "--version", "3970", "--channels", "2", "--blocks", "1"},
        {"--signal", "noise", "--version", "3950", "--channels", "2", "--blocks", "294914", "--level", "1000"},
        {"--signal", "music", "--version", "3990", "--channels", "2", "--blocks", "6005", "--blocks-per-frame", "3000"},
        {"--signal", "noise", "--version", "3980", "--channels", "1", "--blocks", "3017", "--blocks-per-frame", "3000"},
    };
    for (const std::vector<std::string> &opts : files) {
        SCOPED_TRACE(opts[1] + " " + opts[3] + " " + opts[7] + " blocks");
        const std::string path = dir + "/short.ape";
        std::vector<std::string> argv = {bin("apegen"), "-f", "-o", path};
        argv.insert(argv.end(), opts.begin(), opts.end());
        RunResult g = run(argv);
        ASSERT_EQ(g.status, 0) << g.err;
        const std::string pcm = host({"decode", "--raw", path, "-o", "-"}).out;
        ASSERT_FALSE(pcm.empty());
        auto check = [&](const char *step) {
            SCOPED_TRACE(step);
            RunResult v = host({"verify", path});
            EXPECT_EQ(v.status, 0) << v.out;
            EXPECT_TRUE(host({"decode", "--raw", path, "-o", "-"}).out == pcm) << "the edit changed the audio";
        };
        EXPECT_EQ(host({"tag", path, "--title", "One", "-q"}).status, 0);
        check("tagged");
        EXPECT_EQ(host({"tag", path, "--title", "Two", "--artist", "A", "-q"}).status, 0);
        check("tagged again");
        write_file(path, concat({read_file(path), id3v1_tag("old")}));
        EXPECT_EQ(host({"tag", path, "--title", "Three", "-q"}).status, 0);
        check("with ID3v1 behind");
        EXPECT_EQ(host({"tag", path, "--clear", "title", "--clear", "artist", "-q"}).status, 0);
        check("cleared");
    }
}

// A file cut short inside its last frame reads that frame to its end, or to
// the start of the tag behind it; a tag put behind it must not be decoded
// as the missing audio, nor change where the frame's stream runs out. Cut at many points (old and new layout, with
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

namespace {

using Comments = std::multiset<std::pair<std::string, std::string>>;

// The Vorbis comments of a FLAC file as metaflac exports them, read in a
// UTF-8 locale whatever the test's own.
Comments flac_comments(const std::string &flac)
{
    RunOptions o;
    o.argv = {"/usr/bin/metaflac", "--export-tags-to=-", flac};
    o.env = {"LC_ALL=C.UTF-8"};
    RunResult r = run_with(o);
    EXPECT_EQ(r.status, 0) << r.err;
    Comments out;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t nl = r.out.find('\n', at);
        const std::string line = r.out.substr(at, nl - at);
        at = nl == std::string::npos ? r.out.size() : nl + 1;
        const size_t eq = line.find('=');
        out.insert({line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1)});
    }
    return out;
}

} // namespace

// A field option sets every item read as its field, in any case: the
// player's own (Year, Track) and the others convert makes the same comment
// of (DATE; TRACKNUMBER, TRACKTOTAL); a track keeps its total unless one is
// given; --clear removes them all; untouched items keep their places,
// spellings and values. Each edit is then converted, and the FLAC file's
// comments are what a reader of either key finds.
TEST(TagVerb, AFieldOptionSetsEveryItemReadAsItsField)
{
    if (access("/usr/bin/metaflac", X_OK) != 0)
        GTEST_SKIP() << "metaflac (Debian's flac package) is not installed";
    const std::string dir = temp_dir();
    {
        RunResult g = run({bin("apegen"), "--seconds", "1", "-o", dir + "/audio.ape"});
        ASSERT_EQ(g.status, 0) << g.err;
    }
    const Bytes audio = read_file(dir + "/audio.ape");
    const std::string two_dates("2001\0" "2002", 9), two_artists("a\0b", 3);
    struct Case {
        const char *name;
        std::vector<TagItem> start;
        std::vector<std::string> args;
        int status;
        std::vector<TagItem> after; // for a refusal: the start, unchanged
        Comments flac;              // for a refusal: not converted
        const char *says = "";      // on standard error, or standard output for -n
    } cases[] = {
        {"--year sets Year and DATE",
         {{"DATE", "2001"}, {"YEAR", "2001"}, {"Title", "t"}},
         {"--year", "2005"}, 0,
         {{"DATE", "2005"}, {"Year", "2005"}, {"Title", "t"}},
         {{"DATE", "2005"}, {"TITLE", "t"}}},
        {"a full date of another year becomes the year",
         {{"Year", "2001"}, {"date", "2001-05-03"}},
         {"--year", "2005"}, 0,
         {{"Year", "2005"}, {"date", "2005"}},
         {{"DATE", "2005"}}},
        {"a full date of the year given stays",
         {{"Year", "2001"}, {"Date", "2001-05-03"}},
         {"--year", "2001"}, 0,
         {{"Year", "2001"}, {"Date", "2001-05-03"}},
         {{"DATE", "2001"}, {"DATE", "2001-05-03"}}},
        {"a year past int reads as the largest, as the player reads it",
         {{"Year", "99999999999"}, {"DATE", "99999999999"}},
         {"--year", "2147483647"}, 0,
         {{"Year", "99999999999"}, {"DATE", "99999999999"}},
         {{"DATE", "99999999999"}}},
        {"DATE alone: Year added beside it",
         {{"DaTe", two_dates}, {"Artist", two_artists}},
         {"--year", "2005"}, 0,
         {{"DaTe", "2005"}, {"Artist", two_artists}, {"Year", "2005"}},
         {{"DATE", "2005"}, {"ARTIST", "a"}, {"ARTIST", "b"}}},
        {"odd-case text keys, one spelling per field after",
         {{"tItLe", "old"}, {"TITLE", "older"}, {"ARTIST", "x"}, {"genre", "g"}},
         {"--title", "New", "--artist", "B"}, 0,
         {{"Title", "New"}, {"Artist", "B"}, {"genre", "g"}},
         {{"TITLE", "New"}, {"ARTIST", "B"}, {"GENRE", "g"}}},
        {"--track N keeps the total",
         {{"tRaCk", "3/8"}},
         {"--track", "5"}, 0,
         {{"Track", "5/8"}},
         {{"TRACKNUMBER", "5"}, {"TRACKTOTAL", "8"}}},
        {"--track N/M gives the total",
         {{"tRaCk", "3/8"}, {"Title", "t"}},
         {"--track", "5/9"}, 0,
         {{"Track", "5/9"}, {"Title", "t"}},
         {{"TRACKNUMBER", "5"}, {"TRACKTOTAL", "9"}, {"TITLE", "t"}}},
        {"--track N/M on a track without total",
         {{"Track", "3"}},
         {"--track", "5/8"}, 0,
         {{"Track", "5/8"}},
         {{"TRACKNUMBER", "5"}, {"TRACKTOTAL", "8"}}},
        {"Track, TRACKNUMBER and TRACKTOTAL, each keeping its form",
         {{"Track", "3"}, {"TRACKNUMBER", "3/8"}, {"TrackTotal", "8"}},
         {"--track", "5"}, 0,
         {{"Track", "5"}, {"TRACKNUMBER", "5/8"}, {"TrackTotal", "8"}},
         {{"TRACKNUMBER", "5"}, {"TRACKTOTAL", "8"}}},
        {"... and a total given reaches each",
         {{"Track", "3"}, {"TRACKNUMBER", "3/8"}, {"TrackTotal", "8"}},
         {"--track", "6/10"}, 0,
         {{"Track", "6/10"}, {"TRACKNUMBER", "6/10"}, {"TrackTotal", "10"}},
         {{"TRACKNUMBER", "6"}, {"TRACKTOTAL", "10"}}},
        {"TRACKNUMBER alone: Track added, the total kept where it was",
         {{"tracknumber", "3/8"}},
         {"--track", "5"}, 0,
         {{"tracknumber", "5/8"}, {"Track", "5"}},
         {{"TRACKNUMBER", "5"}, {"TRACKTOTAL", "8"}}},
        {"--clear track removes every track item",
         {{"Track", "3/8"}, {"Title", "t"}, {"TRACKNUMBER", "3"}, {"TrackTotal", "8"}},
         {"--clear", "track"}, 0,
         {{"Title", "t"}},
         {{"TITLE", "t"}}},
        {"--clear year removes Year and DATE",
         {{"Year", "2001"}, {"DATE", "2001-05-03"}, {"Title", "t"}},
         {"--clear", "year"}, 0,
         {{"Title", "t"}},
         {{"TITLE", "t"}}},
        {"a negative year clears as --clear does",
         {{"year", "2001"}, {"date", "2001"}, {"Title", "t"}},
         {"--year", "-1"}, 0,
         {{"Title", "t"}},
         {{"TITLE", "t"}}},
        {"--remove-all keeps the items of a field given",
         {{"DATE", "2001"}, {"Mood", "calm"}},
         {"--remove-all", "--year", "2005"}, 0,
         {{"DATE", "2005"}, {"Year", "2005"}},
         {{"DATE", "2005"}}},
        {"a field not given leaves its items as they stand",
         {{"DATE", "2001-05-03"}, {"TRACKNUMBER", "3/8"}},
         {"--title", "x"}, 0,
         {{"DATE", "2001-05-03"}, {"TRACKNUMBER", "3/8"}, {"Title", "x"}},
         {{"DATE", "2001-05-03"}, {"TRACKNUMBER", "3"}, {"TRACKTOTAL", "8"}, {"TITLE", "x"}}},
        {"a dry run shows every item set and writes nothing",
         {{"DATE", "2001"}, {"YEAR", "2001"}},
         {"-n", "--year", "2005"}, 0,
         {{"DATE", "2001"}, {"YEAR", "2001"}},
         {{"DATE", "2001"}},
         "  DATE=2005\n  Year=2005\n"},
        {"a track past the total kept is refused",
         {{"tRaCk", "3/8"}},
         {"--track", "9"}, 1,
         {{"tRaCk", "3/8"}}, {},
         "track 9 is past the total of 8 that tRaCk holds; give the total too (--track 9/TOTAL)"},
        {"... also a total in TRACKTOTAL",
         {{"Track", "3"}, {"TRACKTOTAL", "4"}},
         {"--track", "5"}, 1,
         {{"Track", "3"}, {"TRACKTOTAL", "4"}}, {},
         "past the total of 4 that TRACKTOTAL holds"},
        {"track 0 of a total", {{"Track", "3/8"}}, {"--track", "0/8"}, 2, {{"Track", "3/8"}}, {},
         "--track takes N or N/TOTAL (whole numbers, 1 <= N <= TOTAL), not '0/8'"},
        {"a track past its own total", {{"Track", "3/8"}}, {"--track", "9/8"}, 2, {{"Track", "3/8"}}, {},
         "not '9/8'"},
        {"a total of nothing", {{"Track", "3/8"}}, {"--track", "5/"}, 2, {{"Track", "3/8"}}, {}, "not '5/'"},
        {"a negative total", {{"Track", "3/8"}}, {"--track", "-1/8"}, 2, {{"Track", "3/8"}}, {}, "not '-1/8'"},
        {"a date is not a year", {{"Year", "2001"}}, {"--year", "2001-05-03"}, 2, {{"Year", "2001"}}, {},
         "--year needs a whole number"},
        {"DATE is the year's: one option for it", {{"Year", "2001"}}, {"--year", "2005", "--set", "DATE=1999"}, 2,
         {{"Year", "2001"}}, {}, "'DATE' is changed by both --year and --set DATE; give one"},
        {"TRACKTOTAL is the track's", {{"Year", "2001"}}, {"--remove", "TRACKTOTAL", "--clear", "track"}, 2,
         {{"Year", "2001"}}, {}, "'TRACKTOTAL' is changed by both --clear track and --remove TRACKTOTAL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/t.ape";
        write_file(path, concat({audio, build_tag({c.start})}));
        std::vector<std::string> args = {"tag", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = host(args);
        ASSERT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(items_of(path), c.after);
        const std::string &said = c.status == 0 ? r.out : r.err;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        if (c.status != 0) {
            EXPECT_EQ(read_file(path), concat({audio, build_tag({c.start})}));
            continue;
        }
        const std::string out = dir + "/flac";
        RunResult conv = host({"convert", "-q", "-f", path, "-o", out});
        ASSERT_EQ(conv.status, 0) << conv.err;
        EXPECT_EQ(flac_comments(out + "/t.flac"), c.flac);
    }
}
