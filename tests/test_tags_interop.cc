// Interoperation with Mutagen's APEv2 support: tags the plug-in writes read
// back there as written, and tags Mutagen writes are described as Mutagen
// reads them. Skipped where Debian's python3-mutagen is missing.
#include "support/apetag.h"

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

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char) std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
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

    RunResult r = run({host_program(), "tag", path, "--album", "Album"});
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
        RunResult r = run({host_program(), "tag", copy, "--title", "Nouveau titre ✓", "--track", "9"});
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
            EXPECT_EQ(*after.get(k), v) << k;
        }
        for (auto &[k, v] : after.items)
            EXPECT_TRUE(managed(k) || before.get(k)) << k << " was not there before";
        ASSERT_NE(after.get("Title"), nullptr);
        EXPECT_EQ(*after.get("Title"), (Seen{0, "Nouveau titre ✓"}));
        ASSERT_NE(after.get("Track"), nullptr);
        EXPECT_EQ(*after.get("Track"), (Seen{0, "9"}));
        expect_described_as_mutagen_reads(copy);
    }
}
