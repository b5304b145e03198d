#!/usr/bin/env bash
# Sets everything up, builds the executable, and runs tarnwick with the given
# arguments. It shares build/ with scripts/test.sh and leaves its settings as
# they are (building only the executable target).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/compiler_cache.sh
cmake -S . -B build -G Ninja "${cache_options[@]}" >/dev/null
cmake --build build --target tarnwick >&2
exec build/tarnwick "$@"
