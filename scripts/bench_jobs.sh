#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Measures decode -j 1, 4 and 8 (wall and CPU seconds) on three minutes of
# apegen's music-like signal at every level, and the start-up of decode on a
# one-second file beside flac -d (bench/bench_jobs.py). scripts/bench.sh
# runs it after its own tables; alone it builds what it needs.
#
#   RUNS=N          runs of each command, taken in turn (default 7)
#   SECONDS_LONG=S  length of the -j files (default 180)
#   BENCH_DIR=DIR   build and scratch folder (default build-bench)
#   BEFORE=DIR      the bin folder of another build, measured in turn with this one
#   NO_BUILD=1      use BENCH_DIR's build as it is
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-7}
seconds_long=${SECONDS_LONG:-180}
dir=${BENCH_DIR:-build-bench}

if [ -z "${NO_BUILD:-}" ]; then
  bash scripts/setup.sh
  bash scripts/build.sh "$dir" -DTAVREL_BENCH=ON -DTAVREL_TESTS=OFF >/dev/null
fi
bin=$dir/bin
work=$dir/bench-files
mkdir -p "$work"

for l in 1000 2000 3000 4000 5000; do
  f=$work/music-${seconds_long}s-$l
  [ -f "$f.ape" ] || "$bin/apegen" --signal music --seconds "$seconds_long" --level "$l" \
    -o "$f.ape" --pcm-out "$f.wav"
done
f=$work/music-1s
[ -f "$f.ape" ] || "$bin/apegen" --signal music --seconds 1 --level 2000 -o "$f.ape" --pcm-out "$f.wav"

python3 bench/bench_jobs.py "$bin" "$work" "$runs" "$seconds_long" "${BEFORE:-}"
