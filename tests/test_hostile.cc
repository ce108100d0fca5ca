// SPDX-License-Identifier: BSD-2-Clause
// Hostile and cut files through every verb of orvane-host: crafted headers,
// seek tables and tags, and files cut short, each run as a program of its
// own. None may crash, hang or take more than 64 MiB, and each must end
// with the exit status that says what the file is. On builds without a
// sanitizer the programs also run within an address-space limit: what the
// verb needs for a small whole file, and 64 MiB more.
#include "support/apetag.h"

#include <sys/stat.h>
#include <cstdlib>
#include <unistd.h>

#include <cstring>
#include <functional>

using namespace testing_support;

namespace {

constexpr long kLimitKiB = 64 * 1024;

void set16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = (uint8_t) v;
    b[at + 1] = (uint8_t) (v >> 8);
}

void set32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + (size_t) i] = (uint8_t) (v >> (8 * i));
}

uint32_t get32(const Bytes &b, size_t at)
{
    return (uint32_t) b[at] | (uint32_t) b[at + 1] << 8 | (uint32_t) b[at + 2] << 16 | (uint32_t) b[at + 3] << 24;
}

// Three frames of 10,000 blocks of music, descriptor layout; where its
// header fields, seek table and frames are.
struct Base {
    Bytes file;
    size_t header = 0; // compression level, flags, blocks per frame, ...
    size_t seek = 0;   // the seek table
    uint32_t first = 0;
    std::vector<uint32_t> frames; // where each frame starts

    size_t at(const char *field) const
    {
        static const std::map<std::string, size_t> offsets = {
            {"compressiontype", 0}, {"formatflags", 2}, {"blocksperframe", 4}, {"finalframeblocks", 8},
            {"totalframes", 12},    {"bps", 16},        {"channels", 18},      {"samplerate", 20}};
        return header + offsets.at(field);
    }
};

const Base &base()
{
    static Base b = [] {
        Base x;
        const std::string path = temp_dir() + "/base.ape";
        RunResult r = run({bin("apegen"), "--signal", "music", "--blocks", "30000", "--blocks-per-frame", "10000",
                           "--threads", "1", "-o", path});
        if (r.status != 0)
            return x;
        x.file = read_file(path);
        x.header = get32(x.file, 8); // the descriptor's length
        x.seek = x.header + 24;
        x.first = get32(x.file, x.seek);
        for (int i = 0; i < 3; i++)
            x.frames.push_back(get32(x.file, x.seek + 4 * (size_t) i));
        return x;
    }();
    return b;
}

// A file whose every frame is flagged silent: `frames` frames of
// `per_frame` blocks, the last of `final_blocks`.
Bytes silent_file(uint32_t frames, uint32_t per_frame, uint32_t final_blocks)
{
    SilentApe f;
    f.samplerate = 44100;
    f.blocksperframe = per_frame;
    f.finalframeblocks = final_blocks;
    f.totalframes = frames;
    return f.build();
}

// An old-layout header (versions before 3980) with its seek table.
Bytes old_layout(uint16_t flags, uint32_t frames, uint32_t stored_count, uint32_t wav_header)
{
    ApeHeader h;
    h.version = 3970;
    h.formatflags = flags;
    h.wavheaderlength = wav_header;
    h.totalframes = frames;
    h.finalframeblocks = 1000;
    for (uint32_t i = 0; i < (flags & 16 ? stored_count : frames); i++)
        h.seektable.push_back(100 + 64 * i);
    Bytes b = ape_header(h);
    b.resize(b.size() + 600, 0x33);
    return b;
}

Bytes id3v2(uint32_t body, uint32_t declared)
{
    Bytes b = {'I', 'D', '3', 4, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7)
        b.push_back((uint8_t) ((declared >> shift) & 0x7F));
    b.insert(b.end(), body, 0);
    return b;
}

// An APEv2 footer alone, claiming what it is given.
Bytes lone_footer(uint32_t size, int32_t count)
{
    Bytes b;
    put_str(b, "APETAGEX");
    put32(b, 2000);
    put32(b, size);
    put32(b, (uint32_t) count);
    put32(b, 0x80000000u);
    b.insert(b.end(), 8, 0);
    return b;
}

// The verbs, in the order of a case's expected exit statuses.
enum VerbIndex { PROBE, INSPECT, INFO, DECODE, RAW, VERIFY, PLAY, TAG, LIST, GAIN, VERBS };
const char *const kVerbNames[VERBS] = {"probe", "inspect", "info",        "decode",     "decode --raw",
                                       "verify", "play",   "tag --title", "tag --list", "gain"};

struct Case {
    std::string name;
    Bytes file;
    // The exit status of probe, inspect, info, decode, decode --raw,
    // verify and play --null: '0', '1', or '-' where the verb is not run
    // (its output would be as long as the file rightly says). The tag edit
    // may succeed or fail (that is the tag writer's to decide); it must
    // not crash, hang or take more than its share; so may the listing,
    // which holds what an edit holds.
    std::string expect;
    // Where the case says it: the exit status of the tag edit and the listing.
    char tagged = '*';
};

std::vector<Case> cases()
{
    const Base &b = base();
    std::vector<Case> c;
    auto with = [&](const std::function<void(Bytes &)> &edit) {
        Bytes f = b.file;
        edit(f);
        return f;
    };
    auto field = [&](const char *name, uint32_t v) { return with([&](Bytes &f) { set32(f, b.at(name), v); }); };
    auto cut = [&](size_t keep) { return Bytes(b.file.begin(), b.file.begin() + (long) keep); };
    Bytes text;
    put_str(text, "Not audio at all: a few words of text, ending in Qd\n");

    c.push_back({"whole", b.file, "0000000"});
    c.push_back({"empty", Bytes(), "1111111"});
    c.push_back({"text", text, "1111111"});
    c.push_back({"zeros", Bytes(70000, 0), "1111111"});
    c.push_back({"an ID3v2 tag declaring 256 MiB, nothing behind", id3v2(100, 0x0FFFFFFF), "1111111"});
    c.push_back({"an ID3v2 tag of 100 KB in front", concat({id3v2(100000, 100000), b.file}), "0000000"});
    c.push_back({"cut inside the header", cut(b.header + 10), "1111111"});
    c.push_back({"cut inside the seek table", cut(b.seek + 6), "0101111"});
    c.push_back({"cut where the first frame starts", cut(b.first), "0101111"});
    c.push_back({"cut inside frame 1", cut((b.frames[1] + b.frames[2]) / 2), "0001110"});
    c.push_back({"cut inside the last frame", cut(b.frames[2] + 100), "0001110"});
    c.push_back({"a seek entry far past the end", with([&](Bytes &f) { set32(f, b.seek + 8, 0x7FFFFFF0u); }),
                 "0001110"});
    c.push_back({"entries that go back", with([&](Bytes &f) { set32(f, b.seek + 8, b.frames[1] - 10); }), "0101111"});
    c.push_back({"2^31-1 blocks per frame, blocks past 2^32", field("blocksperframe", 0x7FFFFFFF), "0101111"});
    c.push_back({"2^31-1 blocks per frame, two frames", with([&](Bytes &f) {
                     set32(f, b.at("blocksperframe"), 0x7FFFFFFF);
                     set32(f, b.at("totalframes"), 2);
                 }),
                 "0001110"});
    c.push_back({"2^31-1 blocks in the last frame", field("finalframeblocks", 0x7FFFFFFF), "0101111"});
    c.push_back({"no blocks per frame", field("blocksperframe", 0), "0101111"});
    c.push_back({"no blocks in the last frame", field("finalframeblocks", 0), "0001110"});
    c.push_back({"153391690 frames", field("totalframes", 153391690), "1111111"});
    c.push_back({"262145 frames", field("totalframes", 262145), "0101111"});
    c.push_back({"no frames", field("totalframes", 0), "0101111"});
    c.push_back({"sample rate 0", field("samplerate", 0), "1111111"});
    c.push_back({"three channels", with([&](Bytes &f) { set16(f, b.at("channels"), 3); }), "0001111"});
    c.push_back({"no channels", with([&](Bytes &f) { set16(f, b.at("channels"), 0); }), "0001111"});
    c.push_back({"24-bit samples", with([&](Bytes &f) { set16(f, b.at("bps"), 24); }), "0001111"});
    c.push_back({"level 6000", with([&](Bytes &f) { set16(f, b.at("compressiontype"), 6000); }), "0001111"});
    c.push_back({"a descriptor of 2 GiB", with([&](Bytes &f) { set32(f, 8, 0x80000034u); }), "1111111"});
    c.push_back({"a WAV header length that wraps", with([&](Bytes &f) { set32(f, 20, 0xFFFFFFC0u); }), "0101111"});
    c.push_back({"a seek table of 4 GiB", with([&](Bytes &f) { set32(f, 16, 0xFFFFFFF0u); }), "0101111"});
    c.push_back({"old layout, no seek entries for two frames", old_layout(16, 2, 0, 0), "0101111"});
    c.push_back({"old layout, a WAV header past the end", old_layout(0, 2, 0, 0xFFFFFF00u), "0101111"});
    c.push_back({"a silent last frame of 2^30 blocks, frames of 1000", silent_file(1, 1000, 1u << 30), "0101-11"});
    c.push_back({"a silent frame of 2^30 blocks", silent_file(1, 1u << 30, 1u << 30), "0001-10"});
    c.push_back({"an APEv2 footer claiming 64 MiB", concat({b.file, lone_footer(0x03FFFFFF, 1)}), "0000000"});
    c.push_back({"an APEv2 footer claiming more than the file", concat({b.file, lone_footer(0x7FFFFFF0, 3)}),
                 "0000000"});
    {
        TagLayout t;
        t.items = {{"Title", "x"}, {"Artist", "y"}};
        t.count = 0x7FFFFFFF;
        c.push_back({"an APEv2 tag announcing 2^31-1 items", concat({b.file, build_tag(t)}), "0000000"});
        TagLayout n;
        n.items = {{"Title", "x"}, {"Artist", "y", 0, -5}};
        c.push_back({"an APEv2 item of a negative size", concat({b.file, build_tag(n)}), "0000000"});
        TagLayout big;
        big.items = {{"Cover Art (front)", std::string(20u << 20, 'c'), 2}, {"Title", "t"}};
        c.push_back({"an APEv2 tag of 20 MiB", concat({b.file, build_tag(big)}), "0000000"});
        // Shown, but past what an edit holds: the edit is refused.
        big.items[0].value = "cover.jpg" + std::string(1, '\0') + std::string(60u << 20, 'c');
        c.push_back({"an APEv2 tag of 60 MiB", concat({b.file, build_tag(big)}), "0000000"});
        // Text without a NUL, shown as text: in one item, and in many whose
        // sum is large; past and within what an edit holds.
        TagLayout words;
        words.items = {{"Title", "t"}, {"Comment", std::string(60u << 20, 'a')}};
        c.push_back({"an APEv2 text item of 60 MiB", concat({b.file, build_tag(words)}), "0000000", '1'});
        words.items[1].value.assign(23u << 20, 'a');
        c.push_back({"an APEv2 text item of 23 MiB", concat({b.file, build_tag(words)}), "0000000", '0'});
        TagLayout many;
        for (int i = 0; i < 15; i++)
            many.items.push_back({"Lyrics " + std::to_string(i), std::string(4u << 20, (char) ('a' + i))});
        c.push_back({"APEv2 text items of 4 MiB, 60 MiB in all", concat({b.file, build_tag(many)}), "0000000", '1'});
        many.items.resize(5);
        c.push_back({"APEv2 text items of 4 MiB, 20 MiB in all", concat({b.file, build_tag(many)}), "0000000", '0'});
    }
    c.push_back({"an ID3v1 tag alone", concat({b.file, id3v1_tag("title")}), "0000000"});
    return c;
}

// The most address space, to a MiB, that the verb needs for the whole base
// file (and a copy of it for the tag edit).
uint64_t address_space_needed(const std::function<RunResult(uint64_t)> &run_within)
{
    uint64_t lo = 1u << 20, hi = 16384ull << 20;
    if (run_within(hi).status != 0)
        return 0;
    while (hi - lo > (1u << 20)) {
        const uint64_t mid = (lo + hi) / 2;
        (run_within(mid).status == 0 ? hi : lo) = mid;
    }
    return hi;
}

// Every case through one verb.
void every_case(VerbIndex verb)
{
    ASSERT_FALSE(base().file.empty()) << "apegen did not make the base file";
    const std::string dir = temp_dir();
    int serial = 0;
    auto run_verb = [&](const std::string &input, uint64_t limit) {
        std::vector<std::string> argv = {host_program()};
        const std::string out = dir + "/out-" + std::to_string(serial++);
        std::string file = input;
        if (verb == TAG || verb == GAIN) {
            // On a copy: the edit writes into the file.
            file = dir + "/copy-" + std::to_string(serial++) + ".ape";
            write_file(file, read_file(input));
        }
        switch (verb) {
        case PROBE: argv.insert(argv.end(), {"probe", file}); break;
        case INSPECT: argv.insert(argv.end(), {"inspect", "--frames", file}); break;
        case INFO: argv.insert(argv.end(), {"info", "--json", file}); break;
        case DECODE: argv.insert(argv.end(), {"decode", file, "-o", out + ".wav"}); break;
        case RAW: argv.insert(argv.end(), {"decode", "--raw", file, "-o", out + ".raw"}); break;
        case VERIFY: argv.insert(argv.end(), {"verify", file}); break;
        case PLAY: argv.insert(argv.end(), {"play", file, "--null"}); break;
        case TAG: argv.insert(argv.end(), {"tag", file, "--title", "x"}); break;
        case LIST: argv.insert(argv.end(), {"tag", "--list", file}); break;
        case GAIN: argv.insert(argv.end(), {"gain", "-a", file}); break;
        case VERBS: break;
        }
        RunLimits l;
        // gain hands libebur128 every block the file announces, at some 10 ns
        // a sample and channel: the frame of 2^30 silent blocks, which
        // verify decodes in a second, is 20 s of measuring on an idle
        // machine.
        l.timeout_seconds = sanitized() || verb == GAIN ? 300 : 60;
        l.address_space_bytes = limit;
        RunResult r = run(argv, "", l);
        unlink((out + ".wav").c_str());
        unlink((out + ".raw").c_str());
        if (verb == TAG || verb == GAIN)
            unlink(file.c_str());
        return r;
    };

    if (sanitized()) {
        // AddressSanitizer keeps freed memory back (256 MiB of it by
        // default) to catch its use: a little is enough here, so that the
        // peak shows what the program holds.
        const char *given = getenv("ASAN_OPTIONS");
        std::string options = std::string(given ? given : "") + (given && *given ? ":" : "") + "quarantine_size_mb=16";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    const std::string whole = dir + "/whole.ape";
    write_file(whole, base().file);
    uint64_t limit = 0;
    if (!sanitized()) {
        // Sanitizers reserve far more address space than they use: there
        // the peak resident memory alone is held to the bound.
        const uint64_t need = address_space_needed([&](uint64_t l) { return run_verb(whole, l); });
        ASSERT_GT(need, 0u) << kVerbNames[verb] << " fails on a whole file";
        limit = need + (64u << 20);
    }
    for (const Case &k : cases()) {
        SCOPED_TRACE(std::string(kVerbNames[verb]) + " on " + k.name);
        // gain measures what verify finds whole, and fails on what it does
        // not, and where the tag edit refuses. Where the edit succeeds gain
        // may still be short of memory: it edits after decoding, beside the
        // stacks of the decoding's threads, which the C library keeps.
        const char want = verb == GAIN ? (k.expect[VERIFY] == '1' || k.tagged == '1' ? '1' : '*')
                          : verb >= TAG ? k.tagged
                                        : k.expect[verb];
        if (want == '-')
            continue;
        const std::string path = dir + "/case.ape";
        write_file(path, k.file);
        RunResult r = run_verb(path, limit);
        EXPECT_FALSE(r.timed_out) << "ran past the time limit";
        EXPECT_LT(r.status, 128) << "ended by a signal\n" << r.err;
        if (want == '*')
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
        else
            EXPECT_EQ(r.status, want - '0') << r.out << r.err;
        // Under the sanitizers every allocation takes room of its own
        // besides, and ThreadSanitizer keeps four bytes of shadow beside
        // every byte the program touches.
        long bound = kLimitKiB;
        if (thread_sanitized())
            bound = bound * 5 + 32 * 1024;
        else if (sanitized())
            bound = bound * 2 + 32 * 1024;
        EXPECT_LE(r.max_rss_kib, bound) << "peak resident memory, KiB";
        // HOSTILE_TABLE=1 prints what each run took, for the record.
        if (getenv("HOSTILE_TABLE"))
            fprintf(stderr, "%-14s %-52s status %d  %6ld KiB  %.2f s  limit %llu MiB\n", kVerbNames[verb],
                    k.name.c_str(), r.status, r.max_rss_kib, r.seconds, (unsigned long long) (limit >> 20));
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    }
}

} // namespace

TEST(Hostile, Probe) { every_case(PROBE); }
TEST(Hostile, Inspect) { every_case(INSPECT); }
TEST(Hostile, Info) { every_case(INFO); }
TEST(Hostile, Decode) { every_case(DECODE); }
TEST(Hostile, DecodeRaw) { every_case(RAW); }
TEST(Hostile, Verify) { every_case(VERIFY); }
TEST(Hostile, PlayNull) { every_case(PLAY); }
TEST(Hostile, TagOnACopy) { every_case(TAG); }
TEST(Hostile, TagList) { every_case(LIST); }
TEST(Hostile, GainOnACopy) { every_case(GAIN); }

// decode and verify say the same of the same file, and both exit 1 for any
// damage: a frame missing, refused, announcing no blocks, running out or
// failing its CRC. decode says it after writing what it could.
TEST(Verdicts, DecodeSaysWhatVerifySays)
{
    const Base &b = base();
    ASSERT_FALSE(b.file.empty());
    auto with = [&](const std::function<void(Bytes &)> &edit) {
        Bytes f = b.file;
        edit(f);
        return f;
    };
    struct Case {
        const char *what;
        Bytes file;
        const char *says; // verify's line after "FILE: "
        bool decodes = true; // decode writes what it could; else the header is refused
    } cases[] = {
        {"whole", b.file, "OK (3 frames)"},
        {"no blocks per frame, none in the last frame", with([&](Bytes &f) {
             set32(f, b.at("blocksperframe"), 0);
             set32(f, b.at("finalframeblocks"), 0);
         }),
         "frames 1, 2, 3 hold no blocks"},
        // A last frame may hold no more than a frame: the header lies.
        {"no blocks per frame, a last frame of 10000", with([&](Bytes &f) { set32(f, b.at("blocksperframe"), 0); }),
         "not decodable: the last frame announces more blocks than the header's blocks per frame", false},
        {"no blocks in the last frame", with([&](Bytes &f) { set32(f, b.at("finalframeblocks"), 0); }),
         "frame 3 holds no blocks"},
        {"cut inside frame 1", Bytes(b.file.begin(), b.file.begin() + (b.frames[1] + b.frames[2]) / 2),
         "cut short: frame 2 of 3 reaches past the end of the file"},
        // Frame 0 of 2^31-1 blocks runs out where its 10,000 end; frame 1
        // is whole.
        {"a frame announcing 2^31-1 blocks", with([&](Bytes &f) {
             set32(f, b.at("blocksperframe"), 0x7FFFFFFF);
             set32(f, b.at("totalframes"), 2);
         }),
         "the bit stream of frame 1 ran out; CRC mismatch in frame 1"},
        // Frames 0 and 1 announce twice the blocks they hold; the last
        // frame, which holds none, is not taken for one that ran out too.
        {"frames that run out, then one of no blocks", with([&](Bytes &f) {
             set32(f, b.at("blocksperframe"), 20000);
             set32(f, b.at("finalframeblocks"), 0);
         }),
         "frame 3 holds no blocks; the bit stream of frames 1, 2 ran out; CRC mismatch in frames 1, 2"},
        // The last frame then starts inside frame 2 and reaches to the end
        // of the audio, which the file holds whole: its stream is damaged,
        // not cut.
        {"a frame 1 too short for its header", with([&](Bytes &f) { set32(f, b.seek + 8, b.frames[1] + 4); }),
         "the decoder refused frame 2; the bit stream of frame 3 ran out; CRC mismatch in frame 3"},
    };
    const std::string dir = temp_dir();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = dir + "/f.ape";
        write_file(path, k.file);
        RunResult v = run({host_program(), "verify", path});
        EXPECT_EQ(v.out, path + ": " + k.says + "\n");
        EXPECT_EQ(run({host_program(), "verify", "-j", "1", path}).out, v.out) << "one job says otherwise";
        const bool ok = std::string(k.says).compare(0, 2, "OK") == 0;
        EXPECT_EQ(v.status, ok ? 0 : 1);
        const std::string out = dir + "/out-" + std::to_string(&k - cases) + ".raw";
        RunResult d = run({host_program(), "decode", "--raw", path, "-o", out});
        EXPECT_EQ(d.status, ok ? 0 : 1) << d.err;
        if (!ok) {
            EXPECT_NE(d.err.find(path + ": " + k.says + "\n"), std::string::npos) << d.err;
        }
        struct stat st;
        EXPECT_EQ(stat(out.c_str(), &st) == 0, k.decodes) << "decode wrote what it could, and nothing of a file refused";
    }
}

// A file cut short is described as its header and seek table say, with the
// frames that are still there: inspect and info succeed, verify names the
// frame where it is cut.
TEST(CutShort, InspectInfoAndVerifyDescribeIt)
{
    const Base &b = base();
    ASSERT_FALSE(b.file.empty());
    const std::string path = temp_dir() + "/cut.ape";
    write_file(path, Bytes(b.file.begin(), b.file.begin() + (b.frames[1] + b.frames[2]) / 2));
    RunResult r = run({host_program(), "inspect", "--json", "--frames", path});
    ASSERT_EQ(r.status, 0) << r.err;
    Json j = parse_json(r.out);
    EXPECT_EQ(j["totalframes"].i64(), 3);
    EXPECT_EQ(j["framesinfile"].i64(), 2);
    EXPECT_EQ(j["totalsamples"].i64(), 30000);
    ASSERT_EQ(j["frames"].arr.size(), 3u);
    EXPECT_EQ(j["frames"][2]["pos"].i64() + j["frames"][2]["skip"].i64(), (int64_t) b.frames[2]);
    r = run({host_program(), "inspect", path});
    EXPECT_NE(r.out.find("framesinfile         2  (cut short: the frame of index 2 lies past the end of the file)"),
              std::string::npos)
        << r.out;
    r = run({host_program(), "info", "--json", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_json(r.out)["length"].i64(), 30000 * 1000 / 44100);
    EXPECT_EQ(parse_json(r.out)["codec"].str, "Monkey's Audio v3.99");
    r = run({host_program(), "verify", path});
    EXPECT_EQ(r.out, path + ": cut short: frame 2 of 3 reaches past the end of the file\n");
}

// Damage is told from truncation: a frame counts as cut short only where the
// file ends before the frame does, the last frame ending where the audio
// length stored in the header, or else the tag behind the audio, says. A
// frame that is all there and fails is damaged, whatever follows it. Where
// neither is there (the old layout, no tag) the audio ends with the file: a
// last frame cut inside is counted as damaged, as it cannot be told apart.
TEST(Verdicts, DamageIsToldFromTruncation)
{
    struct Layout {
        const char *name;
        std::vector<std::string> args;
        Bytes file;
        std::vector<int64_t> frames; // each frame's first byte
    } layouts[] = {
        {"descriptor", {"--version", "3990", "--blocks", "8500", "--blocks-per-frame", "3000"}, {}, {}},
        {"old", {"--version", "3970", "--level", "1000", "--blocks", "297912"}, {}, {}},
    };
    const std::string dir = temp_dir();
    for (Layout &l : layouts) {
        std::vector<std::string> argv = {bin("apegen"), "--signal", "music", "--threads", "1", "-o",
                                         dir + "/" + l.name + ".ape"};
        argv.insert(argv.end(), l.args.begin(), l.args.end());
        RunResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        l.file = read_file(dir + "/" + l.name + ".ape");
        VFSFile *f = memory_file(l.file);
        APEContext c{};
        ASSERT_EQ(api().ape_read_header(&c, f, 0), 0);
        for (uint32_t i = 0; i < c.totalframes; i++)
            l.frames.push_back(c.frames[i].pos + c.frames[i].skip);
        api().ape_read_close(&c);
        close_file(f);
    }
    const Bytes apev2 = build_tag({{{"Title", "t"}, {"Artist", "a"}}});
    const Bytes apev1 = build_tag({{{"Title", "t"}}, 1000, false});
    const Bytes id3v1 = id3v1_tag("t");
    enum Edit { WHOLE, FLIP_LAST, CUT_LAST, CUT_MIDDLE, CUT_AT_LAST };
    struct Case {
        size_t layout;
        Edit edit;
        Bytes tail;      // behind the audio, after the edit
        int64_t cut;     // the frame cut short, or -1
        int64_t damaged; // the frame with a CRC mismatch, or -1
    } cases[] = {
        {0, WHOLE, {}, -1, -1},
        {0, WHOLE, apev2, -1, -1},
        {0, FLIP_LAST, {}, -1, 2},
        {0, FLIP_LAST, apev2, -1, 2},
        {0, FLIP_LAST, id3v1, -1, 2},
        {0, FLIP_LAST, concat({apev2, id3v1}), -1, 2},
        {0, CUT_LAST, {}, 2, -1},
        {0, CUT_LAST, apev2, 2, -1}, // cut, then tagged
        {0, CUT_LAST, id3v1, 2, -1},
        {0, CUT_MIDDLE, {}, 1, -1},
        {0, CUT_AT_LAST, {}, 2, -1},
        {1, WHOLE, {}, -1, -1},
        {1, WHOLE, apev1, -1, -1},
        {1, FLIP_LAST, {}, -1, 1},
        {1, FLIP_LAST, apev1, -1, 1},
        {1, FLIP_LAST, apev2, -1, 1},
        {1, FLIP_LAST, id3v1, -1, 1},
        {1, CUT_LAST, {}, -1, 1}, // no length, no tag: counted as damaged
        {1, CUT_MIDDLE, {}, 0, -1},
        {1, CUT_AT_LAST, {}, 1, -1},
    };
    const char *edits[] = {"whole", "a byte flipped in the last frame", "cut inside the last frame",
                           "cut inside a middle frame", "cut where the last frame starts"};
    for (const Case &k : cases) {
        const Layout &l = layouts[k.layout];
        SCOPED_TRACE(std::string(l.name) + ", " + edits[k.edit] + ", " + std::to_string(k.tail.size()) +
                     " bytes of tags behind");
        const int64_t last = l.frames.back(), end = (int64_t) l.file.size();
        const int64_t before_last = l.frames[l.frames.size() - 2];
        Bytes f = l.file;
        if (k.edit == FLIP_LAST)
            f[(size_t) (last + (end - last) / 2)] ^= 0xFF;
        if (k.edit == CUT_LAST)
            f.resize((size_t) (last + (end - last) / 2));
        if (k.edit == CUT_MIDDLE)
            f.resize((size_t) (before_last + (last - before_last) / 2));
        if (k.edit == CUT_AT_LAST)
            f.resize((size_t) last);
        f = concat({f, k.tail});
        const std::string path = dir + "/f.ape";
        write_file(path, f);
        RunResult v = run({host_program(), "verify", "--json", path});
        EXPECT_EQ(v.status, k.cut < 0 && k.damaged < 0 ? 0 : 1) << v.out;
        Json j = parse_json(v.out);
        if (k.cut < 0) {
            EXPECT_TRUE(j["cut_short_at"].is_null()) << v.out;
        } else {
            EXPECT_EQ(j["cut_short_at"].i64(), k.cut) << v.out;
        }
        const std::vector<Json> &bad = j["crc_mismatch"].arr;
        if (k.damaged < 0) {
            EXPECT_TRUE(bad.empty()) << v.out;
        } else {
            ASSERT_EQ(bad.size(), 1u) << v.out;
            EXPECT_EQ(bad[0].i64(), k.damaged) << v.out;
        }
        // decode tells the same.
        RunResult d = run({host_program(), "decode", "--raw", path, "-o", dir + "/out.raw", "-f"});
        EXPECT_EQ(d.status, v.status) << d.err;
        if (k.cut >= 0 || k.damaged >= 0) {
            EXPECT_NE(d.err.find(j["message"].str), std::string::npos) << d.err;
        }
    }
}
