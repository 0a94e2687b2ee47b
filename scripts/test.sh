#!/usr/bin/env bash
# Installs what the build needs, builds everything with its tests and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# The compiler cache (its keys are set in CMakeLists.txt) stays bounded; a size the user chose
# is kept.
if command -v ccache >/dev/null && [ "$(ccache -k max_size)" = "0" ]; then
  ccache --max-size=5G
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTD_BUILD_TESTS=ON
cmake --build build -j "$jobs"
cd build
ctest --output-on-failure -j "$jobs" --timeout 600
