#!/usr/bin/env bash
# Installs what the build needs, builds the library and the groupphoto
# command, and composes a group photograph from a burst folder:
#   scripts/groupphoto.sh [groupphoto options] [FOLDER]
# Without a folder the default is ../shared/data/bursts/composite_trio_1280x720
# beside the checkout; outputs go to build/groupphoto/out unless --out is given.
# Set KESTRILON_SKIP_INSTALL=1 to skip the package step on a prepared machine.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ "${KESTRILON_SKIP_INSTALL:-0}" != "1" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  # The compiler and build tools, and the JDK the build needs for the JNI
  # bridge's Java class.
  $sudo apt-get install -y cmake ninja-build g++ openjdk-17-jdk-headless
fi

build=${KESTRILON_BUILD_ROOT:-$root/build}/groupphoto
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRILON_TESTS=OFF
cmake --build "$build" --target groupphoto

args=("$@")
has_out=0
for a in "$@"; do [ "$a" = "--out" ] && has_out=1; done
[ $has_out -eq 1 ] || args=(--out "$build/out" "${args[@]}")
"$build/tools/groupphoto/groupphoto" "${args[@]}"
