// SPDX-License-Identifier: BSD-2-Clause
// The convert command through the built program: files of every level and
// layout, real files and apegen's in one walk, the tags and covers as
// metaflac and Mutagen read them, the PCM as flac decodes it, damaged and
// refused inputs, interruptions (a killed child, a failed write), files side
// by side, and the progress line.
#include "support/apetag.h"
#include "support/hex.h"
#include "support/terminal.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// Every program run is bounded: a hang shows as exit status 124.
RunResult host(std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/timeout", "300", host_program()});
    return run(args);
}

// The assertion returns from this helper alone, so after a failed apegen the calling test still
// runs on without the file.
void apegen(const std::string &out, std::vector<std::string> args)
{
    args.insert(args.begin(), bin("apegen"));
    args.insert(args.end(), {"-o", out});
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
}

bool exists(const std::string &path)
{
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // does not.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The temporaries an output is written under where the file system has no
// nameless files (".NAME.ID.part"), left beside it.
std::vector<std::string> temporaries_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const std::string &n : names_in(dir))
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".part") == 0)
            out.push_back(n);
    return out;
}

// The PCM the plug-in decodes (written also for a damaged file, whose
// failed frames are filled with silence as convert --allow-damaged fills them).
Bytes ape_pcm(const std::string &ape)
{
    std::string out = temp_dir() + "/pcm.raw";
    host({"decode", "--raw", "--allow-damaged", ape, "-o", out});
    return read_file(out);
}

// The PCM Debian's flac decodes from a FLAC file (it checks the MD5 too).
Bytes flac_pcm(const std::string &flac)
{
    std::string out = temp_dir() + "/flac.raw";
    // Headerless, signed, low byte first: the options fix the sample format, so that the result
    // can be compared byte for byte with the plug-in's raw output.
    RunResult r = run({"/usr/bin/flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
                       "-o", out, flac});
    EXPECT_EQ(r.status, 0) << flac << ": " << r.err;
    return read_file(out);
}

int flac_test(const std::string &flac)
{
    RunResult r = run({"/usr/bin/flac", "-t", "-s", flac});
    // With -s flac prints nothing while all is well, so text on standard error is a failure even
    // if the status is 0.
    EXPECT_EQ(r.err, "") << flac;
    return r.status;
}

using Comments = std::multiset<std::pair<std::string, std::string>>;

struct Picture {
    int type = 0;
    std::string mime, description;
    long width = 0, height = 0, depth = 0, length = 0;
    std::string data; // from Mutagen only
};

// What two independent readers report, in one shape, so that the same checks can run on either.
// The comments are a multiset: a field such as ARTIST may occur twice, and the order of fields is
// not compared.
struct FlacView {
    Comments comments;
    std::vector<Picture> pictures;
    uint64_t total_samples = 0;
    std::string md5;
};

std::string after(const std::string &line, const std::string &prefix)
{
    // Finds the prefix anywhere in the line, not just at its start: "    comment[3]: TITLE=x" with
    // "]: " gives "TITLE=x". A line without it gives an empty string.
    size_t at = line.find(prefix);
    return at == std::string::npos ? "" : line.substr(at + prefix.size());
}

// The file as `metaflac --list` shows it; the comments as stored, UTF-8,
// not turned into the locale's character set.
FlacView metaflac_view(const std::string &flac)
{
    // The comments as the file holds them (UTF-8), not turned into the
    // locale's character set: in the C locale that would print "?".
    RunResult r = run({"/usr/bin/metaflac", "--no-utf8-convert", "--list",
                       "--block-type=STREAMINFO,VORBIS_COMMENT,PICTURE", flac});
    EXPECT_EQ(r.status, 0) << r.err;
    FlacView v;
    size_t at = 0;
    bool in_picture = false;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        std::string line = r.out.substr(at, nl - at);
        at = nl == std::string::npos ? r.out.size() : nl + 1;
        if (line.find("type: 6 (PICTURE)") != std::string::npos) {
            v.pictures.emplace_back();
            in_picture = true;
        } else if (line.compare(0, 7, "  type:") == 0 && in_picture) {
            v.pictures.back().type = atoi(after(line, "type: ").c_str());
        } else if (line.find("METADATA block") != std::string::npos) {
            in_picture = false;
        } else if (line.find("    comment[") == 0) {
            std::string c = after(line, "]: ");
            size_t eq = c.find('=');
            v.comments.insert({c.substr(0, eq), c.substr(eq + 1)});
        } else if (line.find("  total samples: ") == 0) {
            v.total_samples = std::stoull(after(line, "total samples: "));
        } else if (line.find("  MD5 signature: ") == 0) {
            v.md5 = after(line, "MD5 signature: ");
        } else if (in_picture) {
            Picture &p = v.pictures.back();
            if (line.find("  MIME type: ") == 0)
                p.mime = after(line, "MIME type: ");
            else if (line.find("  description: ") == 0)
                p.description = after(line, "description: ");
            else if (line.find("  width: ") == 0)
                p.width = atol(after(line, "width: ").c_str());
            else if (line.find("  height: ") == 0)
                p.height = atol(after(line, "height: ").c_str());
            else if (line.find("  depth: ") == 0)
                p.depth = atol(after(line, "depth: ").c_str());
            else if (line.find("  data length: ") == 0)
                p.length = atol(after(line, "data length: ").c_str());
        }
    }
    return v;
}

const char *const python = "/usr/bin/python3";

bool mutagen_available()
{
    // Remembers the answer, -1 meaning not asked yet, so Python is started at most once per test
    // process for this.
    static int ok = -1;
    if (ok < 0)
        ok = exists(python) && run({python, "-c", "import mutagen.flac, mutagen.apev2"}).status == 0;
    return ok == 1;
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in, and
// that must be the test itself.
#define REQUIRE_MUTAGEN()                                                                   \
    do {                                                                                    \
        if (!mutagen_available())                                                           \
            GTEST_SKIP() << "python3-mutagen is not installed: its reading is not compared"; \
    } while (0)

const char *const mutagen_script = R"PY(
import binascii, json, sys
from mutagen.flac import FLAC
from mutagen.apev2 import APEv2
if sys.argv[1] == "flac":
    f = FLAC(sys.argv[2])
    print(json.dumps({
        "comments": [[k, v] for k, v in (f.tags or [])],
        "pictures": [{"type": p.type, "mime": p.mime, "desc": p.desc, "width": p.width, "height": p.height,
                      "depth": p.depth, "data": binascii.hexlify(p.data).decode()} for p in f.pictures],
        "total_samples": f.info.total_samples, "md5": "%032x" % f.info.md5_signature,
        "channels": f.info.channels, "rate": f.info.sample_rate, "bits": f.info.bits_per_sample}))
elif sys.argv[1] == "set":
    t = APEv2(sys.argv[2])
    t[sys.argv[3]] = sys.argv[4]
    t.save()
elif sys.argv[1] == "id3":
    # An ID3v2 tag of version 2.3 or 2.4 in front of the file, as Mutagen
    # writes one: text frames, a comment, a user text, pictures, a counter.
    from mutagen import id3
    t = id3.ID3()
    t.add(id3.TIT2(encoding=1, text=["Id3 title"]))
    t.add(id3.TPE1(encoding=3, text=["Caf\u00e9 Artist"]))
    t.add(id3.TALB(encoding=0, text=["Caf\u00e9 Album"]))
    t.add(id3.TRCK(encoding=3, text=["3/12"]))
    t.add(id3.TCON(encoding=3, text=["(17)"]))
    t.add(id3.COMM(encoding=1, lang="eng", desc="", text=["A comment"]))
    t.add(id3.TXXX(encoding=3, desc="MOOD", text=["calm"]))
    t.add(id3.APIC(encoding=3, mime="image/png", type=3, desc="front", data=binascii.unhexlify(sys.argv[3])))
    t.add(id3.APIC(encoding=3, mime="image/jpeg", type=8, desc="artist", data=binascii.unhexlify(sys.argv[4])))
    t.add(id3.PCNT(count=5))
    t.save(sys.argv[2], v2_version=int(sys.argv[5]))
elif sys.argv[1] == "ape":
    t = APEv2(sys.argv[2])
    print(json.dumps({k: {"kind": v.kind, "hex": binascii.hexlify(v._write()).decode()} for k, v in t.items()}))
)PY";

std::string script()
{
    // The static initialiser writes the script on the first call and later calls return the same
    // path. strlen leaves the terminating zero out of the file.
    static std::string path = [] {
        std::string p = temp_dir() + "/mutagen_flac.py";
        write_file(p, Bytes(mutagen_script, mutagen_script + strlen(mutagen_script)));
        return p;
    }();
    return path;
}

// The same view as metaflac_view, but read by Mutagen. This one also has the image bytes, and it
// keeps values of several lines whole.
FlacView mutagen_view(const std::string &flac)
{
    RunResult r = run({python, script(), "flac", flac});
    EXPECT_EQ(r.status, 0) << r.err;
    Json j = parse_json(r.out);
    FlacView v;
    for (const Json &c : j["comments"].arr)
        v.comments.insert({c[0].str, c[1].str});
    for (const Json &p : j["pictures"].arr) {
        Picture q;
        q.type = (int) p["type"].i64();
        q.mime = p["mime"].str;
        q.description = p["desc"].str;
        q.width = p["width"].i64();
        q.height = p["height"].i64();
        q.depth = p["depth"].i64();
        q.data = unhex(p["data"].str);
        // Taken from the decoded bytes, so it can be compared with the data length that metaflac
        // lists.
        q.length = (long) q.data.size();
        v.pictures.push_back(q);
    }
    v.total_samples = (uint64_t) j["total_samples"].i64();
    v.md5 = j["md5"].str;
    return v;
}

std::string md5_of(const Bytes &b)
{
    gchar *s = g_compute_checksum_for_data(G_CHECKSUM_MD5, b.data(), b.size());
    // GLib allocates the string, so it is copied before g_free releases it.
    std::string out = s;
    g_free(s);
    return out;
}

// The FLAC file holds exactly the PCM the plug-in decodes from the input:
// as flac decodes it, and by its MD5 signature; flac -t accepts it.
void expect_same_audio(const std::string &ape, const std::string &flac, const Bytes *pcm = nullptr)
{
    // With pcm given, the FLAC file is held against the samples that were encoded, so a fault
    // shared by both decodes of the APE file cannot hide. Without it, the plug-in's own decode is
    // the reference.
    Bytes want = pcm ? *pcm : ape_pcm(ape);
    EXPECT_EQ(flac_test(flac), 0) << flac;
    Bytes got = flac_pcm(flac);
    EXPECT_EQ(got.size(), want.size()) << flac;
    // Compared inside EXPECT_TRUE so that a mismatch prints one sentence and not the two buffers.
    EXPECT_TRUE(got == want) << flac << ": the PCM differs from the Monkey's Audio decode";
    FlacView m = metaflac_view(flac);
    // FLAC's signature covers the decoded samples as little-endian bytes, the same layout as the
    // raw PCM, so a plain MD5 of the buffer must equal it.
    EXPECT_EQ(m.md5, md5_of(want)) << flac;
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The APEv2 item type sits in bits 1 and 2 of the flags: 1 is binary, and 2, used for the Homepage
// item, is a link.
TagItem binary_item(const std::string &key, const std::string &bytes) { return {key, bytes, 1u << 1}; }

// A small but real-looking PNG and JPEG header: the type and size are what
// matter, no image decoder reads them here.
std::string png_bytes(uint32_t w, uint32_t h)
{
    std::string b = "\x89PNG\r\n\x1a\n";
    // PNG stores its numbers high byte first: a width of 640 becomes 00 00 02 80.
    auto be = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            b += (char) (v >> s);
    };
    be(13);
    b += "IHDR";
    be(w);
    be(h);
    // Bit depth 8 and colour type 6, four channels, which is why the test expects a depth of 32.
    // The length is given because the literal holds zero bytes, at which a plain C string would
    // end.
    b += std::string("\x08\x06\x00\x00\x00", 5);
    be(0x12345678);
    be(0);
    b += "IEND";
    be(0xAE426082);
    return b;
}

std::string jpeg_bytes(uint16_t w, uint16_t h)
{
    std::string b("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    // The frame header of a baseline JPEG: its length, 17, then 8 bits per sample. With the three
    // components that follow the size, the depth is 24.
    b += std::string("\xFF\xC0\x00\x11\x08", 5);
    // Height comes before width here, the reverse of PNG, so mixing them up would show as 400 by
    // 500 in the tests that use different sides.
    b += (char) (h >> 8);
    b += (char) h;
    b += (char) (w >> 8);
    b += (char) w;
    b += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    b += std::string("\xFF\xDA\x00\x02\xFF\xD9", 6);
    return b;
}

} // namespace

TEST(Convert, EveryLevelAndLayoutIsProvedAndReadable)
{
    std::string dir = temp_dir(), in = dir + "/in", out = dir + "/out";
    mkdir(in.c_str(), 0755);
    mkdir((in + "/sub").c_str(), 0755);
    struct File {
        std::string name;
        Bytes pcm;
    };
    std::vector<File> files;
    // Three versions, five levels and two channel counts make the 30 files that the summary line
    // must name.
    for (int version : {3990, 3970, 3950})
        for (int level : {1000, 2000, 3000, 4000, 5000})
            for (int channels : {1, 2}) {
                // The mono files go into a subfolder, so the walk must descend and repeat the
                // folder under the output.
                std::string name = (channels == 1 ? std::string("sub/") : "") + "v" + std::to_string(version) +
                                   "-l" + std::to_string(level) + "-c" + std::to_string(channels);
                std::vector<std::string> args = {"--signal", "music", "--seconds", "1.5", "--level",
                                                 std::to_string(level), "--version", std::to_string(version),
                                                 "--channels", std::to_string(channels), "--pcm-out",
                                                 in + "/" + name + ".wav"};
                // Only the descriptor layout, from 3980 on, is given a frame length here; for the
                // older versions apegen runs without the option.
                if (version >= 3980)
                    args.insert(args.end(), {"--blocks-per-frame", "20000"});
                apegen(in + "/" + name + ".ape", args);
                Bytes wav = read_file(in + "/" + name + ".wav");
                // The samples without the 44-byte WAV header, kept as the reference for all later
                // comparisons.
                files.push_back({name, Bytes(wav.begin() + 44, wav.end())});
                // The WAV file must go before the walk, or it would be counted as a file that is
                // not Monkey's Audio and the expected count of 1, for notes.txt, would be wrong.
                unlink((in + "/" + name + ".wav").c_str());
            }
    write_file(in + "/notes.txt", Bytes(100, 'n'));

    RunResult r = host({"convert", "-r", in, "-o", out, "-j", "4"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("convert: 30 converted, 0 failed, 1 not Monkey's Audio"), std::string::npos) << r.out;
    for (const File &f : files) {
        std::string flac = out + "/" + f.name + ".flac";
        ASSERT_TRUE(exists(flac)) << flac;
        // The PCM apegen encoded, the plug-in's decode and flac's agree.
        expect_same_audio(in + "/" + f.name + ".ape", flac, &f.pcm);
    }
    // An output is renamed into place when it is done, so no temporary may remain in either
    // folder.
    EXPECT_EQ(temporaries_in(out), std::vector<std::string>{});
    EXPECT_EQ(temporaries_in(out + "/sub"), std::vector<std::string>{});
    EXPECT_FALSE(exists(out + "/notes.txt.flac"));
}

TEST(Convert, TagsAndCoversAsMetaflacAndMutagenReadThem)
{
    std::string dir = temp_dir(), ape = dir + "/tagged.ape";
    apegen(ape, {"--seconds", "1", "--level", "2000"});
    const std::string front = png_bytes(640, 480), back = jpeg_bytes(500, 400);
    TagLayout tag;
    tag.items = {
        {"Title", "A song"},
        {"Artist", std::string("First\0Second", 12)},
        {"Album", "The album"},
        {"Album Artist", "Various"},
        {"Year", "2001-05-03"},
        {"Track", "3/12"},
        {"Disc", "1/2"},
        {"Genre", "Jazz"},
        {"Comment", "line one\nline two"},
        {"Composer", "Someone"},
        {"REPLAYGAIN_TRACK_GAIN", "-6.50 dB"},
        {"replaygain_album_peak", "0.98"},
        {"Mood", "calm"},
        {"Catalog=No", "not a field name"},
        {"Homepage", "http://example.invalid/", 2u << 1},
        {"Empty", ""},
        binary_item("Cover Art (Front)", "front.png" + std::string(1, '\0') + front),
        binary_item("Cover Art (Back)", "back.jpg" + std::string(1, '\0') + back),
        binary_item("Cover Art (Artist)", "artist.jpg" + std::string(1, '\0') + back),
        binary_item("Notes", std::string("\x01\x02\x03", 3)),
    };
    write_file(ape, cat(read_file(ape), build_tag(tag)));

    RunResult r = host({"convert", ape});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string flac = dir + "/tagged.flac";
    expect_same_audio(ape, flac);
    // What could not be carried is named on the file's lines.
    for (const char *k : {"'Catalog=No'", "'Notes' (3 bytes)"})
        EXPECT_NE(r.out.find(std::string("not carried: ") + k), std::string::npos) << k << "\n" << r.out;
    EXPECT_NE(r.out.find("2 items not carried"), std::string::npos) << r.out;

    const Comments want = {
        {"TITLE", "A song"},         {"ARTIST", "First"},          {"ARTIST", "Second"},
        {"ALBUM", "The album"},      {"ALBUMARTIST", "Various"},   {"DATE", "2001-05-03"},
        {"TRACKNUMBER", "3"},        {"TRACKTOTAL", "12"},         {"DISCNUMBER", "1"},
        {"DISCTOTAL", "2"},          {"GENRE", "Jazz"},            {"COMMENT", "line one\nline two"},
        {"COMPOSER", "Someone"},     {"REPLAYGAIN_TRACK_GAIN", "-6.50 dB"},
        {"REPLAYGAIN_ALBUM_PEAK", "0.98"}, {"MOOD", "calm"},       {"HOMEPAGE", "http://example.invalid/"},
    };
    // metaflac lists a value's lines as they are; the multi-line comment is
    // compared through Mutagen.
    FlacView m = metaflac_view(flac);
    Comments one_line;
    for (auto &c : want)
        if (c.second.find('\n') == std::string::npos)
            one_line.insert(c);
    Comments listed;
    for (auto &c : m.comments)
        if (c.first != "COMMENT")
            listed.insert(c);
    one_line.erase({"COMMENT", "line one\nline two"});
    EXPECT_EQ(listed, one_line);
    ASSERT_EQ(m.pictures.size(), 3u);
    EXPECT_EQ(m.pictures[0].type, 3);
    EXPECT_EQ(m.pictures[0].mime, "image/png");
    EXPECT_EQ(m.pictures[0].description, "front.png");
    EXPECT_EQ(m.pictures[0].width, 640);
    EXPECT_EQ(m.pictures[0].height, 480);
    EXPECT_EQ(m.pictures[0].depth, 32);
    EXPECT_EQ(m.pictures[0].length, (long) front.size());
    EXPECT_EQ(m.pictures[1].type, 4);
    EXPECT_EQ(m.pictures[1].mime, "image/jpeg");
    EXPECT_EQ(m.pictures[1].width, 500);
    EXPECT_EQ(m.pictures[1].height, 400);
    EXPECT_EQ(m.pictures[1].depth, 24);
    EXPECT_EQ(m.pictures[2].type, 8); // Cover Art (Artist)
    EXPECT_EQ(m.pictures[2].description, "artist.jpg");

    if (!mutagen_available())
        GTEST_SKIP() << "python3-mutagen is not installed: its reading is not compared";
    FlacView g = mutagen_view(flac);
    EXPECT_EQ(g.comments, want);
    ASSERT_EQ(g.pictures.size(), 3u);
    EXPECT_EQ(g.pictures[0].data, front);
    EXPECT_EQ(g.pictures[1].data, back);
    EXPECT_EQ(g.pictures[1].description, "back.jpg");
    EXPECT_EQ(g.pictures[2].type, 8);
    EXPECT_EQ(g.pictures[2].data, back);
    EXPECT_EQ(g.md5, m.md5);
}

TEST(Convert, AnId3v1OnlyFileHasItsFieldsCarried)
{
    std::string dir = temp_dir(), ape = dir + "/old.ape";
    apegen(ape, {"--seconds", "1"});
    Bytes t(128, 0);
    memcpy(t.data(), "TAG", 3);
    memcpy(t.data() + 3, "Caf\xE9 song", 9); // Latin-1, as ID3v1 has it
    memcpy(t.data() + 33, "An artist", 9);
    memcpy(t.data() + 63, "An album", 8);
    memcpy(t.data() + 93, "1987", 4);
    memcpy(t.data() + 97, "Short comment", 13);
    t[126] = 4;
    t[127] = 8; // Jazz
    write_file(ape, cat(read_file(ape), t));
    RunResult r = host({"convert", ape});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string flac = dir + "/old.flac";
    EXPECT_EQ(metaflac_view(flac).comments,
              (Comments{{"TITLE", "Caf\xC3\xA9 song"}, {"ARTIST", "An artist"}, {"ALBUM", "An album"},
                        {"DATE", "1987"}, {"COMMENT", "Short comment"}, {"TRACKNUMBER", "4"}, {"GENRE", "Jazz"}}));
    expect_same_audio(ape, flac);

    // The listing shows what convert carried, marked as ID3v1's.
    const std::string copy = dir + "/copy.ape";
    write_file(copy, read_file(ape));
    r = host({"tag", ape, "--list"});
    EXPECT_EQ(r.out, "[ID3v1] Title=Caf\xC3\xA9 song\n[ID3v1] Artist=An artist\n[ID3v1] Album=An album\n"
                     "[ID3v1] Year=1987\n[ID3v1] Comment=Short comment\n[ID3v1] Track=4\n[ID3v1] Genre=Jazz\n");
    // An edit's new APEv2 tag takes the ID3v1 fields it does not change, and
    // says so; the ID3v1 tag stays at the end.
    r = host({"tag", ape, "--set", "Title=New", "--year", "2001"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ape + ": tag written; its ID3v1 tag's Artist, Album, Comment, Track, Genre carried into the "
                           "APEv2 tag\n");
    const Bytes edited = read_file(ape);
    EXPECT_EQ(Bytes(edited.end() - 128, edited.end()), t);
    r = host({"convert", "-f", ape});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("not carried"), std::string::npos) << r.out;
    const Comments now = metaflac_view(flac).comments;
    EXPECT_EQ(now, (Comments{{"TITLE", "New"}, {"ARTIST", "An artist"}, {"ALBUM", "An album"}, {"DATE", "2001"},
                             {"COMMENT", "Short comment"}, {"TRACKNUMBER", "4"}, {"GENRE", "Jazz"}}));

    // An APEv2 tag without fields the ID3v1 tag holds: those are said.
    r = host({"tag", copy, "--remove-all", "--set", "Title=Only"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = host({"convert", copy});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char *field : {"Title", "Artist", "Genre"})
        EXPECT_EQ(r.out.find(std::string("not carried: its ID3v1 tag's ") + field + " (") == std::string::npos,
                  std::string(field) == "Title")
            << field << "\n" << r.out;
}

// The real file with two covers and two artists, its track set to "3/12" by
// Mutagen on a copy made in a temporary folder.
TEST(Convert, ARealFileWithCoversAndTrackThreeOfTwelveRoundTrips)
{
    REQUIRE_FIXTURES();
    REQUIRE_MUTAGEN();
    std::string dir = temp_dir(), ape = dir + "/cover.ape";
    // A copy, because the next step writes to the file and the shared one must stay as it is.
    write_file(ape, read_file(fixtures_dir() + "/stereo-c2000-cover-art.ape"));
    RunResult set = run({python, script(), "set", ape, "TRACK", "3/12"});
    ASSERT_EQ(set.status, 0) << set.err;
    // Read after the change, so that the comparison uses the tag the conversion will see.
    RunResult items = run({python, script(), "ape", ape});
    ASSERT_EQ(items.status, 0) << items.err;
    Json ape_items = parse_json(items.out);

    RunResult r = host({"convert", ape});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string flac = dir + "/cover.flac";
    expect_same_audio(ape, flac);

    // Sorts a copy by picture type, so the checks below can rely on front before back whatever
    // order the file stores them in.
    auto by_type = [](FlacView v) {
        std::sort(v.pictures.begin(), v.pictures.end(), [](auto &a, auto &b) { return a.type < b.type; });
        return v;
    };
    for (const FlacView &v : {by_type(metaflac_view(flac)), by_type(mutagen_view(flac))}) {
        EXPECT_EQ(v.comments.count({"TRACKNUMBER", "3"}), 1u);
        EXPECT_EQ(v.comments.count({"TRACKTOTAL", "12"}), 1u);
        EXPECT_EQ(v.comments.count({"ARTIST", "Audioslave"}), 1u);
        EXPECT_EQ(v.comments.count({"ARTIST", "Chris Cornell"}), 1u);
        EXPECT_EQ(v.comments.count({"TITLE", "07. Shadow On The Sun"}), 1u);
        EXPECT_EQ(v.comments.count({"DATE", "2002"}), 1u);
        EXPECT_EQ(v.comments.count({"DISCNUMBER", "3"}), 1u);
        EXPECT_EQ(v.comments.count({"ENSEMBLE", "Audioslave"}), 1u);
        ASSERT_EQ(v.pictures.size(), 2u);
        EXPECT_EQ(v.pictures[0].type, 3);
        EXPECT_EQ(v.pictures[1].type, 4);
        for (const Picture &p : v.pictures) {
            EXPECT_EQ(p.mime, "image/jpeg");
            EXPECT_EQ(p.width, 500);
            EXPECT_EQ(p.height, 500);
        }
    }
    // The pictures hold the image bytes of the items, behind their names.
    FlacView g = by_type(mutagen_view(flac));
    const char *keys[] = {"Cover Art (Front)", "Cover Art (Back)"};
    // The keys are listed in the order of the sorted types, 3 and then 4, so index i means the
    // same cover on both sides.
    for (int i = 0; i < 2; i++) {
        std::string value = unhex(ape_items[keys[i]]["hex"].str);
        // A cover item is a file name, a zero byte and the image. The name becomes the picture's
        // description, the rest its data.
        size_t nul = value.find('\0');
        EXPECT_EQ(g.pictures[(size_t) i].description, value.substr(0, nul));
        EXPECT_EQ(g.pictures[(size_t) i].data, value.substr(nul + 1)) << keys[i];
    }
}

// The real files in the shared folder and apegen's files, walked together:
// every file the plug-in decodes becomes a FLAC file with its audio and every
// text item the tag holds (as Mutagen reads the original), the others are
// named.
TEST(Convert, RealAndApegenFilesInOneWalk)
{
    REQUIRE_FIXTURES();
    std::string dir = temp_dir(), made = dir + "/made", out = dir + "/out";
    mkdir(made.c_str(), 0755);
    for (int level : {1000, 2000, 3000, 4000, 5000})
        apegen(made + "/made-" + std::to_string(level) + ".ape",
               {"--seconds", "2", "--level", std::to_string(level), "--blocks-per-frame", "30000"});
    RunResult r = host({"convert", "-r", fixtures_dir(), made, "-o", out});
    EXPECT_EQ(r.status, 1) << "some real files are not decodable\n" << r.out << r.err;
    EXPECT_NE(r.err.find("mono-8bit-22khz.ape: not converted: 8-bit samples are not supported"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("header-only-zero-frames.ape: not converted"), std::string::npos) << r.err;

    Json manifest = parse_json(std::string(
        [&] {
            Bytes b = read_file(fixtures_dir() + "/MANIFEST.json");
            return std::string(b.begin(), b.end());
        }()));
    size_t converted = 0;
    for (const std::string &name : fixture_files()) {
        std::string ape = fixtures_dir() + "/" + name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".ape")
            continue;
        std::string flac = out + "/" + name.substr(0, name.size() - 4) + ".flac";
        if (!exists(flac))
            continue;
        converted++;
        expect_same_audio(ape, flac);
        const Json &items = manifest[name]["apev2_items"];
        if (items.kind != Json::Object)
            continue;
        FlacView v = metaflac_view(flac);
        for (auto &[key, value] : items.obj) {
            if (value.kind != Json::String)
                continue; // binary: a picture or listed as not carried
            std::string k = key;
            for (char &c : k)
                c = (char) toupper((unsigned char) c);
            if (k == "YEAR")
                k = "DATE";
            if (k == "TRACK")
                k = "TRACKNUMBER";
            size_t at = 0;
            std::string s = value.str;
            for (;;) { // each value of a multi-value item
                size_t nul = s.find('\0', at);
                std::string part = s.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
                if (!part.empty()) {
                    EXPECT_EQ(v.comments.count({k, part}), 1u) << name << ": " << key << "=" << part;
                }
                if (nul == std::string::npos)
                    break;
                at = nul + 1;
            }
        }
    }
    EXPECT_GE(converted, 7u);
    for (int level : {1000, 2000, 3000, 4000, 5000}) {
        std::string base = "made-" + std::to_string(level);
        expect_same_audio(made + "/" + base + ".ape", out + "/" + base + ".flac");
    }
    EXPECT_NE(r.out.find("not Monkey's Audio"), std::string::npos) << r.out;
}

namespace {

// A three-frame file, and copies damaged in ways the decoder reports.
struct Damaged {
    std::string dir, whole;
    // Encodes the intact file once; the damaged variants are derived from it, which saves an
    // encoder run per case.
    Damaged()
    {
        dir = temp_dir();
        whole = dir + "/whole.ape";
        apegen(whole, {"--seconds", "3", "--level", "2000", "--blocks-per-frame", "50000"});
    }
    std::string make(const std::string &name, const std::function<void(Bytes &)> &spoil) const
    {
        // Reads the intact file afresh, so one case's damage does not carry over into the next.
        // The returned path ends in .ape, which makes the output NAME.flac in the same folder.
        Bytes b = read_file(whole);
        spoil(b);
        std::string path = dir + "/" + name + ".ape";
        write_file(path, b);
        return path;
    }
};

} // namespace

TEST(Convert, ADamagedFileIsNotConvertedUnlessAllowed)
{
    Damaged d;
    struct Case {
        const char *name;
        std::function<void(Bytes &)> spoil;
        const char *says;
    } cases[] = {
        {"flipped", [](Bytes &b) { b[b.size() / 2] ^= 0x20; }, "CRC mismatch"},
        {"cut", [](Bytes &b) { b.resize(b.size() * 2 / 3); }, "cut short"},
    };
    for (const Case &c : cases) {
        std::string ape = d.make(c.name, c.spoil);
        // Taken before the runs, to compare with the input after --delete-input has asked for its
        // removal.
        Bytes before = read_file(ape);
        std::string flac = d.dir + "/" + c.name + ".flac";
        RunResult r = host({"convert", ape});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find("not converted: damaged ("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The second run depends on this as well: without -f it would refuse to replace a file
        // left by the first.
        EXPECT_FALSE(exists(flac)) << c.name;
        EXPECT_EQ(temporaries_in(d.dir), std::vector<std::string>{}) << c.name;

        // Deletion is requested together with --allow-damaged to show that damage outranks it: an
        // output is written, but the input must stay and the status is still 1.
        r = host({"convert", "--allow-damaged", "--delete-input", ape});
        EXPECT_EQ(r.status, 1) << c.name << ": damage is still reported";
        EXPECT_NE(r.out.find("converted with damage: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("input kept: it is damaged"), std::string::npos) << r.out;
        ASSERT_TRUE(exists(flac)) << c.name;
        // What the decoder gives, silence where a frame ran out included.
        expect_same_audio(ape, flac);
        EXPECT_TRUE(read_file(ape) == before) << c.name << ": the input is kept as it was";
    }
}

TEST(Convert, TheInputIsNeverChangedAndDeletedOnlyAfterTheProof)
{
    std::string dir = temp_dir(), ape = dir + "/song.ape", flac = dir + "/song.flac";
    apegen(ape, {"--seconds", "1"});
    // A time far in the past, so a new modification time and a preserved one cannot be confused.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, ape.c_str(), old_times, 0);
    Bytes before = read_file(ape);
    RunResult r = host({"convert", ape});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(ape.c_str(), &st), 0);
    EXPECT_TRUE(read_file(ape) == before);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    ASSERT_EQ(stat(flac.c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, 1000000000) << "without --preserve-modtime, the output is new";

    // Refused (the output exists): nothing is deleted.
    r = host({"convert", "--delete-input", ape});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(ape));

    // Needs -f because the first run's output is still there; that is also what made the run
    // before it refuse.
    r = host({"convert", "--delete-input", "--preserve-modtime", "-f", ape});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("input deleted"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(ape));
    ASSERT_EQ(stat(flac.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "--preserve-modtime gives the input's time";
    // The input was just deleted, so it is put back for the comparison, which decodes it again.
    write_file(ape, before);
    expect_same_audio(ape, flac);
}

TEST(Convert, NeverOverAnExistingFileUnlessForcedNorEverOverTheInput)
{
    std::string dir = temp_dir(), ape = dir + "/a.ape", flac = dir + "/a.flac";
    apegen(ape, {"--seconds", "1"});
    const Bytes audio = read_file(ape);
    write_file(flac, Bytes(10, 'x'));
    RunResult r = host({"convert", ape});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(flac + ": exists; not overwriting it (-f replaces it)"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(flac), Bytes(10, 'x'));
    r = host({"convert", "-f", ape});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_same_audio(ape, flac);

    // An output name that leads to the input, through a symbolic or a hard
    // link, is refused also with -f.
    std::string linked = dir + "/l.ape", hard = dir + "/h.ape", odir = dir + "/o";
    write_file(linked, audio);
    write_file(hard, audio);
    mkdir(odir.c_str(), 0755);
    ASSERT_EQ(symlink(linked.c_str(), (dir + "/l.flac").c_str()), 0);
    ASSERT_EQ(link(hard.c_str(), (odir + "/h.flac").c_str()), 0);
    for (std::vector<std::string> args : {std::vector<std::string>{"convert", "-f", linked},
                                          std::vector<std::string>{"convert", "-f", "-o", odir, hard}}) {
        r = host(args);
        EXPECT_EQ(r.status, 1) << args.back();
        EXPECT_NE(r.err.find("the output is the input file"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(args.back()) == audio);
    }
    // Two inputs that would make one output: the second is refused.
    std::string x = dir + "/x", y = dir + "/y", o = dir + "/out";
    mkdir(x.c_str(), 0755);
    mkdir(y.c_str(), 0755);
    write_file(x + "/s.ape", audio);
    write_file(y + "/s.APE", audio);
    r = host({"convert", "-o", o, x + "/s.ape", y + "/s.APE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("s.APE: not converted: its output " + o + "/s.flac is also that of"), std::string::npos)
        << r.err;
    expect_same_audio(x + "/s.ape", o + "/s.flac");
    // So are two names of one place: the same input beside itself, by "./".
    r = host({"convert", x + "/s.ape", x + "/./s.ape"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(x + "/./s.ape: not converted: its output " + x + "/./s.flac is also that of " + x + "/s.ape"),
              std::string::npos)
        << r.err;
    expect_same_audio(x + "/s.ape", x + "/s.flac");
    // An output that is another input of the run is not written, -f or not.
    write_file(x + "/t", audio);
    write_file(x + "/t.flac", audio);
    r = host({"convert", "-f", x + "/t", x + "/t.flac"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(x + "/t: not converted: its output " + x + "/t.flac is an input of this run"), std::string::npos)
        << r.err;
    EXPECT_TRUE(read_file(x + "/t.flac") == audio);
    expect_same_audio(x + "/t.flac", x + "/t.flac.flac");
    // A folder named without -r, and a file that is not Monkey's Audio.
    write_file(dir + "/text.ape", Bytes(500, 't'));
    r = host({"convert", x, dir + "/text.ape"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is a folder (give -r"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("text.ape: not converted: not a Monkey's Audio file"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir + "/text.flac"));
    EXPECT_EQ(host({"convert", "--level", "9", ape}).status, 2);
}

namespace {

// orvane-host with the arguments, started and not waited for.
RunOptions host_options(std::vector<std::string> args)
{
    // Starts the program itself and not through timeout as host() does. The test sends signals to
    // this process and reads its open files under /proc, and with timeout in between it would
    // reach the wrong one.
    args.insert(args.begin(), host_program());
    RunOptions o;
    o.argv = std::move(args);
    return o;
}

} // namespace

// How many calls that change files (of those whose name begins with `call`,
// all where empty) a conversion makes from start to end, counted by the
// fault shim; the steps below are chosen from it, so that they do not depend
// on how fast the machine is.
namespace {
long calls_of_a_conversion(const std::vector<std::string> &args, const std::string &dir, const std::string &call)
{
    const std::string count = dir + "/.count";
    RunOptions o = host_options(args);
    o.env = fault_env("none", -1, dir + "/.unused", call);
    o.env.push_back("ORVANE_FAULT_COUNT=" + count);
    RunResult r = run_with(o);
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes text = read_file(count);
    long n = atol(std::string(text.begin(), text.end()).c_str());
    unlink(count.c_str());
    return n;
}
} // namespace

// However far a conversion got when it was killed, no file has the final
// name, unless the conversion was done (named) before it was killed: then it
// is whole. A signal it can catch leaves no temporary either. The kills land
// at chosen calls (the fault shim), not at moments in time.
TEST(Convert, AnInterruptedConversionLeavesNoFileUnderTheFinalName)
{
    std::string dir = temp_dir(), ape = dir + "/long.ape", flac = dir + "/long.flac";
    apegen(ape, {"--seconds", "60", "--level", "1000"});
    const Bytes pcm = ape_pcm(ape);
    const std::vector<std::string> args = {"convert", "-j", "1", ape};
    const long total = calls_of_a_conversion(args, dir, "");
    ASSERT_TRUE(exists(flac));
    ASSERT_GT(total, 16) << "too few calls to cut the run at";
    auto clean = [&] {
        unlink(flac.c_str());
        for (const std::string &t : temporaries_in(dir))
            unlink((dir + "/" + t).c_str());
    };
    clean();

    // Spread over the run, and every one of its last calls (the sync, the
    // naming, the folder's sync, the summary).
    std::vector<long> steps = {1, 2, total / 8, total / 4, total / 2, 3 * total / 4};
    for (long n = std::max(total - 12, 3 * total / 4 + 1); n <= total; n++)
        steps.push_back(n);
    long first_named = -1;
    int cut_before_naming = 0;
    for (long n : steps) {
        const std::string when = "killed at call " + std::to_string(n) + " of " + std::to_string(total);
        RunOptions o = host_options(args);
        o.env = fault_env("kill", n, dir + "/.mark");
        RunResult r = run_with(o);
        EXPECT_EQ(r.status, 128 + SIGKILL) << when << ": " << r.err;
        if (exists(flac)) {
            SCOPED_TRACE(when);
            expect_same_audio(ape, flac, &pcm);
            if (first_named < 0)
                first_named = n;
        } else {
            // Once named, a later kill cannot take the name away.
            EXPECT_LT(first_named, 0) << when << ": no file, though a kill at call " << first_named
                                      << " left one";
            cut_before_naming++;
        }
        clean();
        unlink((dir + "/.mark").c_str());
    }
    EXPECT_GE(cut_before_naming, 5) << "the runs must be cut while they work (" << total << " calls)";
    EXPECT_GT(first_named, 0) << "a kill after the naming must leave the whole file";

    // A catchable signal that arrives half way through the writing: the run
    // is stopped at its middle write, the signal sent, the run resumed.
    const long writes = calls_of_a_conversion(args, dir, "pwrite");
    ASSERT_GT(writes, 2);
    clean();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        RunOptions o = host_options(args);
        o.env = fault_env("stop", writes / 2, dir + "/.mark", "pwrite");
        Spawned c(o);
        ASSERT_TRUE(c.wait_stopped(60000)) << strsignal(sig);
        kill(c.pid(), sig);
        c.resume();
        int status = c.wait_exit(60000);
        EXPECT_EQ(status, 128 + sig) << strsignal(sig);
        EXPECT_FALSE(exists(flac)) << strsignal(sig);
        EXPECT_EQ(temporaries_in(dir), std::vector<std::string>{}) << strsignal(sig);
        clean();
    }
}

TEST(Convert, AFailedWriteLeavesNeitherOutputNorTemporary)
{
    std::string dir = temp_dir(), ape = dir + "/w.ape";
    apegen(ape, {"--seconds", "10", "--level", "1000"});
    // Silence of a fifth of a second gives a very small output that fits under the limit set
    // below. By default, writing past such a limit raises SIGXFSZ, which ends a process; the test
    // expects an EFBIG message for the first file and then this second file converted.
    apegen(dir + "/small.ape", {"--seconds", "0.2", "--signal", "silence"});
    // A file size limit of 200 KiB: the first output cannot be written, the
    // small one can.
    RunResult r = run({"/bin/sh", "-c",
                       "ulimit -f 200 && exec /usr/bin/timeout 300 '" + host_program() + "' convert -j 1 '" + ape +
                           "' '" + dir + "/small.ape'"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("w.ape: not converted: cannot write")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(strerror(EFBIG)), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir + "/w.flac"));
    EXPECT_TRUE(exists(dir + "/small.flac"));
    EXPECT_EQ(temporaries_in(dir), std::vector<std::string>{});
    // One failure does not stop the rest: both files appear in the summary, and the status is
    // still 1.
    EXPECT_NE(r.out.find("convert: 1 converted, 1 failed"), std::string::npos) << r.out;
}

TEST(Convert, FilesSideBySideGiveTheSameFilesInTheSameOrder)
{
    std::string dir = temp_dir(), in = dir + "/in";
    mkdir(in.c_str(), 0755);
    std::vector<std::string> names;
    for (int i = 0; i < 6; i++) {
        std::string name = "f" + std::to_string(i);
        // Lengths of 1, 2 and 3 seconds and changing levels make the files take different times,
        // so with six at once they need not finish in the order they were started.
        apegen(in + "/" + name + ".ape", {"--seconds", std::to_string(1 + i % 3), "--seed", std::to_string(i),
                                          "--level", std::to_string(1000 + 1000 * (i % 5))});
        names.push_back(name);
    }
    RunResult one = host({"convert", "-r", in, "-o", dir + "/one", "-j", "1"});
    RunResult six = host({"convert", "-r", in, "-o", dir + "/six", "-j", "6"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(six.status, 0) << six.err;
    auto lines = [](const std::string &out, const std::string &from) {
        // The summary holds the time taken, which differs between runs, so the text is cut at it.
        // The output folder is replaced by one word, since it is the other thing in which the two
        // runs may differ.
        std::string s = out.substr(0, out.rfind("convert:"));
        size_t at;
        while ((at = s.find(from)) != std::string::npos)
            s.replace(at, from.size(), "DIR");
        return s;
    };
    // Also checks the order: the lines must follow the order of the inputs even when a later file
    // is done first.
    EXPECT_EQ(lines(one.out, dir + "/one"), lines(six.out, dir + "/six"));
    for (const std::string &n : names) {
        Bytes a = read_file(dir + "/one/" + n + ".flac"), b = read_file(dir + "/six/" + n + ".flac");
        // Two empty results would compare equal, so one of them must hold data.
        EXPECT_FALSE(a.empty());
        EXPECT_TRUE(a == b) << n;
    }
}

TEST(Convert, ProgressOnATerminalOnlyAndASummaryLine)
{
    std::string dir = temp_dir();
    apegen(dir + "/p1.ape", {"--seconds", "30", "--level", "3000"});
    apegen(dir + "/p2.ape", {"--seconds", "30", "--level", "3000", "--seed", "2"});
    RunResult t = on_terminal({"convert", "-j", "1", dir + "/p1.ape", dir + "/p2.ape"});
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("\r\033[Kconvert: file 1 of 2 (p1.ape), "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\r\033[Kconvert: file 2 of 2 (p2.ape), "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("x real time"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("convert: 2 converted, 0 failed; 0:01:00 of audio in "), std::string::npos) << t.out;

    RunResult p = host({"convert", "-f", "-j", "1", dir + "/p1.ape", dir + "/p2.ape"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "") << "no progress when standard error is not a terminal";
    EXPECT_NE(p.out.find("convert: 2 converted, 0 failed; 0:01:00 of audio in "), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("p1.ape -> " + dir + "/p1.flac: converted, 0:00:30 of audio, every sample read back"),
              std::string::npos)
        << p.out;
}

// -q: nothing for a file converted whole; what was not carried still said.
// verify and decode take the same flag.
TEST(Convert, QuietSaysOnlyWhatMatters)
{
    std::string dir = temp_dir(), clean = dir + "/clean.ape", odd = dir + "/odd.ape";
    apegen(clean, {"--seconds", "1"});
    write_file(odd, cat(read_file(clean), build_tag({{binary_item("Notes", std::string("\x01\x02", 2))}})));
    RunResult r = host({"convert", "-q", clean});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = host({"convert", "--quiet", odd});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(odd + " -> "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not carried: 'Notes' (2 bytes)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("convert: "), std::string::npos) << "no summary: " << r.out;
    EXPECT_EQ(host({"verify", "-q", clean}).status, 0);
    EXPECT_EQ(host({"decode", "-q", clean, "-o", dir + "/c.wav"}).status, 0);
}

// A second run over the same files: --skip-existing proves what is there and
// keeps it; --newer converts again only what changed since.
TEST(Convert, ASecondRunSkipsWhatIsDoneOrConvertsWhatIsNewer)
{
    const std::string dir = temp_dir(), a = dir + "/a.ape", b = dir + "/b.ape";
    apegen(a, {"--seconds", "1"});
    apegen(b, {"--seconds", "1", "--level", "3000"});
    ASSERT_EQ(host({"convert", a, b}).status, 0);
    RunResult r = host({"convert", a, b});
    EXPECT_EQ(r.status, 1) << "without the flags an output is never replaced";

    r = host({"convert", "--skip-existing", a, b});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(a + ": already converted: " + dir + "/a.flac holds every sample and tag (MD5 "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("convert: 0 converted, 2 already done, 0 failed"), std::string::npos) << r.out;

    // An input whose tag changed no longer matches its output.
    struct stat st;
    ASSERT_EQ(stat((dir + "/a.flac").c_str(), &st), 0);
    const Bytes old_flac = read_file(dir + "/a.flac");
    ASSERT_EQ(host({"tag", a, "--set", "Title=Changed"}).status, 0);
    const struct timespec later[2] = {{st.st_mtim.tv_sec + 10, 0}, {st.st_mtim.tv_sec + 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), later, 0), 0);
    r = host({"convert", "--skip-existing", a, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir + "/a.flac exists and does not hold this input: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; -f replaces it"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir + "/a.flac"), old_flac);

    r = host({"convert", "--newer", a, b});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(a + " -> " + dir + "/a.flac: converted"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(b + ": up to date: " + dir + "/b.flac is not older than the input"), std::string::npos)
        << r.out;
    EXPECT_NE(metaflac_view(dir + "/a.flac").comments.count({"TITLE", "Changed"}), 0u);
    EXPECT_EQ(host({"convert", "-f", "--newer", a}).status, 2);
}

// -n says what a run would do and does nothing: no output, no folder, no
// input deleted.
TEST(Convert, ADryRunSaysWhatWouldBeDoneAndWritesNothing)
{
    const std::string dir = temp_dir(), a = dir + "/a.ape", b = dir + "/b.ape", out = dir + "/out";
    apegen(a, {"--seconds", "1"});
    apegen(b, {"--seconds", "1"});
    ASSERT_EQ(host({"convert", b}).status, 0);
    const Bytes b_flac = read_file(dir + "/b.flac");

    RunResult r = host({"convert", "-n", a, b, "--delete-input"});
    EXPECT_EQ(r.status, 1) << "b's output is there";
    EXPECT_NE(r.out.find(a + ": would convert to " + dir + "/a.flac, then delete the input once it is proved\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(b + ": not converted: " + dir + "/b.flac exists; not overwriting it"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("convert -n: 1 would be converted, 0 already done, 1 would fail"), std::string::npos)
        << r.out;
    struct stat st;
    EXPECT_NE(stat((dir + "/a.flac").c_str(), &st), 0);
    EXPECT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(read_file(dir + "/b.flac"), b_flac);

    r = host({"convert", "--dry-run", "-f", a, b, "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(b + ": would convert to " + out + "/b.flac\n"), std::string::npos) << r.out;
    EXPECT_NE(stat(out.c_str(), &st), 0) << "no folder made";
    r = host({"convert", "-n", "-f", b});
    EXPECT_NE(r.out.find("would convert to " + dir + "/b.flac, replacing the file there"), std::string::npos)
        << r.out;
    r = host({"convert", "-n", "--newer", b});
    EXPECT_NE(r.out.find(b + ": up to date: "), std::string::npos) << r.out;
}

// An ID3v2 tag in front of the audio, written by Mutagen in versions 2.3 and
// 2.4: its text frames, comment, user text and pictures carried, the APEv2
// tag having the last word where both hold a field, what is not carried said.
TEST(Convert, AnId3v2TagInFrontIsCarried)
{
    REQUIRE_MUTAGEN();
    const std::string front = png_bytes(64, 48), artist = jpeg_bytes(32, 32);
    for (const char *version : {"3", "4"}) {
        SCOPED_TRACE(version);
        const std::string dir = temp_dir(), ape = dir + "/id3.ape", flac = dir + "/id3.flac";
        apegen(ape, {"--seconds", "1"});
        write_file(ape, cat(read_file(ape), build_tag({{{"Title", "APE title"}, {"Year", "2001"}}})));
        RunResult m = run({python, script(), "id3", ape, hex(front), hex(artist), version});
        ASSERT_EQ(m.status, 0) << m.err;
        const Bytes tagged = read_file(ape);
        ASSERT_EQ(std::string(tagged.begin(), tagged.begin() + 3), "ID3");

        RunResult r = host({"convert", ape});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        expect_same_audio(ape, flac);
        EXPECT_NE(r.out.find("not carried: its ID3v2 tag's Title (the APEv2 tag's is carried)"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("not carried: its ID3v2 frame PCNT"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("2 items not carried"), std::string::npos) << r.out;
        const FlacView v = mutagen_view(flac);
        EXPECT_EQ(v.comments, (Comments{{"TITLE", "APE title"},
                                        {"DATE", "2001"},
                                        {"ARTIST", "Caf\xC3\xA9 Artist"},
                                        {"ALBUM", "Caf\xC3\xA9 Album"},
                                        {"TRACKNUMBER", "3"},
                                        {"TRACKTOTAL", "12"},
                                        {"GENRE", "Rock"},
                                        {"COMMENT", "A comment"},
                                        {"MOOD", "calm"}}));
        ASSERT_EQ(v.pictures.size(), 2u);
        EXPECT_EQ(v.pictures[0].type, 3);
        EXPECT_EQ(v.pictures[0].description, "front");
        EXPECT_EQ(v.pictures[0].data, front);
        EXPECT_EQ(v.pictures[1].type, 8);
        EXPECT_EQ(v.pictures[1].data, artist);
    }
}

namespace {

// A second-long input with a title, in a folder of its own.
struct Input {
    std::string dir, ape, flac;
    explicit Input(const std::string &title, const std::vector<TagItem> &more = {})
    {
        dir = temp_dir();
        ape = dir + "/song.ape";
        flac = dir + "/song.flac";
        apegen(ape, {"--seconds", "1"});
        TagLayout tag;
        tag.items = {{"Title", title}};
        tag.items.insert(tag.items.end(), more.begin(), more.end());
        write_file(ape, cat(read_file(ape), build_tag(tag)));
    }
};

std::string flac_title(const std::string &flac)
{
    for (auto &c : metaflac_view(flac).comments)
        if (c.first == "TITLE")
            return c.second;
    return "";
}

RunOptions convert_stopped_at_its_first_sync(const std::string &ape, const std::string &mark,
                                             const std::string &call = "fsync")
{
    RunOptions o;
    o.argv = {host_program(), "convert", "--delete-input", ape};
    o.env = fault_env("stop", 1, mark, call);
    o.timeout_seconds = 120;
    return o;
}

} // namespace

// --delete-input keeps the input, saying why, when it holds what the FLAC
// file does not, when a tag edit of it is pending, and when it is no longer
// the very file with the very bytes that were read: changed by a writer that
// takes no lock (its time put back, so that only the bytes tell), or another
// file renamed over it. The FLAC file is made all the same where the input
// read was whole.
TEST(Convert, DeleteInputKeepsAnInputThatIsNotAllInTheFlacFileOrNotTheOneRead)
{
    struct Case {
        const char *name;
        std::vector<TagItem> more;
        std::function<void(Input &)> before;           // before the conversion
        std::function<void(Input &, Bytes &)> meanwhile; // while it is stopped; may change what the input should be
        const char *says;
        bool converted;
        const char *stop_at = "fsync"; // the first call of this name
    } cases[] = {
        {"an ID3v2 frame in front that FLAC cannot hold", {},
         [](Input &in) {
             // A play counter (PCNT): its frames that carry are carried,
             // this one is not.
             Bytes id3 = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 30, 'P', 'C', 'N', 'T', 0, 0, 0, 4, 0, 0, 0, 0, 0, 5};
             id3.resize(40, 0);
             write_file(in.ape, cat(id3, read_file(in.ape)));
         },
         nullptr, "input kept: not everything it holds is in the FLAC file", true},
        {"an artist's picture", {binary_item("Cover Art (Artist)", "artist.jpg" + std::string(1, '\0') +
                                                                     std::string(275000, 'p'))},
         nullptr, nullptr, "input kept: not everything it holds is in the FLAC file", true},
        {"a tag edit pending", {},
         [](Input &in) {
             // The edit killed after its new, shorter tag is in and before the
             // file's length is set: between the old and the new.
             RunOptions o;
             o.argv = {host_program(), "tag", in.ape, "--title", "x"};
             o.env = fault_env("kill", 1, in.dir + "/killed", "ftruncate");
             RunResult r = run_with(o);
             ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
             ASSERT_NE(pending_record(in.ape), "");
         },
         nullptr, "input kept: a tag edit of it is pending", true},
        {"bytes changed by a writer that takes no lock", {}, nullptr,
         [](Input &in, Bytes &now) {
             struct stat st;
             ASSERT_EQ(stat(in.ape.c_str(), &st), 0);
             now[now.size() - 40] ^= 1; // in the tag's title
             int fd = open(in.ape.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, &now[now.size() - 40], 1, (off_t) now.size() - 40), 1);
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(futimens(fd, times), 0);
             close(fd);
         },
         "input kept: it changed while it was being converted", true},
        {"another file renamed over it", {}, nullptr,
         [](Input &in, Bytes &now) {
             write_file(in.dir + "/other", now);
             ASSERT_EQ(rename((in.dir + "/other").c_str(), in.ape.c_str()), 0);
         },
         "not converted: it changed while it was being converted", false},
        // Stopped at the rename that moves the input aside to delete it: what
        // it moves is then the other file, which is put back.
        {"another file renamed over it as it is deleted", {}, nullptr,
         [](Input &in, Bytes &now) {
             now.back() ^= 1;
             write_file(in.dir + "/other", now);
             ASSERT_EQ(rename((in.dir + "/other").c_str(), in.ape.c_str()), 0);
         },
         "input kept: another file was put under its name while it was converted; that file is left as it is",
         true, "rename"},
    };
    for (const Case &c : cases) {
        Input in(std::string(200, 't'), c.more);
        if (c.before)
            c.before(in);
        Bytes now = read_file(in.ape);
        RunResult r;
        if (c.meanwhile) {
            Spawned s(convert_stopped_at_its_first_sync(in.ape, in.dir + "/mark", c.stop_at));
            ASSERT_TRUE(s.wait_stopped(60000)) << c.name;
            c.meanwhile(in, now);
            s.resume();
            r = s.finish();
        } else {
            r = host({"convert", "--delete-input", in.ape});
        }
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.status, c.converted ? 0 : 1) << c.name << "\n" << all;
        EXPECT_NE(all.find(c.says), std::string::npos) << c.name << "\n" << all;
        EXPECT_EQ(all.find("input deleted"), std::string::npos) << c.name << "\n" << all;
        ASSERT_TRUE(exists(in.ape)) << c.name;
        EXPECT_TRUE(read_file(in.ape) == now) << c.name << ": the input is left as it was";
        EXPECT_EQ(exists(in.flac), c.converted) << c.name;
        EXPECT_EQ(listing(in.dir).find("deleting"), std::string::npos) << c.name << ": " << listing(in.dir);
    }
    // Where everything is carried (a front cover too), it goes.
    Input in("t", {binary_item("Cover Art (Front)", "front.png" + std::string(1, '\0') + png_bytes(64, 64))});
    RunResult r = host({"convert", "--delete-input", in.ape});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("input deleted"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(in.ape));
    EXPECT_EQ(metaflac_view(in.flac).pictures.size(), 1u);
    EXPECT_EQ(listing(in.dir), "song.flac ");
}

// A tag edit and --delete-input of one file happen one after the other. An
// edit under way is waited for and its tag is what the FLAC file holds; an
// edit that starts while the conversion holds the input waits, and then
// finds the file gone and says so, instead of reporting an edit of nothing.
TEST(Convert, DeleteInputAndATagEditOfTheInputOneAfterTheOther)
{
    {
        Input in("old title");
        RunOptions e;
        e.argv = {host_program(), "tag", in.ape, "--title", "new title"};
        e.env = fault_env("stop", 1, in.dir + "/edit-mark", "ftruncate");
        Spawned edit(e);
        ASSERT_TRUE(edit.wait_stopped(60000));
        RunOptions c;
        c.argv = {host_program(), "convert", "--delete-input", in.ape};
        Spawned conv(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_TRUE(conv.running()) << "the conversion did not wait for the edit";
        edit.resume();
        RunResult re = edit.finish(), rc = conv.finish();
        EXPECT_EQ(re.status, 0) << re.err;
        EXPECT_EQ(rc.status, 0) << rc.out << rc.err;
        EXPECT_NE(rc.out.find("input deleted"), std::string::npos) << rc.out;
        EXPECT_FALSE(exists(in.ape));
        EXPECT_EQ(flac_title(in.flac), "new title") << "the FLAC file holds what the edit wrote";
    }
    {
        Input in("old title");
        Spawned conv(convert_stopped_at_its_first_sync(in.ape, in.dir + "/mark"));
        ASSERT_TRUE(conv.wait_stopped(60000));
        RunOptions e;
        e.argv = {host_program(), "tag", in.ape, "--title", "new title"};
        Spawned edit(e);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_TRUE(edit.running()) << "the edit did not wait for the conversion";
        conv.resume();
        RunResult rc = conv.finish(), re = edit.finish();
        EXPECT_EQ(rc.status, 0) << rc.out << rc.err;
        EXPECT_NE(rc.out.find("input deleted"), std::string::npos) << rc.out;
        EXPECT_EQ(re.status, 1) << re.out << re.err;
        EXPECT_NE(re.err.find(in.ape + ": no such file or directory; not tagged"), std::string::npos) << re.err;
        EXPECT_EQ(re.out.find("written"), std::string::npos) << re.out;
        EXPECT_FALSE(exists(in.ape));
        EXPECT_EQ(flac_title(in.flac), "old title");
        EXPECT_EQ(listing(in.dir), "mark song.flac ");
    }
}

// A tag edit and --delete-input started together, over and over, at
// slightly different moments: an edit that says it wrote its tag wrote it
// into what the FLAC file holds, or into an input that is kept; an edit of
// an input that was deleted says so.
TEST(Convert, DeleteInputRacingATagEditNeverLosesTheEdit)
{
    int deleted = 0, edited_first = 0;
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        Input in("old title");
        RunOptions c, e;
        c.argv = {host_program(), "convert", "--delete-input", in.ape};
        e.argv = {host_program(), "tag", in.ape, "--title", "new title"};
        c.timeout_seconds = e.timeout_seconds = 120;
        std::unique_ptr<Spawned> first, second;
        if (i % 2) {
            first = std::make_unique<Spawned>(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 3));
            second = std::make_unique<Spawned>(e);
        } else {
            first = std::make_unique<Spawned>(e);
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 3));
            second = std::make_unique<Spawned>(c);
        }
        RunResult a = first->finish(), b = second->finish();
        const RunResult &rc = i % 2 ? a : b, &re = i % 2 ? b : a;
        EXPECT_EQ(rc.status, 0) << rc.out << rc.err;
        ASSERT_TRUE(exists(in.flac));
        const std::string title = flac_title(in.flac);
        if (exists(in.ape)) {
            // The input kept: the edit is in it, and the FLAC file holds one
            // of the two.
            EXPECT_EQ(re.status, 0) << re.err;
            EXPECT_NE(rc.out.find("input kept"), std::string::npos) << rc.out;
            EXPECT_TRUE(title == "old title" || title == "new title") << title;
            continue;
        }
        deleted++;
        if (re.status == 0) {
            edited_first++;
            EXPECT_EQ(title, "new title") << "the edit said it wrote its tag, the input is gone, the FLAC file has "
                                             "the old one";
        } else {
            EXPECT_EQ(re.status, 1) << re.err;
            EXPECT_NE(re.err.find("no such file or directory; not tagged"), std::string::npos) << re.err;
            EXPECT_EQ(title, "old title");
        }
    }
    std::cout << deleted << " of 40 inputs deleted, " << edited_first << " of them after the edit\n";
    EXPECT_GT(deleted, 0);
}
