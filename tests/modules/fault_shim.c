/* SPDX-License-Identifier: BSD-2-Clause */
/* Preloaded into a program under test (LD_PRELOAD), this counts the calls
 * that change files — write, pwrite, ftruncate, fsync, fdatasync, rename,
 * unlink, link and their variants — and at the N-th one acts instead of
 * making it:
 *   ORVANE_FAULT_AT=N          which call (1 = the first)
 *   ORVANE_FAULT=kill          SIGKILL, as a crash or kill -9
 *               enospc | efbig the call fails with that error, once
 *               stop           SIGSTOP (the test resumes it with SIGCONT),
 *                              then the call is made
 *   ORVANE_FAULT_MARK=PATH     created when the fault fires, holding the
 *                              name of the call it hit
 *   ORVANE_FAULT_CALL=NAME     count only the calls whose name begins so
 *   ORVANE_FAULT_COUNT=PATH    written at a normal exit: how many calls were
 *                              counted (ORVANE_FAULT may then be "none"), so
 *                              that a test can choose its steps from a run
 * Calls that stdio makes inside the C library do not pass through here; the
 * host's updates call these functions directly. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long fault_at = -2; /* -2: not read yet, -1: no fault */
static enum { None, Kill, Enospc, Efbig, Stop } fault_kind = None;
static long calls = 0;
static const char *only = NULL;

static void setup(void)
{
    const char *at = getenv("ORVANE_FAULT_AT");
    const char *kind = getenv("ORVANE_FAULT");
    fault_at = at ? atol(at) : -1;
    only = getenv("ORVANE_FAULT_CALL");
    if (!kind)
        fault_at = -1;
    else if (!strcmp(kind, "kill"))
        fault_kind = Kill;
    else if (!strcmp(kind, "enospc"))
        fault_kind = Enospc;
    else if (!strcmp(kind, "efbig"))
        fault_kind = Efbig;
    else if (!strcmp(kind, "stop"))
        fault_kind = Stop;
    else /* "none": count only */
        fault_at = -1;
}

static void mark(const char *name)
{
    const char *path = getenv("ORVANE_FAULT_MARK");
    if (!path)
        return;
    int fd = (int) syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        syscall(SYS_write, fd, name, strlen(name));
        syscall(SYS_close, fd);
    }
}

/* Nonzero when the call is to fail (errno set); zero when it is to be made. */
static int hit(const char *name)
{
    if (fault_at == -2)
        setup();
    if (only && strncmp(name, only, strlen(only)) != 0)
        return 0;
    long n = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
    if (fault_at < 1 || n != fault_at)
        return 0;
    mark(name);
    switch (fault_kind) {
    case Kill:
        raise(SIGKILL);
        break;
    case Stop:
        raise(SIGSTOP);
        return 0;
    case Enospc:
        errno = ENOSPC;
        return 1;
    case Efbig:
        errno = EFBIG;
        return 1;
    case None:
        break;
    }
    return 0;
}

#define SHIM(ret, name, params, args)                                     \
    __attribute__((visibility("default"))) ret name params                 \
    {                                                                      \
        static ret(*real) params;                                          \
        if (!real)                                                         \
            *(void **) &real = dlsym(RTLD_NEXT, #name);                    \
        if (hit(#name))                                                    \
            return -1;                                                     \
        return real args;                                                  \
    }

SHIM(ssize_t, write, (int fd, const void *buf, size_t n), (fd, buf, n))
SHIM(ssize_t, writev, (int fd, const struct iovec *iov, int cnt), (fd, iov, cnt))
SHIM(ssize_t, pwrite, (int fd, const void *buf, size_t n, off_t at), (fd, buf, n, at))
SHIM(ssize_t, pwrite64, (int fd, const void *buf, size_t n, off64_t at), (fd, buf, n, at))
SHIM(int, ftruncate, (int fd, off_t length), (fd, length))
SHIM(int, ftruncate64, (int fd, off64_t length), (fd, length))
SHIM(int, fsync, (int fd), (fd))
SHIM(int, fdatasync, (int fd), (fd))
SHIM(int, rename, (const char *from, const char *to), (from, to))
SHIM(int, renameat, (int fd1, const char *from, int fd2, const char *to), (fd1, from, fd2, to))
SHIM(int, renameat2, (int fd1, const char *from, int fd2, const char *to, unsigned flags),
     (fd1, from, fd2, to, flags))
SHIM(int, unlink, (const char *path), (path))
SHIM(int, unlinkat, (int fd, const char *path, int flags), (fd, path, flags))
SHIM(int, link, (const char *from, const char *to), (from, to))
SHIM(int, linkat, (int fd1, const char *from, int fd2, const char *to, int flags), (fd1, from, fd2, to, flags))

__attribute__((destructor)) static void report_count(void)
{
    const char *path = getenv("ORVANE_FAULT_COUNT");
    if (!path)
        return;
    char text[32];
    int len = snprintf(text, sizeof text, "%ld\n", __atomic_load_n(&calls, __ATOMIC_SEQ_CST));
    int fd = (int) syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        syscall(SYS_write, fd, text, (size_t) len);
        syscall(SYS_close, fd);
    }
}
