// The hub's terminal page in headless Chromium with the real hub and a real
// agent logged in to it, the page reaching the hub through a loopback TCP
// proxy that can cut every connection the way a lost network does: sign in,
// terminals through the relay that resume exactly, several at once, tmux
// sessions, the service worker and its notifications, the same-origin rule
// of the relay route, and sign-out. Needs TARNWICK_BINARY and
// TARNWICK_HUB_BINARY; screenshots go to TARNWICK_ARTIFACTS.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startPushService } from "./push_service.mjs";
import { assertSealed, pairAgent, processes, recordSockets, startHub, startProxy, terminalView, waitFor } from "./support.mjs";

const binary = process.env.TARNWICK_BINARY;
const hubBinary = process.env.TARNWICK_HUB_BINARY;
const artifacts = process.env.TARNWICK_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-terminal-"));
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const password = "correct horse battery";

const { start, stopAll } = processes(() => root);


// The status of a WebSocket handshake for /client/ws/{id} with the given
// headers (101 when it is taken; the socket is closed at once).
function handshake(url, headers) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, {
      headers: {
        Connection: "Upgrade",
        Upgrade: "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": randomBytes(16).toString("base64"),
        ...headers,
      },
      timeout: 15000,
    });
    request.on("upgrade", (response, socket) => {
      socket.destroy();
      resolve(response.statusCode);
    });
    request.on("response", (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    request.on("timeout", () => request.destroy(new Error("handshake timed out")));
    request.on("error", reject);
    request.end();
  });
}

let agent, agentEnv, root, hubURL, pageURL, proxy, machineId, pairingSecret, browser, context, page;
const problems = [];  // page errors, console errors, CSP violations
const socketURLs = [];
const requestLines = [];
let sockets;  // every frame of the page's connections to agents

before(async () => {
  assert.ok(binary, "TARNWICK_BINARY must name the agent executable");
  assert.ok(hubBinary, "TARNWICK_HUB_BINARY must name the hub executable");
  fs.mkdirSync(artifacts, { recursive: true });
  root = fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-terminal-"));
  const appData = path.join(root, "appdata");
  fs.mkdirSync(appData, { mode: 0o700 });
  const tmuxSockets = path.join(root, "tmux");
  fs.mkdirSync(tmuxSockets, { mode: 0o700 });
  const data = path.join(root, "data");

  const add = start("user-add", [hubBinary, "user", "add", `--data=${data}`, "alice"], {}, `${password}\n`);
  assert.equal(await add.wait(30000), 0, add.stderr());
  ({ url: hubURL } = await startHub(start, "hub", hubBinary, ["--listen=127.0.0.1:0", `--data=${data}`,
                                                               "--deliver-to-loopback"]));
  proxy = await startProxy(Number(new URL(hubURL).port));
  pageURL = `http://127.0.0.1:${proxy.port}`;

  // The agent logs in with a code approved through the account API.
  agentEnv = { APPDATA: appData, HOME: appData, TARNWICK_BACKEND_URL: hubURL, TMUX_TMPDIR: tmuxSockets,
                     TMUX: "", TERM: "xterm-256color", PS1: "$ ", HISTFILE: "" };
  ({ machineId, pairingSecret } = await pairAgent(start, binary, hubURL,
                                                  { username: "alice", password, env: agentEnv, name: "office" }));
  agent = start("agent", [binary, "serve", "--port", "0", "--shell", "/bin/bash"], agentEnv);
  await waitFor("the agent's link to the hub", () => agent.stderr().includes("[relay] connected"), 20000,
                () => `: ${agent.stderr()}`);

  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"], timeout: 30000 });
  context = await browser.newContext({ viewport: { width: 900, height: 600 } });
  await context.exposeBinding("reportViolation", (_, v) => problems.push(`CSP: ${v.directive} blocked ${v.blocked}`));
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      window.reportViolation({ directive: e.violatedDirective, blocked: e.blockedURI }));
  });
  page = await context.newPage();
  page.on("pageerror", (error) => problems.push(`page error: ${error}`));
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource") &&
        !message.text().startsWith("WebSocket connection to")) {
      problems.push(`console: ${message.text()}`);
    }
  });
  page.on("websocket", (socket) => socketURLs.push(socket.url()));
  sockets = recordSockets(page);
  context.on("request", (request) => requestLines.push(`${request.method()} ${request.url()} ${request.postData() ?? ""}`));
});

after(async () => {
  await browser?.close();
  await proxy?.close();
  await stopAll();
  if (root) {
    // The tmux server the agent started, if any is left.
    spawn("tmux", ["kill-server"], { env: { ...process.env, TMUX_TMPDIR: path.join(root, "tmux"), TMUX: "" }, stdio: "ignore" });
    await new Promise((resolve) => setTimeout(resolve, 300));
    fs.rmSync(root, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 });
  }
});

const visible = (selector) => page.locator(selector).waitFor({ state: "visible", timeout: 15000 });
const state = () => page.evaluate(() => window.tarnwick.state());
const waitState = (name, timeout = 20000) =>
  page.waitForFunction((name) => window.tarnwick.state() === name, name, { timeout });

const { lastRows, waitForLine, run, cutMidOutputAndCheck } = terminalView(() => page);
async function cookie() {
  return (await context.cookies(pageURL)).find((c) => c.name === "tarnwick_session");
}

test("signing in lists the machine online, and a terminal on it runs a command", { timeout: 60000 }, async () => {
  await page.goto(`${pageURL}/terminal`);
  await visible("#sign-in");
  assert.ok(await page.locator("#machines").isHidden());
  await page.fill("#username", "alice");
  await page.fill("#password", "wrong");
  await page.click('#sign-in button[type="submit"]');
  await waitFor("the refusal", async () => (await page.textContent("#sign-in-error")) !== "", 10000);
  assert.equal(await page.textContent("#sign-in-error"), "wrong user name or password");

  await page.fill("#password", password);
  await page.click('#sign-in button[type="submit"]');
  await visible("#machines");
  const row = page.locator("#machine-list .machine");
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator(".name").textContent(), "office");
  assert.equal(await row.locator(".state").getAttribute("title"), "online");
  // Whose terminals these are shows beside the hub's buttons.
  await waitFor("the account's name", async () => (await page.textContent("#signed-in-as")) === "signed in as alice",
                5000);
  assert.ok(await page.locator("#signed-in-as").isVisible());

  await row.locator(".open").click();
  await waitState("connected");
  await run("echo hub-$((6*7))", "hub-42");
  assert.equal(await page.textContent("#status"), "connected");
  // Loopback is a secure context: the page seals with WebCrypto.
  assert.equal(await page.evaluate(() => window.tarnwick.suite), "webcrypto");
  // A desktop with a mouse has a physical keyboard: no key bar.
  assert.ok(await page.locator("#keys").isHidden());
  // The terminal went through the relay route with the cookie only.
  assert.deepEqual(socketURLs, [`ws://127.0.0.1:${proxy.port}/client/ws/${encodeURIComponent(machineId)}`]);
});

test("a cut connection mid-output comes back and shows every line once, in order", { timeout: 240000 }, async () => {
  await page.evaluate(() => (window.tarnwick.term.options.scrollback = 260000));
  await page.setViewportSize({ width: 300, height: 600 });
  await cutMidOutputAndCheck(proxy, 200000, 100000, 90000);
  // Back to the usual size for the next tests. The terminal reflows its
  // 200,000 lines and the shell redraws its line for the new width; a line
  // typed while the shell takes the resize can be redrawn away (bash), so
  // this waits for the new size and then until a typed line comes back.
  await page.setViewportSize({ width: 900, height: 600 });
  await page.waitForFunction(() => window.tarnwick.term.cols > 60 && window.tarnwick.renderIdle(), null, { timeout: 30000 });
  let settled = false;
  for (let attempt = 1; attempt <= 3 && !settled; attempt++) {
    await page.keyboard.type(`echo resized-$((${attempt}*3))`);
    await page.keyboard.press("Enter");
    settled = await waitForLine(`resized-${attempt * 3}`, 10000).then(() => true, () => false);
  }
  assert.ok(settled, `the shell never answered after the resize: ${JSON.stringify(await lastRows(8))}`);
});

test("a second terminal runs beside the first, each with its own session", { timeout: 60000 }, async () => {
  await run("clear; echo first-terminal", "first-terminal");
  await page.click("#show-machines");
  await visible("#machines");
  await page.locator("#machine-list .machine .open").click();
  await waitState("connected");
  await run("echo second-$((2*21))", "second-42");
  const tabs = await page.evaluate(() => window.tarnwick.tabs());
  assert.equal(tabs.length, 2);
  assert.ok(tabs.every((t) => t.state === "connected" && t.machineId === machineId), JSON.stringify(tabs));
  assert.notEqual(tabs[0].sessionId, tabs[1].sessionId);
  assert.ok(!(await lastRows(8)).includes("first-terminal"));

  // Back to the first through the tab bar: its shell is the one that
  // printed there, and it still takes input.
  await page.locator("#tabs .tab .label").first().click();
  await waitForLine("first-terminal");
  await run("echo again-first", "again-first");
  assert.equal(await page.locator("#tabs .tab.active .label").textContent(), "office");
  await page.screenshot({ path: path.join(artifacts, "hub-terminal.png") });
});

test("tmux sessions are made, listed, renamed, attached and killed from the page", { timeout: 90000 }, async () => {
  await page.click("#show-machines");
  await page.locator("#machine-list .machine .tmux").click();
  await visible("#tmux");
  await waitFor("the tmux list", async () => (await page.textContent("#tmux-message")) !== "\u2026", 15000);
  assert.equal(await page.locator("#tmux-list .tmux-session").count(), 0, await page.textContent("#tmux-message"));

  await page.fill("#tmux-name", "work");
  await page.click('#tmux-create button[type="submit"]');
  await waitState("connected");
  await run("echo in-tmux-$((40+2))", "in-tmux-42");
  assert.equal(await page.locator("#tabs .tab.active .label").textContent(), "office \u00b7 work");

  await page.click("#show-machines");
  await page.locator("#machine-list .machine .tmux").click();
  await page.locator('#tmux-list .tmux-session[data-name="work"]').waitFor({ timeout: 15000 });
  page.once("dialog", (dialog) => dialog.accept("dev"));
  await page.locator('#tmux-list .tmux-session[data-name="work"] .rename').click();
  await page.locator('#tmux-list .tmux-session[data-name="dev"]').waitFor({ timeout: 15000 });
  assert.equal(await page.locator("#tmux-list .tmux-session").count(), 1);

  // Attached a second time: the same tmux session shows what it printed.
  await page.locator('#tmux-list .tmux-session[data-name="dev"] .attach').click();
  await waitState("connected");
  await waitForLine("in-tmux-42");
  const attached = (await page.evaluate(() => window.tarnwick.tabs())).filter((t) => t.name !== "");
  assert.deepEqual(attached.map((t) => t.name), ["work", "dev"]);

  // The address a tapped bell notification opens when no page is open.
  const other = await context.newPage();
  other.on("pageerror", (error) => problems.push(`page error: ${error}`));
  await other.goto(`${pageURL}/terminal#machine=${encodeURIComponent(machineId)}&tmux=dev`);
  await other.waitForFunction(() => window.tarnwick.tabs().some((t) => t.name === "dev" && t.state === "connected"),
                              null, { timeout: 20000 });
  assert.equal(new URL(other.url()).hash, "");
  await other.close();

  await page.click("#show-machines");
  await page.locator("#machine-list .machine .tmux").click();
  await page.locator('#tmux-list .tmux-session[data-name="dev"]').waitFor({ timeout: 15000 });
  page.once("dialog", (dialog) => dialog.accept());
  await page.locator('#tmux-list .tmux-session[data-name="dev"] .kill').click();
  await waitFor("the list without it", async () => (await page.textContent("#tmux-message")) === "No tmux sessions.", 15000,
                async () => `: ${await page.textContent("#tmux-message")}`);
  // The terminals on it end with it.
  await page.waitForFunction(() => window.tarnwick.tabs().filter((t) => t.name !== "").every((t) => t.state === "ended"),
                             null, { timeout: 15000 });
  for (let i = 0; i < 2; i++) await page.locator("#tabs .tab").last().locator(".close").click();
  assert.equal((await page.evaluate(() => window.tarnwick.tabs())).length, 2);
});

test("the service worker is installed and caches only the page's own files", { timeout: 60000 }, async () => {
  const scope = await page.evaluate(async () => (await navigator.serviceWorker.ready).scope);
  assert.equal(scope, `${pageURL}/`);
  await page.evaluate(async () => {
    await fetch("/machines", { credentials: "same-origin" });
    await fetch("/api/push/key");
    await fetch("/api/account", { credentials: "same-origin" });
  });
  const cached = await page.evaluate(async () => {
    const keys = [];
    for (const name of await caches.keys()) {
      for (const request of await (await caches.open(name)).keys()) keys.push(new URL(request.url).pathname);
    }
    return keys.sort();
  });
  assert.deepEqual(cached, ["/app.css", "/app.js", "/icon-192.png", "/icon-512.png", "/icon.svg", "/manifest.webmanifest", "/terminal"]);

  const manifest = await (await fetch(`${hubURL}/manifest.webmanifest`)).json();
  assert.equal(manifest.start_url, "/terminal");
  assert.equal(manifest.display, "standalone");
  for (const icon of manifest.icons) {
    const reply = await fetch(`${hubURL}${icon.src}`);
    assert.equal(reply.status, 200, icon.src);
    assert.equal(reply.headers.get("content-type"), icon.type);
  }
  // Chromium's own view: the manifest is read without errors.
  const cdp = await context.newCDPSession(page);
  const { errors } = await cdp.send("Page.getAppManifest");
  assert.deepEqual(errors, []);
  await cdp.detach();
});

test("bell alerts: the page subscribes, a bell reaches it through the hub's push, and unsubscribing stops it",
     { timeout: 90000 }, async () => {
  const pushService = await startPushService();
  try {
    await context.grantPermissions(["notifications"], { origin: pageURL });
    // Headless Chromium has no push service to subscribe at: the browser's
    // subscriptions come from the local one instead, and everything around
    // them (the key, the button, the hub's account API) is the page's own.
    const devices = [pushService.subscribe("phone"), pushService.subscribe("phone-again")];
    await page.evaluate((devices) => {
      let current = null;
      window.serverKeys = [];
      PushManager.prototype.getSubscription = async () => current;
      PushManager.prototype.subscribe = async (options) => {
        window.serverKeys.push(Array.from(new Uint8Array(options.applicationServerKey)));
        const { endpoint, keys } = devices.shift();
        current = {
          endpoint, toJSON: () => ({ endpoint, expirationTime: null, keys }),
          unsubscribe: async () => ((current = null), true),
        };
        return current;
      };
    }, devices);
    const toggled = (text) =>
      waitFor(`the button to say ${text}`, async () => (await page.textContent("#push-toggle")) === text, 10000);
    await toggled("bell alerts: off");
    await page.click("#push-toggle");
    await toggled("bell alerts: on");
    const hubKey = await page.evaluate(async () => (await (await fetch("/api/push/key")).json()).publicKey);
    assert.deepEqual(await page.evaluate(() => window.serverKeys), [[...Buffer.from(hubKey, "base64url")]]);

    // A bell in the terminal: the agent tells the hub, the hub pushes it
    // to the subscription, and what the push service decrypted is handed to
    // the page's service worker as the browser would hand it.
    await page.locator("#tabs .tab .label").first().click();
    await waitState("connected");
    await run("printf 'ring\\a\\n'", "ring");
    await waitFor("the bell at the push service", () => pushService.received("phone").length > 0, 15000);
    const [message] = pushService.received("phone");
    assert.equal(message.error, undefined, message.error);
    assert.deepEqual(Buffer.from(message.vapid.key, "base64url"), Buffer.from(hubKey, "base64url"));
    const bell = JSON.parse(message.text);
    assert.deepEqual(bell, { machineId, machineName: "office", sessionName: "" });

    const cdp = await context.newCDPSession(page);
    const registrations = [];
    cdp.on("ServiceWorker.workerRegistrationUpdated", (event) => registrations.push(...event.registrations));
    await cdp.send("ServiceWorker.enable");
    await waitFor("the registration", () => registrations.some((r) => r.scopeURL === `${pageURL}/`), 10000);
    const registrationId = registrations.find((r) => r.scopeURL === `${pageURL}/`).registrationId;
    await cdp.send("ServiceWorker.deliverPushMessage", { origin: pageURL, registrationId, data: message.text });
    let shown = [];
    await waitFor("the notification", async () => {
      shown = await page.evaluate(async () =>
        (await (await navigator.serviceWorker.ready).getNotifications()).map((n) => ({ title: n.title, body: n.body, data: n.data })));
      return shown.length > 0;
    }, 10000);
    assert.deepEqual(shown, [{ title: "office", body: "Bell in a terminal", data: { machineId, sessionName: "" } }]);
    await cdp.detach();
    // A tap with the page open: the service worker's message to it brings
    // that machine's terminal to the front (headless Chromium cannot tap a
    // notification; the message is the one its click handler posts).
    await page.click("#show-machines");
    await visible("#machines");
    const tabsBefore = (await page.evaluate(() => window.tarnwick.tabs())).length;
    const [worker] = context.serviceWorkers();
    await worker.evaluate(async (machineId) => {
      for (const client of await self.clients.matchAll({ type: "window" })) {
        client.postMessage({ type: "open", machineId, sessionName: "" });
      }
    }, machineId);
    await page.locator("#machines").waitFor({ state: "hidden", timeout: 10000 });
    assert.equal(await page.evaluate(() => document.body.dataset.view), "terminal");
    assert.equal((await page.evaluate(() => window.tarnwick.tabs())).length, tabsBefore);

    // Off and on again: the hub forgets the first subscription. It pushes to
    // an account's subscriptions in the order they were made, so the first
    // would have had the next bell before the second does.
    await page.click("#push-toggle");
    await toggled("bell alerts: off");
    await page.click("#push-toggle");
    await toggled("bell alerts: on");
    const config = JSON.parse(fs.readFileSync(path.join(root, "appdata", "tarnwick", "agent.json"), "utf8"));
    const pushed = await fetch(`${hubURL}/notifications/push`, {
      method: "POST", headers: { Authorization: `Bearer ${config.agentToken}`, "Content-Type": "application/json" },
      body: JSON.stringify({ machineId, sessionName: "build" }),
    });
    assert.equal(pushed.status, 202);
    await waitFor("the bell at the new subscription", () => pushService.received("phone-again").length > 0, 15000);
    assert.deepEqual(pushService.received("phone-again").map((m) => m.error ?? JSON.parse(m.text)),
                     [{ machineId, machineName: "office", sessionName: "build" }]);
    assert.equal(pushService.received("phone").length, 1);
  } finally {
    await pushService.close();
  }
});

test("the relay route takes the cookie only from the hub's own origin", { timeout: 30000 }, async () => {
  const session = await cookie();
  assert.ok(session);
  const url = `${hubURL}/client/ws/${encodeURIComponent(machineId)}`;
  const withCookie = { Cookie: `tarnwick_session=${session.value}` };
  assert.equal(await handshake(url, { ...withCookie, Origin: "http://evil.example" }), 403);
  assert.equal(await handshake(url, withCookie), 403, "no Origin at all");
  assert.equal(await handshake(url, { Origin: hubURL }), 401, "no cookie");
  assert.equal(await handshake(url, { ...withCookie, Origin: hubURL }), 101);
});

test("signing out elsewhere ends the open terminals, and signing in again resumes them", { timeout: 90000 }, async () => {
  const session = await cookie();
  await page.locator("#tabs .tab .label").first().click();
  await waitState("connected");
  const resumed = await page.evaluate(() => window.tarnwick.sessionId());
  // The same browser session ended from another tab: the hub closes the
  // terminals' connections, and the page finds the sign-in gone.
  const out = await fetch(`${hubURL}/api/logout`, {
    method: "POST", headers: { Cookie: `tarnwick_session=${session.value}`, Origin: hubURL },
  });
  assert.equal(out.status, 200);
  await visible("#sign-in");
  await page.waitForFunction(() => window.tarnwick.tabs().every((t) => t.state === "refused"), null, { timeout: 15000 });
  assert.equal(await page.textContent("#status"), "refused: signed out");
  const url = `${hubURL}/client/ws/${encodeURIComponent(machineId)}`;
  assert.equal(await handshake(url, { Cookie: `tarnwick_session=${session.value}`, Origin: hubURL }), 401);

  await page.fill("#username", "alice");
  await page.fill("#password", password);
  await page.click('#sign-in button[type="submit"]');
  await page.waitForFunction(() => window.tarnwick.tabs().every((t) => t.state === "connected"), null, { timeout: 20000 });
  assert.equal(await page.evaluate(() => window.tarnwick.sessionId()), resumed);
  await run("echo back-again", "back-again");
});

test("signing out on the page stops the terminals and the relay refuses the old cookie", { timeout: 60000 }, async () => {
  const session = await cookie();
  await page.click("#sign-out");
  await visible("#sign-in");
  await page.waitForFunction(() => window.tarnwick.tabs().every((t) => t.state === "refused"), null, { timeout: 10000 });
  const url = `${hubURL}/client/ws/${encodeURIComponent(machineId)}`;
  assert.equal(await handshake(url, { Cookie: `tarnwick_session=${session.value}`, Origin: hubURL }), 401);
  // A reload asks for the sign-in again and opens nothing.
  const before = socketURLs.length;
  await page.reload();
  await visible("#sign-in");
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal(socketURLs.length, before);
});

test("the pairing secret is never in a URL, a request or the page's storage", { timeout: 30000 }, async () => {
  const secret = Buffer.from(pairingSecret, "base64");
  const forms = [secret.toString("base64"), secret.toString("base64url")].flatMap((f) => [f, f.replace(/=+$/, ""), encodeURIComponent(f)]);
  const stored = await page.evaluate(() => JSON.stringify([Object.entries(sessionStorage), Object.entries(localStorage), location.href]));
  for (const form of forms) {
    assert.ok(!stored.includes(form), "in storage");
    assert.ok(!socketURLs.some((u) => u.includes(form)), "in a WebSocket URL");
    assert.ok(!requestLines.some((r) => r.includes(form)), "in a request");
  }
  assert.ok(requestLines.length > 10);
  // Every connection through the hub so far (terminals, tmux requests,
  // resumes after cuts) sealed all it carried after the handshake: neither
  // the commands nor their output, nor the secret, in any frame.
  const sealed = assertSealed(sockets, { texts: ["hub-42", "first-terminal", "resized-"], secret });
  assert.ok(sealed > 100, `${sealed} sealed frames`);
});

test("the page works on a phone and breaks no content security policy", { timeout: 60000 }, async () => {
  const phone = await browser.newContext({ viewport: { width: 390, height: 760 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  const small = await phone.newPage();
  const phoneView = terminalView(() => small);
  small.on("pageerror", (error) => problems.push(`page error: ${error}`));
  await small.goto(`${pageURL}/terminal`);
  await small.locator("#sign-in").waitFor({ timeout: 15000 });
  await small.fill("#username", "alice");
  await small.fill("#password", password);
  await small.click('#sign-in button[type="submit"]');
  await small.locator("#machine-list .machine .open").waitFor({ timeout: 15000 });
  await small.locator("#machine-list .machine .open").tap();
  await small.waitForFunction(() => window.tarnwick.state() === "connected", null, { timeout: 20000 });
  await small.keyboard.type("clear; PS1='$ '; cd; printf 'phone-%s\\n' ok; seq 1 3");
  await small.keyboard.press("Enter");
  await small.waitForFunction(() => {
    const b = window.tarnwick.term.buffer.active;
    for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true) === "phone-ok") return true;
    return false;
  }, null, { timeout: 15000 });
  const layout = await small.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    width: window.innerWidth,
    cols: window.tarnwick.term.cols,
    buttons: [...document.querySelectorAll("button")].filter((b) => b.offsetParent !== null)
      .map((b) => ({ text: b.textContent, right: b.getBoundingClientRect().right, height: b.getBoundingClientRect().height })),
  }));
  assert.ok(layout.scrollWidth <= layout.width, JSON.stringify(layout));
  assert.ok(layout.cols >= 30, JSON.stringify(layout));
  for (const button of layout.buttons) assert.ok(button.right <= layout.width + 1 && button.height >= 28, JSON.stringify(button));
  // The key bar: one tap each for what a phone keyboard hides, in two rows
  // above the bottom of what is visible.
  const keyBar = await small.evaluate(() => {
    const bar = document.getElementById("keys").getBoundingClientRect();
    return {
      labels: [...document.querySelectorAll("#keys button")].map((b) => b.textContent),
      bottom: bar.bottom, visible: window.visualViewport.height, height: bar.height,
    };
  });
  assert.deepEqual(keyBar.labels, ["Esc", "Tab", "Ctrl", "~", "|", "-", "PgUp", "^C", "\u2190", "\u2191", "\u2193", "\u2192", "\u21b5", "PgDn"]);
  assert.ok(keyBar.bottom <= keyBar.visible + 0.5 && keyBar.height < 120, JSON.stringify(keyBar));
  await small.keyboard.type("echo keybar");
  await small.locator('#keys [data-key="pipe"]').tap();
  await small.keyboard.type(" tr a-z A-Z; echo dash");
  await small.locator('#keys [data-key="dash"]').tap();
  await small.keyboard.type("ok");
  await small.locator('#keys [data-key="enter"]').tap();
  await phoneView.waitForLine("dash-ok");
  assert.ok((await phoneView.lastRows(4)).includes("KEYBAR"));
  await small.keyboard.type("sleep 60; echo not-interrupted");
  await small.locator('#keys [data-key="enter"]').tap();
  await small.locator('#keys [data-key="ctrlc"]').tap();
  await phoneView.run("echo after-$((6*7))", "after-42");
  assert.ok(!(await phoneView.lastRows(8)).includes("not-interrupted"));
  await small.screenshot({ path: path.join(artifacts, "hub-terminal-phone.png") });
  await phone.close();

  assert.deepEqual(problems, []);
  const reply = await fetch(`${hubURL}/terminal`);
  const policy = reply.headers.get("content-security-policy");
  assert.match(policy, /script-src 'self';/);
  assert.doesNotMatch(policy, /script-src[^;]*unsafe/);
  const html = await reply.text();
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, "a script without src");
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, "an inline event handler");
});

test("a terminal whose machine goes offline says so, and after the agent restarts says the shell ended and offers a new one",
     { timeout: 90000 }, async () => {
  const list = await context.newPage();
  const view = terminalView(() => list);
  await list.goto(`${pageURL}/terminal`);
  await list.locator("#sign-in").waitFor({ timeout: 15000 });
  await list.fill("#username", "alice");
  await list.fill("#password", password);
  await list.click('#sign-in button[type="submit"]');
  await list.locator("#machine-list .machine .open").click();
  const state = (name, timeout = 20000) => list.waitForFunction((name) => window.tarnwick.state() === name, name, { timeout });
  await state("connected");
  await view.run("echo before-$((6*7))", "before-42");

  await agent.stop();
  await state("offline");
  assert.equal(await list.textContent("#status"), "offline: office is offline (last seen just now)");
  // The machine list (read while the terminal waits) marks it, and its
  // buttons say so.
  const row = list.locator("#machine-list .machine");
  assert.equal(await row.locator(".state").getAttribute("title"), "offline");
  assert.match(await row.locator(".details").textContent(), /offline \(last seen just now\)$/);
  assert.equal(await row.locator(".open").textContent(), "terminal (offline)");
  assert.equal(await row.locator(".tmux").textContent(), "tmux (offline)");
  assert.ok(await row.locator(".tmux").isDisabled());

  // The agent comes back (a restart): the terminal reconnects by itself,
  // finds its shell gone, says why and offers a new one.
  const again = start("agent-again", [binary, "serve", "--port", "0", "--shell", "/bin/bash"], agentEnv);
  await waitFor("the agent's link to the hub", () => again.stderr().includes("[relay] connected"), 20000);
  await state("lost", 30000);
  assert.equal(await list.textContent("#status"), "lost: the shell ended when the machine restarted");
  assert.ok(await list.locator("#new-session").isVisible());
  await list.click("#new-session");
  await state("connected");
  await view.run("echo after-$((6*7))", "after-42");
  await list.close();
});
