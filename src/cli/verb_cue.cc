// SPDX-License-Identifier: BSD-2-Clause
// cue: an album image's tracks as its cue sheet lays them on it, one line a
// track: number, start (mm:ss:ff and block), length, pregap, performer,
// title.
#include "album.h"
#include "split.h"

#include <glib.h>

namespace {

using cli::album::Album;
using cli::album::Part;

std::string time_of(const Album &a, uint64_t blocks) { return cli::cue::time_text(cli::album::frames_of(blocks, a.rate)); }

// The CD frame an index at this block was written as: the first frame that
// falls on the block or after it. Where a frame is no whole number of blocks
// an index is taken at the block before it, which rounded down would show
// one frame early.
uint64_t frame_at(const Album &a, uint64_t block)
{
    const uint64_t f = cli::album::frames_of(block, a.rate);
    return cli::album::block_of(f, a.rate) < block ? f + 1 : f;
}

std::string start_of(const Album &a, uint64_t block) { return cli::cue::time_text(frame_at(a, block)); }

// From one index to the next in the sheet's own times; to the image's end,
// rounded down.
std::string span(const Album &a, uint64_t from, uint64_t to)
{
    const uint64_t end = to == a.blocks ? cli::album::frames_of(to, a.rate) : frame_at(a, to);
    const uint64_t start = frame_at(a, from);
    return cli::cue::time_text(end > start ? end - start : 0);
}

// What a part shows: its performer and title, its pregap.
struct Shown {
    std::string performer, title, pregap;
    uint64_t pregap_blocks = 0;
};

Shown shown(const Album &a, const Part &p)
{
    Shown s;
    if (p.hidden()) {
        s.title = "(hidden track one audio)";
        s.pregap = "-";
        return s;
    }
    s.performer = p.track->performer.empty() ? a.sheet.performer : p.track->performer;
    s.title = p.track->title;
    if (p.has_index0) {
        s.pregap_blocks = p.index1 - p.index0;
        s.pregap = span(a, p.index0, p.index1);
    } else {
        s.pregap = "-";
    }
    return s;
}

// Columns on a terminal: East Asian wide characters take two.
size_t width(const std::string &s)
{
    size_t w = 0;
    for (const char *c = s.c_str(); *c; c = g_utf8_next_char(c))
        w += g_unichar_iswide(g_utf8_get_char(c)) ? 2 : 1;
    return w;
}

std::string pad(const std::string &s, size_t w) { return s + std::string(w > width(s) ? w - width(s) : 0, ' '); }

void print_text(const std::string &path, const Album &a, const std::vector<const Part *> &parts,
                const std::vector<std::string> &notes)
{
    printf("%s: %zu %s, cue sheet %s (%s), %u Hz, %s (%llu blocks)\n", cli::printable(path).c_str(), a.tracks(),
           a.tracks() == 1 ? "track" : "tracks", cli::printable(a.found.where()).c_str(), a.charset.c_str(), a.rate,
           time_of(a, a.blocks).c_str(), (unsigned long long) a.blocks);
    size_t block_w = 5, performer_w = 9;
    for (const Part *p : parts) {
        block_w = std::max(block_w, std::to_string(p->begin).size());
        performer_w = std::max(performer_w, width(shown(a, *p).performer));
    }
    printf("  #   start     %-*s  length    pregap    %s  title\n", (int) block_w, "block",
           pad("performer", performer_w).c_str());
    for (const Part *p : parts) {
        const Shown s = shown(a, *p);
        printf("  %02u  %s  %-*llu  %s  %-8s  %s  %s\n", p->number, start_of(a, p->begin).c_str(), (int) block_w,
               (unsigned long long) p->begin, span(a, p->begin, p->end).c_str(), s.pregap.c_str(),
               pad(cli::printable(s.performer), performer_w).c_str(), cli::printable(s.title).c_str());
    }
    for (const std::string &n : notes)
        printf("  note: %s\n", cli::printable(n).c_str());
}

void print_json(const std::string &path, const Album &a, const std::vector<const Part *> &parts,
                const std::vector<std::string> &notes)
{
    using cli::json_string;
    const cli::cue::Sheet &s = a.sheet;
    std::string o = "{\"file\": " + json_string(path) + ", \"cue_sheet\": {\"from\": " +
                    json_string(a.found.from_name());
    if (!a.found.path.empty())
        o += ", \"path\": " + json_string(a.found.path);
    o += ", \"charset\": " + json_string(a.charset) + ", \"title\": " + json_string(s.title) +
         ", \"performer\": " + json_string(s.performer) + ", \"catalog\": " + json_string(s.catalog) +
         ", \"rem\": {";
    for (size_t i = 0; i < s.rem.size(); i++)
        o += (i ? ", " : "") + json_string(s.rem[i].first) + ": " + json_string(s.rem[i].second);
    o += "}}, \"sample_rate\": " + std::to_string(a.rate) + ", \"blocks\": " + std::to_string(a.blocks) +
         ", \"pregaps\": " + json_string(a.pregaps == cli::album::Pregaps::APPEND ? "append" : "prepend") +
         ", \"tracks\": [";
    for (size_t i = 0; i < parts.size(); i++) {
        const Part &p = *parts[i];
        const Shown sh = shown(a, p);
        o += std::string(i ? ", " : "") + "{\"number\": " + std::to_string(p.number) +
             ", \"hidden\": " + (p.hidden() ? "true" : "false") + ", \"start\": " + json_string(start_of(a, p.begin)) +
             ", \"start_block\": " + std::to_string(p.begin) + ", \"end_block\": " + std::to_string(p.end) +
             ", \"length\": " + json_string(span(a, p.begin, p.end)) +
             ", \"length_blocks\": " + std::to_string(p.end - p.begin) + ", \"index01_block\": " +
             (p.hidden() ? std::string("null") : std::to_string(p.index1)) + ", \"index00_block\": " +
             (p.has_index0 ? std::to_string(p.index0) : std::string("null")) +
             ", \"pregap\": " + (p.has_index0 ? json_string(sh.pregap) : std::string("null")) +
             ", \"pregap_blocks\": " + std::to_string(sh.pregap_blocks) + ", \"performer\": " +
             json_string(sh.performer) + ", \"title\": " + json_string(p.hidden() ? "" : sh.title) +
             ", \"isrc\": " + json_string(p.track ? p.track->isrc : "") + "}";
    }
    o += "], \"notes\": [";
    for (size_t i = 0; i < notes.size(); i++)
        o += (i ? ", " : "") + json_string(notes[i]);
    printf("%s]}\n", o.c_str());
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"--json"}, {"--cue", "--charset", "--pregaps"});
    if (args.positional().empty())
        throw cli::UsageError{"no IMAGE given"};
    cli::use_charsets(args.values("--charset"));
    const std::string cue = args.value("--cue");
    if (args.has("--cue") && (cue.empty() || args.positional().size() != 1))
        throw cli::UsageError{"--cue names the sheet of one image: give one IMAGE"};
    cli::album::Pregaps pregaps = cli::album::Pregaps::APPEND;
    if (args.has("--pregaps")) {
        const std::string v = args.value("--pregaps");
        if (v != "append" && v != "prepend")
            throw cli::UsageError{"--pregaps takes append or prepend, not '" + v + "'"};
        pregaps = v == "prepend" ? cli::album::Pregaps::PREPEND : cli::album::Pregaps::APPEND;
    }
    int status = 0;
    for (const std::string &path : args.positional()) {
        cli::album::ImageFormat format;
        std::string why;
        if (!cli::album::image_format(ctx, path, format, why)) {
            cli::error(why.compare(0, 7, "cannot ") == 0 ? why : path + ": " + why);
            status = 1;
            continue;
        }
        Album a;
        switch (cli::album::load(ctx, path, cue, format, pregaps, a, why)) {
        case cli::album::Loaded::NONE:
            cli::error(path + ": no cue sheet (no Cuesheet item in its tag, no " +
                       "NAME.cue beside it, no .cue in its folder whose FILE line names it)");
            status = 1;
            continue;
        case cli::album::Loaded::BAD:
            cli::error(path + ": " + why);
            status = 1;
            continue;
        case cli::album::Loaded::OK: break;
        }
        std::vector<const Part *> parts;
        std::vector<std::string> notes;
        for (const Part &p : a.parts) {
            if (p.hidden()) {
                bool silent = false;
                if (!cli::split::silent_start(ctx, path, p.end, silent, why)) {
                    cli::error(path + ": the audio before the first track cannot be decoded: " + why);
                    status = 1;
                } else if (silent) {
                    notes.push_back("the " + time_of(a, p.end) + " before the first track's INDEX 01 is digital "
                                    "silence: a split drops it");
                    continue;
                } else {
                    notes.push_back("the " + time_of(a, p.end) + " before the first track's INDEX 01 is not "
                                    "silence (hidden track one audio): a split makes it track 00");
                }
            }
            parts.push_back(&p);
        }
        notes.insert(notes.end(), a.notes.begin(), a.notes.end());
        if (args.flag("--json"))
            print_json(path, a, parts, notes);
        else
            print_text(path, a, parts, notes);
        fflush(stdout);
    }
    return status;
}

cli::Registrar reg({"cue", "list the tracks of album images as their cue sheets lay them",
                    "usage: orvane-host cue IMAGE... [--json] [--cue FILE] [--charset SETS]\n"
                    "                       [--pregaps append|prepend]\n"
                    "\n"
                    "For each Monkey's Audio IMAGE of a whole CD, the tracks its cue sheet\n"
                    "lays on it, one line a track: number, start (mm:ss:ff, 75 CD frames to a\n"
                    "second, and the block it falls on), length, pregap (INDEX 00 to INDEX 01),\n"
                    "performer and title; then notes: tracks of other FILEs left out, index\n"
                    "times rounded down at rates where a CD frame is no whole number of blocks,\n"
                    "PREGAP and POSTGAP silence the image does not hold, lines skipped.\n"
                    "Audio before the first track's INDEX 01 is decoded: where it is not\n"
                    "digital silence it is listed as track 00 (hidden track one audio).\n"
                    "\n"
                    "The sheet is, in this order: the one --cue names; the Cuesheet item of\n"
                    "the image's APEv2 tag (any case); NAME.cue beside NAME.ape; the one .cue\n"
                    "in the image's folder whose FILE line names the image (by its name, or\n"
                    "by its name with another ending, as album.wav names album.ape). Its text\n"
                    "is UTF-8 (with or without a byte order mark; UTF-16 with one), or else in\n"
                    "the first of the fallback character sets that reads it, then the\n"
                    "locale's, then ISO-8859-1.\n"
                    "\n"
                    "  --json      one JSON object per image, one per line: file, cue_sheet\n"
                    "              (from, path, charset, title, performer, catalog, rem),\n"
                    "              sample_rate, blocks, pregaps, tracks (number, hidden, start,\n"
                    "              start_block, end_block, length, length_blocks,\n"
                    "              index01_block, index00_block, pregap, pregap_blocks,\n"
                    "              performer, title, isrc) and notes\n"
                    "  --cue FILE  the cue sheet of the one IMAGE given\n"
                    "  --charset SETS  the character sets a sheet that is not UTF-8 may be in,\n"
                    "              tried in order (CP1251:SHIFT_JIS; may be repeated); in place\n"
                    "              of the ORVANE_CHARSETS setting\n"
                    "  --pregaps append|prepend  whose a track's INDEX 00 gap is: the track\n"
                    "              before's (append, the default, as most rippers write gaps)\n"
                    "              or its own (prepend); the lengths follow\n"
                    "\n"
                    "A sheet that cannot be this image's gets one line naming it and its line:\n"
                    "index times that go backwards or lie past the image's end, seconds of 60\n"
                    "or more, frames of 75 or more, a track without INDEX 01, a track number\n"
                    "given twice. Exit status: 0 when every image's tracks were listed, 1\n"
                    "otherwise, 2 on a usage error.\n",
                    run});

} // namespace
