// Sealed sessions as the page speaks them (docs/security.md): an ephemeral
// P-256 key agreement bound to the pairing secret and the whole offer, the
// agent's proof that it knows the secret, and every later message sealed
// with AES-256-GCM under a per-direction counter.
//
// Two suites do the cryptography, both from maintained libraries: the
// browser's WebCrypto where the page is a secure context, else the audited
// noble libraries (a page served over plain HTTP on the local network has
// no crypto.subtle). Both offer the same few asynchronous steps, so the
// handshake and the frame layout are written once. No DOM here, so Node's
// test runner loads this file as it is.
(function (root, factory) {
  if (typeof module === "object" && module.exports) {
    module.exports = factory({
      p256: require("@noble/curves/nist.js").p256,
      sha256: require("@noble/hashes/sha2.js").sha256,
      hkdf: require("@noble/hashes/hkdf.js").hkdf,
      gcm: require("@noble/ciphers/aes.js").gcm,
    });
  } else {
    root.TarnwickSeal = factory(root.TarnwickNoble);
  }
})(typeof self !== "undefined" ? self : this, function (noble) {
  "use strict";

  const SEALED_FRAME = 0x03;
  const HEADER_SIZE = 9;
  const TAG_SIZE = 16;
  const SMALLEST_FRAME = HEADER_SIZE + 1 + TAG_SIZE;
  const KIND_TEXT = 0x00;
  const KIND_BINARY = 0x01;
  const LABEL = "tarnwick-seal-v1";
  const CLIENT_TO_AGENT = "tarnwick-seal-v1 client to agent";
  const AGENT_TO_CLIENT = "tarnwick-seal-v1 agent to client";
  const AGENT_PROOF = "tarnwick-seal-v1 agent proof";
  const REFUSED = "agent did not prove the pairing secret: ";
  const textEncoder = new TextEncoder();
  const textDecoder = new TextDecoder();

  function concat(parts) {
    let size = 0;
    for (const part of parts) size += part.length;
    const out = new Uint8Array(size);
    let at = 0;
    for (const part of parts) {
      out.set(part, at);
      at += part.length;
    }
    return out;
  }

  // u32(len(b)) ‖ b
  function field(bytes) {
    const out = new Uint8Array(4 + bytes.length);
    new DataView(out.buffer).setUint32(0, bytes.length);
    out.set(bytes, 4);
    return out;
  }

  function toBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text);
  }

  function fromBase64(text) {
    if (typeof text !== "string" || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
    let binary;
    try {
      binary = atob(text);
    } catch (e) {
      return null;
    }
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function base64url(bytes) {
    return toBase64(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  function equalInConstantTime(a, b) {
    if (a.length !== b.length) return false;
    let difference = 0;
    for (let i = 0; i < a.length; i++) difference |= a[i] ^ b[i];
    return difference === 0;
  }

  // ---- The suites. Each: generate() and fromPrivate(scalar, point) give
  // {key, publicRaw}; agree(key, peerRaw) the 32-byte X coordinate (it
  // throws for a point not on the curve); sha256, hkdf (32 bytes out),
  // aesKey, seal and open (open throws when the tag does not verify).

  function webCryptoSuite(subtle) {
    const EC = { name: "ECDH", namedCurve: "P-256" };
    async function withPublic(key) {
      return { key: key.privateKey, publicRaw: new Uint8Array(await subtle.exportKey("raw", key.publicKey)) };
    }
    return {
      name: "webcrypto",
      generate: async () => withPublic(await subtle.generateKey(EC, false, ["deriveBits"])),
      fromPrivate: async (scalar, point) => {
        const jwk = {
          kty: "EC", crv: "P-256", ext: true,
          d: base64url(scalar), x: base64url(point.subarray(1, 33)), y: base64url(point.subarray(33, 65)),
        };
        return { key: await subtle.importKey("jwk", jwk, EC, false, ["deriveBits"]), publicRaw: point };
      },
      agree: async (key, peerRaw) => {
        const peer = await subtle.importKey("raw", peerRaw, EC, false, []);
        return new Uint8Array(await subtle.deriveBits({ name: "ECDH", public: peer }, key, 256));
      },
      sha256: async (bytes) => new Uint8Array(await subtle.digest("SHA-256", bytes)),
      hkdf: async (salt, ikm, info) => {
        const key = await subtle.importKey("raw", ikm, "HKDF", false, ["deriveBits"]);
        return new Uint8Array(await subtle.deriveBits({ name: "HKDF", hash: "SHA-256", salt: salt, info: info }, key, 256));
      },
      aesKey: (raw) => subtle.importKey("raw", raw, "AES-GCM", false, ["encrypt", "decrypt"]),
      seal: async (key, nonce, aad, plain) =>
        new Uint8Array(await subtle.encrypt({ name: "AES-GCM", iv: nonce, additionalData: aad }, key, plain)),
      open: async (key, nonce, aad, sealed) =>
        new Uint8Array(await subtle.decrypt({ name: "AES-GCM", iv: nonce, additionalData: aad }, key, sealed)),
    };
  }

  function nobleSuite(lib) {
    return {
      name: "noble",
      generate: async () => {
        const scalar = lib.p256.utils.randomSecretKey();
        return { key: scalar, publicRaw: lib.p256.getPublicKey(scalar, false) };
      },
      fromPrivate: async (scalar, point) => ({ key: scalar, publicRaw: point }),
      // getSharedSecret checks that the point is on the curve; its answer
      // is the compressed shared point, whose X coordinate follows the
      // prefix byte.
      agree: async (key, peerRaw) => lib.p256.getSharedSecret(key, peerRaw, true).slice(1),
      sha256: async (bytes) => lib.sha256(bytes),
      hkdf: async (salt, ikm, info) => lib.hkdf(lib.sha256, ikm, salt, info, 32),
      aesKey: async (raw) => raw,
      seal: async (key, nonce, aad, plain) => lib.gcm(key, nonce, aad).encrypt(plain),
      open: async (key, nonce, aad, sealed) => lib.gcm(key, nonce, aad).decrypt(sealed),
    };
  }

  // WebCrypto where the page has it (a secure context), else noble.
  function defaultSuite() {
    const subtle = typeof crypto === "object" && crypto && crypto.subtle;
    return subtle ? webCryptoSuite(subtle) : nobleSuite(noble);
  }

  // ---- Sealed frames: 0x03, counter (8 bytes, big-endian), AES-256-GCM of
  // a kind byte and the message, the tag. The header is the additional
  // data; the nonce is four zero bytes and the counter.

  function header(counter) {
    const bytes = new Uint8Array(HEADER_SIZE);
    const view = new DataView(bytes.buffer);
    view.setUint8(0, SEALED_FRAME);
    view.setBigUint64(1, counter);
    return bytes;
  }

  function nonceOf(counter) {
    const nonce = new Uint8Array(12);
    new DataView(nonce.buffer).setBigUint64(4, counter);
    return nonce;
  }

  class SealError extends Error {}

  // One connection's two directions. seal() numbers messages as it is
  // called; open() expects them in order, and throws a SealError whose
  // message is the reason to close with for anything else.
  class Channel {
    constructor(suite, sendKey, receiveKey) {
      this.suite = suite;
      this.sendKey = sendKey;
      this.receiveKey = receiveKey;
      this.sent = 0n;
      this.expected = 0n;
    }

    // A text message (a string) or a binary one (bytes), sealed.
    async seal(message) {
      const counter = this.sent++;
      const inner = typeof message === "string"
        ? concat([Uint8Array.of(KIND_TEXT), textEncoder.encode(message)])
        : concat([Uint8Array.of(KIND_BINARY), message]);
      const head = header(counter);
      return concat([head, await this.suite.seal(this.sendKey, nonceOf(counter), head, inner)]);
    }

    // What arrived (a string, or bytes) opened: a string or bytes, as the
    // message was before it was sealed.
    async open(received) {
      if (typeof received === "string") throw new SealError("plain message on a sealed connection");
      const frame = received instanceof Uint8Array ? received : new Uint8Array(received);
      if (frame.length === 0 || frame[0] !== SEALED_FRAME) throw new SealError("plain message on a sealed connection");
      if (frame.length < SMALLEST_FRAME) throw new SealError("sealed frame truncated");
      const counter = new DataView(frame.buffer, frame.byteOffset, frame.byteLength).getBigUint64(1);
      if (counter < this.expected) {
        throw new SealError("sealed frame replayed (counter " + counter + ", expected " + this.expected + ")");
      }
      if (counter > this.expected) {
        throw new SealError("sealed frame out of order (counter " + counter + ", expected " + this.expected + ")");
      }
      let inner;
      try {
        inner = await this.suite.open(this.receiveKey, nonceOf(counter), frame.subarray(0, HEADER_SIZE), frame.subarray(HEADER_SIZE));
      } catch (e) {
        throw new SealError("sealed frame failed to open");
      }
      this.expected = counter + 1n;
      if (inner[0] === KIND_TEXT) return textDecoder.decode(inner.subarray(1));
      if (inner[0] === KIND_BINARY) return inner.subarray(1);
      throw new SealError("sealed frame of unknown kind");
    }
  }

  // ---- The handshake.

  // The keys of one offer: the client's ephemeral key pair, made fresh
  // unless a test gives one.
  async function offer(suite, authPayload, keyPair) {
    const pair = keyPair || (await suite.generate());
    const payload = Object.assign({}, authPayload, { sealKey: toBase64(pair.publicRaw) });
    return { payload: payload, keyPair: pair };
  }

  // From the pairing secret, the auth payload that was sent (with its
  // sealKey) and the agent's authOk payload: {channel} when the agent
  // proved the secret, else {error} with the words to show.
  async function accept(suite, secret, sent, keyPair, authOk) {
    if (!authOk || typeof authOk.sealKey !== "string" || typeof authOk.sealProof !== "string") {
      return { error: REFUSED + "it does not seal sessions (update tarnwick on it)" };
    }
    const agentPublic = fromBase64(authOk.sealKey);
    const proof = fromBase64(authOk.sealProof);
    let shared;
    try {
      if (agentPublic === null || agentPublic.length !== 65 || agentPublic[0] !== 0x04) throw new Error("not a point");
      shared = await suite.agree(keyPair.key, agentPublic);
    } catch (e) {
      return { error: REFUSED + "its seal key is not valid" };
    }
    const transcript = concat([
      field(textEncoder.encode(LABEL)),
      field(textEncoder.encode(sent.deviceId)),
      field(textEncoder.encode(sent.nonce)),
      field(textEncoder.encode(String(sent.timestamp))),
      field(textEncoder.encode(sent.hmac)),
      field(keyPair.publicRaw),
      field(agentPublic),
    ]);
    const th = await suite.sha256(transcript);
    const derive = (label) => suite.hkdf(secret, shared, concat([textEncoder.encode(label), th]));
    const expected = await derive(AGENT_PROOF);
    if (proof === null || !equalInConstantTime(proof, expected)) {
      return { error: REFUSED + "its proof does not match (wrong pairing secret, or someone in the middle)" };
    }
    const send = await suite.aesKey(await derive(CLIENT_TO_AGENT));
    const receive = await suite.aesKey(await derive(AGENT_TO_CLIENT));
    return { channel: new Channel(suite, send, receive) };
  }

  return {
    webCryptoSuite: webCryptoSuite,
    nobleSuite: nobleSuite,
    defaultSuite: defaultSuite,
    offer: offer,
    accept: accept,
    Channel: Channel,
    SealError: SealError,
  };
});
