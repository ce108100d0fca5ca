// SPDX-License-Identifier: BSD-2-Clause
// Interoperation with Mutagen's and TagLib's APEv2 support: tags the plug-in
// writes read back there as written, and tags they write are read as they
// wrote them. Skipped where Debian's python3-mutagen, or TagLib at
// configuration, is missing.
#include "support/apetag.h"
#include "support/hex.h"
#include "support/roundtrip.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

using namespace testing_support;

namespace {

const char *const mutagen_script = R"PY(
import binascii, json, sys
from mutagen.apev2 import APEv2, APEValue, APENoHeaderError, error

def dump(path):
    try:
        tag = APEv2(path)
    except (APENoHeaderError, error):
        return {"found": False, "items": {}}
    return {"found": True, "items": {k: {"kind": v.kind, "hex": binascii.hexlify(v._write()).decode()}
                                     for k, v in tag.items()}}

if sys.argv[1] == "dump":
    print(json.dumps(dump(sys.argv[2])))
elif sys.argv[1] == "write":
    tag = APEv2()
    for item in json.loads(sys.argv[3]):
        raw = binascii.unhexlify(item["hex"])
        tag[item["key"]] = APEValue(raw if item["kind"] == 1 else raw.decode("utf-8"), item["kind"])
    tag.save(sys.argv[2])
)PY";

const char *const python = "/usr/bin/python3";

bool mutagen_available()
{
    struct stat st;
    static int ok = -1;
    if (ok < 0)
        ok = stat(python, &st) == 0 && run({python, "-c", "import mutagen.apev2"}).status == 0;
    return ok == 1;
}

#define REQUIRE_MUTAGEN()                                                                    \
    do {                                                                                     \
        if (!mutagen_available())                                                            \
            GTEST_SKIP() << "python3-mutagen is not installed: interoperation tests skipped"; \
    } while (0)

std::string script_path()
{
    static std::string path = [] {
        std::string p = temp_dir() + "/mutagen_apev2.py";
        write_file(p, Bytes(mutagen_script, mutagen_script + std::strlen(mutagen_script)));
        return p;
    }();
    return path;
}

// An item as Mutagen sees it: its kind (text 0, binary 1, link 2) and bytes.
struct Seen {
    int kind;
    std::string bytes;
    bool operator==(const Seen &o) const { return kind == o.kind && bytes == o.bytes; }
};
struct MutagenView {
    bool found = false;
    std::map<std::string, Seen> items; // keys as Mutagen spells them
    const Seen *get(const std::string &key) const
    {
        for (auto &[k, v] : items)
            if (g_ascii_strcasecmp(k.c_str(), key.c_str()) == 0)
                return &v;
        return nullptr;
    }
};

MutagenView mutagen_read(const std::string &path)
{
    RunResult r = run({python, script_path(), "dump", path});
    EXPECT_EQ(r.status, 0) << r.err;
    Json j = parse_json(r.out);
    MutagenView v;
    v.found = j["found"].b;
    for (auto &[k, item] : j["items"].obj)
        v.items[k] = {(int) item["kind"].i64(), unhex(item["hex"].str)};
    return v;
}

// JSON text for a key; the keys here are ASCII.
std::string json_quote(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Written {
    std::string key;
    int kind;
    std::string bytes;
};
void mutagen_write(const std::string &path, const std::vector<Written> &items)
{
    std::string items_json = "[";
    for (const Written &w : items) {
        if (items_json.size() > 1)
            items_json += ", ";
        items_json += "{\"key\": " + json_quote(w.key) + ", \"kind\": " + std::to_string(w.kind) +
                ", \"hex\": \"" + hex(w.bytes) + "\"}";
    }
    items_json += "]";
    RunResult r = run({python, script_path(), "write", path, items_json});
    ASSERT_EQ(r.status, 0) << r.err;
}

Json info_json(const std::string &path)
{
    RunResult r = run({host_program(), "info", "--json", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return parse_json(r.out);
}

// The record the plug-in gives matches what Mutagen reads: the text up to
// the first NUL (Mutagen's first value), numbers as atoi makes them.
void expect_described_as_mutagen_reads(const std::string &path)
{
    MutagenView m = mutagen_read(path);
    Json info = info_json(path);
    for (auto &f : record_fields) {
        const Seen *s = m.get(f.key);
        ASSERT_EQ(info.has(f.json), s != nullptr) << f.key;
        if (!s)
            continue;
        std::string first = s->bytes.substr(0, s->bytes.find('\0'));
        if (f.number)
            EXPECT_EQ(info[f.json].i64(), atoi(first.c_str())) << f.key;
        else
            EXPECT_EQ(info[f.json].str, first) << f.key;
    }
}

} // namespace

TEST(Interop, TagsMutagenWritesAreDescribedAsMutagenReadsThem)
{
    REQUIRE_MUTAGEN();
    std::string dir = temp_dir();
    std::string cover = "front.jpg";
    cover += '\0';
    cover += std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + repeat("\x01\x00\xfe", 200);
    const std::vector<Written> items = {
        {"Title", 0, "Ψυχή — 東京"},
        // TagLib's spelling, and two values.
        {"ARTIST", 0, std::string("First Artist\0Second Artist", 26)},
        {"Album", 0, repeat("Жёлтый ", 50)}, // 650 bytes
        {"Comment", 0, repeat("long comment ", 30)},
        {"Genre", 0, "Électro"},
        {"Year", 0, "2008-05-01"},
        {"Track", 0, "3/12"},
        {"Cover Art (Front)", 1, cover},
        {"Related", 2, "http://example.org/more"},
        {"Lyrics", 0, repeat("la ", 120)},
    };
    const Bytes audio = ape_stream(3990, 2000);
    std::string plain = dir + "/plain.ape", before_id3 = dir + "/before-id3v1.ape";
    write_file(plain, audio);
    mutagen_write(plain, items);
    // Mutagen drops an ID3v1 tag when it saves, so the ID3v1 tag comes after.
    Bytes id3 = id3v1_tag("id3v1 title");
    write_file(before_id3, concat({read_file(plain), id3}));

    for (const std::string &path : {plain, before_id3}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(mutagen_read(path).found);
        expect_described_as_mutagen_reads(path);

        // An edit there leaves Mutagen's view of every other item alone.
        MutagenView before = mutagen_read(path);
        RunResult r = run({host_program(), "tag", path, "--genre", "Rock"});
        ASSERT_EQ(r.status, 0) << r.err;
        MutagenView after = mutagen_read(path);
        // Only the edited item changes: year and track, which the record
        // holds as the numbers 2008 and 3, stay whole as well.
        const std::map<std::string, Seen> rewritten = {{"Genre", {0, "Rock"}}};
        for (auto &[k, v] : before.items) {
            ASSERT_NE(after.get(k), nullptr) << k;
            auto it = rewritten.find(k);
            EXPECT_EQ(*after.get(k), it == rewritten.end() ? v : it->second) << k;
        }
        EXPECT_EQ(after.items.size(), before.items.size());
        expect_described_as_mutagen_reads(path);
    }
    Bytes edited = read_file(before_id3);
    EXPECT_TRUE(std::equal(id3.begin(), id3.end(), edited.end() - 128));
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), edited.begin()));
}

TEST(Interop, Version1000TagsComeBackAsVersion2000)
{
    REQUIRE_MUTAGEN();
    // Mutagen writes only version 2000, so this one is built by hand.
    std::string path = temp_dir() + "/v1.ape";
    write_file(path, concat({ape_stream(3990, 500),
                             // Version 1 counts a NUL behind each value.
                             build_tag({{{"Title", "Plain title"}, {"Artist", "Caf\xe9 Tacuba"}, {"Note", "n"},
                                         {"Genre", std::string("Pop\0", 4)}},
                                        1000, false})}));
    Json info = info_json(path);
    EXPECT_EQ(info["title"].str, "Plain title");
    EXPECT_EQ(info["artist"].str, "Caf\xc3\xa9 Tacuba");

    // Its text that is not UTF-8 is rewritten from the character set named
    // for it, never from a guess.
    RunResult r = run({host_program(), "tag", path, "--album", "Album", "--charset", "ISO-8859-1"});
    ASSERT_EQ(r.status, 0) << r.err;
    MutagenView m = mutagen_read(path);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.items, (std::map<std::string, Seen>{{"Album", {0, "Album"}},
                                                    {"Artist", {0, "Caf\xc3\xa9 Tacuba"}},
                                                    {"Genre", {0, "Pop"}},
                                                    {"Note", {0, "n"}},
                                                    {"Title", {0, "Plain title"}}}));
    FileTag t = file_tag(read_file(path));
    EXPECT_EQ(t.version, 2000u);
    expect_described_as_mutagen_reads(path);
}

TEST(Interop, EditsOfTheRealFilesReadBackInMutagen)
{
    REQUIRE_MUTAGEN();
    REQUIRE_FIXTURES();
    std::string dir = temp_dir();
    for (const std::string &name : fixture_files()) {
        SCOPED_TRACE(name);
        std::string copy = dir + "/" + name;
        write_file(copy, read_file(fixtures_dir() + "/" + name));
        MutagenView before = mutagen_read(copy);
        const bool recognised = run({host_program(), "probe", copy}).status == 0;
        // The total given: a file may hold one (TRACKTOTAL) that 9 is past.
        RunResult r = run({host_program(), "tag", copy, "--title", "Nouveau titre ✓", "--track", "9/12"});
        if (!recognised) {
            // Not a Monkey's Audio file to the plug-in: not tagged.
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(read_file(copy), read_file(fixtures_dir() + "/" + name));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        MutagenView after = mutagen_read(copy);
        ASSERT_TRUE(after.found);
        for (auto &[k, v] : before.items) {
            if (managed(k))
                continue;
            ASSERT_NE(after.get(k), nullptr) << k;
            // A total of the track's own item takes the one given.
            const Seen want = g_ascii_strcasecmp(k.c_str(), "TRACKTOTAL") == 0 ? Seen{0, "12"} : v;
            EXPECT_EQ(*after.get(k), want) << k;
        }
        for (auto &[k, v] : after.items)
            EXPECT_TRUE(managed(k) || before.get(k)) << k << " was not there before";
        ASSERT_NE(after.get("Title"), nullptr);
        EXPECT_EQ(*after.get("Title"), (Seen{0, "Nouveau titre ✓"}));
        ASSERT_NE(after.get("Track"), nullptr);
        EXPECT_EQ(*after.get("Track"), (Seen{0, "9/12"}));
        expect_described_as_mutagen_reads(copy);
    }
}

// ---- TagLib, both ways, beside Mutagen ----

namespace {

bool taglib_available() { return std::string(TAGLIB_TOOL_PATH) != ""; }

#define REQUIRE_TAGLIB()                                                                                 \
    do {                                                                                                 \
        if (!taglib_available())                                                                         \
            GTEST_SKIP() << "TagLib (libtag1-dev) was not found when the build was configured: skipped"; \
    } while (0)

// An item as TagLib or orvane-host holds it.
struct Held {
    std::string kind; // text, binary, link
    bool read_only = false;
    std::string bytes; // values NUL-separated, or the binary bytes
    bool operator==(const Held &o) const { return kind == o.kind && read_only == o.read_only && bytes == o.bytes; }
};
using HeldItems = std::map<std::string, Held>; // keys as stored

std::vector<std::vector<std::string>> taglib_lines(const std::string &verb, const std::string &path)
{
    RunResult r = run({TAGLIB_TOOL_PATH, verb, path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> lines;
    for (size_t pos = 0; pos < r.out.size();) {
        const size_t nl = std::min(r.out.find('\n', pos), r.out.size());
        std::vector<std::string> fields;
        for (size_t f = pos; f <= nl;) {
            const size_t tab = std::min(r.out.find('\t', f), nl);
            fields.push_back(r.out.substr(f, tab - f));
            f = tab + 1;
        }
        lines.push_back(fields);
        pos = nl + 1;
    }
    return lines;
}

HeldItems taglib_read(const std::string &path)
{
    HeldItems out;
    for (const auto &f : taglib_lines("dump", path)) {
        EXPECT_EQ(f.size(), 4u);
        if (f.size() == 4)
            out[f[1]] = {f[0], f[2] == "1", unhex(f[3])};
    }
    return out;
}

// TagLib's dictionary: what players built on TagLib show.
std::map<std::string, std::string> taglib_properties(const std::string &path)
{
    std::map<std::string, std::string> out;
    for (const auto &f : taglib_lines("properties", path)) {
        EXPECT_EQ(f.size(), 2u);
        if (f.size() == 2)
            out[f[0]] = unhex(f[1]);
    }
    return out;
}

void taglib_write(const std::string &path, const HeldItems &items)
{
    std::string lines;
    for (const auto &[key, h] : items)
        lines += h.kind + "\t" + key + "\t" + (h.read_only ? "1" : "0") + "\t" + hex(h.bytes) + "\n";
    RunResult r = run({TAGLIB_TOOL_PATH, "write", path}, lines);
    ASSERT_EQ(r.status, 0) << r.err;
}

// The items as orvane-host lists them (tag --json), the values joined again.
// A binary item's bytes are not listed: its size is, as that many '?'.
HeldItems host_read(const std::string &path)
{
    RunResult r = run({host_program(), "tag", path, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    HeldItems out;
    // Held in a name: a range over a member of the temporary would outlive it.
    const Json listing = parse_json(r.out);
    for (const Json &i : listing["items"].arr) {
        Held h{i["kind"].str, i["read_only"].b, ""};
        if (h.kind == "binary") {
            h.bytes = std::string((size_t) i["size"].i64(), '?');
        } else {
            for (size_t v = 0; v < i["values"].arr.size(); v++)
                h.bytes += (v ? std::string(1, '\0') : "") + i["values"][v].str;
        }
        out[i["key"].str] = h;
    }
    return out;
}

// orvane-host lists every item as TagLib holds it: keys as spelt, kinds,
// flags, values; binary items by their size, the front cover by its bytes.
void expect_listed_as_taglib_holds(const std::string &path)
{
    HeldItems held = taglib_read(path);
    for (auto &[key, h] : held)
        if (h.kind == "binary")
            h.bytes = std::string(h.bytes.size(), '?');
    EXPECT_EQ(host_read(path), held);
    for (const auto &[key, h] : taglib_read(path))
        if (g_ascii_strcasecmp(key.c_str(), "Cover Art (Front)") == 0) {
            RunResult r = run({host_program(), "tag", path, "--export-picture", "-"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, h.bytes.substr(h.bytes.find('\0') + 1));
        }
}

// Sets an item in place of any under the same key in another case, as
// TagLib, whose keys are matched so, replaces it.
void put(HeldItems &items, const std::string &key, const Held &h)
{
    for (auto it = items.begin(); it != items.end();)
        it = g_ascii_strcasecmp(it->first.c_str(), key.c_str()) == 0 ? items.erase(it) : std::next(it);
    items[key] = h;
}

const std::string jpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + std::string(600, '\x7f');

Bytes apegen_file()
{
    return roundtrip::apegen({"--seconds", "0.2"}).ape;
}

} // namespace

// What TagLib writes (its upper-case keys, several values, a cover, a link,
// a read-only item) is listed by orvane-host as TagLib wrote it, also in
// front of an ID3v1 tag; the player's record takes its fields from it; and
// an edit there leaves TagLib every item it did not touch as it wrote it.
TEST(Interop, TagsTagLibWritesReadAsTagLibWroteThem)
{
    REQUIRE_TAGLIB();
    const std::string dir = temp_dir();
    const Bytes audio = apegen_file(), id3 = id3v1_tag("id3v1 title");
    ASSERT_FALSE(audio.empty());
    const HeldItems written = {
        {"TITLE", {"text", false, "Ψυχή — 東京"}},
        {"ARTIST", {"text", false, std::string("First\0Second", 12)}},
        {"ALBUM ARTIST", {"text", false, "Various"}},
        {"YEAR", {"text", false, "2008-05-01"}},
        {"TRACK", {"text", false, "3/12"}},
        {"COVER ART (FRONT)", {"binary", false, "front.jpg" + std::string(1, '\0') + jpeg}},
        {"COVER ART (BACK)", {"binary", false, std::string("back.jpg\0\xff\xd8\xff\xe0", 13)}},
        {"RELATED", {"link", false, "http://example.org/more"}},
        {"CATALOG", {"text", true, "C-1"}},
    };
    for (const bool with_id3v1 : {false, true}) {
        SCOPED_TRACE(with_id3v1 ? "in front of an ID3v1 tag" : "at the end");
        const std::string path = dir + (with_id3v1 ? "/taglib-id3v1.ape" : "/taglib.ape");
        write_file(path, with_id3v1 ? concat({audio, id3}) : audio);
        taglib_write(path, written);
        ASSERT_EQ(taglib_read(path), written) << "TagLib reads back what it wrote";

        expect_listed_as_taglib_holds(path);
        Json info = info_json(path);
        EXPECT_EQ(info["title"].str, "Ψυχή — 東京");
        EXPECT_EQ(info["artist"].str, "First");
        EXPECT_EQ(info["year"].i64(), 2008);
        EXPECT_EQ(info["track"].i64(), 3);

        RunResult r = run({host_program(), "tag", path, "--genre", "Rock", "--year", "2009"});
        ASSERT_EQ(r.status, 0) << r.err;
        HeldItems edited = written;
        put(edited, "Genre", {"text", false, "Rock"});
        put(edited, "Year", {"text", false, "2009"});
        EXPECT_EQ(taglib_read(path), edited);
        EXPECT_EQ(taglib_properties(path)["DATE"], "2009");

        const Bytes file = read_file(path);
        EXPECT_TRUE(std::equal(audio.begin(), audio.end(), file.begin()));
        if (with_id3v1) {
            EXPECT_TRUE(std::equal(id3.begin(), id3.end(), file.end() - 128));
        }
    }
}

// What orvane-host writes (any key, several values, a cover, the player's
// fields) reads back in TagLib, its items and its dictionary, and in
// Mutagen alike; TagLib's edit of it reads back in orvane-host.
TEST(Interop, TagsOrvaneHostWritesReadBackInTagLibAndMutagen)
{
    REQUIRE_TAGLIB();
    REQUIRE_MUTAGEN();
    const std::string dir = temp_dir(), path = dir + "/host.ape", cover = dir + "/front.jpg";
    write_file(path, apegen_file());
    write_file(cover, Bytes(jpeg.begin(), jpeg.end()));
    RunResult r = run({host_program(), "tag", path, "--title", "Nouveau titre ✓", "--track", "9", "--set",
                       "Artist=One", "--set", "Artist=Two", "--set", "Year=2001-05-03", "--set",
                       "MUSICBRAINZ_TRACKID=0c5bd4f0-2b3f-4c0e-9f6a-1a2b3c4d5e6f", "--import-picture", cover});
    ASSERT_EQ(r.status, 0) << r.err;
    const HeldItems expected = {
        {"Title", {"text", false, "Nouveau titre ✓"}},
        {"Track", {"text", false, "9"}},
        {"Artist", {"text", false, std::string("One\0Two", 7)}},
        {"Year", {"text", false, "2001-05-03"}},
        {"MUSICBRAINZ_TRACKID", {"text", false, "0c5bd4f0-2b3f-4c0e-9f6a-1a2b3c4d5e6f"}},
        {"Cover Art (Front)", {"binary", false, "front.jpg" + std::string(1, '\0') + jpeg}},
    };
    EXPECT_EQ(taglib_read(path), expected);
    // TagLib's own names for the year and the track, both artists.
    EXPECT_EQ(taglib_properties(path),
              (std::map<std::string, std::string>{{"TITLE", "Nouveau titre ✓"},
                                                  {"TRACKNUMBER", "9"},
                                                  {"ARTIST", std::string("One\0Two", 7)},
                                                  {"DATE", "2001-05-03"},
                                                  {"MUSICBRAINZ_TRACKID", "0c5bd4f0-2b3f-4c0e-9f6a-1a2b3c4d5e6f"}}));
    MutagenView m = mutagen_read(path);
    ASSERT_TRUE(m.found);
    ASSERT_EQ(m.items.size(), expected.size());
    for (const auto &[key, h] : expected) {
        SCOPED_TRACE(key);
        const Seen *s = m.get(key);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->kind, h.kind == "binary" ? 1 : h.kind == "link" ? 2 : 0);
        EXPECT_EQ(s->bytes, h.bytes);
    }

    // TagLib edits the file in turn; orvane-host reads its edit.
    HeldItems edited = expected;
    edited["GENRE"] = {"text", false, "Rock"};
    edited["Related"] = {"link", true, "http://example.org/more"};
    edited.erase("Year");
    taglib_write(path, edited);
    ASSERT_EQ(taglib_read(path), edited);
    expect_listed_as_taglib_holds(path);
    EXPECT_FALSE(info_json(path).has("year"));
}

// The real files, tagged by other programs: an orvane-host edit reads back
// in TagLib with every item it did not touch as it was, and TagLib's edit
// of that reads back in orvane-host as TagLib holds it.
TEST(Interop, EditsOfTheRealFilesReadBackInTagLibBothWays)
{
    REQUIRE_TAGLIB();
    REQUIRE_FIXTURES();
    const std::string dir = temp_dir();
    int edited_files = 0;
    for (const std::string &name : fixture_files()) {
        SCOPED_TRACE(name);
        const std::string copy = dir + "/" + name;
        write_file(copy, read_file(fixtures_dir() + "/" + name));
        if (run({host_program(), "probe", copy}).status != 0)
            continue; // not tagged (EditsOfTheRealFilesReadBackInMutagen holds it to that)
        const HeldItems before = taglib_read(copy);
        RunResult r = run({host_program(), "tag", copy, "--title", "Nouveau titre ✓", "--track", "9/12"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The fields the edit leaves keep their items, under any spelling;
        // a total of the track's own takes the one given.
        HeldItems expected = before;
        put(expected, "Title", {"text", false, "Nouveau titre ✓"});
        put(expected, "Track", {"text", false, "9/12"});
        for (auto &[k, h] : expected)
            if (g_ascii_strcasecmp(k.c_str(), "TRACKTOTAL") == 0)
                h = {"text", false, "12"};
        EXPECT_EQ(taglib_read(copy), expected);
        std::map<std::string, std::string> props = taglib_properties(copy);
        EXPECT_EQ(props["TITLE"], "Nouveau titre ✓");
        EXPECT_EQ(props["TRACKNUMBER"], "9/12"); // TagLib shows the item as it stands

        HeldItems by_taglib = expected;
        put(by_taglib, "CATALOG", {"text", true, "C-1"});
        put(by_taglib, "COVER ART (FRONT)", {"binary", false, "front.jpg" + std::string(1, '\0') + jpeg});
        put(by_taglib, "ARTIST", {"text", false, std::string("First\0Second", 12)});
        taglib_write(copy, by_taglib);
        ASSERT_EQ(taglib_read(copy), by_taglib);
        expect_listed_as_taglib_holds(copy);
        EXPECT_EQ(info_json(copy)["artist"].str, "First");
        edited_files++;
    }
    EXPECT_GT(edited_files, 5) << "the real files the plug-in recognises";
}
