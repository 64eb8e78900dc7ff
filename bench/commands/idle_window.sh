#!/usr/bin/env bash
# The real program idle with its window open on a large store: CPU time of the
# program and of every process under it (the web processes), over a span of
# its own five-second poll, as a share of one core. By hand, Release:
#
#   bench/commands/idle_window.sh <release build dir> [notes=20000] [seconds=300]
#
# Seeds a data directory through bench_commands, starts a private X server and
# session bus, starts the program on the directory, waits until the page has
# listed the notes and drawn them (two 10 s windows under a tenth of a core in
# a row), then reads /proc before and after the span. The X server's share is
# printed beside it (it draws what the page paints). VAEL_IDLE_SEED=<dir> copies
# a data directory seeded before instead. Leaves nothing running.
set -euo pipefail
build=$(cd "${1:?release build dir}" && pwd)
notes=${2:-20000}
span=${3:-300}
work=$(mktemp -d /tmp/vael-idle-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "${VAEL_IDLE_SEED:-}" ]; then
  cp -r "$VAEL_IDLE_SEED" "$work/data"  # seeded earlier with the same hook
else
  VAEL_BENCH_SEED_DIR="$work/data" VAEL_BENCH_SEED_NOTES="$notes" "$build/bench/commands/bench_commands" >/dev/null
fi

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
xpid=$!
read -r -t 20 display <&"$fd"
export DISPLAY=":$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_A11Y=none WAYLAND_DISPLAY= XDG_CURRENT_DESKTOP= \
  WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 VAEL_NET_INTERFACES=${VAEL_NET_INTERFACES:-lo} \
  VAEL_DATA_DIR="$work/data" HOME="$work/home" VAEL_LOG=info,ruvo_internal=warn NO_COLOR=1
mkdir -p "$HOME"
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")
"$build/app/vael" >"$work/vael.log" 2>&1 &
vael=$!
pids+=($vael)

# A process and everything under it.
tree() {
  local p=$1
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
ticks() {
  local sum=0
  for p in "$@"; do
    local f
    f=$(sed 's/.*) //' /proc/"$p"/stat 2>/dev/null) || continue
    set -- $f
    sum=$((sum + ${12} + ${13}))
  done
  echo "$sum"
}

for _ in $(seq 300); do grep -q "cmd: list_notes" "$work/vael.log" && break; sleep 2; done
grep -q "cmd: list_notes" "$work/vael.log" || { echo "the page did not list the notes" >&2; tail "$work/vael.log" >&2; exit 1; }
procs=$(tree "$vael")
quiet=0
for _ in $(seq 90); do
  t=$(ticks $procs)
  sleep 10
  if [ $(($(ticks $procs) - t)) -lt $(($(getconf CLK_TCK) * 10 / 10)) ]; then quiet=$((quiet + 1)); else quiet=0; fi
  [ $quiet -ge 2 ] && break
done
[ $quiet -ge 2 ] || { echo "the program did not settle within 15 minutes" >&2; exit 1; }
procs=$(tree "$vael")
lists0=$(grep -c "cmd: list_notes" "$work/vael.log")
declare -A before
for p in $procs "$xpid"; do before[$p]=$(ticks "$p"); done
t0=$(date +%s.%N)
sleep "$span"
t1=$(date +%s.%N)
lists1=$(grep -c "cmd: list_notes" "$work/vael.log")
hz=$(getconf CLK_TCK)
wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
echo "$notes notes, ${wall%.*} s, $((lists1 - lists0)) polls (list_notes calls)"
share() { awk -v t="$1" -v hz="$hz" -v w="$wall" 'BEGIN { printf "%.2f s CPU, %.2f %% of one core", t / hz, 100 * t / hz / w }'; }
all=0
for p in $procs; do
  d=$(($(ticks "$p") - before[$p]))
  all=$((all + d))
  echo "  $(tr -d '\n' </proc/"$p"/comm 2>/dev/null) ($p): $(share "$d")"
done
echo "program and web processes: $(share "$all")"
echo "X server: $(share $(($(ticks "$xpid") - before[$xpid])))"
