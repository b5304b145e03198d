// What the browser tests share: waiting for a condition, a free loopback
// port, child processes whose output goes to files, and a proxy that can cut
// every connection at once.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

export async function waitFor(what, check, timeoutMs, describe = () => "") {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${await describe()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// processes(() => folder): start(name, argv, env, input) runs a child in
// that folder with its standard output and error kept in files (a busy child
// never blocks on a full pipe), ended with SIGTERM and, after a bounded wait,
// SIGKILL; stopAll() ends the ones still running, the newest first.
export function processes(folder) {
  const running = new Set();
  function start(name, argv, env, input) {
    const root = folder();
    const out = path.join(root, `${name}.out`);
    const err = path.join(root, `${name}.err`);
    const outFd = fs.openSync(out, "w");
    const errFd = fs.openSync(err, "w");
    const child = spawn(argv[0], argv.slice(1), {
      cwd: root,
      env: { ...process.env, ...env },
      stdio: [input === undefined ? "ignore" : "pipe", outFd, errFd],
    });
    fs.closeSync(outFd);
    fs.closeSync(errFd);
    if (input !== undefined) child.stdin.end(input);
    const exited = new Promise((resolve) => {
      child.once("exit", (code, signal) => resolve(code ?? signal));
      child.once("error", (error) => resolve(String(error)));  // not started at all
    });
    const proc = {
      stdout: () => fs.readFileSync(out, "utf8"),
      stderr: () => fs.readFileSync(err, "utf8"),
      // The exit status, or null when it has not ended within timeoutMs.
      async wait(timeoutMs) {
        let timer;
        const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), timeoutMs)));
        try {
          return await Promise.race([exited, late]);
        } finally {
          clearTimeout(timer);
        }
      },
      async stop() {
        running.delete(proc);
        if (child.exitCode !== null || child.signalCode !== null) return;
        child.kill("SIGTERM");
        if ((await proc.wait(5000)) === null) {
          child.kill("SIGKILL");
          await proc.wait(5000);
        }
      },
    };
    running.add(proc);
    return proc;
  }
  // Last started, first stopped: clients before the servers they use.
  async function stopAll() {
    for (const proc of [...running].reverse()) await proc.stop();
  }
  return { start, stopAll };
}

// Forwards loopback connections to a port; cut() ends every one at once,
// both ways, while new connections keep being forwarded.
export async function startProxy(targetPort) {
  const pairs = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, "127.0.0.1");
    const pair = { client, upstream };
    pairs.add(pair);
    const end = () => {
      client.destroy();
      upstream.destroy();
      pairs.delete(pair);
    };
    client.on("error", end).on("close", end);
    upstream.on("error", end).on("close", end);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    cut() {
      for (const { client, upstream } of pairs) {
        client.resetAndDestroy();
        upstream.resetAndDestroy();
      }
      pairs.clear();
    },
    close: () => new Promise((resolve) => { server.close(resolve); for (const p of pairs) { p.client.destroy(); p.upstream.destroy(); } }),
  };
}

// Starts "tarnwick-hub serve" with the given flags and waits for its
// banner: the process and the base URL it names.
export async function startHub(start, name, hubBinary, args) {
  const hub = start(name, [hubBinary, "serve", ...args], {});
  let banner;
  await waitFor(`${name}'s banner`, () => (banner = hub.stderr().match(/listening on (http:\/\/\S+?)\/ \(/)), 15000,
                () => `: ${hub.stderr()}`);
  return { hub, url: banner[1] };
}

// Pairs an agent installation (appData) with an account through a hub:
// "tarnwick login" shows a code, the account approves it through the API
// under the given name. The machine's id and pairing secret.
export async function pairAgent(start, binary, hubURL, { username, password, env, name }) {
  const json = { "Content-Type": "application/json" };
  const signIn = await fetch(`${hubURL}/api/login`, {
    method: "POST", headers: json, body: JSON.stringify({ username, password }),
  });
  if (signIn.status !== 200) throw new Error(`sign-in: HTTP ${signIn.status}`);
  const bearer = { ...json, Authorization: `Bearer ${(await signIn.json()).sessionToken}` };
  const login = start("login", [binary, "login"], env);
  let shown;
  await waitFor("the login's code", () => (shown = login.stdout().match(/\u2502 {7}([B-Z]{4}-[B-Z]{4})\n/)), 15000,
                () => `: ${login.stdout()}${login.stderr()}`);
  const approved = await fetch(`${hubURL}/api/devices/approve`, {
    method: "POST", headers: bearer, body: JSON.stringify({ userCode: shown[1], name }),
  });
  if (approved.status !== 200) throw new Error(`approval: HTTP ${approved.status}`);
  const machineId = (await approved.json()).machineId;
  const status = await login.wait(30000);
  if (status !== 0) throw new Error(`tarnwick login ended with ${status}: ${login.stdout()}${login.stderr()}`);
  const listed = await (await fetch(`${hubURL}/machines`, { headers: bearer })).json();
  return { machineId, pairingSecret: listed.machines.find((m) => m.id === machineId).pairingSecret };
}

// Reading and typing into the terminal page's shown terminal (page() gives
// the page): its buffer as lines (wrapped rows joined), its last non-empty
// rows up to the cursor, waiting for a row, and running a command.
export function terminalView(page) {
  function bufferLines() {
    return page().evaluate(() => {
      const buffer = window.tarnwick.term.buffer.active;
      const lines = [];
      for (let i = 0; i < buffer.length; i++) {
        const line = buffer.getLine(i);
        const text = line.translateToString(true);
        if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
        else lines.push(text);
      }
      return lines;
    });
  }
  function lastRows(count) {
    return page().evaluate((count) => {
      const buffer = window.tarnwick.term.buffer.active;
      const rows = [];
      for (let i = buffer.baseY + buffer.cursorY; i >= 0 && rows.length < count; i--) {
        const text = buffer.getLine(i).translateToString(true);
        if (text !== "") rows.unshift(text);
      }
      return rows;
    }, count);
  }
  async function waitForLine(text, timeoutMs = 15000) {
    await waitFor(`the line ${JSON.stringify(text)}`, async () => (await lastRows(8)).includes(text), timeoutMs,
                  async () => `: ${JSON.stringify(await lastRows(8))}`);
  }
  async function run(command, expected) {
    await page().keyboard.type(command);
    await page().keyboard.press("Enter");
    await waitForLine(expected);
  }
  // Runs seq 1 lines, cuts every connection once the terminal shows cutAt,
  // and checks that the terminal comes back with one new connection, no
  // gap, and every line once, in order.
  async function cutMidOutputAndCheck(proxy, lines, cutAt, timeoutMs) {
    const state = (name, timeout) =>
      page().waitForFunction((name) => window.tarnwick.state() === name, name, { timeout });
    const before = await page().evaluate(() => window.tarnwick.stats.connects);
    await page().keyboard.type(`clear; seq 1 ${lines}; echo seq-done`);
    await page().keyboard.press("Enter");
    let shownAtCut = 0;
    await waitFor(`seq to pass ${cutAt}`, async () => {
      shownAtCut = Math.max(0, ...(await lastRows(3)).filter((row) => /^\d+$/.test(row)).map(Number));
      return shownAtCut >= cutAt;
    }, timeoutMs);
    proxy.cut();
    await state("reconnecting", 10000);
    await state("connected", 30000);
    await waitForLine("seq-done", timeoutMs);
    await page().waitForFunction(() => window.tarnwick.renderIdle(), null, { timeout: 30000 });
    const stats = await page().evaluate(() => window.tarnwick.stats);
    assert.equal(stats.connects - before, 1, "one connection after the cut");
    assert.equal(stats.missing, 0);
    assert.ok(shownAtCut < lines, `the cut came after seq had ended (${shownAtCut})`);
    const numbers = (await bufferLines()).filter((line) => /^\d+$/.test(line)).map(Number);
    const firstWrong = numbers.findIndex((n, i) => n !== i + 1);
    assert.equal(firstWrong, -1, `line ${firstWrong}: ${numbers.slice(Math.max(0, firstWrong - 2), firstWrong + 3)}`);
    assert.equal(numbers.length, lines);
  }
  return { bufferLines, lastRows, waitForLine, run, cutMidOutputAndCheck };
}

// Every WebSocket frame a page sends and receives, by socket:
// [{url, frames: [{sent, payload}]}], payload a string or a Buffer.
export function recordSockets(target) {
  const sockets = [];
  target.on("websocket", (socket) => {
    const record = { url: socket.url(), frames: [] };
    sockets.push(record);
    socket.on("framesent", ({ payload }) => record.frames.push({ sent: true, payload }));
    socket.on("framereceived", ({ payload }) => record.frames.push({ sent: false, payload }));
  });
  return sockets;
}

// Checks that each recorded connection sealed: the page's auth offer with
// its key, the agent's answer with its key and proof, and after them only
// sealed binary frames both ways. None of the texts given (typed commands,
// their output) and no form of the pairing secret (raw or base64) travels
// in any frame. Returns how many sealed frames were checked.
export function assertSealed(sockets, { texts, secret }) {
  const forms = [secret, ...[secret.toString("base64"), secret.toString("base64url")]
    .flatMap((f) => [f, f.replace(/=+$/, "")]).map((f) => Buffer.from(f))];
  const needles = [...forms, ...texts.map((t) => Buffer.from(t))];
  let sealed = 0;
  for (const { url, frames } of sockets) {
    const [offer] = frames.filter((f) => f.sent);
    const answer = frames.find((f) => !f.sent);
    if (!offer) {
      assert.equal(answer, undefined, `${url}: the agent spoke first`);
      continue;
    }
    assert.equal(typeof offer.payload, "string", `${url}: the first frame sent is the auth offer`);
    const auth = JSON.parse(offer.payload);
    assert.equal(auth.type, "auth");
    assert.match(auth.payload.sealKey, /^B[A-Za-z0-9+/]{86}=$/, `${url}: the offer carries a P-256 key`);
    if (answer) {
      const ok = JSON.parse(answer.payload);
      if (ok.type === "authOk") assert.ok(ok.payload.sealKey && ok.payload.sealProof, `${url}: ${answer.payload}`);
    }
    for (const frame of frames) {
      const bytes = Buffer.from(frame.payload);
      for (const needle of needles) {
        assert.ok(!bytes.includes(needle), `${url}: ${JSON.stringify(needle.toString())} in a frame ${frame.sent ? "sent" : "received"}`);
      }
      if (frame === offer || frame === answer) continue;
      assert.ok(typeof frame.payload !== "string" && bytes[0] === 0x03,
                `${url}: a frame ${frame.sent ? "sent" : "received"} after the handshake is not sealed: ${bytes.subarray(0, 40)}`);
      sealed++;
    }
  }
  return sealed;
}
