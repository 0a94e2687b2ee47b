#!/usr/bin/env bash
# Builds everything with a sanitizer in a tree of its own and runs the whole suite there.
#   scripts/sanitize.sh address   AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer
#   scripts/sanitize.sh thread    ThreadSanitizer
# Further arguments go to ctest (for example -R comm_ to run some tests only).  JOBS sets the
# build's and the tests' parallelism (default: the number of processors).  A sanitizer report
# fails the test that made it.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-}
case "$kind" in
  address) sanitize=address,undefined ;;
  thread) sanitize=thread ;;
  *) echo "usage: $0 address|thread [ctest arguments]" >&2; exit 2 ;;
esac
shift
jobs=${JOBS:-$(nproc)}
tree=build-$kind
# Debug information for the reports' stacks; -O1 keeps the suite's run time bearable.
flags="-O1 -g -DNDEBUG"
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="$flags" \
  -DCMAKE_C_FLAGS_RELEASE="$flags" -DTD_BUILD_TESTS=ON -DTD_SANITIZE="$sanitize"
cmake --build "$tree" -j "$jobs"
# Reports end the process with an error; undefined behaviour is an error too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/cmake/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests' own options (cmake/TDTargets.cmake) replace these; they reach the engine programs
# the black-box tests start, which need the same suppressions.
export TSAN_OPTIONS=${TSAN_OPTIONS:-allocator_may_return_null=1:halt_on_error=1:history_size=7:suppress_equal_addresses=0:second_deadlock_stack=1:suppressions=$PWD/cmake/tsan.supp}
cd "$tree"
ctest --output-on-failure -j "$jobs" --timeout 1800 "$@"
