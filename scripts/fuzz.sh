#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs every fuzz target of build-fuzz for SECONDS (default 60), all at once,
# each from its seeds (apegen's, the shared fixtures, fuzz/seeds/NAME/);
# fails when any target finds a crash, leak or timeout.
# What a target finds is left in build-fuzz/findings/NAME/ to be turned into
# a regression input (fuzz/regressions/NAME/).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bin=build-fuzz/bin
seeds=build-fuzz/fuzz-seeds
shared=../shared/fixtures/real
pids=()
names=()
for target in "$bin"/fuzz_*; do
  name=${target##*/fuzz_}
  work=build-fuzz/findings/$name
  corpus=build-fuzz/corpus/$name
  mkdir -p "$work" "$corpus"
  dirs=("$corpus" fuzz/regressions/"$name")
  [ -d fuzz/seeds/"$name" ] && dirs+=(fuzz/seeds/"$name")
  [ -d "$seeds" ] && dirs+=("$seeds")
  [ -d "$shared" ] && dirs+=("$shared")
  (cd "$work" && exec "../../../$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -dict=../../../fuzz/dictionary.txt -print_final_stats=1 \
      "${dirs[@]/#/../../../}" >log.txt 2>&1) &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    log=build-fuzz/findings/${names[$i]}/log.txt
    runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    reached=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
    echo "fuzz ${names[$i]}: $runs runs, $reached, nothing found"
  else
    echo "fuzz ${names[$i]}: FOUND A PROBLEM; see build-fuzz/findings/${names[$i]}/"
    tail -40 build-fuzz/findings/${names[$i]}/log.txt
    status=1
  fi
done
exit $status
