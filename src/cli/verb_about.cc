// SPDX-License-Identifier: BSD-2-Clause
#include "cli.h"

namespace {

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {}, {});
    if (!args.positional().empty())
        throw cli::UsageError{"about takes no arguments"};
    if (!orvane::gui_available()) {
        cli::error("about: no display to show the window on (is DISPLAY set?)");
        return 1;
    }
    InputPlugin *ip = ctx.plugin().input();
    if (!ip->about) {
        cli::error("about: the plug-in has no about box");
        return 1;
    }
    ip->about();
    auto open = [] {
        for (auto &d : orvane::dialogs())
            if (d->window)
                return true;
        return false;
    };
    while (open())
        orvane::gui_main_iteration();
    return 0;
}

cli::Registrar reg({"about", "show the plug-in's about box and wait until it is closed",
                    "usage: orvane-host about\n"
                    "\n"
                    "Opens the plug-in's about box in a GTK+ 2 window and returns when the\n"
                    "window has been closed. Needs a display (DISPLAY).\n",
                    run});

} // namespace
