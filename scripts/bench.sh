#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Measures decoding: speed, instructions and memory per compression level and
# entropy scheme, on three minutes of apegen's music-like stereo signal, on
# three minutes of the real stereo files' music (../shared/fixtures/real,
# looped, encoded by apegen at every level) and on the real files
# themselves, each beside Debian's flac -d of the same PCM in the same run
# (bench/bench.py), on an AVX-512 CPU also with the AVX2 kernels alone;
# decode -j 1, 4 and 8 (as many as the machine has processors for); the
# start-up against flac's on a one-second file; then the kernels on Google
# Benchmark. Needs no hardware counters (instructions are callgrind's).
# Prints the tables, with the CPU named, on standard output.
#
#   RUNS=N          timed runs per file, the least CPU time is shown (default 7)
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

runs=${RUNS:-7}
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

python3 bench/bench.py "$bin" "$work" "$runs" "$seconds_long" "$seconds_cg" "${BEFORE:-}"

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
    # valgrind runs no AVX-512: those kernels are not counted.
    if [ -n "$ir" ]; then printf ' %s |' "$(( ir / samples ))"; else printf ' – |'; fi
  done
  echo
done

# Decoding on many threads and the start-up of decode (scripts/bench_jobs.sh),
# on this build.
echo
NO_BUILD=1 BENCH_DIR="$dir" RUNS="$runs" SECONDS_LONG="$seconds_long" bash scripts/bench_jobs.sh
