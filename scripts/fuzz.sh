#!/usr/bin/env bash
# Builds the fuzz target of the JSON reader and the UTF-8 validators with clang
# (libFuzzer, AddressSanitizer, UBSan) in its own build directory and runs it for
# a bounded time.
# Usage: scripts/fuzz.sh [seconds]   (default 60)
# New inputs go to build/fuzz/corpus/json; the committed seeds are only read.
# A crash leaves its input in build/fuzz/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/setup.sh clang-14 libclang-rt-14-dev
build=build/fuzz
mkdir -p "$build/corpus/json"
src=(fuzz/json_reader_fuzz.cpp core/src/json/reader.cpp core/src/json/writer.cpp core/src/error.cpp
     core/src/text.cpp core/src/utf8_validate.cpp core/src/byte_search.cpp core/src/unicode_v16/tables.cpp)
# fuzz/compat supplies <expected>, which libstdc++ 12 does not offer to clang 14.
clang++-14 -std=c++2b -O1 -g -fno-omit-frame-pointer -Wall -Wextra \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Ifuzz/compat -Icore/src "${src[@]}" -o "$build/json_reader_fuzz"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$build/json_reader_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/json.dict -artifact_prefix="$build/" "$build/corpus/json" fuzz/corpus/json
