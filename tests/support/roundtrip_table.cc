// SPDX-License-Identifier: BSD-2-Clause
#include "roundtrip_table.h"

namespace roundtrip {

namespace {

const int versions[] = {3950, 3970, 3979, 3980, 3990};
const int levels[] = {1000, 2000, 3000, 4000, 5000};

std::string s(long v) { return std::to_string(v); }

void add(Options &o, const Options &more) { o.insert(o.end(), more.begin(), more.end()); }

} // namespace

Options MusicCase::options() const
{
    // The seed is computed from the case, so every run passes the same one.
    Options o = {"--signal",  "music", "--blocks", "12000",  "--channels", s(channels), "--version",
                 s(version), "--level", s(level),  "--seed", s(version + level + channels)};
    // 12000 blocks in frames of 5000 make 5000, 5000 and 2000, the three frames music_cases
    // states; in an older version they all fit in one.
    if (version >= 3980)
        add(o, {"--blocks-per-frame", "5000"});
    return o;
}

std::vector<MusicCase> music_cases()
{
    std::vector<MusicCase> c;
    for (int v : versions)
        for (int level : levels)
            for (int ch : {1, 2})
                c.push_back({v, level, ch, v >= 3980 ? 3u : 1u});
    return c;
}

Options SignalCase::options() const
{
    return {"--signal", signal, "--blocks", "6000", "--channels", s(channels), "--version", s(version),
            "--level", s(level)};
}

std::vector<SignalCase> signal_cases()
{
    std::vector<SignalCase> c;
    for (const char *sig : {"silence", "square", "sweep", "sine"})
        for (int v : {3970, 3990})
            for (int level : levels)
                for (int ch : {1, 2})
                    c.push_back({sig, v, level, ch});
    return c;
}

Options NoiseCase::options() const
{
    Options o = {"--signal", "noise", "--channels", s(channels), "--version", s(version),
                 "--level",  s(level), "--seed",    s(level + channels)};
    // Mono gets no silent tail. In stereo the last frame is the silent one: 6004 blocks in frames
    // of 3000 leave 4 for frame 2, and 294916 leave 4 for frame 1 of the old layout.
    if (channels == 1)
        add(o, {"--blocks", "6000"});
    else if (version >= 3980)
        add(o, {"--blocks", "6004", "--blocks-per-frame", "3000", "--silent-frame", "2"});
    else
        add(o, {"--blocks", "294916", "--silent-frame", "1"});
    return o;
}

std::vector<NoiseCase> noise_cases()
{
    std::vector<NoiseCase> c;
    // The condition drops three stereo levels of 3970, which leaves 7 cases there against 10 for
    // 3990.
    for (int v : {3970, 3990})
        for (int level : levels)
            for (int ch : {1, 2})
                if (ch == 1 || v >= 3980 || level == 1000 || level == 4000)
                    c.push_back({v, level, ch});
    return c;
}

Options LastFrameCase::options() const
{
    const uint32_t bpf = version >= 3980 ? 3000 : 294912;
    Options o = {"--signal",  signal,     "--blocks", s((long) (frames - 1) * bpf + last_blocks),
                 "--channels", s(channels), "--version", s(version), "--level", s(level),
                 "--seed",     s(version + level + channels + (long) last_blocks)};
    if (version >= 3980)
        add(o, {"--blocks-per-frame", s(bpf)});
    return o;
}

std::vector<LastFrameCase> last_frame_cases()
{
    std::vector<LastFrameCase> c;
    size_t n = 0;
    for (int v : {3970, 3990})
        for (uint32_t last : {1u, 2u, 5u, 17u})
            for (int ch : {1, 2})
                for (const char *sig : {"music", "noise"})
                    c.push_back({v, levels[n++ % 5], ch, last, sig, v >= 3980 ? 3u : 1u});
    // An old-layout last frame behind a full one, found through the seek
    // table; and versions at each layout's other end.
    c.push_back({3950, 1000, 2, 5, "music", 2});
    c.push_back({3979, 2000, 2, 1, "noise", 2});
    c.push_back({3980, 5000, 2, 2, "noise", 3});
    c.push_back({3980, 4000, 1, 17, "music", 3});
    return c;
}

Options ChunkSizeCase::options() const
{
    // With 4609 blocks a frame, a 3990 file has three frames and 13827 blocks, a 3970 file one
    // frame of 4609.
    Options o = {"--signal", "music", "--channels", s(channels), "--version", s(version), "--level", "3000",
                 "--blocks", s((long) blocks_per_frame * frames)};
    if (version >= 3980)
        add(o, {"--blocks-per-frame", s(blocks_per_frame)});
    return o;
}

std::vector<ChunkSizeCase> chunk_size_cases()
{
    std::vector<ChunkSizeCase> c;
    for (int v : {3970, 3990})
        for (uint32_t bpf : {4608u, 4609u})
            for (int ch : {1, 2})
                c.push_back({v, bpf, ch, v >= 3980 ? 3u : 1u});
    return c;
}

Options SpecialCase::options() const
{
    Options o = {"--signal", "music", "--blocks", s(blocks), "--channels", s(channels), "--version", s(version),
                 "--level", s(level)};
    if (blocks_per_frame)
        add(o, {"--blocks-per-frame", s(blocks_per_frame)});
    add(o, extra);
    return o;
}

std::vector<SpecialCase> special_cases()
{
    // The last two lists of a row hold one entry per frame: 14000 blocks in frames of 3000 need
    // five. Off the grid the skip is the frame number modulo 4, aligned it is 0. A silent stereo
    // frame expects flags 7 unless --silent-flags names others, a silent mono frame 1, a
    // pseudo-stereo frame 4.
    return {
        {3990, 5000, 2, 14000, 3000,
         {"--silent-frame", "1", "--pseudo-stereo-frame", "2", "--pseudo-stereo-frame", "4", "--off-grid"},
         {0, 1, 2, 3, 0}, {0, 7, 4, 0, 4}},
        {3980, 4000, 2, 14000, 3000, {"--silent-frame", "0", "--silent-frame", "4", "--off-grid", "--silent-flags", "3"},
         {0, 1, 2, 3, 0}, {3, 0, 0, 0, 3}},
        {3990, 2000, 2, 9000, 2000, {"--silent-frame", "2", "--silent-flags", "2", "--aligned"}, {0, 0, 0, 0, 0}, {0, 0, 2, 0, 0}},
        {3990, 2000, 1, 9000, 2000, {"--silent-frame", "3", "--off-grid"}, {0, 1, 2, 3, 0}, {0, 0, 0, 1, 0}},
        {3990, 3000, 2, 9000, 2000, {"--pseudo-stereo-frame", "0", "--aligned"}, {0, 0, 0, 0, 0}, {4, 0, 0, 0, 0}},
        // The old layout: frames of 294912 blocks.
        {3970, 2000, 2, 2 * 294912 + 5000, 0, {"--pseudo-stereo-frame", "1", "--silent-frame", "2", "--off-grid"},
         {0, 1, 2}, {0, 4, 7}},
        {3950, 1000, 1, 294912 + 3000, 0, {"--silent-frame", "0", "--off-grid"}, {0, 1}, {1, 0}},
        {3979, 3000, 2, 294912 + 3000, 0, {"--silent-frame", "1", "--silent-flags", "3", "--aligned"}, {0, 0}, {0, 3}},
    };
}

Options LayoutCase::options() const
{
    Options o = {"--signal", "sweep", "--blocks", "7000", "--rate", "22050", "--version", s(version), "--level",
                 "2000"};
    if (version >= 3980)
        add(o, {"--blocks-per-frame", "3000"});
    add(o, extra);
    return o;
}

std::vector<LayoutCase> layout_cases()
{
    // The last two numbers are header length and flags. In the old layout --flag4 and --flag16
    // each add 4 bytes to the 32, so both together give 40 bytes and flags 20; --flag32 adds none.
    return {
        {3990, {}, 0, 0, 24, 0},
        {3990, {"--junk", "1000", "--wav-header"}, 1000, 44, 24, 0},
        {3980, {"--flag32", "--junk", "3"}, 3, 0, 24, 32},
        {3970, {}, 0, 0, 32, 0},
        {3979, {"--flag4"}, 0, 0, 36, 4},
        {3950, {"--flag16", "--junk", "5"}, 5, 0, 36, 16},
        {3970, {"--flag4", "--flag16", "--wav-header"}, 0, 44, 40, 20},
        {3970, {"--wav-header", "--flag32", "--junk", "2"}, 2, 44, 32, 32},
    };
}

std::vector<Options> every_round_trip_file()
{
    std::vector<Options> all;
    for (const MusicCase &c : music_cases())
        all.push_back(c.options());
    for (const SignalCase &c : signal_cases())
        all.push_back(c.options());
    for (const NoiseCase &c : noise_cases())
        all.push_back(c.options());
    for (const LastFrameCase &c : last_frame_cases())
        all.push_back(c.options());
    for (const ChunkSizeCase &c : chunk_size_cases())
        all.push_back(c.options());
    for (const SpecialCase &c : special_cases())
        all.push_back(c.options());
    for (const LayoutCase &c : layout_cases())
        all.push_back(c.options());
    return all;
}

} // namespace roundtrip
