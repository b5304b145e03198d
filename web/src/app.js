// The browser client page: a terminal that authenticates to the agent that
// served it, opens a shell sized to the window, and on a dropped connection
// comes back and attaches with the last chunk it shows, so nothing is lost
// or shown twice.
(function () {
  "use strict";
  const P = window.TarnwickProtocol;
  const DEVICE_ID = "tarnwick-web";
  const SECRET_KEY = "tarnwick-secret";
  const SESSION_KEY = "tarnwick-session";
  // Reconnect delays; the last repeats. Each gets up to a quarter added at
  // random so that many tabs do not come back in step.
  const BACKOFF_MS = [250, 500, 1000, 2000, 4000, 8000];
  // A ping goes out after this much quiet; a connection quiet for
  // DEAD_AFTER_MS is taken for dead (a phone that slept, a Wi-Fi that went).
  const PING_EVERY_MS = 10000;
  const DEAD_AFTER_MS = 25000;
  // Output handed to the emulator and not parsed yet, at most. More waits in
  // the page's own queue: the emulator drops what goes past its own limit.
  const RENDER_WATERMARK = 1 << 20;

  const statusEl = document.getElementById("status");
  const newSessionButton = document.getElementById("new-session");
  const pairForm = document.getElementById("pair");
  const pairInput = document.getElementById("pair-secret");
  const pairError = document.getElementById("pair-error");
  const keyBar = document.getElementById("keys");

  const term = new Terminal({
    cursorBlink: true,
    scrollback: 10000,
    fontFamily: "ui-monospace, 'DejaVu Sans Mono', Menlo, Consolas, monospace",
    fontSize: 14,
    theme: { background: "#101418" },
    // Hyperlinks that programs print (OSC 8) open, after a question, in a
    // new tab that cannot reach back into this page, and only when they
    // lead to a web address.
    linkHandler: {
      activate: (event, text) => {
        const url = P.linkTarget(text);
        if (url === null) return;
        if (window.confirm("Open this link in a new tab?\n\n" + url)) {
          window.open(url, "_blank", "noopener,noreferrer");
        }
      },
    },
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById("terminal"));
  fit.fit();

  const tracker = new P.OutputTracker();
  const encoder = new TextEncoder();
  // Counts and times (performance.now()) for the tests and the benchmark.
  const stats = {
    frames: 0, bytes: 0, rendered: 0, dropped: 0, missing: 0, connects: 0,
    openedAt: 0, lastFrameAt: 0, renderedAt: 0, frameMs: 0,
  };
  let secret = null;
  let sessionId = 0;  // 0 until the agent has opened one
  let ws = null;
  let generation = 0;  // tells a current socket's events from a closed one's
  let state = "idle";
  let awaiting = null;  // "open" or "attach" while the agent has not answered
  let attempt = 0;
  let retryTimer = null;
  let lastHeard = 0;
  let ctrlArmed = false;

  function setStatus(name, detail) {
    state = name;
    statusEl.dataset.state = name;
    statusEl.textContent = detail ? name + ": " + detail : name;
    newSessionButton.hidden = !(name === "ended" || name === "lost");
  }

  // ---- Output, through a queue that never lets the emulator fall behind
  // further than RENDER_WATERMARK.
  const pending = [];
  let inFlight = 0;
  function render(data) {
    pending.push(data);
    feed();
  }
  function feed() {
    while (pending.length > 0 && inFlight < RENDER_WATERMARK) {
      const data = pending.shift();
      inFlight += data.length;
      term.write(data, () => {
        inFlight -= data.length;
        stats.rendered += data.length;
        stats.renderedAt = performance.now();
        feed();
      });
    }
  }
  function notice(text) {
    render("\r\n\x1b[7m " + text + " \x1b[0m\r\n");
  }

  // ---- The connection.
  function send(type, payload) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(JSON.stringify(payload === undefined ? { type: type } : { type: type, payload: payload }));
    return true;
  }
  function sendBytes(bytes) {
    if (state !== "connected" || sessionId === 0) return;
    ws.send(P.encodeInput(sessionId, bytes));
  }
  function randomNonce() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return P.bytesToBase64(bytes);
  }

  function connect() {
    clearTimeout(retryTimer);
    retryTimer = null;
    const mine = ++generation;
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(scheme + "//" + location.host + "/");
    socket.binaryType = "arraybuffer";
    ws = socket;
    lastHeard = Date.now();
    socket.onopen = () => {
      if (mine !== generation) return;
      stats.connects++;
      const now = Math.floor(Date.now() / 1000);
      send("auth", P.makeAuthPayload(secret, DEVICE_ID, randomNonce(), now));
    };
    socket.onmessage = (event) => {
      if (mine !== generation) return;
      lastHeard = Date.now();
      if (typeof event.data === "string") onText(event.data);
      else onFrame(event.data);
    };
    socket.onclose = () => {
      if (mine !== generation) return;
      dropped();
    };
  }

  // The connection is gone: try again later unless there is nothing to
  // come back to.
  function dropped() {
    generation++;
    if (ws) {
      ws.onopen = ws.onmessage = ws.onclose = null;
      try {
        ws.close();
      } catch (e) {}
      ws = null;
    }
    awaiting = null;
    if (state === "refused" || state === "ended" || state === "lost" || retryTimer !== null) return;
    const base = BACKOFF_MS[Math.min(attempt, BACKOFF_MS.length - 1)];
    attempt++;
    setStatus("reconnecting", "attempt " + attempt);
    retryTimer = setTimeout(connect, base + Math.random() * base / 4);
  }

  function onText(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (e) {
      return;
    }
    const payload = message.payload || {};
    switch (message.type) {
      case "authOk":
        if (sessionId !== 0) {
          awaiting = "attach";
          send("attach", { sessionId: sessionId, lastSeqAcked: tracker.lastSeq });
        } else {
          awaiting = "open";
          send("openSession", { cols: term.cols, rows: term.rows });
        }
        break;
      case "authFail":
        refused(payload.reason || "refused");
        break;
      case "sessionOpened":
        if (awaiting === "open") {
          stats.openedAt = performance.now();
          sessionId = payload.sessionId >>> 0;
          tracker.reset(sessionId);
          sessionStorage.setItem(SESSION_KEY, String(sessionId));
        } else {
          // The window may have changed size while the page was away.
          send("resize", { sessionId: sessionId, cols: term.cols, rows: term.rows });
        }
        awaiting = null;
        attempt = 0;
        setStatus("connected");
        term.focus();
        break;
      case "exit":
        if ((payload.sessionId >>> 0) !== sessionId) break;
        sessionStorage.removeItem(SESSION_KEY);
        notice("exited with code " + payload.code);
        setStatus("ended", "exit code " + payload.code);
        break;
      case "error":
        if (awaiting !== null) {
          // The session to resume has ended or was never there.
          sessionStorage.removeItem(SESSION_KEY);
          awaiting = null;
          setStatus("lost", payload.message || "error");
        }
        break;
    }
  }

  function onFrame(buffer) {
    const started = performance.now();
    stats.lastFrameAt = started;
    handleFrame(buffer);
    stats.frameMs += performance.now() - started;
  }

  function handleFrame(buffer) {
    const frame = P.decodeOutput(buffer);
    if (frame === null) return;
    const verdict = tracker.accept(frame);
    if (verdict.action === "drop") stats.dropped++;
    if (verdict.action !== "show") return;
    stats.frames++;
    stats.bytes += frame.data.length;
    if (verdict.missing > 0) {
      // Only when more was missed than the agent keeps for replay.
      stats.missing += verdict.missing;
      notice(verdict.missing + " output chunks were lost while disconnected");
    }
    render(frame.data);
  }

  function showPairForm(shown) {
    pairForm.hidden = !shown;
    fit.fit();
    if (shown) pairInput.focus();
  }

  function refused(reason) {
    setStatus("refused", reason);
    sessionStorage.removeItem(SECRET_KEY);
    secret = null;
    pairError.textContent = "The agent refused the secret: " + reason;
    showPairForm(true);
    generation++;
    if (ws) ws.close();
    ws = null;
  }

  // A connection that has gone quiet may be dead without any close: ping
  // it, and give it up when even the pong does not come.
  setInterval(() => {
    if (!ws) return;
    const quiet = Date.now() - lastHeard;
    if (quiet > DEAD_AFTER_MS) dropped();
    else if (quiet > PING_EVERY_MS) send("ping");
  }, PING_EVERY_MS / 2);

  // Back from sleep or offline: do not wait out the backoff.
  function comeBackNow() {
    if (state === "reconnecting" && retryTimer !== null) connect();
  }
  window.addEventListener("online", comeBackNow);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") comeBackNow();
  });

  // ---- Input.
  function withCtrl(data) {
    if (data.length !== 1) return data;
    const c = data.toUpperCase().charCodeAt(0);
    if (c >= 0x40 && c <= 0x5f) return String.fromCharCode(c - 0x40);
    if (data === " ") return "\x00";
    if (data === "?") return "\x7f";
    return data;
  }
  function setCtrl(on) {
    ctrlArmed = on;
    keyBar.querySelector('[data-key="ctrl"]').setAttribute("aria-pressed", String(on));
  }
  term.onData((data) => {
    if (ctrlArmed) {
      data = withCtrl(data);
      setCtrl(false);
    }
    sendBytes(encoder.encode(data));
  });
  term.onBinary((data) => {
    const bytes = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
    sendBytes(bytes);
  });
  term.onResize((size) => {
    if (state === "connected") send("resize", { sessionId: sessionId, cols: size.cols, rows: size.rows });
  });
  let fitTimer = null;
  window.addEventListener("resize", () => {
    clearTimeout(fitTimer);
    fitTimer = setTimeout(() => fit.fit(), 100);
  });

  function arrow(letter) {
    return (term.modes.applicationCursorKeysMode ? "\x1bO" : "\x1b[") + letter;
  }
  const keys = {
    esc: () => "\x1b",
    tab: () => "\t",
    tilde: () => "~",
    up: () => arrow("A"),
    down: () => arrow("B"),
    right: () => arrow("C"),
    left: () => arrow("D"),
  };
  // Keep the focus (and a phone's keyboard) on the terminal.
  keyBar.addEventListener("mousedown", (event) => event.preventDefault());
  keyBar.addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (!button) return;
    const key = button.dataset.key;
    if (key === "ctrl") setCtrl(!ctrlArmed);
    else if (keys[key]) {
      let data = keys[key]();
      if (ctrlArmed) {
        data = withCtrl(data);
        setCtrl(false);
      }
      sendBytes(encoder.encode(data));
    }
    term.focus();
  });

  // ---- Start: the secret comes from the fragment (which the browser never
  // sends to the server), or from this tab's earlier visit, or is typed.
  // One from the fragment is kept in the tab's session storage, so that a
  // reload comes back; one typed into the page stays in memory only (the
  // agent printed no URL with it, so it is not written anywhere by the page
  // either).
  function start(text, remember) {
    const parsed = P.parseSecret(text);
    if (parsed.error) {
      pairError.textContent = parsed.error;
      showPairForm(true);
      setStatus("idle", "no secret");
      return;
    }
    secret = parsed.secret;
    if (remember) sessionStorage.setItem(SECRET_KEY, P.secretToText(secret));
    else sessionStorage.removeItem(SECRET_KEY);
    showPairForm(false);
    pairError.textContent = "";
    attempt = 0;
    setStatus("connecting");
    connect();
  }
  function newSession() {
    sessionId = 0;
    tracker.reset(0);
    sessionStorage.removeItem(SESSION_KEY);
    term.reset();
    if (ws) {
      awaiting = "open";
      send("openSession", { cols: term.cols, rows: term.rows });
    } else {
      setStatus("connecting");
      connect();
    }
  }
  pairForm.addEventListener("submit", (event) => {
    event.preventDefault();
    start(pairInput.value, false);
    pairInput.value = "";
  });
  newSessionButton.addEventListener("click", newSession);

  const stored = sessionStorage.getItem(SESSION_KEY);
  if (stored !== null && /^[0-9]+$/.test(stored)) {
    // A reload resumes the tab's session with everything still buffered.
    sessionId = Number(stored) >>> 0;
    tracker.reset(sessionId);
  }
  if (/(?:^#|&)s=/.test(location.hash)) {
    const fromURL = location.hash;
    // Out of the address bar, the history and any screenshot.
    history.replaceState(null, "", location.pathname + location.search);
    start(fromURL, true);
  } else if (sessionStorage.getItem(SECRET_KEY)) {
    start(sessionStorage.getItem(SECRET_KEY), true);
  } else {
    setStatus("idle", "no secret");
    showPairForm(true);
  }

  // For the page's tests and for looking at it from the developer tools.
  window.tarnwick = {
    term: term,
    stats: stats,
    state: () => state,
    sessionId: () => sessionId,
    lastSeq: () => tracker.lastSeq,
    renderIdle: () => pending.length === 0 && inFlight === 0,
  };
})();
