#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan+UBSan) into build-fuzz/
# and runs each for a bounded time, seeded from fuzz/corpus/NAME/. New inputs
# go to a scratch folder; crashes fail the run. FUZZ_SECONDS sets the time per
# target (default 20). FUZZ_KEEP=1 merges the inputs that found new coverage
# into fuzz/corpus/NAME/ (minimized), to be committed as the grown corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
shopt -s nullglob
targets=(fuzz/*.cpp)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DSORVANE_FUZZ=ON -DSORVANE_SANITIZE=address -DSORVANE_TESTS=OFF -DSORVANE_BENCH=OFF -DSORVANE_UNITY=ON >/dev/null
ninja -C build-fuzz -j "$(nproc)" fuzzers
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failed=0
for src in "${targets[@]}"; do
  name="$(basename "$src" .cpp)"
  mkdir -p "$scratch/$name" "fuzz/corpus/$name"
  echo "== fuzzing $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      build-fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$scratch/" "$scratch/$name" "fuzz/corpus/$name" >"$scratch/$name.log" 2>&1; then
    tail -n 40 "$scratch/$name.log"
    for f in "$scratch"/crash-* "$scratch"/timeout-* "$scratch"/oom-* "$scratch"/leak-*; do
      echo "input $f:"; od -c "$f" | head -n 20
    done
    failed=1
  else
    grep -E '^(#[0-9]+\s+DONE|Done [0-9]+ runs)' "$scratch/$name.log" | tail -n 1 || true
    if [ "${FUZZ_KEEP:-0}" = "1" ]; then
      build-fuzz/fuzz_"$name" -merge=1 "fuzz/corpus/$name" "$scratch/$name" >"$scratch/$name.merge.log" 2>&1 ||
        { tail -n 20 "$scratch/$name.merge.log"; failed=1; }
    fi
  fi
done
exit "$failed"
