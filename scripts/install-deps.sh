#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent; run as root on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates lld
  # RPC and serialisation
  protobuf-compiler libprotobuf-dev protobuf-compiler-grpc libgrpc++-dev libgrpc-dev
  # storage and data formats
  libsqlite3-dev sqlite3 nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev
  # text, crypto, network
  libre2-dev libicu-dev libssl-dev libboost1.81-dev libcurl4-openssl-dev
  # server databases and their clients
  libhiredis-dev redis-server redis-sentinel libpq-dev libpqxx-dev postgresql
  # metrics
  prometheus-cpp-dev
  # the desktop shell: window, web view, tray icon
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # tests and benchmarks (the shell's tests run under Xvfb with a private session bus)
  googletest libgtest-dev libgmock-dev libbenchmark-dev wrk xvfb xauth dbus
  # the web console's browser tests
  chromium
  # fuzzing (scripts/fuzz.sh): clang and its libFuzzer runtime
  clang libclang-rt-14-dev
)
# The web console is built with Node.js 18 or newer and npm; Debian's own
# packages serve unless a newer Node.js is already installed.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs)
fi
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

if [ "${ORVEL_SKIP_APT_UPDATE:-0}" != "1" ]; then
  apt-get update
fi
apt-get install -y --no-install-recommends "${packages[@]}"

# The tests start their own Redis and PostgreSQL servers; the packaged
# services are not needed and must not hold the default ports.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl disable --now redis-server redis-sentinel postgresql >/dev/null 2>&1 || true
elif command -v service >/dev/null 2>&1; then
  # Without systemd the package scripts may still have started them.
  for service_name in redis-server redis-sentinel postgresql; do
    service "$service_name" stop >/dev/null 2>&1 || true
  done
fi
