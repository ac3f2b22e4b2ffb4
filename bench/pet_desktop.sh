#!/usr/bin/env bash
# CPU of Pimu and of its web processes while the pet sits awake on the desktop with the pointer
# still beside it, once the island has folded to its strip. Runs the real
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
# Pimu's web processes in the order they started: the island's page, the settings window's, the pet's.
web_processes() {
  cat /proc/$pimu/task/*/children 2>/dev/null | tr ' ' '\n' | grep . | while read -r p; do
    case "$(tr '\0' ' ' </proc/$p/cmdline 2>/dev/null)" in *WebKitWebProcess*) echo "$p" ;; esac
  done | sort -n
}
pages=(island settings pet)
# The pet window: the one of 120x120 named Pimu.
pet_window() {
  for w in $(xdotool search --name '^Pimu$' 2>/dev/null); do
    if [ "$(xwininfo -id "$w" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } /Map State:/ { m = $3 } END { print w "x" h " " m }')" = "120x120 IsViewable" ]; then
      echo "$w"
      return 0
    fi
  done
  return 0
}
# "pid/thread-name ticks" for every thread of Pimu and its direct children.
threads() {
  for p in $pimu $(cat /proc/$pimu/task/*/children 2>/dev/null); do
    for t in /proc/$p/task/*; do
      echo "$p/$({ tr ' ' _ <$t/comm; } 2>/dev/null)/${t##*/} $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' $t/stat 2>/dev/null)"
    done
  done | sort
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

# The island peeks for a minute after its greeting, then folds to its strip: the sample starts once
# it has, so that what is measured is the pet's.
island=""
for w in $(xdotool search --onlyvisible --name '^Pimu$' 2>/dev/null); do
  if [ "$w" != "$pet" ]; then island=$w; break; fi
done
# Awake: the pointer still, 100 points from the pet's centre (it would sleep beyond 150 after 120 s,
# so it is moved once before the sample).
xdotool mousemove 960 660
for _ in $(seq 900); do
  [ "$(xwininfo -id "$island" 2>/dev/null | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')" = 240x6 ] && break
  sleep 0.1
done
xdotool mousemove 950 660 mousemove 960 660
sleep 3
own0=$(own_ticks $pimu); web0=$(child_ticks $pimu)
mapfile -t procs < <(web_processes)
for i in "${!procs[@]}"; do before[i]=$(own_ticks ${procs[i]}); done
threads >"$home/threads.before"
sleep "$seconds"
own1=$(own_ticks $pimu); web1=$(child_ticks $pimu)
threads >"$home/threads.after"
awk -v a=$((own1 - own0)) -v b=$((web1 - web0)) -v s="$seconds" -v k="$tck" 'BEGIN {
  printf "awake, pointer still      Pimu %5.2f %%  web processes %5.2f %%  together %5.2f %% of one core (%d + %d ticks in %d s)\n",
    100 * a / k / s, 100 * b / k / s, 100 * (a + b) / k / s, a, b, s }'
for i in "${!procs[@]}"; do
  p=${procs[i]}
  awk -v l="${pages[i]:-web $i}" -v p=$p -v a=$(($(own_ticks $p) - before[i])) -v s="$seconds" -v k="$tck" 'BEGIN {
    printf "    %-10s web process %-8d %5.2f %% (%d ticks)\n", l " page", p, 100 * a / k / s, a }'
done
join "$home/threads.before" "$home/threads.after" 2>/dev/null |
  awk '$3 > $2 { sub(/\/[0-9]+$/, "", $1); printf "    %-40s %d ticks\n", $1, $3 - $2 }' | sort -k2 -rn | head -8
