#!/usr/bin/env bash
# CPU of Pimu and of its web processes while the pet sits awake on the desktop with the pointer
# still beside it, and the pet window's moves during a drag with the real pointer. Runs the real
# program with a temporary HOME on a private Xvfb display with openbox; the settings say the pet
# was on the desktop at a spot, so the island flies it out once its greeting has ended.
# Usage: bench/pet_desktop.sh [build dir] [seconds per sample, default 30]
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  build=$(cd "${1:-build}" && pwd)
  cd "$(dirname "$0")/.."
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash "$0" --inside "$build" "${2:-30}"
fi
build=$2
seconds=$3
export NO_AT_BRIDGE=1
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
home=$(mktemp -d /tmp/pimu-bench.XXXXXX)
trap 'kill $pimu $wm 2>/dev/null; wait $pimu 2>/dev/null; rm -rf "$home"' EXIT
sleep 1
mkdir -p "$home/.local/share/Pimu"
echo '{"desktopPudlet": {"onDesktop": true, "spot": {"x": 800, "y": 600, "space": "screen"}}}' \
  >"$home/.local/share/Pimu/settings.json"
HOME=$home XDG_DATA_HOME=$home/.local/share "$build/pimu" >"$home/pimu.log" 2>&1 &
pimu=$!
tck=$(getconf CLK_TCK)

own_ticks() {
  [ -r /proc/$1/stat ] && awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/$1/stat || echo 0
}
child_ticks() {
  local total=0 pids next
  pids=$(cat /proc/$1/task/*/children 2>/dev/null | tr '\n' ' ')
  while [ -n "$(echo $pids)" ]; do
    next=""
    for p in $pids; do
      total=$((total + $(own_ticks $p)))
      next="$next $(cat /proc/$p/task/*/children 2>/dev/null | tr '\n' ' ')"
    done
    pids=$next
  done
  echo $total
}
# The pet window: the one of 120x120 named Pimu.
pet_window() {
  for w in $(xdotool search --name '^Pimu$' 2>/dev/null); do
    [ "$(xwininfo -id "$w" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } /Map State:/ { m = $3 } END { print w "x" h " " m }')" = "120x120 IsViewable" ] && { echo "$w"; return; }
  done
}
origin() {
  xwininfo -id "$1" | awk '/Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 } END { print x "," y }'
}

pet=""
for _ in $(seq 600); do
  pet=$(pet_window)
  [ -n "$pet" ] && [ "$(origin "$pet")" = "800,600" ] && break
  sleep 0.1
done
[ -n "$pet" ] || { echo "the pet never flew out" >&2; cat "$home/pimu.log" >&2; exit 1; }

# Awake: the pointer still, 100 points from the pet's centre (it would sleep beyond 150 after 120 s).
xdotool mousemove 960 660
sleep 3
own0=$(own_ticks $pimu); web0=$(child_ticks $pimu)
sleep "$seconds"
own1=$(own_ticks $pimu); web1=$(child_ticks $pimu)
awk -v a=$((own1 - own0)) -v b=$((web1 - web0)) -v s="$seconds" -v k="$tck" 'BEGIN {
  printf "awake, pointer still      Pimu %5.2f %%  web processes %5.2f %%  together %5.2f %% of one core (%d + %d ticks in %d s)\n",
    100 * a / k / s, 100 * b / k / s, 100 * (a + b) / k / s, a, b, s }'

# A drag: the button held on the pet's body, the pointer moved 4 pixels every 8 ms for 2 s; the
# window's place is read as fast as xwininfo answers, and the gaps between two changes of it listed.
xdotool mousemove 860 660 mousedown 1
sleep 0.3
( for i in $(seq 250); do xdotool mousemove $((860 + 4 * (i % 100))) $((660 + 2 * (i % 50))); sleep 0.008; done ) &
mover=$!
last=""
: >"$home/moves"
while kill -0 $mover 2>/dev/null; do
  now=$(origin "$pet")
  if [ "$now" != "$last" ]; then
    date +%s%N >>"$home/moves"
    last=$now
  fi
done
xdotool mouseup 1
awk 'NR > 1 { d = ($1 - p) / 1e6; n++; s += d; if (d > m) m = d; if (d > 16.7) late++ } { p = $1 }
  END { printf "drag: %d moves seen, mean gap %.1f ms, longest %.1f ms, %d gaps over 16.7 ms\n", n, s / n, m, late }' "$home/moves"
