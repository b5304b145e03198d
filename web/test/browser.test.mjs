// The browser client page in headless Chromium against the real agent
// (serve --web), through a loopback TCP proxy that can cut every connection
// the way a lost network does. The page is opened by a name that Chromium
// maps to the loopback address, so that it is plain HTTP that is not a
// secure context (no crypto.subtle), as on a local network: it seals with
// the noble libraries. Needs TARNWICK_BINARY; the screenshot goes to
// TARNWICK_ARTIFACTS (default: a temporary folder).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { assertSealed, freePort, recordSockets, startProxy, terminalView, waitFor } from "./support.mjs";

const binary = process.env.TARNWICK_BINARY;
const artifacts = process.env.TARNWICK_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-browser-"));
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
// Resolved to 127.0.0.1 by Chromium alone (no other name resolution).
const LAN_NAME = "tarnwick-lan.test";

function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => socket.destroy() && resolve(true));
    socket.once("error", () => resolve(false));
  });
}

// The agent in legacy mode with a secret the test wrote (or, with backend,
// in backend mode with it as the issued secret and a backend that is not
// there), in a folder of its own, running bash without any start-up file of
// the user.
async function startAgent(secret, { backend = false } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-web-"));
  fs.mkdirSync(path.join(home, "tarnwick"), { mode: 0o700 });
  if (backend) {
    const config = { backendUrl: "http://127.0.0.1:9", machineId: "m-1", agentToken: "t", pairingSecret: secret.toString("base64") };
    fs.writeFileSync(path.join(home, "tarnwick", "agent.json"), JSON.stringify(config), { mode: 0o600 });
  } else {
    fs.writeFileSync(path.join(home, "tarnwick", "secret.bin"), secret, { mode: 0o600 });
  }
  const port = await freePort();
  const log = fs.openSync(path.join(home, "agent.log"), "w");
  const command = backend ? "serve" : "--serve";
  const child = spawn(binary, [command, "--web", "--port", String(port), "--shell", "/bin/bash"], {
    cwd: home,
    env: { ...process.env, APPDATA: home, HOME: home, TERM: "xterm-256color", PS1: "$ ", HISTFILE: "" },
    stdio: ["ignore", log, log],
  });
  await waitFor("the agent to listen", () => portAccepts(port), 15000);
  return {
    port,
    log: () => fs.readFileSync(path.join(home, "agent.log"), "utf8"),
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 5000))]);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
      fs.closeSync(log);
      // A shell that is still ending may still be writing in the folder (its
      // history is off).
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 });
    },
  };
}


// The shared terminal readers, for the page given.
const bufferLines = (page) => terminalView(() => page).bufferLines();
const lastRows = (page, count) => terminalView(() => page).lastRows(count);
const waitForLine = (page, text, timeoutMs) => terminalView(() => page).waitForLine(text, timeoutMs);
// A notice the page wrote into its terminal.
const waitForText = (page, text) =>
  waitFor(`the notice ${JSON.stringify(text)}`, async () => (await bufferLines(page)).some((l) => l.includes(text)), 10000,
          async () => `: ${JSON.stringify(await bufferLines(page))}`);

const secret = randomBytes(32);
let agent, proxy, browser;

before(async () => {
  assert.ok(binary, "TARNWICK_BINARY must name the agent executable");
  fs.mkdirSync(artifacts, { recursive: true });
  agent = await startAgent(secret);
  proxy = await startProxy(agent.port);
  browser = await chromium.launch({
    executablePath: chromiumPath, headless: true, timeout: 30000,
    args: ["--no-sandbox", `--host-resolver-rules=MAP ${LAN_NAME} 127.0.0.1`],
  });
});

after(async () => {
  await browser?.close();
  await proxy?.close();
  await agent?.stop();
});

test("a shell in the page survives a cut connection with every line shown once", { timeout: 240000 }, async () => {
  // With touch: the key bar shows only where the main pointer is not a
  // mouse.
  const page = await browser.newPage({ viewport: { width: 900, height: 480 }, hasTouch: true });
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => message.type() === "error" && errors.push(message.text()));
  const sockets = recordSockets(page);
  const requests = [];
  page.on("request", (request) => requests.push(`${request.url()} ${JSON.stringify(request.headers())} ${request.postData() ?? ""}`));
  await page.goto(`http://${LAN_NAME}:${proxy.port}/#s=${secret.toString("base64url")}`);
  await page.waitForFunction(() => window.tarnwick.state() === "connected", null, { timeout: 15000 });
  // The secret leaves the address bar once read.
  assert.equal(new URL(page.url()).hash, "");
  // Plain HTTP that is not loopback: no WebCrypto, so the noble suite.
  assert.deepEqual(await page.evaluate(() => [window.isSecureContext, typeof crypto.subtle, window.tarnwick.suite]),
                   [false, "undefined", "noble"]);

  // A paste goes out as one input message: sealed, it is not in any frame.
  await page.keyboard.insertText("echo pasted-$((6*7))");
  await page.keyboard.press("Enter");
  await waitForLine(page, "pasted-42");

  await page.keyboard.type("echo page-$((6*7))");
  await page.keyboard.press("Enter");
  await waitForLine(page, "page-42");

  // The key bar: a left arrow moves bash's cursor, Ctrl then c interrupts.
  await page.keyboard.type("echo key-ab");
  await page.click('#keys [data-key="left"]');
  await page.keyboard.type("X");
  await page.keyboard.press("Enter");
  await waitForLine(page, "key-aXb");
  await page.keyboard.type("sleep 60; echo not-interrupted");
  await page.keyboard.press("Enter");
  await page.click('#keys [data-key="ctrl"]');
  await page.keyboard.type("c");
  await page.keyboard.type("echo interrupted");
  await page.keyboard.press("Enter");
  await waitForLine(page, "interrupted", 10000);
  assert.equal(await page.locator("#status").textContent(), "connected");
  await page.screenshot({ path: path.join(artifacts, "connected.png") });

  // A narrow terminal keeps a long scrollback small.
  await page.evaluate(() => (window.tarnwick.term.options.scrollback = 260000));
  await page.setViewportSize({ width: 260, height: 480 });
  await page.keyboard.type("seq 1 200000; echo seq-done");
  await page.keyboard.press("Enter");
  let shownAtCut = 0;
  await waitFor("seq to pass 100000", async () => {
    const rows = await lastRows(page, 3);
    shownAtCut = Math.max(0, ...rows.filter((r) => /^\d+$/.test(r)).map(Number));
    return shownAtCut >= 100000;
  }, 60000);
  proxy.cut();
  await page.waitForFunction(() => window.tarnwick.state() === "reconnecting", null, { timeout: 10000 });
  await page.waitForFunction(() => window.tarnwick.state() === "connected", null, { timeout: 30000 });
  await waitForLine(page, "seq-done", 60000);
  await page.waitForFunction(() => window.tarnwick.renderIdle(), null, { timeout: 30000 });

  const stats = await page.evaluate(() => window.tarnwick.stats);
  assert.equal(stats.connects, 2, "one connection before the cut, one after");
  assert.equal(stats.missing, 0);
  assert.ok(shownAtCut < 200000, `the cut came after seq had ended (${shownAtCut})`);
  const lines = await bufferLines(page);
  const numbers = lines.filter((line) => /^\d+$/.test(line)).map(Number);
  const firstWrong = numbers.findIndex((n, i) => n !== i + 1);
  assert.equal(firstWrong, -1, `line ${firstWrong}: ${numbers.slice(Math.max(0, firstWrong - 2), firstWrong + 3)}`);
  assert.equal(numbers.length, 200000);

  await page.keyboard.type("exit 3");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.tarnwick.state() === "ended", null, { timeout: 10000 });
  assert.equal(await page.locator("#status").textContent(), "ended: exit code 3");
  assert.deepEqual(errors, []);

  // Both connections (before and after the cut) sealed everything after
  // the handshake; the secret travelled in no frame and no request.
  assert.equal(sockets.length, 2);
  const sealed = assertSealed(sockets, { texts: ["echo pasted-", "pasted-42", "key-aXb", "seq-done", "exit code"], secret });
  assert.ok(sealed > 100, `${sealed} sealed frames`);
  const forms = [secret.toString("base64"), secret.toString("base64url")].flatMap((f) => [f, f.replace(/=+$/, "")]);
  for (const form of forms) assert.ok(!requests.some((r) => r.includes(form)), `${form} in a request`);
  await page.close();
});

test("an agent that does not prove the secret is refused, with the reason on screen", { timeout: 90000 }, async () => {
  // A man in the middle, between the page and the real agent, alters the
  // agent's answer to the offer; then one that tampers with a sealed frame.
  const cases = [
    ["an agent that does not seal (the seal fields stripped)", (ok) => ({ serverVersion: ok.serverVersion }),
     "it does not seal sessions (update tarnwick on it)"],
    ["a proof that does not match", (ok) => ({ ...ok, sealProof: Buffer.alloc(32, 7).toString("base64") }),
     "its proof does not match (wrong pairing secret, or someone in the middle)"],
    ["an agent key swapped for another", (ok) => ({ ...ok, sealKey: "BOrSGFkBGeiHaykUb/icphdwxO27+X04zjhe0oHYprIwKK9hKB/TXi+nACUjrMhaQpywbuZkgyU4n1nt/OFAUUE=" }),
     "its proof does not match (wrong pairing secret, or someone in the middle)"],
    ["a seal key that is no point", (ok) => ({ ...ok, sealKey: Buffer.alloc(65, 4).toString("base64") }),
     "its seal key is not valid"],
  ];
  for (const [name, alter, reason] of cases) {
    const page = await browser.newPage();
    let sockets = 0;
    await page.routeWebSocket(/.*/, (route) => {
      sockets++;
      const agentSide = route.connectToServer();
      agentSide.onMessage((message) => {
        if (typeof message === "string" && message.includes('"authOk"')) {
          const answer = JSON.parse(message);
          route.send(JSON.stringify({ ...answer, payload: alter(answer.payload) }));
        } else {
          route.send(message);
        }
      });
    });
    await page.goto(`http://${LAN_NAME}:${proxy.port}/#s=${secret.toString("base64url")}`);
    await page.waitForFunction(() => window.tarnwick.state() === "refused", null, { timeout: 15000 });
    const expected = "agent did not prove the pairing secret: " + reason;
    assert.equal(await page.locator("#status").textContent(), "refused: " + expected, name);
    await waitForText(page, expected);
    await new Promise((resolve) => setTimeout(resolve, 1500));  // longer than the first retry delays
    assert.equal(sockets, 1, `${name}: no retry after a refusal`);
    await page.close();
  }

  // A sealed frame altered on the way ends that connection with the reason;
  // the page comes back on a new one and resumes the same shell.
  const page = await browser.newPage();
  let tamperNext = false;
  let connections = 0;
  await page.routeWebSocket(/.*/, (route) => {
    connections++;
    const agentSide = route.connectToServer();
    agentSide.onMessage((message) => {
      if (tamperNext && typeof message !== "string") {
        tamperNext = false;
        const altered = Buffer.from(message);
        altered[altered.length - 1] ^= 1;
        message = altered;
      }
      route.send(message);
    });
  });
  await page.goto(`http://${LAN_NAME}:${proxy.port}/#s=${secret.toString("base64url")}`);
  await page.waitForFunction(() => window.tarnwick.state() === "connected", null, { timeout: 15000 });
  await page.keyboard.type("TAMPER_MARK=kept-$((6*7))");
  await page.keyboard.press("Enter");
  const session = await page.evaluate(() => window.tarnwick.sessionId());
  tamperNext = true;
  await page.keyboard.type("echo after");
  await waitForText(page, "connection closed: sealed frame failed to open");
  await page.waitForFunction(() => window.tarnwick.state() === "connected", null, { timeout: 15000 });
  assert.equal(connections, 2);
  assert.equal(await page.evaluate(() => window.tarnwick.sessionId()), session);
  await page.keyboard.press("Control+U");
  await page.keyboard.type("echo $TAMPER_MARK");
  await page.keyboard.press("Enter");
  await waitForLine(page, "kept-42", 10000);
  await page.close();
});

test("a wrong secret shows the refusal once, and a pasted right one connects", { timeout: 60000 }, async () => {
  const page = await browser.newPage();
  let sockets = 0;
  page.on("websocket", () => sockets++);
  await page.goto(`http://127.0.0.1:${proxy.port}/#s=${randomBytes(32).toString("base64url")}`);
  await page.waitForFunction(() => window.tarnwick.state() === "refused", null, { timeout: 15000 });
  assert.equal(await page.locator("#status").textContent(), "refused: hmac mismatch");
  assert.match(await page.locator("#pair-error").textContent(), /hmac mismatch/);
  assert.ok(await page.locator("#pair").isVisible());
  await new Promise((resolve) => setTimeout(resolve, 3000));  // longer than the first retry delays
  assert.equal(sockets, 1, "no retry after a refusal");

  await page.fill("#pair-secret", `tarnwick://pair?host=h&port=1&secret=${secret.toString("base64url")}`);
  await page.click('#pair button[type="submit"]');
  await page.waitForFunction(() => window.tarnwick.state() === "connected", null, { timeout: 15000 });
  assert.ok(await page.locator("#pair").isHidden());
  await page.close();
});

test("a page whose URL has no secret asks for it and keeps the typed one in memory only", { timeout: 60000 }, async () => {
  const issued = randomBytes(32);
  const backendAgent = await startAgent(issued, { backend: true });
  try {
    const printed = backendAgent.log().match(/web URL: (\S+)\n/);
    assert.ok(printed, backendAgent.log());
    assert.equal(new URL(printed[1]).hash, "");
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("console", (message) => message.type() === "error" && errors.push(message.text()));
    await page.goto(`http://127.0.0.1:${backendAgent.port}/`);
    await page.locator("#pair").waitFor({ state: "visible", timeout: 15000 });
    assert.equal(await page.locator("#status").textContent(), "idle: no secret");

    await page.fill("#pair-secret", issued.toString("base64"));
    await page.click('#pair button[type="submit"]');
    await page.waitForFunction(() => window.tarnwick.state() === "connected", null, { timeout: 15000 });
    assert.ok(await page.locator("#pair").isHidden());
    await page.keyboard.type("echo typed-$((6*7))");
    await page.keyboard.press("Enter");
    await waitForLine(page, "typed-42");
    // Neither the tab's storage nor the address holds it, in any form.
    const kept = await page.evaluate(() =>
      JSON.stringify([Object.entries(sessionStorage), Object.entries(localStorage), location.href]));
    const forms = [issued.toString("base64"), issued.toString("base64url")].flatMap((f) => [f, f.replace(/=+$/, "")]);
    for (const form of forms) assert.ok(!kept.includes(form), `${form} in ${kept}`);

    // So a reload asks again.
    await page.reload();
    await page.locator("#pair").waitFor({ state: "visible", timeout: 15000 });
    assert.equal(await page.evaluate(() => window.tarnwick.state()), "idle");
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await backendAgent.stop();
  }
});
