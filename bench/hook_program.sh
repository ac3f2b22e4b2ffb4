#!/usr/bin/env bash
# Runs the hook program benchmark (see hook_program.py).
exec python3 "$(dirname "$0")/hook_program.py" "${1:-build}" "${2:-200}"
