#!/usr/bin/env bash
# What WebKit's refresh clock costs for one page in a window set up like the pet's: every thread's
# CPU ticks and wake-ups (context switches a second) of the window's process (its `VBlankMonitor`
# is WebKit's display refresh clock) and of the page's web process, after a warm-up. Pages: small
# ones made here, each adding one piece (a canvas drawn once, a repaint every 2 s or 0.5 s from a
# timer, an animation frame that draws nothing every 0.5 s, a CSS animation of a transform, smooth
# or in steps), and the real pet page served on loopback from the build with a stand-in bridge
# (bench/fixtures/pet_page_shell.js), awake ("pet") and asleep ("pet-asleep").
# Usage: bench/refresh_probe.sh [build dir] [seconds, default 10] [pages, default all]
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  build=$(cd "${1:-build}" && pwd)
  cd "$(dirname "$0")/.."
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash "$0" --inside "$build" "${2:-10}" "${3:-}"
fi
build=$2
seconds=$3
only=$4
export NO_AT_BRIDGE=1
dir=$(mktemp -d /tmp/pimu-refresh.XXXXXX)
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
server=""
probe=""
trap 'kill $probe $server $wm 2>/dev/null; wait $probe $server 2>/dev/null; rm -rf "$dir"' EXIT

head='<!doctype html><html><head><style>html, body { margin: 0; width: 100%; height: 100%; overflow: hidden; background: transparent; cursor: default; }</style></head><body><canvas id="c" width="240" height="240" style="width: 120px; height: 120px"></canvas><script>const c = document.getElementById("c").getContext("2d"); let n = 0; function draw() { c.clearRect(0, 0, 240, 240); c.fillStyle = "#f80"; c.beginPath(); c.arc(120, 120, 60 + (n++ % 2), 0, 7); c.fill(); } draw();'
tail='</script></body></html>'
echo '<!doctype html><html><head><style>html, body { margin: 0; background: transparent; }</style></head><body></body></html>' >"$dir/empty.html"
echo "$head$tail" >"$dir/canvas.html"
echo "$head setInterval(draw, 2000); $tail" >"$dir/repaint-2s.html"
echo "$head setInterval(draw, 500); $tail" >"$dir/repaint-0.5s.html"
echo "$head setInterval(() => requestAnimationFrame(() => {}), 500); $tail" >"$dir/frame-0.5s.html"
# A CSS animation of a transform, moving smoothly or in steps (two a second).
css() {
  echo "<!doctype html><html><head><style>html, body { margin: 0; background: transparent; } @keyframes rise { from { transform: translateY(60px) } to { transform: translateY(0) } } div { width: 20px; height: 20px; background: #f80; animation: rise 3s $1 infinite; }</style></head><body><div></div></body></html>"
}
css linear >"$dir/css-linear.html"
css "steps(6)" >"$dir/css-steps.html"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$build/generated/site" >/dev/null 2>&1 &
server=$!
sleep 1

measure() {
  local name=$1 page=$2 warm=$3
  shift 3
  "$build/bench/gtk_refresh_probe" "$page" "$@" >"$dir/probe.log" 2>&1 &
  probe=$!
  sleep "$warm"
  echo "== $name"
  python3 bench/thread_wakeups.py "$probe" "$seconds"
  kill $probe
  wait $probe 2>/dev/null || true
  probe=""
}
for name in empty canvas repaint-2s repaint-0.5s frame-0.5s css-linear css-steps; do
  [ -z "$only" ] || [[ ",$only," == *",$name,"* ]] || continue
  measure "$name" "$dir/$name.html" 4
done
# The pet page decodes its sounds first: a longer warm-up.
[ -z "$only" ] || [[ ",$only," == *",pet,"* ]] &&
  measure pet "http://127.0.0.1:$port/pudlet.html" 15 bench/fixtures/pet_page_shell.js
# The same page with the island paused: the pet sleeps from the start.
[ -z "$only" ] || [[ ",$only," == *",pet-asleep,"* ]] &&
  measure pet-asleep "http://127.0.0.1:$port/pudlet.html#asleep" 15 bench/fixtures/pet_page_shell.js
true
