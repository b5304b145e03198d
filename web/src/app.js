// The browser client page: terminals that authenticate to an agent, open a
// shell or a tmux session sized to the window, and on a dropped connection
// come back and attach with the last chunk they show, so nothing is lost or
// shown twice.
//
// The page has two ways in. Served by the agent itself ("serve --web", at
// "/") it drives one terminal on that agent, with the pairing secret from
// the URL's fragment or typed in. Served by the hub (at "/terminal") it
// signs in to the hub, lists the account's machines and opens terminals on
// them through the hub's relay, several at once, with each machine's
// pairing secret from the list (kept in memory only).
(function () {
  "use strict";
  const P = window.TarnwickProtocol;
  const S = window.TarnwickSeal;
  // WebCrypto where the page is a secure context (https:, localhost), else
  // the noble libraries: a page served over plain HTTP on the local network
  // has no crypto.subtle.
  const SUITE = S.defaultSuite();
  const HUB = location.pathname === "/terminal";
  const DEVICE_ID = "tarnwick-web";
  const SECRET_KEY = "tarnwick-secret";
  const SESSION_KEY = "tarnwick-session";
  const TABS_KEY = "tarnwick-tabs";
  // Reconnect delays; the last repeats. Each gets up to a quarter added at
  // random so that many tabs do not come back in step.
  const BACKOFF_MS = [250, 500, 1000, 2000, 4000, 8000];
  // A terminal whose machine is offline tries this often; it comes back at
  // once when the machine list shows the machine online.
  const AWAY_RETRY_MS = 15000;
  // While the machine list is shown, or a terminal waits for its machine,
  // the list is read this often (while the page is visible).
  const MACHINES_EVERY_MS = 1500;
  // A ping goes out after this much quiet; a connection quiet for
  // DEAD_AFTER_MS is taken for dead (a phone that slept, a Wi-Fi that went).
  const PING_EVERY_MS = 10000;
  const DEAD_AFTER_MS = 25000;
  // Output handed to an emulator and not parsed yet, at most. More waits in
  // the terminal's own queue: the emulator drops what goes past its limit.
  const RENDER_WATERMARK = 1 << 20;

  const $ = (id) => document.getElementById(id);
  const statusEl = $("status");
  const newSessionButton = $("new-session");
  const keyBar = $("keys");
  const terminalArea = $("terminal");
  const encoder = new TextEncoder();

  function randomNonce() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return P.bytesToBase64(bytes);
  }

  function socketURL(path) {
    return (location.protocol === "https:" ? "wss:" : "ws:") + "//" + location.host + path;
  }

  // ---- A sealed connection to an agent (docs/security.md). Once open it
  // sends the auth offer with a fresh key, checks that the agent's answer
  // proves the pairing secret, and from then on seals what send() is given
  // and opens what arrives, each in order. The secret itself never leaves
  // the page: only the HMAC and the proof made with it do.
  //
  // events: opened(), heard() (anything arrived), ready() (the agent proved
  // the secret), text(string), binary(Uint8Array), refused(reason, byAgent)
  // (byAgent: the agent refused our auth; else the agent did not prove the
  // secret) and closed(reason) (the socket closed, or a frame that failed
  // to open ended it). After close() or any of the last three, none comes.
  function sealedSocket(path, secret, events) {
    const socket = new WebSocket(socketURL(path));
    socket.binaryType = "arraybuffer";
    let offered = null;
    let channel = null;
    let incoming = Promise.resolve();
    let outgoing = Promise.resolve();
    let over = false;
    const connection = {
      isOpen: () => !over && socket.readyState === WebSocket.OPEN,
      isSealed: () => channel !== null,
      // A text (string) or binary (bytes) message; false when it cannot go
      // (not sealed yet, or closed).
      send(message) {
        if (!connection.isOpen() || channel === null) return false;
        const sealing = channel;
        outgoing = outgoing
          .then(() => sealing.seal(message))
          .then((frame) => {
            if (connection.isOpen()) socket.send(frame);
          });
        return true;
      },
      close(code, reason) {
        over = true;
        socket.onopen = socket.onmessage = socket.onclose = null;
        try {
          socket.close(code, reason);
        } catch (e) {}
      },
    };
    socket.onopen = () => {
      if (events.opened) events.opened();
      const now = Math.floor(Date.now() / 1000);
      const auth = P.makeAuthPayload(secret, DEVICE_ID, randomNonce(), now);
      offered = S.offer(SUITE, auth).then((offer) => {
        if (!over) socket.send(JSON.stringify({ type: "auth", payload: offer.payload }));
        return offer;
      });
    };
    socket.onmessage = (event) => {
      if (events.heard) events.heard();
      const data = event.data;
      incoming = incoming.then(() => receive(data)).catch((e) => broken(String(e && e.message)));
    };
    // After what arrived before the close has been handled.
    socket.onclose = () => {
      incoming = incoming.then(() => {
        if (over) return;
        over = true;
        events.closed("");
      });
    };
    function broken(reason) {
      if (over) return;
      console.warn("tarnwick: connection closed: " + reason);
      connection.close(1008, reason);
      events.closed(reason);
    }
    async function receive(data) {
      if (over) return;
      if (channel !== null) {
        let message;
        try {
          message = await channel.open(data);
        } catch (e) {
          broken(e instanceof S.SealError ? e.message : "sealed frame failed to open");
          return;
        }
        if (over) return;
        if (typeof message === "string") events.text(message);
        else events.binary(message);
        return;
      }
      // Before the seal only the answer to the offer comes, in clear.
      if (typeof data !== "string") return;
      let message;
      try {
        message = JSON.parse(data);
      } catch (e) {
        return;
      }
      const payload = message.payload || {};
      if (message.type === "authFail") {
        connection.close();
        events.refused(payload.reason || "refused", true);
      } else if (message.type === "authOk" && offered !== null) {
        const offer = await offered;
        const result = await S.accept(SUITE, secret, offer.payload, offer.keyPair, payload);
        if (over) return;
        if (result.error) {
          console.warn("tarnwick: " + result.error);
          connection.close(1008, "agent did not prove the pairing secret");
          events.refused(result.error, false);
          return;
        }
        channel = result.channel;
        events.ready();
      }
    }
    return connection;
  }

  // ---- One terminal: an emulator, its connection and its session.
  //
  // options: url (the WebSocket's path), secret (32 bytes), open (the
  // first message: {type: "openSession"} or {type: "tmuxAttach" or
  // "tmuxCreate", name}), sessionId (one to resume, or 0), and the hooks
  // onChange(tab), onRefused(tab, reason), onDropped(tab) and
  // onSession(tab) (the session id was set or cleared).
  function createTab(options) {
    const element = document.createElement("div");
    element.className = "term";
    terminalArea.append(element);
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
    term.open(element);

    const tracker = new P.OutputTracker();
    // Counts and times (performance.now()) for the tests and the benchmark.
    const stats = {
      frames: 0, bytes: 0, rendered: 0, dropped: 0, missing: 0, connects: 0,
      openedAt: 0, lastFrameAt: 0, renderedAt: 0, frameMs: 0,
    };
    const tab = {
      element: element,
      term: term,
      fit: fit,
      stats: stats,
      tracker: tracker,
      options: options,
      open: options.open || { type: "openSession" },
      secret: options.secret,
      sessionId: options.sessionId || 0,  // 0 until the agent has opened one
      state: "idle",
      detail: "",
      closed: false,
    };
    if (tab.sessionId !== 0) tracker.reset(tab.sessionId);
    let open = tab.open;
    let ws = null;
    let generation = 0;  // tells a current socket's events from a closed one's
    let awaiting = null;  // "open" or "attach" while the agent has not answered
    let attempt = 0;
    let retryTimer = null;
    let lastHeard = 0;
    let wasAway = false;  // the machine was offline since the session was seen

    function setStatus(name, detail) {
      tab.state = name;
      tab.detail = detail || "";
      if (options.onChange) options.onChange(tab);
    }
    function setSession(id) {
      tab.sessionId = id;
      if (options.onSession) options.onSession(tab);
    }

    // ---- Output, through a queue that never lets the emulator fall
    // behind further than RENDER_WATERMARK.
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
    tab.renderIdle = () => pending.length === 0 && inFlight === 0;

    // ---- The connection: every message sealed, nothing before the
    // agent has proved the secret.
    function send(type, payload) {
      if (!ws) return false;
      return ws.send(JSON.stringify(payload === undefined ? { type: type } : { type: type, payload: payload }));
    }
    function sendBytes(bytes) {
      if (tab.state !== "connected" || tab.sessionId === 0 || !ws) return;
      ws.send(P.encodeInput(tab.sessionId, bytes));
    }
    tab.sendBytes = sendBytes;

    function connect() {
      clearTimeout(retryTimer);
      retryTimer = null;
      if (tab.closed) return;
      const mine = ++generation;
      lastHeard = Date.now();
      const current = () => mine === generation;
      ws = sealedSocket(options.url, tab.secret, {
        opened: () => {
          if (current()) stats.connects++;
        },
        heard: () => {
          if (current()) lastHeard = Date.now();
        },
        ready: () => {
          if (current()) onSealed();
        },
        text: (text) => {
          if (current()) onText(text);
        },
        binary: (bytes) => {
          if (current()) onFrame(bytes);
        },
        refused: (reason, byAgent) => {
          if (!current()) return;
          if (byAgent) {
            stop("refused", reason);
            if (options.onRefused) options.onRefused(tab, reason);
          } else {
            notice(reason);
            stop("refused", reason);
          }
        },
        closed: (reason) => {
          if (!current()) return;
          if (reason) notice("connection closed: " + reason);
          dropped();
        },
      });
    }

    function hangUp() {
      generation++;
      if (ws) {
        ws.close();
        ws = null;
      }
      awaiting = null;
    }

    // The connection is gone: try again later unless there is nothing to
    // come back to.
    function dropped() {
      hangUp();
      if (tab.closed || tab.state === "refused" || tab.state === "ended" || tab.state === "lost" || retryTimer !== null) {
        return;
      }
      if (options.onDropped) options.onDropped(tab);
      // A machine known to be offline: say so and wait for it (the page
      // calls comeBackNow when it is back), trying now and then.
      const away = options.away ? options.away(tab) : "";
      if (away) {
        wasAway = true;
        setStatus("offline", away);
        retryTimer = setTimeout(connect, AWAY_RETRY_MS);
        return;
      }
      const base = BACKOFF_MS[Math.min(attempt, BACKOFF_MS.length - 1)];
      attempt++;
      setStatus("reconnecting", "attempt " + attempt);
      retryTimer = setTimeout(connect, base + Math.random() * base / 4);
    }
    // The page learnt that the machine went away or came back.
    tab.machineChanged = () => {
      const away = options.away ? options.away(tab) : "";
      if (tab.state === "reconnecting" && away) {
        wasAway = true;
        setStatus("offline", away);
      } else if (tab.state === "offline" && away) {
        setStatus("offline", away);  // the time since it was last seen
      } else if (tab.state === "offline" && retryTimer !== null) {
        connect();
      }
    };

    function openPayload() {
      const payload = { cols: term.cols, rows: term.rows };
      if (open.name !== undefined) payload.name = open.name;
      return payload;
    }

    // The agent proved the secret: resume the session, or open one.
    function onSealed() {
      if (tab.sessionId !== 0) {
        awaiting = "attach";
        send("attach", { sessionId: tab.sessionId, lastSeqAcked: tracker.lastSeq });
      } else {
        awaiting = "open";
        send(open.type, openPayload());
      }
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
        case "sessionOpened":
          if (awaiting === "open") {
            stats.openedAt = performance.now();
            tracker.reset(payload.sessionId >>> 0);
            setSession(payload.sessionId >>> 0);
            // A tmux session made here is attached, not made again, when
            // this terminal starts over.
            if (open.type === "tmuxCreate") open = tab.open = { type: "tmuxAttach", name: open.name };
          } else {
            // The window may have changed size while the page was away.
            send("resize", { sessionId: tab.sessionId, cols: term.cols, rows: term.rows });
          }
          awaiting = null;
          attempt = 0;
          wasAway = false;
          setStatus("connected");
          break;
        case "exit":
          if ((payload.sessionId >>> 0) !== tab.sessionId) break;
          notice("exited with code " + payload.code);
          setStatus("ended", "exit code " + payload.code);
          setSession(0);
          tracker.reset(0);
          hangUp();
          break;
        case "error":
          if (awaiting !== null) {
            // The session to resume has ended or was never there, or the
            // agent could not open one.
            const restarted = awaiting === "attach" && wasAway;
            awaiting = null;
            setSession(0);
            tracker.reset(0);
            if (restarted) notice("the shell ended when the machine restarted");
            setStatus("lost", restarted ? "the shell ended when the machine restarted" : payload.message || "error");
            hangUp();
          }
          break;
      }
    }

    function onFrame(buffer) {
      const started = performance.now();
      stats.lastFrameAt = started;
      const frame = P.decodeOutput(buffer);
      if (frame !== null) {
        const verdict = tracker.accept(frame);
        if (verdict.action === "drop") stats.dropped++;
        if (verdict.action === "show") {
          stats.frames++;
          stats.bytes += frame.data.length;
          if (verdict.missing > 0) {
            // Only when more was missed than the agent keeps for replay.
            stats.missing += verdict.missing;
            notice(verdict.missing + " output chunks were lost while disconnected");
          }
          render(frame.data);
        }
      }
      stats.frameMs += performance.now() - started;
    }

    // Ends the connection for good with the given state ("refused": the
    // secret or the sign-in was not accepted).
    function stop(name, detail) {
      clearTimeout(retryTimer);
      retryTimer = null;
      hangUp();
      setStatus(name, detail);
    }

    // Starts (or starts over) with the current secret.
    tab.start = () => {
      attempt = 0;
      setStatus("connecting");
      connect();
    };
    tab.stop = stop;
    tab.lastSeq = () => tracker.lastSeq;
    // A new session in place of one that ended or was lost.
    tab.newSession = () => {
      setSession(0);
      tracker.reset(0);
      term.reset();
      if (ws && ws.isSealed() && tab.state === "connected") {
        awaiting = "open";
        send(open.type, openPayload());
      } else {
        tab.start();
      }
    };
    // A connection that has gone quiet may be dead without any close: ping
    // it, and give it up when even the pong does not come.
    tab.tick = () => {
      if (!ws) return;
      const quiet = Date.now() - lastHeard;
      if (quiet > DEAD_AFTER_MS) dropped();
      else if (quiet > PING_EVERY_MS) send("ping");
    };
    // Back from sleep or offline: do not wait out the backoff.
    tab.comeBackNow = () => {
      if ((tab.state === "reconnecting" || tab.state === "offline") && retryTimer !== null) connect();
    };
    tab.close = () => {
      tab.closed = true;
      stop("closed");
      term.dispose();
      element.remove();
    };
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
      if (tab.state === "connected") send("resize", { sessionId: tab.sessionId, cols: size.cols, rows: size.rows });
    });
    return tab;
  }

  // ---- The terminals of the page; one is shown.
  const tabs = [];
  let active = null;
  let drawTabs = () => {};  // the hub's tab bar

  function showStatus() {
    const name = active ? active.state : "idle";
    const detail = active ? active.detail : "";
    statusEl.dataset.state = name;
    statusEl.textContent = detail ? name + ": " + detail : name;
    newSessionButton.hidden = !(active && (name === "ended" || name === "lost"));
  }

  function activate(tab) {
    active = tab;
    for (const other of tabs) other.element.hidden = other !== tab;
    if (tab) {
      tab.fit.fit();
      tab.term.focus();
    }
    showStatus();
    drawTabs();
  }

  setInterval(() => {
    for (const tab of tabs) tab.tick();
  }, PING_EVERY_MS / 2);
  function comeBackNow() {
    for (const tab of tabs) tab.comeBackNow();
  }
  window.addEventListener("online", comeBackNow);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") comeBackNow();
  });

  // ---- Input: the emulator's own keys go to its terminal; the key bar's
  // to the one shown.
  let ctrlArmed = false;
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
  let fitTimer = null;
  function refit() {
    clearTimeout(fitTimer);
    fitTimer = setTimeout(() => active && active.fit.fit(), 100);
  }
  window.addEventListener("resize", refit);
  // The page fills what is visible of the window, so that a phone's
  // on-screen keyboard never covers the key bar or the prompt, also in
  // browsers that do not shrink the layout for it.
  if (window.visualViewport) {
    const visible = window.visualViewport;
    const follow = () => {
      document.body.style.height = visible.height + "px";
      document.body.style.transform = visible.offsetTop > 0 ? "translateY(" + visible.offsetTop + "px)" : "";
      refit();
    };
    visible.addEventListener("resize", follow);
    visible.addEventListener("scroll", follow);
    follow();
  }

  function arrow(letter) {
    return (active && active.term.modes.applicationCursorKeysMode ? "\x1bO" : "\x1b[") + letter;
  }
  const keys = {
    esc: () => "\x1b",
    tab: () => "\t",
    tilde: () => "~",
    pipe: () => "|",
    dash: () => "-",
    enter: () => "\r",
    ctrlc: () => "\x03",
    pageup: () => "\x1b[5~",
    pagedown: () => "\x1b[6~",
    up: () => arrow("A"),
    down: () => arrow("B"),
    right: () => arrow("C"),
    left: () => arrow("D"),
  };
  // Keep the focus (and a phone's keyboard) on the terminal.
  keyBar.addEventListener("mousedown", (event) => event.preventDefault());
  keyBar.addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (!button || !active) return;
    const key = button.dataset.key;
    if (key === "ctrl") setCtrl(!ctrlArmed);
    else if (keys[key]) {
      let data = keys[key]();
      if (ctrlArmed) {
        data = withCtrl(data);
        setCtrl(false);
      }
      active.sendBytes(encoder.encode(data));
    }
    active.term.focus();
  });
  newSessionButton.addEventListener("click", () => {
    if (!active) return;
    active.newSession();
    active.term.focus();  // the button hides: the keys go to the terminal
  });

  // For the page's tests and for looking at it from the developer tools:
  // the terminal shown, and in the hub's page all of them.
  window.tarnwick = {
    get term() {
      return active && active.term;
    },
    get stats() {
      return active && active.stats;
    },
    state: () => (active ? active.state : "idle"),
    sessionId: () => (active ? active.sessionId : 0),
    lastSeq: () => (active ? active.lastSeq() : 0),
    renderIdle: () => !active || active.renderIdle(),
    // Which suite seals: "webcrypto", or "noble" where the page has no
    // crypto.subtle.
    suite: SUITE.name,
    tabs: () => tabs.map((t) => ({ machineId: t.machineId, name: t.open.name || "", state: t.state, sessionId: t.sessionId })),
  };

  if (HUB) startHub();
  else startAgent();

  // ---- Served by the agent: one terminal on it. The secret comes from the
  // fragment (which the browser never sends to the server), or from this
  // tab's earlier visit, or is typed. One from the fragment is kept in the
  // tab's session storage, so that a reload comes back; one typed into the
  // page stays in memory only (the agent printed no URL with it, so it is
  // not written anywhere by the page either).
  function startAgent() {
    const pairForm = $("pair");
    const pairInput = $("pair-secret");
    const pairError = $("pair-error");
    const stored = sessionStorage.getItem(SESSION_KEY);
    const tab = createTab({
      url: "/",
      secret: null,
      // A reload resumes the tab's session with everything still buffered.
      sessionId: stored !== null && /^[0-9]+$/.test(stored) ? Number(stored) >>> 0 : 0,
      onChange: (t) => {
        if (t === active) showStatus();
        if (t.state === "connected") t.term.focus();
      },
      onSession: (t) => {
        if (t.sessionId !== 0) sessionStorage.setItem(SESSION_KEY, String(t.sessionId));
        else sessionStorage.removeItem(SESSION_KEY);
      },
      onRefused: (t, reason) => {
        sessionStorage.removeItem(SECRET_KEY);
        t.secret = null;
        pairError.textContent = "The agent refused the secret: " + reason;
        showPairForm(true);
      },
    });
    tabs.push(tab);
    activate(tab);

    function showPairForm(shown) {
      pairForm.hidden = !shown;
      tab.fit.fit();
      if (shown) pairInput.focus();
    }
    function start(text, remember) {
      const parsed = P.parseSecret(text);
      if (parsed.error) {
        pairError.textContent = parsed.error;
        showPairForm(true);
        tab.stop("idle", "no secret");
        return;
      }
      tab.secret = parsed.secret;
      if (remember) sessionStorage.setItem(SECRET_KEY, P.secretToText(parsed.secret));
      else sessionStorage.removeItem(SECRET_KEY);
      showPairForm(false);
      pairError.textContent = "";
      tab.start();
    }
    pairForm.addEventListener("submit", (event) => {
      event.preventDefault();
      start(pairInput.value, false);
      pairInput.value = "";
    });

    if (/(?:^#|&)s=/.test(location.hash)) {
      const fromURL = location.hash;
      // Out of the address bar, the history and any screenshot.
      history.replaceState(null, "", location.pathname + location.search);
      start(fromURL, true);
    } else if (sessionStorage.getItem(SECRET_KEY)) {
      start(sessionStorage.getItem(SECRET_KEY), true);
    } else {
      tab.stop("idle", "no secret");
      showPairForm(true);
    }
  }

  // ---- Served by the hub: sign in, the machines, terminals on them.
  function startHub() {
    document.body.classList.add("hub");
    $("hub-actions").hidden = false;
    let machines = [];  // with their pairing secrets: in memory only
    let view = "";
    let signedIn = false;

    async function api(method, path, body) {
      const options = { method: method, credentials: "same-origin", headers: {}, cache: "no-store" };
      if (body !== undefined) {
        options.headers["Content-Type"] = "application/json";
        options.body = JSON.stringify(body);
      }
      let res;
      try {
        res = await fetch(path, options);
      } catch (e) {
        return { status: 0, data: {} };
      }
      let data = {};
      try {
        data = await res.json();
      } catch (e) {}
      return { status: res.status, data: data };
    }
    function failure(reply) {
      if (reply.status === 0) return "The hub cannot be reached. Try again.";
      if (reply.status === 429) return "Too many attempts. Wait a while and try again.";
      return (reply.data && reply.data.error) || "The hub answered " + reply.status + ".";
    }

    // Which panel shows: "sign-in", "machines", "tmux" or "terminal".
    function show(name) {
      view = name;
      document.body.dataset.view = name;
      $("sign-in").hidden = name !== "sign-in";
      $("machines").hidden = name !== "machines";
      $("tmux").hidden = name !== "tmux";
      $("show-machines").hidden = !signedIn || name === "machines";
      $("sign-out").hidden = !signedIn;
      $("signed-in-as").hidden = !signedIn;
      if (name === "terminal" && active) activate(active);
      if (name === "sign-in") $("username").focus();
    }

    drawTabs = () => {
      const bar = $("tabs");
      bar.hidden = tabs.length === 0;
      bar.replaceChildren();
      for (const tab of tabs) {
        const item = document.createElement("span");
        item.className = "tab";
        item.dataset.state = tab.state;
        if (tab === active && view === "terminal") item.classList.add("active");
        const label = document.createElement("button");
        label.type = "button";
        label.className = "label";
        label.textContent = tab.label;
        label.addEventListener("click", () => {
          show("terminal");
          activate(tab);
        });
        const close = document.createElement("button");
        close.type = "button";
        close.className = "close";
        close.textContent = "\u00d7";
        close.setAttribute("aria-label", "close " + tab.label);
        close.addEventListener("click", () => closeTab(tab));
        item.append(label, close);
        bar.append(item);
      }
    };
    function saveTabs() {
      const kept = tabs
        .filter((t) => t.sessionId !== 0)
        .map((t) => ({ machineId: t.machineId, sessionId: t.sessionId, name: t.open.name || "" }));
      sessionStorage.setItem(TABS_KEY, JSON.stringify(kept));
    }

    function machineByID(id) {
      return machines.find((m) => m.id === id);
    }

    // A terminal on a machine: a new shell, or a tmux session to attach or
    // make, or a session of this tab's earlier visit to resume.
    function openTab(machine, open, sessionId) {
      const parsed = P.parseSecret(machine.pairingSecret || "");
      if (parsed.error) {
        $("machines-message").textContent = machine.name + ": " + parsed.error;
        return null;
      }
      // Shown first: the emulator measures its cells when it opens.
      show("terminal");
      const tab = createTab({
        url: "/client/ws/" + encodeURIComponent(machine.id),
        secret: parsed.secret,
        open: open,
        sessionId: sessionId || 0,
        onChange: (t) => {
          if (t === active) showStatus();
          drawTabs();
        },
        onSession: saveTabs,
        onDropped: checkSignedIn,
        away: (t) => {
          const m = machineByID(t.machineId);
          return m && !m.online ? m.name + " is offline (" + lastSeen(m) + ")" : "";
        },
      });
      tab.machineId = machine.id;
      tab.label = machine.name + (open.name ? " \u00b7 " + open.name : "");
      tabs.push(tab);
      activate(tab);
      tab.start();
      return tab;
    }

    function closeTab(tab) {
      const index = tabs.indexOf(tab);
      if (index < 0) return;
      tabs.splice(index, 1);
      tab.close();
      saveTabs();
      if (active === tab) active = null;
      if (tabs.length === 0) {
        show("machines");
        showStatus();
        drawTabs();
      } else {
        activate(tabs[Math.min(index, tabs.length - 1)]);
      }
    }

    // Opens what a notification or a link names: the terminal already
    // showing that machine (and tmux session), else a new one.
    function openTarget(machineId, sessionName) {
      const machine = machineByID(machineId);
      if (!machine) return;
      const found = tabs.find((t) => t.machineId === machineId && (!sessionName || t.open.name === sessionName));
      if (found) {
        show("terminal");
        activate(found);
        return;
      }
      openTab(machine, sessionName ? { type: "tmuxAttach", name: sessionName } : { type: "openSession" });
    }

    // A dropped terminal may have been refused because the sign-in ended:
    // then every terminal stops and the sign-in form shows.
    let checking = null;
    function checkSignedIn() {
      if (checking) return;
      checking = api("GET", "/api/account").then((reply) => {
        checking = null;
        if (reply.status === 401) signedOut("signed out");
      });
    }
    function signedOut(reason) {
      signedIn = false;
      machines = [];
      drawnMachines = "";
      for (const tab of tabs) tab.stop("refused", reason);
      show("sign-in");
    }

    function lastSeen(machine) {
      const seenAt = Date.parse(machine.lastSeenAt || "");
      return Number.isNaN(seenAt) ? "never seen" : "last seen " + P.timeAgo((Date.now() - seenAt) / 1000);
    }
    let drawnMachines = "";
    setInterval(() => {
      if (!signedIn || document.visibilityState !== "visible") return;
      if (view === "machines" || tabs.some((t) => t.state === "reconnecting" || t.state === "offline")) loadMachines();
    }, MACHINES_EVERY_MS);

    async function loadMachines() {
      const reply = await api("GET", "/machines");
      if (reply.status === 401) {
        signedOut("signed out");
        return false;
      }
      if (reply.status !== 200) {
        $("machines-message").textContent = failure(reply);
        return false;
      }
      signedIn = true;
      machines = reply.data.machines || [];
      for (const tab of tabs) tab.machineChanged();
      // Drawn again only when something shown changed (a tap on a row
      // that is being replaced would be lost).
      const shown = JSON.stringify(machines.map((m) => [m.id, m.name, m.os, m.hostHint, m.online, lastSeen(m)]));
      if (shown === drawnMachines) return true;
      drawnMachines = shown;
      $("machines-message").textContent = machines.length === 0 ? "No machines yet: add one on the hub's account page." : "";
      const list = $("machine-list");
      list.replaceChildren();
      for (const machine of machines) {
        const row = $("machine-row").content.firstElementChild.cloneNode(true);
        row.dataset.id = machine.id;
        row.querySelector(".state").classList.toggle("online", machine.online);
        row.querySelector(".state").title = machine.online ? "online" : "offline";
        row.querySelector(".name").textContent = machine.name;
        const seen = machine.online ? "online" : "offline (" + lastSeen(machine) + ")";
        row.querySelector(".details").textContent = [machine.os, machine.hostHint, seen].filter(Boolean).join(" \u00b7 ");
        // An offline machine's buttons say so; its terminal waits for it.
        row.classList.toggle("offline", !machine.online);
        if (!machine.online) {
          row.querySelector(".open").textContent = "terminal (offline)";
          row.querySelector(".tmux").textContent = "tmux (offline)";
          row.querySelector(".tmux").disabled = true;
        }
        row.querySelector(".open").addEventListener("click", () => openTab(machine, { type: "openSession" }));
        row.querySelector(".tmux").addEventListener("click", () => showTmux(machine));
        list.append(row);
      }
      return true;
    }

    // After sign-in (or on a load while signed in): the machines, then the
    // terminals this browser tab had open, then what the address names.
    async function enter() {
      if (!(await loadMachines())) return;
      // Whose terminals these are: another site may have signed this
      // browser in to an account of its own.
      const account = await api("GET", "/api/account");
      $("signed-in-as").textContent = account.status === 200 ? "signed in as " + account.data.username : "";
      $("signed-in-as").hidden = !signedIn;
      // Terminals stopped by the sign-out come back to their sessions.
      for (const tab of tabs) {
        const machine = machineByID(tab.machineId);
        if (tab.state !== "refused" || !machine) continue;
        const parsed = P.parseSecret(machine.pairingSecret || "");
        if (parsed.error) continue;
        tab.secret = parsed.secret;
        tab.start();
      }
      let saved = [];
      try {
        saved = JSON.parse(sessionStorage.getItem(TABS_KEY) || "[]");
      } catch (e) {}
      for (const entry of Array.isArray(saved) ? saved : []) {
        const machine = machineByID(entry.machineId);
        if (!machine || !Number.isInteger(entry.sessionId)) continue;
        if (tabs.some((t) => t.machineId === entry.machineId && t.sessionId === entry.sessionId)) continue;
        const name = typeof entry.name === "string" && entry.name !== "" ? entry.name : undefined;
        openTab(machine, name ? { type: "tmuxAttach", name: name } : { type: "openSession" }, entry.sessionId >>> 0);
      }
      const target = new URLSearchParams(location.hash.slice(1));
      if (target.get("machine")) {
        history.replaceState(null, "", location.pathname);
        openTarget(target.get("machine"), target.get("tmux") || "");
      }
      if (tabs.length === 0) {
        show("machines");
      } else if (view !== "terminal") {
        show("terminal");
        activate(active || tabs[0]);
      }
      await updatePushButton();
    }

    $("sign-in").addEventListener("submit", async (event) => {
      event.preventDefault();
      const reply = await api("POST", "/api/login", { username: $("username").value, password: $("password").value });
      $("password").value = "";
      if (reply.status !== 200) {
        $("sign-in-error").textContent = failure(reply);
        return;
      }
      $("sign-in-error").textContent = "";
      await enter();
    });
    $("sign-out").addEventListener("click", async () => {
      const reply = await api("POST", "/api/logout");
      if (reply.status !== 200 && reply.status !== 401) {
        $("machines-message").textContent = failure(reply);
        return;
      }
      sessionStorage.removeItem(TABS_KEY);
      signedOut("signed out");
    });
    $("show-machines").addEventListener("click", async () => {
      show("machines");
      drawTabs();
      await loadMachines();
    });

    // ---- tmux sessions of one machine, through a connection of their own
    // that asks one thing and ends.
    let tmuxMachine = null;
    function tmuxRequest(machine, type, payload) {
      const parsed = P.parseSecret(machine.pairingSecret || "");
      return new Promise((resolve) => {
        if (parsed.error) {
          resolve({ error: parsed.error });
          return;
        }
        let finished = false;
        const timer = setTimeout(() => finish({ error: "no answer from the machine" }), 15000);
        function finish(result) {
          if (finished) return;
          finished = true;
          clearTimeout(timer);
          connection.close();
          resolve(result);
        }
        const connection = sealedSocket("/client/ws/" + encodeURIComponent(machine.id), parsed.secret, {
          ready: () => connection.send(JSON.stringify(payload === undefined ? { type: type } : { type: type, payload: payload })),
          text: (text) => {
            let message;
            try {
              message = JSON.parse(text);
            } catch (e) {
              return;
            }
            const body = message.payload || {};
            if (message.type === "tmuxSessions") finish({ list: body });
            else if (message.type === "error") finish({ error: body.message || "error" });
          },
          binary: () => {},
          refused: (reason, byAgent) => finish({ error: byAgent ? "the machine refused: " + reason : reason }),
          closed: (reason) => finish({ error: reason ? "connection closed: " + reason : "the machine cannot be reached" }),
        });
      });
    }

    function drawTmux(list) {
      const rows = $("tmux-list");
      rows.replaceChildren();
      if (!list.available) {
        $("tmux-message").textContent = list.message || "tmux is not available on this machine";
        return;
      }
      const sessions = list.sessions || [];
      $("tmux-message").textContent = sessions.length === 0 ? "No tmux sessions." : "";
      for (const session of sessions) {
        const row = $("tmux-row").content.firstElementChild.cloneNode(true);
        row.dataset.name = session.name;
        row.querySelector(".name").textContent = session.name;
        row.querySelector(".details").textContent =
          session.windows + (session.windows === 1 ? " window" : " windows") + (session.attached > 0 ? " \u00b7 attached" : "");
        row.querySelector(".attach").addEventListener("click", () =>
          openTab(tmuxMachine, { type: "tmuxAttach", name: session.name }));
        row.querySelector(".rename").addEventListener("click", async () => {
          const name = window.prompt("New name", session.name);
          if (!name || name === session.name) return;
          await tmuxChange("tmuxRename", { oldName: session.name, newName: name });
        });
        row.querySelector(".kill").addEventListener("click", async () => {
          if (!window.confirm("Kill the tmux session " + session.name + " and everything running in it?")) return;
          await tmuxChange("tmuxKill", { name: session.name });
        });
        rows.append(row);
      }
    }
    async function tmuxChange(type, payload) {
      const machine = tmuxMachine;
      $("tmux-message").textContent = "\u2026";
      const result = await tmuxRequest(machine, type, payload);
      if (machine !== tmuxMachine) return;
      if (result.error) {
        $("tmux-message").textContent = result.error;
        return;
      }
      drawTmux(result.list);
    }
    async function showTmux(machine) {
      tmuxMachine = machine;
      $("tmux-machine").textContent = machine.name;
      $("tmux-list").replaceChildren();
      show("tmux");
      drawTabs();
      await tmuxChange("tmuxList");
    }
    $("tmux-create").addEventListener("submit", (event) => {
      event.preventDefault();
      const name = $("tmux-name").value.trim();
      if (!name || !tmuxMachine) return;
      $("tmux-name").value = "";
      openTab(tmuxMachine, { type: "tmuxCreate", name: name });
    });
    $("tmux-close").addEventListener("click", () => {
      show("machines");
      drawTabs();
    });

    // ---- Installable, with bell notifications through Web Push.
    let registration = null;
    const pushButton = $("push-toggle");
    async function currentSubscription() {
      if (!registration || !registration.pushManager) return null;
      try {
        return await registration.pushManager.getSubscription();
      } catch (e) {
        return null;
      }
    }
    async function updatePushButton() {
      if (!registration || !("PushManager" in window) || !signedIn) {
        pushButton.hidden = true;
        return;
      }
      const subscription = await currentSubscription();
      pushButton.hidden = false;
      pushButton.setAttribute("aria-pressed", String(subscription !== null));
      pushButton.textContent = subscription ? "bell alerts: on" : "bell alerts: off";
    }
    function keyBytes(text) {
      return P.base64ToBytes(text);
    }
    async function togglePush() {
      const subscription = await currentSubscription();
      if (subscription) {
        await api("DELETE", "/api/push/subscriptions", { endpoint: subscription.endpoint });
        await subscription.unsubscribe();
        await updatePushButton();
        return;
      }
      const permission = await Notification.requestPermission();
      if (permission !== "granted") {
        $("machines-message").textContent = "Notifications are blocked for this page.";
        return;
      }
      const key = await api("GET", "/api/push/key");
      const applicationServerKey = key.status === 200 ? keyBytes(key.data.publicKey || "") : null;
      if (!applicationServerKey) {
        $("machines-message").textContent = failure(key);
        return;
      }
      let created;
      try {
        created = await registration.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: applicationServerKey });
      } catch (e) {
        $("machines-message").textContent = "The browser could not subscribe: " + e.message;
        return;
      }
      const reply = await api("POST", "/api/push/subscriptions", created.toJSON());
      if (reply.status !== 201) {
        await created.unsubscribe();
        $("machines-message").textContent = failure(reply);
      }
      await updatePushButton();
    }
    pushButton.addEventListener("click", togglePush);

    const manifest = document.createElement("link");
    manifest.rel = "manifest";
    manifest.href = "/manifest.webmanifest";
    document.head.append(manifest);
    if ("serviceWorker" in navigator) {
      navigator.serviceWorker
        .register("/sw.js", { scope: "/" })
        .then((r) => {
          registration = r;
          return updatePushButton();
        })
        .catch(() => {});
      // A tapped bell notification names a machine and its session.
      navigator.serviceWorker.addEventListener("message", (event) => {
        const data = event.data || {};
        if (data.type === "open" && typeof data.machineId === "string") {
          openTarget(data.machineId, typeof data.sessionName === "string" ? data.sessionName : "");
        }
      });
    }

    window.tarnwick.activate = (index) => {
      show("terminal");
      activate(tabs[index]);
    };
    show("");
    enter();
  }
})();
