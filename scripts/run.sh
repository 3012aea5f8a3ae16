#!/usr/bin/env bash
# Installs what the daemon needs, builds orvel-desktop in release mode and
# runs it in the foreground on its default database. The console and the
# REST API answer at http://127.0.0.1:3000; Ctrl-C stops it cleanly. Run as
# root on Debian 12. Arguments go to orvel-desktop (-db, -http, -grpc).
#   ORVEL_SKIP_INSTALL=1  skip the package installation
#   ORVEL_BUILD_DIR=...   build folder (default: build-release)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${ORVEL_SKIP_INSTALL:-0}" != "1" ]; then
  bash scripts/install-deps.sh
fi

build_dir="${ORVEL_BUILD_DIR:-build-release}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_TESTS=OFF -DORVEL_BENCHMARKS=OFF
cmake --build "$build_dir" -j "$(nproc)" --target orvel-desktop

echo "Orvel console and REST API: http://127.0.0.1:3000  (Ctrl-C stops the daemon)"
exec "$build_dir/cmd/orvel-desktop/orvel-desktop" "$@"
