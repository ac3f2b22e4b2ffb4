#!/usr/bin/env bash
# The Spotify watcher's poll (bench/desktop_spotify_bench.cpp) against the tests' MPRIS player on a
# private session bus. Usage: bash bench/spotify_watch.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
exec dbus-run-session -- bash -c '
  set -euo pipefail
  coproc player { /usr/bin/python3 "$0/tests/integrations/mpris_test_player.py" spotify https://i.example/; }
  read -r ready <&"${player[0]}"
  echo "{\"do\": \"play\"}" >&"${player[1]}"
  read -r done <&"${player[0]}"
  "$1/bench/desktop_spotify_bench" --benchmark_min_time=3
  echo "{\"do\": \"quit\"}" >&"${player[1]}"
  wait
' "$here" "$build"
