#!/usr/bin/env bash
# Builds the fuzz targets of every reader of outside bytes (fuzz/targets.h
# lists them) with clang, libFuzzer, AddressSanitizer and UBSan: the whole core
# library instrumented, in its own build directory. Then writes the seed
# corpus and runs the one binary, which picks the target by an input's first
# byte, for a bounded time.
# Usage: scripts/fuzz.sh [seconds]   (default 60)
# New inputs go to build/fuzz/corpus; the committed seeds (fuzz/corpus/<target>/)
# and the generated ones (build/fuzz/seeds) are only read.
# A crash leaves its input in build/fuzz/ and makes the script fail. Keep it
# as a seed of its target, without its first byte, once the fault is mended.
# QUORL_FUZZ_TARGETS=name,name... keeps a run to those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/setup.sh clang-14 libclang-rt-14-dev
build=build/fuzz
# fuzz/compat supplies <expected>, which libstdc++ 12 does not offer to clang 14.
# Line tables are all a crash's stack trace needs.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DQUORL_FUZZ=ON -DQUORL_TESTS=OFF >/dev/null
cmake --build "$build" --target quorl_fuzz quorl_fuzz_seeds
rm -rf "$build/seeds"
"$build/fuzz/quorl_fuzz_seeds" . "$build/seeds"
mkdir -p "$build/corpus"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$build/fuzz/quorl_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/engine.dict -artifact_prefix="$build/" "$build/corpus" "$build/seeds"
