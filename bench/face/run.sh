#!/usr/bin/env bash
# Installs OpenCV (libopencv-dev and its cascade files, opencv-data), builds
# the face detection benchmark in release mode and runs it on the `val`
# split of the labelled face data: recall per yaw bin, false positives per
# image and time per 1920 x 1080 frame on one thread for the library's finder
# and OpenCV's frontal (Haar and LBP) and profile cascades.  The table goes
# into the README's section "Detection quality" only when asked.
#   KESTRILON_SKIP_INSTALL=1  skip the package step
#   KESTRILON_BUILD_ROOT=dir  build below dir (default build/)
#   KESTRILON_FACE_DATA=dir   the labelled face data (default ../shared/data/faces)
#   KESTRILON_UPDATE_README=1 also write the table into README.md (default:
#                             print it and leave it in the build directory)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"

packages=(cmake ninja-build g++ python3 libbenchmark-dev libjpeg-dev libpng-dev libopencv-dev
  opencv-data)
. "$root/bench/packages.sh"
bench_install_packages "${packages[@]}"

build=${KESTRILON_BUILD_ROOT:-$root/build}/bench_face
data=${KESTRILON_FACE_DATA:-$(cd "$root/.." && pwd)/shared/data/faces}
mkdir -p "$build"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRILON_BENCH=ON \
  -DKESTRILON_BENCH_ONLY=face -DKESTRILON_TESTS=OFF -DKESTRILON_TOOLS=ON -DKESTRILON_REQUIRE_ALL=ON
cmake --build "$build" --target bench_face_detect
"$build/bench/face/bench_face_detect" --data "$data" --table "$build/detection_quality.md" \
  --summary "$build/detection_quality.tsv" "$@"

cat "$build/detection_quality.md"
if [ "${KESTRILON_UPDATE_README:-0}" = "1" ]; then
  python3 "$root/bench/face/update_readme.py" "$root/README.md" "$build/detection_quality.md"
fi
