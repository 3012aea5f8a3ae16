#!/usr/bin/env bash
# Installs what the project needs, builds it with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test, the web console's among
# them. Run as root on Debian 12.
#   ORVEL_SKIP_INSTALL=1  skip the package installation
#   ORVEL_BUILD_DIR=...   build folder (default: build-test)
#   ORVEL_TSAN=1          also build and run the concurrency tests under ThreadSanitizer
# It prints how long each phase took as the phase ends, and all of them at the
# end, however the run ends.
set -euo pipefail
cd "$(dirname "$0")/.."

# Phase times: phase_done NAME ends the phase begun when the last one ended.
phase_names=()
phase_seconds=()
phase_began=$SECONDS
run_began=$SECONDS
phases_all_done=
format_seconds() {
  printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}
phase_done() {
  local took=$((SECONDS - phase_began))
  phase_names+=("$1")
  phase_seconds+=("$took")
  echo "test.sh: phase \"$1\" took $(format_seconds "$took")"
  phase_began=$SECONDS
}
# shellcheck disable=SC2317  # run by the trap below
phase_summary() {
  local i
  echo "test.sh: phase times"
  for i in "${!phase_names[@]}"; do
    printf 'test.sh:   %-28s %8s\n' "${phase_names[$i]}" "$(format_seconds "${phase_seconds[$i]}")"
  done
  if [ -z "$phases_all_done" ]; then
    printf 'test.sh:   %-28s %8s\n' "(the phase it stopped in)" "$(format_seconds $((SECONDS - phase_began)))"
  fi
  printf 'test.sh:   %-28s %8s\n' "total" "$(format_seconds $((SECONDS - run_began)))"
}
# A build left running in the background ends with the script.
background=
# shellcheck disable=SC2317  # run by the trap below
on_exit() {
  if [ -n "$background" ]; then kill -- "-$background" 2>/dev/null || true; fi
  phase_summary
}
trap on_exit EXIT

if [ "${ORVEL_SKIP_INSTALL:-0}" != "1" ]; then
  bash scripts/install-deps.sh
fi
phase_done "packages"

build_dir="${ORVEL_BUILD_DIR:-build-test}"
jobs="$(nproc)"
# Line tables only: the sanitizers' reports still name each frame's file and
# line, and the two builds take a tenth less time, and much less room on disk,
# than with full debugging information. Optimised for debugging (-Og): the
# sanitizers check every access as before, the tests run faster, and the
# builds are no slower.
debug_info=(-DCMAKE_C_FLAGS_DEBUG="-g1 -Og" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og")

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${debug_info[@]}" -DORVEL_SANITIZE=ON -DORVEL_WERROR=ON \
  -DORVEL_TESTS=ON
cmake --build "$build_dir" -j "$jobs"
phase_done "sanitizer build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" || status=$?
phase_done "sanitizer tests"

# The web console: type check and component tests (Vitest).
console_dir=internal/console
node "$console_dir/scripts/build.mjs" --deps
(cd "$console_dir" && npm run --silent typecheck && npx vitest run) || status=$?
phase_done "console checks"

# The concurrency tests run again under ThreadSanitizer; their build begins
# now, beside the browser tests, at the lowest priority: those tests mostly
# wait on the browser and the daemon's timers, and whenever they want the
# processors they have them first.
tsan_dir="${build_dir}-tsan"
tsan_targets=
if [ "${ORVEL_TSAN:-1}" = "1" ]; then
  cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${debug_info[@]}" -DORVEL_TSAN=ON -DORVEL_TESTS=ON
  tsan_targets=$(cmake --build "$tsan_dir" --target help | sed -n 's/^\([a-z0-9_]*_tsan_test\):.*/\1/p')
fi
if [ -n "$tsan_targets" ]; then
  lowest=(chrt --idle 0)
  "${lowest[@]}" true 2>/dev/null || lowest=(nice -n 19)
  # A session of its own, so that the whole build can be stopped.
  # shellcheck disable=SC2086
  setsid "${lowest[@]}" cmake --build "$tsan_dir" -j "$jobs" --target $tsan_targets >"$tsan_dir/build.log" 2>&1 &
  background=$!
fi

# The console's browser tests: Debian's Chromium against the daemon built
# above, on a temporary database and free ports; screenshots are kept in
# <build folder>/console-artifacts.
build_abs="$(cd "$build_dir" && pwd)"
desktop="$build_abs/cmd/orvel-desktop/orvel-desktop"
e2e_files=()
if [ ! -x "$desktop" ]; then
  # No daemon yet: the frame's tests run against the console handler alone.
  echo "console browser tests: no orvel-desktop built; testing the frame against console_testserver"
  desktop="$build_abs/internal/console/console_testserver"
  e2e_files=(e2e/frame.e2e.ts)
elif [ ! -d internal/controlplane ] || grep -qs 'HandleDemoStart' internal/controlplane/stubs_rest.cpp; then
  # The demo banner's test needs the control plane's demo endpoints; until
  # they are built they are placeholders in stubs_rest.cpp.
  echo "console browser tests: the control plane's demo endpoints are not built yet; the demo banner test waits for them"
  e2e_files=(e2e/frame.e2e.ts)
fi
(cd "$console_dir" && ORVEL_DESKTOP="$desktop" ORVEL_ARTIFACTS_DIR="$build_abs/console-artifacts" \
  ORVEL_E2E_SEED="$build_abs/internal/console/console_e2e_seed" \
  npx vitest run --config vitest.e2e.config.ts "${e2e_files[@]}") || status=$?
phase_done "console browser tests"

if [ -n "$tsan_targets" ]; then
  built=0
  wait "$background" || built=$?
  background=
  cat "$tsan_dir/build.log"
  phase_done "ThreadSanitizer build (its rest)"
  if [ "$built" != 0 ]; then exit "$built"; fi
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" -L concurrency || status=$?
  phase_done "ThreadSanitizer tests"
fi
phases_all_done=1
exit "$status"
