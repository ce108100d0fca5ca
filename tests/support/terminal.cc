// SPDX-License-Identifier: BSD-2-Clause
#include "terminal.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

Terminal::Terminal(const std::vector<std::string> &argv)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        if (master_ >= 0)
            close(master_);
        throw std::runtime_error("no pseudo-terminal");
    }
    // Made before the fork: between it and the exec only calls that are
    // safe after a fork in a program with threads.
    const std::string slave = ptsname(master_);
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // TIOCSCTTY needs a session leader that has no controlling terminal yet, which setsid
        // makes of the child.
        setsid();
        int s = open(slave.c_str(), O_RDWR);
        ioctl(s, TIOCSCTTY, 0);
        dup2(s, 0);
        dup2(s, 1);
        dup2(s, 2);
        close(s);
        close(master_);
        execv(args[0], args.data());
        // _exit runs none of the exit handlers copied from the parent; 127 is the status shells
        // use for a program not found.
        _exit(127);
    }
    if (pid_ < 0) {
        close(master_);
        throw std::runtime_error("fork failed");
    }
}

Terminal::~Terminal()
{
    if (!exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(master_);
}

void Terminal::type(const std::string &keys)
{
    if (write(master_, keys.data(), keys.size()) != (ssize_t) keys.size())
        ADD_FAILURE() << "cannot type";
    // Anything shown but not yet read is appended later, so it too counts as coming after the
    // mark.
    mark_ = text_.size();
}

bool Terminal::wait_until(const std::function<bool(const std::string &, size_t)> &seen,
                          std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (seen(text_, mark_))
            return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // A false from read_some may only mean 100 ms of quiet, so nothing but the deadline ends
        // the wait.
        if (left.count() <= 0 || !read_some((int) std::min<long>(left.count(), 100)))
            if (std::chrono::steady_clock::now() >= until)
                return false;
    }
}

int Terminal::wait_exit(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // Reading while waiting keeps the terminal's buffer from filling up, which would block the
        // program before it could exit.
        read_some(50);
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The pid is reaped and may be used again, so the destructor must not signal it.
            exited_ = true;
            // What it wrote last, until its side of the terminal is closed
            // (EIO).
            while (read_some(100)) {
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    return -1;
}

bool Terminal::read_some(int timeout_ms)
{
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0)
        return false;
    text_.append(buf, (size_t) n);
    return true;
}

RunResult on_terminal(const std::vector<std::string> &argv)
{
    std::vector<std::string> full = {host_program()};
    full.insert(full.end(), argv.begin(), argv.end());
    Terminal t(full);
    RunResult r{-1, "", ""};
    r.status = t.wait_exit(std::chrono::seconds(120));
    r.out = t.text();
    return r;
}

} // namespace testing_support
