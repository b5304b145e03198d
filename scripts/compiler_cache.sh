# Sourced by the build scripts: cache_options holds the CMake options that
# send compilations through ccache when it is installed (empty otherwise).
# Paths are made relative to the source folder and the build folder is left
# out of the hash, so a fresh clone reuses what an earlier one compiled.
cache_options=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cache_options=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
