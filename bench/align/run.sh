#!/usr/bin/env bash
# Installs the benchmark's references (Google Benchmark, OpenCV), builds the
# library with its benchmarks in release mode and runs the motion-detector
# benchmark.  Set KESTRILON_SKIP_INSTALL=1 on a prepared machine and
# KESTRILON_BUILD_ROOT=dir to build somewhere other than build/, and
# KESTRILON_PHOTO=file for another photograph than the shared data's.
# Pass --stages to print the error by stage (engine, its matches refitted in
# double precision, exact and whole-pixel matches) instead of the timings.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KESTRILON_BUILD_ROOT:-$root/build}/bench_align

. "$root/bench/packages.sh"
bench_install_packages cmake ninja-build g++ libbenchmark-dev libopencv-dev

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRILON_BENCH=ON \
  -DKESTRILON_BENCH_ONLY=align -DKESTRILON_TESTS=OFF -DKESTRILON_TOOLS=OFF
cmake --build "$build" --target bench_align
"$build/bench/align/bench_align" \
  --photo="${KESTRILON_PHOTO:-$root/../shared/data/faces/images/dlib_faces/bald_guys.jpg}" "$@"
