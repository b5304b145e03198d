#!/usr/bin/env bash
# Sets everything up, builds, and runs tarnwick with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF >&2
exec build/tarnwick "$@"
