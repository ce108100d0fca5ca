// SPDX-License-Identifier: BSD-2-Clause
// apegen: writes Monkey's Audio files (versions 3950 to 3990) from its own
// signals or from a 16-bit WAV file, for tests and demos.
#include "../../src/cli/output_file.h"
#include "container.h"
#include "signals.h"
#include "wav.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

using namespace apegen;

namespace {

// The text stops at the "Signals:" heading on purpose: print_usage_and_exit appends one line per
// entry of signal_list, so a signal added there shows up in the help without an edit here.
const char *usage_text =
    "Usage: apegen [options] -o OUT.ape\n"
    "Writes a Monkey's Audio file from a made-up signal or a 16-bit WAV file.\n"
    "\n"
    "Input:\n"
    "  --signal NAME            one of the signals below (default: music)\n"
    "  --wav IN.wav             16-bit PCM, 1 or 2 channels; rate and channels come from it\n"
    "  --seconds S | --blocks N length (default 1 second; with --wav: the whole file,\n"
    "                           or its first N blocks)\n"
    "  --rate R                 blocks per second (default 44100)\n"
    "  --channels 1|2           (default 2)\n"
    "  --seed N                 seed of the random parts of noise and music (default 1)\n"
    "\n"
    "Stream:\n"
    "  --version V              3950 to 3990 (default 3990). Below 3980: old header layout,\n"
    "                           3970 entropy scheme, older filter rule, 294912 blocks a frame\n"
    "  --level L                1000, 2000, 3000, 4000 or 5000 (default 2000)\n"
    "  --blocks-per-frame N     from 3980 on (default 73728; 294912 at level 5000)\n"
    "  --silent-frame I         frame I is sent as silence; repeatable\n"
    "  --silent-flags F         the frame flags of silent frames (default: 1 for one channel,\n"
    "                           7 for two: both silence bits and pseudo-stereo, as encoders do)\n"
    "  --pseudo-stereo-frame I  frame I carries one channel for both (flag 4); repeatable\n"
    "  --off-grid               frame I starts I mod 4 bytes past the 4-byte grid, so its\n"
    "                           packet carries skip I mod 4\n"
    "  --aligned                every frame starts on the 4-byte grid (skip 0)\n"
    "                           (default: each frame starts where the one before ended,\n"
    "                           as encoders write them)\n"
    "  --no-end-guard           do not leave a gap after a frame whose first chunk would\n"
    "                           leave the decoder at the end of the packet: a decoder then\n"
    "                           reports the packet size before the frame is done, and a\n"
    "                           caller waiting for it stops early\n"
    "\n"
    "Container:\n"
    "  --junk N                 N zero bytes in front of the header\n"
    "  --wav-header             store a 44-byte WAV header (before the seek table in the\n"
    "                           old layout, after it with --flag32 or from 3980 on)\n"
    "  --flag32                 set format flag 32 (WAV header not in front of the seek table)\n"
    "  --flag2                  set format flag 2 (stored, acted on by no reader)\n"
    "  --flag4                  old layout: add the 4-byte field after the header (peak level)\n"
    "  --flag16                 old layout: store the seek-table entry count\n"
    "\n"
    "Output:\n"
    "  -o OUT.ape               the file to write\n"
    "  --pcm-out X.wav          also write the PCM encoded, as a decoder must return it\n"
    "                           (silent frames zeroed, pseudo-stereo frames right = left)\n"
    "  -f, --force              replace OUT.ape and X.wav if they exist (the input WAV is\n"
    "                           never written over); each gets its name once it is whole\n"
    "  --stats                  print what the coder did, as one JSON line\n"
    "  --threads N              frames encoded side by side (default: one per processor)\n"
    "  -h, --help               this text\n"
    "  --version                alone: print apegen's version\n"
    "\n"
    "Frame CRCs are written; the MD5 field stays zero. A reader allows the last frame\n"
    "4 bytes a block at most: two channels of full-scale noise do not compress, so end\n"
    "such a file in a short silent frame.\n"
    "\n"
    "Signals:\n";

// A mistake in how the program was called. main turns it into exit code 2 where other exceptions
// give 1, so throw it just for what the user can put right on the command line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a decimal number from 0 to max, both included, and throws UsageError for anything else.
// Callers that narrow the result pass a max that fits the target type, which keeps their casts
// exact.
uint64_t parse_uint(const std::string &opt, const char *s, uint64_t max)
{
    // strtoull reports overflow through errno alone and does not clear it on success, so an old
    // value has to be removed first.
    errno = 0;
    char *end = nullptr;
    // These cases would get past strtoull: an empty string reads as 0 with end at the terminator,
    // and "-1" is negated in unsigned arithmetic to 18446744073709551615.
    if (!*s || *s == '-' || *s == '+')
        throw UsageError(opt + " wants a whole number, not '" + s + "'");
    unsigned long long v = std::strtoull(s, &end, 10);
    // Text left after the digits, as in "12k", or a value beyond 64 bits ends here.
    if (*end || errno)
        throw UsageError(opt + " wants a whole number, not '" + s + "'");
    if (v > max)
        throw UsageError(opt + " " + s + " is above " + std::to_string(max));
    return v;
}

double parse_seconds(const char *s)
{
    char *end = nullptr;
    double v = std::strtod(s, &end);
    // Written as !(v > 0) rather than v <= 0 so that "nan" is refused too, since every comparison
    // with NaN is false. The isfinite test takes care of "inf" and of numbers too large for a
    // double, such as 1e999.
    if (!*s || *end || !(v > 0) || !std::isfinite(v))
        throw UsageError(std::string("--seconds wants a positive number, not '") + s + "'");
    return v;
}

// The command line as given, with the defaults for what was left out. The have_ flags record that
// an option was present, which the values cannot tell: "--seconds 1" equals the default, yet still
// conflicts with --blocks. take_input later overwrites the channels and rate in file when a WAV is
// read.
struct Args {
    std::string signal = "music", wav_in, out, pcm_out;
    bool have_signal = false, have_rate = false, have_channels = false;
    bool have_seconds = false, have_blocks = false, stats = false, force = false;
    double seconds = 1;
    uint64_t blocks = 0, seed = 1;
    FileOptions file;
};

[[noreturn]] void print_usage_and_exit()
{
    std::fputs(usage_text, stdout);
    // The name column is 8 wide, so a longer signal name would push its description out of line.
    for (size_t k = 0; k < signal_count; k++)
        std::printf("  %-8s %s\n", signal_list[k].name, signal_list[k].what);
    std::exit(0);
}

// Each of these sets what `opt` stands for, if it is one of its part of the
// usage text, taking the option's value from value(); false for another.
using Value = std::function<const char *()>;

// Call value() just in the branch that has matched, and once: each call moves parse_args on by one
// argument. Returning false must leave the arguments untouched for the next handler.
bool input_option(Args &a, const std::string &opt, const Value &value)
{
    if (opt == "--signal") {
        a.signal = value();
        a.have_signal = true;
    } else if (opt == "--wav") {
        a.wav_in = value();
    } else if (opt == "--seconds") {
        a.seconds = parse_seconds(value());
        a.have_seconds = true;
    } else if (opt == "--blocks") {
        a.blocks = parse_uint(opt, value(), 0xFFFFFFFFu);
        a.have_blocks = true;
    } else if (opt == "--rate") {
        a.file.samplerate = (uint32_t) parse_uint(opt, value(), 0xFFFFFFFFu);
        a.have_rate = true;
    } else if (opt == "--channels") {
        // The limit of 1000 just keeps the cast in range; take_input is where a made-up signal is
        // held to 1 or 2 channels.
        a.file.channels = (int) parse_uint(opt, value(), 1000);
        a.have_channels = true;
    } else if (opt == "--seed") {
        a.seed = parse_uint(opt, value(), UINT64_MAX);
    } else {
        return false;
    }
    return true;
}

bool stream_option(Args &a, const std::string &opt, const Value &value)
{
    if (opt == "--version") {
        // Reached when --version has company on the command line; parse_args answers the lone form
        // itself. The bound serves the cast to int and says nothing about which versions can be
        // written.
        a.file.version = (int) parse_uint(opt, value(), 100000);
    } else if (opt == "--level") {
        a.file.level = (int) parse_uint(opt, value(), 100000);
    } else if (opt == "--blocks-per-frame") {
        a.file.blocks_per_frame = (uint32_t) parse_uint(opt, value(), 0xFFFFFFFFu);
        if (a.file.blocks_per_frame == 0)
            throw UsageError("--blocks-per-frame must be above 0");
    } else if (opt == "--silent-frame") {
        // Frame numbers count up over repeated options, so "--silent-frame 0 --silent-frame 3"
        // asks for both frames.
        a.file.silent_frames.insert((uint32_t) parse_uint(opt, value(), 0xFFFFFFFFu));
    } else if (opt == "--silent-flags") {
        // The bits are given as one decimal number, like all values read by parse_uint: 7 is 1 + 2
        // + 4, and "0x7" is refused.
        a.file.silent_flags = (uint32_t) parse_uint(opt, value(), 0x7FFFFFFFu);
    } else if (opt == "--pseudo-stereo-frame") {
        a.file.pseudo_stereo_frames.insert((uint32_t) parse_uint(opt, value(), 0xFFFFFFFFu));
    } else if (opt == "--off-grid") {
        // Shares one setting with --aligned, so if both are given the later one wins.
        a.file.placement = FileOptions::Placement::OffGrid;
    } else if (opt == "--no-end-guard") {
        a.file.end_guard = false;
    } else if (opt == "--aligned") {
        a.file.placement = FileOptions::Placement::Aligned;
    } else {
        return false;
    }
    return true;
}

bool container_option(Args &a, const std::string &opt, const Value &value)
{
    if (opt == "--junk") {
        // At most 268435456 bytes, that is 256 MiB.
        a.file.junk = (uint32_t) parse_uint(opt, value(), 1u << 28);
    } else if (opt == "--wav-header") {
        a.file.wav_header = true;
    } else if (opt == "--flag32") {
        a.file.flag32 = true;
    } else if (opt == "--flag2") {
        a.file.flag2 = true;
    } else if (opt == "--flag4") {
        a.file.flag4 = true;
    } else if (opt == "--flag16") {
        a.file.flag16 = true;
    } else {
        return false;
    }
    return true;
}

bool output_option(Args &a, const std::string &opt, const Value &value)
{
    if (opt == "-o" || opt == "--output") {
        a.out = value();
    } else if (opt == "--pcm-out") {
        a.pcm_out = value();
    } else if (opt == "-f" || opt == "--force") {
        a.force = true;
    } else if (opt == "--stats") {
        a.stats = true;
    } else if (opt == "--threads") {
        a.file.threads = (unsigned) parse_uint(opt, value(), 1024);
    } else {
        return false;
    }
    return true;
}

// The options that exclude or need one another.
void check_args(const Args &a)
{
    // Runs after all options are read, so the order in which conflicting options were given makes
    // no difference.
    if (a.out.empty())
        throw UsageError("no output file (-o OUT.ape)");
    if (a.have_seconds && a.have_blocks)
        throw UsageError("give --seconds or --blocks, not both");
    if (!a.wav_in.empty()) {
        if (a.have_signal)
            throw UsageError("give --signal or --wav, not both");
        if (a.have_rate || a.have_channels)
            throw UsageError("with --wav the rate and channels come from the WAV file");
    }
}

Args parse_args(int argc, char **argv)
{
    Args a;
    for (int i = 1; i < argc; i++) {
        const std::string opt = argv[i];
        // Takes the next argument and steps the loop's own i past it, so the value is not read as
        // an option afterwards. It captures by reference and is valid for this one pass of the
        // loop. A value may start with a dash: "-o --stats" names a file "--stats".
        const Value value = [&]() -> const char * {
            if (i + 1 >= argc)
                throw UsageError(opt + " needs a value");
            return argv[++i];
        };
        // Has to come before stream_option, which would ask for a value that is not there. With
        // argc of 2 the option is the sole argument.
        if (opt == "--version" && argc == 2) {
            // Alone, the program's own version; with a value, the format's.
            std::printf("apegen %s\n", TAVREL_VERSION);
            std::exit(0);
        }
        // Help wins over whatever follows it, but an error in an earlier argument is thrown first.
        // The checks in check_args are not reached, so no output file is needed.
        if (opt == "-h" || opt == "--help")
            print_usage_and_exit();
        // The && chain stops at the first handler that knows the option, so no later one sees it;
        // the error is raised when all four have returned false.
        if (!input_option(a, opt, value) && !stream_option(a, opt, value) && !container_option(a, opt, value) &&
            !output_option(a, opt, value))
            throw UsageError("unknown option '" + opt + "' (try --help)");
    }
    check_args(a);
    return a;
}

// Opens an output under the rules every writer of this project follows.
void open_output(cli::OutputFile &f, const std::string &path, const std::vector<std::string> &inputs, bool force)
{
    std::string err;
    // inputs lists the paths this output must not overwrite, force or not. A refusal becomes a
    // plain runtime_error, so it ends in exit code 1.
    if (!f.open(path, inputs, force, err))
        throw std::runtime_error(err);
}

void write_output(cli::OutputFile &f, const std::vector<uint8_t> &b)
{
    std::string err;
    // Fewer bytes written than asked for means failure, and the unfinished output is discarded
    // instead of committed. An empty buffer counts as success, as 0 equals 0.
    if (std::fwrite(b.data(), 1, b.size(), f.stream()) != b.size()) {
        f.discard();
        throw std::runtime_error(f.name() + ": write failed: " + std::strerror(errno));
    }
    // The write is not complete until commit succeeds, so its failure is reported like a failed
    // write.
    if (!f.commit(err))
        throw std::runtime_error(err);
}

// With --wav, its PCM (cut to the length asked for) and its rate and
// channels; otherwise the length of the signal to make. Returns the blocks.
uint64_t take_input(Args &a, std::vector<int16_t> &pcm)
{
    if (!a.wav_in.empty()) {
        Wav w = read_wav(a.wav_in);
        a.file.channels = w.channels;
        a.file.samplerate = w.samplerate;
        // samples holds the channels interleaved, so 88200 values in two channels are 44100
        // blocks.
        const uint64_t have = w.samples.size() / (size_t) w.channels;
        // A length in blocks comes first, then one in seconds, then the whole file. At 44100
        // blocks a second, --seconds 1.5 gives 66150.
        uint64_t want = a.have_blocks    ? a.blocks
                        : a.have_seconds ? (uint64_t) std::llround(a.seconds * w.samplerate)
                                         : have;
        // A WAV that is too short is an error rather than padded with silence. The test also means
        // that the resize below can only shrink the samples.
        if (want > have)
            throw UsageError(a.wav_in + " has only " + std::to_string(have) + " blocks");
        w.samples.resize(want * (size_t) w.channels);
        pcm = std::move(w.samples);
        return want;
    }
    // These checks apply to made-up signals, whose channels and rate come from options or
    // defaults. They must precede make_signal, which divides by the rate and lays out one or two
    // channels.
    if (a.file.channels != 1 && a.file.channels != 2)
        throw UsageError("--channels must be 1 or 2");
    if (a.file.samplerate == 0)
        throw UsageError("--rate must be above 0");
    // Kept as a double until the limit has been checked, because converting an out-of-range double
    // to an integer is undefined. The limit is 4294967295 blocks, about 27 hours at 44100. A tiny
    // --seconds can round to 0 blocks.
    double n = a.have_blocks ? (double) a.blocks : std::round(a.seconds * a.file.samplerate);
    if (n > 0xFFFFFFFFu)
        throw UsageError("too many blocks for one file");
    return (uint64_t) n;
}

// --stats: what the coder did, as one JSON line.
void print_stats(const Args &a, const FileResult &r, uint64_t nblocks)
{
    // Both lists are joined with commas in one loop over skips, which relies on frame_bytes having
    // an entry for each of them. Without frames both print as [].
    std::string skips, sizes;
    for (size_t i = 0; i < r.skips.size(); i++) {
        skips += (i ? "," : "") + std::to_string(r.skips[i]);
        sizes += (i ? "," : "") + std::to_string(r.frame_bytes[i]);
    }
    // The 64-bit counters are cast to unsigned long long because the type behind uint64_t differs
    // between platforms and %llu needs exactly that one.
    std::printf("{\"frames\":%u,\"blocks\":%llu,\"blocks_per_frame\":%u,\"bytes\":%zu,\"values\":%llu,"
                "\"escapes\":%llu,\"long_raw\":%llu,\"clipped\":%llu,\"carries\":%llu,\"long_carries\":%llu,"
                "\"max_k\":%u,\"max_pivot\":%u,\"end_guards\":%u,"
                "\"skips\":[%s],\"frame_bytes\":[%s]}\n",
                r.frames, (unsigned long long) nblocks, a.file.blocks_per_frame, r.bytes.size(),
                (unsigned long long) r.stats.values, (unsigned long long) r.stats.escapes,
                (unsigned long long) r.stats.long_raw, (unsigned long long) r.stats.clipped,
                (unsigned long long) r.stats.carries, (unsigned long long) r.stats.long_carries, r.stats.max_k,
                r.stats.max_pivot, r.end_guards, skips.c_str(), sizes.c_str());
}

// Does the whole job in order: arguments, outputs, input, encoding, writing, statistics. Each step
// throws on failure, so reaching the end means success.
int run(int argc, char **argv)
{
    Args a = parse_args(argc, argv);
    std::vector<std::string> inputs;
    if (!a.wav_in.empty())
        inputs.push_back(a.wav_in);
    // The outputs are opened before the input is read and encoded, so a path that cannot be
    // written is reported before the long work starts.
    cli::OutputFile out, pcm_out;
    open_output(out, a.out, inputs, a.force);
    if (!a.pcm_out.empty()) {
        // From here the .ape file counts as an input as well, which keeps --pcm-out from naming
        // the same file.
        inputs.push_back(a.out);
        open_output(pcm_out, a.pcm_out, inputs, a.force);
    }
    std::vector<int16_t> pcm;
    // Fills in the channels and rate that check_options, make_signal and write_ape go on to use,
    // so it has to run before them.
    const uint64_t nblocks = take_input(a, pcm);
    check_options(a.file, nblocks);
    // With a WAV the samples are already in pcm and make_signal is not called. For a made-up
    // signal take_input has limited nblocks to 32 bits, so the cast loses nothing.
    if (a.wav_in.empty() && !make_signal(a.signal, a.file.channels, a.file.samplerate, (uint32_t) nblocks,
                                         a.seed, pcm))
        throw UsageError("unknown signal '" + a.signal + "' (see --help)");

    FileResult r = write_ape(a.file, pcm, (uint32_t) nblocks);
    // The .ape file is committed before the PCM is written, so a failure with the second file
    // leaves the first in place.
    write_output(out, r.bytes);
    if (!a.pcm_out.empty()) {
        Wav w;
        w.channels = a.file.channels;
        w.samplerate = a.file.samplerate;
        // pcm is given away here, which is possible because the encoder has finished with it and
        // print_stats works from the result alone.
        w.samples = std::move(pcm);
        write_output(pcm_out, wav_file_bytes(w));
    }
    // Printed last, so the JSON line appears only once the files have been written.
    if (a.stats)
        print_stats(a, r, nblocks);
    return 0;
}

} // namespace

// Turns exceptions into exit codes: 0 for success, 2 for a wrong call, 1 for other failures.
// Messages go to stderr, which leaves stdout to the help, the version and the statistics.
int main(int argc, char **argv)
{
    try {
        // UsageError derives from std::exception, so its handler must stay the first of the two;
        // otherwise wrong calls would return 1.
        return run(argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "apegen: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "apegen: %s\n", e.what());
        return 1;
    }
}
