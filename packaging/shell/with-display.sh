#!/bin/sh
# Runs a test program with a display of its own (Xvfb on a free display
# number) and a private session bus that starts no services on demand
# (session-bus.conf), as the shell's tests need.
#   with-display.sh PROGRAM [ARGS...]
# Without an accessibility bus the accessibility bridge is left out too.
here=$(dirname "$0")
export NO_AT_BRIDGE=1
exec xvfb-run --auto-servernum --server-args="-screen 0 1600x1000x24 -nolisten tcp" \
  dbus-run-session --config-file="$here/session-bus.conf" -- "$@"
