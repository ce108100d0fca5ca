// SPDX-License-Identifier: BSD-2-Clause
// run-measured: runs a program and reports its peak resident memory.
//
//   run-measured REPORT [--as BYTES] [--fsize BYTES] -- PROGRAM [ARGS...]
//
// The program runs as a child of this small process, so that the peak it
// reports is the program's own: a child started straight from a large test
// process would begin its count with that process's memory. With --as its
// address space is limited to BYTES, with --fsize the files it writes (a
// write past the limit fails, and raises SIGXFSZ). When this process dies,
// the program is
// killed too. Writes the peak, in KiB, to REPORT, and on the next line the
// program's CPU time (user + system) in microseconds; exits with the
// program's status, or 128 + the signal that ended it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: run-measured REPORT [--as BYTES] [--fsize BYTES] -- PROGRAM [ARGS...]\n");
        return 125;
    }
    const char *report = argv[1];
    unsigned long long as = 0, fsize = 0;
    int i = 2;
    for (;;) {
        if (i + 1 < argc && strcmp(argv[i], "--as") == 0)
            as = strtoull(argv[i + 1], nullptr, 10);
        else if (i + 1 < argc && strcmp(argv[i], "--fsize") == 0)
            fsize = strtoull(argv[i + 1], nullptr, 10);
        else
            break;
        i += 2;
    }
    if (i >= argc || strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
        fprintf(stderr, "run-measured: no program given\n");
        return 125;
    }
    char **program = argv + i + 1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("run-measured: fork");
        return 125;
    }
    if (pid == 0) {
        // One thread here: these calls are safe after the fork.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(125);
        // In 64 bits on every target: a 32-bit limit would wrap.
        if (as > 0) {
            struct rlimit64 l = {(rlim64_t) as, (rlim64_t) as};
            if (setrlimit64(RLIMIT_AS, &l) != 0)
                _exit(125);
        }
        if (fsize > 0) {
            struct rlimit64 l = {(rlim64_t) fsize, (rlim64_t) fsize};
            if (setrlimit64(RLIMIT_FSIZE, &l) != 0)
                _exit(125);
        }
        execv(program[0], program);
        _exit(127);
    }
    int status = 0;
    struct rusage use;
    memset(&use, 0, sizeof use);
    while (wait4(pid, &status, 0, &use) < 0) {
        if (errno != EINTR) {
            perror("run-measured: wait4");
            return 125;
        }
    }
    if (FILE *f = fopen(report, "w")) {
        const long long cpu_us = (long long) (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000000 +
                                 use.ru_utime.tv_usec + use.ru_stime.tv_usec;
        fprintf(f, "%ld\n%lld\n", use.ru_maxrss, cpu_us);
        fclose(f);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
