#!/usr/bin/env bash
# Sets everything up, then builds and runs every test: the Windows build
# (cross-compiled) with its tests under wine, the regular build, the sanitizer
# build, and a bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
# Nothing here reads standard input; wine programs given a terminal there
# can wait on it for ever.
exec </dev/null
scripts/setup.sh

jobs=$(nproc)
status=0

# Each part's time is summed up at the end.
timings=()
part_started=$SECONDS
part_done() { timings+=("$1: $((SECONDS - part_started))s"); part_started=$SECONDS; }

# Options are given explicitly: a build folder configured otherwise before
# must not quietly drop the tests; finding no tests at all is a failure.

echo "== build: Windows (mingw-w64)"
scripts/build-windows.sh build-windows

# Wine runs in a prefix of its own under the build folder, with one
# wineserver kept up for the whole run (each program start would otherwise
# start and stop one, which costs seconds).
export WINEPREFIX=$PWD/build-windows/wineprefix WINEDEBUG=-all
stop_wine() { timeout 60 wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
mkdir -p "$WINEPREFIX"
timeout 60 wineserver -p || true  # (it may be up already)
# Wine's own services start with the first program and keep the output
# streams they inherit open: start them here, away from ctest's pipes.
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "== wine: preparing $WINEPREFIX"
  timeout 600 wine wineboot -i >/dev/null 2>&1 || echo "wine: preparing the prefix failed" >&2
else
  timeout 600 wine wineboot >/dev/null 2>&1 || echo "wine: starting the prefix failed" >&2
fi
echo "== tests: Windows, under wine"
ctest --test-dir build-windows --output-on-failure --no-tests=error || status=1
part_done "Windows build and tests"

echo "== build: regular"
scripts/build.sh build -DTARNWICK_TESTS=ON -DTARNWICK_BENCH=ON -DTARNWICK_SANITIZE=OFF \
  -DTARNWICK_WINDOWS_AGENT="$PWD/build-windows/tarnwick.exe"
part_done "regular build"
echo "== tests: regular (with the Windows agent under wine)"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" || status=1
part_done "regular tests"

echo "== build: address and undefined-behaviour sanitizers"
scripts/build.sh build-asan -DTARNWICK_TESTS=ON -DTARNWICK_SANITIZE=ON -DTARNWICK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
part_done "sanitizer build"
echo "== tests: sanitizers"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs" || status=1
part_done "sanitizer tests"

scripts/fuzz.sh "${FUZZ_SECONDS:-30}" || status=1
part_done "fuzzing"

echo "== times: $(IFS=,; echo "${timings[*]}" | sed 's/,/, /g')"

exit $status
