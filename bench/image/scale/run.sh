#!/usr/bin/env bash
# Installs Google Benchmark and the reference libraries, builds the scaler
# benchmark in release mode and runs it.  It times the engine's scalers on
# NV12 data (4160 x 3120 reduced to 1040 x 780 and to 1280 x 960, 1920 x 1080
# enlarged x 2 and x 1.5 and through the nearest expander at 1:1), each also
# with its portable walk, beside libyuv's box, point and bilinear plane
# scalers and OpenCV's resize, and ends with the time ratios measured in the
# same run and a PSNR line per case against exact floating-point models.
# Packed and interleaved 4:2:2 frames are timed beside the portable walk.
#   KESTRILON_SKIP_INSTALL=1  skip the package step
#   KESTRILON_BUILD_ROOT=dir  build below dir (default build/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
cd "$root"

packages=(cmake ninja-build g++ libbenchmark-dev libyuv-dev libopencv-dev)
if [ "${KESTRILON_SKIP_INSTALL:-0}" != "1" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y "${packages[@]}"
fi

build=${KESTRILON_BUILD_ROOT:-$root/build}/bench_scale
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRILON_BENCH=ON \
  -DKESTRILON_BENCH_ONLY=image/scale -DKESTRILON_TESTS=OFF -DKESTRILON_TOOLS=OFF
cmake --build "$build" --target bench_image_scale
"$build/bench/image/scale/bench_image_scale" "$@"
