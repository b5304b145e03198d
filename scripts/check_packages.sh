#!/usr/bin/env bash
# Builds the Debian packages from a build folder and checks them as an
# installation would meet them: their contents and declared dependencies,
# the service units, and the executables unpacked from them, run on
# loopback. The hub's service command runs as its unit describes it: the
# unit's user (a temporary system user when run as root), environment and
# state folder, without privileges.
# Usage: scripts/check_packages.sh BUILD_FOLDER [WINDOWS_BUILD_FOLDER]
set -euo pipefail
build=$(cd "$1" && pwd)
windows_build=${2:+$(cd "$2" && pwd)}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d)
chmod 755 "$work"
pids=()
user_made=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -z $user_made ]] || userdel "$user_made" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check_packages: $*" >&2; exit 1; }

echo "== packages: building"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ -n $version ]] || fail "no version in CPackConfig.cmake"

check_package() {  # name, then the paths it must hold
  local name=$1; shift
  local deb
  deb=$(ls "$work"/out/"${name}"_"${version}"_*.deb 2>/dev/null | head -n1)
  [[ -n $deb ]] || fail "no package $name $version in $(ls "$work/out")"
  local listing; listing=$(dpkg-deb -c "$deb")
  for path in "$@"; do
    grep -qE " \\.${path}\$" <<<"$listing" || fail "$name lacks $path"
  done
  [[ $(dpkg-deb -f "$deb" Package) == "$name" ]] || fail "$name: wrong Package field"
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "$name: Version is not $version"
  local depends; depends=$(dpkg-deb -f "$deb" Depends)
  grep -q "libc6" <<<"$depends" || fail "$name: Depends lacks libc6: $depends"
  echo "$name $version: $(wc -l <<<"$listing") entries; Depends: $depends"
  dpkg -x "$deb" "$work/root"
}

check_package tarnwick /usr/bin/tarnwick /usr/lib/systemd/user/tarnwick.service /usr/share/doc/tarnwick/README.md \
  /usr/share/doc/tarnwick/docs/agent.md
check_package tarnwick-hub /usr/bin/tarnwick-hub /usr/lib/systemd/system/tarnwick-hub.service \
  /etc/default/tarnwick-hub /usr/share/doc/tarnwick-hub/README.md /usr/share/doc/tarnwick-hub/docs/hub.md
hub_deb=$(ls "$work"/out/tarnwick-hub_"${version}"_*.deb)
hub_depends=$(dpkg-deb -f "$hub_deb" Depends)
for lib in libsqlite3 libsodium libpq5; do
  grep -q "$lib" <<<"$hub_depends" || fail "tarnwick-hub: Depends lacks $lib: $hub_depends"
done
dpkg-deb -I "$hub_deb" postinst conffiles >/dev/null || fail "tarnwick-hub lacks postinst or conffiles"
# It may hold the database's password: readable by root (systemd) only.
options_entry=$(dpkg-deb -c "$hub_deb" | grep -E ' \./etc/default/tarnwick-hub$')
[[ $options_entry == "-rw------- root/root "* ]] || fail "tarnwick-hub: /etc/default/tarnwick-hub is not root's alone: $options_entry"

echo "== packages: service units"
# The units name /usr/bin/...: verify them against the unpacked tree.
units=("$work/root/usr/lib/systemd/user/tarnwick.service" "$work/root/usr/lib/systemd/system/tarnwick-hub.service")
mkdir -p "$work/verify"
for unit in "${units[@]}"; do
  sed "s|/usr/bin/|$work/root/usr/bin/|g" "$unit" >"$work/verify/$(basename "$unit")"
done
SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$work"/verify/*.service 2>"$work/verify.log" || true
# Units of this machine that the verifier meets on its way are not ours to judge.
if grep -v -e "^$" "$work/verify.log" | grep -F -e tarnwick >&2; then fail "systemd-analyze verify found faults"; fi

wait_for() {  # description, seconds, command...
  local what=$1 seconds=$2; shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 0.2
  done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_answers() { python3 - "$@" <<'PY'
import sys, urllib.request
try:
    urllib.request.urlopen(sys.argv[1], timeout=2)
except urllib.error.HTTPError:
    pass
except Exception:
    sys.exit(1)
PY
}

echo "== packages: the agent from the package"
agent=$work/root/usr/bin/tarnwick
"$agent" help >"$work/agent-help.txt" 2>&1 || fail "tarnwick help failed"
grep -q "serve" "$work/agent-help.txt" || fail "tarnwick help names no serve"
mkdir -p "$work/agent-config"
port=$(free_port)
APPDATA=$work/agent-config "$agent" serve --port "$port" >"$work/agent.log" 2>&1 </dev/null &
pids+=($!)
wait_for "the agent on port $port" 20 http_answers "http://127.0.0.1:$port/"
grep -q "tarnwick-agent" "$work/agent.log" || fail "the agent's banner is missing"
kill "${pids[-1]}"

echo "== packages: the hub from the package, as its unit runs it"
unit=$work/root/usr/lib/systemd/system/tarnwick-hub.service
unit_value() { sed -n "s/^$1=//p" "$unit"; }
hub_user=$(unit_value User)
state=$work/state/$(unit_value StateDirectory)
data=$(unit_value Environment | sed -n 's/^TARNWICK_HUB_DATA=//p')
[[ $data == /var/lib/$(unit_value StateDirectory) ]] || fail "the unit's data folder is not its state folder"
exec_start=$(unit_value ExecStart)
exec_start=${exec_start//\/usr\/bin\//$work/root/usr/bin/}
run_as=()
if [[ $(id -u) -eq 0 ]]; then
  # A user like the one the package's postinst makes, under another name.
  user_made=tarnwick-hub-check-$$
  useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "$user_made"
  run_as=(setpriv --reuid="$user_made" --regid="$user_made" --init-groups --no-new-privs
          --inh-caps=-all --bounding-set=-all --)
  hub_user=$user_made
fi
mkdir -p "$state"
chmod 755 "$work/state"
chmod "$(unit_value StateDirectoryMode)" "$state"
[[ -z $user_made ]] || chown "$hub_user:$hub_user" "$state"
port=$(free_port)
# systemd's side of Type=notify: a datagram socket the hub reports to, and
# the watchdog's interval as the unit sets it.
[[ $(unit_value Type) == notify ]] || fail "the hub's unit is not Type=notify"
watchdog=$(unit_value WatchdogSec)
[[ $watchdog =~ ^([0-9]+)s$ ]] || fail "the hub's unit sets no WatchdogSec in seconds: $watchdog"
watchdog_usec=$((BASH_REMATCH[1] * 1000000))
python3 - "$work/notify.sock" "$work/notify.log" <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)  # the hub runs as its own user
s.settimeout(120)
with open(sys.argv[2], "a") as log:
    while True:
        log.write(s.recv(4096).decode() + "\n")
        log.flush()
PY
pids+=($!)
wait_for "the notification socket" 10 test -S "$work/notify.sock"
notified() { grep -qx "$1" "$work/notify.log" 2>/dev/null; }
hub_env=(env -i PATH=/usr/bin:/bin TARNWICK_HUB_DATA="$state" TARNWICK_HUB_OPTIONS="--listen 127.0.0.1:$port"
         NOTIFY_SOCKET="$work/notify.sock" WATCHDOG_USEC="$watchdog_usec")
umask 0077
printf 'correct horse battery\n' | "${run_as[@]}" "${hub_env[@]}" "$work/root/usr/bin/tarnwick-hub" user add alice \
  >"$work/user-add.log" 2>&1 || { cat "$work/user-add.log" >&2; fail "tarnwick-hub user add failed"; }
# The shell splits ExecStart's $TARNWICK_HUB_OPTIONS into words, as systemd does.
"${run_as[@]}" "${hub_env[@]}" sh -c "exec $exec_start" \
  >"$work/hub.log" 2>&1 </dev/null &
pids+=($!)
wait_for "the hub's readiness" 20 notified READY=1
http_answers "http://127.0.0.1:$port/" || fail "the hub said it was ready but does not answer"
wait_for "the hub's first watchdog ping" 10 notified WATCHDOG=1
python3 - "$port" <<'PY' || fail "the hub's health routes do not answer 200"
import sys, urllib.request
for path in ("/healthz", "/readyz"):
    with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}{path}", timeout=5) as answer:
        assert answer.status == 200, (path, answer.status)
PY
grep -q "tarnwick-hub $version listening on http://127.0.0.1:$port/" "$work/hub.log" ||
  { cat "$work/hub.log" >&2; fail "the hub's banner does not show version $version"; }
python3 - "$port" <<'PY' || fail "signing in to the hub from the package failed"
import json, sys, urllib.request
request = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/api/login", method="POST",
    data=json.dumps({"username": "alice", "password": "correct horse battery"}).encode(),
    headers={"Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=5) as answer:
    assert answer.status == 200, answer.status
    assert json.load(answer)["sessionToken"]
PY
kill -TERM "${pids[-1]}"
wait "${pids[-1]}" || fail "the hub did not end cleanly on SIGTERM"
notified STOPPING=1 || fail "the hub did not tell systemd it was stopping"
[[ -z $user_made ]] || [[ $(stat -c %U "$state"/* | sort -u) == "$hub_user" ]] || fail "the hub's files are not its user's"

if [[ -n $windows_build ]]; then
  echo "== packages: the Windows zip"
  (cd "$work" && cpack --config "$windows_build/CPackConfig.cmake" -B "$work/zip" >"$work/cpack-zip.log" 2>&1) ||
    { cat "$work/cpack-zip.log" >&2; fail "cpack (zip) failed"; }
  python3 - "$work/zip/tarnwick-$version-windows-x64.zip" <<'PY' || fail "the Windows zip is not as it should be"
import sys, zipfile
names = sorted(zipfile.ZipFile(sys.argv[1]).namelist())
assert names == ["README.txt", "tarnwick.exe"], names
PY
fi
echo "packages: all checks passed"
