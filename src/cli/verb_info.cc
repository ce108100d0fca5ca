// info: the metadata record the plug-in makes for each file, and what its
// container says.
#include "plugin_api.h"

#include "../host/tuple.h"
#include "../host/vfs.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

struct Shown {
    const char *label; // as the text output names it
    const char *json;  // JSON key, or null when JSON leaves it out
    gint field;
};

const Shown shown_fields[] = {
    {"title", "title", FIELD_TITLE},
    {"artist", "artist", FIELD_ARTIST},
    {"album", "album", FIELD_ALBUM},
    {"comment", "comment", FIELD_COMMENT},
    {"genre", "genre", FIELD_GENRE},
    {"year", "year", FIELD_YEAR},
    {"track", "track", FIELD_TRACK_NUMBER},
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
    gchar *v = g_utf8_make_valid(s, -1);
    std::string out = v;
    g_free(v);
    return out;
}

std::string format_length(int ms)
{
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
    uint32_t samplerate = 0, channels = 0, bits = 0, level = 0, frames = 0;
    uint64_t blocks = 0, file_bytes = 0;
    double seconds() const { return samplerate ? (double) blocks / samplerate : 0; }
    // Bits of the file per second of audio, in kbit/s.
    double kbps() const { return seconds() > 0 ? (double) file_bytes * 8 / seconds() / 1000 : 0; }
    // The file's size against its PCM's.
    double ratio() const
    {
        const double pcm = (double) blocks * channels * bits / 8;
        return pcm > 0 ? (double) file_bytes / pcm : 0;
    }
};

const char *level_name(uint32_t level)
{
    switch (level) {
    case COMPRESSION_LEVEL_FAST: return "fast";
    case COMPRESSION_LEVEL_NORMAL: return "normal";
    case COMPRESSION_LEVEL_HIGH: return "high";
    case COMPRESSION_LEVEL_EXTRA_HIGH: return "extra high";
    case COMPRESSION_LEVEL_INSANE: return "insane";
    default: return "unknown";
    }
}

Container container_of(const cli::PluginApi &api, VFSFile *f, long size)
{
    Container c;
    APEContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    orvane::vfs_rewind(f);
    if (api.read_header(&ctx, f, 1) == 0) {
        c.samplerate = ctx.samplerate;
        c.channels = ctx.channels;
        c.bits = ctx.bps;
        c.level = ctx.compressiontype;
        c.frames = ctx.totalframes;
        c.blocks = ctx.totalframes ? (uint64_t) (ctx.totalframes - 1) * ctx.blocksperframe + ctx.finalframeblocks : 0;
    }
    api.read_close(&ctx);
    c.file_bytes = size > 0 ? (uint64_t) size : 0;
    return c;
}

std::string fixed(double v, int decimals)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, std::isfinite(v) ? v : 0.0);
    return buf;
}

std::string record_text(const std::string &path, Tuple *t, const Container &c)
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
    return out;
}

std::string record_json(const std::string &path, Tuple *t, const Container &c)
{
    std::string out = "{" + cli::json_string("file") + ": " + cli::json_string(valid_utf8(path.c_str()));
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
            orvane::host_table()->vfs_fclose(f);
            cli::error(path + ": not a Monkey's Audio file (the plug-in does not recognise it)");
            status = 1;
            continue;
        }
        orvane::vfs_rewind(f);
        orvane::TupleRef tuple(ip->probe_for_tuple(name, f));
        const Container c = container_of(api, f, size);
        orvane::host_table()->vfs_fclose(f);
        if (!tuple) {
            cli::error(path + ": the plug-in cannot describe it");
            status = 1;
            continue;
        }
        if (args.flag("--json"))
            printf("%s\n", record_json(path, tuple.get(), c).c_str());
        else
            printf("%s", record_text(path, tuple.get(), c).c_str());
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
                    "ratio (the file's size against its PCM's).\n"
                    "\n"
                    "  --json  one JSON object per file, one per line, in the order the files\n"
                    "          were given, with \"file\" (the name given), the record's title,\n"
                    "          artist, album, comment, genre, year, track, length (ms), codec,\n"
                    "          quality and mimetype (a field the record lacks is left out),\n"
                    "          and sample_rate, channels, bits, compression_level,\n"
                    "          compression (its name), frames, blocks, bitrate_kbps and\n"
                    "          compression_ratio; numbers are JSON numbers\n"
                    "  --charset SETS  the character sets a version-1 tag's text may be in,\n"
                    "          tried in order before the locale's and ISO-8859-1\n"
                    "          (GB18030:CP1251; may be repeated); in place of the\n"
                    "          ORVANE_CHARSETS setting\n"
                    "\n"
                    "A file that cannot be opened, or that the plug-in does not recognise as\n"
                    "Monkey's Audio: one line on stderr naming it and saying why, and no\n"
                    "record; the other files are still described. Exit status: 0 when every\n"
                    "file was described, 1 otherwise, 2 on a usage error.\n",
                    run});

} // namespace
