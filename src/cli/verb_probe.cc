// SPDX-License-Identifier: BSD-2-Clause
#include "cli.h"

namespace {

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {}, {});
    if (args.positional().empty())
        throw cli::UsageError{"no FILE given"};
    InputPlugin *ip = ctx.plugin().input();
    int status = 0;
    for (const std::string &path : args.positional()) {
        std::string why;
        VFSFile *f = cli::open_input(path, why);
        if (!f) {
            // Nothing can be said of a file that cannot be read.
            cli::error(why);
            status = 1;
            continue;
        }
        const bool ours = ip->is_our_file_from_vfs(const_cast<gchar *>(path.c_str()), f) != 0;
        orvane::host_table()->vfs_fclose(f);
        printf("%s: %s\n", cli::printable(path).c_str(), ours ? "Monkey's Audio" : "not recognised");
        if (!ours)
            status = 1;
    }
    return status;
}

cli::Registrar reg({"probe", "say whether the plug-in recognises each file",
                    "usage: orvane-host probe FILE...\n"
                    "\n"
                    "Asks the plug-in (is_our_file_from_vfs) whether each FILE is a Monkey's\n"
                    "Audio file it can read, and prints one line per file:\n"
                    "  FILE: Monkey's Audio      or      FILE: not recognised\n"
                    "A file that cannot be opened: one line on stderr saying why.\n"
                    "\n"
                    "Exit status: 0 when every file was recognised, 1 otherwise, 2 on a\n"
                    "usage error.\n",
                    run});

} // namespace
