#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Sets up a Debian 12 machine, builds, and shows the plug-in at work on a
# file the project makes itself: apegen writes 20 seconds of a music-like
# signal, the plug-in recognises, describes, verifies, tags and plays it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build >/dev/null
bin=build/bin
demo=build/demo
mkdir -p "$demo"
file=$demo/demo.ape
set -x
"$bin/apegen" --signal music --seconds 20 --channels 2 --level 3000 -f -o "$file"
"$bin/orvane-host" probe "$file"
"$bin/orvane-host" inspect "$file"
"$bin/orvane-host" tag "$file" --title "Demo" --artist "apegen" --year 2026 --track 1
"$bin/orvane-host" info "$file"
"$bin/orvane-host" verify "$file"
"$bin/orvane-host" play "$file" -f -o "$demo/demo.wav" --trace --pause-at 5000 --resume-at 6000 --seek-at 8000:15000
