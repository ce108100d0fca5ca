#!/usr/bin/env bash
# Measures decoding: speed, instructions and memory per compression level and
# entropy scheme, on three minutes of apegen's music-like stereo signal and on
# the real files in ../shared/fixtures/real when they are there, beside
# Debian's flac on the same audio, and the whole conversion of one file to
# FLAC against decode plus flac -5; then the filter kernels on Google
# Benchmark. Prints the tables on standard output.
#
#   RUNS=N          timed runs per file, the median is shown (default 5)
#   SECONDS_LONG=S  length of the timed files (default 180)
#   SECONDS_CG=S    length of the files counted under callgrind (default 20):
#                   instructions per sample hardly depend on the length, and
#                   callgrind runs some 50 times slower
#   BENCH_DIR=DIR   build and scratch folder (default build-bench)
#   BEFORE=DIR      the bin folder of another build (say, of an older commit):
#                   its decode (on one thread, where it has -j) is measured
#                   on the same files, its runs in turn with these, in
#                   columns beside these
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

runs=${RUNS:-5}
seconds_long=${SECONDS_LONG:-180}
seconds_cg=${SECONDS_CG:-20}
dir=${BENCH_DIR:-build-bench}

bash scripts/build.sh "$dir" -DTAVREL_BENCH=ON -DTAVREL_TESTS=OFF >/dev/null
bin=$dir/bin
work=$dir/bench-files
mkdir -p "$work"

# The files: every level in the 3990 scheme and in the 3970 scheme, the
# PCM beside each for the flac row and for checking the decode.
for v in 3990 3970; do
  for l in 1000 2000 3000 4000 5000; do
    for len in "$seconds_long" "$seconds_cg"; do
      f=$work/music-${len}s-$v-$l
      [ -f "$f.ape" ] || "$bin/apegen" --signal music --seconds "$len" --version "$v" --level "$l" \
        -o "$f.ape" --pcm-out "$f.wav"
    done
  done
done

python3 - "$bin" "$work" "$runs" "$seconds_long" "$seconds_cg" "${BEFORE:-}" <<'EOF'
import os, platform, re, statistics, subprocess, sys

bin_dir, work, runs, seconds_long, seconds_cg, before = sys.argv[1:7]
runs = int(runs)
host = os.path.join(bin_dir, "orvane-host")
before_host = os.path.join(before, "orvane-host") if before else None
out = os.path.join(work, "out.wav")
real_dir = os.path.join("..", "shared", "fixtures", "real")

def wav_info(path):
    with open(path, "rb") as f:
        h = f.read(44)
    channels = h[22] | h[23] << 8
    rate = int.from_bytes(h[24:28], "little")
    data = int.from_bytes(h[40:44], "little")
    return channels, rate, data // (2 * channels)

def run_once(cmd):
    """Wall seconds, CPU seconds (user + system) and peak resident MiB of
    one run, as /usr/bin/time reads them from the kernel's accounting of
    the finished program (measured from here, the peak would include this
    interpreter's)."""
    r = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", out + ".time"] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        raise SystemExit("failed: " + " ".join(cmd))
    e, u, s, m = open(out + ".time").read().split()[-4:]
    return float(e), float(u) + float(s), int(m) / 1024

def timed(cmd):
    """CPU seconds and peak MiB, medians of the runs."""
    got = [run_once(cmd) for _ in range(runs)]
    return statistics.median(g[1] for g in got), statistics.median(g[2] for g in got)

def timed_side_by_side(cmd, other):
    """timed() of two commands, their runs taken in turn, so that a slower
    spell of this shared machine falls on both alike."""
    got, got_other = [], []
    for _ in range(runs):
        got_other.append(run_once(other))
        got.append(run_once(cmd))  # last, so that its output is the one left
    med = lambda g, i: statistics.median(x[i] for x in g)
    return (med(got, 1), med(got, 2)), (med(got_other, 1), med(got_other, 2))

def wall(cmd):
    return statistics.median(run_once(cmd)[0] for _ in range(runs))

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

# The other build's decode, on one thread where it has the choice.
before_decode = None
if before_host:
    usage = subprocess.run([before_host, "decode", "--help"], capture_output=True, text=True)
    before_decode = [before_host, "decode"] + (["-j", "1"] if "-j" in usage.stdout + usage.stderr else []) \
        + (["-f"] if "--force" in usage.stdout + usage.stderr else [])

rows = []
def row(name, seconds_audio, cpu, instr_per, peak, peak_default=None, old=None):
    rows.append((name, seconds_audio / max(cpu, 0.01), instr_per, peak, peak_default, old))

# Monkey's Audio files made by apegen.
checked = True
for scheme in ("3990", "3970"):
    for level in ("1000", "2000", "3000", "4000", "5000"):
        base = os.path.join(work, "music-%ss-%s-%s" % (seconds_long, scheme, level))
        clip = os.path.join(work, "music-%ss-%s-%s" % (seconds_cg, scheme, level))
        ch, rate, blocks = wav_info(base + ".wav")
        cmd = [host, "decode", "-f", "-j", "1", base + ".ape", "-o", out]
        if before_host:
            (cpu, peak), (old_cpu, _) = timed_side_by_side(cmd, before_decode + [base + ".ape", "-o", out])
        else:
            cpu, peak = timed(cmd)
        checked = checked and same_pcm(out, base + ".wav")
        _, peak_default = timed([host, "decode", "-f", base + ".ape", "-o", out])
        cch, _, cblocks = wav_info(clip + ".wav")
        ipsc = instructions([host, "decode", "-f", "-j", "1", clip + ".ape", "-o", out]) / (cblocks * cch)
        old = None
        if before_host:
            old_ipsc = instructions(before_decode + [clip + ".ape", "-o", out]) / (cblocks * cch)
            old = ((blocks / rate) / max(old_cpu, 0.01), old_ipsc)
        row("music %s s, level %s, %s scheme" % (seconds_long, level, "3980" if scheme == "3990" else "3970"),
            blocks / rate, cpu, ipsc, peak, peak_default, old)

# The same audio through flac: the level-5000 file's PCM, encoded with -8.
ref_wav = os.path.join(work, "music-%ss-3990-5000.wav" % seconds_long)
clip_wav = os.path.join(work, "music-%ss-3990-5000.wav" % seconds_cg)
for w in (ref_wav, clip_wav):
    fl = w[:-4] + ".flac"
    if not os.path.exists(fl):
        subprocess.run(["flac", "-8", "-s", "-f", "-o", fl, w], check=True)
ch, rate, blocks = wav_info(ref_wav)
cpu, peak = timed(["flac", "-d", "-s", "-f", "-o", out, ref_wav[:-4] + ".flac"])
cch, _, cblocks = wav_info(clip_wav)
ipsc = instructions(["flac", "-d", "-s", "-f", "-o", out, clip_wav[:-4] + ".flac"]) / (cblocks * cch)
rows.append(("flac -d (1.4, after flac -8), same music", (blocks / rate) / max(cpu, 0.01), ipsc, peak, None, None))

# The real files. They last seconds, which the start of the program would
# swamp: speed and instructions are those of verify given the file again and
# again, some 60 (under callgrind 10) seconds of audio in all; the peak is
# that of one decode.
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
        _, peak = timed([host, "decode", "-f", "-j", "1", path, "-o", out])
        secs = blocks / rate
        times = -(-60 // secs)
        cpu, _ = timed([host, "verify", "-j", "1"] + [path] * int(times))
        times_cg = -(-10 // secs)
        ipsc = instructions([host, "verify", "-j", "1"] + [path] * int(times_cg)) / (blocks * ch * times_cg)
        real_rows.append((name, secs, secs * times / max(cpu, 0.01), ipsc, peak))

# The whole conversion to FLAC (decode, encode at level 5, the file read back
# and held against what was decoded) of the 3-minute level-2000 file, one
# core, against decode plus `flac -5` of the same audio; runs in turn.
conv_src = os.path.join(work, "music-%ss-3990-2000" % seconds_long)
conv_dir = os.path.join(work, "converted")
os.makedirs(conv_dir, exist_ok=True)
conv_cmd = [host, "convert", "-j", "1", "-f", "-o", conv_dir, conv_src + ".ape"]
dec_cmd = [host, "decode", "-j", "1", conv_src + ".ape", "-o", out]
enc_cmd = ["flac", "-5", "-s", "-f", "-o", out + ".flac", conv_src + ".wav"]
conv_cpu, dec_cpu, enc_cpu = [], [], []
for _ in range(runs):
    dec_cpu.append(run_once(dec_cmd)[1])
    enc_cpu.append(run_once(enc_cmd)[1])
    conv_cpu.append(run_once(conv_cmd)[1])
os.remove(out + ".flac")
conv_flac = os.path.join(conv_dir, os.path.basename(conv_src) + ".flac")
conv_ok = subprocess.run(["flac", "-t", "-s", conv_flac]).returncode == 0
conv_t, dec_t, enc_t = (statistics.median(x) for x in (conv_cpu, dec_cpu, enc_cpu))

# Frames side by side: verify of the 3-minute level-5000 file.
v5000 = os.path.join(work, "music-%ss-3990-5000.ape" % seconds_long)
v_one = wall([host, "verify", "-j", "1", v5000])
v_four = wall([host, "verify", "-j", "4", v5000])
v_all = wall([host, "verify", v5000])
frames = subprocess.run([host, "verify", "-j", "1", v5000], capture_output=True, text=True).stdout.strip()

cpu_model = "?"
for line in open("/proc/cpuinfo"):
    if line.startswith("model name"):
        cpu_model = line.split(":", 1)[1].strip()
        break
mem_gib = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
gxx = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
load = open("/proc/loadavg").read().split()[:3]
print("Machine: %s, %d processors, %.0f GiB; %s; %s; load average %s when it started" %
      (cpu_model, os.cpu_count(), mem_gib, platform.platform(), gxx, " ".join(load)))
print("Build: RelWithDebInfo (-O2 -g; the frame decoder unit at -O3 -fno-tree-loop-vectorize, its AVX2 unit at -O3).")
print("Median of %d runs; speed = seconds of audio per CPU second (user + system) of `decode -j 1`," % runs)
print("output written to a WAV file; instructions = whole program under callgrind, on %s s of the" % seconds_cg)
print("same signal, per sample and channel; peak = maximum resident set size of one decode.")
print("PCM of every apegen file checked against what apegen encoded: %s." % ("identical" if checked else "DIFFERENT"))
print()
head = "| file | × real time | instructions / sample / channel | peak MiB (-j 1) | peak MiB (default -j) |"
rule = "|---|---:|---:|---:|---:|"
if before_host:
    head += " before: × real time | before: instructions |"
    rule += "---:|---:|"
print(head)
print(rule)
for name, speed, ipsc, peak, peak_default, old in rows:
    line = "| %s | %.0f | %.0f | %.1f | %s |" % (name, speed, ipsc, peak,
                                               "%.1f" % peak_default if peak_default else "–")
    if before_host:
        line += " %s | %s |" % (("%.0f" % old[0], "%.0f" % old[1]) if old else ("–", "–"))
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
print("convert -j 1 of the %s-s level-2000 file to FLAC (level 5, read back and checked), CPU seconds:"
      % seconds_long)
print("%.2f; decode -j 1 %.2f + flac -5 of its WAV %.2f = %.2f; convert / (decode + flac -5) = %.2f "
      "(bound: 2); flac -t on the result: %s" % (conv_t, dec_t, enc_t, dec_t + enc_t,
                                                 conv_t / max(dec_t + enc_t, 0.01), "OK" if conv_ok else "FAILED"))
print()
print("verify of the %s-s level-5000 file (%s), wall seconds: -j 1 %.2f, -j 4 %.2f (%.1f× faster), "
      "default -j (%d) %.2f (%.1f×)" % (seconds_long, frames.split(": ", 1)[1], v_one, v_four,
                                       v_one / max(v_four, 0.01), os.cpu_count(), v_all, v_one / max(v_all, 0.01)))
os.remove(out)
os.remove(out + ".time")
EOF

echo
echo "Kernels (Google Benchmark; filter items = samples of one channel through one filter, predictor"
echo "items = stereo blocks, crc bytes = output bytes):"
"$bin/bench_kernels" --benchmark_min_time=0.5 2>/dev/null | grep -E "^(filter|predict|crc|Benchmark|-)"
echo
echo "Filter kernels, instructions per sample under callgrind (the kernel alone, one channel, rule of 3980):"
kernels=$("$bin/bench_kernels" --benchmark_list_tests | sed -n 's|^filter/\([a-z0-9]*\)/16$|\1|p')
printf '| order |'; for k in $kernels; do printf ' %s |' "$k"; done
printf '\n|---:|'; for k in $kernels; do printf -- '---:|'; done; echo
samples=46080
for order in 16 32 64 256 1280; do
  printf '| %s |' "$order"
  for k in $kernels; do
    ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect="ape_filter_run_$k*" \
      "$bin/bench_kernels" --samples "$order" "$samples" "$k" 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
    printf ' %s |' "$(( ${ir:-0} / samples ))"
  done
  echo
done
