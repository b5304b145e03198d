#!/usr/bin/env bash
# Cross-compiles the Windows executable (one static tarnwick.exe) and the
# Windows test programs with mingw-w64: build-windows.sh [DIR] [cmake options...]
# DIR defaults to build-windows.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler_cache.sh
dir=${1:-build-windows}
[[ $# -gt 0 ]] && shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "${cache_options[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=ON -DTARNWICK_BENCH=OFF -DTARNWICK_SANITIZE=OFF "$@" >/dev/null
cmake --build "$dir" -- -j"$(nproc)"
