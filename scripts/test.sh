#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UBSan, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/asan
# -O1 and line tables only: what the sanitizers need for their checks and
# their stack traces, at half the build time of -O2 -g. Test sources at -Og
# (QUORL_TEST_OPTIMIZE), their common headers precompiled.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DQUORL_TEST_OPTIMIZE=-Og -DQUORL_TEST_PCH=ON -DQUORL_SANITIZE=ON -DQUORL_TESTS=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt"
# Twice as many tests as cores: some wait out a store's busy timeout of 5 s
# several times, which would otherwise hold a core idle.
ctest --test-dir "$build" --output-on-failure -j"$(( $(nproc) * 2 ))"
# Fuzz every reader of outside bytes for a bounded time.
scripts/fuzz.sh "${QUORL_FUZZ_SECONDS:-60}"
