#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs all tests:
# the plain build, then the same suite under ASan+UBSan and under TSan, a
# compile of every source against clang's libc++ (what a Mac builds with),
# then each fuzz target for a bounded time (FUZZ_SECONDS, default 10 here;
# longer runs: scripts/fuzz.sh alone).
# SORVANE_QUICK=1 runs only the plain build. Each phase prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
timings=()
phase() {
  local name="$1"; shift
  local t0; t0=$(date +%s)
  echo "== $name"
  "$@"
  local took=$(( $(date +%s) - t0 ))
  timings+=("$(printf '%-28s %5d s' "$name" "$took")")
  echo "== $name: ${took} s"
}
report() {
  echo "== phase times"
  printf '%s\n' "${timings[@]}"
  echo "== total: $(( $(date +%s) - start )) s"
}
trap report EXIT

jobs="$(nproc)"
# Line tables only (-g1): sanitizer reports still name every file and line,
# and the builds compile and link about a quarter faster than with full
# debug information.
build() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DSORVANE_UNITY=ON "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}
suite() {
  (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

phase "setup" scripts/setup-debian.sh
phase "build plain" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
phase "tests plain" suite build
if [ "${SORVANE_QUICK:-0}" != "1" ]; then
  phase "build asan+ubsan" build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DSORVANE_SANITIZE=address -DSORVANE_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 phase "tests asan+ubsan" suite build-asan
  phase "build tsan" build build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DSORVANE_SANITIZE=thread -DSORVANE_BENCH=OFF
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" phase "tests tsan" suite build-tsan
  phase "libc++ compile check" scripts/libcxx-check.sh
  FUZZ_SECONDS="${FUZZ_SECONDS:-10}" phase "fuzzing" scripts/fuzz.sh
fi
