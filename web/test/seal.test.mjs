// The page's sealed-session code on the shared vectors (tests/vectors/
// seal.json, made by an implementation independent of this one), once with
// WebCrypto and once with the noble libraries that a page without
// crypto.subtle uses: the handshake step by step, the agent's proof and
// each way it can fail, sealed frames both ways, and the frames a receiver
// must refuse.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { webcrypto } from "node:crypto";
import { createRequire } from "node:module";

const S = createRequire(import.meta.url)("../src/seal.js");
const V = JSON.parse(readFileSync(new URL("../../tests/vectors/seal.json", import.meta.url), "utf8"));
const bytes = (hex) => new Uint8Array(Buffer.from(hex, "hex"));
const hex = (b) => Buffer.from(b).toString("hex");

const suites = [S.webCryptoSuite(webcrypto.subtle), S.nobleSuite({
  p256: (await import("@noble/curves/nist.js")).p256,
  sha256: (await import("@noble/hashes/sha2.js")).sha256,
  hkdf: (await import("@noble/hashes/hkdf.js")).hkdf,
  gcm: (await import("@noble/ciphers/aes.js")).gcm,
})];

// The client's side of the vectors' handshake, up to the agent's authOk.
async function clientOffer(suite) {
  const pair = await suite.fromPrivate(bytes(V.clientPrivate), bytes(V.clientPublic));
  return S.offer(suite, V.auth, pair);
}
const authOk = () => JSON.parse(V.authOkMessage).payload;

for (const suite of suites) {
  test(`${suite.name}: the offer is the auth message of the vectors`, async () => {
    const { payload } = await clientOffer(suite);
    assert.equal(JSON.stringify({ type: "auth", payload }), V.authMessage);
  });

  test(`${suite.name}: each step of the key schedule`, async () => {
    const client = await suite.fromPrivate(bytes(V.clientPrivate), bytes(V.clientPublic));
    const agent = await suite.fromPrivate(bytes(V.agentPrivate), bytes(V.agentPublic));
    assert.equal(hex(await suite.agree(client.key, bytes(V.agentPublic))), V.sharedSecret);
    assert.equal(hex(await suite.agree(agent.key, bytes(V.clientPublic))), V.sharedSecret);
    assert.equal(hex(await suite.sha256(bytes(V.transcript))), V.transcriptHash);
    const info = (label) => new Uint8Array([...Buffer.from(label), ...bytes(V.transcriptHash)]);
    const derive = (label) => suite.hkdf(bytes(V.secret), bytes(V.sharedSecret), info(label));
    assert.equal(hex(await derive("tarnwick-seal-v1 client to agent")), V.clientToAgentKey);
    assert.equal(hex(await derive("tarnwick-seal-v1 agent to client")), V.agentToClientKey);
    assert.equal(hex(await derive("tarnwick-seal-v1 agent proof")), V.agentProof);
    // A fresh key pair is a public point of 65 bytes, uncompressed.
    const fresh = await suite.generate();
    assert.equal(fresh.publicRaw.length, 65);
    assert.equal(fresh.publicRaw[0], 0x04);
  });

  test(`${suite.name}: the agent's proof is checked, and each failure says why`, async () => {
    const { payload, keyPair } = await clientOffer(suite);
    const secret = bytes(V.secret);
    const good = await S.accept(suite, secret, payload, keyPair, authOk());
    assert.ok(good.channel, good.error);

    const otherSecret = secret.slice();
    otherSecret[31] ^= 1;
    const flipped = (b64) => { const b = Buffer.from(b64, "base64"); b[10] ^= 1; return b.toString("base64"); };
    const notProved = "agent did not prove the pairing secret: ";
    const cases = [
      ["an agent that does not seal", secret, { serverVersion: "0.1.4" }, "it does not seal sessions (update tarnwick on it)"],
      ["proof stripped", secret, { ...authOk(), sealProof: undefined }, "it does not seal sessions (update tarnwick on it)"],
      ["key stripped", secret, { ...authOk(), sealKey: undefined }, "it does not seal sessions (update tarnwick on it)"],
      ["key not base64", secret, { ...authOk(), sealKey: "not base64!" }, "its seal key is not valid"],
      ["key of the wrong size", secret, { ...authOk(), sealKey: V.agentSealKey.slice(0, 44) }, "its seal key is not valid"],
      ["key off the curve", secret, { ...authOk(), sealKey: flipped(V.agentSealKey) }, "its seal key is not valid"],
      ["proof of another secret", otherSecret, authOk(), "its proof does not match (wrong pairing secret, or someone in the middle)"],
      ["proof altered", secret, { ...authOk(), sealProof: flipped(V.agentSealProof) }, "its proof does not match (wrong pairing secret, or someone in the middle)"],
      ["proof cut short", secret, { ...authOk(), sealProof: V.agentSealProof.slice(0, 40) }, "its proof does not match (wrong pairing secret, or someone in the middle)"],
    ];
    for (const [name, usedSecret, answer, reason] of cases) {
      const got = await S.accept(suite, usedSecret, payload, keyPair, answer);
      assert.deepEqual(got, { error: notProved + reason }, name);
    }
    // The offer as sent is part of the transcript: a changed field (here
    // the HMAC a proxy rewrote) gives keys that do not match.
    const rewritten = await S.accept(suite, secret, { ...payload, hmac: payload.hmac.replace("u", "v") }, keyPair, authOk());
    assert.match(rewritten.error, /proof does not match/);
  });

  test(`${suite.name}: sealed frames both ways match the vectors`, async () => {
    const { payload, keyPair } = await clientOffer(suite);
    const { channel } = await S.accept(suite, bytes(V.secret), payload, keyPair, authOk());
    const asSent = (frame) => frame.kind === "text" ? Buffer.from(frame.message, "hex").toString("utf8") : bytes(frame.message);
    for (const frame of V.clientFrames) assert.equal(hex(await channel.seal(asSent(frame))), frame.sealed, `client ${frame.counter}`);
    for (const frame of V.agentFrames) {
      const opened = await channel.open(bytes(frame.sealed).buffer);
      assert.deepEqual(opened, asSent(frame), `agent ${frame.counter}`);
    }
  });

  test(`${suite.name}: frames a receiver refuses, with their reasons`, async () => {
    const { payload, keyPair } = await clientOffer(suite);
    for (const refusal of [...V.refusalsExpectingAgentCounter2, { case: "a text message", text: "{\"type\":\"ping\"}", reason: "plain message on a sealed connection" }]) {
      const { channel } = await S.accept(suite, bytes(V.secret), payload, keyPair, authOk());
      for (const frame of V.agentFrames.slice(0, 2)) await channel.open(bytes(frame.sealed));
      const received = refusal.text ?? bytes(refusal.frame);
      await assert.rejects(channel.open(received), (e) => e instanceof S.SealError && e.message === refusal.reason, refusal.case);
      // What failed to open did not move the counter on: the frame that
      // was due still opens (a failure ends the connection in the page,
      // but the receiver's state stays right).
      if (refusal.reason !== "sealed frame of unknown kind") {
        assert.deepEqual(await channel.open(bytes(V.agentFrames[2].sealed)), bytes(V.agentFrames[2].message), refusal.case);
      }
    }
  });
}

test("both suites agree on a fresh handshake and on what they seal", async () => {
  // Each suite plays the client against keys derived by the other: a frame
  // sealed by one opens with the other.
  const [web, noble] = suites;
  const agent = await noble.generate();
  const { payload, keyPair } = await S.offer(web, V.auth);
  const secret = bytes(V.secret);
  const z = await noble.agree(agent.key, keyPair.publicRaw);
  assert.deepEqual(z, await web.agree(keyPair.key, agent.publicRaw));
  const th = await noble.sha256(new Uint8Array([
    ...[0, 0, 0, 16], ...Buffer.from("tarnwick-seal-v1"),
    ...[0, 0, 0, 15], ...Buffer.from(payload.deviceId),
    ...[0, 0, 0, 24], ...Buffer.from(payload.nonce),
    ...[0, 0, 0, 10], ...Buffer.from(String(payload.timestamp)),
    ...[0, 0, 0, 44], ...Buffer.from(payload.hmac),
    ...[0, 0, 0, 65], ...keyPair.publicRaw,
    ...[0, 0, 0, 65], ...agent.publicRaw,
  ]));
  const derive = (label) => noble.hkdf(secret, z, new Uint8Array([...Buffer.from(label), ...th]));
  const answer = { serverVersion: "x", sealKey: Buffer.from(agent.publicRaw).toString("base64"), sealProof: Buffer.from(await derive("tarnwick-seal-v1 agent proof")).toString("base64") };
  const { channel, error } = await S.accept(web, secret, payload, keyPair, answer);
  assert.equal(error, undefined);
  const agentSide = new S.Channel(noble, await derive("tarnwick-seal-v1 agent to client"), await derive("tarnwick-seal-v1 client to agent"));
  const typed = new Uint8Array([1, 0, 0, 0, 7, ...Buffer.from("secret password\r")]);
  assert.deepEqual(await agentSide.open(await channel.seal(typed)), typed);
  assert.equal(await channel.open(await agentSide.seal("{\"type\":\"pong\"}")), "{\"type\":\"pong\"}");
  const big = new Uint8Array(1048550).fill(0x61);
  const sealedBig = await agentSide.seal(big);
  assert.equal(sealedBig.length, 1048576);
  assert.deepEqual(await channel.open(sealedBig), big);
});

test("the page's own scripts without crypto.subtle seal with the noble libraries they embed", async () => {
  // What a page served over plain HTTP runs: the noble bundle that the
  // build embeds and seal.js, in a context whose crypto has
  // getRandomValues but no subtle.
  const { execFileSync } = await import("node:child_process");
  const vm = await import("node:vm");
  const bundle = execFileSync("python3", ["-c",
    "import sys; sys.path.insert(0, sys.argv[1]); import web_assets; print(web_assets.noble_bundle(sys.argv[2]))",
    new URL("../../scripts", import.meta.url).pathname, new URL("..", import.meta.url).pathname], { encoding: "utf8" });
  const context = {
    crypto: { getRandomValues: (b) => webcrypto.getRandomValues(b) },
    TextEncoder, TextDecoder, atob, btoa, Uint8Array, DataView, Error,
  };
  context.self = context;
  vm.createContext(context);
  vm.runInContext(bundle, context);
  vm.runInContext(readFileSync(new URL("../src/seal.js", import.meta.url), "utf8"), context);
  const seal = context.TarnwickSeal;
  const suite = seal.defaultSuite();
  assert.equal(suite.name, "noble");
  const pair = await suite.fromPrivate(bytes(V.clientPrivate), bytes(V.clientPublic));
  const { payload, keyPair } = await seal.offer(suite, V.auth, pair);
  const { channel, error } = await seal.accept(suite, bytes(V.secret), payload, keyPair, authOk());
  assert.equal(error, undefined);
  const first = V.clientFrames[0];
  assert.equal(hex(await channel.seal(Buffer.from(first.message, "hex").toString("utf8"))), first.sealed);
  const opened = await channel.open(bytes(V.agentFrames[0].sealed));
  assert.equal(opened, Buffer.from(V.agentFrames[0].message, "hex").toString("utf8"));
  // A fresh key pair works too (randomness from getRandomValues).
  assert.equal((await suite.generate()).publicRaw.length, 65);
});
