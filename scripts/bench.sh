#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them all, printing their figures,
# then measures the web console's first load in Chromium.
#   ORVEL_SKIP_INSTALL=1  skip the package installation
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${ORVEL_SKIP_INSTALL:-0}" != "1" ]; then
  bash scripts/install-deps.sh
fi

build_dir="${ORVEL_BUILD_DIR:-build-bench}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_TESTS=OFF -DORVEL_BENCHMARKS=ON
cmake --build "$build_dir" -j "$(nproc)"

find "$build_dir" -type f -name '*_bench' -perm -u+x | sort | while read -r bench; do
  echo "== $(basename "$bench")"
  "$bench" --benchmark_counters_tabular=true
done

# The web console's first load: Debian's Chromium against the daemon built
# above (bytes transferred, time to the dashboard's first draw beside a blank page).
node internal/console/scripts/firstload-bench.mjs --desktop "$build_dir/cmd/orvel-desktop/orvel-desktop"
