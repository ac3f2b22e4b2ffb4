#!/usr/bin/env bash
# read_screen and see_screen on a private display: Xvfb at 1920×1080 and at 3840×2160, openbox,
# a private session bus (with its accessibility bus) and a zenity list of 2,000 rows of two cells
# in front. Usage: bench/desktop_screen.sh [build folder]
set -euo pipefail
build=${1:-build}
bench=$build/bench/desktop_screen_bench
[ -x "$bench" ] || cmake --build "$build" --target desktop_screen_bench

rows=()
for i in $(seq 1 2000); do rows+=("item $i" "value $i"); done

run_at() {
  local size=$1 filter=$2
  dbus-run-session -- bash -c '
    set -e
    Xvfb :'"$3"' -screen 0 '"$size"'x24 -nolisten tcp & xvfb=$!
    export DISPLAY=:'"$3"'
    for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    openbox & wm=$!
    zenity --list --title=Rows --width=800 --height=600 --column=Name --column=Value "${@:2}" & list=$!
    for _ in $(seq 200); do xdotool search --name "^Rows$" >/dev/null 2>&1 && break; sleep 0.1; done
    sleep 1
    "$1" --benchmark_filter="'"$filter"'" || true
    kill $list $wm $xvfb
  ' bench "$bench" "${rows[@]}"
}

run_at 1920x1080 'ReadScreen|SeeScreen' 91
run_at 3840x2160 'SeeScreen' 92
