// SPDX-License-Identifier: BSD-2-Clause
#include "plugin_api.h"

#include <cinttypes>
#include <cstring>

namespace {

// Holds header values of differing widths in one unsigned 64-bit type so that a single loop can
// print them. A signed value needs help from number() to come out right.
struct Field {
    const char *name;
    uint64_t value;
};

// The names serve as JSON keys as well as text labels, so renaming one changes what readers of the
// JSON see. fileversion is sign-extended to 64 bits first, so a negative value survives the trip
// through the unsigned field.
std::vector<Field> fields(const APEContext &c)
{
    return {
        {"junklength", c.junklength},
        {"firstframe", c.firstframe},
        {"totalsamples", c.totalsamples},
        {"fileversion", (uint64_t) (int64_t) c.fileversion},
        {"descriptorlength", c.descriptorlength},
        {"headerlength", c.headerlength},
        {"seektablelength", c.seektablelength},
        {"wavheaderlength", c.wavheaderlength},
        {"compressiontype", c.compressiontype},
        {"formatflags", c.formatflags},
        {"blocksperframe", c.blocksperframe},
        {"finalframeblocks", c.finalframeblocks},
        {"totalframes", c.totalframes},
        {"bps", c.bps},
        {"channels", c.channels},
        {"samplerate", c.samplerate},
        {"duration", c.duration},
        {"max_packet_size", c.max_packet_size},
    };
}

// Undoes the cast made in fields(): a stored -1 is 18446744073709551615 as unsigned and prints as
// -1 again here. The field is found by its name, so the string must stay the same in both places.
std::string number(const Field &f)
{
    if (std::strcmp(f.name, "fileversion") == 0)
        return std::to_string((int64_t) f.value);
    return std::to_string(f.value);
}

void print_json(const APEContext &c, bool frames, bool probe)
{
    printf("{");
    bool first = true;
    for (const Field &f : fields(c)) {
        printf("%s\"%s\": %s", first ? "" : ", ", f.name, number(f).c_str());
        first = false;
    }
    if (!probe)
        printf(", \"framesinfile\": %u, \"audioend\": %" PRId64, c.framesinfile, c.audioend);
    if (frames) {
        printf(", \"frames\": [");
        for (uint32_t i = 0; c.frames && i < c.totalframes; i++)
            printf("%s{\"pos\": %" PRId64 ", \"nblocks\": %d, \"size\": %d, \"skip\": %d}",
                   i ? ", " : "", c.frames[i].pos, c.frames[i].nblocks, c.frames[i].size,
                   c.frames[i].skip);
        printf("]");
    }
    printf("}\n");
}

void print_text(const std::string &path, const APEContext &c, bool frames, bool probe)
{
    printf("%s (%s mode)\n", cli::printable(path).c_str(), probe ? "probe" : "playback");
    for (const Field &f : fields(c))
        printf("  %-20s %s\n", f.name, number(f).c_str());
    printf("  %-20s %d\n", "currentframe", c.currentframe);
    printf("  %-20s %d\n", "padding1", c.padding1);
    printf("  %-20s %u\n", "audiodatalength", c.audiodatalength);
    printf("  %-20s %u\n", "audiodatalength_high", c.audiodatalength_high);
    printf("  %-20s %u\n", "wavtaillength", c.wavtaillength);
    printf("  %-20s %u\n", "frame_size", c.frame_size);
    printf("  %-20s ", "md5");
    for (uint8_t b : c.md5)
        printf("%02x", b);
    printf("\n  %-20s %s\n", "seektable", c.seektable ? "present" : "none");
    if (!probe) {
        printf("  %-20s %u", "framesinfile", c.framesinfile);
        // The record's view: frames by their index in its table, from 0.
        if (c.framesinfile + 1 == c.totalframes)
            printf("  (cut short: the frame of index %u lies past the end of the file)", c.framesinfile);
        else if (c.framesinfile < c.totalframes)
            printf("  (cut short: the frames of index %u to %u lie past the end of the file)", c.framesinfile,
                   c.totalframes - 1);
        printf("\n");
        printf("  %-20s %" PRId64 "\n", "audioend", c.audioend);
    }
    if (frames && c.frames) {
        printf("  frames:\n  %8s %12s %9s %9s %4s\n", "index", "pos", "nblocks", "size", "skip");
        for (uint32_t i = 0; i < c.totalframes; i++)
            printf("  %8u %12" PRId64 " %9d %9d %4d\n", i, c.frames[i].pos, c.frames[i].nblocks,
                   c.frames[i].size, c.frames[i].skip);
    }
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"--json", "--frames", "--probe"}, {});
    if (args.positional().size() != 1)
        throw cli::UsageError{"inspect takes exactly one FILE"};
    const std::string &path = args.positional()[0];
    bool probe = args.flag("--probe");
    const cli::PluginApi &api = cli::plugin_api(ctx);

    std::string why;
    VFSFile *f = cli::open_input(path, why);
    if (!f) {
        cli::error(why);
        return 1;
    }
    APEContext c;
    std::memset(&c, 0, sizeof c);
    int ret = api.ape_read_header(&c, f, probe ? 1 : 0);
    int status = 0;
    if (ret < 0) {
        cli::error(path + ": " + cli::header_failure_reason(api, c) +
                   (c.refusal == APE_READ_VERSION_UNSUPPORTED ? ": " + std::to_string(c.refusedversion) : ""));
        status = 1;
    } else if (args.flag("--json")) {
        print_json(c, args.flag("--frames"), probe);
    } else {
        print_text(path, c, args.flag("--frames"), probe);
    }
    api.ape_read_close(&c);
    orvane::host_table()->vfs_fclose(f);
    return status;
}

cli::Registrar reg({"inspect", "show what the container reader learns from a file",
                    "usage: orvane-host inspect FILE [--json] [--frames] [--probe]\n"
                    "\n"
                    "Parses FILE's Monkey's Audio header with the plug-in's container reader\n"
                    "in playback mode (seek table and frame table built) and prints every\n"
                    "field of the container record, derived values included.\n"
                    "\n"
                    "  --json    one JSON object whose keys are the field names junklength,\n"
                    "            firstframe, totalsamples, fileversion, descriptorlength,\n"
                    "            headerlength, seektablelength, wavheaderlength,\n"
                    "            compressiontype, formatflags, blocksperframe,\n"
                    "            finalframeblocks, totalframes, bps, channels, samplerate,\n"
                    "            duration (ms) and max_packet_size; in playback mode also\n"
                    "            framesinfile, the frames that start inside the file (fewer\n"
                    "            than totalframes when it is cut short), and audioend, the\n"
                    "            file offset where the last frame ends as the file tells it\n"
                    "            (the descriptor's audio length where stored, else the start\n"
                    "            of a tag at the end, else the end of the file)\n"
                    "  --frames  add the frame table (pos, nblocks, size, skip per frame); in\n"
                    "            JSON as \"frames\": [{\"pos\":..., ...}, ...]\n"

                    "  --probe   parse in probe mode: header fields only, no tables\n"
                    "\n"
                    "This is the record's view: a frame is named by its index in the frame\n"
                    "table, counted from 0 as the record counts it (the table's first\n"
                    "column, and \"the frame of index 11\" in the note of a file cut short),\n"
                    "where verify, decode and the other verbs count frames from 1 (index 11\n"
                    "is their \"frame 12\").\n"
                    "\n"
                    "A file the reader refuses: one line on stderr saying why, exit status 1.\n",
                    run});

} // namespace
