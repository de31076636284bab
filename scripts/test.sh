#!/usr/bin/env bash
# Installs what the build needs, builds every configuration and runs all tests:
#   release  64-bit, optimised, assertions kept
#   asan     64-bit, AddressSanitizer + UndefinedBehaviorSanitizer, heap poisoning
#   m32      32-bit x86 with SSE2, the target's ABI
#   tsan     64-bit, ThreadSanitizer, the runtime tests only (threads, locks, queues)
# Set KESTRILON_SKIP_INSTALL=1 to skip the package step on a prepared machine,
# KESTRILON_CONFIGS="release m32" to run a subset, KESTRILON_BUILD_ROOT=dir to
# build somewhere other than build/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

packages=(cmake ninja-build g++ g++-multilib googletest clang libclang-rt-14-dev binutils)

install_packages() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y "${packages[@]}"
}

if [ "${KESTRILON_SKIP_INSTALL:-0}" != "1" ]; then
  install_packages
fi

jobs=$(nproc)
build_root=${KESTRILON_BUILD_ROOT:-$root/build}
configs=${KESTRILON_CONFIGS:-"release asan m32 tsan"}
werror=ON
[ "${CI:-}" = "true" ] || werror=${KESTRILON_WERROR:-ON}

configure() {
  local name=$1
  shift
  cmake -S "$root" -B "$build_root/$name" -G Ninja -DKESTRILON_WERROR="$werror" "$@"
}

for cfg in $configs; do
  echo "=== configuration: $cfg"
  case $cfg in
    release)
      configure release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g" \
        -DCMAKE_C_FLAGS_RELEASE="-O2 -g"
      ;;
    asan)
      san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
      configure asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 $san" -DCMAKE_C_FLAGS="-O1 $san" \
        -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" -DKESTRILON_HEAP_POISON=ON
      ;;
    m32)
      configure m32 -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-m32 -msse2" -DCMAKE_C_FLAGS="-m32 -msse2" \
        -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g" -DCMAKE_C_FLAGS_RELEASE="-O2 -g" \
        -DCMAKE_EXE_LINKER_FLAGS="-m32" -DCMAKE_SHARED_LINKER_FLAGS="-m32"
      ;;
    tsan)
      # -Wno-tsan: fences next to sequentially consistent atomics are not modelled
      # by the sanitizer and add nothing it needs.
      san="-fsanitize=thread -fno-omit-frame-pointer"
      configure tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 $san -Wno-tsan" \
        -DCMAKE_C_FLAGS="-O1 $san -Wno-tsan" \
        -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san"
      # Only the runtime test program is built and run (its tests carry the
      # label "runtime").
      cmake --build "$build_root/tsan" -j "$jobs" --target test_runtime
      TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$build_root/tsan" --output-on-failure -j "$jobs" \
        --timeout 600 -L '^runtime$'
      continue
      ;;
    *)
      echo "unknown configuration $cfg" >&2
      exit 2
      ;;
  esac
  cmake --build "$build_root/$cfg" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$build_root/$cfg" --output-on-failure -j "$jobs" --timeout 600
done
echo "all configurations passed: $configs"
