#!/usr/bin/env bash
# Builds the fuzz targets (every *_fuzz.cpp) with clang's libFuzzer and runs each for a while.
# Every target runs, also after one of them found a crash; a line per target tells its outcome,
# its final coverage (libFuzzer's "cov:"), its inputs per second and its corpus, and the script
# fails at the end when any target failed.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target name filter]
# FUZZ_JOBS limits the build's parallel jobs (default: ninja's own choice).
# FUZZ_PARALLEL runs that many targets at once (default 1: one after the other, output shown as
# it comes); with more, each target's output goes to build-fuzz/logs/<target>.log.
# A folder <target>_seeds beside a target's source starts its corpus, a file <target>.dict there
# is its dictionary.
# Not part of the test run: CI does not need clang.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
filter=${2:-}
parallel=${FUZZ_PARALLEL:-1}
if ! [[ "$parallel" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: FUZZ_PARALLEL must be a positive number" >&2
  exit 2
fi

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

logs=build-fuzz/logs
mkdir -p "$logs"

# Runs target $1; its result line goes to $logs/$1.result.
run_target() {
  local t=$1
  local exe corpus artifacts seeds dict log status=0 cov execs
  local options=()
  exe=$(find build-fuzz -type f -name "$t" -perm -u+x | head -n 1)
  corpus="build-fuzz/corpus/$t"
  artifacts="build-fuzz/artifacts/$t/"
  log="$logs/$t.log"
  mkdir -p "$corpus" "$artifacts"
  # A folder <target>_seeds beside the target's source starts its corpus.
  seeds=$(find . -path ./build-fuzz -prune -o -type d -name "${t}_seeds" -print | head -n 1)
  if [ -n "$seeds" ]; then cp -n "$seeds"/* "$corpus"/; fi
  # A file <target>.dict beside the target's source gives libFuzzer words of its format.
  dict=$(find . -path ./build-fuzz -prune -o -type f -name "${t}.dict" -print | head -n 1)
  if [ -n "$dict" ]; then options+=(-dict="$dict"); fi
  echo "fuzz: $t for ${seconds}s"
  if [ "$parallel" -eq 1 ]; then
    "$exe" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts" \
      ${options[@]+"${options[@]}"} "$corpus" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
  else
    "$exe" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts" \
      ${options[@]+"${options[@]}"} "$corpus" >"$log" 2>&1 || status=$?
  fi
  # The last status line ("#N DONE cov: …", or the last one before a crash) holds the coverage.
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | sed 's/cov: //' || true)
  execs=$(grep -o 'average_exec_per_sec: *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $t: ok, cov ${cov:-?}, ${execs:-?} exec/s," \
      "$(find "$corpus" -type f | wc -l) inputs in corpus" >"$logs/$t.result"
  else
    echo "fuzz: $t: FAILED with status $status, cov ${cov:-?} (inputs in $artifacts, log $log)" \
      >"$logs/$t.result"
  fi
  echo "$(cat "$logs/$t.result")"
}

for t in $targets; do
  rm -f "$logs/$t.result"
  if [ "$parallel" -eq 1 ]; then
    run_target "$t"
  else
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    run_target "$t" &
  fi
done
wait || true

failed=0
for t in $targets; do
  if [ -f "$logs/$t.result" ]; then
    cat "$logs/$t.result"
    grep -q ': ok,' "$logs/$t.result" || failed=1
  else
    echo "fuzz: $t: FAILED, no result"
    failed=1
  fi
done
exit "$failed"
