#!/usr/bin/env bash
# Installs what the build needs, builds everything with its tests and runs them all.
# CMAKE_BUILD_PARALLEL_LEVEL=N builds with N jobs instead of one per core (the tests still run
# by the cores, as below).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The engine's rooms include one another one way only (TDEngine/README.md).
python3 scripts/check_engine_rooms.py -q
jobs=$(nproc)
# The compiler cache (its keys are set in CMakeLists.txt) stays bounded; a size the user chose
# is kept.
if command -v ccache >/dev/null && [ "$(ccache -k max_size)" = "0" ]; then
  ccache --max-size=5G
fi
# The tests get a tree of their own, optimised as the engine ships (-O2) but without debug
# information: writing it costs a third to a half of an optimised compile, and no test reads
# it. build/ (scripts/run.sh, a developer's RelWithDebInfo build) keeps it.  A warning fails
# the build here: the tree stays free of them.
flags="-O2 -DNDEBUG"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="$flags" \
  -DCMAKE_C_FLAGS_RELEASE="$flags" -DTD_BUILD_TESTS=ON -DTD_WARNINGS_AS_ERRORS=ON
cmake --build build-test -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
cd build-test
# A busy test holds one of the machine's cores, and the tests that mostly wait (the engine's black
# boxes) run beside them, two per core (cmake/TDTargets.cmake).
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %d}], "waits": [{"id": "0", "slots": %d}]}]}\n' \
  "$jobs" "$((2 * jobs))" >test-slots.json
# A failed test's output lands where it ended, among thousands of lines: its reasons are said
# again last, where CI's excerpt of the run shows them.
status=0
ctest --output-on-failure -j "$((3 * jobs))" --resource-spec-file test-slots.json --timeout 600 ||
  status=$?
if [ "$status" -ne 0 ]; then
  python3 ../scripts/failed_tests.py . || true
fi
exit "$status"
