#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks that decoding takes no more instructions per sample than recorded:
# every level in both entropy schemes, counted by valgrind's cachegrind
# (no hardware counters needed), against bench/instructions.txt; exits 1
# where one has risen by more than 5% (bench/instructions.py).
#
#   bash scripts/bench_instructions.sh            # the check
#   bash scripts/bench_instructions.sh --update   # record the figures of this tree
#
#   BENCH_DIR=DIR   build and scratch folder (default build-bench)
#   JOBS=N          counts run side by side (default 6)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=${BENCH_DIR:-build-bench}
bash scripts/build.sh "$dir" -DTAVREL_BENCH=ON -DTAVREL_TESTS=OFF >/dev/null
python3 bench/instructions.py "$dir/bin" "$dir/bench-files" "$@"
