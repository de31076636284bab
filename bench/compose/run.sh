#!/usr/bin/env bash
# Builds the library with its benchmarks in release mode and runs the
# composition benchmark (one thread; 1920 x 1080 and 4000 x 3000 frames with
# 1 and 5 face targets) beside the OpenCV reference road.  Set
# KESTRILON_SKIP_INSTALL=1 on a prepared machine and KESTRILON_BUILD_ROOT=dir
# to build somewhere other than build/.  Arguments go to the program:
# --runs=N.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KESTRILON_BUILD_ROOT:-$root/build}/bench

. "$root/bench/packages.sh"
bench_install_packages cmake ninja-build g++ libbenchmark-dev libopencv-dev libyuv-dev

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRILON_BENCH=ON \
  -DKESTRILON_BENCH_ONLY=compose -DKESTRILON_TESTS=OFF -DKESTRILON_TOOLS=OFF
cmake --build "$build" --target bench_compose
"$build/bench/compose/bench_compose" "$@"
