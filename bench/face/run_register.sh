#!/usr/bin/env bash
# Installs dlib (libdlib-dev and its model data, libdlib-data), builds the
# face registration benchmark in release mode and runs it on the `val` split
# of the labelled face data: time per face of the library's registration and
# scores beside dlib's 68-point shape predictor, one thread.
#   KESTRILON_SKIP_INSTALL=1  skip the package step
#   KESTRILON_BUILD_ROOT=dir  build below dir (default build/)
#   KESTRILON_FACE_DATA=dir   the labelled face data (default ../shared/data/faces)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"

packages=(cmake ninja-build g++ libjpeg-dev libpng-dev libdlib-dev libdlib-data)
. "$root/bench/packages.sh"
bench_install_packages "${packages[@]}"

build=${KESTRILON_BUILD_ROOT:-$root/build}/bench_face_register
data=${KESTRILON_FACE_DATA:-$(cd "$root/.." && pwd)/shared/data/faces}
mkdir -p "$build"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRILON_BENCH=ON \
  -DKESTRILON_BENCH_ONLY=face -DKESTRILON_TESTS=OFF -DKESTRILON_TOOLS=ON
cmake --build "$build" --target bench_face_register
"$build/bench/face/bench_face_register" --data "$data" "$@"
