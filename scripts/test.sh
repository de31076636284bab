#!/usr/bin/env bash
# Installs what the build needs, builds every configuration and runs all tests:
#   release  64-bit, optimised, assertions kept
#   asan     64-bit, AddressSanitizer + UndefinedBehaviorSanitizer, heap poisoning
#   m32      32-bit x86 with SSE2, the target's ABI
#   tsan     64-bit, ThreadSanitizer, the runtime tests only (threads, locks, queues)
#   fuzz     clang libFuzzer targets with ASan+UBSan and heap poisoning, each run for
#            KESTRILON_FUZZ_SECONDS (default 60) from its committed seeds
# Set KESTRILON_SKIP_INSTALL=1 to skip the package step on a prepared machine,
# KESTRILON_CONFIGS="release m32" to run a subset, KESTRILON_BUILD_ROOT=dir to
# build somewhere other than build/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# The build and test tools (pkgconf for the installed-prefix test, clang-format
# for scripts/format.sh), the picture libraries and JSON reader of the trainers
# and the evaluation tool, and the independent references the tests compare
# against (decoders, encoders and an Exif validator; never linked into the library).
packages=(cmake ninja-build g++ g++-multilib googletest clang libclang-rt-14-dev binutils
  pkgconf clang-format libjpeg-dev libpng-dev nlohmann-json3-dev
  libturbojpeg0 libjpeg-turbo-progs libimage-exiftool-perl
  openjdk-17-jdk-headless)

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
configs=${KESTRILON_CONFIGS:-"release asan m32 tsan fuzz"}
werror=ON
[ "${CI:-}" = "true" ] || werror=${KESTRILON_WERROR:-ON}

# KESTRILON_REQUIRE_ALL: a part that cannot be configured (a trainer whose
# libraries are missing) fails the configuration instead of being left out.
configure() {
  local name=$1
  shift
  cmake -S "$root" -B "$build_root/$name" -G Ninja -DKESTRILON_WERROR="$werror" \
    -DKESTRILON_REQUIRE_ALL=ON "$@"
}

# Runs ctest for a configuration, then counts the tests that did not run and
# fails on any that scripts/expected_skips.txt does not list for it.
run_tests() {
  local cfg=$1
  shift
  local log="$build_root/$cfg/ctest.log" rc=0
  ctest --test-dir "$build_root/$cfg" --output-on-failure -j "$jobs" --timeout 600 "$@" \
    2>&1 | tee "$log" || rc=1
  check_skips "$cfg" "$log" || rc=1
  return $rc
}

check_skips() {
  local cfg=$1 log=$2 count=0 unexpected=0 name reason
  while read -r name; do
    [ -n "$name" ] || continue
    count=$((count + 1))
    reason=$(awk -v cfg="$cfg" -v name="$name" '
      /^[[:space:]]*(#|$)/ { next }
      ($1 == cfg || $1 == "*") && name ~ $2 { $1 = ""; $2 = ""; sub(/^[[:space:]]+/, ""); print; exit }
    ' "$root/scripts/expected_skips.txt")
    if [ -n "$reason" ]; then
      echo "  skipped (expected): $name: $reason"
    else
      echo "  skipped (NOT EXPECTED): $name"
      unexpected=$((unexpected + 1))
    fi
  done < <(sed -n '/The following tests did not run:/,/^$/p' "$log" |
    sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Skipped\|Not Run\|Disabled\))$/\1/p')
  echo "configuration $cfg: $count tests skipped, $unexpected not expected"
  [ "$unexpected" -eq 0 ]
}

# Runs every fuzz target for a bounded time.  New inputs go into a scratch
# corpus; the committed seeds are only read.  Targets run in parallel.  An
# input may take 30 s before it counts as a hang: the engine's targets run the
# motion search over frames wider than 1920 with every comparison traced.
run_fuzz_targets() {
  local dir=$1 seconds=${KESTRILON_FUZZ_SECONDS:-60} pids=() names=() failed=0
  for target in "$dir"/tests/fuzz/*Fuzz; do
    [ -x "$target" ] || continue
    local name corpus seeds
    name=$(basename "$target")
    corpus="$dir/corpus/$name"
    seeds="$root/tests/fuzz/seeds/${name%Fuzz}"
    mkdir -p "$corpus"
    [ -d "$seeds" ] || seeds=""
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      "$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/$name-" "$corpus" $seeds > "$dir/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "fuzz ${names[$i]}: $(grep -c '' "$dir/${names[$i]}.log") log lines, no failure"
    else
      echo "fuzz ${names[$i]} FAILED:"
      tail -40 "$dir/${names[$i]}.log"
      failed=1
    fi
  done
  return $failed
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
      # Only the runtime test program and the bridge's queue and worker test
      # are built and run (labels "runtime" and "jni"; the JVM harness is not
      # run under the thread sanitizer).
      cmake --build "$build_root/tsan" -j "$jobs" --target test_runtime test_jni
      TSAN_OPTIONS=halt_on_error=1 run_tests tsan -L '^(runtime|jni)$' -E '^jni_java_harness'
      continue
      ;;
    fuzz)
      san="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined"
      configure fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS="-O1 -g $san" -DCMAKE_C_FLAGS="-O1 -g $san" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
        -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
        -DKESTRILON_FUZZ=ON -DKESTRILON_TESTS=OFF -DKESTRILON_TOOLS=OFF -DKESTRILON_HEAP_POISON=ON
      cmake --build "$build_root/fuzz" -j "$jobs" --target fuzz_targets
      run_fuzz_targets "$build_root/fuzz"
      continue
      ;;
    *)
      echo "unknown configuration $cfg" >&2
      exit 2
      ;;
  esac
  cmake --build "$build_root/$cfg" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_tests "$cfg"
done
echo "all configurations passed: $configs"
