#!/usr/bin/env bash
# with_bus.sh keyring|none PROGRAM [ARGS...]
# Runs PROGRAM on a private session bus that starts no services by itself, in
# a private home. "keyring" first starts gnome-keyring's secret service with
# an unlocked login collection; "none" leaves the bus without one.
set -euo pipefail
mode=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d /tmp/vael_bus_XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run" "$home/data" "$home/config"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
export VAEL_BUS_MODE="$mode"

exec dbus-run-session --config-file="$here/private_bus.conf" -- bash -c '
  set -euo pipefail
  if [ "$VAEL_BUS_MODE" = keyring ]; then
    printf "test-password" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
    gdbus wait --session --timeout 20 org.freedesktop.secrets
  fi
  status=0
  "$@" || status=$?
  exit $status
' with_bus "$@" 2> >(grep -v "Failed to set fd limit" >&2)
