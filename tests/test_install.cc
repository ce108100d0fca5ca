// SPDX-License-Identifier: BSD-2-Clause
// `cmake --install` into a prefix of its own: the programs, the plug-in where
// the host looks for input plug-ins, the host's headers, the plug-in's
// public header (on its own, and opaque), a pkg-config file and the manual
// pages; the installed orvane-host finds the installed
// plug-in without --plugin, also once the whole install has been moved.
#include "support/support.h"

#include <sys/stat.h>

using namespace testing_support;

namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string text(const std::string &path)
{
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// A C program compiled against the installed public header and nothing of
// the source tree: the frame driver's calls compile, its record's size does
// not, and none of the units' own names come along.
void expect_public_header_alone(const std::string &cflags)
{
    if (!exists("/usr/bin/cc"))
        GTEST_SKIP() << "no C compiler to compile against the installed header";
    const std::string dir = temp_dir();
    auto compile = [&](const std::string &name, const std::string &body) {
        write_file(dir + "/" + name + ".c", Bytes(body.begin(), body.end()));
        return run({"/bin/sh", "-c",
                    "/usr/bin/cc -std=c11 -Wall -Wextra -Werror -fsyntax-only " + cflags + " " + dir + "/" + name +
                        ".c"});
    };
    const std::string head = "#include <tavrel/tavrel.h>\n";
    RunResult uses = compile("uses", head + R"(
#if defined(BLOCKS_PER_LOOP) || defined(HISTORY_SIZE) || defined(YDELAYA) || defined(APE_CHUNK_BYTES_PER_CHANNEL)
#error a name of the units came along
#endif
int decode_all(const APEContext *ctx, VFSFile *file);
int decode_all(const APEContext *ctx, VFSFile *file)
{
    APEFrameDriver *d = ape_driver_new();
    APEChunk c;
    int blocks = 0;
    if (d && ape_driver_open(d, ctx) == APE_DECODE_ACCEPTED)
        for (uint32_t i = 0; i < ctx->totalframes && ape_driver_read(d, ctx, file, i, 0) > 0; i++)
            while (ape_driver_decode(d, &c) == APE_DRIVER_CHUNK)
                blocks += (int) c.blocks;
    ape_driver_free(d);
    return blocks;
}
)");
    EXPECT_EQ(uses.status, 0) << uses.err;
    RunResult size = compile("size", head + "unsigned long n = sizeof(APEFrameDriver);\n");
    EXPECT_NE(size.status, 0) << "the frame driver's record is not the caller's to allocate";
    EXPECT_NE(size.err.find("APEFrameDriver"), std::string::npos) << size.err;
    RunResult record = compile("record", head + "APEDecoderContext *d;\n");
    EXPECT_NE(record.status, 0) << "the decoder's record is the plug-in's own";
}

} // namespace

TEST(Install, AWorkingHostAndPluginInAPrefixOfItsOwn)
{
    const std::string prefix = temp_dir() + "/prefix";
    RunResult r = run({CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *f : {"bin/orvane-host", "bin/apegen", "lib/orvane/Input/tavrel.so", "include/orvane/plugin.h",
                          "include/tavrel/tavrel.h", "lib/pkgconfig/orvane.pc"})
        EXPECT_TRUE(exists(prefix + "/" + f)) << f;

    EXPECT_EQ(run({prefix + "/bin/orvane-host", "--version"}).out, "orvane-host " TAVREL_VERSION "\n");
    EXPECT_EQ(run({prefix + "/bin/apegen", "--version"}).out, "apegen " TAVREL_VERSION "\n");

    // Moved as a whole, it still finds its plug-in and its flags.
    const std::string moved = temp_dir() + "/elsewhere";
    ASSERT_EQ(rename(prefix.c_str(), moved.c_str()), 0);
    const std::string song = temp_dir() + "/song.ape";
    ASSERT_EQ(run({moved + "/bin/apegen", "--seconds", "1", "-o", song}).status, 0);
    std::vector<std::string> files = {song};
    if (!fixtures_dir().empty())
        files.push_back(fixtures_dir() + "/stereo-c2000-cover-art.ape");
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        RunResult info = run({moved + "/bin/orvane-host", "info", "--json", f});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(parse_json(info.out)["codec"].str, "Monkey's Audio v3.99");
    }
    if (exists("/usr/bin/pkg-config")) {
        RunOptions pc;
        pc.argv = {"/usr/bin/pkg-config", "--variable=inputdir", "orvane"};
        pc.env = {"PKG_CONFIG_PATH=" + moved + "/lib/pkgconfig"};
        RunResult dir = run_with(pc);
        ASSERT_EQ(dir.status, 0) << dir.err;
        const std::string input_dir = dir.out.substr(0, dir.out.find('\n'));
        EXPECT_TRUE(exists(input_dir + "/tavrel.so")) << input_dir;
        EXPECT_EQ(input_dir.find("//"), std::string::npos) << input_dir;
        pc.argv = {"/usr/bin/pkg-config", "--cflags", "orvane"};
        RunResult cflags = run_with(pc);
        EXPECT_NE(cflags.out.find("-I" + moved + "/lib/pkgconfig/../../include"), std::string::npos) << cflags.out;
        expect_public_header_alone(cflags.out.substr(0, cflags.out.find('\n')));
    }
    // Without its plug-in, the host names every place it looked in.
    ASSERT_EQ(unlink((moved + "/lib/orvane/Input/tavrel.so").c_str()), 0);
    RunResult lost = run({moved + "/bin/orvane-host", "info", song});
    EXPECT_EQ(lost.status, 1);
    EXPECT_NE(lost.err.find(moved + "/bin/tavrel.so and " + moved + "/bin/../lib/orvane/Input/tavrel.so"),
              std::string::npos)
        << lost.err;
    if (exists(moved + "/share/man/man1/orvane-host.1")) {
        const std::string page = text(moved + "/share/man/man1/orvane-host.1");
        for (const char *verb : {"convert", "decode", "gain", "info", "tag", "verify"})
            EXPECT_NE(page.find(std::string("usage: orvane\\-host ") + verb), std::string::npos) << verb;
        EXPECT_TRUE(exists(moved + "/share/man/man1/apegen.1"));
    } else {
        ADD_FAILURE() << "no manual pages: help2man was not found when the build was configured";
    }
}
