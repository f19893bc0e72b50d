#!/usr/bin/env bash
# Builds the benchmarks optimised into build-bench/ and runs every one in turn
# (each generates the inputs it measures; one that lacks them fails). Extra
# arguments go to every benchmark (for example --benchmark_filter=REGEX).
# Benchmarks that bind 127.0.0.1:43127 need the service stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_TESTS=OFF -DSORVANE_BENCH=ON >/dev/null
ninja -C build-bench
shopt -s nullglob
benches=(build-bench/bench_*)
if [ ${#benches[@]} -eq 0 ]; then
  echo "no benchmarks were built (is Google Benchmark installed?)" >&2
  exit 1
fi
failed=()
for b in "${benches[@]}"; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  if ! "$b" "$@"; then failed+=("$(basename "$b")"); fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
