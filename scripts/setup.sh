#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs, only when missing, every Debian package the build, the tests and
# the tools need. Safe to run again: it does nothing when all are present.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libglib2.0-dev libgtk2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  python3 python3-mutagen
  clang libclang-rt-14-dev llvm
  flac libflac-dev libflac++-dev valgrind time
  help2man libtag1-dev libebur128-dev
  locales
  g++-multilib libglib2.0-dev:i386 libgtk2.0-dev:i386 libgtest-dev:i386
  libflac-dev:i386 libflac++-dev:i386 libebur128-dev:i386
)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi

# The 32-bit build needs Debian's i386 libraries beside the native ones.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
