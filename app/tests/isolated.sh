#!/bin/sh
# isolated.sh [--no-indicator] [--own-display] PROGRAM [ARGS...]
# Runs PROGRAM in network and mount namespaces of its own: the network has
# loopback only, and with --no-indicator the tray's indicator libraries are
# bind-mounted over with an empty file, so loading them fails. The program
# keeps this process's id (every step execs).
#
# --own-display is for a program that starts its own X server inside: the
# server's socket files go to a private /tmp/.X11-unix. An X server in another
# network namespace cannot see the host's abstract X sockets, so it takes a
# display number already in use and replaces that display's socket file,
# which namespaced clients of the host's server connect through.
set -eu
hide=0
own_display=0
while :; do
  case "${1:-}" in
    --no-indicator) hide=1; shift ;;
    --own-display) own_display=1; shift ;;
    *) break ;;
  esac
done
export VAEL_ISOLATED_HIDE=$hide VAEL_ISOLATED_OWN_DISPLAY=$own_display
exec unshare --net --mount --propagation private sh -c '
  set -eu
  ip link set lo up
  if [ "$VAEL_ISOLATED_HIDE" = 1 ]; then
    for lib in $(ldconfig -p | sed -n "s/.*lib\(ayatana-\)\{0,1\}appindicator3\.so\.1 .*=> //p"); do
      mount --bind /dev/null "$lib"
    done
  fi
  if [ "$VAEL_ISOLATED_OWN_DISPLAY" = 1 ]; then
    [ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  fi
  unset VAEL_ISOLATED_HIDE VAEL_ISOLATED_OWN_DISPLAY
  exec "$@"
' isolated "$@"
