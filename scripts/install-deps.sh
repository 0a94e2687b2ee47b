#!/usr/bin/env bash
# Installs the Debian packages needed to build and test the engine and its libraries.
# Safe to re-run: packages already present are skipped, at the cost of one package query.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost-dev libboost-program-options-dev libboost-thread-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-system-dev
  libsqlite3-dev sqlite3 libssl-dev openssl zlib1g-dev
  libjpeg62-turbo-dev libjpeg-turbo-progs libpng-dev libtiff-dev libexif-dev
  libexempi-dev libexpat1-dev libgphoto2-dev
  libopencv-core-dev libopencv-imgproc-dev
  libgtest-dev libgmock-dev
  rhash libimage-exiftool-perl python3 python3-h11 python3-cryptography python3-openssl curl nodejs miniupnpc
  inotify-tools
  python3-numpy python3-scipy python3-mpmath
)

source "$(dirname "$0")/install-missing.sh"
install_missing install-deps "${packages[@]}"
