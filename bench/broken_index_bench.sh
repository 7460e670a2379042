#!/usr/bin/env bash
# What many broken files cost an index run, beside the same count of healthy
# files of the same agent (the floor), all in one run of this script so that
# the ratios hold on a busy machine (medians of REPS runs, interleaved):
#   claude  N transcripts that are not JSON          vs  N healthy transcripts
#   gemini  N empty chats                            vs  N healthy chats
#   pi      N archives that are not gzip (.jsonl.gz) vs  N healthy archives
# each in one directory. For each agent it prints the cold index of the
# broken files beside the cold index of the healthy ones, and the second
# index over the same broken files (which reads them again, as every run does
# until they read whole) beside the same floor, with the ratio and each run's
# peak RSS (/usr/bin/time -f %M); then the second index of the healthy files
# (unchanged since the last index) for reference.
# A run must cost in proportion to the files it names: the ratios stay a few
# whatever N.
# The stores are generated once into WORK (default /tmp/quorl-broken-bench)
# and kept for later runs; the page cache is warmed before timing.
#
# Usage: bench/broken_index_bench.sh [--only claude|gemini|pi] BUILD_DIR [WORK]
#        (a Release build of quorl-engine; N=10000 and REPS=3 by default)
set -euo pipefail
only=
if [ "${1:-}" = --only ]; then
  only=${2:?usage: bench/broken_index_bench.sh [--only claude|gemini|pi] BUILD_DIR [WORK]}
  shift 2
fi
case "$only" in "" | claude | gemini | pi) ;; *) echo "unknown agent: $only (claude, gemini or pi)" >&2; exit 2 ;; esac
build=${1:?usage: bench/broken_index_bench.sh [--only claude|gemini|pi] BUILD_DIR [WORK]}
work=${2:-/tmp/quorl-broken-bench}
n=${N:-10000}
reps=${REPS:-3}
engine="$build/cli/quorl-engine"
[ -x /usr/bin/time ] || "$(dirname "$0")/../scripts/setup.sh" time
export QUORL_RUNTIME_BUILD_ID=${QUORL_RUNTIME_BUILD_ID:-0123456789abcdef0123}
mkdir -p "$work"

# N files of AGENT, healthy or broken, in one directory of HOME.
generate() {
  python3 - "$1" "$2" "$3" "$4" <<'PY'
import gzip, json, os, sys, uuid
home, agent, kind, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
good = kind == "healthy"
folder = {"claude": ".claude/projects/-home-user-work",
          "gemini": ".gemini/tmp/0123456789abcdef/chats",
          "pi": ".pi/agent/sessions/--home-user-work--"}[agent]
root = os.path.join(home, folder)
os.makedirs(root, exist_ok=True)
def lines(records):
    return "".join(json.dumps(r, separators=(",", ":")) + "\n" for r in records)
for i in range(n):
    sid = str(uuid.UUID(int=i + 1))
    stamp = f"2026-01-01T00:{i // 60 % 60:02d}:{i % 60:02d}.000Z"
    if agent == "claude":
        name = sid + ".jsonl"
        records = [
            {"parentUuid": None, "isSidechain": False, "userType": "external", "cwd": "/home/user/work",
             "sessionId": sid, "type": "user", "uuid": f"u{i}", "timestamp": stamp,
             "message": {"role": "user", "content": f"question about file {i}"}},
            {"parentUuid": f"u{i}", "isSidechain": False, "userType": "external", "cwd": "/home/user/work",
             "sessionId": sid, "type": "assistant", "uuid": f"a{i}", "timestamp": stamp,
             "message": {"id": f"m{i}", "type": "message", "role": "assistant", "model": "demo-model",
                         "content": [{"type": "text", "text": f"answer for file {i}"}], "stop_reason": "end_turn"}}]
        data = lines(records).encode() if good else b"{not json\n"
    elif agent == "gemini":
        name = f"session-2026-01-01T00-00-{sid[-12:]}.json"
        chat = {"sessionId": sid, "projectHash": "0123456789abcdef", "startTime": stamp, "lastUpdated": stamp,
                "messages": [{"id": "m1", "timestamp": stamp, "type": "user", "content": f"question about file {i}"},
                             {"id": "m2", "timestamp": stamp, "type": "gemini", "content": f"answer for file {i}",
                              "model": "demo-model"}]}
        data = json.dumps(chat).encode() if good else b""
    else:
        name = f"2026-01-01T00-00-00-000Z_{sid}.jsonl.gz"
        records = [
            {"type": "session", "id": sid, "timestamp": stamp, "cwd": "/home/user/work"},
            {"type": "message", "id": "u1", "parentId": sid, "timestamp": stamp,
             "message": {"role": "user", "content": f"question about file {i}"}},
            {"type": "message", "id": "a1", "parentId": "u1", "timestamp": stamp,
             "message": {"role": "assistant", "model": "demo-model",
                         "content": [{"type": "text", "text": f"answer for file {i}"}]}}]
        data = gzip.compress(lines(records).encode(), mtime=0) if good else b"not a gzip archive\n"
    with open(os.path.join(root, name), "wb") as f:
        f.write(data)
PY
}

now_ns() { date +%s%N; }
# "MS KB": the milliseconds an index of HOME into DATA takes and its peak RSS.
index_measured() {
  local t0 t1
  t0=$(now_ns)
  QUORL_HOME="$1" QUORL_DATA_DIR="$2" /usr/bin/time -f %M -o "$work/rss" "$engine" index >/dev/null 2>&1 || true
  t1=$(now_ns)
  echo "$(((t1 - t0) / 1000000)) $(tail -n 1 "$work/rss")"
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }'; }
kb_mb() { awk -v k="$1" 'BEGIN { printf "%.0f MB", k / 1000 }'; }

agent_scale() {
  local agent=$1 healthy="$work/$1-healthy-$n" broken="$work/$1-broken-$n"
  local kind home
  for kind in healthy broken; do
    home="$work/$agent-$kind-$n"
    if [ ! -d "$home/.done" ]; then
      echo "generating $n $kind $agent files in $home ..."
      rm -rf "$home"
      generate "$home" "$agent" "$kind" "$n"
      mkdir "$home/.done"
    fi
    find "$home" -type f -exec cat {} + >/dev/null  # warm the page cache
  done
  local fc=() frss=() fu=() furss=() bc=() brss=() bs=() bsrss=() ms kb
  for _ in $(seq "$reps"); do
    rm -rf "$work/data-healthy" "$work/data-broken"
    read -r ms kb < <(index_measured "$healthy" "$work/data-healthy")
    fc+=("$ms") frss+=("$kb")
    read -r ms kb < <(index_measured "$broken" "$work/data-broken")
    bc+=("$ms") brss+=("$kb")
    read -r ms kb < <(index_measured "$broken" "$work/data-broken")
    bs+=("$ms") bsrss+=("$kb")
    read -r ms kb < <(index_measured "$healthy" "$work/data-healthy")
    fu+=("$ms") furss+=("$kb")
  done
  local floor
  floor=$(median "${fc[@]}")
  echo "$agent, $n files: healthy cold index ${floor} ms, peak RSS $(kb_mb "$(median "${frss[@]}")")"
  echo "$agent, $n files:  broken cold index $(median "${bc[@]}") ms, peak RSS $(kb_mb "$(median "${brss[@]}")"); ratio $(ratio "$(median "${bc[@]}")" "$floor")"
  echo "$agent, $n files:  broken second index $(median "${bs[@]}") ms, peak RSS $(kb_mb "$(median "${bsrss[@]}")"); ratio $(ratio "$(median "${bs[@]}")" "$floor")"
  echo "$agent, $n files: healthy second index (unchanged) $(median "${fu[@]}") ms, peak RSS $(kb_mb "$(median "${furss[@]}")")"
  rm -rf "$work/data-healthy" "$work/data-broken"
}

for agent in claude gemini pi; do
  if [ -z "$only" ] || [ "$only" = "$agent" ]; then agent_scale "$agent"; fi
done
