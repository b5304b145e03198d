#!/usr/bin/env bash
# Sets everything up and builds the packages into dist/: the Debian packages
# tarnwick and tarnwick-hub, and the Windows zip (tarnwick.exe and a short
# text). Their version is the one project() sets in CMakeLists.txt.
# Install with: sudo apt-get install ./dist/tarnwick_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null
scripts/setup.sh
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF \
  -DTARNWICK_SANITIZE=OFF
scripts/build-windows.sh build-windows-release -DTARNWICK_TESTS=OFF
mkdir -p dist
cpack --config build-release/CPackConfig.cmake -B build-release/packages >/dev/null
cpack --config build-windows-release/CPackConfig.cmake -B build-windows-release/packages >/dev/null
cp build-release/packages/*.deb build-windows-release/packages/*.zip dist/
ls -l dist
