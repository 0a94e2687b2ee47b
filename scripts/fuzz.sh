#!/usr/bin/env bash
# Builds the fuzz targets (every *_fuzz.cpp) with clang's libFuzzer and runs each for a while.
# Every target runs, also after one of them found a crash; a line per target tells its outcome,
# and the script fails at the end when any target failed.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target name filter]
# FUZZ_JOBS limits the build's parallel jobs (default: ninja's own choice).
# Not part of the test run: CI does not need clang.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
filter=${2:-}

# llvm-16 brings the symbolizer: without it crash stacks are bare addresses.
packages=(clang-16 libclang-rt-16-dev libomp-16-dev llvm-16)
source scripts/install-missing.sh
install_missing fuzz "${packages[@]}"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1

CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTD_BUILD_FUZZ=ON -DTD_BUILD_TESTS=OFF
targets=$(ninja -C build-fuzz -t targets all | sed -n "s/^\([a-z0-9_]*_fuzz\): phony$/\1/p" | grep -v "^cmake_" | grep -- "$filter" || true)
ninja -C build-fuzz ${FUZZ_JOBS:+-j "$FUZZ_JOBS"} $targets

failed=0
results=()
for t in $targets; do
  exe=$(find build-fuzz -type f -name "$t" -perm -u+x | head -n 1)
  corpus="build-fuzz/corpus/$t"
  artifacts="build-fuzz/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  # A folder <target>_seeds beside the target's source starts its corpus.
  seeds=$(find . -path ./build-fuzz -prune -o -type d -name "${t}_seeds" -print | head -n 1)
  if [ -n "$seeds" ]; then cp -n "$seeds"/* "$corpus"/; fi
  echo "fuzz: $t for ${seconds}s"
  status=0
  "$exe" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$corpus" || status=$?
  if [ "$status" -eq 0 ]; then
    results+=("fuzz: $t: ok ($(find "$corpus" -type f | wc -l) inputs in corpus)")
  else
    failed=1
    results+=("fuzz: $t: FAILED with status $status (inputs in $artifacts)")
  fi
done

printf '%s\n' "${results[@]}"
exit "$failed"
