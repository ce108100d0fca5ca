// decode: Monkey's Audio files to WAV (or raw PCM), each beside its input or
// where -o says, one after the other, the frames of each decoded side by side.
#include "batch.h"
#include "decoding.h"
#include "output_file.h"

#include "../host/output.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

struct Options {
    bool raw = false, force = false, silent = false;
    unsigned jobs = 1;
    std::string out;      // -o as given; empty: beside each input
    bool out_dir = false; // -o names a folder
};

bool ends_with_ape(const std::string &s)
{
    return s.size() >= 4 && g_ascii_strcasecmp(s.c_str() + s.size() - 4, ".ape") == 0;
}

std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// FILE with its .ape ending replaced by .wav (.raw), or with that added.
std::string output_name(const std::string &in, bool raw)
{
    std::string stem = ends_with_ape(in) ? in.substr(0, in.size() - 4) : in;
    return stem + (raw ? ".raw" : ".wav");
}

std::string output_for(const std::string &in, const Options &o)
{
    if (o.out.empty())
        return output_name(in, o.raw);
    if (o.out_dir)
        return o.out + (o.out.back() == '/' ? "" : "/") + output_name(base_name(in), o.raw);
    return o.out;
}

// The most a WAV file's 32-bit sizes can describe.
const uint64_t WAV_MAX_DATA = 0xFFFFFFFFull - 36;

bool put_wav_header(FILE *f, const APEContext &c, uint64_t data_bytes)
{
    const std::vector<uint8_t> h = orvane::wav_header((int) c.samplerate, c.channels, data_bytes);
    return fwrite(h.data(), 1, h.size(), f) == h.size();
}

// One file decoded into its output. True when it decoded whole, matched
// every CRC and was written.
bool decode_one(cli::Context &ctx, const std::string &in, const std::string &out, const Options &o,
                cli::batch::Progress &progress)
{
    auto say = [&](const std::string &line) {
        progress.clear();
        cli::error(line);
    };
    cli::OutputFile output;
    std::string output_error;
    if (!output.open(out, {in}, o.force, output_error)) {
        say(output_error);
        return false;
    }

    FILE *f = nullptr;
    bool write_failed = false;
    int write_error = 0; // errno of the write that failed
    auto failed_write = [&]() {
        write_failed = true;
        write_error = errno ? errno : EIO;
        return false;
    };
    APEContext format;
    uint64_t blocks_seen = 0;
    cli::DecodeSink sink;
    sink.start = [&](const APEContext &c) {
        format = c;
        // Counted in 64 bits: the header's 32-bit total wraps.
        const uint64_t bytes = cli::announced_blocks(c) * c.channels * 2;
        if (!o.raw && bytes > WAV_MAX_DATA) {
            say(in + ": " + std::to_string(bytes) + " bytes of PCM do not fit a WAV file; use --raw");
            return false;
        }
        f = output.stream();
        errno = 0;
        if (!o.raw && !put_wav_header(f, c, bytes))
            return failed_write();
        return true;
    };
    sink.pcm = [&](const uint8_t *p, size_t n) {
        errno = 0;
        if (fwrite(p, 1, n, f) != n)
            return failed_write();
        return true;
    };
    sink.frame_done = [&](uint64_t bytes, uint64_t blocks) {
        progress.advance(bytes);
        if (format.samplerate)
            progress.add_audio((double) (blocks - blocks_seen) / format.samplerate);
        blocks_seen = blocks;
        progress.show();
    };

    const cli::DecodeReport r = cli::decode_file(ctx, in, sink, o.jobs);
    if (!r.cannot_open.empty() || !r.recognised || !r.failure.empty()) {
        say(r.cannot_open.empty() ? in + ": " + cli::damage_summary(r) : r.cannot_open);
        return false;
    }
    if (f && !o.raw && !write_failed && r.blocks_out != r.totalsamples && !output.is_stdout()) {
        // A short output gets sizes that match what was written, where the
        // output can be rewound.
        errno = 0;
        if (fseek(f, 0, SEEK_SET) == 0 && !put_wav_header(f, format, r.blocks_out * format.channels * 2))
            failed_write();
    }
    // What could be decoded is kept, under its name only once it is whole.
    if (f && !write_failed && !r.sink_failed && !output.commit(output_error)) {
        say(output_error);
        return false;
    }
    if (write_failed || (r.sink_failed && f)) {
        say(output.name() + ": write failed" + (write_error ? ": " + cli::system_reason(write_error) : ""));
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
    if (r.blocks_out != r.totalsamples)
        say(in + ": wrote " + std::to_string(r.blocks_out) + " of " + std::to_string(r.totalsamples) + " blocks");
    return ok;
}

Options parse(const cli::Args &args)
{
    Options o;
    o.raw = args.flag("--raw");
    o.force = args.flag("-f") || args.flag("--force");
    o.silent = args.flag("-s") || args.flag("--silent");
    o.jobs = cli::jobs_option(args);
    o.out = args.has("-o") ? args.value("-o") : args.value("--output");
    if ((args.has("-o") || args.has("--output")) && o.out.empty())
        throw cli::UsageError{"-o needs a file, a folder (DIR/) or - for standard output"};
    const size_t files = args.positional().size();
    struct stat st;
    o.out_dir = !o.out.empty() && o.out != "-" &&
                (o.out.back() == '/' || (files > 1 && stat(o.out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)));
    if (files > 1 && !o.out.empty() && !o.out_dir)
        throw cli::UsageError{o.out == "-" ? "-o - takes one FILE: standard output holds one WAV stream"
                                           : "with more than one FILE, -o takes a folder (" + o.out + "/)"};
    return o;
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"--raw", "-f", "--force", "-s", "--silent"}, {"-o", "--output", "-j", "--jobs"});
    const std::vector<std::string> &inputs = args.positional();
    if (inputs.empty())
        throw cli::UsageError{"no FILE given"};
    const Options o = parse(args);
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
    for (const std::string &in : inputs) {
        struct stat st;
        progress.add_total(stat(in.c_str(), &st) == 0 ? (uint64_t) st.st_size : 0);
    }
    size_t failed = 0;
    for (const std::string &in : inputs) {
        if (!decode_one(ctx, in, output_for(in, o), o, progress))
            failed++;
        progress.file_done();
        progress.show(true);
    }
    progress.clear();
    return failed ? 1 : 0;
}

cli::Registrar reg({"decode", "decode files to WAV or raw PCM",
                    "usage: orvane-host decode FILE... [-o OUT | -o DIR/ | -o -] [-f] [--raw] [-s] [-j N]\n"
                    "\n"
                    "Decodes each FILE with the plug-in's container reader and frame decoder\n"
                    "(ape_read_header, ape_read_packet, ape_decode_frame, ...), frame by\n"
                    "frame, without a playback thread. The output holds the file's blocks of\n"
                    "16-bit little-endian PCM, channels interleaved, behind a 44-byte WAV\n"
                    "header. The files are decoded one after the other; a file that fails is\n"
                    "said on stderr and the others still go.\n"
                    "\n"
                    "  -o OUT, --output OUT\n"
                    "          write the one FILE to OUT; '-' writes to standard output; a\n"
                    "          folder (DIR/, made if need be) takes each output under its\n"
                    "          FILE's name. Without -o each output is FILE with its .ape ending\n"
                    "          replaced by .wav (.raw with --raw), or with that ending added.\n"
                    "          An input file (or a link to it) is never written over, nor,\n"
                    "          without -f, any existing file. An output gets its name only\n"
                    "          once it is written and synced: a decode that fails or is killed\n"
                    "          leaves no part of a file.\n"
                    "  -f, --force\n"
                    "          replace an output that exists\n"
                    "  --raw   write bare PCM, no WAV header\n"
                    "  -s, --silent\n"
                    "          no progress line (shown on stderr when it is a terminal: file n\n"
                    "          of N, percent done, speed as a multiple of real time)\n"
                    "  -j N, --jobs N\n"
                    "          decode N frames at a time, each with a decoder of its own\n"
                    "          (default: one for each processor); the output and the messages\n"
                    "          are those of one frame after the other. Frames in flight hold\n"
                    "          packets and PCM for N frames and one more, 32 MiB at most\n"
                    "          (a frame larger than that runs alone).\n"
                    "\n"
                    "Only 16-bit files with one or two channels are decoded, and a WAV file\n"
                    "holds less than 4 GiB of PCM: a file that announces more is refused\n"
                    "(--raw writes it). A frame whose bit stream runs out ends at the last\n"
                    "whole chunk (4608 blocks) before that; a file cut short is decoded as\n"
                    "far as it goes, so, and the frames past its end are missing. What is\n"
                    "wrong is said on stderr in the words of verify, with the blocks written\n"
                    "when they are fewer than the frames announce. The WAV header is then\n"
                    "corrected to the blocks written, except on standard output, where it\n"
                    "was already sent announcing the whole file.\n"
                    "\n"
                    "Exit status: 0 when every frame of every file decoded and matched its\n"
                    "CRC, 1 when a file could not be opened or decoded, was cut short or\n"
                    "damaged (a frame missing, refused, announcing no blocks, running out or\n"
                    "failing its CRC), or an output could not be written, 2 on a usage error.\n",
                    run});

} // namespace
