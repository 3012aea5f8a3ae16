#!/usr/bin/env bash
# Installs what Orvel needs, builds orvel-desktop and orvel-pellaris in release
# mode and runs them in the foreground: the daemon on its default database,
# then the endpoint agent with its shipped configuration, pointed at the
# daemon's gRPC address (it reports the AI tools running here). The console
# and the REST API answer at the daemon's HTTP address, printed once it
# listens; Ctrl-C stops both cleanly. Run as root on Debian 12. Arguments go
# to orvel-desktop (-db, -http, -grpc; default addresses 127.0.0.1:3000 and
# 127.0.0.1:9090); the script follows the addresses given.
#   ORVEL_SKIP_INSTALL=1  skip the package installation
#   ORVEL_BUILD_DIR=...   build folder (default: build-release)
#   ORVEL_AGENT=0         run the daemon alone
set -euo pipefail
cd "$(dirname "$0")/.."

# The addresses the daemon takes from its flags, read as its flag parser
# reads them: "-name value", "-name=value", "--name ...", up to the first
# argument that is not a flag or "--"; the last one given counts.
http_addr="127.0.0.1:3000"
grpc_addr="127.0.0.1:9090"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  arg="${args[$i]}"
  [ "$arg" = "--" ] && break
  case "$arg" in
    -?*) ;;
    *) break ;;
  esac
  name="${arg#-}"
  name="${name#-}"
  case "$name" in
    http=* | grpc=* | db=*) value="${name#*=}" name="${name%%=*}" ;;
    http | grpc | db) i=$((i + 1)) value="${args[$i]:-}" ;;
    *) continue ;; # the daemon answers an unknown flag itself
  esac
  case "$name" in
    http) http_addr="$value" ;;
    grpc) grpc_addr="$value" ;;
  esac
done

# Where a client on this machine reaches an address: its host, or loopback
# for an address that listens on every interface ("", "0.0.0.0", "[::]").
local_addr() {
  local host="${1%:*}" port="${1##*:}"
  case "$host" in
    "" | 0.0.0.0) host=127.0.0.1 ;;
    "[::]") host="[::1]" ;;
  esac
  printf '%s:%s\n' "$host" "$port"
}

# Whether process $1 holds a TCP socket listening on port $2: the daemon
# itself, not another program on that port.
listens() {
  local pid="$1" port inodes inode
  port=$(printf ':%04X' "$2")
  inodes=$(awk -v port="$port" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  for inode in $inodes; do
    if find "/proc/$pid/fd" -maxdepth 1 -lname "socket:\[$inode\]" 2>/dev/null | grep -q .; then
      return 0
    fi
  done
  return 1
}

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

# The daemon opens its database, then listens on both addresses (waited for
# up to 30 s). Its own sockets are looked for, so another program on one of
# those ports is never taken for it.
http_port="${http_addr##*:}"
grpc_port="${grpc_addr##*:}"
listening=0
for _ in $(seq 300); do
  kill -0 "$daemon" 2>/dev/null || break
  if listens "$daemon" "$grpc_port" && listens "$daemon" "$http_port"; then
    listening=1
    break
  fi
  sleep 0.1
done

if [ "$listening" = 1 ] && [ "${ORVEL_AGENT:-1}" = "1" ]; then
  # The agent dials the daemon once at start-up, at the daemon's gRPC
  # address (which replaces the shipped configuration's).
  TARNIX_AGENT_CONTROL_PLANE_ADDRESS="$(local_addr "$grpc_addr")" \
    "$build_dir/cmd/pellaris/orvel-pellaris" -config cmd/pellaris/orvel-pellaris.yaml &
  agent=$!
fi
if [ "$listening" = 1 ]; then
  echo "Orvel console and REST API: http://$(local_addr "$http_addr"); Ctrl-C stops Orvel"
elif kill -0 "$daemon" 2>/dev/null; then
  echo "orvel-pellaris not started: orvel-desktop does not listen on $http_addr and $grpc_addr yet" >&2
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
