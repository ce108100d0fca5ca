// SPDX-License-Identifier: BSD-2-Clause
// verify: every frame of each file decoded and checked against its stored
// CRC; folders walked with -r, a summary, JSON per file.
#include "batch.h"
#include "decoding.h"

#include "../host/tuple.h"
#include "../host/vfs.h"

#include <sys/stat.h>

namespace {

// Whether text of the file's old version-1 tag is not UTF-8 and no fallback
// character set decodes it, as the plug-in reads the tag for the player: a
// tag edit or a conversion of the file would then be refused.
bool tag_needs_charset(cli::Context &ctx, const std::string &path)
{
    VFSFile *f = cli::open_file(path);
    if (!f)
        return false;
    orvane::NamedCharsetsOnly named;
    InputPlugin *ip = ctx.plugin().input();
    orvane::TupleRef tuple(ip->probe_for_tuple(const_cast<gchar *>(path.c_str()), f));
    orvane::host_table()->vfs_fclose(f);
    return named.refused() > 0;
}

struct Tally {
    size_t ok = 0, damaged = 0, unsupported = 0, foreign = 0, unreadable = 0, failed_args = 0;
    double audio_seconds = 0;
};

// Gives a JSON array of frame numbers, so {3, 7} becomes [3, 7] and an empty vector becomes [].
std::string json_frames(const std::vector<uint32_t> &v)
{
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++)
        s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

std::string json_line(const std::string &path, const char *status, const cli::DecodeReport &r, double seconds,
                      bool needs_charset = false)
{
    std::string s = "{" + cli::json_file(path) + ", \"status\": " + cli::json_string(status);
    const std::string message = cli::damage_summary(r);
    if (!message.empty())
        s += ", \"message\": " + cli::json_string(message);
    if (r.recognised && r.cannot_open.empty() && r.failure.empty()) {
        char secs[32];
        snprintf(secs, sizeof secs, "%.3f", seconds);
        s += ", \"frames\": " + std::to_string(r.totalframes) + ", \"frames_ok\": " + std::to_string(r.crc_ok.size()) +
             ", \"seconds\": " + secs + ", \"cut_short_at\": " +
             (r.cut_frame >= 0 ? std::to_string(r.cut_frame) : std::string("null")) +
             ", \"refused\": " + json_frames(r.refused) + ", \"empty\": " + json_frames(r.empty) +
             ", \"ran_out\": " + json_frames(r.ran_out) + ", \"crc_mismatch\": " + json_frames(r.crc_bad) +
             ", \"tag_needs_charset\": " + (needs_charset ? "true" : "false");
    }
    return s + "}";
}

std::string summary_text(const Tally &t, double elapsed)
{
    char tail[96];
    snprintf(tail, sizeof tail, "; %s of audio in %.1f s", cli::clock_text(t.audio_seconds).c_str(), elapsed);
    std::string s = std::to_string(t.ok) + (t.ok == 1 ? " file OK, " : " files OK, ") + std::to_string(t.damaged) +
                    " damaged, " + std::to_string(t.foreign) + " not Monkey's Audio";
    if (t.unsupported)
        s += ", " + std::to_string(t.unsupported) + " unsupported";
    if (t.unreadable)
        s += ", " + std::to_string(t.unreadable) + " could not be read";
    return s + tail;
}

std::string summary_json(const Tally &t, double elapsed)
{
    char buf[256];
    snprintf(buf, sizeof buf,
             "{\"summary\": {\"ok\": %zu, \"damaged\": %zu, \"unsupported\": %zu, \"not_monkeys_audio\": %zu, "
             "\"unreadable\": %zu, \"audio_hours\": %.4f, \"seconds\": %.2f}}",
             t.ok, t.damaged, t.unsupported, t.foreign, t.unreadable, t.audio_seconds / 3600, elapsed);
    return buf;
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"-r", "--recursive", "--json", "-s", "--silent", "-q", "--quiet", "--no-follow"},
                   {"-j", "--jobs", "--charset"});
    if (args.positional().empty())
        throw cli::UsageError{"no FILE or DIR given"};
    cli::use_charsets(args.values("--charset"));
    const unsigned jobs = cli::jobs_option(args);
    const bool recursive = args.flag("-r") || args.flag("--recursive");
    const bool json = args.flag("--json");

    std::vector<std::string> errors;
    std::vector<std::string> notes;
    cli::batch::WalkOptions walking;
    walking.follow_links = !args.flag("--no-follow");
    const std::vector<cli::batch::Input> inputs =
        cli::batch::collect(args.positional(), recursive, errors, walking, &notes);
    for (const std::string &n : notes)
        cli::error(n);
    Tally t;
    // A name that cannot be opened (missing, a folder without -r) is counted
    // in the summary as a file that could not be read.
    t.failed_args = errors.size();
    t.unreadable = errors.size();
    for (const std::string &e : errors)
        cli::error(e);

    std::vector<std::string> paths;
    cli::batch::Progress progress("verify", inputs.size(),
                                  !args.flag("-s") && !args.flag("--silent") && !args.flag("-q") &&
                                      !args.flag("--quiet") && cli::batch::stderr_is_terminal());
    for (const cli::batch::Input &in : inputs) {
        paths.push_back(in.path);
        struct stat st;
        progress.add_total(stat(in.path.c_str(), &st) == 0 ? (uint64_t) st.st_size : 0);
    }
    // Load the plug-in and look up its operations before any thread starts.
    cli::plugin_api(ctx);

    size_t k = 0;
    cli::DecodeSink observer;
    observer.frame_done = [&](uint64_t bytes, uint64_t) {
        progress.advance(bytes);
        progress.show();
    };
    if (!inputs.empty())
        progress.set_name(inputs[0].relative);
    observer.log = [&](const std::string &line) {
        progress.clear();
        cli::error(line);
    };
    cli::decode_files(
        ctx, paths, jobs,
        [&](const std::string &path, const cli::DecodeReport &r) {
            const bool walked = inputs[k++].walked;
            progress.set_name(k < inputs.size() ? inputs[k].relative : "");
            progress.file_done();
            const double seconds = r.samplerate ? (double) r.blocks_out / r.samplerate : 0;
            progress.add_audio(seconds);
            progress.clear();
            if (!r.cannot_open.empty()) {
                t.unreadable++;
                cli::error(r.cannot_open);
                if (json)
                    printf("%s\n", json_line(path, "unreadable", r, 0).c_str());
            } else if (r.verdict.kind != cli::Verdict::DECODABLE) {
                // A folder holds other files too: they are counted; one
                // named .ape that is not Monkey's Audio is said as well.
                // Files that are Monkey's Audio, or named so and empty, fail.
                const cli::Treat treat = cli::treat(r.verdict, path, walked);
                if (treat != cli::Treat::FAIL)
                    t.foreign++;
                else if (r.verdict.kind == cli::Verdict::FOREIGN)
                    t.foreign++, t.failed_args++;
                else if (r.verdict.kind == cli::Verdict::UNSUPPORTED)
                    t.unsupported++;
                else
                    t.damaged++;
                if (treat != cli::Treat::COUNT) {
                    if (json)
                        printf("%s\n", json_line(path, cli::verdict_status(r.verdict.kind), r, 0).c_str());
                    else
                        printf("%s: %s\n", cli::printable(path).c_str(), cli::damage_summary(r).c_str());
                }
            } else {
                const std::string damage = cli::damage_summary(r);
                t.audio_seconds += seconds;
                if (damage.empty())
                    t.ok++;
                else
                    t.damaged++;
                // The audio's verdict; the tag's text is a note beside it.
                const bool needs_charset = tag_needs_charset(ctx, path);
                const std::string note = needs_charset ? std::string("; note: ") + cli::UNNAMED_CHARSET : "";
                if (json)
                    printf("%s\n",
                           json_line(path, damage.empty() ? "ok" : "damaged", r, seconds, needs_charset).c_str());
                else if (damage.empty())
                    printf("%s: OK (%s)%s\n", cli::printable(path).c_str(),
                           cli::count_of(r.crc_ok.size(), "frame", "frames").c_str(), note.c_str());
                else
                    printf("%s: %s%s\n", cli::printable(path).c_str(), damage.c_str(), note.c_str());
            }
            cli::flush_stdout();
            progress.show(true);
        },
        observer);
    progress.clear();

    // One file says all in its line; more have a summary.
    if (recursive || args.positional().size() > 1 || inputs.size() != 1) {
        if (json)
            printf("%s\n", summary_json(t, progress.elapsed_seconds()).c_str());
        else
            printf("%s\n", summary_text(t, progress.elapsed_seconds()).c_str());
    }
    return t.damaged || t.unsupported || t.unreadable || t.failed_args ? 1 : 0;
}

cli::Registrar reg({"verify", "decode every frame and check it against its stored CRC",
                    "usage: orvane-host verify FILE|DIR... [-r] [--no-follow] [-j N] [--json] [-q]\n"
                    "                             [--charset SETS]\n"
                    "\n"
                    "Decodes every frame of each FILE with the plug-in's container reader and\n"
                    "frame decoder and compares the CRC-32 of the frame's PCM output (16-bit\n"
                    "little-endian, channels interleaved), shifted right by one bit, with the\n"
                    "CRC stored at the start of the frame. One line per file:\n"
                    "  FILE: OK (N frames)    (\"1 frame\" for one)\n"
                    "  FILE: empty\n"
                    "  FILE: cut short inside its header\n"
                    "  FILE: Monkey's Audio 3.92: versions below 3.95 are not supported\n"
                    "  FILE: 8-bit samples are not supported (REASON)\n"
                    "        (so too 24-bit samples, channels other than 1 or 2, a\n"
                    "        compression level other than 1000 to 5000)\n"
                    "  FILE: holds no frames: its header announces no audio\n"
                    "  FILE: not decodable: REASON\n"
                    "  FILE: not a Monkey's Audio file (the plug-in does not recognise it)\n"
                    "  FILE: WHAT IS WRONG; WHAT ELSE IS WRONG; ...\n"
                    "either followed, where text of the file's old version-1 tag is not UTF-8\n"
                    "and no character set named (--charset, ORVANE_CHARSETS) decodes it, by\n"
                    "  ; note: the tag's text is not UTF-8 and no character set named decodes\n"
                    "  it; name one with --charset, e.g. GB18030\n"
                    "(tag edits and convert refuse such a file; the verdict is the audio's)\n"
                    "where what is wrong is one of these (frames are counted from 1, \"frame 12\n"
                    "of 12\" being the last; one frame is \"frame I\", more \"frames I, J\"):\n"
                    "  cut short: frame I of N reaches past the end of the file\n"
                    "  the decoder refused frames I, J, ...\n"
                    "  frames I, J, ... hold no blocks    (frame I holds no blocks)\n"
                    "  the bit stream of frames I, J, ... ran out\n"
                    "  CRC mismatch in frames I, J, ...\n"
                    "A frame is cut short only where the file ends before the frame does: a\n"
                    "frame's end is the next frame's start, and the last frame's the end of\n"
                    "the audio, from the audio length the header stores (versions from 3.98)\n"
                    "or else the start of the tag the file ends in (APEv2 or ID3v1). A frame\n"
                    "that is all there and fails is damaged. A file that stores no length and\n"
                    "ends in no tag ends its audio with the file: a last frame cut inside\n"
                    "cannot be told there from a damaged one, and is counted as damaged.\n"
                    "A frame whose bit stream runs out is checked no further: it ends there,\n"
                    "and its CRC cannot match. Where it ran out, and why the decoder refused\n"
                    "a frame, is said on stderr, once a frame, as the frames are taken in\n"
                    "order (\"FILE: frame I: the bit stream ran out after B of its M blocks\",\n"
                    "B the blocks of that frame decoded before; \"FILE: frame I: refused:\n"
                    "REASON\"). decode says the same of the same file. A file\n"
                    "that cannot be opened is said on stderr with the reason (\"cannot open\n"
                    "F: permission denied\", \"too many open files\"). With more than one\n"
                    "file, a summary ends the run:\n"
                    "  N files OK, M damaged, K not Monkey's Audio, U unsupported; H:MM:SS\n"
                    "  of audio in S s\n"
                    "where damaged counts the empty and cut files and those of a header or\n"
                    "frames that cannot be decoded, unsupported those of a version or format\n"
                    "not decoded and those holding no frames (said when there are any).\n"
                    "\n"
                    "  -r, --recursive\n"
                    "          go through each DIR and the folders below it; files there that\n"
                    "          are not Monkey's Audio are counted, not failed, and those of\n"
                    "          them named .ape are said; an empty file there counts as not\n"
                    "          Monkey's Audio unless it is named .ape\n"
                    "  --no-follow\n"
                    "          with -r, links to folders are not followed (by default they\n"
                    "          are, and a folder is gone through once however many links\n"
                    "          reach it); what is skipped is said on stderr\n"
                    "  -j N, --jobs N\n"
                    "          decode N frames at a time, across the files as well as within\n"
                    "          them (default: one for each processor); the lines come in the\n"
                    "          order of the files, each as soon as its file is done. However\n"
                    "          many files, at most 16 are open at once (fewer under a low\n"
                    "          limit on open files).\n"
                    "  --json  one JSON object per file instead of its line: file, status (ok,\n"
                    "          damaged, empty, cut short, unsupported, not Monkey's Audio,\n"
                    "          unreadable), message (the line's words), frames,\n"
                    "          frames_ok, seconds, cut_short_at, and the frames refused, empty,\n"
                    "          ran_out and crc_mismatch, tag_needs_charset (the note above);\n"
                    "          frame indexes in JSON count from 0 (cut_short_at 11 is the\n"
                    "          line's \"frame 12 of 12\"), as in inspect's frame table;\n"
                    "          the summary as {\"summary\": {...}}: ok, damaged,\n"
                    "          unsupported, not_monkeys_audio, unreadable, audio_hours, seconds\n"
                    "  --charset SETS\n"
                    "          the character sets an old version-1 tag's text may be in,\n"
                    "          tried in order (GB18030:CP1251; may be repeated); in place of\n"
                    "          the ORVANE_CHARSETS setting\n"
                    "  -q, --quiet, -s, --silent\n"
                    "          no progress line (shown on stderr when it is a terminal: file n\n"
                    "          of N, percent done, speed as a multiple of real time)\n"
                    "\n"
                    "Exit status: 0 when every frame of every file verified, 1 when a file\n"
                    "was damaged (empty or cut short too), unsupported, could not be read,\n"
                    "or was named and is not Monkey's Audio, 2 on a usage error.\n",
                    run});

} // namespace
