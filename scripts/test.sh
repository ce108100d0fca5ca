#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
jobs=$(nproc)
if [ ! -d ../shared/fixtures/real ]; then
  echo "note: ../shared/fixtures/real is absent; the real-file tests skip"
fi
ctest --test-dir build --output-on-failure -j "$jobs"
