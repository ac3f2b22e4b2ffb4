#!/usr/bin/env bash
# The settings window's first draw and a search keystroke, in Chromium (see the .mjs).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
PIMU_ASSET_SERVER="$build/tests/pimu_asset_server" PIMU_WEB_OUT="$build/generated" node bench/settings_window.mjs 10
