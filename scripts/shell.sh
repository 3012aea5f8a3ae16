#!/usr/bin/env bash
# Builds the desktop shell `orvel` in the release folder scripts/run.sh made
# and starts it as the caller, in the caller's graphical session. When that
# folder belongs to another user (scripts/run.sh was run as root) and the
# caller is not root, only the build runs through sudo. Arguments go to
# orvel (-h prints its usage).
#   ORVEL_BUILD_DIR=...   build folder (default: build-release)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${ORVEL_BUILD_DIR:-build-release}"
if [ ! -f "$build_dir/build.ninja" ]; then
  echo "shell.sh: no release build in $build_dir; run scripts/run.sh first" >&2
  exit 1
fi
as_owner=()
if [ "$(id -u)" != 0 ] && [ ! -O "$build_dir" ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "shell.sh: $build_dir belongs to another user and sudo is not installed; build the shell as that user:" >&2
    echo "  cmake --build $build_dir --target orvel" >&2
    exit 1
  fi
  as_owner=(sudo)
fi
"${as_owner[@]}" cmake --build "$build_dir" --target orvel
exec "$build_dir/packaging/shell/orvel" "$@"
