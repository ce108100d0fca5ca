/* SPDX-License-Identifier: BSD-2-Clause */
// An allocator that fails on request: the program that includes this header
// (in exactly one of its files) replaces operator new, and inside a call
// under test its nth allocation throws std::bad_alloc, for n = 1, 2, ...
// until the call makes fewer than n. The plug-in is called from C, so no
// exception may leave it: a failure is its documented result.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <new>

namespace failing_allocator {

// Allocations left before one fails; negative: none fails and none is
// counted.
inline long countdown = -1;
inline bool failed_one = false;
inline long made = 0;

inline void *allocate(std::size_t n)
{
    if (countdown >= 0) {
        made++;
        if (countdown-- == 0) {
            failed_one = true;
            throw std::bad_alloc();
        }
    }
    void *p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

struct Attempt {
    bool failed;      // the nth allocation was made, and failed
    bool threw;       // an exception came out of the call
    long allocations; // made inside the call
};

// Runs the call with its nth allocation failing (n 0: none fails, all are
// counted).
inline Attempt attempt(long n, const std::function<void()> &call)
{
    failed_one = false;
    made = 0;
    countdown = n > 0 ? n - 1 : LONG_MAX;
    bool threw = false;
    try {
        call();
    } catch (...) {
        threw = true;
    }
    countdown = -1;
    return {failed_one, threw, made};
}

// Every n from 1 until the call makes fewer allocations. `prepare` runs
// before each call and `check` after each that failed, both outside the
// window in which allocations are counted.
inline void for_every_failing_allocation(const char *what, const std::function<void()> &prepare,
                                         const std::function<void()> &call, const std::function<void(long)> &check)
{
    prepare();
    const Attempt clean = attempt(0, call);
    ASSERT_FALSE(clean.threw) << what;
    // Otherwise this program's operator new does not see the module's.
    ASSERT_GT(clean.allocations, 5) << what;
    long n = 1;
    for (;; n++) {
        prepare();
        const Attempt a = attempt(n, call);
        EXPECT_FALSE(a.threw) << what << ": allocation " << n << " of " << clean.allocations;
        if (!a.failed)
            break;
        check(n);
    }
    EXPECT_GT(n, clean.allocations) << what;
}

} // namespace failing_allocator

void *operator new(std::size_t n) { return failing_allocator::allocate(n); }
void *operator new[](std::size_t n) { return failing_allocator::allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
