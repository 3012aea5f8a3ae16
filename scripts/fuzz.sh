#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on; undefined behaviour stops a target like a
# crash) and fuzzes each for SECONDS (default 60).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]       (all targets when none named)
#
# Each target's corpus folder (testdata/fuzz/<name> beside its sources) holds
# seeds/, where fuzzing starts, and crashes/, where an input that stops the
# target is saved. The test build replays both folders (ctest -L fuzz), so a
# crash input kept there (committed with the fix) stays a regression test;
# fuzzing never loads it as a seed. Inputs the fuzzer finds worth keeping go
# to a work folder in the build folder and are reused by the next run. The
# folder may also hold dict, a libFuzzer dictionary of the words the target
# reads, and timeout, the seconds one of its inputs may run when that is
# fewer than ORVEL_FUZZ_TIMEOUT (masking, linear in its input, stops at an
# input that takes a second: one read again from each position inside a
# word of 64 KiB takes more).
#
# A target that stops (crash, undefined behaviour, a check that fails, an
# input running over the time-out, out of memory) is restarted on its corpus
# until its time is used, at most ORVEL_FUZZ_MAX_STOPS times; one that stops
# while loading its corpus is not restarted. The last lines name every target
# that stopped, why, and the inputs saved; the exit status is 1 when one did,
# 2 when the build failed.
#
#   ORVEL_FUZZ_BUILD_DIR   build folder (default: build-fuzz)
#   ORVEL_FUZZ_TIMEOUT     seconds one input may run (default: 20)
#   ORVEL_FUZZ_MAX_LEN     largest input in bytes (default: 65536)
#   ORVEL_FUZZ_MAX_STOPS   stops after which a target is given up (default: 10)
#   ORVEL_FUZZ_JOBS        build jobs (default: 4)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

seconds="${1:-60}"
shift $(($# > 0 ? 1 : 0))
build_dir="${ORVEL_FUZZ_BUILD_DIR:-build-fuzz}"
timeout="${ORVEL_FUZZ_TIMEOUT:-20}"
max_len="${ORVEL_FUZZ_MAX_LEN:-65536}"
max_stops="${ORVEL_FUZZ_MAX_STOPS:-10}"
jobs="${ORVEL_FUZZ_JOBS:-4}"
for n in "$seconds" "$timeout" "$max_len" "$max_stops" "$jobs"; do
  if ! [[ "$n" =~ ^[1-9][0-9]*$ ]]; then
    echo "fuzz: $n is not a positive whole number" >&2
    exit 2
  fi
done

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Assertions stay on; -O1 makes an input run several times faster than -O0.
if ! cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DORVEL_FUZZ=ON -DORVEL_TESTS=OFF "${launcher[@]}" >/dev/null; then
  echo "fuzz: configuring $build_dir failed" >&2
  exit 2
fi
known=$(sed -n 's/^\([a-z0-9_]*_fuzz\)=.*/\1/p' "$build_dir/fuzz-targets.txt")
if [ $# -gt 0 ]; then
  for target in "$@"; do
    if ! grep -qxF -- "$target" <<<"$known"; then
      echo "fuzz: $target is not a fuzz target; they are: $(paste -sd " " <<<"$known")" >&2
      exit 2
    fi
  done
  targets="$*"
else
  targets="$known"
fi
# shellcheck disable=SC2086
if ! cmake --build "$build_dir" -j "$jobs" --target $targets; then
  echo "fuzz: building the targets failed" >&2
  exit 2
fi

# Why a run stopped, from its log.
stop_reason() {
  local log="$1" line
  if line=$(grep -m1 -o '[^ ]*: runtime error: .*' "$log"); then
    echo "undefined behaviour at ${line/: runtime error: /: }"
  elif line=$(grep -m1 -o 'fuzz check failed: .*' "$log"); then
    echo "check failed: ${line#fuzz check failed: }"
  elif grep -q 'ERROR: libFuzzer: timeout' "$log"; then
    echo "an input ran over ${target_timeout} s"
  elif grep -q 'ERROR: libFuzzer: out-of-memory' "$log"; then
    echo "out of memory"
  elif line=$(grep -m1 -o 'ERROR: LeakSanitizer: .*' "$log"); then
    echo "leak: ${line#ERROR: LeakSanitizer: }"
  elif line=$(grep -m1 -o 'ERROR: AddressSanitizer: [a-zA-Z_-]*' "$log"); then
    echo "memory error: ${line#ERROR: AddressSanitizer: }"
  elif line=$(grep -m1 -o 'ERROR: libFuzzer: .*' "$log"); then
    echo "${line#ERROR: libFuzzer: }"
  else
    echo "exited with status $2"
  fi
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

summary=()
stopped=()
for target in $targets; do
  binary=$(find "$build_dir" -type f -name "$target" -perm -u+x | head -n 1)
  corpus=$(sed -n "s/^${target}=//p" "$build_dir/fuzz-targets.txt")
  if [ -z "$binary" ] || [ -z "$corpus" ]; then
    summary+=("$target: not built")
    stopped+=("$target")
    continue
  fi
  seeds="$corpus/seeds"
  crashes="$corpus/crashes"
  target_timeout="$timeout"
  if [ -f "$corpus/timeout" ]; then
    own=$(tr -d '[:space:]' <"$corpus/timeout")
    if [[ "$own" =~ ^[1-9][0-9]*$ ]] && [ "$own" -lt "$target_timeout" ]; then target_timeout="$own"; fi
  fi
  options=()
  [ -f "$corpus/dict" ] && options+=(-dict="$corpus/dict")
  work="$build_dir/fuzz-corpus/$target"
  logs="$build_dir/fuzz-logs"
  mkdir -p "$work" "$logs" "$crashes"
  echo "== $target ($seconds s, seeds in $seeds)"

  end=$((SECONDS + seconds))
  runs=0
  execs=0
  reasons=()
  saved=()
  gave_up=""
  while true; do
    # Taken once: a -max_total_time of 0 would mean no limit at all.
    left=$((end - SECONDS))
    [ "$left" -gt 0 ] || break
    runs=$((runs + 1))
    log="$logs/$target-$runs.log"
    # The work folder comes first: new inputs are written there.
    "$binary" -max_total_time="$left" -timeout="$target_timeout" -max_len="$max_len" "${options[@]}" \
      -artifact_prefix="$crashes/" -print_final_stats=1 "$work" "$seeds" >"$log" 2>&1
    rc=$?
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    execs=$((execs + ${n:-0}))
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" | tail -n 2
    [ "$rc" -eq 0 ] && break

    reason=$(stop_reason "$log" "$rc")
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    echo "   stopped: $reason${input:+ (input: ${input#"$PWD"/})}; log: $log"
    reasons+=("$reason")
    [ -n "$input" ] && saved+=("$input")
    if ! grep -Eq '^#[0-9]+[[:space:]]+INITED' "$log"; then
      gave_up="; it stopped while loading its corpus and was not restarted"
      break
    fi
    if [ "${#reasons[@]}" -ge "$max_stops" ]; then
      gave_up="; given up after $max_stops stops"
      break
    fi
  done
  rmdir "$crashes" 2>/dev/null || true

  line="$target: $execs execs in $runs run(s)"
  if [ "${#reasons[@]}" -gt 0 ]; then
    stopped+=("$target")
    # Each reason once, with how often it stopped the target.
    why=$(printf '%s\n' "${reasons[@]}" | sort | uniq -c | sort -rn |
      sed 's/^ *\([0-9]*\) \(.*\)/\2 (\1x)/' | paste -sd ';' | sed 's/;/; /g')
    line+=", STOPPED: $why$gave_up"
    [ "${#saved[@]}" -gt 0 ] && line+="; ${#saved[@]} input(s) saved in ${crashes#"$PWD"/}/"
  else
    line+=", no stop"
  fi
  summary+=("$line")
done

echo
echo "== fuzz summary ($seconds s per target)"
printf '%s\n' "${summary[@]}"
if [ "${#stopped[@]}" -gt 0 ]; then
  echo "fuzz: ${#stopped[@]} target(s) stopped: ${stopped[*]}"
  exit 1
fi
echo "fuzz: no target stopped"
exit 0
