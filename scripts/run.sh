#!/usr/bin/env bash
# Installs what Orvel needs, builds orvel-desktop and orvel-pellaris in release
# mode and runs them in the foreground: the daemon on its default database,
# then the endpoint agent with its shipped configuration (it reports the AI
# tools running here to the daemon's gRPC at 127.0.0.1:9090). The console and
# the REST API answer at http://127.0.0.1:3000; Ctrl-C stops both cleanly.
# Run as root on Debian 12. Arguments go to orvel-desktop (-db, -http, -grpc).
#   ORVEL_SKIP_INSTALL=1  skip the package installation
#   ORVEL_BUILD_DIR=...   build folder (default: build-release)
#   ORVEL_AGENT=0         run the daemon alone
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${ORVEL_SKIP_INSTALL:-0}" != "1" ]; then
  bash scripts/install-deps.sh
fi

build_dir="${ORVEL_BUILD_DIR:-build-release}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_TESTS=OFF -DORVEL_BENCHMARKS=OFF
cmake --build "$build_dir" -j "$(nproc)" --target orvel-desktop orvel-pellaris

# Background jobs of a script ignore SIGINT, so Ctrl-C reaches the script
# alone; it hands the stop on to both programs as SIGTERM.
daemon=""
agent=""
trap 'kill -TERM $agent $daemon 2>/dev/null || true' INT TERM

"$build_dir/cmd/orvel-desktop/orvel-desktop" "$@" &
daemon=$!

if [ "${ORVEL_AGENT:-1}" = "1" ]; then
  # The agent dials the daemon once at start-up: wait until its gRPC
  # listener (the agent's configured address) answers.
  for _ in $(seq 300); do
    kill -0 "$daemon" 2>/dev/null || break
    if (exec 3<>/dev/tcp/127.0.0.1/9090) 2>/dev/null; then
      "$build_dir/cmd/pellaris/orvel-pellaris" -config cmd/pellaris/orvel-pellaris.yaml &
      agent=$!
      break
    fi
    sleep 0.1
  done
  if [ -z "$agent" ] && kill -0 "$daemon" 2>/dev/null; then
    echo "orvel-pellaris not started: nothing answers at 127.0.0.1:9090 (the agent's control_plane.address)" >&2
  fi
fi
if kill -0 "$daemon" 2>/dev/null; then
  echo "Orvel console and REST API: http://127.0.0.1:3000 (or the -http address given); Ctrl-C stops Orvel"
fi

# The daemon's exit status is the script's; a wait cut short by the trap is
# taken up again.
status=0
while :; do
  wait "$daemon" && status=0 || status=$?
  kill -0 "$daemon" 2>/dev/null || break
done
if [ -n "$agent" ]; then
  kill -TERM "$agent" 2>/dev/null || true
  wait "$agent" || true
fi
exit "$status"
