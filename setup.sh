#!/usr/bin/env bash
# Sets Sorvane up on Debian 12 and builds it: packages, configure, build, and
# the run folder build/bin with assets/models (from the models folder given as
# the first argument, default ../shared/models) and assets/looks.
set -euo pipefail
cd "$(dirname "$0")"
models=$(realpath "${1:-../shared/models}")
testdata=$(realpath -m "${2:-../shared/testdata}")

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  cmake ninja-build g++ pkg-config libopencv-dev ffmpeg tk8.6-dev libfontconfig-dev libzip-dev zlib1g-dev \
  nlohmann-json3-dev libssl-dev libgtest-dev libbenchmark-dev python3-numpy xvfb xauth \
  fonts-nanum xdg-utils x11-apps

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSORVANE_MODELS_DIR="$models" -DSORVANE_TESTDATA_DIR="$testdata"
cmake --build build
