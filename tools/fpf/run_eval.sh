#!/usr/bin/env bash
# Installs the packages the landmark evaluation needs (the JPEG, PNG and JSON
# development files, and the 68-point shape predictor with its model data,
# libdlib-dev and libdlib-data, which is measured beside ours and never
# linked into the library), builds FpfEval in release mode and runs it on
# the `val` split of the labelled face data.  Extra arguments go to FpfEval.
#   KESTRILON_SKIP_INSTALL=1  skip the package step
#   KESTRILON_BUILD_ROOT=dir  build below dir (default build/)
#   KESTRILON_FACE_DATA=dir   the labelled face data (default ../shared/data/faces)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"

packages=(cmake ninja-build g++ libjpeg-dev libpng-dev nlohmann-json3-dev libdlib-dev libdlib-data)
. "$root/bench/packages.sh"
bench_install_packages "${packages[@]}"

build=${KESTRILON_BUILD_ROOT:-$root/build}/fpf_eval
data=${KESTRILON_FACE_DATA:-$(cd "$root/.." && pwd)/shared/data/faces}
mkdir -p "$build"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRILON_TESTS=OFF \
  -DKESTRILON_TOOLS=ON
cmake --build "$build" --target FpfEval
"$build/tools/fpf/FpfEval" --data "$data" "$@"
