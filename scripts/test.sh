#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Sets up a Debian 12 machine, builds, and runs every test: the suite in a
# normal build, again built without the vector kernels (the plain ones
# alone), under AddressSanitizer and UndefinedBehaviorSanitizer,
# every test that runs more than one thread under ThreadSanitizer (ctest
# labels "threads" and "hostile", tests/CMakeLists.txt), the suite built for
# 32-bit x86, and each fuzz target for a bounded time. Each stage but the
# fuzzing includes the hostile set (ctest label "hostile"): crafted and cut
# files through every verb of orvane-host, none of which may crash, hang or
# take more than 64 MiB (within an address-space limit where there is no
# sanitizer; by peak resident memory under them). Every test has a timeout.
# The normal stage runs with no locale variable set (the C locale of a fresh
# machine), the 32-bit stage in C.UTF-8.
#   FUZZ_SECONDS=N  how long each fuzz target runs (default 60; 0 skips)
#   STAGES="..."    a subset of: normal plain asan tsan i386 fuzz
#   JOBS=N          builds and tests run N at a time (default: one per processor)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

stages=${STAGES:-"normal plain asan tsan i386 fuzz"}
fuzz_seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
if [ ! -d ../shared/fixtures/real ]; then
  echo "note: ../shared/fixtures/real is absent; the real-file tests skip"
fi

stage() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; }
has() { case " $stages " in *" $1 "*) return 0 ;; esac; return 1; }

# A fresh machine has no LANG: the normal stage runs in the C locale, with
# every locale variable unset, and the 32-bit stage in C.UTF-8, so that the
# suite is seen to pass in both whatever this machine sets.
no_locale=(env -u LANG -u LANGUAGE -u LC_ALL -u LC_CTYPE -u LC_MESSAGES -u LC_COLLATE -u LC_NUMERIC -u LC_TIME)

if has normal; then
  stage "tests, normal build, no locale set"
  bash scripts/build.sh build
  "${no_locale[@]}" ctest --test-dir build --output-on-failure -j "$jobs"
fi

if has plain; then
  stage "tests, built without the vector kernels"
  bash scripts/build.sh build-plain -DTAVREL_VECTOR_KERNELS=OFF
  ctest --test-dir build-plain --output-on-failure -j "$jobs"
fi

if has asan; then
  stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  bash scripts/build.sh build-asan -DTAVREL_SANITIZE=address,undefined
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
    UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi

if has tsan; then
  stage "threaded tests under ThreadSanitizer"
  bash scripts/build.sh build-tsan -DTAVREL_SANITIZE=thread
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L '^(threads|hostile)$'
fi

if has i386; then
  stage "tests, 32-bit x86 build, in C.UTF-8"
  bash scripts/build.sh build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
  "${no_locale[@]}" LANG=C.UTF-8 ctest --test-dir build-i386 --output-on-failure -j "$jobs"
fi

if has fuzz && [ "$fuzz_seconds" -gt 0 ]; then
  stage "fuzz targets, ${fuzz_seconds} s each"
  CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DTAVREL_FUZZ=ON \
    -DTAVREL_SANITIZE=address,undefined -DTAVREL_TESTS=OFF
  bash scripts/fuzz.sh "$fuzz_seconds"
fi
stage "all tests passed"
