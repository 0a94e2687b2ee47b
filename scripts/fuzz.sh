#!/usr/bin/env bash
# Builds the fuzz targets (every *_fuzz.cpp) with clang's libFuzzer and runs each for a while.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target name filter]
# Not part of the test run: CI does not need clang.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
filter=${2:-}

packages=(clang-16 libclang-rt-16-dev libomp-16-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "fuzz: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTD_BUILD_FUZZ=ON -DTD_BUILD_TESTS=OFF
targets=$(ninja -C build-fuzz -t targets all | sed -n "s/^\([a-z0-9_]*_fuzz\): phony$/\1/p" | grep -v "^cmake_" | grep -- "$filter" || true)
ninja -C build-fuzz $targets
for t in $targets; do
  exe=$(find build-fuzz -type f -name "$t" -perm -u+x | head -n 1)
  corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus"
  echo "fuzz: $t for ${seconds}s"
  "$exe" -max_total_time="$seconds" -print_final_stats=1 "$corpus"
done
