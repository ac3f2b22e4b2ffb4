#!/usr/bin/env bash
# read_screen and see_screen on a private display: Xvfb at 1920×1080 and at 3840×2160, openbox,
# a private session bus (with its accessibility bus) and a zenity form of 2,000 entries with their
# labels (about 4,000 accessible elements) in front. Usage: bench/desktop_screen.sh [build folder]
set -euo pipefail
build=${1:-build}
bench=$build/bench/desktop_screen_bench
[ -x "$bench" ] || cmake --build "$build" --target desktop_screen_bench

fields=()
for i in $(seq 1 2000); do fields+=("--add-entry=Field $i"); done

run_at() {
  local size=$1 filter=$2
  dbus-run-session -- bash -c '
    set -e
    Xvfb :'"$3"' -screen 0 '"$size"'x24 -nolisten tcp & xvfb=$!
    export DISPLAY=:'"$3"'
    for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    openbox & wm=$!
    zenity --forms --title=Rows --text=Rows "${@:2}" & list=$!
    for _ in $(seq 200); do xdotool search --name "^Rows$" >/dev/null 2>&1 && break; sleep 0.1; done
    "$1" --benchmark_filter="'"$filter"'" || true
    kill $list $wm $xvfb
  ' bench "$bench" "${fields[@]}"
}

run_at 1920x1080 'ReadScreen|SeeScreen' 91
run_at 3840x2160 'SeeScreen' 92
