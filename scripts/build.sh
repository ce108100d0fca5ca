#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [DIR [CMAKE ARGS...]]
# JOBS=N builds N at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
ninja -C "$dir" ${JOBS:+-j "$JOBS"}
