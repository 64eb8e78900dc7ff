#!/bin/sh
# isolated.sh [--no-indicator] PROGRAM [ARGS...]
# Runs PROGRAM in network and mount namespaces of its own: the network has
# loopback only, and with --no-indicator the tray's indicator libraries are
# bind-mounted over with an empty file, so loading them fails. The program
# keeps this process's id (every step execs).
set -eu
hide=0
if [ "${1:-}" = --no-indicator ]; then hide=1; shift; fi
export VAEL_ISOLATED_HIDE=$hide
exec unshare --net --mount --propagation private sh -c '
  set -eu
  ip link set lo up
  if [ "$VAEL_ISOLATED_HIDE" = 1 ]; then
    for lib in $(ldconfig -p | sed -n "s/.*lib\(ayatana-\)\{0,1\}appindicator3\.so\.1 .*=> //p"); do
      mount --bind /dev/null "$lib"
    done
  fi
  unset VAEL_ISOLATED_HIDE
  exec "$@"
' isolated "$@"
