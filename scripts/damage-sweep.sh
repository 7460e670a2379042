#!/usr/bin/env bash
# The whole damage sweep (cli/tests/sweep/): every path the engine reads in
# the sample homes (and in a home made of ../shared/realstores where it lies
# beside the checkout) damaged in every way that applies, every edit of
# their stores, under generated run sequences, and every outage of a file
# through which stores are found (followed by a source it names hidden);
# then more scenarios drawn from the whole space with a seed. Release build,
# one test process per core.
# Prints the seed, how much of the space the run covered, the counts, a
# table of failures by damage (or edit, or "outage") and the kind of step
# that failed, then each failure with its first messages and the shell
# commands that reproduce it.
# Usage: scripts/damage-sweep.sh [--seed N] [--samples M] [gtest filter]
#   --seed N     draw the same scenarios as the run that printed N (default: a new seed)
#   --samples M  how many to draw (default 500; 0 for the covering part alone)
#   QUORL_SWEEP_JOBS=N: processes; QUORL_DAMAGE_SWEEP=ci: only the subset CI runs
# Run it as root: scenarios that take a permission away run as "nobody", on
# homes made as root and handed to that user.
set -euo pipefail
cd "$(dirname "$0")/.."
seed="" samples=500 filter="*"
while (($#)); do
  case "$1" in
    --seed) seed="$2"; shift 2 ;;
    --samples) samples="$2"; shift 2 ;;
    *) filter="$1"; shift ;;
  esac
done
[[ -n "$seed" ]] || seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
scripts/setup.sh
build="${QUORL_SWEEP_BUILD:-build/rel}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORL_TESTS=ON >/dev/null
cmake --build "$build" --target damage_sweep quorl-engine
jobs="${QUORL_SWEEP_JOBS:-$(nproc)}"
logs="$build/damage-sweep"
rm -rf "$logs"
mkdir -p "$logs"
export QUORL_DAMAGE_SWEEP="${QUORL_DAMAGE_SWEEP:-full}" QUORL_SWEEP_SEED="$seed" QUORL_SWEEP_SAMPLES="$samples"
echo "seed $seed (scripts/damage-sweep.sh --seed $seed --samples $samples draws the same scenarios)"
start=$(date +%s)
for ((i = 0; i < jobs; i++)); do
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i "$build/cli/damage_sweep" --gtest_filter="$filter" \
    >"$logs/shard.$i.log" 2>&1 &
done
wait || true
echo "damage sweep: $(( $(date +%s) - start )) s on $jobs processes; logs in $logs"
grep -m1 '^sweep: ' "$logs/shard.0.log" || true

cat "$logs"/shard.*.log | awk '
  function sorted(set, out,   k, n, i, j, t) {
    n = 0
    for (k in set) out[++n] = k
    for (i = 2; i <= n; i++) for (j = i; j > 1 && out[j - 1] > out[j]; j--) { t = out[j]; out[j] = out[j - 1]; out[j - 1] = t }
    return n
  }
  # Test names: {home}__{damage or edit}__{steps}__{source}...
  /^\[ RUN      \] DamageSweep\./ {
    name = substr($0, index($0, ".") + 1); split(name, f, "__"); label = f[2]
    total[label]++; labels[label] = 1; runs++
  }
  /^FAILED AT / { at = $3 }
  /^\[  FAILED  \] DamageSweep\..* \([0-9]+ ms\)$/ {
    name = substr($0, index($0, ".") + 1); sub(/ \(.*$/, "", name); split(name, f, "__")
    if (at == "") at = "?"
    failed[f[2], at]++; failed_label[f[2]]++; kinds[at] = 1; fails++; at = ""
  }
  /^\[  SKIPPED \] DamageSweep\..* \([0-9]+ ms\)$/ { skipped++ }
  END {
    printf "%d scenarios: %d passed, %d failed, %d skipped\n\n", runs, runs - fails - skipped, fails, skipped
    nk = sorted(kinds, kl); nl = sorted(labels, ll)
    printf "%-32s %9s", "failed at / of", "failed"
    for (j = 1; j <= nk; j++) printf " %s", kl[j]
    printf "\n"
    for (i = 1; i <= nl; i++) {
      printf "%-32s %9s", ll[i], (failed_label[ll[i]] + 0) "/" total[ll[i]]
      for (j = 1; j <= nk; j++) printf " %*s", length(kl[j]), (failed[ll[i], kl[j]] ? failed[ll[i], kl[j]] : "-")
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
    /^FAILED AT / { next }
    /^\[  FAILED  \] DamageSweep\..* \([0-9]+ ms\)$/ {
      printf "\n=== FAILED %s\n%s--- reproduce:\n%s", name, body, repro; next
    }
    /^\[       OK \]/ { next }
    n < 24 { body = body substr($0, 1, 400) "\n"; n++ }
  ' "$log"
done
