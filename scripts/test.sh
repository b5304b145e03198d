#!/usr/bin/env bash
# Sets everything up, then builds and runs every test: the regular build, the
# sanitizer build, and a bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
status=0

# Options are given explicitly: a build folder configured otherwise before
# must not quietly drop the tests; finding no tests at all is a failure.
echo "== build: regular"
scripts/build.sh build -DTARNWICK_TESTS=ON -DTARNWICK_BENCH=ON -DTARNWICK_SANITIZE=OFF
echo "== tests: regular"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" || status=1

echo "== build: address and undefined-behaviour sanitizers"
scripts/build.sh build-asan -DTARNWICK_TESTS=ON -DTARNWICK_SANITIZE=ON -DTARNWICK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
echo "== tests: sanitizers"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs" || status=1

scripts/fuzz.sh "${FUZZ_SECONDS:-30}" || status=1

exit $status
