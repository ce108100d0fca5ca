// info: the metadata record the plug-in makes for each file.
#include "cli.h"

#include "../host/tuple.h"

#include <cstdlib>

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

std::string record_text(const std::string &path, Tuple *t)
{
    std::string out = path + "\n";
    for (const Shown &s : shown_fields) {
        TupleValueType type = orvane::tuple_get_value_type(t, s.field, nullptr);
        if (type == TUPLE_UNKNOWN)
            continue;
        char label[32];
        snprintf(label, sizeof label, "  %-10s ", s.label);
        out += label;
        if (type == TUPLE_STRING) {
            out += orvane::tuple_get_string(t, s.field, nullptr);
        } else {
            int v = orvane::tuple_get_int(t, s.field, nullptr);
            if (s.field == FIELD_LENGTH)
                out += format_length(v) + " (" + std::to_string(v) + " ms)";
            else
                out += std::to_string(v);
        }
        out += "\n";
    }
    return out;
}

std::string record_json(Tuple *t)
{
    std::string out = "{";
    for (const Shown &s : shown_fields) {
        if (!s.json)
            continue;
        TupleValueType type = orvane::tuple_get_value_type(t, s.field, nullptr);
        if (type == TUPLE_UNKNOWN)
            continue;
        if (out.size() > 1)
            out += ", ";
        out += cli::json_string(s.json) + ": ";
        if (type == TUPLE_STRING)
            out += cli::json_string(valid_utf8(orvane::tuple_get_string(t, s.field, nullptr)));
        else
            out += std::to_string(orvane::tuple_get_int(t, s.field, nullptr));
    }
    return out + "}";
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"--json"}, {"--charset"});
    if (args.positional().empty())
        throw cli::UsageError{"no FILE given"};
    cli::use_charsets(args.values("--charset"));
    InputPlugin *ip = ctx.plugin().input();
    int status = 0;
    for (const std::string &path : args.positional()) {
        orvane::TupleRef tuple(ip->get_song_tuple(const_cast<gchar *>(path.c_str())));
        if (!tuple) {
            cli::error(path + ": cannot open");
            status = 1;
            continue;
        }
        if (args.flag("--json"))
            printf("%s\n", record_json(tuple.get()).c_str());
        else
            printf("%s", record_text(path, tuple.get()).c_str());
    }
    return status;
}

cli::Registrar reg({"info", "show the metadata record the plug-in makes for each file",
                    "usage: orvane-host info FILE... [--json] [--charset SETS]\n"
                    "\n"
                    "Asks the plug-in (get_song_tuple) to describe each FILE and prints the\n"
                    "record: title, artist, album, comment, genre, year, track, length\n"
                    "(m:ss.mmm and ms), codec, quality, MIME type, and the file-name fields\n"
                    "the host fills. A field the record lacks is not shown.\n"
                    "\n"
                    "  --json  one JSON object per file, one per line, in the order the files\n"
                    "          were given, with the keys title, artist, album, comment,\n"
                    "          genre, year, track, length (ms), codec, quality and mimetype;\n"
                    "          a field the record lacks is left out, numbers are JSON numbers\n"
                    "  --charset SETS  the character sets a version-1 tag's text may be in,\n"
                    "          tried in order before the locale's and ISO-8859-1\n"
                    "          (GB18030:CP1251; may be repeated); in place of the\n"
                    "          ORVANE_CHARSETS setting\n"
                    "\n"
                    "A file that cannot be opened: one line on stderr and no record; the\n"
                    "other files are still described. Exit status: 0 when every file was\n"
                    "described, 1 otherwise, 2 on a usage error.\n",
                    run});

} // namespace
