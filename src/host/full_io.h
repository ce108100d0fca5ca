/* SPDX-License-Identifier: BSD-2-Clause */
// Whole writes to a file descriptor: the system's write and pwrite may
// write less than asked, or be interrupted by a signal before writing
// anything; these go on until every byte is written or an error stops them.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace orvane {

// n bytes from p at the descriptor's position. True when all were written;
// false with errno set (ENOSPC where the system wrote nothing and said no
// error).
bool write_full(int fd, const void *p, size_t n);
// The same at file offset `at`, the descriptor's position unchanged.
bool pwrite_full(int fd, const void *p, size_t n, off_t at);

} // namespace orvane
