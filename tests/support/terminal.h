/* SPDX-License-Identifier: BSD-2-Clause */
// Programs run on a pseudo-terminal, for what they show only there (the
// progress lines of the commands that go through many files, the keys of
// interactive play).
#pragma once

#include "support.h"

#include <chrono>
#include <functional>

namespace testing_support {

// A program (argv[0] a path) on a pseudo-terminal of its own as standard
// input, output and error: read, and typed at. Killed and reaped when it
// goes, if it has not ended.
class Terminal {
public:
    explicit Terminal(const std::vector<std::string> &argv);
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // Types the keys; what the program shows from now on is typed_at() on.
    void type(const std::string &keys);
    // Reads what the program shows until `seen(text(), typed_at())` holds;
    // false if the time runs out first.
    bool wait_until(const std::function<bool(const std::string &text, size_t from)> &seen,
                    std::chrono::milliseconds timeout);
    // Reads until the program ends, and the rest of what it showed; its exit
    // status (128 + signal), or -1 when it is still running after the timeout.
    int wait_exit(std::chrono::milliseconds timeout);

    const std::string &text() const { return text_; }
    size_t typed_at() const { return mark_; }

private:
    bool read_some(int timeout_ms);
    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string text_;
    size_t mark_ = 0;
};

// orvane-host with the arguments on a terminal; everything it writes, until
// it exits or two minutes have passed (status -1, and it is killed).
RunResult on_terminal(const std::vector<std::string> &argv);

} // namespace testing_support
