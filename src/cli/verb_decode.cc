#include "decoding.h"
#include "output_file.h"

#include <cstring>

namespace {

bool ends_with_ape(const std::string &s)
{
    if (s.size() < 4)
        return false;
    std::string tail = s.substr(s.size() - 4);
    for (char &ch : tail)
        ch = (char) tolower((unsigned char) ch);
    return tail == ".ape";
}

std::string default_output(const std::string &in, bool raw)
{
    std::string stem = ends_with_ape(in) ? in.substr(0, in.size() - 4) : in;
    return stem + (raw ? ".raw" : ".wav");
}

void put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t) v;
    p[1] = (uint8_t) (v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

// The canonical 44-byte header of a 16-bit PCM WAV file.
void wav_header(uint8_t h[44], uint32_t channels, uint32_t rate, uint32_t data_bytes)
{
    memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1); // PCM
    put16(h + 22, channels);
    put32(h + 24, rate);
    put32(h + 28, rate * channels * 2);
    put16(h + 32, channels * 2);
    put16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes);
}

// The most a WAV file's 32-bit sizes can describe.
const uint64_t WAV_MAX_DATA = 0xFFFFFFFFull - 36;

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"--raw", "-f", "--force"}, {"-o", "--output", "-j", "--jobs"});
    if (args.positional().size() != 1)
        throw cli::UsageError{"decode takes exactly one FILE"};
    const std::string in = args.positional()[0];
    bool raw = args.flag("--raw");
    unsigned jobs = cli::jobs_option(args);
    std::string out = args.has("-o") ? args.value("-o") : args.value("--output");
    if (out.empty())
        out = default_output(in, raw);
    bool to_stdout = out == "-";
    cli::OutputFile output;
    std::string output_error;
    if (!output.open(out, {in}, args.flag("-f") || args.flag("--force"), output_error)) {
        cli::error(output_error);
        return 1;
    }

    FILE *f = nullptr;
    bool write_failed = false;
    uint32_t channels = 0, rate = 0;
    cli::DecodeSink sink;
    sink.start = [&](const APEContext &c) {
        channels = c.channels;
        rate = c.samplerate;
        // Counted in 64 bits: the header's 32-bit total wraps.
        uint64_t bytes = cli::announced_blocks(c) * c.channels * 2;
        if (!raw && bytes > WAV_MAX_DATA) {
            cli::error(in + ": " + std::to_string(bytes) +
                       " bytes of PCM do not fit a WAV file; use --raw");
            return false;
        }
        f = output.stream();
        if (!raw) {
            uint8_t h[44];
            wav_header(h, channels, rate, (uint32_t) bytes);
            if (fwrite(h, 1, sizeof h, f) != sizeof h) {
                write_failed = true;
                return false;
            }
        }
        return true;
    };
    sink.pcm = [&](const uint8_t *p, size_t n) {
        if (fwrite(p, 1, n, f) != n) {
            write_failed = true;
            return false;
        }
        return true;
    };

    cli::DecodeReport r = cli::decode_file(ctx, in, sink, jobs);
    if (!r.failure.empty()) {
        cli::error(in + ": not decodable: " + r.failure);
        return 1;
    }
    int status = 0;
    if (f) {
        uint64_t bytes = r.blocks_out * channels * 2;
        // A short output gets sizes that match what was written, where the
        // output can be rewound.
        if (!raw && !write_failed && r.blocks_out != r.totalsamples && !to_stdout &&
            fseek(f, 0, SEEK_SET) == 0) {
            uint8_t h[44];
            wav_header(h, channels, rate, (uint32_t) bytes);
            if (fwrite(h, 1, sizeof h, f) != sizeof h)
                write_failed = true;
        }
    }
    // What could be decoded is kept, under its name only once it is whole.
    if (f && !write_failed && !r.sink_failed && !output.commit(output_error)) {
        cli::error(output_error);
        return 1;
    }
    if (write_failed || (r.sink_failed && f)) {
        cli::error((to_stdout ? std::string("standard output") : out) + ": write failed");
        return 1;
    }
    if (r.sink_failed)
        return 1;

    // The same verdict as verify's, after writing what could be written.
    const std::string damage = cli::damage_summary(r);
    if (!damage.empty()) {
        cli::error(in + ": " + damage);
        status = 1;
    }
    if (r.blocks_out != r.totalsamples)
        cli::error(in + ": wrote " + std::to_string(r.blocks_out) + " of " + std::to_string(r.totalsamples) +
                   " blocks");
    return status;
}

cli::Registrar reg({"decode", "decode a file to WAV or raw PCM",
                    "usage: orvane-host decode FILE [-o OUT [-f] | -o -] [--raw] [-j N]\n"
                    "\n"
                    "Decodes FILE with the plug-in's container reader and frame decoder\n"
                    "(ape_read_header, ape_read_packet, ape_decode_frame, ...), frame by\n"
                    "frame, without a playback thread. The output holds the file's blocks of\n"
                    "16-bit little-endian PCM, channels interleaved, behind a 44-byte WAV\n"
                    "header.\n"
                    "\n"
                    "  -o OUT, --output OUT\n"
                    "          write to OUT; '-' writes to standard output. Without -o the\n"
                    "          output is FILE with its .ape ending replaced by .wav (.raw with\n"
                    "          --raw), or with that ending added. The input file (or a link to\n"
                    "          it) is never written over, nor, without -f, any existing file.\n"
                    "          The output gets its name only once it is written and synced: a\n"
                    "          decode that fails or is killed leaves no part of a file.\n"
                    "  -f, --force\n"
                    "          replace OUT if it exists\n"
                    "  --raw   write bare PCM, no WAV header\n"
                    "  -j N, --jobs N\n"
                    "          decode N frames at a time, each with a decoder of its own\n"
                    "          (default: one for each processor); the output and the messages\n"
                    "          are those of one frame after the other. Frames in flight hold\n"
                    "          at most 4 MiB of packets and PCM between them, so large frames\n"
                    "          run fewer at a time.\n"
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
                    "Exit status: 0 when every frame decoded and matched its CRC, 1 when the\n"
                    "file could not be decoded, was cut short or damaged (a frame missing,\n"
                    "refused, announcing no blocks, running out or failing its CRC), or the\n"
                    "output could not be written, 2 on a usage error.\n",
                    run});

} // namespace
