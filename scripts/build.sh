#!/usr/bin/env bash
# Configures and builds one configuration: build.sh DIR [cmake options...]
# With ccache installed, compilations go through it, with paths taken
# relative to the source folder so that every clone shares its results.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler_cache.sh
dir=$1; shift
cmake -S . -B "$dir" -G Ninja "${cache_options[@]}" "$@" >/dev/null
cmake --build "$dir" -- -j"$(nproc)"
