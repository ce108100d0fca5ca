#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Measures what a tag edit costs on a 300 MB file: `orvane-host tag FILE
# --title T` with this build, beside (when BEFORE is given) another build's,
# run in turn on the same file, and beside the least a copy-and-rename
# update would do (copy the whole file, sync it, rename it into place).
# Prints a table on standard output.
#
#   RUNS=N          timed edits per row, the median is shown (default 7)
#   BENCH_DIR=DIR   build and scratch folder (default build-bench)
#   BEFORE=DIR      the bin folder of another build (say, of an older commit)
#   MB=N            size of the file in MB (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

dir=${BENCH_DIR:-build-bench}
bash scripts/build.sh "$dir" -DTAVREL_TESTS=OFF >/dev/null
bin=$dir/bin
work=$dir/bench-files
mkdir -p "$work"

# White noise hardly compresses: 1020 frames of 73728 blocks make some
# 300 MB; the last, short frame is silent, as a reader allows it no more
# than 4 bytes a block.
mb=${MB:-300}
frames=$(( mb * 1000000 / 301000 ))
big=$work/noise-${mb}mb.ape
[ -f "$big" ] || "$bin/apegen" --signal noise --level 1000 --blocks $(( 73728 * frames + 1000 )) \
  --silent-frame "$frames" -o "$big"

python3 - "$bin" "$work" "$big" "${RUNS:-7}" "${BEFORE:-}" <<'EOF'
import os, shutil, statistics, subprocess, sys, time

bin_dir, work, big, runs, before = sys.argv[1:6]
runs = int(runs)
host = os.path.join(bin_dir, "orvane-host")
before_host = os.path.join(before, "orvane-host") if before else None

def timed(cmd):
    """Wall seconds and KiB the program wrote to disk (its block output)."""
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t
    err = p.stderr.read().decode()
    p.stderr.close()
    if status != 0:
        sys.exit("failed: %s: %s" % (" ".join(cmd), err))
    return wall, ru.ru_oublock * 512 / 1024

def copy_and_rename(path):
    """The least a copy-and-rename update does: the whole file copied, synced,
    renamed over the old one (the new tag itself left out)."""
    tmp = path + ".copy"
    t = time.perf_counter()
    with open(path, "rb") as src, open(tmp, "wb") as dst:
        shutil.copyfileobj(src, dst, 1 << 20)
        dst.flush()
        os.fsync(dst.fileno())
    shutil.copymode(path, tmp)
    os.rename(tmp, path)
    fd = os.open(os.path.dirname(path) or ".", os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    return time.perf_counter() - t, os.path.getsize(path) / 1024

def median(xs):
    return statistics.median(xs)

rows = []
def measure(name, path, extra):
    """Edits of the title, this build and the other in turn."""
    subprocess.run(["sync"], check=True)
    now, old, copy, kib_now, kib_old, kib_copy = [], [], [], [], [], []
    for i in range(runs):
        w, k = timed([host, "tag", path, "--title", "now %d" % i] + extra)
        now.append(w); kib_now.append(k)
        if before_host:
            w, k = timed([before_host, "tag", path, "--title", "before %d" % i] + extra)
            old.append(w); kib_old.append(k)
        w, k = copy_and_rename(path)
        copy.append(w); kib_copy.append(k)
    rows.append((name, median(now) * 1000, median(kib_now),
                 median(old) * 1000 if old else None, median(kib_old) if old else None,
                 median(copy) * 1000, median(kib_copy)))

size = os.path.getsize(big)
measure("%.0f MB file, a tag of a few items" % (size / 1e6), big, [])

# The same file with a 20 MB cover item in its tag, put there once by a
# tag of our own: the edits keep it.
covered = os.path.join(work, "noise-covered.ape")
if not os.path.exists(covered):
    with open(big, "rb") as src, open(covered + ".tmp", "wb") as dst:
        shutil.copyfileobj(src, dst, 1 << 20)
        cover = b"front.jpg\0" + bytes([0xC3]) * (20 << 20)
        item = len(cover).to_bytes(4, "little") + (2).to_bytes(4, "little") + b"Cover Art (Front)\0" + cover
        tag_size = len(item) + 32
        def block(flags):
            return (b"APETAGEX" + (2000).to_bytes(4, "little") + tag_size.to_bytes(4, "little")
                    + (1).to_bytes(4, "little") + flags.to_bytes(4, "little") + bytes(8))
        # Cut any tag apegen's file may have had: it has none.
        dst.write(block(0xA0000000) + item + block(0x80000000))
    os.rename(covered + ".tmp", covered)
measure("%.0f MB file, a 20 MB cover item in the tag" % (os.path.getsize(covered) / 1e6), covered, [])

print("Median of %d edits each; wall milliseconds of the whole program (start, plug-in loaded, "
      "tag read and written, synced), and KiB it wrote to disk (block output, rusage)." % runs)
print()
cols = ["file", "this build: ms", "KiB written"]
if before_host:
    cols += ["before: ms", "KiB written"]
cols += ["copy and rename: ms", "KiB written"]
print("| " + " | ".join(cols) + " |")
print("|" + "---|" + "---:|" * (len(cols) - 1))
for name, ms, kib, old_ms, old_kib, copy_ms, copy_kib in rows:
    cells = [name, "%.0f" % ms, "%.0f" % kib]
    if before_host:
        cells += ["%.0f" % old_ms, "%.0f" % old_kib]
    cells += ["%.0f" % copy_ms, "%.0f" % copy_kib]
    print("| " + " | ".join(cells) + " |")
EOF
