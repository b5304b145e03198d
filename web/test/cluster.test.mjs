// The hub's terminal page on a cluster: three hub nodes on one PostgreSQL
// database, the real agent linked to node A only, and the page in headless
// Chromium served by node C through a proxy that can cut every connection.
// Signed in on node C, the page sees the machine online and opens terminals
// that node C carries to node A; cut in the middle of output, a terminal
// comes back through the nodes with every line once, in order. Needs
// TARNWICK_BINARY and TARNWICK_HUB_BINARY.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startPostgres } from "./postgres.mjs";
import { freePort, pairAgent, processes, startHub, startProxy, terminalView, waitFor } from "./support.mjs";

const binary = process.env.TARNWICK_BINARY;
const hubBinary = process.env.TARNWICK_HUB_BINARY;
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const password = "cluster horse battery";

const { start, stopAll } = processes(() => root);

let root, postgres, nodes, agent, proxy, pageURL, browser, page;
const problems = [];  // page errors
const { run, cutMidOutputAndCheck } = terminalView(() => page);
const waitState = (name, timeout = 20000) =>
  page.waitForFunction((name) => window.tarnwick.state() === name, name, { timeout });

before(async () => {
  assert.ok(binary, "TARNWICK_BINARY must name the agent executable");
  assert.ok(hubBinary, "TARNWICK_HUB_BINARY must name the hub executable");
  root = fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-cluster-"));
  postgres = await startPostgres(start);
  const database = postgres.createDatabase("browser");
  const key = path.join(root, "cluster.key");
  fs.writeFileSync(key, `${randomBytes(32).toString("base64")}\n`, { mode: 0o600 });

  const add = start("user-add", [hubBinary, "user", "add", `--data=${path.join(root, "data-0")}`,
                                 `--database=${database}`, "alice"], {}, `${password}\n`);
  assert.equal(await add.wait(30000), 0, add.stderr());
  nodes = [];
  for (let i = 0; i < 3; i++) {
    const port = await freePort();
    nodes.push(await startHub(start, `node-${i}`, hubBinary, [
      `--listen=127.0.0.1:${port}`, `--data=${path.join(root, `data-${i}`)}`, `--database=${database}`,
      `--node-address=http://127.0.0.1:${port}`, `--cluster-key=${key}`, "--node-lease=2"]));
  }

  // The agent logs in through node A and links there (only there: its
  // configuration names no other node).
  const appData = path.join(root, "appdata");
  fs.mkdirSync(appData, { mode: 0o700 });
  const agentEnv = { APPDATA: appData, HOME: appData, TARNWICK_BACKEND_URL: nodes[0].url,
                     TERM: "xterm-256color", PS1: "$ ", HISTFILE: "" };
  await pairAgent(start, binary, nodes[0].url, { username: "alice", password, env: agentEnv, name: "office" });
  agent = start("agent", [binary, "serve", "--port", "0", "--shell", "/bin/bash"], agentEnv);
  await waitFor("the agent's link to node A", () => agent.stderr().includes("[relay] connected"), 20000,
                () => `: ${agent.stderr()}`);

  proxy = await startProxy(Number(new URL(nodes[2].url).port));
  pageURL = `http://127.0.0.1:${proxy.port}`;
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"], timeout: 30000 });
  page = await (await browser.newContext({ viewport: { width: 900, height: 600 } })).newPage();
  page.on("pageerror", (error) => problems.push(`page error: ${error}`));
});

after(async () => {
  await browser?.close();
  await proxy?.close();
  await stopAll();
  postgres?.remove();
  if (root) fs.rmSync(root, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 });
});

test("signed in on node C, the page runs a command on the machine linked to node A", { timeout: 60000 }, async () => {
  await page.goto(`${pageURL}/terminal`);
  await page.locator("#sign-in").waitFor({ state: "visible", timeout: 15000 });
  await page.fill("#username", "alice");
  await page.fill("#password", password);
  await page.click('#sign-in button[type="submit"]');
  const row = page.locator("#machine-list .machine");
  await row.first().waitFor({ timeout: 15000 });
  assert.equal(await row.locator(".name").textContent(), "office");
  assert.equal(await row.locator(".state").getAttribute("title"), "online");

  await row.locator(".open").click();
  await waitState("connected");
  await run("echo across-$((6*7))", "across-42");
  // Node A carried it: it holds the agent's only links.
  const linkedTo = [...agent.stderr().matchAll(/connected to ws:\/\/([^/]+)\//g)].map((m) => m[1]);
  assert.ok(linkedTo.length > 0 && linkedTo.every((host) => host === new URL(nodes[0].url).host), linkedTo.join(" "));
  assert.deepEqual(problems, []);
});

test("cut mid-output, the terminal comes back through the nodes with every line once, in order", { timeout: 120000 },
     async () => {
  await page.evaluate(() => (window.tarnwick.term.options.scrollback = 60000));
  await cutMidOutputAndCheck(proxy, 50000, 20000, 60000);
  assert.deepEqual(problems, []);
});
