#!/usr/bin/env bash
# Peak memory of parsing one large claude transcript (1 GiB unless told
# otherwise) on a Release build: the parse may hold the file once, plus what
# the messages and events it keeps need, plus the process's own baseline.
# Usage: bench/claude_parse_memory.sh [bytes]
# Prints the figures in MB and exits 1 when the peak is over that budget.
set -euo pipefail
cd "$(dirname "$0")/.."
bytes="${1:-1073741824}"
scripts/setup.sh time
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORL_BENCH=ON -DQUORL_TESTS=OFF >/dev/null
cmake --build "$build" --target claude_parser_bench >/dev/null
bin="$build/bench/claude_parser_bench"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin" --write-transcript="$dir/big.jsonl" --transcript-bytes="$bytes"
: >"$dir/empty.jsonl"

# Maximum resident set size of parsing `file`, in kB; the parse's own report
# goes to "$dir/report".
peak_kb() {
  /usr/bin/time -v "$bin" --parse-once="$1" >"$dir/report" 2>"$dir/time"
  awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time"
}
base_kb=$(peak_kb "$dir/empty.jsonl")
peak_kb=$(peak_kb "$dir/big.jsonl")
file_bytes=$(awk '/^file_bytes/ {print $2}' "$dir/report")
kept_bytes=$(awk '/^kept_bytes/ {print $2}' "$dir/report")

awk -v base="$base_kb" -v peak="$peak_kb" -v file="$file_bytes" -v kept="$kept_bytes" \
    -v messages="$(awk '/^messages/ {print $2}' "$dir/report")" \
    -v events="$(awk '/^events/ {print $2}' "$dir/report")" 'BEGIN {
  mb = 1000 * 1000
  budget = base * 1024 + file + kept
  printf "transcript       %10.1f MB (%d messages, %d events)\n", file / mb, messages, events
  printf "kept by parse    %10.1f MB\n", kept / mb
  printf "process baseline %10.1f MB\n", base * 1024 / mb
  printf "budget           %10.1f MB (baseline + transcript + kept)\n", budget / mb
  printf "peak resident    %10.1f MB (%.3f of budget)\n", peak * 1024 / mb, peak * 1024 / budget
  exit (peak * 1024 > budget) ? 1 : 0
}'
