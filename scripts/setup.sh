#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those missing.
# Extra package names given as arguments are installed too (scripts/fuzz.sh
# asks for clang and its fuzzer runtime this way).
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config libsqlite3-dev libtbb-dev libcli11-dev zlib1g-dev
      libssl-dev libgtest-dev libgmock-dev libbenchmark-dev sqlite3 strace "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
