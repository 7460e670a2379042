#!/bin/sh
# q8 search figures in one run: bench/q8_search_bench (scores, top-10 and
# grouped top-10 beside a streaming read of the same bytes), then, for the
# same shapes, top-10 of an 8-bit uniform scalar-quantised flat index on one
# thread. The comparison index comes from Debian's python3-faiss, installed
# here only (never a dependency of the engine); without it that part is
# skipped with a note.
#
# Usage: bench/q8_search.sh BUILD_DIR   (a Release build with -DQUORL_BENCH=ON)
set -eu
build=${1:?usage: bench/q8_search.sh BUILD_DIR}
# The Debian package installs for the system interpreter, not for one first on PATH.
py=${PYTHON:-/usr/bin/python3}

"$build/bench/q8_search_bench" --benchmark_repetitions="${REPS:-3}" --benchmark_report_aggregates_only=true

if ! "$py" -c 'import faiss' 2>/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    timeout 300 apt-get install -y -q python3-faiss >/dev/null 2>&1 || true
  fi
fi
if ! "$py" -c 'import faiss' 2>/dev/null; then
  echo "comparison index skipped: python3-faiss is not installed and could not be installed"
  exit 0
fi

"$py" - <<'EOF'
import time
import numpy as np
import faiss

faiss.omp_set_num_threads(1)
rng = np.random.default_rng(42)
for rows in (100_000, 1_000_000):
    for dim in (384, 768):
        # Vectors of the bench's kind: int8-range components, unit length.
        x = rng.integers(-127, 128, size=(rows, dim), dtype=np.int8).astype(np.float32)
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        index = faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_8bit_uniform, faiss.METRIC_INNER_PRODUCT)
        index.train(x)
        index.add(x)
        del x
        q = rng.standard_normal((1, dim)).astype(np.float32)
        index.search(q, 10)
        runs = []
        for _ in range(5):
            start = time.perf_counter()
            n = 0
            while time.perf_counter() - start < 1.0:
                index.search(q, 10)
                n += 1
            runs.append((time.perf_counter() - start) / n)
        runs.sort()
        ms = runs[len(runs) // 2] * 1e3
        print(f"sq8 flat top-10 rows={rows} dim={dim}: {ms:.3f} ms/query (median of 5), {1e3 / ms:.1f} queries/s")
        del index
EOF
