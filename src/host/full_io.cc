// SPDX-License-Identifier: BSD-2-Clause
#include "full_io.h"

#include <cerrno>
#include <unistd.h>

namespace orvane {

namespace {

// One loop for both: `at` < 0 writes at the descriptor's position.
bool put_all(int fd, const unsigned char *p, size_t n, off_t at)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t w = at < 0 ? ::write(fd, p + done, n - done) : ::pwrite(fd, p + done, n - done, at + (off_t) done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        if (w == 0) {
            // No progress and no error: a full device, as far as the caller
            // can tell.
            errno = ENOSPC;
            return false;
        }
        done += (size_t) w;
    }
    return true;
}

} // namespace

bool write_full(int fd, const void *p, size_t n) { return put_all(fd, (const unsigned char *) p, n, -1); }

bool pwrite_full(int fd, const void *p, size_t n, off_t at)
{
    if (at < 0) {
        errno = EINVAL;
        return false;
    }
    return put_all(fd, (const unsigned char *) p, n, at);
}

} // namespace orvane
