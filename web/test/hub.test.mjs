// The hub's account pages in headless Chromium against the real hub and the
// real agent: sign in, approve a "tarnwick login" code, see the linked agent
// online, rename and remove it, sign out; all under the pages' content
// security policy. Needs TARNWICK_BINARY and TARNWICK_HUB_BINARY; the phone
// screenshot goes to TARNWICK_ARTIFACTS (default: a temporary folder).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { freePort, processes, waitFor } from "./support.mjs";

const binary = process.env.TARNWICK_BINARY;
const hubBinary = process.env.TARNWICK_HUB_BINARY;
const artifacts = process.env.TARNWICK_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-hub-browser-"));
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const password = "correct horse battery";

const { start, stopAll } = processes(() => root);

let root, hub, hubURL, appData, browser, context, page;
const problems = [];  // page errors, console errors, CSP violations
const failedRequests = [];

before(async () => {
  assert.ok(binary, "TARNWICK_BINARY must name the agent executable");
  assert.ok(hubBinary, "TARNWICK_HUB_BINARY must name the hub executable");
  fs.mkdirSync(artifacts, { recursive: true });
  root = fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-hub-"));
  appData = path.join(root, "appdata");
  fs.mkdirSync(appData, { mode: 0o700 });
  const data = path.join(root, "data");

  const add = start("user-add", [hubBinary, "user", "add", `--data=${data}`, "alice"], {}, `${password}\n`);
  assert.equal(await add.wait(30000), 0, add.stderr());
  hub = start("hub", [hubBinary, "serve", "--listen=127.0.0.1:0", `--data=${data}`], {});
  let banner;
  await waitFor("the hub's banner", () => (banner = hub.stderr().match(/listening on (http:\/\/\S+?)\/ \(/)), 10000,
                () => `: ${hub.stderr()}`);
  hubURL = banner[1];

  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"], timeout: 30000 });
  context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  // Every page of the context reports its CSP violations here.
  await context.exposeBinding("reportViolation", (_, v) => problems.push(`CSP: ${v.directive} blocked ${v.blocked}`));
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      window.reportViolation({ directive: e.violatedDirective, blocked: e.blockedURI }));
  });
  page = await context.newPage();
  page.on("pageerror", (error) => problems.push(`page error: ${error}`));
  page.on("console", (message) => {
    // A refused request is also logged as a console error; those are
    // checked one by one through failedRequests.
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      problems.push(`console: ${message.text()}`);
    }
  });
  page.on("response", (response) => {
    if (response.status() >= 400) {
      failedRequests.push(`${response.status()} ${response.request().method()} ${new URL(response.url()).pathname}`);
    }
  });
});

after(async () => {
  await browser?.close();
  await stopAll();
  if (root) fs.rmSync(root, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 });
});

const visible = (selector) => page.locator(selector).waitFor({ state: "visible", timeout: 10000 });
const text = (selector) => page.locator(selector).textContent();
const machineRows = () => page.locator("#machine-list .machine");

async function sessionCookie() {
  return (await context.cookies(hubURL)).find((c) => c.name === "tarnwick_session");
}

let agent;

test("a wrong password is refused on the page and the right one signs in", { timeout: 60000 }, async () => {
  await page.goto(`${hubURL}/`);
  await visible("#sign-in");
  assert.ok(await page.locator("#machines").isHidden());
  assert.ok(await page.locator("#sign-out").isHidden());

  await page.fill("#username", "alice");
  await page.fill("#password", "not the password");
  await page.click('#sign-in-form button[type="submit"]');
  await visible("#message");
  assert.equal(await text("#message"), "wrong user name or password");
  assert.equal(await page.inputValue("#password"), "");
  assert.ok(await page.locator("#machines").isHidden());
  assert.equal(await sessionCookie(), undefined);

  // A request that never reaches the hub is told, not thrown away.
  await page.route("**/api/login", (route) => route.abort("connectionrefused"), { times: 1 });
  await page.fill("#password", password);
  await page.click('#sign-in-form button[type="submit"]');
  await waitFor("the message", async () => (await text("#message")) !== "wrong user name or password", 5000);
  assert.equal(await text("#message"), "The hub cannot be reached. Try again.");
  assert.ok(await page.locator("#sign-in").isVisible());
  assert.deepEqual(problems, []);

  await page.fill("#password", password);
  await page.click('#sign-in-form button[type="submit"]');
  await visible("#machines");
  assert.ok(await page.locator("#sign-in").isHidden());
  assert.ok(await page.locator("#message").isHidden(), "the refusal is gone once signed in");
  assert.ok(await page.locator("#sign-out").isVisible());
  await visible("#no-machines");
  // Whose account this is shows on the page: another site may have signed
  // the browser in to its own.
  await waitFor("the account's name", async () => (await text("#signed-in-as")) === "signed in as alice", 5000);
  assert.ok(await page.locator("#signed-in-as").isVisible());

  // The session is the cookie alone, out of the scripts' reach.
  const cookie = await sessionCookie();
  assert.ok(cookie, "a session cookie is set");
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, "Strict");
  assert.ok(!(await page.evaluate(() => document.cookie)).includes(cookie.value));
  assert.equal(await page.evaluate(() => JSON.stringify([localStorage, sessionStorage]).includes("session")), false);
});

test("the code of 'tarnwick login' typed on the page shows the device, and approving it ends the login", { timeout: 90000 }, async () => {
  const login = start("login", [binary, "login"], { APPDATA: appData, HOME: appData, TARNWICK_BACKEND_URL: hubURL });
  let shown;
  await waitFor("the login's code", () => (shown = login.stdout().match(/\u2502 {7}([B-Z]{4}-[B-Z]{4})\n/)), 15000,
                () => `: ${login.stdout()}${login.stderr()}`);
  const code = shown[1];

  // A fresh load, so that the list's periodic refresh (every 15 s) comes
  // well after the approval below.
  await page.reload();
  await visible("#approve");

  // An unknown code is refused without showing a device.
  await page.fill("#code", "BCDF-BCDF");
  await page.click('#code-form button[type="submit"]');
  await visible("#message");
  assert.equal(await text("#message"), "unknown or expired code");
  assert.ok(await page.locator("#device").isHidden());

  // Typed as a person might: lower case, with spaces around.
  await page.fill("#code", ` ${code.toLowerCase()} `);
  await page.click('#code-form button[type="submit"]');
  await visible("#device");
  assert.ok(await page.locator("#message").isHidden());
  assert.ok(await page.locator("#code-form").isHidden());
  assert.equal(await text("#device-name"), os.hostname());
  assert.equal(await text("#device-os"), process.platform);
  assert.equal(await text("#device-address"), "127.0.0.1");
  // The approval says whose account, and what the machine gets.
  assert.equal(await text("#device-account"), "signed in as alice");
  assert.match(await text("#device .grant"), /access to the terminals of every machine of this account/);
  assert.equal(await page.inputValue("#device-label"), os.hostname());
  assert.equal(await login.wait(0), null, "the login waits for the approval");

  await page.fill("#device-label", "office");
  await page.click('#device button[type="submit"]');
  await visible("#message");
  assert.match(await text("#message"), /^office is approved/);
  assert.ok(await page.locator("#device").isHidden());
  assert.equal(await page.inputValue("#code"), "");
  // The machine is listed once its login has collected its token (the login
  // polls every 5 s): the page shows it then, without a reload.
  await page.locator("#machine-list .machine").first().waitFor({ timeout: 10000 });
  assert.equal(await machineRows().count(), 1);
  assert.equal(await machineRows().locator(".name").textContent(), "office");
  assert.ok(await page.locator("#no-machines").isHidden());

  assert.equal(await login.wait(30000), 0, login.stdout() + login.stderr());
  assert.match(login.stdout(), /Logged in as "office"/);
});

test("the machine's token is listed with its last use and revoked through the confirm dialog", { timeout: 60000 }, async () => {
  await page.reload();
  await visible("#tokens");
  const rows = () => page.locator("#token-list .token");
  await rows().first().waitFor({ timeout: 10000 });
  assert.equal(await rows().count(), 1);
  assert.equal(await rows().first().locator(".name").textContent(), "office");
  assert.equal(await rows().first().locator(".details").textContent(), "never used");

  // Used as "tarnwick attach" uses it: the page shows when.
  const token = JSON.parse(fs.readFileSync(path.join(appData, "tarnwick", "agent.json"), "utf8")).sessionToken;
  const bearer = { headers: { Authorization: `Bearer ${token}` } };
  assert.equal((await fetch(`${hubURL}/machines`, bearer)).status, 200);
  await page.reload();
  await rows().first().waitFor({ timeout: 10000 });
  assert.match(await rows().first().locator(".details").textContent(), /^last used \d{4}-/);

  // A declined confirm keeps it; an accepted one ends it at the hub.
  page.once("dialog", (dialog) => dialog.dismiss());
  await rows().first().locator(".revoke").click();
  assert.equal((await fetch(`${hubURL}/machines`, bearer)).status, 200);
  const asked = [];
  page.once("dialog", (dialog) => {
    asked.push([dialog.type(), dialog.message()]);
    dialog.accept();
  });
  await rows().first().locator(".revoke").click();
  await visible("#no-tokens");
  assert.equal(asked.length, 1);
  assert.equal(asked[0][0], "confirm");
  assert.ok(asked[0][1].includes("office"), asked[0][1]);
  assert.equal(await text("#message"), "The token of office is revoked.");
  assert.equal(await rows().count(), 0);
  assert.equal((await fetch(`${hubURL}/machines`, bearer)).status, 401);
});

test("the linked agent shows online, and renaming it through the prompt keeps the new name", { timeout: 90000 }, async () => {
  const port = await freePort();
  agent = start("agent", [binary, "serve", "--port", String(port)], { APPDATA: appData, HOME: appData });
  await waitFor("the agent's link to the hub", () => agent.stderr().includes("[relay] connected"), 20000,
                () => `: ${agent.stderr()}`);
  await waitFor("the machine online on the page", async () => {
    await page.reload();
    await visible("#machines");
    return (await page.locator("#machine-list .machine .state.online").count()) === 1;
  }, 15000);
  const row = machineRows().first();
  assert.equal(await row.locator(".state").getAttribute("title"), "online");
  const details = await row.locator(".details").textContent();
  assert.ok(details.includes(process.platform) && details.includes("online"), details);

  const asked = [];
  page.once("dialog", (dialog) => {
    asked.push([dialog.type(), dialog.defaultValue()]);
    dialog.accept("lab <i>bench</i>");
  });
  await row.locator(".rename").click();
  // The name is shown as text, never as markup.
  await waitFor("the new name", async () => (await row.locator(".name").textContent()) === "lab <i>bench</i>", 10000);
  assert.equal(await row.locator(".name i").count(), 0);
  assert.deepEqual(asked, [["prompt", "office"]]);
  assert.ok(await page.locator("#message").isHidden(), await text("#message"));
  // A dismissed prompt changes nothing.
  page.once("dialog", (dialog) => dialog.dismiss());
  await row.locator(".rename").click();
  await page.reload();
  await visible("#machines");
  assert.equal(await machineRows().first().locator(".name").textContent(), "lab <i>bench</i>");

  // On a phone: nothing wider than the screen, the buttons within reach.
  await page.setViewportSize({ width: 390, height: 844 });
  const layout = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    width: window.innerWidth,
    buttons: [...document.querySelectorAll("button")]
      .filter((b) => b.offsetParent !== null)
      .map((b) => ({ text: b.textContent, right: b.getBoundingClientRect().right, height: b.getBoundingClientRect().height })),
  }));
  assert.ok(layout.scrollWidth <= layout.width, JSON.stringify(layout));
  for (const button of layout.buttons) {
    assert.ok(button.right <= layout.width && button.height >= 36, JSON.stringify(button));
  }
  await page.screenshot({ path: path.join(artifacts, "hub-machines-phone.png"), fullPage: true });
  await page.setViewportSize({ width: 900, height: 700 });
});

test("removing the machine through the confirm dialog refuses the agent's link", { timeout: 90000 }, async () => {
  // A declined confirm keeps it.
  page.once("dialog", (dialog) => dialog.dismiss());
  await machineRows().first().locator(".remove").click();
  await page.reload();
  await visible("#machines");
  assert.equal(await machineRows().count(), 1);

  const asked = [];
  page.once("dialog", (dialog) => {
    asked.push([dialog.type(), dialog.message()]);
    dialog.accept();
  });
  await machineRows().first().locator(".remove").click();
  await visible("#no-machines");
  assert.equal(asked.length, 1);
  assert.equal(asked[0][0], "confirm");
  assert.ok(asked[0][1].includes("lab <i>bench</i>"), asked[0][1]);
  assert.equal(await text("#message"), "lab <i>bench</i> removed.");
  assert.equal(await machineRows().count(), 0);
  await waitFor("the agent's link refused", () => agent.stderr().includes("agent token rejected"), 20000,
                () => `: ${agent.stderr()}`);
  await agent.stop();
});

test("signing out shows the sign-in form and ends the session at the hub", { timeout: 60000 }, async () => {
  const cookie = await sessionCookie();
  assert.ok(cookie);
  // Not signed out while the hub cannot be reached.
  await page.route("**/api/logout", (route) => route.abort("connectionrefused"), { times: 1 });
  await page.click("#sign-out");
  await waitFor("the message", async () => (await text("#message")) === "The hub cannot be reached. Try again.", 5000,
                async () => `: ${await text("#message")}`);
  assert.ok(await page.locator("#machines").isVisible());
  assert.ok(await page.locator("#sign-in").isHidden());

  await page.click("#sign-out");
  await visible("#sign-in");
  assert.ok(await page.locator("#machines").isHidden());
  assert.ok(await page.locator("#approve").isHidden());
  assert.ok(await page.locator("#sign-out").isHidden());
  assert.ok(await page.locator("#signed-in-as").isHidden());
  assert.ok(await page.locator("#tokens").isHidden());
  assert.equal(await text("#message"), "Signed out.");
  assert.equal(await sessionCookie(), undefined);
  // The old cookie no longer opens the account, and a reload asks again.
  const reply = await fetch(`${hubURL}/machines`, { headers: { Cookie: `tarnwick_session=${cookie.value}` } });
  assert.equal(reply.status, 401);
  await page.reload();
  await visible("#sign-in");
  assert.ok(await page.locator("#machines").isHidden());
});

test("the pages run no inline script and nothing breaks their content security policy", { timeout: 60000 }, async () => {
  assert.deepEqual(problems, []);
  // The refusals the walk-through asked for, and nothing else.
  assert.deepEqual(failedRequests, [
    "401 GET /machines",        // the first visit, signed out
    "401 POST /api/login",      // the wrong password
    "404 GET /api/devices/pending",  // the unknown code
    "401 GET /machines",        // the reload after signing out
  ]);

  for (const file of ["/", "/hub.js", "/hub.css"]) {
    const reply = await fetch(`${hubURL}${file}`);
    assert.equal(reply.status, 200, file);
    const policy = reply.headers.get("content-security-policy");
    assert.match(policy, /script-src 'self'/, file);
    assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/, file);
  }
  const html = await (await fetch(`${hubURL}/`)).text();
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, "a script without src");
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, "an inline event handler");
  assert.doesNotMatch(html, /\sstyle\s*=|<style/i, "an inline style");

  // The policy is in force: an inline script put into the page does not run
  // and is reported.
  await page.evaluate(() => {
    const script = document.createElement("script");
    script.textContent = "window.inlineRan = true;";
    document.head.append(script);
  });
  await waitFor("the violation report", () => problems.length >= 2, 5000);
  assert.equal(await page.evaluate(() => window.inlineRan), undefined);
  assert.equal(problems.length, 2, problems.join("\n"));
  assert.ok(problems.includes("CSP: script-src-elem blocked inline"), problems.join("\n"));
  assert.ok(problems.some((p) => /^console: Executing inline script violates .*script-src 'self'/.test(p)), problems.join("\n"));
});

test("an invitation's page makes an account that signs in, and its link is refused after", { timeout: 60000 }, async () => {
  const invite = start("invite", [hubBinary, "invite", `--data=${path.join(root, "data")}`, `--public-url=${hubURL}`], {});
  assert.equal(await invite.wait(30000), 0, invite.stderr());
  const link = invite.stdout().trim();
  assert.match(link, new RegExp(`^${hubURL}/invite#[A-Za-z0-9_-]{40,}$`));

  // A browser of its own: nobody is signed in there.
  const invited = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const seen = [];
  const own = await invited.newPage();
  own.on("pageerror", (error) => seen.push(`page error: ${error}`));
  own.on("console", (m) => m.type() === "error" && !m.text().startsWith("Failed to load resource") && seen.push(m.text()));
  const shown = (selector) => own.locator(selector).waitFor({ state: "visible", timeout: 10000 });
  await own.goto(link);
  await shown("#invitation");
  assert.equal(new URL(own.url()).hash, "", "the token leaves the address bar");

  await own.fill("#username", "carol");
  await own.fill("#password", "carol's password");
  await own.fill("#password-again", "carol's passwort");
  await own.click('#invitation-form button[type="submit"]');
  await shown("#message");
  assert.equal(await own.locator("#message").textContent(), "The two passwords differ.");
  await own.fill("#password-again", "carol's password");
  await own.click('#invitation-form button[type="submit"]');
  // Made, signed in, and on the account page, ready to add a machine.
  await own.waitForURL(`${hubURL}/`, { timeout: 10000 });
  await shown("#approve");
  await shown("#no-machines");
  const who = await own.evaluate(async () => (await fetch("/api/account")).json());
  assert.equal(who.username, "carol");

  // Used once: the link now says so, and shows no form.
  await own.goto(link);
  await shown("#message");
  assert.equal(await own.locator("#message").textContent(), "This invitation has been used already. Ask for a new one.");
  assert.ok(await own.locator("#invitation").isHidden());
  assert.deepEqual(seen, []);
  await invited.close();
});
