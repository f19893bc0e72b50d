#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run the service.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  build-essential cmake ninja-build pkg-config git
  libboost-dev libboost-system-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libre2-dev libexpat1-dev zlib1g-dev libminizip-dev
  libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 openssl python3 curl ca-certificates
  chromium nodejs clang libclang-rt-14-dev libc++-14-dev libc++abi-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
