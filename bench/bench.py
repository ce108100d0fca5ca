#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The decoding benchmark's measurements and tables; scripts/bench.sh builds
the programs and the files and runs this.

    bench.py BIN WORK RUNS SECONDS_LONG SECONDS_CG [BEFORE_BIN]

Every speed is also given as a ratio to Debian's `flac -d` of the same PCM
(after `flac -8`), timed in turn with the decoder's runs: the machines this
runs on differ from one run to the next, and the ratio is what compares."""
import hashlib
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

bin_dir, work, runs, seconds_long, seconds_cg = sys.argv[1:6]
before = sys.argv[6] if len(sys.argv) > 6 else ""
runs = int(runs)
seconds_long, seconds_cg = int(seconds_long), int(seconds_cg)
host = os.path.join(bin_dir, "orvane-host")
apegen = os.path.join(bin_dir, "apegen")
before_host = os.path.join(before, "orvane-host") if before else None
out = os.path.join(work, "out.wav")
real_dir = os.path.join("..", "shared", "fixtures", "real")
LEVELS = ("1000", "2000", "3000", "4000", "5000")


def wav_info(path):
    with open(path, "rb") as f:
        h = f.read(44)
    channels = h[22] | h[23] << 8
    rate = int.from_bytes(h[24:28], "little")
    data = int.from_bytes(h[40:44], "little")
    return channels, rate, data // (2 * channels)


def wav_write(path, channels, rate, pcm):
    header = (b"RIFF" + (36 + len(pcm)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little") +
              (1).to_bytes(2, "little") + channels.to_bytes(2, "little") + rate.to_bytes(4, "little") +
              (rate * channels * 2).to_bytes(4, "little") + (channels * 2).to_bytes(2, "little") +
              (16).to_bytes(2, "little") + b"data" + len(pcm).to_bytes(4, "little"))
    with open(path, "wb") as f:
        f.write(header + pcm)


measured = os.path.join(bin_dir, "run-measured")
report = out + ".rss"


def run_once(cmd):
    """Wall seconds, CPU seconds (user + system) and peak resident MiB of
    one run, from the kernel's accounting of the finished program (to the
    microsecond). The program runs under run-measured, which reports both
    for its child: a program started from here would count this
    interpreter's memory in its peak (the kernel carries the peak over
    fork and exec)."""
    start = time.monotonic()
    p = subprocess.Popen([measured, report, "--", shutil.which(cmd[0]) or cmd[0]] + cmd[1:],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, _ = os.wait4(p.pid, 0)
    elapsed = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise SystemExit("failed: " + " ".join(cmd))
    with open(report) as f:
        kib, cpu_us = (int(v) for v in f.read().split())
    return elapsed, cpu_us / 1e6, kib / 1024


def in_turn(cmds):
    """For each command, the least CPU seconds and the median peak MiB of
    RUNS runs, the commands' runs taken in turn, so that a slower spell of
    this shared machine falls on all alike. The least, as other programs on
    the machine (other processors' work on the same cores and caches) only
    ever slow a run down. The last command's output is left."""
    got = [[] for _ in cmds]
    for _ in range(runs):
        for i, cmd in enumerate(cmds):
            got[i].append(run_once(cmd))
    return [(min(g[1] for g in r), statistics.median(g[2] for g in r)) for r in got]


def wall(cmd):
    return min(run_once(cmd)[0] for _ in range(runs))


def instructions(cmd):
    """Instructions of the whole program under callgrind."""
    cg = out + ".cg"
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + cg] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        raise SystemExit("callgrind failed: " + " ".join(cmd) + "\n" + r.stderr[-2000:])
    os.remove(cg)
    return int(m.group(1))


def same_pcm(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read()[44:] == y.read()[44:]


flac_files = {}


def flac_of(wav):
    """flac -d of the PCM of wav, encoded once by flac -8 (files of the
    same PCM share it)."""
    with open(wav, "rb") as f:
        digest = hashlib.sha256(f.read()[44:]).hexdigest()
    if digest not in flac_files:
        fl = os.path.join(work, "pcm-%s.flac" % digest[:16])
        if not os.path.exists(fl):
            subprocess.run(["flac", "-8", "-s", "-f", "-o", fl, wav], check=True)
        flac_files[digest] = fl
    return ["flac", "-d", "-s", "-f", "-o", out, flac_files[digest]]


# The other build's decode, on one thread where it has the choice.
before_decode = None
if before_host:
    usage = subprocess.run([before_host, "decode", "--help"], capture_output=True, text=True)
    before_decode = [before_host, "decode"] + (["-j", "1"] if "-j" in usage.stdout + usage.stderr else []) \
        + (["-f"] if "--force" in usage.stdout + usage.stderr else [])


def real_music():
    """The PCM of the real stereo files (each distinct audio once, at the
    rate of the first, silent ones left out), one after the other and looped, as WAV files of
    SECONDS_LONG and SECONDS_CG; None where the folder or such files are
    absent."""
    if not os.path.isdir(real_dir):
        return None
    seen, pieces, rate = set(), [], None
    for name in sorted(os.listdir(real_dir)):
        if not name.endswith(".ape"):
            continue
        got = os.path.join(work, "real-piece.wav")
        if subprocess.run([host, "decode", "-f", "-j", "1", os.path.join(real_dir, name), "-o", got],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            continue
        ch, r, blocks = wav_info(got)
        pcm = open(got, "rb").read()[44:]
        digest = hashlib.sha256(pcm).digest()
        if ch != 2 or blocks == 0 or digest in seen or (rate and r != rate) or not pcm.strip(b"\0"):
            continue
        seen.add(digest)
        rate = rate or r
        pieces.append((name, pcm))
    if not pieces:
        return None
    loop = b"".join(p for _, p in pieces)
    made = {}
    for secs in (seconds_long, seconds_cg):
        need = secs * rate * 4
        pcm = (loop * (need // len(loop) + 1))[:need]
        path = os.path.join(work, "real-%ss.wav" % secs)
        if not os.path.exists(path):
            wav_write(path, 2, rate, pcm)
        made[secs] = path
    return made, [n for n, _ in pieces], sum(len(p) for _, p in pieces) / (4 * rate)


def real_ape(wav, level):
    ape = wav[:-4] + "-%s.ape" % level
    if not os.path.exists(ape):
        subprocess.run([apegen, "--wav", wav, "--version", "3990", "--level", level, "-o", ape], check=True,
                       stdout=subprocess.DEVNULL)
    return ape


rows = []
checked = True


def cpu_flags():
    for line in open("/proc/cpuinfo"):
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


# Where the CPU has AVX-512, the decoder's own runs again held to the AVX2
# kernels (TAVREL_CPU_SETS), in turn with the rest: the targets are set for
# machines of either kind.
AVX2_SETS = "sse2,pclmul,avx2"
avx512 = "avx512f" in cpu_flags()


def measure(name, ape, clip, pcm_wav, clip_wav):
    """One row: this decoder (and the other build's) beside flac -d of the
    same PCM, their runs in turn."""
    global checked
    ch, rate, blocks = wav_info(pcm_wav)
    secs = blocks / rate
    cmd = [host, "decode", "-f", "-j", "1", ape, "-o", out]
    cmds = [flac_of(pcm_wav)] + ([before_decode + [ape, "-o", out]] if before_host else []) + \
        ([["env", "TAVREL_CPU_SETS=" + AVX2_SETS] + cmd] if avx512 else []) + [cmd]
    timed = in_turn(cmds)
    flac_cpu, (cpu, peak) = timed[0][0], timed[-1]
    avx2_of_flac = flac_cpu / max(timed[-2][0], 0.01) if avx512 else None
    checked = checked and same_pcm(out, pcm_wav)
    peak_default = in_turn([[host, "decode", "-f", ape, "-o", out]])[0][1]
    cch, _, cblocks = wav_info(clip_wav)
    ipsc = instructions([host, "decode", "-f", "-j", "1", clip, "-o", out]) / cblocks
    old = None
    if before_host:
        old_ipsc = instructions(before_decode + [clip, "-o", out]) / cblocks
        old = (secs / max(timed[1][0], 0.01), flac_cpu / max(timed[1][0], 0.01), old_ipsc)
    rows.append((name, secs / max(cpu, 0.01), flac_cpu / max(cpu, 0.01), ipsc, peak, peak_default, old,
                 secs / max(flac_cpu, 0.01), avx2_of_flac))


# Monkey's Audio files made by apegen from its music-like signal.
for scheme in ("3990", "3970"):
    for level in LEVELS:
        base = os.path.join(work, "music-%ss-%s-%s" % (seconds_long, scheme, level))
        clip = os.path.join(work, "music-%ss-%s-%s" % (seconds_cg, scheme, level))
        measure("music %s s, level %s, %s scheme" % (seconds_long, level, "3980" if scheme == "3990" else "3970"),
                base + ".ape", clip + ".ape", base + ".wav", clip + ".wav")

# The real stereo files' music, looped, made by apegen at every level.
real = real_music()
if real:
    made, sources, loop_seconds = real
    for level in LEVELS:
        measure("real music %s s, level %s, 3980 scheme" % (seconds_long, level), real_ape(made[seconds_long], level),
                real_ape(made[seconds_cg], level), made[seconds_long], made[seconds_cg])

# The real files themselves. They last seconds, which the start of the
# program would swamp: speed and instructions are those of verify given the
# file again and again, some 60 (under callgrind 10) seconds of audio in all;
# the peak is that of one decode.
real_rows = []
if os.path.isdir(real_dir):
    for name in sorted(os.listdir(real_dir)):
        path = os.path.join(real_dir, name)
        if not name.endswith(".ape"):
            continue
        if subprocess.run([host, "decode", "-f", "-j", "1", path, "-o", out], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            continue
        ch, rate, blocks = wav_info(out)
        if blocks == 0:
            continue
        peak = in_turn([[host, "decode", "-f", "-j", "1", path, "-o", out]])[0][1]
        secs = blocks / rate
        times = -(-60 // secs)
        cpu = in_turn([[host, "verify", "-j", "1"] + [path] * int(times)])[0][0]
        times_cg = -(-10 // secs)
        ipsc = instructions([host, "verify", "-j", "1"] + [path] * int(times_cg)) / (blocks * ch * times_cg)
        real_rows.append((name, secs, secs * times / max(cpu, 0.01), ipsc, peak))

# Frames side by side: verify of the long level-5000 file.
v5000 = os.path.join(work, "music-%ss-3990-5000.ape" % seconds_long)
v_one = wall([host, "verify", "-j", "1", v5000])
v_four = wall([host, "verify", "-j", "4", v5000])
v_all = wall([host, "verify", v5000])
frames = subprocess.run([host, "verify", "-j", "1", v5000], capture_output=True, text=True).stdout.strip()

# decode -j 1, 4 and 8 of the long files of every level (3980 scheme): wall
# and CPU seconds, the runs in turn. Where the machine has fewer processors
# than jobs, the jobs share them and the figure says nothing of scaling: it
# is not measured.
JOBS = (1, 4, 8)
procs = os.cpu_count() or 1
jobs_rows = []
for level in LEVELS:
    ape = os.path.join(work, "music-%ss-3990-%s.ape" % (seconds_long, level))
    counts = [j for j in JOBS if j <= procs]
    cmds = [[host, "decode", "-f", "-j", str(j), ape, "-o", out] for j in counts]
    got = [[] for _ in cmds]
    for _ in range(runs):
        for i, c in enumerate(cmds):
            got[i].append(run_once(c))
    best = {j: (min(g[0] for g in r), min(g[1] for g in r)) for j, r in zip(counts, got)}
    jobs_rows.append((level, best))

# Start-up: decode of a one-second file against flac -d of the same PCM,
# wall seconds, the least of three times RUNS runs in turn.
short = os.path.join(work, "music-1s-3990-2000")
if not os.path.exists(short + ".ape"):
    subprocess.run([apegen, "--signal", "music", "--seconds", "1", "--version", "3990", "--level", "2000", "-o",
                    short + ".ape", "--pcm-out", short + ".wav"], check=True, stdout=subprocess.DEVNULL)
start_cmds = [flac_of(short + ".wav"), [host, "decode", "-f", "-j", "1", short + ".ape", "-o", out]]
start_got = [[], []]
for _ in range(3 * runs):
    for i, c in enumerate(start_cmds):
        start_got[i].append(run_once(c))
start_flac, start_decode = (min(g[0] for g in r) for r in start_got)


# The whole conversion to FLAC (decode, encode at level 5, the file read back
# and held against what was decoded) of the 3-minute level-2000 file, one
# core, against decode plus `flac -5` of the same audio; runs in turn.
conv_src = os.path.join(work, "music-%ss-3990-2000" % seconds_long)
conv_dir = os.path.join(work, "converted")
os.makedirs(conv_dir, exist_ok=True)
(conv_t, _), (dec_t, _), (enc_t, _) = in_turn([
    [host, "convert", "-j", "1", "-f", "-o", conv_dir, conv_src + ".ape"],
    [host, "decode", "-f", "-j", "1", conv_src + ".ape", "-o", out],
    ["flac", "-5", "-s", "-f", "-o", out + ".flac", conv_src + ".wav"]])
os.remove(out + ".flac")
conv_flac = os.path.join(conv_dir, os.path.basename(conv_src) + ".flac")
conv_ok = subprocess.run(["flac", "-t", "-s", conv_flac]).returncode == 0


def walls_in_turn(cmds):
    """For each command, the least wall seconds of RUNS runs, the commands'
    runs taken in turn."""
    got = [[] for _ in cmds]
    for _ in range(runs):
        for i, cmd in enumerate(cmds):
            got[i].append(run_once(cmd)[0])
    return [min(g) for g in got]


# Loudness: gain -n (it measures, and writes nothing: the files have no
# values) of each 3990 file beside decode -o /dev/null of it, on one core
# (CPU seconds) and with the default -j (wall seconds), their runs in turn;
# and the five files in one gain run, measured side by side.
gain_files = [os.path.join(work, "music-%ss-3990-%s.ape" % (seconds_long, l)) for l in LEVELS]
gain_cmd = lambda jobs, f: [host, "gain", "-n", "-q"] + jobs + [f]
null_cmd = lambda jobs, f: [host, "decode", "-f"] + jobs + [f, "-o", os.devnull]
one_core = in_turn([gain_cmd(["-j", "1"], f) for f in gain_files] + [null_cmd(["-j", "1"], f) for f in gain_files])
gain_one = sum(t for t, _ in one_core[:len(gain_files)])
null_one = sum(t for t, _ in one_core[len(gain_files):])
walls = walls_in_turn([gain_cmd([], f) for f in gain_files] + [null_cmd([], f) for f in gain_files] +
                      [[host, "gain", "-n", "-q"] + gain_files])
gain_all = sum(walls[:len(gain_files)])
null_all = sum(walls[len(gain_files):2 * len(gain_files)])
gain_together = walls[-1]


def cpu_name():
    info = {}
    for line in open("/proc/cpuinfo"):
        if ":" in line:
            k, v = line.split(":", 1)
            info.setdefault(k.strip(), v.strip())
    flags = set(info.get("flags", "").split())
    sets = [s for s, f in (("AVX2", "avx2"), ("AVX-512 F", "avx512f"), ("BW", "avx512bw"), ("VL", "avx512vl"),
                           ("VNNI", "avx512_vnni")) if f in flags]
    return "%s (family %s, model %s; %s)" % (info.get("model name", "?"), info.get("cpu family", "?"),
                                             info.get("model", "?"), ", ".join(sets) or "no AVX2")


kernels = subprocess.run([os.path.join(bin_dir, "bench_kernels"), "--benchmark_list_tests"], capture_output=True,
                         text=True).stdout
filter_sets = sorted(set(re.findall(r"^filter/([a-z0-9]+)/", kernels, re.M)), key=kernels.index)
mem_gib = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
gxx = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
load = open("/proc/loadavg").read().split()[:3]
print("CPU: %s" % cpu_name())
print("Machine: %d processors, %.0f GiB; %s; %s; load average %s when the tables were done" %
      (os.cpu_count(), mem_gib, platform.platform(), gxx, " ".join(load)))
print("Filter variants this CPU runs: %s." % ", ".join(filter_sets))
print("Build: RelWithDebInfo (-O2 -g; the frame decoder unit at -O3 -fno-tree-loop-vectorize, its vector units at -O3).")
print("Best of %d runs; speed = seconds of audio per CPU second (user + system) of `decode -j 1`," % runs)
print("output written to a WAV file; of flac = that speed over the speed of `flac -d` (after `flac -8`) of the")
print("same PCM, their runs in turn; instructions = whole program under callgrind, on %s s of the same" % seconds_cg)
print("audio, per stereo sample (block); peak = maximum resident set size of one decode.")
if avx512:
    print("of flac, AVX2 kernels: the same with TAVREL_CPU_SETS=%s (the filters of an AVX2-only CPU)." % AVX2_SETS)
print("PCM of every apegen file checked against what apegen encoded: %s." % ("identical" if checked else "DIFFERENT"))
if real:
    print("Real music: the PCM of %s (%.2f s), looped." % (" and ".join(sources), loop_seconds))
print()
head = "| file | × real time | of flac |"
rule = "|---|---:|---:|"
if avx512:
    head += " of flac, AVX2 kernels |"
    rule += "---:|"
head += " instructions / stereo sample | peak MiB (-j 1) | peak MiB (default -j) |"
rule += "---:|---:|---:|"
if before_host:
    head += " before: × real time | before: of flac | before: instructions |"
    rule += "---:|---:|---:|"
head += " flac -d: × real time |"
rule += "---:|"
print(head)
print(rule)
for name, speed, of_flac, ipsc, peak, peak_default, old, flac_speed, avx2_of_flac in rows:
    line = "| %s | %.0f | %.2f |" % (name, speed, of_flac)
    if avx512:
        line += " %.2f |" % avx2_of_flac
    line += " %.0f | %.1f | %.1f |" % (ipsc, peak, peak_default)
    if before_host:
        line += " %.0f | %.2f | %.0f |" % old
    line += " %.0f |" % flac_speed
    print(line)
if real_rows:
    print()
    print("Real files (../shared/fixtures/real): speed and instructions of verify given the file again and")
    print("again (some 60 s of audio; 10 s under callgrind), peak of one decode:")
    print()
    print("| file | seconds of audio | × real time | instructions / sample / channel | peak MiB |")
    print("|---|---:|---:|---:|---:|")
    for name, secs, speed, ipsc, peak in real_rows:
        print("| %s | %.2f | %.0f | %.0f | %.1f |" % (name, secs, speed, ipsc, peak))
print()
print("verify of the %s-s level-5000 file (%s), wall seconds: -j 1 %.2f, -j 4 %.2f (%.1f× faster), "
      "default -j (%d) %.2f (%.1f×)" % (seconds_long, frames.split(": ", 1)[1], v_one, v_four,
                                       v_one / max(v_four, 0.01), os.cpu_count(), v_all, v_one / max(v_all, 0.01)))
print()
print("decode -j N of the %s-s files (3980 scheme), wall seconds, the least of %d runs in turn; × = -j 1's wall" %
      (seconds_long, runs))
print("time over -j N's; extra CPU = -j N's CPU seconds (user + system) over -j 1's, less 1. This machine has %d "
      "processors%s." % (procs, "" if procs >= 8 else "; -j counts above that share them and are not measured"))
print()
print("| level | " + " | ".join("-j %d wall" % j for j in JOBS) + " | " +
      " | ".join("-j %d ×, extra CPU" % j for j in JOBS[1:]) + " |")
print("|---:|" + "---:|" * (2 * len(JOBS) - 1))
for level, best in jobs_rows:
    cells = ["%.3f" % best[j][0] if j in best else "not measured" for j in JOBS]
    for j in JOBS[1:]:
        if j in best:
            cells.append("%.1f×, %+.0f%%" % (best[1][0] / max(best[j][0], 1e-3),
                                              100 * (best[j][1] / max(best[1][1], 1e-3) - 1)))
        else:
            cells.append("not measured")
    print("| %s | %s |" % (level, " | ".join(cells)))
print()
print("Start-up: decode -j 1 of a one-second file (level 2000) %.1f ms wall, flac -d of the same PCM %.1f ms: "
      "%.1f× flac's (the least of %d runs in turn)" % (1000 * start_decode, 1000 * start_flac,
                                                       start_decode / max(start_flac, 1e-4), 3 * runs))
print()
print("convert -j 1 of the %s-s level-2000 file to FLAC (level 5, read back and checked), CPU seconds:"
      % seconds_long)
print("%.2f; decode -j 1 %.2f + flac -5 of its WAV %.2f = %.2f; convert / (decode + flac -5) = %.2f "
      "(bound: 2); flac -t on the result: %s" % (conv_t, dec_t, enc_t, dec_t + enc_t,
                                                 conv_t / max(dec_t + enc_t, 0.01), "OK" if conv_ok else "FAILED"))
print()
print("gain -n of the %s-s 3990 files (levels 1000 to 5000; libebur128, sample peak), one at a time, against"
      % seconds_long)
print("decode -o /dev/null of each: one core (-j 1), CPU seconds %.2f against %.2f, %.2f × its speed;"
      % (gain_one, null_one, null_one / max(gain_one, 0.01)))
print("default -j, wall seconds %.2f against %.2f, %.2f ×; the five in one gain run %.2f, %.2f × (bound: 0.85)"
      % (gain_all, null_all, null_all / max(gain_all, 0.01), gain_together, null_all / max(gain_together, 0.01)))
os.remove(out)
