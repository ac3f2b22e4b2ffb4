#!/usr/bin/env bash
# The chat view's script time per frame while a 20,000-character answer streams in (see the .mjs).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
PIMU_ASSET_SERVER="$build/tests/pimu_asset_server" PIMU_WEB_OUT="$build/generated" PIMU_SCREENSHOTS="$build/screenshots" \
  node bench/chat_stream.mjs 20000 120
