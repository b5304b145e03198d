// The terminal page's service worker (the hub's page): keeps the page's own
// files for a start without the network, and shows bell notifications.
// Only those files are ever cached: the machine list, the account API and
// the WebSocket connections go to the hub every time, untouched.
"use strict";

const CACHE = "tarnwick-page-v1";
const PAGE_FILES = ["/terminal", "/app.js", "/app.css", "/manifest.webmanifest", "/icon.svg", "/icon-192.png", "/icon-512.png"];

self.addEventListener("install", (event) => {
  event.waitUntil(
    caches.open(CACHE).then((cache) => cache.addAll(PAGE_FILES)).then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((name) => name !== CACHE).map((name) => caches.delete(name))))
      .then(() => self.clients.claim()));
});

// The page's files: from the network when it answers (and kept), else from
// the cache. Any other request is left to the browser.
self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET") return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin || url.search !== "" || !PAGE_FILES.includes(url.pathname)) return;
  event.respondWith((async () => {
    const cache = await caches.open(CACHE);
    try {
      const response = await fetch(url.pathname, { cache: "no-store", credentials: "same-origin" });
      if (response.ok && response.type === "basic") await cache.put(url.pathname, response.clone());
      return response;
    } catch (error) {
      const kept = await cache.match(url.pathname);
      if (kept) return kept;
      throw error;
    }
  })());
});

// A bell on a machine: {"machineId", "machineName", "sessionName"}.
self.addEventListener("push", (event) => {
  let bell = {};
  try {
    bell = event.data ? event.data.json() : {};
  } catch (error) {
    bell = {};
  }
  const machineId = typeof bell.machineId === "string" ? bell.machineId : "";
  const machineName = typeof bell.machineName === "string" && bell.machineName !== "" ? bell.machineName : "tarnwick";
  const sessionName = typeof bell.sessionName === "string" ? bell.sessionName : "";
  event.waitUntil(self.registration.showNotification(machineName, {
    body: sessionName ? "Bell in " + sessionName : "Bell in a terminal",
    tag: "bell:" + machineId + ":" + sessionName,
    icon: "/icon-192.png",
    data: { machineId: machineId, sessionName: sessionName },
  }));
});

// A tap opens that machine's terminal: in an open page when there is one,
// else in a new window.
self.addEventListener("notificationclick", (event) => {
  event.notification.close();
  const data = event.notification.data || {};
  const machineId = String(data.machineId || "");
  const sessionName = String(data.sessionName || "");
  event.waitUntil((async () => {
    const windows = await self.clients.matchAll({ type: "window", includeUncontrolled: true });
    for (const client of windows) {
      if (new URL(client.url).pathname !== "/terminal") continue;
      await client.focus();
      client.postMessage({ type: "open", machineId: machineId, sessionName: sessionName });
      return;
    }
    const target = new URLSearchParams({ machine: machineId });
    if (sessionName) target.set("tmux", sessionName);
    await self.clients.openWindow("/terminal#" + target.toString());
  })());
});
