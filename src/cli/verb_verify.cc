#include "decoding.h"

namespace {

// One line for the file; true when every frame verified.
bool report(const std::string &path, const cli::DecodeReport &r)
{
    const std::string damage = cli::damage_summary(r);
    if (damage.empty()) {
        printf("%s: OK (%zu frames)\n", path.c_str(), r.crc_ok.size());
        return true;
    }
    printf("%s: %s\n", path.c_str(), damage.c_str());
    return false;
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {}, {"-j", "--jobs"});
    if (args.positional().empty())
        throw cli::UsageError{"no FILE given"};
    unsigned jobs = cli::jobs_option(args);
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
                    "  FILE: not decodable: REASON\n"
                    "  FILE: WHAT IS WRONG; WHAT ELSE IS WRONG; ...\n"
                    "where what is wrong is one of\n"
                    "  cut short: frame I of N reaches past the end of the file\n"
                    "  the decoder refused frames I, J, ...\n"
                    "  frames I, J, ... hold no blocks\n"
                    "  the bit stream of frames I, J, ... ran out\n"
                    "  CRC mismatch in frames I, J, ...\n"
                    "A frame whose bit stream runs out (the decoder then writes \"ape: error\n"
                    "decoding frame\" on stderr) is checked no further: it ends there, and\n"
                    "its CRC cannot match. decode says the same of the same file.\n"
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
