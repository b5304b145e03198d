#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libqrencode-dev python3 unicode-data
  libsqlite3-dev libsodium-dev libpq-dev postgresql
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  tmux procps
  openssh-server openssh-client
  zbar-tools
  g++-mingw-w64-x86-64-posix wine wine64
  nodejs chromium
  nginx libsystemd-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Some builds of the nodejs package bring npm along; Debian's own needs the
# npm package.
command -v npm >/dev/null || missing+=(npm)
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser client page's npm packages (the terminal emulator, the HMAC
# library, the browser driver of its test), exactly as web/package-lock.json
# pins them. A copy of the lockfile installed last is kept in node_modules;
# while it matches, nothing is fetched.
web="$(dirname "$0")/../web"
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "setup: installing the web page's npm packages" >&2
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null &&
    cp package-lock.json node_modules/.installed-lock.json)
fi
