/* SPDX-License-Identifier: BSD-2-Clause */
/* Preloaded into a program under test (LD_PRELOAD), this makes every opening
 * of a file whose path contains ORVANE_EMFILE_PATH fail with EMFILE, as when
 * the process has no descriptor left: fopen, open and openat with their
 * 64-bit names. Everything else opens as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Decides by plain substring match on the path as the caller wrote it, so "data/a.ape" is refused
   when the variable holds "a.ape". The variable is read anew at each opening. Unset or empty means
   nothing is refused: without the test for empty, strstr would find the empty string in every
   path. */
static int refused(const char *path)
{
    const char *part = getenv("ORVANE_EMFILE_PATH");
    if (!part || !*part || !path || !strstr(path, part))
        return 0;
    /* Set only on refusal; the wrappers return NULL or -1 straight after, so the program sees this
       value. */
    errno = EMFILE;
    return 1;
}

/* RTLD_NEXT finds the definition after this library in the search order; calling the name directly
   would re-enter the wrapper for ever. */
#define FOPEN(name)                                                              \
    __attribute__((visibility("default"))) FILE *name(const char *path, const char *mode) \
    {                                                                            \
        static FILE *(*real)(const char *, const char *);                        \
        if (!real)                                                               \
            *(void **) &real = dlsym(RTLD_NEXT, #name);                          \
        return refused(path) ? NULL : real(path, mode);                          \
    }

/* The third argument exists only for calls that create a file, hence the look at flags before
   va_arg. A plain O_RDONLY open passes on mode 0, which goes unused. A refused O_CREAT never
   reaches the real function, so no file appears. */
#define OPEN(name)                                                               \
    __attribute__((visibility("default"))) int name(const char *path, int flags, ...) \
    {                                                                            \
        static int (*real)(const char *, int, ...);                              \
        if (!real)                                                               \
            *(void **) &real = dlsym(RTLD_NEXT, #name);                          \
        va_list ap;                                                              \
        va_start(ap, flags);                                                     \
        int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;        \
        va_end(ap);                                                              \
        return refused(path) ? -1 : real(path, flags, mode);                     \
    }

/* Only path is matched, not the directory behind dir: a relative name under a matching directory
   still opens. */
#define OPENAT(name)                                                             \
    __attribute__((visibility("default"))) int name(int dir, const char *path, int flags, ...) \
    {                                                                            \
        static int (*real)(int, const char *, int, ...);                         \
        if (!real)                                                               \
            *(void **) &real = dlsym(RTLD_NEXT, #name);                          \
        va_list ap;                                                              \
        va_start(ap, flags);                                                     \
        int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;        \
        va_end(ap);                                                              \
        return refused(path) ? -1 : real(dir, path, flags, mode);                \
    }

/* Each expansion has its own real pointer, so the plain and the 64-bit name each forward to their
   own namesake. */
FOPEN(fopen)
FOPEN(fopen64)
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
