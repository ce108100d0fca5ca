// SPDX-License-Identifier: BSD-2-Clause
// info: the metadata record the plug-in makes for each file, and what its
// container says.
#include "album.h"
#include "plugin_api.h"
#include "replaygain.h"
#include "verdict.h"

#include "../host/tuple.h"
#include "../host/vfs.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// One row of the table that drives both outputs. A null json keeps a field out of the JSON while
// the text output still shows it.
struct Shown {
    const char *label; // as the text output names it
    const char *json;  // JSON key, or null when JSON leaves it out
    gint field;
};

// The tag's fields first, then those the header and the file give.
const Shown shown_fields[] = {
#define TAVREL_FIELD_SHOWN(field, key, number, name, vorbis, total) {name, name, field},
    TAVREL_TAG_FIELDS(TAVREL_FIELD_SHOWN)
#undef TAVREL_FIELD_SHOWN
    {"length", "length", FIELD_LENGTH},
    {"codec", "codec", FIELD_CODEC},
    {"quality", "quality", FIELD_QUALITY},
    {"mimetype", "mimetype", FIELD_MIMETYPE},
    {"file-name", nullptr, FIELD_FILE_NAME},
    {"file-path", nullptr, FIELD_FILE_PATH},
    {"file-ext", nullptr, FIELD_FILE_EXT},
};

// JSON text must be valid UTF-8; tag values need not be.
std::string valid_utf8(const char *s)
{
    // The -1 says the text is NUL-terminated. GLib returns a new string with invalid bytes
    // replaced by U+FFFD, which is copied before it is freed here.
    gchar *v = g_utf8_make_valid(s, -1);
    std::string out = v;
    g_free(v);
    return out;
}

std::string format_length(int ms)
{
    // Widened before llabs because the smallest int has no positive counterpart in int. The sign
    // is kept apart so that it appears once, in front: -61005 gives "-1:01.005". Minutes do not
    // roll over into hours, so 3723004 gives "62:03.004".
    long long v = ms;
    std::string sign = v < 0 ? "-" : "";
    v = std::llabs(v);
    char buf[48];
    snprintf(buf, sizeof buf, "%s%lld:%02lld.%03lld", sign.c_str(), v / 60000, v / 1000 % 60,
             v % 1000);
    return buf;
}

// What the container says of the file, beside the player's record.
struct Container {
    // Everything starts at zero and stays so when the header cannot be read. The derived values
    // below test for that, so an empty record prints zeros instead of dividing by zero.
    uint32_t samplerate = 0, channels = 0, bits = 0, level = 0, frames = 0;
    uint64_t blocks = 0, file_bytes = 0;
    // An example for the derived values: 44100 blocks at 44100 Hz last 1 second, so a file of
    // 88200 bytes runs at 705.6 kbit/s. As 16-bit stereo its PCM takes 176400 bytes, which makes
    // the ratio 0.5.
    double seconds() const { return samplerate ? (double) blocks / samplerate : 0; }
    // Bits of the file per second of audio, in kbit/s.
    double kbps() const { return seconds() > 0 ? (double) file_bytes * 8 / seconds() / 1000 : 0; }
    // The file's size against its PCM's.
    double ratio() const
    {
        // The cast on the first factor makes the whole product floating point, so large block
        // counts cannot overflow an integer.
        const double pcm = (double) blocks * channels * bits / 8;
        return pcm > 0 ? (double) file_bytes / pcm : 0;
    }
};

const char *level_name(uint32_t level)
{
    switch (level) {
    case APE_COMPRESSION_LEVEL_FAST: return "fast";
    case APE_COMPRESSION_LEVEL_NORMAL: return "normal";
    case APE_COMPRESSION_LEVEL_HIGH: return "high";
    case APE_COMPRESSION_LEVEL_EXTRA_HIGH: return "extra high";
    case APE_COMPRESSION_LEVEL_INSANE: return "insane";
    default: return "unknown";
    }
}

Container container_of(const cli::PluginApi &api, VFSFile *f, long size)
{
    Container c;
    APEContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    orvane::vfs_rewind(f);
    if (api.ape_read_header(&ctx, f, 1) == 0) {
        c.samplerate = ctx.samplerate;
        c.channels = ctx.channels;
        c.bits = ctx.bps;
        c.level = ctx.compressiontype;
        c.frames = ctx.totalframes;
        c.blocks = ctx.totalframes ? (uint64_t) (ctx.totalframes - 1) * ctx.blocksperframe + ctx.finalframeblocks : 0;
    }
    api.ape_read_close(&ctx);
    c.file_bytes = size > 0 ? (uint64_t) size : 0;
    return c;
}

// A value that is not finite is written as 0, since JSON has no notation for NaN or infinity and
// record_json inserts this text as a bare number.
std::string fixed(double v, int decimals)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, std::isfinite(v) ? v : 0.0);
    return buf;
}

// The ReplayGain values the file's tag holds under the keys the player
// reads (in any case), each as its first text; empty where it holds none.
using Gains = std::array<std::string, cli::replaygain::FIELDS>;

Gains gains_of(const cli::PluginApi &api, VFSFile *f)
{
    namespace rg = cli::replaygain;
    Gains g;
    std::string why;
    orvane::vfs_rewind(f);
    cli::tags::each_item(
        api, f,
        [&](APETagItem &i) {
            for (int k = 0; k < rg::FIELDS; k++)
                if (g[k].empty() && cli::tags::same_key(i.key, rg::key((rg::Field) k)) &&
                    (i.flags & APE_ITEM_KIND_MASK) == APE_ITEM_TEXT)
                    g[k].assign(reinterpret_cast<const char *>(i.value), strnlen((const char *) i.value, i.size));
        },
        why);
    return g;
}

const char *const gain_labels[cli::replaygain::FIELDS] = {"track gain", "track peak", "album gain", "album peak"};


// An album image's cue sheet, as info shows it: its tracks and where it is,
// or why it cannot be used; nothing for a file without one.
struct Sheet {
    cli::album::Loaded loaded = cli::album::Loaded::NONE;
    size_t tracks = 0;
    std::string where, from, error;
};

Sheet sheet_of(cli::Context &ctx, const std::string &path, const Container &c)
{
    Sheet s;
    cli::album::ImageFormat format;
    format.rate = c.samplerate;
    format.channels = c.channels;
    format.blocks = c.blocks;
    cli::album::Album album;
    s.loaded = cli::album::load(ctx, path, "", format, cli::album::Pregaps::APPEND, album, s.error);
    if (s.loaded == cli::album::Loaded::OK) {
        s.tracks = album.tracks();
        s.where = album.found.where();
        s.from = album.found.from_name();
    }
    return s;
}

std::string record_text(const std::string &path, Tuple *t, const Container &c, const Gains &g, const Sheet &sheet)
{
    std::string out = cli::printable(path) + "\n";
    for (const Shown &s : shown_fields) {
        TupleValueType type = orvane::tuple_get_value_type(t, s.field, nullptr);
        if (type == TUPLE_UNKNOWN)
            continue;
        char label[32];
        snprintf(label, sizeof label, "  %-10s ", s.label);
        out += label;
        if (type == TUPLE_STRING) {
            out += cli::printable(orvane::tuple_get_string(t, s.field, nullptr));
        } else {
            int v = orvane::tuple_get_int(t, s.field, nullptr);
            if (s.field == FIELD_LENGTH)
                out += format_length(v) + " (" + std::to_string(v) + " ms)";
            else
                out += std::to_string(v);
        }
        out += "\n";
    }
    auto line = [&](const char *label, const std::string &v) {
        char buf[32];
        snprintf(buf, sizeof buf, "  %-10s ", label);
        out += buf + v + "\n";
    };
    line("rate", std::to_string(c.samplerate) + " Hz");
    line("channels", std::to_string(c.channels));
    line("bits", std::to_string(c.bits));
    line("level", std::to_string(c.level) + " (" + level_name(c.level) + ")");
    line("frames", std::to_string(c.frames));
    line("bitrate", fixed(c.kbps(), 0) + " kbit/s");
    line("ratio", fixed(c.ratio(), 3));
    for (size_t k = 0; k < g.size(); k++)
        if (!g[k].empty())
            line(gain_labels[k], valid_utf8(g[k].c_str()));
    if (sheet.loaded == cli::album::Loaded::OK)
        line("cue sheet", std::to_string(sheet.tracks) + (sheet.tracks == 1 ? " track (" : " tracks (") + sheet.where +
                              ")");
    else if (sheet.loaded == cli::album::Loaded::BAD)
        line("cue sheet", "not usable: " + sheet.error);
    return out;
}

std::string record_json(const std::string &path, Tuple *t, const Container &c, const Gains &g, const Sheet &sheet)
{
    std::string out = "{" + cli::json_file(path);
    for (const Shown &s : shown_fields) {
        if (!s.json)
            continue;
        TupleValueType type = orvane::tuple_get_value_type(t, s.field, nullptr);
        if (type == TUPLE_UNKNOWN)
            continue;
        out += ", " + cli::json_string(s.json) + ": ";
        if (type == TUPLE_STRING)
            out += cli::json_string(valid_utf8(orvane::tuple_get_string(t, s.field, nullptr)));
        else
            out += std::to_string(orvane::tuple_get_int(t, s.field, nullptr));
    }
    out += ", \"sample_rate\": " + std::to_string(c.samplerate) + ", \"channels\": " + std::to_string(c.channels) +
           ", \"bits\": " + std::to_string(c.bits) + ", \"compression_level\": " + std::to_string(c.level) +
           ", \"compression\": " + cli::json_string(level_name(c.level)) + ", \"frames\": " +
           std::to_string(c.frames) + ", \"blocks\": " + std::to_string(c.blocks) + ", \"bitrate_kbps\": " +
           fixed(c.kbps(), 1) + ", \"compression_ratio\": " + fixed(c.ratio(), 4);
    for (size_t k = 0; k < g.size(); k++)
        if (!g[k].empty()) {
            gchar *lower = g_ascii_strdown(cli::replaygain::key((cli::replaygain::Field) k), -1);
            out += ", " + cli::json_string(lower) + ": " + cli::json_string(valid_utf8(g[k].c_str()));
            g_free(lower);
        }
    if (sheet.loaded == cli::album::Loaded::OK)
        out += ", \"cue_sheet\": {\"tracks\": " + std::to_string(sheet.tracks) + ", \"from\": " +
               cli::json_string(sheet.from) + "}";
    else if (sheet.loaded == cli::album::Loaded::BAD)
        out += ", \"cue_sheet\": {\"error\": " + cli::json_string(valid_utf8(sheet.error.c_str())) + "}";
    return out + "}";
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"--json"}, {"--charset"});
    if (args.positional().empty())
        throw cli::UsageError{"no FILE given"};
    cli::use_charsets(args.values("--charset"));
    InputPlugin *ip = ctx.plugin().input();
    const cli::PluginApi &api = cli::plugin_api(ctx);
    int status = 0;
    for (const std::string &path : args.positional()) {
        std::string why;
        long size = 0;
        VFSFile *f = cli::open_input(path, why, &size);
        if (!f) {
            cli::error(why);
            status = 1;
            continue;
        }
        gchar *name = const_cast<gchar *>(path.c_str());
        if (!ip->is_our_file_from_vfs(name, f)) {
            const cli::Verdict v = cli::unrecognised_verdict(api, f);
            orvane::host_table()->vfs_fclose(f);
            cli::error(path + ": " + v.text);
            status = 1;
            continue;
        }
        orvane::vfs_rewind(f);
        orvane::TupleRef tuple(ip->probe_for_tuple(name, f));
        const Container c = container_of(api, f, size);
        const Gains g = gains_of(api, f);
        orvane::host_table()->vfs_fclose(f);
        if (!tuple) {
            cli::error(path + ": the plug-in cannot describe it");
            status = 1;
            continue;
        }
        const Sheet sheet = sheet_of(ctx, path, c);
        if (args.flag("--json"))
            printf("%s\n", record_json(path, tuple.get(), c, g, sheet).c_str());
        else
            printf("%s", record_text(path, tuple.get(), c, g, sheet).c_str());
    }
    return status;
}

cli::Registrar reg({"info", "show the metadata record the plug-in makes for each file, and its format",
                    "usage: orvane-host info FILE... [--json] [--charset SETS]\n"
                    "\n"
                    "Asks the plug-in (probe_for_tuple) to describe each FILE and prints the\n"
                    "record: title, artist, album, comment, genre, year, track, length\n"
                    "(m:ss.mmm and ms), codec, quality, MIME type, and the file-name fields\n"
                    "the host fills; a field the record lacks is not shown. Then what the\n"
                    "container says: sample rate, channels, bits per sample, compression\n"
                    "level (1000 fast, 2000 normal, 3000 high, 4000 extra high, 5000 insane),\n"
                    "frames, bitrate (the file's size per second of audio) and compression\n"
                    "ratio (the file's size against its PCM's). An album image with a cue sheet\n"
                    "(see 'orvane-host cue --help') gets a line with its tracks and where the\n"
                    "sheet is: \"cue sheet  12 tracks (embedded)\", or why it cannot be used.\n"
                    "Last, the ReplayGain values the tag holds under the keys the player reads\n"
                    "(REPLAYGAIN_TRACK_GAIN, _TRACK_PEAK, _ALBUM_GAIN, _ALBUM_PEAK, in any\n"
                    "case), as written: track gain, track peak, album gain, album peak.\n"
                    "\n"
                    "  --json  one JSON object per file, one per line, in the order the files\n"
                    "          were given, with \"file\" (the name given), the record's title,\n"
                    "          artist, album, comment, genre, year, track, length (ms), codec,\n"
                    "          quality and mimetype (a field the record lacks is left out),\n"
                    "          and sample_rate, channels, bits, compression_level,\n"
                    "          compression (its name), frames, blocks, bitrate_kbps,\n"
                    "          compression_ratio and, for an album image, cue_sheet (tracks\n"
                    "          and from: embedded, beside, folder; or error); numbers are\n"
                    "          JSON numbers; and the ReplayGain values the tag holds, as\n"
                    "          texts, under replaygain_track_gain, replaygain_track_peak,\n"
                    "          replaygain_album_gain and replaygain_album_peak\n"
                    "  --charset SETS  the character sets a version-1 tag's text (and a cue\n"
                    "          sheet that is not UTF-8) may be in,\n"
                    "          tried in order before the locale's and ISO-8859-1\n"
                    "          (GB18030:CP1251; may be repeated); in place of the\n"
                    "          ORVANE_CHARSETS setting\n"
                    "\n"
                    "A file that cannot be opened, or that the plug-in does not recognise as\n"
                    "Monkey's Audio: one line on stderr naming it and saying why, and no\n"
                    "record; the other files are still described. The reasons are those\n"
                    "verify gives: \"empty\", \"cut short inside its header\", \"Monkey's\n"
                    "Audio 3.92: versions below 3.95 are not supported\", \"not a Monkey's\n"
                    "Audio file (the plug-in does not recognise it)\". Exit status: 0 when\n"
                    "every file was described, 1 otherwise, 2 on a usage error.\n",
                    run});

} // namespace
