// The page's protocol code without a browser: frames, the authentication
// proof (checked against Node's own HMAC), the secret's text forms and the
// record of shown output chunks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHmac, randomBytes } from "node:crypto";
import { createRequire } from "node:module";

const P = createRequire(import.meta.url)("../src/protocol.js");

test("input frames carry the session id big-endian before the bytes", () => {
  assert.deepEqual([...P.encodeInput(1, new Uint8Array())], [0x01, 0, 0, 0, 1]);
  assert.deepEqual([...P.encodeInput(0x01020304, new Uint8Array([0x6f, 0x6b]))], [1, 1, 2, 3, 4, 0x6f, 0x6b]);
  assert.deepEqual([...P.encodeInput(0xffffffff, new Uint8Array([7]))], [1, 255, 255, 255, 255, 7]);
});

test("output frames: session, sequence and data, or null", () => {
  const frame = new Uint8Array([0x02, 0, 0, 1, 2, 0x80, 0, 0, 1, 0x6f, 0x6b]);
  const decoded = P.decodeOutput(frame.buffer);
  assert.equal(decoded.sessionId, 258);
  assert.equal(decoded.seq, 0x80000001);
  assert.deepEqual([...decoded.data], [0x6f, 0x6b]);
  // A view into a larger buffer decodes from its own start.
  const inner = new Uint8Array([9, 9, ...frame]).subarray(2);
  assert.equal(P.decodeOutput(inner).seq, 0x80000001);
  const cases = [
    { name: "nine bytes: empty data", bytes: [2, 0, 0, 0, 1, 0, 0, 0, 5], data: [] },
    { name: "eight bytes", bytes: [2, 0, 0, 0, 1, 0, 0, 0], data: null },
    { name: "an input frame", bytes: [1, 0, 0, 0, 1, 0, 0, 0, 5, 65], data: null },
  ];
  for (const c of cases) {
    const got = P.decodeOutput(new Uint8Array(c.bytes));
    assert.deepEqual(got === null ? null : [...got.data], c.data, c.name);
  }
});

test("the auth proof is HMAC-SHA256 over device|nonce|timestamp in padded base64", () => {
  for (let i = 0; i < 20; i++) {
    const secret = new Uint8Array(randomBytes(32));
    const nonce = randomBytes(16).toString("base64");
    const device = i % 2 ? "tarnwick-web" : "caf\u00e9|\u{1F600}";  // UTF-8 text is signed as UTF-8
    const timestamp = 1700000000 + i * 7919;
    const payload = P.makeAuthPayload(secret, device, nonce, timestamp);
    const expected = createHmac("sha256", secret).update(`${device}|${nonce}|${timestamp}`, "utf8").digest("base64");
    assert.deepEqual(payload, { deviceId: device, nonce, timestamp, hmac: expected });
    assert.equal(payload.hmac.length, 44);
  }
});

test("the secret is read from each form a user may hold", () => {
  const secret = new Uint8Array(randomBytes(32));
  secret[0] = 0xfb;  // makes "+" or "-" appear in the encodings
  secret[1] = 0xff;
  const standard = Buffer.from(secret).toString("base64");
  const urlSafe = Buffer.from(secret).toString("base64url");
  const good = [
    urlSafe,
    standard,
    standard.replace(/=+$/, ""),
    `  ${urlSafe}\n`,
    `#s=${urlSafe}`,
    `http://192.168.1.5:8910/#s=${urlSafe}`,
    `tarnwick://pair?host=office-pc&port=8910&secret=${urlSafe}`,
    `tarnwick://pair?host=a&secret=${encodeURIComponent(standard)}&port=1`,
  ];
  for (const text of good) assert.deepEqual(P.parseSecret(text), { secret }, text);
  assert.equal(P.secretToText(secret), urlSafe);

  const bad = [
    ["", /must be 32 bytes, this one has 0/],
    [urlSafe.slice(0, -3), /this one has 30/],
    [Buffer.from(randomBytes(33)).toString("base64url"), /this one has 33/],
    ["not!base64", /not base64/],
    [standard.replace(/[A-Za-z]/, "-").replace(/[A-Za-z]/, "+"), /not base64/],  // two alphabets mixed
    ["#s=%E0%A4%A", /not valid text/],
  ];
  for (const [text, error] of bad) assert.match(P.parseSecret(text).error ?? "", error, text);
});

test("output chunks: each shown once, replays dropped, a gap counted", () => {
  const t = new P.OutputTracker();
  t.reset(3);
  const steps = [
    [{ sessionId: 3, seq: 1 }, { action: "show", missing: 0 }],
    [{ sessionId: 3, seq: 2 }, { action: "show", missing: 0 }],
    [{ sessionId: 4, seq: 3 }, { action: "ignore" }],  // another session's
    [{ sessionId: 3, seq: 2 }, { action: "drop" }],  // replayed after a reconnect
    [{ sessionId: 3, seq: 1 }, { action: "drop" }],
    [{ sessionId: 3, seq: 3 }, { action: "show", missing: 0 }],
    [{ sessionId: 3, seq: 7 }, { action: "show", missing: 3 }],  // beyond what the agent kept
    [{ sessionId: 3, seq: 0xffffffff }, { action: "show", missing: 0xffffffff - 8 }],
  ];
  for (const [frame, verdict] of steps) assert.deepEqual(t.accept(frame), verdict, JSON.stringify(frame));
  assert.equal(t.lastSeq, 0xffffffff);
});

test("times are told relative to now", () => {
  const cases = [[-5, "just now"], [0, "just now"], [59.9, "just now"], [60, "1 min ago"], [180, "3 min ago"],
                 [3599, "59 min ago"], [3600, "1 h ago"], [86399, "23 h ago"], [86400, "1 day ago"], [3 * 86400 + 5, "3 days ago"]];
  for (const [seconds, words] of cases) assert.equal(P.timeAgo(seconds), words, String(seconds));
});

test("terminal hyperlinks lead only to http: and https: addresses", () => {
  const cases = [
    ["https://example.com/a?b=1#c", "https://example.com/a?b=1#c"],
    ["http://192.168.1.5:8910/", "http://192.168.1.5:8910/"],
    ["HTTPS://Example.COM", "https://example.com/"],  // what is opened is the normalised address
    ["  https://example.com/x\n", "https://example.com/x"],
    ["javascript:alert(1)", null],
    ["JaVaScRiPt:alert(1)", null],
    ["java\tscript:alert(1)", null],  // tabs and newlines are removed before the scheme is read
    ["\u0001javascript:alert(1)", null],
    ["data:text/html,<script>alert(1)</script>", null],
    ["vbscript:msgbox(1)", null],
    ["file:///etc/passwd", null],
    ["blob:http://example.com/1", null],
    ["ftp://example.com/", null],
    ["mailto:a@example.com", null],
    ["//example.com/", null],  // relative: no base to read it against
    ["/local/path", null],
    ["https://", null],
    ["", null],
  ];
  for (const [text, expected] of cases) assert.equal(P.linkTarget(text), expected, JSON.stringify(text));
});
