#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and fuzzes each for SECONDS (default 60),
# starting from its seed corpus. New corpus entries go to a work folder; a
# crash input is written beside the seeds (crash-<hash>), where the test
# build's replay then runs it on every test run: keep it once fixed.
#   scripts/fuzz.sh [SECONDS]
#   ORVEL_FUZZ_BUILD_DIR=...  build folder (default: build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build_dir="${ORVEL_FUZZ_BUILD_DIR:-build-fuzz}"
jobs="$(nproc)"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORVEL_FUZZ=ON -DORVEL_TESTS=OFF
targets=$(cmake --build "$build_dir" --target help | sed -n 's/^\([a-z0-9_]*_fuzz\):.*/\1/p')
# shellcheck disable=SC2086
cmake --build "$build_dir" -j "$jobs" --target $targets

status=0
for target in $targets; do
  binary=$(find "$build_dir" -type f -name "$target" -perm -u+x | head -n 1)
  corpus=$(sed -n "s/^${target}=//p" "$build_dir/fuzz-targets.txt")
  work="$build_dir/fuzz-corpus/$target"
  mkdir -p "$work"
  echo "== $target ($seconds s, seeds in $corpus)"
  "$binary" -max_total_time="$seconds" -artifact_prefix="$corpus/" -print_final_stats=1 "$work" "$corpus" || status=1
done
exit "$status"
