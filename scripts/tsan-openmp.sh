#!/usr/bin/env bash
# Runs a test program under ThreadSanitizer with an OpenMP runtime that TSan can see through.
# GCC's libgomp is not instrumented: TSan misses the barrier at the end of each parallel region
# and reports every hand-over of data between a region and the code after it as a race. clang's
# libomp with the Archer tool tells TSan about OpenMP's synchronisation, so what remains is real,
# apart from libomp's own internal mutexes (tsan-openmp.supp, limited to calls from libomp).
# Usage: scripts/tsan-openmp.sh [test target, default core_detection_test] [gtest filter]
# Not part of the test run: CI does not need clang.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-core_detection_test}
filter=${2:-*}

packages=(clang-16 libclang-rt-16-dev libomp-16-dev)
source scripts/install-missing.sh
install_missing tsan-openmp "${packages[@]}"

export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
CC=clang-16 CXX=clang++-16 cmake -S . -B build-tsan-omp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTD_BUILD_TESTS=ON -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
# The raw-image library is built without TSan as well: clang's TSan crashes in its ifunc
# resolvers, which run before the sanitizer is initialised.
cmake -S . -B build-tsan-omp-plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTD_BUILD_TESTS=OFF >/dev/null
ninja -C build-tsan-omp-plain zentrova_raw_image
ninja -C build-tsan-omp "$target"
exe=$(find build-tsan-omp -type f -name "$target" -perm -u+x | head -n 1)
LD_LIBRARY_PATH=$PWD/build-tsan-omp-plain/raw_image \
  OMP_TOOL_LIBRARIES=/usr/lib/llvm-16/lib/libarcher.so \
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan-openmp.supp" \
  "$exe" --gtest_filter="$filter"
