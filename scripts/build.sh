#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Configures and builds one build tree: scripts/build.sh [DIR [CMAKE ARGS...]]
# JOBS=N builds N at a time. Warnings are errors here (the project's own
# builds); a plain cmake configure leaves them warnings.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_WERROR=ON "$@" >/dev/null
ninja -C "$dir" ${JOBS:+-j "$JOBS"}
