#!/usr/bin/env bash
# Compiles every source (library, command line, tools, tests, benchmarks, fuzz
# targets) with clang against libc++, the standard library a Mac builds with,
# so code that only builds with libstdc++ is caught here. Syntax only: the
# Debian libraries it links against were built for libstdc++. Debian's Boost
# 1.74 still names std::result_of, which libc++ drops in C++20 unless asked to
# keep it; the Boost a Mac gets from Homebrew no longer does.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-libcxx
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_CXX_FLAGS="-stdlib=libc++ -D_LIBCPP_ENABLE_CXX20_REMOVED_TYPE_TRAITS" -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DSORVANE_UNITY=ON \
  -DSORVANE_FUZZ=ON >/dev/null
python3 - "$dir/compile_commands.json" >"$dir/syntax-commands" <<'PY'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    args = shlex.split(entry["command"])
    out, skip = [args[0], "-fsyntax-only"], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT"):
            skip = True
        elif a not in ("-c", "-MD", "-MMD"):
            out.append(a)
    print("cd %s && %s" % (shlex.quote(entry["directory"]), " ".join(shlex.quote(a) for a in out)))
PY
count=$(wc -l <"$dir/syntax-commands")
echo "checking $count sources against libc++"
failed=0
tr '\n' '\0' <"$dir/syntax-commands" | xargs -0 -P "$(nproc)" -I{} bash -c '{} || { echo "FAILED: {}" >&2; exit 1; }' ||
  failed=1
exit "$failed"
