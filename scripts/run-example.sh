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
echo "\$ quorl-engine index"; "$engine" index
echo "\$ quorl-engine index    # again: nothing changed"; "$engine" index
echo "published files:"; ls -1 "$data" | sed 's/^/  /'
echo "a few published rows (messages.jsonl):"
head -n 3 "$data/messages.jsonl" | cut -c1-240 | sed 's/^/  /'
echo "their replies (replies.jsonl):"
head -n 3 "$data/replies.jsonl" | cut -c1-240 | sed 's/^/  /'
echo "sessions changed since the front end last looked (.changed_sessions):"
sed 's/^/  /' "$data/.changed_sessions"
