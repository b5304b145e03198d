// The hub's account pages: sign in, approve a machine's code, the list of
// machines with their online state, rename and remove, and the machines'
// tokens with their last use, to revoke. Everything goes through the hub's
// JSON API with the session cookie.
"use strict";

const $ = (id) => document.getElementById(id);

async function api(method, path, body) {
  const options = { method, credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, options);
  } catch (_) {
    return { status: 0, data: {} };  // the hub cannot be reached
  }
  let data = {};
  try {
    data = await res.json();
  } catch (_) {
    // an empty or non-JSON answer
  }
  return { status: res.status, data };
}

function say(text, ok = false) {
  const box = $("message");
  box.textContent = text;
  box.classList.toggle("ok", ok);
  box.hidden = !text;
}

function failure(reply) {
  if (reply.status === 0) return "The hub cannot be reached. Try again.";
  if (reply.status === 429) return "Too many attempts. Wait a while and try again.";
  return (reply.data && reply.data.error) || `The hub answered ${reply.status}.`;
}

function show(signedIn) {
  $("sign-in").hidden = signedIn;
  $("approve").hidden = !signedIn;
  $("machines").hidden = !signedIn;
  $("tokens").hidden = !signedIn;
  $("sign-out").hidden = !signedIn;
  $("signed-in-as").hidden = !signedIn;
}

// Whose account this is, on the page and in the approval box: another site
// may have signed this browser in to an account of its own.
async function showAccount() {
  const reply = await api("GET", "/api/account");
  if (reply.status !== 200) return;
  const name = reply.data.username;
  $("signed-in-as").textContent = `signed in as ${name}`;
  $("device-account").textContent = `signed in as ${name}`;
}

async function showTokens() {
  const reply = await api("GET", "/api/tokens");
  if (reply.status !== 200) return;
  const list = $("token-list");
  list.replaceChildren();
  const tokens = reply.data.tokens || [];
  $("no-tokens").hidden = tokens.length > 0;
  for (const token of tokens) {
    const row = $("token-row").content.firstElementChild.cloneNode(true);
    row.dataset.id = token.id;
    row.querySelector(".name").textContent = token.machineName || token.machineId;
    row.querySelector(".details").textContent = token.lastUsedAt ? `last used ${token.lastUsedAt}` : "never used";
    row.querySelector(".revoke").addEventListener("click", () => revoke(token));
    list.append(row);
  }
}

async function revoke(token) {
  const name = token.machineName || token.machineId;
  if (!confirm(`Revoke the token of ${name}? It can no longer open terminals until it logs in again.`)) return;
  const reply = await api("DELETE", `/api/tokens/${encodeURIComponent(token.id)}`);
  if (reply.status !== 200) say(failure(reply));
  else say(`The token of ${name} is revoked.`, true);
  await showTokens();
}

// Shows the account's machines; returns them, or none when the list could
// not be had.
async function refresh() {
  const reply = await api("GET", "/machines");
  if (reply.status === 401) {
    show(false);
    return [];
  }
  if (reply.status === 0) {
    say(failure(reply));  // whether signed in is not known: the view stays
    return [];
  }
  show(true);
  if (reply.status !== 200) {
    say(failure(reply));
    return [];
  }
  await Promise.all([showAccount(), showTokens()]);
  const list = $("machine-list");
  list.replaceChildren();
  const machines = reply.data.machines || [];
  $("no-machines").hidden = machines.length > 0;
  for (const machine of machines) {
    const row = $("machine-row").content.firstElementChild.cloneNode(true);
    row.dataset.id = machine.id;
    row.querySelector(".state").classList.toggle("online", machine.online);
    row.querySelector(".state").title = machine.online ? "online" : "offline";
    row.querySelector(".name").textContent = machine.name;
    const seen = machine.online ? "online" : machine.lastSeenAt ? `last seen ${machine.lastSeenAt}` : "never seen";
    row.querySelector(".details").textContent = [machine.os, machine.hostHint, seen].filter(Boolean).join(" · ");
    row.querySelector(".rename").addEventListener("click", () => rename(machine));
    row.querySelector(".remove").addEventListener("click", () => remove(machine));
    list.append(row);
  }
  return machines;
}

// An approved machine is listed once its login has collected its token,
// which it asks for every few seconds: look again until it is there.
async function awaitMachine(id) {
  const deadline = Date.now() + 30000;
  while (!(await refresh()).some((machine) => machine.id === id)) {
    if (Date.now() > deadline || $("machines").hidden) return;
    await new Promise((resolve) => setTimeout(resolve, 2000));
  }
}

async function rename(machine) {
  const name = prompt("New name", machine.name);
  if (!name || name === machine.name) return;
  const reply = await api("PATCH", `/api/machines/${encodeURIComponent(machine.id)}`, { name });
  if (reply.status !== 200) say(failure(reply));
  await refresh();
}

async function remove(machine) {
  if (!confirm(`Remove ${machine.name}? It can no longer be reached until it logs in again.`)) return;
  const reply = await api("DELETE", `/api/machines/${encodeURIComponent(machine.id)}`);
  if (reply.status !== 200) say(failure(reply));
  else say(`${machine.name} removed.`, true);
  await refresh();
}

let pendingCode = "";

$("sign-in-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const reply = await api("POST", "/api/login", { username: $("username").value, password: $("password").value });
  $("password").value = "";
  if (reply.status !== 200) {
    say(failure(reply));
    return;
  }
  say("");
  await refresh();
});

$("sign-out").addEventListener("click", async () => {
  const reply = await api("POST", "/api/logout");
  // 401: the session had already ended.
  if (reply.status !== 200 && reply.status !== 401) {
    say(failure(reply));
    return;
  }
  say("Signed out.", true);
  show(false);
});

$("code-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const code = $("code").value.trim();
  const reply = await api("GET", `/api/devices/pending?code=${encodeURIComponent(code)}`);
  if (reply.status !== 200) {
    say(failure(reply));
    return;
  }
  say("");
  pendingCode = code;
  $("device-name").textContent = reply.data.machineName;
  $("device-os").textContent = reply.data.os;
  $("device-address").textContent = reply.data.address;
  $("device-label").value = reply.data.machineName;
  $("code-form").hidden = true;
  $("device").hidden = false;
});

function closeDevice() {
  pendingCode = "";
  $("code").value = "";
  $("device").hidden = true;
  $("code-form").hidden = false;
}

$("device-cancel").addEventListener("click", closeDevice);

$("device").addEventListener("submit", async (event) => {
  event.preventDefault();
  const name = $("device-label").value.trim();
  const reply = await api("POST", "/api/devices/approve", { userCode: pendingCode, name });
  if (reply.status !== 200) {
    say(failure(reply));
    return;
  }
  say(`${name || "The machine"} is approved; its login finishes in a few seconds.`, true);
  closeDevice();
  await awaitMachine(reply.data.machineId);
});

refresh();
setInterval(() => {
  if (!$("machines").hidden) refresh();
}, 15000);
