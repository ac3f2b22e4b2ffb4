#!/usr/bin/env bash
# CPU of Pimu and of its web processes while the pet sits on the desktop, once the island has
# folded to its strip: awake with the pointer far away and still beside it, then asleep. Runs the real
# program with a temporary HOME on a private Xvfb display with openbox; the settings say the pet
# was on the desktop at a spot, so the island flies it out once its greeting has ended.
# Usage: bench/pet_desktop.sh [build dir] [seconds of the main sample, default 30] [still RUNS]
# With "still RUNS" it takes only the awake pet with the pointer still beside it, RUNS samples in a
# row, each with every thread's run time and wake-ups (bench/thread_wakeups.py) and the frames that
# reached the pet's window.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  build=$(cd "${1:-build}" && pwd)
  cd "$(dirname "$0")/.."
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash "$0" --inside "$build" "${2:-30}" "${3:-}" "${4:-}"
fi
build=$2
seconds=$3
still_runs=${5:-}
[ "${4:-}" = still ] || still_runs=""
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
# xvfb-run's X server, this script's sibling: its work is the program's too.
xserver=$(ps -o pid=,comm= --ppid $PPID | awk '$2 == "Xvfb" { print $1 }')

. bench/lib.sh
busiest=8
# The pointer follower, whatever its rank.
always=pimu-follower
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
# The pet falls asleep 120 s after it was shown (or last poked) once the pointer is 150 points or
# more away, and on a busy machine the greeting and the island's minute of peeking can take longer
# than that: a click on the pet (a poke) starts its idle time afresh, so that the awake samples are
# the awake pet's. Then a short sample with the pointer far from the pet (about 1,000 points); the
# pointer follower is the unnamed "pimu" thread that wakes about 5 times a second here (one that
# does not wake at all means the pet is asleep).
# The poke plays two short sounds: the wait lets the pet page's sound output close and its
# threads leave (about 5 s) before a sample starts.
poke() {
  xdotool mousemove 860 660
  sleep 1
  xdotool click 1
  sleep 8
}
near=$seconds
seconds=10
poke
if [ -n "$still_runs" ]; then
  xdotool mousemove 950 660 mousemove 960 660
  sleep 3
  # The frames that reach the pet's window meanwhile: the blinks (X Damage, bench/damage_frames.c).
  cc -O2 -o "$home/damage_frames" bench/damage_frames.c -lXdamage -lXfixes -lX11
  for i in $(seq "$still_runs"); do
    echo "awake, pointer still, sample $i"
    "$home/damage_frames" "$pet" "$near" >"$home/frames" &
    counter=$!
    python3 bench/thread_wakeups.py $pimu "$near" 40
    wait $counter
    echo "  the pet's window: $(cat "$home/frames")"
  done
  exit 0
fi
poked=$(date +%s)
xdotool mousemove 1800 150
sleep 2
sample "awake, pointer far"
seconds=$near
xdotool mousemove 950 660 mousemove 960 660
sleep 3
sample "awake, pointer still"
# Asleep: the pointer far again until the idle time has passed since the poke, then the same sample
# (the follower is parked: no unnamed "pimu" thread wakes).
xdotool mousemove 1800 150
left=$((poked + 125 - $(date +%s)))
[ "$left" -le 0 ] || sleep "$left"
sleep 2
sample "asleep, pointer far"
