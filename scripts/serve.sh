#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs the service in the
# foreground. Extra arguments go before the command word (for example
# --state-dir DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake -S . -B build -G Ninja -DSORVANE_TESTS=OFF -DSORVANE_BENCH=OFF >/dev/null
ninja -C build orlundy-sorvane orlundy-sorvane-pty 2>/dev/null || ninja -C build orlundy-sorvane
exec build/orlundy-sorvane "$@" serve
