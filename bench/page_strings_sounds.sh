#!/usr/bin/env bash
# The sound player's start-up decode and the page's translation cost, in Chromium (see the .mjs).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
PIMU_ASSET_SERVER="$build/tests/pimu_asset_server" PIMU_WEB_OUT="$build/generated" node bench/page_strings_sounds.mjs 10
