#!/usr/bin/env bash
# Kills `index` with SIGKILL at random moments of a publication, again and
# again, and checks after each kill that the data directory recovers: the next
# `index` succeeds, the one after answers "unchanged", every turn written so
# far is published, `.changed_sessions` still names the changed session, and
# the data directory publishes what a cold index of the same home publishes
# (the row files as sets of lines, the events store row for row, its
# generation aside; intake_stats.json, the markers and .boundary_stats.bin,
# whose token numbers follow the order the runs met them in, are not compared).
# Each round appends one turn to a claude transcript of a copy of the sample
# home (every agent's store) first, so every killed run has something to
# publish. Not part of the test suite (it runs for as long as it is asked to);
# any build of quorl-engine serves.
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
cp -r "$examples" "$work/home"
session=0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f
transcript="$work/home/.claude/projects/-Users-demo-blog/$session.jsonl"

fail() { echo "FAILED after kill $1: $2" >&2; exit 1; }

# Every table of the events store of data directory $1, one "{table}" line and
# then its rows sorted, the record naming the generation left out. The store is
# read from a copy, so that no reader's files appear beside the live one.
store_tables() {
  local copy="$work/store-copy" table where
  rm -rf "$copy" && mkdir -p "$copy"
  cp "$1/events/.store.sqlite3" "$copy/s.sqlite3"
  [ ! -e "$1/events/.store.sqlite3-wal" ] || cp "$1/events/.store.sqlite3-wal" "$copy/s.sqlite3-wal"
  for table in $(sqlite3 "$copy/s.sqlite3" "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name"); do
    where=""
    [ "$table" != event_meta ] || where=" WHERE key <> 'generation'"
    echo "{$table}"
    sqlite3 "$copy/s.sqlite3" ".mode quote" "SELECT * FROM \"$table\"$where" | LC_ALL=C sort
  done
}

# The data directory against a cold index of the same home into an empty one.
compare_with_cold() {
  local cold="$work/cold" f table
  rm -rf "$cold"
  QUORL_DATA_DIR="$cold" "$engine" index >"$work/cold.out" 2>&1 || fail "$1" "the cold index failed: $(cat "$work/cold.out")"
  for f in sessions.jsonl session_family.meta.json boundary_stats.json event_stats.json .ingest.sig; do
    cmp -s "$QUORL_DATA_DIR/$f" "$cold/$f" || fail "$1" "$f differs from a cold index's ($QUORL_DATA_DIR/$f against $cold/$f)"
  done
  for f in messages.jsonl replies.jsonl; do
    cmp -s <(LC_ALL=C sort "$QUORL_DATA_DIR/$f") <(LC_ALL=C sort "$cold/$f") ||
      fail "$1" "$f holds other rows than a cold index's ($QUORL_DATA_DIR/$f against $cold/$f)"
  done
  store_tables "$QUORL_DATA_DIR" >"$work/tables"
  store_tables "$cold" >"$work/cold-tables"
  if ! cmp -s "$work/tables" "$work/cold-tables"; then
    table=$(diff "$work/tables" "$work/cold-tables" | head -1 | sed 's/^\([0-9]*\).*/\1/')
    table=$(head -n "${table:-1}" "$work/tables" | grep '^{' | tail -1)
    fail "$1" "events/.store.sqlite3 differs from a cold index's in table $table (diff $work/tables $work/cold-tables)"
  fi
}
now_ns() { date +%s%N; }
count_of() { sed -n 's/^  indexed \([0-9][0-9]*\).*/\1/p; s/^  unchanged since last index (\([0-9][0-9]*\) messages.*/\1/p' | head -1; }

"$engine" index >"$work/out" 2>&1 || fail 0 "first index failed: $(cat "$work/out")"
count=$(count_of <"$work/out")
[ -n "$count" ] || fail 0 "no message count in: $(cat "$work/out")"

# One more turn for the session, named by the round.
append_turn() {
  local marker="kill-round-$1-$(now_ns)"
  printf '%s\n' \
    "{\"parentUuid\":null,\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/Users/demo/blog\",\"sessionId\":\"$session\",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"$marker\"},\"uuid\":\"$marker-u\",\"timestamp\":\"2025-06-01T00:00:00.000Z\"}" \
    "{\"parentUuid\":\"$marker-u\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/Users/demo/blog\",\"sessionId\":\"$session\",\"type\":\"assistant\",\"message\":{\"model\":\"demo\",\"id\":\"$marker-m\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"ok\"}],\"stop_reason\":\"end_turn\"},\"uuid\":\"$marker-a\",\"timestamp\":\"2025-06-01T00:00:01.000Z\"}" \
    >>"$transcript"
  count=$((count + 1))
}

# The kills fall within the time a publication of one changed turn takes.
append_turn 0
t0=$(now_ns)
"$engine" index >"$work/out" 2>&1 || fail 0 "second index failed: $(cat "$work/out")"
span_us=$((($(now_ns) - t0) / 1000))
echo "sample home: $count messages; publishing one more turn takes ${span_us} us; killing within that span"

killed=0 finished=0
for round in $(seq "$kills"); do
  : >"$QUORL_DATA_DIR/.changed_sessions"  # the front end took the marker
  append_turn "$round"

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
  for r in $(seq 0 "$round"); do
    grep -q "kill-round-$r-" "$QUORL_DATA_DIR/messages.jsonl" || fail "$round" "the turn of round $r is not published"
  done
  grep -qx -e "$session" -e '\*' "$QUORL_DATA_DIR/.changed_sessions" ||
    fail "$round" ".changed_sessions lost the changed session: $(cat "$QUORL_DATA_DIR/.changed_sessions")"
  compare_with_cold "$round"
done
echo "$kills rounds: $killed killed mid-run, $finished finished before the kill; every one recovered to a cold index's publication"
