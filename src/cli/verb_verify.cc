#include "decoding.h"

namespace {

// One line for the file; true when every frame verified.
bool report(const std::string &path, const cli::DecodeReport &r)
{
    std::string line;
    if (!r.failure.empty()) {
        line = "not decodable: " + r.failure;
    } else if (r.cut_frame >= 0) {
        line = "not decodable: cut short, frame " + std::to_string(r.cut_frame) + " of " +
               std::to_string(r.totalframes) + " reaches past the end of the file";
        if (!r.crc_bad.empty())
            line += "; CRC mismatch in frames " + cli::frame_list(r.crc_bad);
    } else if (!r.refused.empty()) {
        line = "not decodable: the decoder refused frames " + cli::frame_list(r.refused);
    } else if (!r.crc_bad.empty()) {
        line = "CRC mismatch in frames " + cli::frame_list(r.crc_bad);
    } else if (!r.empty.empty()) {
        line = "not decodable: frames " + cli::frame_list(r.empty) + " hold no blocks";
    } else {
        printf("%s: OK (%zu frames)\n", path.c_str(), r.crc_ok.size());
        return true;
    }
    printf("%s: %s\n", path.c_str(), line.c_str());
    return false;
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {}, {"-j", "--jobs"});
    if (args.positional().empty())
        throw cli::UsageError{"no FILE given"};
    unsigned jobs = args.has("-j")       ? cli::parse_jobs(args.value("-j"))
                    : args.has("--jobs") ? cli::parse_jobs(args.value("--jobs"))
                                         : cli::default_jobs();
    bool all = true;
    cli::decode_files(ctx, args.positional(), jobs, [&](const std::string &path, const cli::DecodeReport &r) {
        bool ok = report(path, r);
        fflush(stdout);
        all = all && ok;
    });
    return all ? 0 : 1;
}

cli::Registrar reg({"verify", "decode every frame and check it against its stored CRC",
                    "usage: orvane-host verify [-j N] FILE...\n"
                    "\n"
                    "Decodes every frame of each FILE with the plug-in's container reader and\n"
                    "frame decoder and compares the CRC-32 of the frame's PCM output (16-bit\n"
                    "little-endian, channels interleaved), shifted right by one bit, with the\n"
                    "CRC stored at the start of the frame. One line per file:\n"
                    "  FILE: OK (N frames)\n"
                    "  FILE: CRC mismatch in frames I, J, ...\n"
                    "  FILE: not decodable: REASON\n"
                    "A frame whose bit stream runs out is decoded as silence from the chunk\n"
                    "where it ran out (the decoder then writes \"ape: error decoding frame\" on\n"
                    "stderr), so it shows up as a CRC mismatch. A file cut short is reported\n"
                    "as not decodable, naming the first frame that reaches past its end.\n"
                    "\n"
                    "  -j N, --jobs N\n"
                    "          decode N frames at a time, across the files as well as within\n"
                    "          them (default: one for each processor); the lines come in the\n"
                    "          order of the files, each as soon as its file is done.\n"
                    "\n"
                    "Exit status: 0 when every frame of every file verified, 1 otherwise, 2 on\n"
                    "a usage error.\n",
                    run});

} // namespace
