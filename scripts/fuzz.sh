#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from its regression corpus in fuzz/corpus/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shopt -s nullglob
targets=(fuzz/*.cpp)
[[ ${#targets[@]} -gt 0 ]] || exit 0

echo "== build: fuzz targets"
scripts/build.sh build-fuzz -DTARNWICK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-19
status=0
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  corpus=fuzz/corpus/$name
  work=$(mktemp -d)
  echo "== fuzz: $name for ${seconds}s"
  if ! build-fuzz/fuzz_$name -max_total_time="$seconds" -max_len=70000 -rss_limit_mb=2048 \
       -artifact_prefix=build-fuzz/ "$work" $( [[ -d $corpus ]] && echo "$corpus" ) \
       >build-fuzz/$name.log 2>&1; then
    tail -n 40 build-fuzz/$name.log
    status=1
  else
    tail -n 1 build-fuzz/$name.log
  fi
  rm -rf "$work"
done
exit $status
