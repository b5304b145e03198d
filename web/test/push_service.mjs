// A Web Push service on loopback for the browser tests. It hands out
// subscriptions as a browser's push service would (an endpoint, the
// browser's P-256 key and auth secret), and checks each message the way a
// push service and a browser do: the headers, the VAPID token (ES256, for
// this service's origin, not expired, with a contact) and the aes128gcm
// payload, opened with the subscription's private key.
import crypto from "node:crypto";
import http from "node:http";

const b64url = (bytes) => Buffer.from(bytes).toString("base64url");

// The token's claims when "vapid t=JWT, k=KEY" is signed by KEY for
// audience and still valid; throws otherwise.
function verifyVapid(authorization, audience) {
  const found = /^vapid t=([^,\s]+), k=([A-Za-z0-9_-]+)$/.exec(authorization ?? "");
  if (!found) throw new Error(`not a VAPID header: ${authorization}`);
  const [header, claims, signature] = found[1].split(".");
  const key = Buffer.from(found[2], "base64url");
  if (key.length !== 65 || key[0] !== 4) throw new Error("the VAPID key is not an uncompressed P-256 point");
  const publicKey = crypto.createPublicKey({
    key: { kty: "EC", crv: "P-256", x: b64url(key.subarray(1, 33)), y: b64url(key.subarray(33)) }, format: "jwk",
  });
  const signed = crypto.verify("sha256", Buffer.from(`${header}.${claims}`),
                               { key: publicKey, dsaEncoding: "ieee-p1363" }, Buffer.from(signature, "base64url"));
  if (!signed) throw new Error("the VAPID signature does not verify");
  if (JSON.parse(Buffer.from(header, "base64url")).alg !== "ES256") throw new Error("the VAPID token is not ES256");
  const body = JSON.parse(Buffer.from(claims, "base64url"));
  if (body.aud !== audience) throw new Error(`the VAPID token is for ${body.aud}, not ${audience}`);
  if (!(body.exp > Date.now() / 1000 && body.exp <= Date.now() / 1000 + 24 * 3600)) throw new Error(`bad exp ${body.exp}`);
  if (!/^(mailto:|https:\/\/)./.test(body.sub ?? "")) throw new Error(`no contact in sub: ${body.sub}`);
  return { ...body, key: found[2] };
}

// The plaintext of an aes128gcm message (one record) to the holder of ecdh
// and authSecret.
function decrypt(body, ecdh, authSecret) {
  const salt = body.subarray(0, 16);
  const keyLength = body[20];
  const senderKey = body.subarray(21, 21 + keyLength);
  const sealed = body.subarray(21 + keyLength);
  const receiverKey = ecdh.getPublicKey();
  const shared = ecdh.computeSecret(senderKey);
  const info = (text) => Buffer.from(`${text}\0`);
  const ikm = crypto.hkdfSync("sha256", shared, authSecret, Buffer.concat([info("WebPush: info"), receiverKey, senderKey]), 32);
  const cek = crypto.hkdfSync("sha256", Buffer.from(ikm), salt, info("Content-Encoding: aes128gcm"), 16);
  const nonce = crypto.hkdfSync("sha256", Buffer.from(ikm), salt, info("Content-Encoding: nonce"), 12);
  const decipher = crypto.createDecipheriv("aes-128-gcm", Buffer.from(cek), Buffer.from(nonce));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  const padded = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  let end = padded.length - 1;
  while (end >= 0 && padded[end] === 0) end--;
  if (end < 0 || padded[end] !== 2) throw new Error("the last record's delimiter is missing");
  return padded.subarray(0, end).toString("utf8");
}

// startPushService(): subscribe(name) gives a browser's subscription
// ({endpoint, keys}); received(name) what reached it, each message as
// {text, vapid} or {error} when a check failed.
export async function startPushService() {
  const devices = new Map();
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const device = devices.get(new URL(request.url, origin).pathname);
      if (!device) {
        response.writeHead(404).end();
        return;
      }
      try {
        if (request.method !== "POST") throw new Error(`${request.method}, not POST`);
        for (const [name, value] of [["content-encoding", "aes128gcm"], ["content-type", "application/octet-stream"]]) {
          if (request.headers[name] !== value) throw new Error(`${name}: ${request.headers[name]}`);
        }
        if (!/^\d+$/.test(request.headers.ttl ?? "")) throw new Error(`TTL: ${request.headers.ttl}`);
        const vapid = verifyVapid(request.headers.authorization, origin);
        device.messages.push({ text: decrypt(Buffer.concat(chunks), device.ecdh, device.auth), vapid });
      } catch (error) {
        device.messages.push({ error: String(error) });
      }
      response.writeHead(201).end();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    subscribe(name) {
      const ecdh = crypto.createECDH("prime256v1");
      ecdh.generateKeys();
      const device = { ecdh, auth: crypto.randomBytes(16), messages: [] };
      devices.set(`/push/${name}`, device);
      return {
        endpoint: `${origin}/push/${name}?token=capability-${name}`,
        keys: { p256dh: b64url(ecdh.getPublicKey()), auth: b64url(device.auth) },
      };
    },
    received: (name) => devices.get(`/push/${name}`).messages,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
