// The agent's wire protocol as the page speaks it: binary frames, the
// authentication proof, the pairing secret's text forms, and the record of
// which output chunks the page already shows. No DOM here, so Node's test
// runner loads this file as it is.
(function (root, factory) {
  if (typeof module === "object" && module.exports) {
    module.exports = factory(require("js-sha256").sha256);
  } else {
    root.TarnwickProtocol = factory(root.sha256);
  }
})(typeof self !== "undefined" ? self : this, function (sha256) {
  "use strict";

  const INPUT_FRAME = 0x01;
  const OUTPUT_FRAME = 0x02;
  const SECRET_SIZE = 32;

  // Input frame: 0x01, session id (4 bytes, big-endian), the bytes.
  function encodeInput(sessionId, bytes) {
    const frame = new Uint8Array(5 + bytes.length);
    const view = new DataView(frame.buffer);
    view.setUint8(0, INPUT_FRAME);
    view.setUint32(1, sessionId >>> 0);
    frame.set(bytes, 5);
    return frame;
  }

  // Output frame: 0x02, session id, sequence number, the bytes. Anything
  // else gives null.
  function decodeOutput(message) {
    const bytes = message instanceof Uint8Array ? message : new Uint8Array(message);
    if (bytes.length < 9 || bytes[0] !== OUTPUT_FRAME) return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    return { sessionId: view.getUint32(1), seq: view.getUint32(5), data: bytes.subarray(9) };
  }

  function bytesToBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text);
  }

  // Base64 in the standard or URL-safe alphabet, with or without padding;
  // null when the text is neither.
  function base64ToBytes(text) {
    if (!/^[A-Za-z0-9+/_-]*={0,2}$/.test(text)) return null;
    if (/[+/]/.test(text) && /[-_]/.test(text)) return null;
    let standard = text.replace(/-/g, "+").replace(/_/g, "/").replace(/=+$/, "");
    if (standard.length % 4 === 1) return null;
    while (standard.length % 4 !== 0) standard += "=";
    let binary;
    try {
      binary = atob(standard);
    } catch (e) {
      return null;
    }
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // The 32-byte secret from what a user may hold: the secret itself in
  // base64, the agent's pairing URL ("tarnwick://pair?...&secret=..."), or
  // the page's own URL or fragment ("...#s=...").
  function parseSecret(text) {
    let value = String(text).trim();
    const fragment = value.match(/(?:^|[#&])s=([^&]*)/);
    const query = value.match(/[?&]secret=([^&#]*)/);
    if (fragment) value = fragment[1];
    else if (query) value = query[1];
    try {
      value = decodeURIComponent(value);
    } catch (e) {
      return { error: "the secret is not valid text" };
    }
    const bytes = base64ToBytes(value);
    if (bytes === null) return { error: "the secret is not base64" };
    if (bytes.length !== SECRET_SIZE) {
      return { error: "the secret must be " + SECRET_SIZE + " bytes, this one has " + bytes.length };
    }
    return { secret: bytes };
  }

  // The URL-safe base64 form without padding that the page's URL carries.
  function secretToText(secret) {
    return bytesToBase64(secret).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  // Where a terminal hyperlink may lead: its URL, normalised, when it is an
  // http: or https: URL; null for anything else (javascript:, data:, file:
  // and the like would run or read something in the page's name).
  function linkTarget(text) {
    let url;
    try {
      url = new URL(String(text));
    } catch (e) {
      return null;
    }
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
  }

  // How long ago something was, in words: "just now", "3 min ago",
  // "2 h ago", "5 days ago".
  function timeAgo(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    if (s < 60) return "just now";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    if (s < 86400) return Math.floor(s / 3600) + " h ago";
    const days = Math.floor(s / 86400);
    return days + (days === 1 ? " day ago" : " days ago");
  }

  // The "auth" payload: HMAC-SHA256 keyed with the secret over
  // "deviceId|nonce|timestamp", in padded standard base64.
  function makeAuthPayload(secret, deviceId, nonce, timestamp) {
    const message = deviceId + "|" + nonce + "|" + String(Math.trunc(timestamp));
    const mac = new Uint8Array(sha256.hmac.arrayBuffer(secret, message));
    return { deviceId: deviceId, nonce: nonce, timestamp: Math.trunc(timestamp), hmac: bytesToBase64(mac) };
  }

  // Which chunks of one session the page holds. accept() tells what to do
  // with an arriving output frame: show it, drop it (a chunk already shown,
  // which a replay may send again), or show it after noting the chunks that
  // the agent no longer had to replay.
  class OutputTracker {
    constructor() {
      this.reset(0);
    }
    reset(sessionId) {
      this.sessionId = sessionId;
      this.lastSeq = 0;
    }
    accept(frame) {
      if (frame.sessionId !== this.sessionId) return { action: "ignore" };
      if (frame.seq <= this.lastSeq) return { action: "drop" };
      const missing = frame.seq - this.lastSeq - 1;
      this.lastSeq = frame.seq;
      return { action: "show", missing: missing };
    }
  }

  return {
    encodeInput: encodeInput,
    decodeOutput: decodeOutput,
    base64ToBytes: base64ToBytes,
    bytesToBase64: bytesToBase64,
    parseSecret: parseSecret,
    secretToText: secretToText,
    linkTarget: linkTarget,
    makeAuthPayload: makeAuthPayload,
    timeAgo: timeAgo,
    OutputTracker: OutputTracker,
  };
});
