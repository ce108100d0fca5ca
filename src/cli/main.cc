// SPDX-License-Identifier: BSD-2-Clause
// orvane-host: loads the Monkey's Audio plug-in the way the Orvane player
// does and puts its services on the command line.
#include "cli.h"

#include "../host/file_update.h"

#include <clocale>
#include <csignal>
#include <cstring>
#include <new>
#include <system_error>

namespace {

void print_help(FILE *out)
{
    fprintf(out,
            "usage: orvane-host [--plugin PATH] VERB [ARGS...]\n"
            "\n"
            "Loads the Monkey's Audio input plug-in as the Orvane player does, and runs\n"
            "one verb through it. The plug-in is PATH, else tavrel.so beside this\n"
            "program, else the installed one (lib/orvane/Input/tavrel.so beside bin/).\n"
            "\n"
            "verbs:\n");
    for (auto &[name, verb] : cli::verbs())
        fprintf(out, "  %-9s %s\n", name.c_str(), verb.summary);
    fprintf(out,
            "\n"
            "options:\n"
            "  --plugin PATH  load the plug-in from PATH\n"
            "  -h, --help     show this help; 'orvane-host VERB --help' shows the verb's\n"
            "                 usage and options\n"
            "  --help-all     this help and every verb's\n"
            "  --version      show the version\n");
}

} // namespace

int main(int argc, char **argv)
{
    // Text on the command line and in tags is in the locale's character set;
    // numbers are formatted as the player's C locale does.
    setlocale(LC_CTYPE, "");
    // A write past the file-size limit (ulimit -f) fails with EFBIG, said
    // as "File too large" by the verb that made it, rather than ending the
    // program with no word.
    signal(SIGXFSZ, SIG_IGN);
    cli::Context ctx;
    ctx.program = argv[0];
    // What the host finds about rollback records (an interrupted edit, a
    // record not applied) is said on standard error, in our words.
    orvane::set_notice_handler([](const std::string &line) { cli::error(line); });
    std::vector<std::string> args(argv + 1, argv + argc);

    // Help too is output: one that could not be written fails.
    auto written = [](const char *what) {
        if (cli::flush_stdout())
            return 0;
        cli::error(std::string(what) + ": " + cli::stdout_failure());
        return 1;
    };
    size_t i = 0;
    for (; i < args.size(); i++) {
        if (args[i] == "-h" || args[i] == "--help") {
            print_help(stdout);
            return written("help");
        } else if (args[i] == "--help-all") {
            // Everything, for the manual page: the help and every verb's.
            print_help(stdout);
            for (auto &[name, verb] : cli::verbs())
                printf("\n%s\n", verb.usage);
            return written("help");
        } else if (args[i] == "--version") {
            printf("orvane-host %s\n", TAVREL_VERSION);
            return written("version");
        } else if (args[i] == "--plugin" && i + 1 < args.size()) {
            ctx.plugin_path = args[++i];
        } else if (args[i].compare(0, 9, "--plugin=") == 0) {
            ctx.plugin_path = args[i].substr(9);
        } else if (!args[i].empty() && args[i][0] == '-') {
            cli::error("unknown option " + args[i] + " (try --help)");
            return 2;
        } else {
            break;
        }
    }
    if (i >= args.size()) {
        print_help(stderr);
        return 2;
    }
    auto it = cli::verbs().find(args[i]);
    if (it == cli::verbs().end()) {
        std::vector<std::string> names;
        for (auto &[name, verb] : cli::verbs())
            names.push_back(name);
        const std::string near = cli::nearest(args[i], names);
        cli::error("unknown verb '" + args[i] + "'" + (near.empty() ? "" : "; did you mean " + near + "?") +
                   " (try --help)");
        return 2;
    }
    std::vector<std::string> rest(args.begin() + (long) i + 1, args.end());
    for (auto &a : rest) {
        if (a == "--")
            break;
        if (a == "-h" || a == "--help") {
            fputs(it->second.usage, stdout);
            return written(it->second.name);
        }
        if (a == "--version") {
            printf("orvane-host %s\n", TAVREL_VERSION);
            return 0;
        }
    }
    try {
        int status = it->second.run(ctx, rest);
        // What was listed or reported is the verb's result too: a write of
        // it that failed fails the run.
        if (!cli::flush_stdout()) {
            cli::error(std::string(it->second.name) + ": " + cli::stdout_failure());
            status = status ? status : 1;
        }
        return status;
    } catch (const cli::UsageError &e) {
        cli::error(std::string(it->second.name) + ": " + e.message + " (try 'orvane-host " +
                   it->second.name + " --help')");
        return 2;
    } catch (const std::bad_alloc &) {
        // Under a limit on memory: a message and a failure, not an abort.
        cli::error(std::string(it->second.name) + ": out of memory");
        return 1;
    } catch (const std::system_error &e) {
        cli::error(std::string(it->second.name) + ": " + e.what());
        return 1;
    }
}
