#!/usr/bin/env bash
# Regenerates cmake/code_layout.ld: profiles the agent of BUILD (default
# build/) under callgrind from a first start (no secret yet) until it idles,
# then through one client that authenticates, opens a session, types into
# it, reads its echo and goes away, and lists the code sections that ran,
# those of the start first (scripts/code_layout.py).
# Run it after changes that move much start-up or connection code, then
# rebuild; a stale list only costs memory, never correctness.
# Needs valgrind (not part of the regular build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
exe="$build/tarnwick"
map="$build/tarnwick.map"
[[ -x "$exe" && -f "$map" ]] || { echo "code_layout: build $exe first (regular configuration)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "code_layout: valgrind is needed" >&2; exit 1; }

work="$(mktemp -d)"
agent=""
cleanup() {
  if [[ -n "$agent" ]]; then kill "$agent" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
APPDATA="$work" HOME="$work" valgrind --tool=callgrind --dump-instr=yes \
  --callgrind-out-file="$work/callgrind.out" "$exe" serve --port "$port" 2>"$work/agent.log" &
agent=$!

# The start-up profile ends once the agent listens and has settled.
for _ in $(seq 600); do
  grep -q "listening on" "$work/agent.log" 2>/dev/null && break
  sleep 0.2
done
grep -q "listening on" "$work/agent.log" || { echo "code_layout: the agent did not start" >&2; exit 1; }
sleep 2
callgrind_control --dump=start "$agent" >/dev/null

python3 - "$port" "$work/tarnwick/secret.bin" <<'EOF'
import base64, hashlib, hmac, json, os, socket, struct, sys, time
port, secret_path = int(sys.argv[1]), sys.argv[2]
deadline = time.time() + 120
while True:
    try:
        s = socket.create_connection(('127.0.0.1', port), timeout=60)
        break
    except OSError:
        if time.time() > deadline:
            sys.exit('code_layout: the agent did not start')
        time.sleep(0.5)
secret = open(secret_path, 'rb').read()

def send(opcode, data):
    mask = os.urandom(4)
    n = len(data)
    head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack('>H', n))
    s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

def exact(k):
    out = b''
    while len(out) < k:
        got = s.recv(k - len(out))
        if not got:
            sys.exit('code_layout: the agent closed the connection')
        out += got
    return out

def receive():
    h = exact(2)
    n = h[1] & 0x7f
    if n == 126:
        n = struct.unpack('>H', exact(2))[0]
    elif n == 127:
        n = struct.unpack('>Q', exact(8))[0]
    return h[0] & 0x0f, exact(n)

key = base64.b64encode(os.urandom(16)).decode()
s.sendall(('GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
           'Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n' % key).encode())
reply = b''
while b'\r\n\r\n' not in reply:
    reply += exact(1)
nonce = base64.b64encode(os.urandom(12)).decode()
stamp = int(time.time())
mac = base64.b64encode(hmac.new(secret, ('layout|%s|%d' % (nonce, stamp)).encode(), hashlib.sha256).digest()).decode()
send(1, json.dumps({'type': 'auth', 'payload': {'deviceId': 'layout', 'nonce': nonce, 'timestamp': stamp, 'hmac': mac}}).encode())
send(1, json.dumps({'type': 'openSession', 'payload': {'cols': 80, 'rows': 25, 'shell': '/bin/cat'}}).encode())
session = None
while session is None:
    opcode, data = receive()
    if opcode == 1:
        message = json.loads(data)
        if message['type'] == 'sessionOpened':
            session = message['payload']['sessionId']
        elif message['type'] in ('authFail', 'error'):
            sys.exit('code_layout: ' + data.decode())
send(2, bytes([1]) + struct.pack('>I', session) + b'layout\n')
while True:
    opcode, data = receive()
    if opcode == 2 and b'layout' in data:
        break
s.close()
time.sleep(3)
EOF

kill -TERM "$agent"
wait "$agent" || true
agent=""
python3 "$here/code_layout.py" "$exe" "$map" "$here/../cmake/code_layout.ld" \
  "$work"/callgrind.out.*1 "$work/callgrind.out"
