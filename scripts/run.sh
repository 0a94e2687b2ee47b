#!/usr/bin/env bash
# Installs what the build needs, builds the engine and starts it; arguments go to TDEngine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build build -j "$(nproc)" --target TDEngine >&2
exec build/TDEngine/TDEngine "$@"
