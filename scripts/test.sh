#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs all tests:
# the plain build, then the same suite under ASan+UBSan and under TSan, then
# each fuzz target for a bounded time (FUZZ_SECONDS, default 20).
# SORVANE_QUICK=1 runs only the plain build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
jobs="$(nproc)"
run_suite() {
  local dir="$1"; shift
  echo "== building $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  echo "== testing $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${SORVANE_QUICK:-0}" != "1" ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DSORVANE_SANITIZE=address -DSORVANE_BENCH=OFF
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DSORVANE_SANITIZE=thread -DSORVANE_BENCH=OFF
  echo "== fuzzing"
  scripts/fuzz.sh
fi
