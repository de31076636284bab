#!/usr/bin/env bash
# Builds the library with its benchmarks in release mode and runs the frame
# attach benchmark of the engine core (one thread; 1920 x 1080 and
# 4000 x 3000 frames).  Set KESTRILON_SKIP_INSTALL=1 on a prepared machine
# and KESTRILON_BUILD_ROOT=dir to build somewhere other than build/.
# Arguments go to the program: --runs=N, --photo=file.jpg.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KESTRILON_BUILD_ROOT:-$root/build}/bench_engine

. "$root/bench/packages.sh"
bench_install_packages cmake ninja-build g++ libbenchmark-dev

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRILON_BENCH=ON \
  -DKESTRILON_BENCH_ONLY=engine -DKESTRILON_TESTS=OFF -DKESTRILON_TOOLS=OFF
cmake --build "$build" --target bench_engine_attach
"$build/bench/engine/bench_engine_attach" "$@"
