#include "decoding.h"

namespace {

// One line for the file; true when every frame verified.
bool verify(cli::Context &ctx, const std::string &path)
{
    cli::DecodeReport r = cli::decode_file(ctx, path, {});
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
    cli::Args args(argv, {}, {});
    if (args.positional().empty())
        throw cli::UsageError{"no FILE given"};
    bool all = true;
    for (const std::string &path : args.positional()) {
        bool ok = verify(ctx, path);
        fflush(stdout);
        all = all && ok;
    }
    return all ? 0 : 1;
}

cli::Registrar reg({"verify", "decode every frame and check it against its stored CRC",
                    "usage: orvane-host verify FILE...\n"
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
                    "Exit status: 0 when every frame of every file verified, 1 otherwise, 2 on\n"
                    "a usage error.\n",
                    run});

} // namespace
