#!/usr/bin/env bash
# Extra packages that only the benchmarks use: the peers they are measured against.
set -euo pipefail
packages=(libbenchmark-dev libspdlog-dev rapidjson-dev libvips-dev rhash librhash-dev libturbojpeg0-dev
          libopencv-objdetect-dev libopencv-imgcodecs-dev opencv-data wrk python3-skimage
          libalglib-dev nginx-light libimage-exiftool-perl netpbm libjpeg-turbo-progs strace)
source "$(dirname "$0")/install-missing.sh"
install_missing install-bench-deps "${packages[@]}"
