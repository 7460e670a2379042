#!/usr/bin/env bash
# Sets up, builds, and runs the engine on the bundled sample home (examples/home)
# into a scratch data directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORL_TESTS=OFF >/dev/null
cmake --build "$build" --target quorl-engine
data=$(mktemp -d)
export QUORL_HOME="$PWD/examples/home" QUORL_DATA_DIR="$data"
engine="$build/cli/quorl-engine"
echo "data directory: $data"
echo "\$ quorl-engine detect"; "$engine" detect
echo "\$ quorl-engine stores"; "$engine" stores
