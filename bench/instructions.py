#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Instructions per stereo sample of `decode`, counted by valgrind's
cachegrind (which needs no hardware counters), held against the figures in
bench/instructions.txt: the check fails when one has risen by more than 5%.
scripts/bench_instructions.sh builds the programs and runs this.

    instructions.py BIN WORK [--update]

A decode's instructions are those of the whole program on a long and a
short clip of the same music; their difference over the difference of
their blocks is the decode's own, without the program's start, which is
given apart. Valgrind runs no AVX-512, and the kernels are held to those of
AVX2 (TAVREL_CPU_SETS), so that every machine with AVX2 counts the same
code; one without AVX2 is not counted."""
import concurrent.futures
import os
import re
import subprocess
import sys

bin_dir, work = sys.argv[1:3]
update = "--update" in sys.argv[3:]
baseline_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "instructions.txt")
host = os.path.join(bin_dir, "orvane-host")
apegen = os.path.join(bin_dir, "apegen")
SETS = "sse2,pclmul,avx2"
LONG, SHORT = 10, 2  # seconds of music
RISE = 1.05
CASES = [(version, level) for version in ("3990", "3970") for level in ("1000", "2000", "3000", "4000", "5000")]


def cpu_has_avx2():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return "avx2" in line.split()
    return False


def clip(version, level, seconds):
    path = os.path.join(work, "count-%s-%s-%ss.ape" % (version, level, seconds))
    if not os.path.exists(path):
        subprocess.run([apegen, "--signal", "music", "--seconds", str(seconds), "--version", version, "--level",
                        level, "-o", path], check=True, stdout=subprocess.DEVNULL)
    return path


def count(path):
    """Instructions of `decode -j 1` of path, the whole program."""
    out = path + ".wav"
    env = dict(os.environ, TAVREL_CPU_SETS=SETS)
    r = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null", host,
                        "decode", "-f", "-j", "1", path, "-o", out], env=env, capture_output=True, text=True)
    m = re.search(r"I\s+refs:\s+([\d,]+)", r.stderr)
    if r.returncode != 0 or not m:
        raise SystemExit("cachegrind failed on %s:\n%s" % (path, r.stderr[-2000:]))
    os.remove(out)
    return int(m.group(1).replace(",", ""))


def blocks(seconds):
    return seconds * 44100


def main():
    if not cpu_has_avx2():
        print("instructions: not counted, this CPU has no AVX2 (the figures are those of the AVX2 kernels)")
        return 0
    os.makedirs(work, exist_ok=True)
    jobs = [(v, l, s) for v, l in CASES for s in (LONG, SHORT)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=int(os.environ.get("JOBS", "6"))) as pool:
        counted = dict(zip(jobs, pool.map(lambda j: count(clip(*j)), jobs)))
    baseline = {}
    if os.path.exists(baseline_path):
        for line in open(baseline_path):
            if line.strip() and not line.startswith("#"):
                v, l, n = line.split()
                baseline[(v, l)] = float(n)
    rows, failed = [], []
    for v, l in CASES:
        per = (counted[(v, l, LONG)] - counted[(v, l, SHORT)]) / (blocks(LONG) - blocks(SHORT))
        start = counted[(v, l, SHORT)] - per * blocks(SHORT)
        base = baseline.get((v, l))
        verdict = "new" if base is None else "%+.1f%%" % (100 * (per / base - 1))
        if base is not None and per > base * RISE:
            failed.append((v, l))
            verdict += " ROSE"
        rows.append((v, l, per, start, base, verdict))
    print("Instructions per stereo sample of decode -j 1 (cachegrind; kernels of %s), start-up apart:" % SETS)
    print()
    print("| version | level | instructions / stereo sample | start-up, millions | recorded | change |")
    print("|---:|---:|---:|---:|---:|---|")
    for v, l, per, start, base, verdict in rows:
        print("| %s | %s | %.1f | %.1f | %s | %s |" % (v, l, per, start / 1e6, "%.1f" % base if base else "-",
                                                       verdict))
    if update:
        with open(baseline_path, "w") as f:
            f.write("# Instructions per stereo sample of decode -j 1 of apegen's music, version and level,\n")
            f.write("# as bench/instructions.py counts them; written by scripts/bench_instructions.sh --update.\n")
            for v, l, per, _, _, _ in rows:
                f.write("%s %s %.1f\n" % (v, l, per))
        print()
        print("Recorded in %s." % baseline_path)
        return 0
    if failed:
        print()
        print("FAILED: more than %d%% above the recorded figure: %s" %
              (round(100 * (RISE - 1)), ", ".join("%s level %s" % c for c in failed)))
        return 1
    print()
    if not baseline:
        print("No figures recorded yet (bench/instructions.txt): nothing to hold these against.")
        return 1
    print("Within %d%% of the recorded figures." % round(100 * (RISE - 1)))
    return 0


sys.exit(main())
