// SPDX-License-Identifier: BSD-2-Clause
// decode: Monkey's Audio files to WAV (or raw PCM), each beside its input or
// where -o says, one after the other, the frames of each decoded side by side.
#include "batch.h"
#include "decoding.h"
#include "output_file.h"
#include "output_plan.h"
#include "time_arg.h"

#include "../host/output.h"

#include <algorithm>
#include <optional>
#include <cerrno>
#include <sys/stat.h>

namespace {

struct Options {
    bool raw = false, force = false, silent = false, allow_damaged = false;
    bool recursive = false, follow_links = true;
    unsigned jobs = 1;
    std::string out;      // -o as given; empty: beside each input
    bool out_dir = false; // -o names a folder (with -r, always)
    std::optional<cli::TimeArg> skip, until; // the range written, else the whole file
};

// The blocks [from, to) of a file of `total` blocks at `rate` that --skip and
// --until name; false, with why, when they name no blocks of it.
bool range_of(const Options &o, uint64_t total, uint32_t rate, uint64_t &from, uint64_t &to, std::string &why)
{
    from = o.skip ? o.skip->to_blocks(rate) : 0;
    to = total;
    // No range asked: the whole file, also one that holds no blocks.
    if (!o.skip && !o.until)
        return true;
    if (o.until) {
        const uint64_t n = o.until->to_blocks(rate);
        switch (o.until->anchor) {
        case cli::TimeArg::FromStart: to = n; break;
        case cli::TimeArg::FromSkip: to = from + n; break;
        case cli::TimeArg::FromEnd: to = n <= total ? total - n : 0; break;
        }
    }
    if (from >= total) {
        why = "--skip is at block " + std::to_string(from) + ", at or past the end (" + std::to_string(total) +
              " blocks)";
        return false;
    }
    if (to > total) {
        why = "--until is at block " + std::to_string(to) + ", past the end (" + std::to_string(total) + " blocks)";
        return false;
    }
    if (to <= from) {
        why = "--until (block " + std::to_string(to) + ") is not after --skip (block " + std::to_string(from) + ")";
        return false;
    }
    return true;
}

// Where the outputs go, as -o says.
cli::OutputNaming naming_of(const Options &o)
{
    cli::OutputNaming n;
    n.ending = o.raw ? ".raw" : ".wav";
    (o.out_dir ? n.dir : n.file) = o.out;
    return n;
}

// One file decoded into its output, unless `clash` says why that must not
// be written. True when it decoded whole, matched every CRC and was written,
// and for a file found in a folder that is passed over, not being Monkey's
// Audio.
bool decode_one(cli::Context &ctx, const cli::batch::Input &input, const std::string &out, const std::string &clash,
                const Options &o, cli::batch::Progress &progress)
{
    const std::string &in = input.path;
    auto say = [&](const std::string &line) {
        progress.clear();
        cli::error(line);
    };
    // The output is made only for a file that is Monkey's Audio and can be
    // decoded: a walk's other files leave no folders behind.
    cli::OutputFile output;
    std::string output_error;
    auto open_output = [&] {
        if (!clash.empty()) {
            say(in + ": " + clash);
            return false;
        }
        // Below -o's folder, those of the input's path below its DIR.
        if (o.out_dir && !cli::make_folders(out.substr(0, out.rfind('/')), output_error)) {
            say(output_error);
            return false;
        }
        if (!output.open(out, {in}, o.force, output_error)) {
            say(output_error);
            return false;
        }
        return true;
    };

    // The PCM writer play's WAV output is: the header announces the
    // file's length, and a short output gets the sizes of what was written
    // where the output can be rewound.
    std::unique_ptr<orvane::Output> pcm;
    bool write_failed = false;
    APEContext format;
    uint64_t blocks_seen = 0;
    // The blocks written are [from, to) of the file's; `at` is the block the
    // next chunk begins at, set after each frame to where the next frame
    // begins, so that a frame that ends early (or is refused) moves no
    // later block out of its place.
    uint64_t from = 0, to = 0, at = 0, written = 0, total = 0;
    bool range_done = false;
    size_t block_bytes = 4;
    cli::DecodeSink sink;
    sink.silence_for_damage = o.allow_damaged;
    sink.start = [&](const APEContext &c) {
        if (!open_output())
            return false;
        format = c;
        block_bytes = (size_t) c.channels * 2;
        // Counted in 64 bits: the header's 32-bit total wraps.
        std::string why;
        total = cli::announced_blocks(c);
        if (!range_of(o, total, c.samplerate, from, to, why)) {
            say(in + ": " + why);
            return false;
        }
        const uint64_t bytes = (to - from) * c.channels * 2;
        if (!o.raw && bytes > orvane::WAV_MAX_DATA) {
            say(in + ": " + std::to_string(bytes) + " bytes of PCM do not fit a WAV file; use --raw");
            return false;
        }
        pcm = o.raw ? orvane::raw_output(output.stream(), output.name())
                    : orvane::wav_output(output.stream(), false, output.name(), bytes);
        if (!pcm->open(FMT_S16_LE, (int) c.samplerate, c.channels)) {
            write_failed = true;
            return false;
        }
        return true;
    };
    sink.pcm = [&](const uint8_t *p, size_t n) {
        // Of each chunk, the part inside the range; decoding stops once a
        // range that ends before the file's end is whole (a whole file is
        // decoded to its last frame, also one that holds no blocks).
        const uint64_t blocks = n / block_bytes, begin = std::max(at, from), end = std::min(at + blocks, to);
        at += blocks;
        if (begin < end) {
            // A chunk is at most a few tens of KiB: it fits the writer's int.
            if (!pcm->write(p + (begin - (at - blocks)) * block_bytes, (int) ((end - begin) * block_bytes))) {
                write_failed = true;
                return false;
            }
            written += end - begin;
        }
        if (at >= to && to < total) {
            range_done = true;
            return false;
        }
        return true;
    };
    sink.frame_end = [&](uint32_t frame, uint64_t) {
        at = std::min<uint64_t>((uint64_t) (frame + 1) * format.blocksperframe, total);
    };
    sink.log = say;
    sink.frame_done = [&](uint64_t bytes, uint64_t blocks) {
        progress.advance(bytes);
        if (format.samplerate)
            progress.add_audio((double) (blocks - blocks_seen) / format.samplerate);
        blocks_seen = blocks;
        progress.show();
    };

    cli::DecodeReport r = cli::decode_file(ctx, in, sink, o.jobs);
    // A range ends the decode where it ends, as the sink asked.
    if (range_done && !write_failed)
        r.sink_failed = false;
    if (!r.recognised && input.walked && !cli::has_ape_ending(in))
        return true; // a folder holds other files too
    if (!r.cannot_open.empty() || !r.recognised || !r.failure.empty()) {
        say(r.cannot_open.empty() ? in + ": " + cli::damage_summary(r) : r.cannot_open);
        return false;
    }
    if (pcm && !write_failed) {
        pcm->close();
        write_failed = !pcm->error().empty();
    }
    const bool opened = pcm != nullptr;
    // What could be decoded is kept, under its name only once it is whole.
    if (opened && !write_failed && !r.sink_failed && !output.commit(output_error)) {
        say(output_error);
        return false;
    }
    if (write_failed || (r.sink_failed && opened)) {
        say(opened && !pcm->error().empty() ? pcm->error() : output.name() + ": write failed");
        if (output.is_stdout())
            clearerr(stdout); // said here
        return false;
    }
    if (r.sink_failed)
        return false;

    // The same verdict as verify's, after writing what could be written.
    bool ok = true;
    const std::string damage = cli::damage_summary(r);
    if (!damage.empty()) {
        say(in + ": " + damage);
        ok = false;
    }
    if (r.silent_blocks)
        say(in + ": " + cli::silence_amount(r.silent_blocks, r.samplerate) + " in place of what did not decode");
    if (written != to - from)
        say(in + ": wrote " + std::to_string(written) + " of " + std::to_string(to - from) + " blocks");
    return ok;
}

Options parse(const cli::Args &args)
{
    Options o;
    o.raw = args.flag("--raw");
    o.allow_damaged = args.flag("--allow-damaged");
    o.force = args.flag("-f") || args.flag("--force");
    o.recursive = args.flag("-r") || args.flag("--recursive");
    o.follow_links = !args.flag("--no-follow");
    o.silent = args.flag("-s") || args.flag("--silent") || args.flag("-q") || args.flag("--quiet");
    o.jobs = cli::jobs_option(args);
    if (args.has("--skip"))
        o.skip = cli::parse_time_arg("--skip", args.value("--skip"), false);
    if (args.has("--until"))
        o.until = cli::parse_time_arg("--until", args.value("--until"), true);
    if (o.until && o.until->anchor == cli::TimeArg::FromSkip && !o.skip)
        throw cli::UsageError{"--until +TIME counts from --skip, which is not given"};
    o.out = args.has("-o") ? args.value("-o") : args.value("--output");
    if ((args.has("-o") || args.has("--output")) && o.out.empty())
        throw cli::UsageError{"-o needs a file, a folder (DIR/) or - for standard output"};
    const size_t files = args.positional().size();
    struct stat st;
    // With more than one FILE an existing folder takes the outputs, as a
    // name ending in '/' does; with -r any name but '-' is a folder.
    o.out_dir = !o.out.empty() && o.out != "-" &&
                (o.out.back() == '/' || o.recursive ||
                 (files > 1 && stat(o.out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)));
    if (o.recursive && o.out == "-")
        throw cli::UsageError{"-o - takes one FILE: with -r, -o takes a folder"};
    if (files > 1 && !o.out.empty() && !o.out_dir)
        throw cli::UsageError{o.out == "-" ? "-o - takes one FILE: standard output holds one WAV stream"
                                           : "with more than one FILE, -o takes a folder (" + o.out + "/)"};
    return o;
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"--raw", "-f", "--force", "-s", "--silent", "-q", "--quiet", "-r", "--recursive",
                          "--no-follow", "--allow-damaged"},
                   {"-o", "--output", "-j", "--jobs", "--skip", "--until"});
    if (args.positional().empty())
        throw cli::UsageError{"no FILE given"};
    const Options o = parse(args);
    std::vector<std::string> errors, notes;
    cli::batch::WalkOptions walking;
    walking.follow_links = o.follow_links;
    const std::vector<cli::batch::Input> inputs =
        cli::batch::collect(args.positional(), o.recursive, errors, walking, &notes);
    for (const std::string &e : errors)
        cli::error(e);
    for (const std::string &n : notes)
        cli::error(n);
    // Every output named before any is written: one named twice in the run,
    // or that is another of its inputs, is refused for the later input.
    const cli::OutputPlan plan = cli::plan_outputs(inputs, naming_of(o));
    if (o.out_dir) {
        std::string err;
        if (!cli::make_folders(o.out, err)) {
            cli::error(err);
            return 1;
        }
    }

    // An output under a temporary name (where nameless files cannot be had)
    // goes with a signal that ends the program.
    cli::OutputFile::remove_temporaries_on_signals(1);
    cli::batch::Progress progress("decode", inputs.size(), !o.silent && cli::batch::stderr_is_terminal());
    for (const cli::batch::Input &in : inputs) {
        struct stat st;
        progress.add_total(stat(in.path.c_str(), &st) == 0 ? (uint64_t) st.st_size : 0);
    }
    size_t failed = errors.size();
    for (size_t i = 0; i < inputs.size(); i++) {
        progress.set_name(inputs[i].relative);
        if (!decode_one(ctx, inputs[i], plan.outs[i], plan.clash[i], o, progress))
            failed++;
        progress.file_done();
        progress.show(true);
    }
    progress.clear();
    return failed ? 1 : 0;
}

cli::Registrar reg({"decode", "decode files to WAV or raw PCM",
                    "usage: orvane-host decode FILE|DIR... [-r [--no-follow]] [-f] [--raw] [-q]\n"
                    "                          [-o OUT | -o DIR/ | -o -] [-j N]\n"
                    "                          [--skip TIME] [--until TIME] [--allow-damaged]\n"
                    "\n"
                    "Decodes each FILE with the plug-in's container reader and frame driver\n"
                    "(ape_read_header, ape_driver_read, ape_driver_decode, ...), frame by\n"
                    "frame, without a playback thread. The output holds the file's blocks of\n"
                    "16-bit little-endian PCM, channels interleaved, behind a 44-byte WAV\n"
                    "header. The files are decoded one after the other; a file that fails is\n"
                    "said on stderr and the others still go.\n"
                    "\n"
                    "  -r, --recursive\n"
                    "          go through each DIR: every Monkey's Audio file below it is\n"
                    "          decoded, in name order; other files are passed over, but one\n"
                    "          named .ape that is not Monkey's Audio is said and fails\n"
                    "  --no-follow\n"
                    "          with -r, links to folders are not followed (they are by\n"
                    "          default; a folder is gone through once however many links\n"
                    "          reach it)\n"
                    "  -o OUT, --output OUT\n"
                    "          write the one FILE to OUT; '-' writes to standard output; a\n"
                    "          folder (DIR/, made if need be; with more FILEs one that exists;\n"
                    "          with -r any OUT) takes each output under its FILE's name, and\n"
                    "          a file found below a DIR at its path below that DIR, folders\n"
                    "          made as needed (decode -r Music -o Wav: Music/Artist/Album/\n"
                    "          01.ape to Wav/Artist/Album/01.wav). Without -o each output is\n"
                    "          FILE with its .ape ending replaced by .wav (.raw with --raw),\n"
                    "          or with that ending added.\n"
                    "          Every output is named before any is written. One that an\n"
                    "          earlier input of the run has (two FILEs of one name into one\n"
                    "          folder, a FILE named twice, or two names of one file through\n"
                    "          links or './') is not written, -f or not: \"FILE: its output\n"
                    "          Wav/01.wav is also that of A/01.ape\", and the file fails.\n"
                    "          Nor is one that is another input of the run, or a link to one.\n"
                    "          An input file (or a link to it) is never written over, nor,\n"
                    "          without -f, any existing file. An output gets its name only\n"
                    "          once it is written and synced: a decode that fails or is killed\n"
                    "          leaves no part of a file.\n"
                    "  -f, --force\n"
                    "          replace an output that exists\n"
                    "  --raw   write bare PCM, no WAV header\n"
                    "  -q, --quiet, -s, --silent\n"
                    "          no progress line (shown on stderr when it is a terminal: file n\n"
                    "          of N, percent done, speed as a multiple of real time)\n"
                    "  -j N, --jobs N\n"
                    "          decode N frames at a time, each with a decoder of its own\n"
                    "          (default: one for each processor); the output and the messages\n"
                    "          are those of one frame after the other. Frames in flight hold\n"
                    "          packets and PCM for 2N + 1 frames (those decoding, and those\n"
                    "          done ahead of the one being written), 32 MiB at most (a frame\n"
                    "          larger than that runs alone).\n"
                    "  --skip TIME\n"
                    "          write from TIME on: a block count (88200, or 88200s) or mm:ss\n"
                    "          with a fraction of a second if wanted (1:02.5), as flac's\n"
                    "          --skip; a time between two blocks starts at the block it falls\n"
                    "          in. The frames before it are still decoded (and checked).\n"
                    "  --until TIME\n"
                    "          write up to TIME, that block itself not included; -TIME counts\n"
                    "          from the end of the file, +TIME from --skip, as flac's --until.\n"
                    "          Decoding stops there. A range outside the file, or empty, is\n"
                    "          said and the file fails. In a damaged file (said, and the exit\n"
                    "          status is 1) the range is still that of the file's blocks;\n"
                    "          the blocks a frame lacks are missing from the output, or\n"
                    "          silence with --allow-damaged.\n"
                    "  --allow-damaged\n"
                    "          a frame that fails gives exactly the blocks it announces: what\n"
                    "          decoded, then silence (a frame the decoder refuses, all\n"
                    "          silence), so that every later block stays where it belongs;\n"
                    "          the blocks of silence are said on stderr (\"FILE: 4608 blocks\n"
                    "          (0.104 s) of silence in place of what did not decode\"). The\n"
                    "          damage is still said, and the exit status is still 1.\n"
                    "\n"
                    "Only 16-bit files with one or two channels are decoded, and a WAV file\n"
                    "holds less than 4 GiB of PCM: a file that announces more is refused\n"
                    "(--raw writes it). A frame whose bit stream runs out ends at the last\n"
                    "whole chunk (4608 blocks) before that, which is said on stderr as verify\n"
                    "says it (\"FILE: frame N: the bit stream ran out after B of its M\n"
                    "blocks\", frames counted from 1, B the blocks of that frame decoded);\n"
                    "without --allow-damaged the rest of the frame is missing from the\n"
                    "output, so every later block comes that much early. A file cut short\n"
                    "is decoded as far as it goes, with or without --allow-damaged: the\n"
                    "frame it is cut in gives what it holds (then silence, with\n"
                    "--allow-damaged), and the frames past its end are missing. A file is\n"
                    "cut short, and not damaged, as verify tells it: where it ends before a\n"
                    "frame does, the last frame ending where the header's audio length or a\n"
                    "tag at the end says (without either, a last frame that fails at the\n"
                    "end of the file counts as damaged). What is wrong is said on stderr in\n"
                    "the words of verify, with the blocks written when they are fewer than\n"
                    "the frames announce. The WAV header is then corrected to the blocks\n"
                    "written, except on standard output, where it was already sent\n"
                    "announcing the whole file.\n"
                    "\n"
                    "Exit status: 0 when every frame of every file decoded and matched its\n"
                    "CRC, 1 when a file could not be opened or decoded, was cut short or\n"
                    "damaged (a frame missing, refused, announcing no blocks, running out or\n"
                    "failing its CRC), or an output could not or must not be written, 2 on a\n"
                    "usage error.\n",
                    run});

} // namespace
