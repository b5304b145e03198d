#!/usr/bin/env bash
# Sets everything up, builds the hub, and runs tarnwick-hub with the given
# arguments (for example: scripts/run-hub.sh serve). It shares build/ with
# scripts/test.sh and leaves its settings as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/compiler_cache.sh
cmake -S . -B build -G Ninja "${cache_options[@]}" >/dev/null
cmake --build build --target tarnwick-hub >&2
exec build/tarnwick-hub "$@"
