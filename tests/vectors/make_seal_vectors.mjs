// Writes seal.json, the sealed-session vectors that the C++ tests (POSIX
// and Windows) and the page's tests read. It follows docs/security.md step
// by step with Node's WebCrypto, so the vectors come from an implementation
// independent of the agent's. Run: node tests/vectors/make_seal_vectors.mjs
import { createECDH, createHmac, webcrypto } from "node:crypto";
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const subtle = webcrypto.subtle;
const hex = (b) => Buffer.from(b).toString("hex");
const b64 = (b) => Buffer.from(b).toString("base64");
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };
const field = (b) => Buffer.concat([u32(b.length), Buffer.from(b)]);

const check = (name, b, n) => { if (b.length !== n) throw new Error(`${name}: ${b.length} bytes, not ${n}`); };
// Fixed inputs (the private scalars are any valid ones, chosen once).
const secret = Buffer.from("0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff", "hex");
const clientPrivate = Buffer.from("7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534", "hex");
const agentPrivate = Buffer.from("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433", "hex");
check("secret", secret, 32); check("clientPrivate", clientPrivate, 32); check("agentPrivate", agentPrivate, 32);
const deviceId = "tarnwick-attach";
const nonce = "AAECAwQFBgcICQoLDA0ODw==";
const timestamp = 1797500000;

const publicOf = (d) => { const e = createECDH("prime256v1"); e.setPrivateKey(d); return e.getPublicKey(); };
const clientPublic = publicOf(clientPrivate);
const agentPublic = publicOf(agentPrivate);
const z = (() => { const e = createECDH("prime256v1"); e.setPrivateKey(clientPrivate); return e.computeSecret(agentPublic); })();

const hmac = createHmac("sha256", secret).update(`${deviceId}|${nonce}|${timestamp}`).digest("base64");

const label = Buffer.from("tarnwick-seal-v1");
const transcript = Buffer.concat([
  field(label), field(Buffer.from(deviceId)), field(Buffer.from(nonce)),
  field(Buffer.from(String(timestamp))), field(Buffer.from(hmac)), field(clientPublic), field(agentPublic),
]);
const th = Buffer.from(await subtle.digest("SHA-256", transcript));

const ikm = await subtle.importKey("raw", z, "HKDF", false, ["deriveBits"]);
const derive = async (what) => Buffer.from(await subtle.deriveBits(
  { name: "HKDF", hash: "SHA-256", salt: secret, info: Buffer.concat([Buffer.from(`tarnwick-seal-v1 ${what}`), th]) },
  ikm, 256));
const prk = createHmac("sha256", secret).update(z).digest();
const clientToAgent = await derive("client to agent");
const agentToClient = await derive("agent to client");
const proof = await derive("agent proof");

const seal = async (key, counter, kind, message) => {
  const header = Buffer.concat([Buffer.from([0x03]), u64(counter)]);
  const iv = Buffer.concat([Buffer.alloc(4), u64(counter)]);
  const k = await subtle.importKey("raw", key, "AES-GCM", false, ["encrypt"]);
  const plain = Buffer.concat([Buffer.from([kind]), message]);
  const sealed = Buffer.from(await subtle.encrypt({ name: "AES-GCM", iv, additionalData: header }, k, plain));
  return Buffer.concat([header, sealed]);
};
const text = (s) => ({ kind: 0, message: Buffer.from(s) });
const binary = (h) => ({ kind: 1, message: Buffer.from(h, "hex") });

const agentMessages = [
  text('{"type":"serverInfo","payload":{"os":"linux","host":"desk","version":"0.1.4","defaultShell":"/bin/bash"}}'),
  text('{"type":"sessionOpened","payload":{"sessionId":1}}'),
  binary("0200000001000000016f6b"),  // output frame: session 1, sequence 1, "ok"
  binary("020000000100000002"),      // output frame with no data
];
const clientMessages = [
  text('{"type":"openSession","payload":{"cols":80,"rows":24}}'),
  binary("01000000016c730d"),        // input frame: session 1, "ls\r"
  text('{"type":"ping"}'),
  binary("0100000001"),              // input frame with no data
];
const frames = async (key, list) => Promise.all(list.map(async (m, counter) => ({
  counter, kind: m.kind === 0 ? "text" : "binary", message: hex(m.message),
  sealed: hex(await seal(key, counter, m.kind, m.message)),
})));

const agentFrames = await frames(agentToClient, agentMessages);
const clientFrames = await frames(clientToAgent, clientMessages);

// Frames a receiver expecting counter 2 from the agent must refuse, each
// with the reason of docs/security.md.
const good = Buffer.from(agentFrames[2].sealed, "hex");
const flip = (b, i) => { const c = Buffer.from(b); c[i] ^= 0x01; return c; };
const refusals = [
  { case: "tampered ciphertext", frame: hex(flip(good, 10)), reason: "sealed frame failed to open" },
  { case: "tampered tag", frame: hex(flip(good, good.length - 1)), reason: "sealed frame failed to open" },
  { case: "replayed", frame: agentFrames[1].sealed, reason: "sealed frame replayed (counter 1, expected 2)" },
  { case: "reordered", frame: agentFrames[3].sealed, reason: "sealed frame out of order (counter 3, expected 2)" },
  { case: "truncated", frame: hex(good.subarray(0, 25)), reason: "sealed frame truncated" },
  { case: "tag cut off", frame: hex(good.subarray(0, good.length - 16)), reason: "sealed frame truncated" },
  { case: "last byte cut off", frame: hex(good.subarray(0, good.length - 1)), reason: "sealed frame failed to open" },
  { case: "counter rewritten", frame: hex(Buffer.concat([good.subarray(0, 8), Buffer.from([3]), good.subarray(9)])),
    reason: "sealed frame out of order (counter 3, expected 2)" },
  { case: "counter rewritten to the expected one", frame: hex(Buffer.concat([Buffer.from([0x03]), u64(2), Buffer.from(agentFrames[3].sealed, "hex").subarray(9)])),
    reason: "sealed frame failed to open" },
  { case: "plain input frame", frame: "0100000001", reason: "plain message on a sealed connection" },
  { case: "sealed under the other direction's key", frame: hex(await seal(clientToAgent, 2, 1, Buffer.from("020000000100000003", "hex"))),
    reason: "sealed frame failed to open" },
  { case: "unknown inner kind", frame: hex(await seal(agentToClient, 2, 7, Buffer.from("x"))), reason: "sealed frame of unknown kind" },
];

const vectors = {
  about: "Sealed-session vectors: handshake of docs/security.md and sealed frames. Hex unless named base64 or text.",
  secret: hex(secret),
  auth: { deviceId, nonce, timestamp, hmac },
  clientPrivate: hex(clientPrivate), clientPublic: hex(clientPublic), clientSealKey: b64(clientPublic),
  agentPrivate: hex(agentPrivate), agentPublic: hex(agentPublic), agentSealKey: b64(agentPublic),
  sharedSecret: hex(z),
  transcript: hex(transcript), transcriptHash: hex(th),
  prk: hex(prk),
  clientToAgentKey: hex(clientToAgent), agentToClientKey: hex(agentToClient),
  agentProof: hex(proof), agentSealProof: b64(proof),
  authMessage: JSON.stringify({ type: "auth", payload: { deviceId, nonce, timestamp, hmac, sealKey: b64(clientPublic) } }),
  authOkMessage: JSON.stringify({ type: "authOk", payload: { serverVersion: "0.1.4", sealKey: b64(agentPublic), sealProof: b64(proof) } }),
  agentFrames, clientFrames,
  refusalsExpectingAgentCounter2: refusals,
};
writeFileSync(fileURLToPath(new URL("seal.json", import.meta.url)), JSON.stringify(vectors, null, 2) + "\n");
