#!/usr/bin/env bash
# The pet's frame time (update and drawing) at 60 frames a second in Chromium (see the .mjs).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
PIMU_ASSET_SERVER="$build/tests/pimu_asset_server" PIMU_WEB_OUT="$build/generated" node bench/pet_frame.mjs 600
