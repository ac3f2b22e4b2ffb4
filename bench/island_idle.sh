#!/usr/bin/env bash
# CPU of Pimu and of its web processes while the island rests: first as the peeking bar (window
# open, the island watcher following the pointer), then folded to its 240x6 strip. Runs the real
# program with a temporary HOME on a private Xvfb display with openbox.
# Usage: bench/island_idle.sh [build dir] [seconds per sample, default 30] [settings.json]
# A settings file given is the program's settings.json (say, every integration poller active).
# The runtime's threads (pimu-io: timers and sockets; pimu-blocking: fetches, task commands) are
# always listed, so that what rests on them can be read off: the pollers of services without a
# key cost nothing between their ticks.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  build=$(cd "${1:-build}" && pwd)
  cd "$(dirname "$0")/.."
  settings=${3:+$(cd "$(dirname "$3")" && pwd)/$(basename "$3")}
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash "$0" --inside "$build" "${2:-30}" "$settings"
fi
build=$2
seconds=$3
settings=${4:-}
export NO_AT_BRIDGE=1
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
home=$(mktemp -d /tmp/pimu-bench.XXXXXX)
trap 'kill $pimu $wm 2>/dev/null; wait $pimu 2>/dev/null; rm -rf "$home"' EXIT
sleep 1
if [ -n "$settings" ]; then
  mkdir -p "$home/.local/share/Pimu"
  cp "$settings" "$home/.local/share/Pimu/settings.json"
fi
HOME=$home XDG_DATA_HOME=$home/.local/share "$build/pimu" >"$home/pimu.log" 2>&1 &
pimu=$!
tck=$(getconf CLK_TCK)

# utime + stime of one process, in clock ticks.
own_ticks() {
  [ -r /proc/$1/stat ] && awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/$1/stat || echo 0
}

# Pimu's web processes in the order they started: the island's page first, then the settings
# window's and the pet window's (the windows are made in that order).
web_processes() {
  cat /proc/$pimu/task/*/children 2>/dev/null | tr ' ' '\n' | grep . | while read -r p; do
    case "$(tr '\0' ' ' </proc/$p/cmdline 2>/dev/null)" in *WebKitWebProcess*) echo "$p" ;; esac
  done | sort -n
}
pages=(island settings pet)

# utime + stime of every descendant of a process.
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

geometry() {
  xwininfo -id "$1" 2>/dev/null | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }'
}

wait_for() {
  local id=$1 want=$2 limit=$3
  for _ in $(seq $((limit * 10))); do
    [ "$(geometry "$id")" = "$want" ] && return 0
    sleep 0.1
  done
  echo "the island never reached $want (it is $(geometry "$id"))" >&2
  exit 1
}

# "pid/thread-name ticks" for every thread of Pimu and its direct children.
threads() {
  for p in $pimu $(cat /proc/$pimu/task/*/children 2>/dev/null); do
    for t in /proc/$p/task/*; do
      echo "$p/$({ tr ' ' _ <$t/comm; } 2>/dev/null)/${t##*/} $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' $t/stat 2>/dev/null)"
    done
  done | sort
}

sample() {
  local label=$1 own0 web0 own1 web1 i p
  local -a procs before
  mapfile -t procs < <(web_processes)
  own0=$(own_ticks $pimu)
  web0=$(child_ticks $pimu)
  for i in "${!procs[@]}"; do before[i]=$(own_ticks ${procs[i]}); done
  threads >"$home/threads.before"
  sleep "$seconds"
  own1=$(own_ticks $pimu)
  web1=$(child_ticks $pimu)
  threads >"$home/threads.after"
  awk -v l="$label" -v a=$((own1 - own0)) -v b=$((web1 - web0)) -v s="$seconds" -v k="$tck" 'BEGIN {
    printf "%-26s Pimu %5.2f %%  web processes %5.2f %%  of one core (%d + %d ticks in %d s)\n",
      l, 100 * a / k / s, 100 * b / k / s, a, b, s }'
  for i in "${!procs[@]}"; do
    p=${procs[i]}
    awk -v l="${pages[i]:-web $i}" -v p=$p -v a=$(($(own_ticks $p) - before[i])) -v s="$seconds" -v k="$tck" 'BEGIN {
      printf "    %-22s web process %-8d %5.2f %% (%d ticks)\n", l " page", p, 100 * a / k / s, a }'
  done
  # The busiest threads of the sample, every web-audio thread and the runtime's threads.
  join "$home/threads.before" "$home/threads.after" 2>/dev/null |
    awk '$3 > $2 || $1 ~ /webaudio|pimu-io|pimu-blocking/ { sub(/\/[0-9]+$/, "", $1); printf "    %-40s %d ticks\n", $1, $3 - $2 }' |
    sort -k2 -rn | awk '$0 ~ /webaudio|pimu-io|pimu-blocking/ || n++ < 4'
}

id=""
for _ in $(seq 300); do
  id=$(xdotool search --onlyvisible --name '^Pimu$' 2>/dev/null | head -n1 || true)
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || { echo "no island window" >&2; cat "$home/pimu.log" >&2; exit 1; }

# The greeting ends about 5.3 s after the page has loaded; the island then peeks for a minute.
sleep 15
xdotool mousemove 960 900
sample "peeking bar (window open)"
wait_for "$id" 240x6 90
sleep 2
sample "folded to the strip"
