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
. bench/lib.sh
# Every web-audio thread and the runtime's threads are listed with the busiest four.
always='webaudio|pimu-io|pimu-blocking'
busiest=4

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
