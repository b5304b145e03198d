#!/usr/bin/env bash
# Regenerates cmake/code_layout.ld: builds the executable without the
# layout in BUILD (default build-layout/, configured here), profiles it under
# callgrind from a first start (no secret yet) until it idles (after one
# probe of its port), then through clients that each authenticate, open a
# session, type into it, read its echo and go away, and lists the code
# sections that ran, those of the start first (scripts/code_layout.py).
# Run it after changes that move much start-up or connection code, then
# rebuild; a stale list only costs memory, never correctness.
# Needs valgrind (not part of the regular build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/.." && pwd)"
build="${1:-$source_dir/build-layout}"
command -v valgrind >/dev/null || { echo "code_layout: valgrind is needed" >&2; exit 1; }
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_CODE_LAYOUT=OFF \
  -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF -DTARNWICK_SANITIZE=OFF >/dev/null
cmake --build "$build" --target tarnwick >/dev/null
# Absolute: callgrind names the executable's code only when started so.
build="$(cd "$build" && pwd)"
exe="$build/tarnwick"
map="$build/tarnwick.map"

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

# The start-up profile ends once the agent listens, has been probed the way
# anything that waits for its port probes it (a connection opened and
# closed at once) and has settled.
for _ in $(seq 600); do
  grep -q "listening on" "$work/agent.log" 2>/dev/null && break
  sleep 0.2
done
grep -q "listening on" "$work/agent.log" || { echo "code_layout: the agent did not start" >&2; exit 1; }
sleep 2
python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60).close()' "$port"
sleep 2
callgrind_control --dump=start "$agent" >/dev/null

python3 - "$port" "$work/tarnwick/secret.bin" <<'EOF'
import base64, hashlib, hmac, json, os, socket, struct, sys, time
port, secret_path = int(sys.argv[1]), sys.argv[2]
secret = open(secret_path, 'rb').read()


class Client:
    def __init__(self):
        self.s = socket.create_connection(('127.0.0.1', port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(('GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                        'Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n' % key).encode())
        reply = b''
        while b'\r\n\r\n' not in reply:
            reply += self.exact(1)

    def send(self, opcode, data):
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack('>H', n))
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def exact(self, k):
        out = b''
        while len(out) < k:
            got = self.s.recv(k - len(out))
            if not got:
                sys.exit('code_layout: the agent closed the connection')
            out += got
        return out

    def receive(self):
        h = self.exact(2)
        n = h[1] & 0x7f
        if n == 126:
            n = struct.unpack('>H', self.exact(2))[0]
        elif n == 127:
            n = struct.unpack('>Q', self.exact(8))[0]
        return h[0] & 0x0f, self.exact(n)

    def text(self, message):
        self.send(1, json.dumps(message).encode())


# Several clients, one after another, as a phone that comes and goes: what
# grows with their number (tables, buffers) runs too.
for _ in range(20):
    c = Client()
    nonce = base64.b64encode(os.urandom(12)).decode()
    stamp = int(time.time())
    mac = hmac.new(secret, ('layout|%s|%d' % (nonce, stamp)).encode(), hashlib.sha256).digest()
    c.text({'type': 'auth', 'payload': {'deviceId': 'layout', 'nonce': nonce, 'timestamp': stamp,
                                        'hmac': base64.b64encode(mac).decode()}})
    c.text({'type': 'openSession', 'payload': {'cols': 80, 'rows': 25, 'shell': '/bin/cat'}})
    session = None
    while session is None:
        opcode, data = c.receive()
        if opcode == 1:
            message = json.loads(data)
            if message['type'] == 'sessionOpened':
                session = message['payload']['sessionId']
            elif message['type'] in ('authFail', 'error'):
                sys.exit('code_layout: ' + data.decode())
    c.send(2, bytes([1]) + struct.pack('>I', session) + b'layout\n')
    while True:
        opcode, data = c.receive()
        if opcode == 2 and b'layout' in data:
            break
    c.s.close()
time.sleep(3)
EOF

kill -TERM "$agent"
wait "$agent" || true
agent=""
python3 "$here/code_layout.py" "$exe" "$map" "$here/../cmake/code_layout.ld" \
  "$work"/callgrind.out.*1 "$work/callgrind.out"
