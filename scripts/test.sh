#!/usr/bin/env bash
# Installs what the project needs, builds it with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test, the web console's among
# them. Run as root on Debian 12.
#   ORVEL_SKIP_INSTALL=1  skip the package installation
#   ORVEL_BUILD_DIR=...   build folder (default: build-test)
#   ORVEL_TSAN=1          also build and run the concurrency tests under ThreadSanitizer
# The ThreadSanitizer build runs at the lowest priority beside the tests,
# which leave the processors idle while they wait on their daemons; its tests
# run once the browser tests and it are done.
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
# A phase run in the background beside the others: its time is its own, not
# part of the sum, and it is listed after the total.
background_names=()
background_seconds=()
background_done() {
  background_names+=("$1")
  background_seconds+=("$2")
  echo "test.sh: phase \"$1\" took $(format_seconds "$2")"
}
# shellcheck disable=SC2317  # run by the trap below
phase_summary() {
  local i
  echo "test.sh: phase times"
  for i in "${!phase_names[@]}"; do
    printf 'test.sh:   %-40s %8s\n' "${phase_names[$i]}" "$(format_seconds "${phase_seconds[$i]}")"
  done
  if [ -z "$phases_all_done" ]; then
    printf 'test.sh:   %-40s %8s\n' "(the phase it stopped in)" "$(format_seconds $((SECONDS - phase_began)))"
  fi
  printf 'test.sh:   %-40s %8s\n' "total" "$(format_seconds $((SECONDS - run_began)))"
  for i in "${!background_names[@]}"; do
    printf 'test.sh:   %-40s %8s  (in the background, from the sanitizer tests on)\n' "${background_names[$i]}" \
      "$(format_seconds "${background_seconds[$i]}")"
  done
}

# The background build, in a process group of its own: stopped with
# everything it started however the run ends, Ctrl-C included.
tsan_build_pid=
# shellcheck disable=SC2317  # run by the traps below
stop_background() {
  if [ -n "$tsan_build_pid" ]; then
    kill -TERM -- "-$tsan_build_pid" 2>/dev/null || true
    wait "$tsan_build_pid" 2>/dev/null || true
    tsan_build_pid=
  fi
}
# shellcheck disable=SC2317
on_exit() {
  stop_background
  phase_summary
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ "${ORVEL_SKIP_INSTALL:-0}" != "1" ]; then
  bash scripts/install-deps.sh
fi
phase_done "packages"

build_dir="${ORVEL_BUILD_DIR:-build-test}"
jobs="$(nproc)"
# Line tables only: the sanitizers' reports still name each frame's file and
# line, and the two builds take a tenth less time, and much less room on disk,
# than with full debugging information.
debug_info=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${debug_info[@]}" -DORVEL_SANITIZE=ON -DORVEL_WERROR=ON \
  -DORVEL_TESTS=ON
cmake --build "$build_dir" -j "$jobs"
phase_done "sanitizer build"

# The concurrency tests again, under ThreadSanitizer: built beside the tests
# below at the lowest priority (it takes only the time they leave), with its
# output in <folder>/build.log, shown once it is done.
tsan=0
if [ "${ORVEL_TSAN:-1}" = "1" ]; then
  tsan=1
  tsan_dir="${build_dir}-tsan"
  tsan_log="$tsan_dir/build.log"
  mkdir -p "$tsan_dir"
  tsan_build_began=$SECONDS
  # shellcheck disable=SC2016  # expanded by the inner shell
  setsid nice -n 19 bash -c '
    set -euo pipefail
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${@:3}" -DORVEL_TSAN=ON -DORVEL_TESTS=ON
    targets=$(cmake --build "$1" --target help | sed -n "s/^\([a-z0-9_]*_tsan_test\):.*/\1/p")
    if [ -n "$targets" ]; then
      # shellcheck disable=SC2086
      cmake --build "$1" -j "$2" --target $targets
    fi' tsan-build "$tsan_dir" "$jobs" "${debug_info[@]}" >"$tsan_log" 2>&1 </dev/null &
  tsan_build_pid=$!
fi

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

if [ "$tsan" = "1" ]; then
  tsan_status=0
  wait "$tsan_build_pid" || tsan_status=$?
  tsan_build_pid=
  cat "$tsan_log"
  background_done "ThreadSanitizer build" $((SECONDS - tsan_build_began))
  phase_done "waiting for the ThreadSanitizer build"
  if [ "$tsan_status" != "0" ]; then
    echo "test.sh: the ThreadSanitizer build failed (status $tsan_status)"
    status=$tsan_status
  else
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" -L concurrency || status=$?
    phase_done "ThreadSanitizer tests"
  fi
fi
phases_all_done=1
exit "$status"
