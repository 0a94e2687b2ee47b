#!/usr/bin/env bash
# Installs what the build needs, builds the engine in build/ and prints the binary's path.
#
#   bash scripts/build-engine.sh [NAME]
#
# What it does is said on standard error, each line beginning with NAME (the calling script).
# CMAKE_BUILD_PARALLEL_LEVEL=N builds with N jobs instead of one per core.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:-build-engine.sh}

bash "$root/scripts/install-deps.sh" >&2
if [ ! -x "$root/build/TDEngine/TDEngine" ]; then
  echo "$name: the first build compiles the whole engine and takes a while;" \
    "later starts rebuild only what changed" >&2
fi
# A configured tree re-configures itself when a list file changes: configuring again at every
# start would only delay the caller.
if [ ! -f "$root/build/build.ninja" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$root/build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target TDEngine >&2
echo "$root/build/TDEngine/TDEngine"
