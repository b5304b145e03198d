// The page an invitation's link opens: it checks the link, then makes the
// account with the user name and password the person chooses, signs in
// and moves on to the account page. The link's token is in the fragment
// (after '#'), which the browser sends to nobody; the page passes it to
// the hub in request bodies only.
"use strict";

const $ = (id) => document.getElementById(id);

async function post(path, body) {
  let res;
  try {
    res = await fetch(path, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch (_) {
    return { status: 0, data: {} };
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
  return (reply.data && reply.data.error) || `The hub answered ${reply.status}.`;
}

const token = decodeURIComponent(location.hash.slice(1));
// Out of the address bar and the history, once read.
history.replaceState(null, "", location.pathname);

async function start() {
  const reply = await post("/api/invitations/check", { token });
  if (reply.status !== 200) {
    say(failure(reply));
    return;
  }
  $("invitation").hidden = false;
  $("username").focus();
}

$("invitation-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const username = $("username").value;
  const password = $("password").value;
  if (password !== $("password-again").value) {
    say("The two passwords differ.");
    return;
  }
  const made = await post("/api/invitations/accept", { token, username, password });
  if (made.status !== 201) {
    say(failure(made));
    // A link that is used up or expired stays so: the form goes.
    if (made.status === 404 || made.status === 410) $("invitation").hidden = true;
    return;
  }
  $("invitation").hidden = true;
  const signedIn = await post("/api/login", { username, password });
  if (signedIn.status !== 200) {
    say(`Your account ${username} is made. Sign in on the hub's page.`, true);
    return;
  }
  location.replace("/");
});

start();
