#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Decoding on many threads, and the start-up of a decode: the measuring
half of scripts/bench_jobs.sh, which builds the programs and the files.

    bench_jobs.py BIN WORK RUNS SECONDS [BEFORE_BIN]

-j: wall and CPU seconds (user + system) of `decode -j N FILE -o -` for N =
1, 4, 8 on a SECONDS-long file of every level, the runs of the three (and of
the other build's, when given) taken in turn; the least wall time and the
least CPU time of RUNS runs each, and the output checked against the PCM
apegen encoded. Start-up: `decode` of a one-second file beside `flac -d` of
the same PCM, in turn, the least and the median of 5 * RUNS runs each.
The machine is shared: the load average is printed before and after."""
import os
import shutil
import statistics
import subprocess
import sys
import time

bin_dir, work, runs, seconds = sys.argv[1:5]
before = sys.argv[5] if len(sys.argv) > 5 else ""
runs, seconds = int(runs), int(seconds)
host = os.path.join(bin_dir, "orvane-host")
measured = os.path.join(bin_dir, "run-measured")
report = os.path.join(work, "jobs.rss")
LEVELS = ("1000", "2000", "3000", "4000", "5000")
JOBS = (1, 4, 8)


def run_once(cmd, stdout=subprocess.DEVNULL):
    """Wall seconds and CPU seconds (user + system) of one run; the CPU time
    is the kernel's account of the finished program, read by run-measured."""
    start = time.monotonic()
    p = subprocess.Popen([measured, report, "--", shutil.which(cmd[0]) or cmd[0]] + cmd[1:],
                         stdout=stdout, stderr=subprocess.DEVNULL)
    _, status, _ = os.wait4(p.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: " + " ".join(cmd))
    with open(report) as f:
        _, cpu_us = (int(v) for v in f.read().split())
    return elapsed, cpu_us / 1e6


def pcm_of(wav):
    with open(wav, "rb") as f:
        return f.read()[44:]


def decoded_pcm(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        raise SystemExit("failed: " + " ".join(cmd))
    return r.stdout[44:]


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def cpu_name():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "?"


print("Decoding on many threads (`decode -j N FILE -o -` to /dev/null) and start-up")
print("CPU: %s; %d processors; load average %s before" % (cpu_name(), os.cpu_count(), load()))
print()
print("-j, %d-s apegen music files: least wall seconds and least CPU seconds (user + system) of %d runs, "
      "in turn; × = -j 1 wall over -j N wall; extra CPU = -j N CPU over -j 1 CPU, less 1." % (seconds, runs))
cols = ["| level | frames | -j 1 wall | -j 1 CPU"]
for n in JOBS[1:]:
    cols.append("-j %d wall | ×  | extra CPU" % n)
if before:
    cols.append("before: -j 1 | -j 4 (×) | -j 8 (×) | -j 8 extra CPU")
print(" | ".join(cols) + " |")
print("|---:|---:|---:|---:|" + "---:|---:|---:|" * (len(JOBS) - 1) + ("---:|---:|---:|---:|" if before else ""))
identical = True
for level in LEVELS:
    ape = os.path.join(work, "music-%ds-%s.ape" % (seconds, level))
    want = pcm_of(os.path.join(work, "music-%ds-%s.wav" % (seconds, level)))
    cmds = [[host, "decode", "-s", "-j", str(n), ape, "-o", "-"] for n in JOBS]
    if before:
        cmds += [[os.path.join(before, "orvane-host"), "decode", "-s", "-j", str(n), ape, "-o", "-"] for n in JOBS]
    for cmd in cmds[:len(JOBS)]:
        identical = identical and decoded_pcm(cmd) == want
    got = [[] for _ in cmds]
    for _ in range(runs):
        for i, cmd in enumerate(cmds):
            got[i].append(run_once(cmd))
    wall = [min(w for w, _ in g) for g in got]
    cpu = [min(c for _, c in g) for g in got]
    info = subprocess.run([host, "inspect", ape], capture_output=True, text=True).stdout
    frames = next((l.split()[1] for l in info.splitlines() if l.split()[:1] == ["totalframes"]), "?")
    row = ["| %s | %s | %.3f | %.3f" % (level, frames, wall[0], cpu[0])]
    for k in range(1, len(JOBS)):
        row.append("%.3f | %.2f | %+.0f%%" % (wall[k], wall[0] / wall[k], 100 * (cpu[k] / cpu[0] - 1)))
    if before:
        b = len(JOBS)
        row.append("%.3f | %.3f (%.2f) | %.3f (%.2f) | %+.0f%%" % (
            wall[b], wall[b + 1], wall[b] / wall[b + 1], wall[b + 2], wall[b] / wall[b + 2],
            100 * (cpu[b + 2] / cpu[b] - 1)))
    print(" | ".join(row) + " |")
print("Output of every -j identical to the PCM apegen encoded: %s." % ("yes" if identical else "NO"))
print()

one = os.path.join(work, "music-1s.ape")
flac = os.path.join(work, "music-1s.flac")
if not os.path.exists(flac):
    subprocess.run(["flac", "-8", "-s", "-f", "-o", flac, os.path.join(work, "music-1s.wav")], check=True)
starts = [[host, "decode", "-s", one, "-o", "-"], ["flac", "-d", "-s", "-c", flac]]
names = ["decode", "flac -d"]
if before:
    starts.append([os.path.join(before, "orvane-host"), "decode", "-s", one, "-o", "-"])
    names.append("before: decode")
got = [[] for _ in starts]
for _ in range(5 * runs):
    for i, cmd in enumerate(starts):
        got[i].append(run_once(cmd)[0])
print("Start-up: one second of audio to /dev/null, wall milliseconds, least / median of %d runs in turn:" % (5 * runs))
for name, g in zip(names, got):
    print("  %-15s %6.2f / %6.2f  (%.2f× flac's least)" % (name, 1e3 * min(g), 1e3 * statistics.median(g),
                                                         min(g) / min(got[1])))
libs = subprocess.run(["ldd", host], capture_output=True, text=True).stdout
plug = os.path.join(bin_dir, "tavrel.so")
plibs = subprocess.run(["ldd", plug], capture_output=True, text=True).stdout if os.path.exists(plug) else ""
print("  shared objects orvane-host needs: %d (GTK among them: %s); the plug-in: %d (GTK: %s)" % (
    len(libs.splitlines()), "yes" if "gtk" in libs else "no", len(plibs.splitlines()),
    "yes" if "gtk" in plibs else "no"))
print("Load average after: %s" % load())
