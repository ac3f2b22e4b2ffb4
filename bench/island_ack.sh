#!/usr/bin/env bash
# The island's acknowledgement of a permission request, idle and under load, on every processor and
# on two (bench/island_ack.py holds the measure).
# Usage: bench/island_ack.sh [build dir] [rounds per load, default 20]
set -euo pipefail
build=${1:-build}
rounds=${2:-20}
cd "$(dirname "$0")/.."
python3 bench/island_ack.py "$build" "$rounds"
taskset -c 0,1 python3 bench/island_ack.py "$build" "$rounds"
