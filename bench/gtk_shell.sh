#!/usr/bin/env bash
# The desktop shell's figures (invoke round trip, CPU with the island collapsed, resident memory)
# on a private Xvfb display with the openbox window manager. Usage: bench/gtk_shell.sh [build dir]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  sh -c 'openbox --sm-disable >/dev/null 2>&1 & sleep 1; NO_AT_BRIDGE=1 "$0" --run' "$build/bench/gtk_shell_bench"
