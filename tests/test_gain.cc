// SPDX-License-Identifier: BSD-2-Clause
// The gain verb as a collection keeper uses it: EBU Tech 3341's sines built
// here (stereo and mono, -23 and -33 dBFS) measured to their loudness, an
// album whose gain is that of its files taken together, silence left
// without gain, every other spelling of a key replaced by one item, values
// left alone unless forced, nothing written on a dry run or for a damaged
// file; the values read back with Mutagen and shown by info.
#include "support/apetag.h"
#include "support/terminal.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

using namespace testing_support;

namespace {

// Every program run is bounded: a hang shows as exit status 124.
RunResult host(std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/timeout", "300", host_program()});
    return run(args);
}

// A sine of `freq` Hz, its peak `dbfs` below full scale (32768), `phase`
// radians in, the same in every channel; 16-bit PCM in a WAV file.
struct Sine {
    int channels = 2;
    int rate = 48000;
    double seconds = 20;
    double dbfs = -23;
    double freq = 1000;
    double phase = 0;
};

Bytes wav_of(const Sine &s)
{
    const size_t blocks = (size_t) std::llround(s.seconds * s.rate);
    const double a = std::pow(10.0, s.dbfs / 20) * 32768;
    Bytes data;
    data.reserve(blocks * 2 * (size_t) s.channels);
    for (size_t i = 0; i < blocks; i++) {
        const double v = s.dbfs <= -200 ? 0 : a * std::sin(2 * M_PI * s.freq * (double) i / s.rate + s.phase);
        const int16_t x = (int16_t) std::max(-32768.0, std::min(32767.0, std::round(v)));
        for (int c = 0; c < s.channels; c++)
            put16(data, (uint16_t) x);
    }
    Bytes b;
    put_str(b, "RIFF");
    put32(b, (uint32_t) (36 + data.size()));
    put_str(b, "WAVEfmt ");
    put32(b, 16);
    put16(b, 1);
    put16(b, (uint16_t) s.channels);
    put32(b, (uint32_t) s.rate);
    put32(b, (uint32_t) (s.rate * 2 * s.channels));
    put16(b, (uint16_t) (2 * s.channels));
    put16(b, 16);
    put_str(b, "data");
    put32(b, (uint32_t) data.size());
    return concat({b, data});
}

// A Monkey's Audio file of the sine, made by apegen from its WAV file.
Bytes ape_of(const Sine &s)
{
    const std::string dir = temp_dir();
    write_file(dir + "/in.wav", wav_of(s));
    RunResult r = run({bin("apegen"), "--wav", dir + "/in.wav", "-o", dir + "/out.ape"});
    if (r.status != 0)
        throw std::runtime_error("apegen: " + r.err);
    return read_file(dir + "/out.ape");
}

std::string put_file(const std::string &dir, const std::string &name, const Bytes &b)
{
    const std::string path = dir + "/" + name;
    write_file(path, b);
    return path;
}

// The JSON objects of a run, one a line.
std::vector<Json> json_lines(const std::string &out)
{
    std::vector<Json> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            v.push_back(parse_json(line));
    return v;
}

double gain_of(const std::string &text)
{
    double v = NAN;
    if (text.size() > 3 && text.compare(text.size() - 3, 3, " dB") == 0)
        v = std::strtod(text.c_str(), nullptr);
    return v;
}

// ---- Mutagen ----

const char *const python = "/usr/bin/python3";

bool mutagen_available()
{
    struct stat st;
    static int ok = -1;
    if (ok < 0)
        ok = stat(python, &st) == 0 && run({python, "-c", "import mutagen.apev2"}).status == 0;
    return ok == 1;
}

// The file's APEv2 items as Mutagen reads them: key as stored, and text.
std::vector<std::pair<std::string, std::string>> mutagen_items(const std::string &path)
{
    RunResult r = run({python, "-c",
                       "import json, sys\n"
                       "from mutagen.apev2 import APEv2\n"
                       "t = APEv2(sys.argv[1])\n"
                       "print(json.dumps([[k, str(v)] for k, v in t.items()]))\n",
                       path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<std::string, std::string>> items;
    if (r.status != 0)
        return items;
    const Json j = parse_json(r.out);
    for (const Json &kv : j.arr)
        items.push_back({kv[0].str, kv[1].str});
    return items;
}

// The one value Mutagen finds under a key (any case); "" for none; "<2>"
// and more when the key is there more than once.
std::string mutagen_value(const std::vector<std::pair<std::string, std::string>> &items, const std::string &key)
{
    std::string v;
    int n = 0;
    for (const auto &[k, val] : items)
        if (g_ascii_strcasecmp(k.c_str(), key.c_str()) == 0) {
            v = val;
            n++;
        }
    return n > 1 ? "<" + std::to_string(n) + ">" : v;
}

#define REQUIRE_MUTAGEN()                                                                         \
    do {                                                                                          \
        if (!mutagen_available())                                                                 \
            GTEST_SKIP() << "python3-mutagen is not installed: the values are not read back with it"; \
    } while (0)

// The items of the file's tag, by the tests' own parser.
std::vector<TagItem> items_of(const std::string &path) { return file_tag(read_file(path)).items; }

const TagItem *item(const std::vector<TagItem> &items, const std::string &key)
{
    for (const TagItem &i : items)
        if (i.key == key)
            return &i;
    return nullptr;
}

} // namespace

// EBU Tech 3341's first cases, and a mono file: the integrated loudness to
// 0.1 LU, the gain -18 LUFS less it, the sample peak the sine's. At 997 Hz,
// where the K-weighting gives exactly what BS.1770's -0.691 takes off, the
// gain is +5.00 dB to the hundredth; at 1 kHz the filter gives 0.007 dB
// more.
TEST(Gain, EbuSinesGiveTheirLoudnessGainAndPeak)
{
    struct Case {
        const char *name;
        Sine sine;
        double lufs;
        const char *exact; // the gain written, where the signal pins it down
    } cases[] = {
        {"stereo 1 kHz at -23 dBFS", {2, 48000, 20, -23, 1000}, -23.0, nullptr},
        {"stereo 1 kHz at -33 dBFS", {2, 48000, 20, -33, 1000}, -33.0, nullptr},
        {"mono 1 kHz at -23 dBFS, heard from both speakers", {1, 48000, 20, -23, 1000}, -23.0, nullptr},
        {"stereo 997 Hz at -23 dBFS", {2, 48000, 20, -23, 997}, -23.0, "+5.00 dB"},
        {"stereo 997 Hz at -33 dBFS", {2, 48000, 20, -33, 997}, -33.0, "+15.00 dB"},
        {"mono 997 Hz at -23 dBFS", {1, 48000, 20, -23, 997}, -23.0, "+5.00 dB"},
        {"stereo 1 kHz at -23 dBFS, 44.1 kHz", {2, 44100, 20, -23, 1000}, -23.0, nullptr},
    };
    const std::string dir = temp_dir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = put_file(dir, "sine.ape", ape_of(c.sine));
        RunResult r = host({"gain", "--json", path});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Json> lines = json_lines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        const Json &j = lines[0];
        EXPECT_EQ(j["status"].str, "written");
        EXPECT_NEAR(j["loudness_lufs"].num, c.lufs, 0.1);
        const std::string gain = j["items"]["REPLAYGAIN_TRACK_GAIN"].str;
        EXPECT_NEAR(gain_of(gain), -18 - c.lufs, 0.1) << gain;
        EXPECT_NEAR(gain_of(gain), -18 - j["loudness_lufs"].num, 0.006) << gain;
        if (c.exact) {
            EXPECT_EQ(gain, c.exact);
        }
        // The largest sample: the sine's peak, rounded to 16 bits.
        const double peak = std::pow(10.0, c.sine.dbfs / 20);
        const std::string peak_text = j["items"]["REPLAYGAIN_TRACK_PEAK"].str;
        EXPECT_NEAR(std::strtod(peak_text.c_str(), nullptr), peak, 1.0 / 32768) << peak_text;
        EXPECT_EQ(peak_text.size(), 8u) << "six decimals: " << peak_text;
        EXPECT_EQ(j["items"].obj.size(), 2u) << "no album values without -a";

        // As written, in the player's spelling, and read so by Mutagen.
        const std::vector<TagItem> items = items_of(path);
        ASSERT_EQ(items.size(), 2u);
        ASSERT_NE(item(items, "REPLAYGAIN_TRACK_GAIN"), nullptr);
        EXPECT_EQ(item(items, "REPLAYGAIN_TRACK_GAIN")->value, gain);
        EXPECT_EQ(item(items, "REPLAYGAIN_TRACK_PEAK")->value, peak_text);
        if (mutagen_available()) {
            const auto m = mutagen_items(path);
            EXPECT_EQ(mutagen_value(m, "REPLAYGAIN_TRACK_GAIN"), gain);
            EXPECT_EQ(mutagen_value(m, "REPLAYGAIN_TRACK_PEAK"), peak_text);
        }
        // info shows them; the text line says the same.
        RunResult info = host({"info", path});
        EXPECT_NE(info.out.find("  track gain " + gain + "\n  track peak " + peak_text + "\n"), std::string::npos)
            << info.out;
        RunResult again = host({"gain", "-f", path});
        EXPECT_EQ(again.status, 0);
        EXPECT_NE(again.out.find(path + ": track " + gain + ", peak " + peak_text + " (already so)\n"),
                  std::string::npos)
            << again.out;
    }
    if (!mutagen_available())
        GTEST_SKIP() << "python3-mutagen is not installed: the values were not read back with it";
}

// Silence, and a file shorter than one 400 ms block, have no block above
// the gate: nothing is written, and the line says so.
TEST(Gain, SilenceGetsNoGainAndSaysSo)
{
    const std::string dir = temp_dir();
    Sine silent;
    silent.dbfs = -1000;
    silent.seconds = 5;
    Sine short_one;
    short_one.seconds = 0.3;
    const Bytes tag = build_tag({{{"Title", "quiet"}}});
    const std::string a = put_file(dir, "silent.ape", concat({ape_of(silent), tag}));
    const std::string b = put_file(dir, "short.ape", ape_of(short_one));
    const Bytes before_a = read_file(a), before_b = read_file(b);
    RunResult r = host({"gain", "-a", a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &p : {a, b})
        EXPECT_NE(r.out.find(p + ": silent; nothing above the -70 LUFS gate (silence, or shorter than 0.4 s): "
                                 "no gain written\n"),
                  std::string::npos)
            << r.out;
    EXPECT_NE(r.out.find("gain: 0 written, 0 left alone, 2 silent, 0 failed;"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(a) == before_a);
    EXPECT_TRUE(read_file(b) == before_b);
    EXPECT_EQ(listing(dir), "short.ape silent.ape ");
    RunResult j = host({"gain", "--json", a});
    EXPECT_EQ(json_lines(j.out).at(0)["status"].str, "silent") << j.out;
}

// Two files, 10 s at -23 and 10 s at -33 dBFS: the album's loudness is that
// of their blocks gated together (the ungated level of both lies within
// 10 LU of each), neither track's, and not the mean of their gains.
TEST(Gain, AnAlbumIsMeasuredAsOneProgramme)
{
    const std::string dir = temp_dir();
    Sine loud{2, 48000, 10, -23, 1000}, quiet{2, 48000, 10, -33, 1000};
    const std::string a = put_file(dir, "1-loud.ape", ape_of(loud));
    const std::string b = put_file(dir, "2-quiet.ape", ape_of(quiet));
    RunResult r = host({"gain", "-a", "--json", "-r", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Json> lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const double la = lines[0]["loudness_lufs"].num, lb = lines[1]["loudness_lufs"].num;
    EXPECT_NEAR(la, -23, 0.1);
    EXPECT_NEAR(lb, -33, 0.1);
    const double together = 10 * std::log10((std::pow(10, la / 10) + std::pow(10, lb / 10)) / 2);
    const std::string album = lines[0]["items"]["REPLAYGAIN_ALBUM_GAIN"].str;
    EXPECT_EQ(lines[1]["items"]["REPLAYGAIN_ALBUM_GAIN"].str, album);
    EXPECT_NEAR(lines[0]["album_loudness_lufs"].num, together, 0.02);
    EXPECT_NEAR(gain_of(album), -18 - together, 0.02) << album;
    const double ga = gain_of(lines[0]["items"]["REPLAYGAIN_TRACK_GAIN"].str);
    const double gb = gain_of(lines[1]["items"]["REPLAYGAIN_TRACK_GAIN"].str);
    EXPECT_GT(std::fabs(gain_of(album) - ga), 2);
    EXPECT_GT(std::fabs(gain_of(album) - gb), 2);
    EXPECT_GT(std::fabs(gain_of(album) - (ga + gb) / 2), 2) << "the gains averaged";
    // The album's peak is the louder file's.
    EXPECT_EQ(lines[1]["items"]["REPLAYGAIN_ALBUM_PEAK"].str, lines[0]["items"]["REPLAYGAIN_TRACK_PEAK"].str);

    if (mutagen_available())
        for (const std::string &p : {a, b}) {
            const auto m = mutagen_items(p);
            EXPECT_EQ(mutagen_value(m, "REPLAYGAIN_ALBUM_GAIN"), album) << p;
            EXPECT_EQ(mutagen_value(m, "REPLAYGAIN_ALBUM_PEAK"), lines[0]["items"]["REPLAYGAIN_TRACK_PEAK"].str);
            EXPECT_EQ(mutagen_value(m, "REPLAYGAIN_TRACK_GAIN"),
                      lines[p == a ? 0 : 1]["items"]["REPLAYGAIN_TRACK_GAIN"].str);
        }
    // The same values one file at a time and side by side, and from the
    // text line.
    for (const char *jobs : {"1", "4"}) {
        RunResult t = host({"gain", "-a", "-f", "-j", jobs, a, b});
        ASSERT_EQ(t.status, 0) << t.err;
        EXPECT_NE(t.out.find(a + ": track " + lines[0]["items"]["REPLAYGAIN_TRACK_GAIN"].str + ", peak " +
                             lines[0]["items"]["REPLAYGAIN_TRACK_PEAK"].str + "; album " + album + ", peak "),
                  std::string::npos)
            << t.out;
        EXPECT_NE(t.out.find("(already so)"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("gain: 0 written, 2 already so, 0 left alone, 0 silent, 0 failed;"), std::string::npos)
            << t.out;
    }
    if (!mutagen_available())
        GTEST_SKIP() << "python3-mutagen is not installed: the values were not read back with it";
}

// --album-by-tag: within a folder, the files of one ALBUM and ALBUMARTIST
// (spelt either way) are an album; a file without ALBUM gets track values
// only. Files of two folders are two albums, and their lines come album by
// album.
TEST(Gain, AlbumsByTagAndByFolder)
{
    const std::string dir = temp_dir();
    ASSERT_EQ(mkdir((dir + "/one").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/two").c_str(), 0755), 0);
    const Bytes loud = ape_of({2, 44100, 4, -20, 1000}), quiet = ape_of({2, 44100, 4, -30, 1000});
    auto tagged = [](const Bytes &audio, const std::string &album, const std::string &artist_key) {
        std::vector<TagItem> items = {{"Title", "t"}};
        if (!album.empty())
            items.push_back({"ALBUM", album});
        items.push_back({artist_key, "Band"});
        return concat({audio, build_tag({items})});
    };
    const std::string x1 = put_file(dir, "one/x1.ape", tagged(loud, "X", "ALBUMARTIST"));
    const std::string y1 = put_file(dir, "one/y1.ape", tagged(loud, "Y", "Album Artist"));
    const std::string x2 = put_file(dir, "one/x2.ape", tagged(quiet, "X", "Album Artist"));
    const std::string none = put_file(dir, "one/none.ape", tagged(quiet, "", "Album Artist"));
    RunResult r = host({"gain", "--album-by-tag", "--json", x1, y1, x2, none});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Json> l = json_lines(r.out);
    ASSERT_EQ(l.size(), 5u) << r.out;
    // Album X's two files first, where x1 was named.
    EXPECT_EQ(l[0]["file"].str, x1);
    EXPECT_EQ(l[1]["file"].str, x2);
    EXPECT_EQ(l[2]["file"].str, y1);
    EXPECT_EQ(l[3]["file"].str, none);
    const auto album_gain = [](const Json &j) { return j["items"].has("REPLAYGAIN_ALBUM_GAIN") ? j["items"]["REPLAYGAIN_ALBUM_GAIN"].str : ""; };
    EXPECT_EQ(album_gain(l[0]), album_gain(l[1]));
    EXPECT_NE(album_gain(l[0]), l[0]["items"]["REPLAYGAIN_TRACK_GAIN"].str);
    EXPECT_EQ(album_gain(l[2]), l[2]["items"]["REPLAYGAIN_TRACK_GAIN"].str) << "an album of one";
    EXPECT_EQ(album_gain(l[3]), "") << "no ALBUM, no album";
    EXPECT_EQ(l[3]["items"].obj.size(), 2u);

    // By folder: one album a folder, whatever the tags.
    const std::string z = put_file(dir, "two/z.ape", loud);
    RunResult f = host({"gain", "-a", "-f", "--json", "-r", dir});
    ASSERT_EQ(f.status, 0) << f.err;
    const std::vector<Json> g = json_lines(f.out);
    ASSERT_EQ(g.size(), 6u) << f.out;
    for (size_t i = 1; i < 4; i++)
        EXPECT_EQ(album_gain(g[i]), album_gain(g[0])) << g[i]["file"].str;
    EXPECT_EQ(g[4]["file"].str, z);
    EXPECT_EQ(album_gain(g[4]), g[4]["items"]["REPLAYGAIN_TRACK_GAIN"].str);
}

// A tag holding the keys in other spellings: one item each in the player's
// spelling, where the first of them stood; every other item byte for byte.
TEST(Gain, OtherSpellingsAreReplacedByOneItemEach)
{
    const std::string dir = temp_dir();
    const Bytes audio = ape_of({2, 44100, 3, -20, 1000});
    const TagItem cover{"Cover Art (Front)", "c.jpg" + std::string(1, '\0') + std::string(5000, '\xD8'),
                        APE_ITEM_BINARY};
    const std::vector<TagItem> old = {
        {"Title", "Song"},
        {"replaygain_track_gain", "-3.00 dB"},
        cover,
        {"Replay Gain (track)", "-2 dB"},
        {"REPLAYGAIN_TRACK_PEAK", "0.5"},
        {"Peak Level (album)", "0.9"},
        {"Replay Gain (album)", "+1 dB"},
        {"REPLAYGAIN_REFERENCE_LOUDNESS", "89 dB"},
        {"Replay_Gain_Audiophile", "1"},
    };
    const std::string path = put_file(dir, "s.ape", concat({audio, build_tag({old})}));
    RunResult dry = host({"gain", "-a", "-n", path});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("would replace 'replaygain_track_gain', 'Replay Gain (track)', 'Replay Gain (album)', "
                           "'Replay_Gain_Audiophile', 'Peak Level (album)'\n"),
              std::string::npos)
        << dry.out;
    RunResult r = host({"gain", "-a", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("; replaced 'replaygain_track_gain', 'Replay Gain (track)', 'Replay Gain (album)', "
                         "'Replay_Gain_Audiophile', 'Peak Level (album)'\n"),
              std::string::npos)
        << r.out;
    const std::vector<TagItem> now = items_of(path);
    std::vector<std::string> keys;
    for (const TagItem &i : now)
        keys.push_back(i.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Title", "REPLAYGAIN_TRACK_GAIN", "Cover Art (Front)",
                                              "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_ALBUM_PEAK",
                                              "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_REFERENCE_LOUDNESS"}));
    EXPECT_TRUE(*item(now, "Cover Art (Front)") == cover);
    EXPECT_TRUE(*item(now, "Title") == old[0]);
    EXPECT_EQ(item(now, "REPLAYGAIN_REFERENCE_LOUDNESS")->value, "89 dB");
    for (const char *k : {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_ALBUM_GAIN",
                          "REPLAYGAIN_ALBUM_PEAK"})
        EXPECT_EQ(item(now, k)->flags, 0u) << k;
    EXPECT_NEAR(gain_of(item(now, "REPLAYGAIN_TRACK_GAIN")->value), -18 - -20, 0.1);
    REQUIRE_MUTAGEN();
    const auto m = mutagen_items(path);
    EXPECT_EQ(mutagen_value(m, "REPLAYGAIN_TRACK_GAIN"), item(now, "REPLAYGAIN_TRACK_GAIN")->value);
    EXPECT_EQ(mutagen_value(m, "REPLAYGAIN_ALBUM_PEAK"), item(now, "REPLAYGAIN_ALBUM_PEAK")->value);
    EXPECT_EQ(mutagen_value(m, "Replay Gain (track)"), "");
}

// Values already there are left alone, byte for byte, unless -f; in an
// album, one file that lacks a value has every file of it measured.
TEST(Gain, FilesWithValuesAreLeftAloneUnlessForced)
{
    const std::string dir = temp_dir();
    const Bytes audio = ape_of({2, 44100, 3, -20, 1000});
    const std::vector<TagItem> values = {{"replaygain_track_gain", "-1.00 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.1"}};
    const std::string a = put_file(dir, "a.ape", concat({audio, build_tag({values})}));
    const std::string b = put_file(dir, "b.ape", audio);
    const Bytes before = read_file(a);
    RunResult r = host({"gain", a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(a + ": left alone; has track values (-f measures it again)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(b + ": track +"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("gain: 1 written, 1 left alone"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(a) == before);
    // A value that is not a number is no value.
    const std::string c = put_file(dir, "c.ape", concat({audio, build_tag({{{"REPLAYGAIN_TRACK_GAIN", "loud"},
                                                                            {"REPLAYGAIN_TRACK_PEAK", "0.1"}}})}));
    RunResult garbled = host({"gain", c});
    EXPECT_NE(garbled.out.find(c + ": track +"), std::string::npos) << garbled.out;

    // With -a, a lacks album values: both are measured, and written.
    RunResult album = host({"gain", "-a", a, b});
    EXPECT_EQ(album.status, 0) << album.err;
    EXPECT_NE(album.out.find("gain: 2 written, 0 left alone"), std::string::npos) << album.out;
    const std::string gain = item(items_of(b), "REPLAYGAIN_TRACK_GAIN")->value;
    EXPECT_EQ(item(items_of(a), "REPLAYGAIN_TRACK_GAIN")->value, gain);
    EXPECT_EQ(item(items_of(a), "replaygain_track_gain"), nullptr);
    RunResult again = host({"gain", "-a", a, b});
    EXPECT_NE(again.out.find("gain: 0 written, 2 left alone"), std::string::npos) << again.out;

    // -f measures a file with values again.
    write_file(a, before);
    RunResult forced = host({"gain", "-f", a});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(item(items_of(a), "REPLAYGAIN_TRACK_GAIN")->value, gain);
}

// -n: each line says what would be written, and nothing is.
TEST(Gain, ADryRunWritesNothing)
{
    const std::string dir = temp_dir();
    const std::string a = put_file(dir, "a.ape", ape_of({2, 44100, 3, -20, 1000}));
    const std::string b = put_file(dir, "b.ape", concat({ape_of({1, 44100, 3, -26, 1000}),
                                                         build_tag({{{"Artist", "x"}}})}));
    const Bytes ba = read_file(a), bb = read_file(b);
    RunResult r = host({"gain", "-n", "-a", a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(a + ": would write track +"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(b + ": would write track +"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("gain: 2 to write (dry run: nothing written), 0 left alone"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(a) == ba);
    EXPECT_TRUE(read_file(b) == bb);
    EXPECT_EQ(listing(dir), "a.ape b.ape ");
    RunResult j = host({"gain", "-n", "--json", a});
    EXPECT_EQ(json_lines(j.out).at(0)["status"].str, "would write") << j.out;
    EXPECT_TRUE(read_file(a) == ba);
}

// A file that fails its CRCs is not measured, unless --allow-damaged, and
// then its line says so and the exit status is still 1. In an album, the
// others get their track values without album values.
TEST(Gain, ADamagedFileIsNotMeasuredUnlessAllowed)
{
    const std::string dir = temp_dir();
    const std::string whole = put_file(dir, "whole.ape", ape_of({2, 44100, 4, -20, 1000}));
    Bytes spoilt = read_file(whole);
    spoilt[spoilt.size() / 2] ^= 0x20;
    const std::string bad = put_file(dir, "bad.ape", spoilt);
    RunResult r = host({"gain", "-a", bad, whole});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(bad + ": not measured: damaged ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("CRC mismatch in frame "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--allow-damaged measures what decodes"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(bad) == spoilt);
    EXPECT_NE(r.out.find(whole + ": track +"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; no album values: " + bad + " was not measured"), std::string::npos) << r.out;
    EXPECT_EQ(item(items_of(whole), "REPLAYGAIN_ALBUM_GAIN"), nullptr);
    EXPECT_NE(item(items_of(whole), "REPLAYGAIN_TRACK_GAIN"), nullptr);

    RunResult allowed = host({"gain", "-a", "--allow-damaged", bad, whole});
    EXPECT_EQ(allowed.status, 1) << "damage is still reported";
    EXPECT_NE(allowed.out.find("; measured with damage: "), std::string::npos) << allowed.out;
    EXPECT_NE(allowed.out.find("CRC mismatch in frame "), std::string::npos) << allowed.out;
    // The frame whose stream ran out is measured at its length, the rest of
    // it silence, and the line says how much.
    EXPECT_NE(allowed.out.find("of silence in place of what did not decode"), std::string::npos) << allowed.out;
    EXPECT_NE(allowed.out.find("(1 measured with damage)"), std::string::npos) << allowed.out;
    EXPECT_NE(item(items_of(bad), "REPLAYGAIN_ALBUM_GAIN"), nullptr);
    EXPECT_EQ(item(items_of(bad), "REPLAYGAIN_ALBUM_GAIN")->value, item(items_of(whole), "REPLAYGAIN_ALBUM_GAIN")->value);
}

// Files a walk finds that are not Monkey's Audio are counted and left alone;
// one named is a failure; a missing one too. JSON has a line for each.
TEST(Gain, FilesThatAreNotMonkeysAudio)
{
    const std::string dir = temp_dir();
    const std::string a = put_file(dir, "a.ape", ape_of({2, 44100, 2, -20, 1000}));
    const std::string text = put_file(dir, "notes.txt", Bytes(300, 't'));
    RunResult walk = host({"gain", "-r", dir});
    EXPECT_EQ(walk.status, 0) << walk.err;
    EXPECT_NE(walk.out.find("gain: 1 written, 0 left alone, 0 silent, 0 failed, 1 not Monkey's Audio;"),
              std::string::npos)
        << walk.out;
    EXPECT_TRUE(read_file(text) == Bytes(300, 't'));
    RunResult named = host({"gain", "--json", text, dir + "/missing.ape", dir});
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.err.find(text + ": not a Monkey's Audio file"), std::string::npos) << named.err;
    EXPECT_NE(named.err.find("cannot open " + dir + "/missing.ape: no such file or directory"), std::string::npos)
        << named.err;
    EXPECT_NE(named.err.find(dir + ": is a folder (give -r to go through it)"), std::string::npos) << named.err;
    const std::vector<Json> l = json_lines(named.out);
    ASSERT_EQ(l.size(), 2u) << named.out;
    EXPECT_EQ(l[0]["status"].str, "failed");
    EXPECT_EQ(l[1]["summary"]["failed"].i64(), 3);
}

// The true peak lies between samples: a sine at a quarter of the rate,
// sampled 45 degrees off its crests, has samples at 0.707 of its peak.
TEST(Gain, TruePeakIsFoundBetweenTheSamples)
{
    const std::string dir = temp_dir();
    const std::string path = put_file(dir, "q.ape", ape_of({2, 48000, 3, -6, 12000, M_PI / 4}));
    RunResult s = host({"gain", "--json", path});
    ASSERT_EQ(s.status, 0) << s.err;
    const double crest = std::pow(10.0, -6.0 / 20);
    const double sample_peak = std::strtod(json_lines(s.out).at(0)["items"]["REPLAYGAIN_TRACK_PEAK"].str.c_str(), nullptr);
    EXPECT_NEAR(sample_peak, crest * std::sqrt(0.5), 1.0 / 32768);
    RunResult t = host({"gain", "--json", "-f", "--true-peak", path});
    ASSERT_EQ(t.status, 0) << t.err;
    const double true_peak = std::strtod(json_lines(t.out).at(0)["items"]["REPLAYGAIN_TRACK_PEAK"].str.c_str(), nullptr);
    EXPECT_NEAR(true_peak, crest, crest * 0.02);
    EXPECT_EQ(json_lines(t.out).at(0)["loudness_lufs"].num, json_lines(s.out).at(0)["loudness_lufs"].num);
}

TEST(Gain, ProgressOnATerminalOnlyAndASummaryLine)
{
    const std::string dir = temp_dir();
    const std::string a = put_file(dir, "p1.ape", ape_of({2, 44100, 30, -20, 440}));
    const std::string b = put_file(dir, "p2.ape", ape_of({2, 44100, 30, -25, 440}));
    RunResult t = on_terminal({"gain", "-n", "-j", "1", a, b});
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("\r\033[Kgain: file 1 of 2, "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\r\033[Kgain: file 2 of 2, "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("x real time"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("gain: 2 to write (dry run: nothing written), 0 left alone, 0 silent, 0 failed; 0:01:00 of "
                         "audio in "),
              std::string::npos)
        << t.out;
    RunResult p = host({"gain", "-n", a, b});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "") << "no progress when standard error is not a terminal";
    RunResult q = host({"gain", "-q", a, b});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out + q.err, "");
    EXPECT_NE(item(items_of(b), "REPLAYGAIN_TRACK_GAIN"), nullptr);
}

TEST(Gain, UsageErrors)
{
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"gain"}, {"gain", "-j", "0", "x.ape"}, {"gain", "--bogus", "x.ape"}}) {
        RunResult r = host(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_NE(r.err.find("(try 'orvane-host gain --help')"), std::string::npos) << r.err;
    }
    RunResult help = host({"gain", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("the sample peak"), std::string::npos) << "--help names the peak";
}

// What gain writes, info shows and convert carries: the four values as
// Vorbis comments of the same names, read back with metaflac.
TEST(Gain, TheValuesGoOnIntoFlac)
{
    const char *const metaflac = "/usr/bin/metaflac";
    struct stat st;
    if (stat(metaflac, &st) != 0)
        GTEST_SKIP() << "metaflac (Debian's flac) is not installed";
    const std::string dir = temp_dir();
    const std::string a = put_file(dir, "a.ape", ape_of({2, 44100, 4, -20, 1000}));
    const std::string b = put_file(dir, "b.ape", ape_of({2, 44100, 4, -30, 440}));
    RunResult g = host({"gain", "-a", a, b});
    ASSERT_EQ(g.status, 0) << g.err;
    RunResult c = host({"convert", "-o", dir + "/flac", a, b});
    ASSERT_EQ(c.status, 0) << c.err;
    for (const std::string name : {"a", "b"}) {
        const std::vector<TagItem> items = items_of(dir + "/" + name + ".ape");
        for (const char *key :
             {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK"}) {
            SCOPED_TRACE(name + " " + key);
            ASSERT_NE(item(items, key), nullptr);
            RunResult m = run({metaflac, std::string("--show-tag=") + key, dir + "/flac/" + name + ".flac"});
            EXPECT_EQ(m.status, 0) << m.err;
            EXPECT_EQ(m.out, std::string(key) + "=" + item(items, key)->value + "\n");
            // And info --json shows it, under the key in lower case.
            RunResult info = host({"info", "--json", dir + "/" + name + ".ape"});
            gchar *lower = g_ascii_strdown(key, -1);
            EXPECT_EQ(parse_json(info.out)[lower].str, item(items, key)->value) << info.out;
            g_free(lower);
        }
    }
}
