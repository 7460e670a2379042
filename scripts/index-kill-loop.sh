#!/usr/bin/env bash
# Kills `index` with SIGKILL at random moments of a publication, again and
# again, and checks after each kill that the data directory recovers: the next
# `index` succeeds, the one after answers "unchanged", every turn written so
# far is published, and `.changed_sessions` still names the changed session.
# Each round appends one turn to a claude transcript of a tiny home first, so
# every killed run has something to publish. Not part of the test suite (it
# runs for as long as it is asked to); any build of quorl-engine serves.
#
# Usage: scripts/index-kill-loop.sh BUILD_DIR [KILLS] [WORK]   (default 50 kills)
set -euo pipefail
build=${1:?usage: scripts/index-kill-loop.sh BUILD_DIR [KILLS] [WORK]}
kills=${2:-50}
work=${3:-$(mktemp -d /tmp/quorl-kill-loop.XXXXXX)}
engine="$(cd "$build" && pwd)/cli/quorl-engine"
examples="$(cd "$(dirname "$0")/.." && pwd)/examples/home"
export QUORL_RUNTIME_BUILD_ID=0123456789abcdef0123 QUORL_HOME="$work/home" QUORL_DATA_DIR="$work/data"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

rm -rf "$work/home" "$work/data"
mkdir -p "$work/home"
cp -r "$examples/.claude" "$examples/.codex" "$work/home/"
session=0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f
transcript="$work/home/.claude/projects/-Users-demo-blog/$session.jsonl"

fail() { echo "FAILED after kill $1: $2" >&2; exit 1; }
now_ns() { date +%s%N; }
count_of() { sed -n 's/^  indexed \([0-9][0-9]*\).*/\1/p; s/^  unchanged since last index (\([0-9][0-9]*\) messages.*/\1/p' | head -1; }

t0=$(now_ns)
"$engine" index >"$work/out" 2>&1 || fail 0 "first index failed: $(cat "$work/out")"
span_us=$((($(now_ns) - t0) / 1000))
count=$(count_of <"$work/out")
[ -n "$count" ] || fail 0 "no message count in: $(cat "$work/out")"
echo "tiny home: $count messages; one publication takes ${span_us} us; killing within that span"

killed=0 finished=0
for round in $(seq "$kills"); do
  : >"$QUORL_DATA_DIR/.changed_sessions"  # the front end took the marker
  marker="kill-round-$round-$(now_ns)"
  printf '%s\n' \
    "{\"parentUuid\":null,\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/Users/demo/blog\",\"sessionId\":\"$session\",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"$marker\"},\"uuid\":\"$marker-u\",\"timestamp\":\"2025-06-01T00:00:00.000Z\"}" \
    "{\"parentUuid\":\"$marker-u\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/Users/demo/blog\",\"sessionId\":\"$session\",\"type\":\"assistant\",\"message\":{\"model\":\"demo\",\"id\":\"$marker-m\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"ok\"}],\"stop_reason\":\"end_turn\"},\"uuid\":\"$marker-a\",\"timestamp\":\"2025-06-01T00:00:01.000Z\"}" \
    >>"$transcript"
  count=$((count + 1))

  "$engine" index >/dev/null 2>&1 &
  pid=$!
  delay_us=$((RANDOM * 32768 + RANDOM))
  delay_us=$((delay_us % (span_us + 1)))
  sleep "$(awk -v us="$delay_us" 'BEGIN { printf "%.6f", us / 1e6 }')"
  kill -KILL "$pid" 2>/dev/null || true
  status=0
  { wait "$pid"; } 2>/dev/null || status=$?
  case $status in
    0) finished=$((finished + 1)) ;;
    137) killed=$((killed + 1)) ;;
    *) fail "$round" "the killed run failed on its own (status $status)" ;;
  esac

  "$engine" index >"$work/out" 2>&1 || fail "$round" "the next index failed: $(cat "$work/out")"
  "$engine" index >"$work/out2" 2>&1 || fail "$round" "the one after failed: $(cat "$work/out2")"
  grep -q '^  unchanged since last index (' "$work/out2" || fail "$round" "not unchanged: $(cat "$work/out2")"
  [ "$(count_of <"$work/out2")" = "$count" ] || fail "$round" "expected $count messages: $(cat "$work/out2")"
  [ "$(wc -l <"$QUORL_DATA_DIR/messages.jsonl")" -eq "$count" ] || fail "$round" "messages.jsonl lost rows"
  for r in $(seq "$round"); do
    grep -q "kill-round-$r-" "$QUORL_DATA_DIR/messages.jsonl" || fail "$round" "the turn of round $r is not published"
  done
  grep -qx -e "$session" -e '\*' "$QUORL_DATA_DIR/.changed_sessions" ||
    fail "$round" ".changed_sessions lost the changed session: $(cat "$QUORL_DATA_DIR/.changed_sessions")"
done
echo "$kills rounds: $killed killed mid-run, $finished finished before the kill; every one recovered"
