#!/usr/bin/env bash
# Builds the benchmarks optimised into build-bench/ (with the service, the fake
# agents and the helper tools they start, none of the tests) and runs every one
# in turn; each generates the inputs it measures, and one that lacks them or
# fails makes the whole run fail.
#   scripts/bench.sh [NAME...] [-- ARGS...]
# NAMEs (for example messages_pages) run only those benchmarks; ARGS go to
# every benchmark run (for example --benchmark_filter=REGEX). Benchmarks that
# bind 127.0.0.1:43127 need the service stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
names=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; break; fi
  case "$1" in
    -*) break ;;
    *) names+=("$1"); shift ;;
  esac
done
scripts/setup-debian.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_TESTS=OFF -DSORVANE_BENCH=ON >/dev/null
if ! ninja -C build-bench -t targets all | grep -q '^benchmarks:'; then
  echo "no benchmarks to build (is Google Benchmark installed?)" >&2
  exit 1
fi
ninja -C build-bench -j "$(nproc)" benchmarks
benches=()
if [ ${#names[@]} -gt 0 ]; then
  for n in "${names[@]}"; do
    if [ ! -x "build-bench/bench_$n" ]; then
      echo "no benchmark named $n (bench/$n.cpp)" >&2
      exit 1
    fi
    benches+=("build-bench/bench_$n")
  done
else
  for src in bench/*.cpp; do benches+=("build-bench/bench_$(basename "$src" .cpp)"); done
fi
failed=()
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  start=$SECONDS
  if ! "$b" "$@"; then failed+=("$(basename "$b")"); fi
  echo "== $(basename "$b"): $((SECONDS - start)) s"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
echo "every benchmark ran"
