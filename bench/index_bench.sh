#!/usr/bin/env bash
# Whole-command index figures, each beside its floor measured in the same run
# (medians of REPS runs, interleaved, so the ratios hold on a busy machine):
#   cold index of a ~1 GB claude store (400 sessions)  vs  cat of its files
#   unchanged index of 10,000 small transcripts          vs  find -printf '%s %T@\n'
#   one of those transcripts changed                     vs  the unchanged run
# The stores are generated once into WORK (default /tmp/quorl-index-bench)
# and kept for later runs; the page cache is warmed before timing.
#
# Usage: bench/index_bench.sh BUILD_DIR [WORK]   (a Release build of quorl-engine)
set -euo pipefail
build=${1:?usage: bench/index_bench.sh BUILD_DIR [WORK]}
work=${2:-/tmp/quorl-index-bench}
reps=${REPS:-3}
engine="$build/cli/quorl-engine"
gen="$(dirname "$0")/../../shared/tools/gen_claude_corpus.py"
[ -f "$gen" ] || gen=/work/shared/tools/gen_claude_corpus.py
export QUORL_RUNTIME_BUILD_ID=${QUORL_RUNTIME_BUILD_ID:-0123456789abcdef0123}

big="$work/big-home" small="$work/small-home"
if [ ! -d "$big/.claude" ]; then
  echo "generating a 400-session store in $big ..."
  python3 "$gen" "$big" 400 20 7
fi
if [ ! -d "$small/.claude" ]; then
  echo "generating 10,000 small transcripts in $small ..."
  python3 - "$small" <<'PY'
import json, os, sys, uuid
root = os.path.join(sys.argv[1], ".claude", "projects")
for i in range(10000):
    d = os.path.join(root, f"-home-user-work-proj{i % 100}")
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
fi

now_ns() { date +%s%N; }
# Milliseconds one command takes (its output discarded).
time_ms() {
  local t0 t1
  t0=$(now_ns)
  "$@" >/dev/null 2>&1
  t1=$(now_ns)
  echo $(((t1 - t0) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }'; }
index_into() { QUORL_HOME="$1" QUORL_DATA_DIR="$2" "$engine" index; }
cat_all() { find "$1" -type f -name '*.jsonl' -exec cat {} + >/dev/null; }
find_all() { find "$1" -printf '%s %T@\n' >/dev/null; }

data="$work/data"
bytes=$(du -sb "$big" | cut -f1)
cat_all "$big"  # warm the page cache
cold=() cat=()
for _ in $(seq "$reps"); do
  rm -rf "$data"
  cold+=("$(time_ms index_into "$big" "$data")")
  cat+=("$(time_ms cat_all "$big")")
done
c=$(median "${cold[@]}") f=$(median "${cat[@]}")
echo "cold index of $((bytes / 1000000)) MB, 400 sessions: ${c} ms; cat of its files: ${f} ms; ratio $(ratio "$c" "$f") (goal < 4)"

rm -rf "$data"
index_into "$small" "$data" >/dev/null
find_all "$small"
unchanged=() finds=()
for _ in $(seq $((reps + 2))); do
  unchanged+=("$(time_ms index_into "$small" "$data")")
  finds+=("$(time_ms find_all "$small")")
done
u=$(median "${unchanged[@]}") f=$(median "${finds[@]}")
echo "unchanged index of 10,000 transcripts: ${u} ms; find -printf over them: ${f} ms; ratio $(ratio "$u" "$f") (goal <= 2)"

victim=$(find "$small" -name '*.jsonl' -print0 | sort -z | tr '\0' '\n' | sed -n 1p)
changed=()
for i in $(seq "$reps"); do
  printf '%s\n' "{\"parentUuid\":null,\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/user/work\",\"sessionId\":\"$(basename "$victim" .jsonl)\",\"type\":\"user\",\"uuid\":\"bench-$i-$(now_ns)\",\"timestamp\":\"2026-01-02T00:00:0$i.000Z\",\"message\":{\"role\":\"user\",\"content\":\"one more question $i $(now_ns)\"}}" >>"$victim"
  changed+=("$(time_ms index_into "$small" "$data")")
done
o=$(median "${changed[@]}")
echo "one transcript changed: ${o} ms; unchanged: ${u} ms; the change costs $((o - u)) ms (re-parse of one file, row and statistics rewrite of $(wc -l <"$data/messages.jsonl") rows)"
