// SPDX-License-Identifier: BSD-2-Clause
// The budget of frames decoded side by side (src/cli/flight): how many
// frames may be under way at once, for the frame lengths encoders write,
// with the PCM kept for a sink (decode) and without (verify), and the bound
// that holds whatever a header announces.
#include <gtest/gtest.h>

#include "../src/cli/flight.h"

#include <algorithm>
#include <string>
#include <vector>

namespace flight = cli::flight;

namespace {

struct Frames {
    const char *what;
    uint64_t frame_bytes, pcm_bytes;
};

// 16-bit stereo: 294912 blocks a frame in the 3970 scheme and at level
// 5000, 73728 otherwise. The packet sizes are apegen's: its music signal at
// level 5000, and noise at level 1000, which hardly compresses (a frame of
// noise takes a little more than its PCM).
const Frames kFrames[] = {
    {"294912 blocks of music, level 5000", 498320, 294912 * 4},
    {"294912 blocks of noise, level 1000", 1211264, 294912 * 4},
    {"73728 blocks of noise, level 1000", 302816, 73728 * 4},
    {"294912 blocks of mono noise", 605632, 294912 * 2},
};

// Frames of one kind start one after the other, none done yet: how many
// the budget lets start at once, and what they hold.
size_t started_at_once(const Frames &f, bool keep, size_t workers, size_t *held)
{
    const size_t need = flight::need(f.frame_bytes, f.pcm_bytes, keep);
    size_t in_flight = 0, started = 0, largest = 0;
    while (started < 4 * workers + 8) {
        largest = std::max(largest, need);
        if (!flight::admits(in_flight, need, largest, workers))
            break;
        in_flight += need;
        started++;
    }
    *held = in_flight;
    return started;
}

TEST(FlightBudget, EveryWorkerHasAFrameOfAnyLengthEncodersWrite)
{
    for (const Frames &f : kFrames)
        for (bool keep : {true, false})
            for (size_t workers : {2, 3, 4, 6, 8}) {
                SCOPED_TRACE(std::string(f.what) + (keep ? ", PCM kept" : ", PCM not kept") + ", " +
                             std::to_string(workers) + " workers");
                size_t held = 0;
                EXPECT_GE(started_at_once(f, keep, workers, &held), workers);
                EXPECT_LE(held, flight::CEILING);
            }
}

// A frame done ahead of the one the taker waits for holds its PCM until
// the taker gets to it: the next frame starts all the same, so that a
// worker is never idle behind the order of the outcomes.
TEST(FlightBudget, AFrameDoneOutOfOrderKeepsNoWorkerIdle)
{
    for (const Frames &f : kFrames)
        for (size_t workers : {2, 4, 8}) {
            SCOPED_TRACE(std::string(f.what) + ", " + std::to_string(workers) + " workers");
            const size_t need = flight::need(f.frame_bytes, f.pcm_bytes, true);
            const size_t packets = flight::need(f.frame_bytes, 0, false);
            // `workers` frames running, of which the second is done and
            // keeps its PCM while the first still runs.
            const size_t in_flight = workers * need - packets;
            EXPECT_TRUE(flight::admits(in_flight, need, need, workers));
        }
}

// While the taker waits for one slow frame, every other worker finishes a
// frame and starts the next: a frame per worker running, another done
// ahead of the taker for each, and the slow one, all fit at once.
TEST(FlightBudget, ASlowFrameLeavesNoWorkerIdleWhileTheOthersRunAhead)
{
    for (const Frames &f : kFrames)
        for (size_t workers : {2, 4, 8}) {
            SCOPED_TRACE(std::string(f.what) + ", " + std::to_string(workers) + " workers");
            const size_t need = flight::need(f.frame_bytes, f.pcm_bytes, true);
            if (need * (2 * workers + 1) > flight::CEILING)
                continue; // the ceiling holds frames this long to fewer
            const size_t pcm = flight::need(f.frame_bytes, f.pcm_bytes, true) - flight::need(f.frame_bytes, 0, false);
            // The slow frame and workers - 1 others running, workers - 1
            // frames done and kept: one more starts.
            const size_t in_flight = workers * need + (workers - 1) * pcm;
            EXPECT_TRUE(flight::admits(in_flight, need, need, workers));
            // Past twice the workers and one, none does.
            EXPECT_FALSE(flight::admits((2 * workers + 1) * need, need, need, workers));
        }
}

// A worker's decoder keeps its packet buffers for the next frame while the
// workers' together take no more than half the budget; past the ceiling's
// share (frames as large as a header may announce) they go after the frame.
TEST(FlightBudget, DecodersKeepTheirBuffersWithinHalfTheBudget)
{
    for (const Frames &f : kFrames)
        for (size_t workers : {1, 2, 4, 8, 15}) {
            SCOPED_TRACE(std::string(f.what) + ", " + std::to_string(workers) + " workers");
            const size_t need = flight::need(f.frame_bytes, f.pcm_bytes, true);
            const size_t packets = flight::need(f.frame_bytes, 0, false);
            const bool kept = flight::retains(packets, need, workers);
            EXPECT_EQ(kept, workers * packets <= flight::budget(need, workers) / 2);
            if (need * (2 * workers + 1) <= flight::CEILING) {
                EXPECT_TRUE(kept) << "frames below the ceiling's share always reuse their buffers";
            }
        }
    EXPECT_FALSE(flight::retains(16u << 20, 16u << 20, 4));
    EXPECT_FALSE(flight::retains(1, 1, 0));
}

// Many jobs and frames as large as a header may announce: what is in
// flight stays below the ceiling, or is one frame alone.
TEST(FlightBudget, NeitherJobsNorAHeaderRaiseItPastTheCeiling)
{
    const Frames claims[] = {
        {"frames of 16 MiB", 16u << 20, 294912 * 4},
        {"frames of 1 MiB with PCM just kept", 1u << 20, flight::KEEP_LIMIT},
        {"frames with PCM too large to keep", 1u << 20, 1ull << 34},
        {"frames of 2 GiB less a little", (2ull << 30) - 16, 1ull << 32},
    };
    for (const Frames &f : claims)
        for (size_t workers : {1, 15, 64, 1024}) {
            SCOPED_TRACE(std::string(f.what) + ", " + std::to_string(workers) + " workers");
            const size_t need = flight::need(f.frame_bytes, f.pcm_bytes, true);
            size_t held = 0;
            const size_t started = started_at_once(f, true, workers, &held);
            EXPECT_GE(started, 1u) << "one frame is decoded whatever its size";
            EXPECT_LE(held, std::max(flight::CEILING, need));
            EXPECT_LE(flight::budget(need, workers), flight::CEILING);
        }
    // PCM too large to keep is left to the taker and not counted.
    EXPECT_TRUE(flight::deferred(flight::KEEP_LIMIT + 1, true));
    EXPECT_FALSE(flight::deferred(flight::KEEP_LIMIT, true));
    EXPECT_FALSE(flight::deferred(1ull << 40, false));
    EXPECT_EQ(flight::need(1000, 1ull << 34, true), 2u * 1008);
}

// Short frames pay for no more than the least budget; a budget grows only
// with the frames and the workers there are.
TEST(FlightBudget, FollowsTheFramesAndTheWorkers)
{
    EXPECT_EQ(flight::budget(1000, 4), flight::FLOOR);
    EXPECT_EQ(flight::budget(2u << 20, 4), 9u * (2u << 20));
    EXPECT_EQ(flight::budget(1u << 20, 1), flight::FLOOR);
    EXPECT_EQ(flight::budget(2u << 20, 1), 3u * (2u << 20));
    EXPECT_EQ(flight::budget(2u << 20, 100), flight::CEILING);
    // Nothing in flight: any frame starts.
    EXPECT_TRUE(flight::admits(0, 64u << 20, 64u << 20, 1));
    // More in flight than the budget (a large frame started alone): no
    // other starts until it is done.
    EXPECT_FALSE(flight::admits(40u << 20, 1, 40u << 20, 4));
}

} // namespace
