// SPDX-License-Identifier: BSD-2-Clause
// Which commands load GTK+: only the one that shows a window. The others
// start without it and the libraries it brings, which on a short file are
// most of the time a command takes. The dynamic loader's own account
// (LD_DEBUG=files) says what a run loaded, linked or opened later.
#include "support/support.h"

using namespace testing_support;

namespace {

bool loaded_gtk(const RunResult &r) { return r.err.find("libgtk-x11-2.0") != std::string::npos; }

TEST(GtkLoading, OnlyTheAboutBoxLoadsIt)
{
    const std::string dir = temp_dir();
    const std::string in = dir + "/one.ape";
    RunResult made = run({bin("apegen"), "--signal", "music", "--blocks", "20000", "-o", in});
    ASSERT_EQ(made.status, 0) << made.err;
    const struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"decode", {"decode", in, "-o", "-"}},
        {"decode -j 4", {"decode", "-j", "4", in, "-o", dir + "/out.wav"}},
        {"verify", {"verify", in}},
        {"info", {"info", in}},
        {"convert", {"convert", in, "-o", dir + "/flac"}},
        {"probe", {"probe", in}},
        {"inspect", {"inspect", in}},
        {"tag --list", {"tag", in, "--list"}},
        {"play", {"play", in, "--null"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions o;
        o.argv = {host_program()};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.env = {"LD_DEBUG=files"};
        RunResult r = run_with(o);
        EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
        EXPECT_FALSE(loaded_gtk(r)) << "GTK+ was loaded";
    }
    // The about box loads it, also where there is no display to show it on
    // (the account above would see it).
    RunOptions o;
    o.argv = {host_program(), "about"};
    o.env = {"LD_DEBUG=files", "DISPLAY="};
    RunResult about = run_with(o);
    EXPECT_EQ(about.status, 1);
    EXPECT_NE(about.err.find("no display"), std::string::npos);
    EXPECT_TRUE(loaded_gtk(about)) << "about did not load GTK+";
}

} // namespace
