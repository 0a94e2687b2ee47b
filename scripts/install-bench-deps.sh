#!/usr/bin/env bash
# Extra packages that only the benchmarks use: the peers they are measured against.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
packages=(libbenchmark-dev libspdlog-dev rapidjson-dev libvips-dev rhash libturbojpeg0-dev
          libopencv-objdetect-dev libopencv-imgcodecs-dev opencv-data wrk python3-skimage
          libalglib-dev nginx-light libimage-exiftool-perl netpbm libjpeg-turbo-progs)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-bench-deps: installing ${missing[*]}"
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
