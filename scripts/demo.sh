#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and shows the plug-in at work on a
# file the project makes itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
bin=build/bin
demo=build/demo
mkdir -p "$demo"
if [ -x "$bin/apegen" ]; then
  "$bin/apegen" --signal music --seconds 20 --channels 2 --level 3000 -o "$demo/demo.ape"
  file="$demo/demo.ape"
else
  file=../shared/fixtures/real/stereo-c3000-3frames.ape
fi
"$bin/orvane-host" probe "$file"
"$bin/orvane-host" inspect "$file"
if "$bin/orvane-host" --help | grep -q '^  play '; then
  "$bin/orvane-host" play "$file" -o "$demo/demo.wav"
  echo "played $file into $demo/demo.wav"
fi
