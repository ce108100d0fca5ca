// SPDX-License-Identifier: BSD-2-Clause
// Whole writes: every byte arrives, in order, through writes the system
// cuts short or a signal interrupts; a write that cannot go on says why.
#include "../src/host/full_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<unsigned char> pattern(size_t n)
{
    std::vector<unsigned char> b(n);
    uint32_t s = 1;
    for (auto &c : b)
        c = (unsigned char) ((s = s * 1664525u + 1013904223u) >> 24);
    return b;
}

std::atomic<int> alarms{0};
void on_alarm(int) { alarms++; }

// A timer that interrupts the writing thread every 200 microseconds, its
// handler installed without SA_RESTART so that a blocked write returns:
// with EINTR before any byte, short after some.
struct Interrupting {
    struct sigaction old_action {};
    Interrupting()
    {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &old_action);
        struct itimerval t {};
        t.it_interval.tv_usec = 200;
        t.it_value.tv_usec = 200;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~Interrupting()
    {
        struct itimerval t {};
        setitimer(ITIMER_REAL, &t, nullptr);
        sigaction(SIGALRM, &old_action, nullptr);
    }
};

TEST(FullIo, EveryByteArrivesThroughInterruptedAndShortWrites)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::vector<unsigned char> sent = pattern(8u << 20);
    std::vector<unsigned char> got;
    // The reader takes small bites, slowly, so the writer blocks on a full
    // pipe again and again and the timer finds it there.
    std::thread reader([&] {
        unsigned char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
    });
    bool ok;
    {
        Interrupting timer;
        alarms = 0;
        ok = orvane::write_full(fds[1], sent.data(), sent.size());
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(ok) << std::strerror(errno);
    EXPECT_GT(alarms.load(), 0) << "the timer never interrupted the write";
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes lost, doubled or out of order";
}

TEST(FullIo, WritesAtAnOffsetLeaveThePositionAlone)
{
    char name[] = "/tmp/tavrel-full-io-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    const std::vector<unsigned char> sent = pattern(100000);
    ASSERT_TRUE(orvane::write_full(fd, "head", 4));
    ASSERT_TRUE(orvane::pwrite_full(fd, sent.data(), sent.size(), 1000));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4);
    std::vector<unsigned char> back(sent.size());
    ASSERT_EQ(pread(fd, back.data(), back.size(), 1000), (ssize_t) back.size());
    EXPECT_TRUE(back == sent);
    errno = 0;
    EXPECT_FALSE(orvane::pwrite_full(fd, "x", 1, -1));
    EXPECT_EQ(errno, EINVAL);
    close(fd);
}

TEST(FullIo, AWriteThatCannotGoOnSaysWhy)
{
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full here";
    errno = 0;
    EXPECT_FALSE(orvane::write_full(full, "abc", 3));
    EXPECT_EQ(errno, ENOSPC);
    close(full);

    // A pipe whose reader is gone: EPIPE (the signal ignored meanwhile).
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    void (*old)(int) = std::signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_FALSE(orvane::write_full(fds[1], "abc", 3));
    EXPECT_EQ(errno, EPIPE);
    std::signal(SIGPIPE, old);
    close(fds[1]);

    // Nothing to write is written at once, even to nowhere.
    EXPECT_TRUE(orvane::write_full(-1, "", 0));
}

} // namespace
