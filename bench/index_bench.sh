#!/usr/bin/env bash
# Whole-command index figures, each beside its floor measured in the same run
# (medians of REPS runs, interleaved, so the ratios hold on a busy machine):
#   big:   cold index of a ~1 GB claude store (400 sessions)  vs  cat of its files
#   10k, 100k: N small claude transcripts (N/100 project folders)
#          cold index                        vs  cat of its files
#          unchanged index                   vs  find -printf '%s %T@\n'
#          one transcript gained one turn    vs  the unchanged run
#          the peak RSS of each run (/usr/bin/time -f %M), and the data
#          directory's size beside the history's
# At 100k a cold index into a fresh data directory then checks that the
# changed runs published what it publishes: sessions.jsonl,
# session_family.meta.json, boundary_stats.json, event_stats.json and
# .ingest.sig byte for byte, messages.jsonl and replies.jsonl as the same
# rows, the events store's tables row for row.
# The stores are generated once into WORK (default /tmp/quorl-index-bench)
# and kept for later runs (the 100k tree takes about a minute); the page
# cache is warmed before timing.
#
# Usage: bench/index_bench.sh [--only big|10k|100k] BUILD_DIR [WORK]
#        (a Release build of quorl-engine; REPS=3 by default)
set -euo pipefail
only=
if [ "${1:-}" = --only ]; then
  only=${2:?usage: bench/index_bench.sh [--only big|10k|100k] BUILD_DIR [WORK]}
  shift 2
fi
case "$only" in "" | big | 10k | 100k) ;; *) echo "unknown scale: $only (big, 10k or 100k)" >&2; exit 2 ;; esac
build=${1:?usage: bench/index_bench.sh [--only big|10k|100k] BUILD_DIR [WORK]}
work=${2:-/tmp/quorl-index-bench}
reps=${REPS:-3}
engine="$build/cli/quorl-engine"
gen="$(dirname "$0")/../../shared/tools/gen_claude_corpus.py"
[ -f "$gen" ] || gen=/work/shared/tools/gen_claude_corpus.py
[ -x /usr/bin/time ] || "$(dirname "$0")/../scripts/setup.sh" time
export QUORL_RUNTIME_BUILD_ID=${QUORL_RUNTIME_BUILD_ID:-0123456789abcdef0123}
mkdir -p "$work"

# N small transcripts of two turns each, spread over FOLDERS project folders.
generate_small() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, os, sys, uuid
root = os.path.join(sys.argv[1], ".claude", "projects")
n, folders = int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    d = os.path.join(root, f"-home-user-work-proj{i % folders}")
    os.makedirs(d, exist_ok=True)
    sid = str(uuid.UUID(int=i + 1))
    lines = []
    for t in range(2):
        u, a = f"u{i}-{t}", f"a{i}-{t}"
        stamp = f"2026-01-01T00:{t:02d}:{i % 60:02d}.000Z"
        lines.append({"parentUuid": None, "isSidechain": False, "userType": "external", "cwd": "/home/user/work",
                      "sessionId": sid, "type": "user", "uuid": u, "timestamp": stamp,
                      "message": {"role": "user", "content": f"question {t} about file {i}"}})
        lines.append({"parentUuid": u, "isSidechain": False, "userType": "external", "cwd": "/home/user/work",
                      "sessionId": sid, "type": "assistant", "uuid": a, "timestamp": stamp,
                      "message": {"id": f"m{i}-{t}", "type": "message", "role": "assistant", "model": "demo-model",
                                  "content": [{"type": "text", "text": f"answer {t} for file {i}"}],
                                  "stop_reason": "end_turn"}})
    with open(os.path.join(d, sid + ".jsonl"), "w") as f:
        f.write("".join(json.dumps(x, separators=(",", ":")) + "\n" for x in lines))
PY
}

now_ns() { date +%s%N; }
# Milliseconds one command takes (its output discarded).
time_ms() {
  local t0 t1
  t0=$(now_ns)
  "$@" >/dev/null 2>&1
  t1=$(now_ns)
  echo $(((t1 - t0) / 1000000))
}
# "MS KB": the milliseconds an index of HOME into DATA takes and its peak RSS.
index_measured() {
  local t0 t1
  t0=$(now_ns)
  QUORL_HOME="$1" QUORL_DATA_DIR="$2" /usr/bin/time -f %M -o "$work/rss" "$engine" index >/dev/null 2>&1
  t1=$(now_ns)
  echo "$(((t1 - t0) / 1000000)) $(tail -n 1 "$work/rss")"
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }'; }
mb() { awk -v b="$1" 'BEGIN { printf "%.0f MB", b / 1000000 }'; }
# A tree's size: its bytes, and what it takes on disk.
tree_size() { echo "$(mb "$(du -sb "$1" | cut -f1)") ($(mb "$(($(du -sk "$1" | cut -f1) * 1024))") on disk)"; }
kb_mb() { awk -v k="$1" 'BEGIN { printf "%.0f MB", k / 1000 }'; }
index_into() { QUORL_HOME="$1" QUORL_DATA_DIR="$2" "$engine" index; }
cat_all() { find "$1" -type f -name '*.jsonl' -exec cat {} + >/dev/null; }
find_all() { find "$1" -printf '%s %T@\n' >/dev/null; }

# Cold index vs cat; prints the cold runs' median peak RSS too.
cold_vs_cat() {
  local home=$1 data=$2 label=$3 cold=() rss=() cat=() ms kb
  cat_all "$home"  # warm the page cache
  for _ in $(seq "$reps"); do
    rm -rf "$data"
    read -r ms kb < <(index_measured "$home" "$data")
    cold+=("$ms") rss+=("$kb")
    cat+=("$(time_ms cat_all "$home")")
  done
  local c f
  c=$(median "${cold[@]}") f=$(median "${cat[@]}")
  echo "$label cold index: ${c} ms, peak RSS $(kb_mb "$(median "${rss[@]}")"); cat of its files: ${f} ms; ratio $(ratio "$c" "$f")"
}

# Appends one human turn to a transcript of the small tree.
append_turn() {
  local victim=$1 i=$2
  printf '%s\n' "{\"parentUuid\":null,\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/user/work\",\"sessionId\":\"$(basename "$victim" .jsonl)\",\"type\":\"user\",\"uuid\":\"bench-$i-$(now_ns)\",\"timestamp\":\"2026-01-02T00:00:0$((i % 10)).000Z\",\"message\":{\"role\":\"user\",\"content\":\"one more question $i $(now_ns)\"}}" >>"$victim"
}

# Byte-equal files, the same rows and the same events store as a cold index
# of the same home into a fresh data directory.
check_against_cold() {
  local home=$1 data=$2 fresh="$work/cold-check" bad=0 f
  rm -rf "$fresh"
  index_into "$home" "$fresh" >/dev/null 2>&1
  for f in sessions.jsonl session_family.meta.json boundary_stats.json event_stats.json .ingest.sig; do
    cmp -s "$data/$f" "$fresh/$f" || { echo "  DIFFERS from a cold index: $f"; bad=1; }
  done
  for f in messages.jsonl replies.jsonl; do
    cmp -s <(LC_ALL=C sort "$data/$f") <(LC_ALL=C sort "$fresh/$f") || { echo "  other rows than a cold index: $f"; bad=1; }
  done
  python3 - "$data/events/.store.sqlite3" "$fresh/events/.store.sqlite3" <<'PY' || bad=1
import sqlite3, sys
def rows(path, table):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    out = db.execute(f"SELECT * FROM {table} ORDER BY 1, 2").fetchall()
    db.close()
    return out
bad = [t for t in ("event_sessions", "event_agent_state", "event_tool_stats") if rows(sys.argv[1], t) != rows(sys.argv[2], t)]
for t in bad:
    print(f"  other events store rows than a cold index: {t}")
sys.exit(1 if bad else 0)
PY
  rm -rf "$fresh"
  if [ "$bad" = 0 ]; then echo "  after the changed runs the published files equal a cold index's"; else return 1; fi
}

small_scale() {
  local n=$1 label=$2 check=$3
  local home="$work/small-home-$label" data="$work/data-$label"
  if [ ! -d "$home/.claude" ]; then
    echo "generating $label small transcripts in $home ..."
    generate_small "$home" "$n" $((n / 100))
  fi
  cold_vs_cat "$home" "$data" "$label:"

  rm -rf "$data"
  index_into "$home" "$data" >/dev/null
  find_all "$home"
  local victim unchanged=() urss=() finds=() changed=() crss=() ms kb i
  victim=$(find "$home" -name '*.jsonl' -print0 | sort -z | tr '\0' '\n' | sed -n 1p)
  # The kept store must not grow from one bench run to the next: the victim
  # gets its bytes back once this scale is measured.
  cp -p "$victim" "$work/victim-$label.orig"
  for i in $(seq "$reps"); do
    append_turn "$victim" "$i"
    read -r ms kb < <(index_measured "$home" "$data")
    changed+=("$ms") crss+=("$kb")
    for _ in 1 2; do
      read -r ms kb < <(index_measured "$home" "$data")
      unchanged+=("$ms") urss+=("$kb")
      finds+=("$(time_ms find_all "$home")")
    done
  done
  local u f o
  u=$(median "${unchanged[@]}") f=$(median "${finds[@]}") o=$(median "${changed[@]}")
  echo "$label unchanged index: ${u} ms, peak RSS $(kb_mb "$(median "${urss[@]}")"); find -printf over them: ${f} ms; ratio $(ratio "$u" "$f")"
  echo "$label one transcript changed: ${o} ms, peak RSS $(kb_mb "$(median "${crss[@]}")"); unchanged: ${u} ms; ratio $(ratio "$o" "$u") ($(wc -l <"$data/messages.jsonl") rows)"
  echo "$label data directory: $(tree_size "$data"), of which .boundary_stats.bin $(mb "$(stat -c %s "$data/.boundary_stats.bin")"); history: $(tree_size "$home")"
  local checked=0
  if [ "$check" = 1 ]; then check_against_cold "$home" "$data" || checked=$?; fi
  cp -p "$work/victim-$label.orig" "$victim" && rm -f "$work/victim-$label.orig"
  return "$checked"
}

if [ -z "$only" ] || [ "$only" = big ]; then
  big="$work/big-home"
  if [ ! -d "$big/.claude" ]; then
    echo "generating a 400-session store in $big ..."
    python3 "$gen" "$big" 400 20 7
  fi
  cold_vs_cat "$big" "$work/data-big" "big ($(mb "$(du -sb "$big" | cut -f1)"), 400 sessions):"
fi
if [ -z "$only" ] || [ "$only" = 10k ]; then small_scale 10000 10k 0; fi
if [ -z "$only" ] || [ "$only" = 100k ]; then small_scale 100000 100k 1; fi
