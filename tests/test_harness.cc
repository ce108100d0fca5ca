// SPDX-License-Identifier: BSD-2-Clause
// The helpers the other tests run programs with: a program that runs too
// long is ended, its peak memory is measured and can be limited, and running
// programs from a test with busy threads does not hang.
#include "support/support.h"

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

using namespace testing_support;

TEST(Harness, AProgramThatRunsPastItsTimeIsEnded)
{
    RunLimits limits;
    limits.timeout_seconds = 1;
    RunResult r = run({"/bin/sleep", "30"}, "", limits);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + 9);
    EXPECT_LT(r.seconds, 10);
    // One that closes its output and goes on is ended too.
    r = run({"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}, "", limits);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(r.seconds, 10);
    r = run({"/bin/echo", "quick"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "quick\n");
}

TEST(Harness, PeakMemoryIsMeasuredAndCanBeLimited)
{
    // dd holds one block of the size asked for, and fills it.
    const std::vector<std::string> dd = {"/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=96M", "count=1"};
    RunResult r = run(dd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(r.max_rss_kib, 96 * 1024);
    RunLimits limits;
    limits.address_space_bytes = 64u << 20;
    r = run(dd, "", limits);
    EXPECT_NE(r.status, 0) << "dd got 96 MiB under a 64 MiB limit";
    EXPECT_LT(r.max_rss_kib, 64 * 1024);
}

// Programs started while other threads of the test allocate and free all
// the time: the child must not stop on a lock a thread held at the fork.
TEST(Harness, ProgramsStartWhileOtherThreadsAllocate)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; t++)
        busy.emplace_back([&] {
            while (!stop) {
                auto p = std::make_unique<std::vector<int>>(1000 + (size_t) (rand() % 5000));
                (*p)[0] = 1;
            }
        });
    RunLimits limits;
    limits.timeout_seconds = 30;
    int ok = 0;
    for (int i = 0; i < 200; i++) {
        RunResult r = run({"/bin/true"}, "", limits);
        ok += r.status == 0 && !r.timed_out;
    }
    stop = true;
    for (auto &t : busy)
        t.join();
    EXPECT_EQ(ok, 200);
}

// A started program is waited for within a time: -1 while it runs on, then
// its exit status or 128 + the signal that ended it, as often as asked; what
// it wrote is still there to read.
TEST(Harness, AStartedProgramIsWaitedForWithinATime)
{
    RunOptions o;
    o.argv = {"/bin/sh", "-c", "echo started; exec sleep 30"};
    Spawned slow(o);
    EXPECT_EQ(slow.wait_exit(200), -1);
    EXPECT_TRUE(slow.running());
    kill(slow.pid(), SIGTERM);
    EXPECT_EQ(slow.wait_exit(10000), 128 + SIGTERM);
    RunResult r = slow.finish();
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.out, "started\n");

    o.argv = {"/bin/sh", "-c", "exit 3"};
    Spawned quick(o);
    EXPECT_EQ(quick.wait_exit(10000), 3);
    EXPECT_EQ(quick.wait_exit(0), 3);
    EXPECT_FALSE(quick.running());
}
