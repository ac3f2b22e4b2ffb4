#!/usr/bin/env bash
# One frame of the peeking compact bar drawn by the X server against drawn into a client-side
# image (bench/gtk_bar_raster_bench.cpp), on a private Xvfb display whose CPU is counted as well.
# With --dump FILE it writes the frames the X server drew to FILE instead: `cmp` of two builds' files
# tells whether a change to the painter kept every pixel.
# With --pet STATE OUTFIT the island pet is in that state and wears that outfit.
# Usage: bench/bar_raster.sh [build dir] [frames] [--dump FILE] [--pet STATE OUTFIT]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
frames=${2:-300}
r=$(mktemp -u /tmp/bar-raster.XXXXXX)
mkfifo "$r"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$r" >/dev/null 2>&1 &
xserver=$!
trap 'kill $xserver 2>/dev/null; rm -f "$r"' EXIT
display=$(head -1 "$r")
DISPLAY=:$display XSERVER_PID=$xserver "$build/bench/gtk_bar_raster_bench" "$frames" "${@:3}"
