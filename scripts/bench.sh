#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them all, printing their figures.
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
