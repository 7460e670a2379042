#!/usr/bin/env bash
# The whole damage sweep: every path the engine reads in the sample homes
# (and in a home made of ../shared/realstores where it lies beside the
# checkout), damaged in every way that applies, under every run sequence
# (cli/tests/sweep/). Release build, one test process per core. Prints a
# table of failures by damage and run sequence, then each failure with its
# first message and the shell commands that reproduce it.
# Usage: scripts/damage-sweep.sh [gtest filter]   (QUORL_SWEEP_JOBS=N: processes;
# QUORL_DAMAGE_SWEEP=ci: only the subset CI runs)
# Run it as root: scenarios that take a permission away run as "nobody".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build="${QUORL_SWEEP_BUILD:-build/rel}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORL_TESTS=ON >/dev/null
cmake --build "$build" --target damage_sweep quorl-engine
jobs="${QUORL_SWEEP_JOBS:-$(nproc)}"
logs="$build/damage-sweep"
rm -rf "$logs"
mkdir -p "$logs"
filter="${1:-*}"
export QUORL_DAMAGE_SWEEP="${QUORL_DAMAGE_SWEEP:-full}"
start=$(date +%s)
for ((i = 0; i < jobs; i++)); do
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i "$build/cli/damage_sweep" --gtest_filter="$filter" \
    >"$logs/shard.$i.log" 2>&1 &
done
wait || true
echo "damage sweep: $(( $(date +%s) - start )) s on $jobs processes; logs in $logs"

cat "$logs"/shard.*.log | awk '
  function sorted(set, out,   k, n, i, j, t) {
    n = 0
    for (k in set) out[++n] = k
    for (i = 2; i <= n; i++) for (j = i; j > 1 && out[j - 1] > out[j]; j--) { t = out[j]; out[j] = out[j - 1]; out[j - 1] = t }
    return n
  }
  # Test names: {home}__{damage}__{sequence}__{source}.
  /^\[ RUN      \] DamageSweep\./ {
    name = substr($0, index($0, ".") + 1); split(name, f, "__"); d = f[2]; s = f[3]
    total[d, s]++; damages[d] = 1; seqs[s] = 1; runs++
  }
  /^\[  FAILED  \] DamageSweep\..* \([0-9]+ ms\)$/ {
    name = substr($0, index($0, ".") + 1); sub(/ \(.*$/, "", name); split(name, f, "__")
    failed[f[2], f[3]]++; fails++
  }
  END {
    printf "%d scenarios, %d failed\n\n", runs, fails
    ns = sorted(seqs, sl); nd = sorted(damages, dl)
    printf "%-22s", "failed/run"
    for (j = 1; j <= ns; j++) printf " %s", sl[j]
    printf "\n"
    for (i = 1; i <= nd; i++) {
      printf "%-22s", dl[i]
      for (j = 1; j <= ns; j++) {
        cell = (total[dl[i], sl[j]] ? (failed[dl[i], sl[j]] + 0) "/" total[dl[i], sl[j]] : "-")
        printf " %*s", length(sl[j]), cell
      }
      printf "\n"
    }
  }'

# Each failure: its first messages and its reproduction.
for log in "$logs"/shard.*.log; do
  awk '
    /^\[ RUN      \] DamageSweep\./ { name = substr($0, 14); n = 0; body = ""; repro = ""; inrepro = 0; next }
    /^REPRODUCE / { inrepro = 1; next }
    /^END REPRODUCE$/ { inrepro = 0; next }
    inrepro { repro = repro $0 "\n"; next }
    /^\[  FAILED  \] DamageSweep\..* \([0-9]+ ms\)$/ {
      printf "\n=== FAILED %s\n%s--- reproduce:\n%s", name, body, repro; next
    }
    /^\[       OK \]/ { next }
    n < 24 { body = body $0 "\n"; n++ }
  ' "$log"
done
