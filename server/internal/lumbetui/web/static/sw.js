// Lumbet's service worker: keeps this build's shell in a cache so the app
// opens at once and offline, never caches a hub call, and shows the Web
// Push notifications the hub sends. Written by hand: a precache that
// revisions files by itself would fight the "?v=" build in every URL.
"use strict";
const V = "__BUILD__";
const CACHE = "kestiva-lumbet-v" + V;
const SHELL = [
  "./", "./index.html",
  "./app.js?v=" + V, "./crypto.js?v=" + V, "./e2e.js?v=" + V, "./hub.js?v=" + V, "./pairlink.js?v=" + V,
  "./scan.js?v=" + V, "./store.js?v=" + V, "./render.js?v=" + V, "./styles.css?v=" + V,
  // The core the screens share, and the screens of the first paint.
  "./ahead.js?v=" + V, "./bodyparts.js?v=" + V, "./core.js?v=" + V, "./local.js?v=" + V, "./mail.js?v=" + V,
  "./push.js?v=" + V, "./rows.js?v=" + V, "./sync.js?v=" + V, "./widgets.js?v=" + V,
  "./gestures.js?v=" + V, "./joins.js?v=" + V, "./list.js?v=" + V, "./menu.js?v=" + V, "./pair.js?v=" + V,
  "./reader.js?v=" + V, "./search.js?v=" + V,
  // The screens app.js loads when first needed.
  "./actions.js?v=" + V, "./assistant.js?v=" + V, "./calendar.js?v=" + V, "./compose.js?v=" + V,
  "./edition.js?v=" + V, "./viewer.js?v=" + V, "./perf.js?v=" + V,
  "./manifest.webmanifest", "./icon.svg",
  "./fonts/hanken-grotesk-latin.woff2", "./fonts/hanken-grotesk-latin-ext.woff2",
  "./vendor/noble-curves.js", "./vendor/noble-hashes-hkdf.js", "./vendor/noble-hashes-sha256.js",
  "./vendor/noble-hashes-crypto.js",
];
const API = /\/lumbet\/(rpc|snapshot|commands?|result)(\/|$)/;

self.addEventListener("install", (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    await cache.addAll(SHELL.map((u) => new Request(u, { cache: "reload" })));
    await self.skipWaiting();
  })());
});

self.addEventListener("activate", (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) if (name !== CACHE) await caches.delete(name);
    await self.clients.claim();
  })());
});

function scopeURL() {
  return new URL(self.registration.scope);
}
function goodAnswer(res) {
  return res && res.ok && res.type === "basic" && !res.redirected;
}
function thisBuild(url) {
  const v = url.searchParams.get("v");
  return v === null || v === V;
}

async function shellNavigation(event) {
  const cache = await caches.open(CACHE);
  const cached = (await cache.match("./index.html")) || (await cache.match("./"));
  const refresh = fetch(event.request.url, { cache: "no-store", credentials: "same-origin" }).then(async (res) => {
    if (!goodAnswer(res)) return res;
    const text = await res.clone().text();
    // A newer build's page waits for its own worker and cache.
    if (text.includes("app.js?v=" + V)) await cache.put("./index.html", res.clone());
    return res;
  });
  if (cached) {
    event.waitUntil(refresh.catch(() => {}));
    return cached;
  }
  try {
    return await refresh;
  } catch (e) {
    const fallback = (await cache.match("./index.html")) || (await cache.match("./"));
    if (fallback) return fallback;
    throw e;
  }
}

async function otherNavigation(event) {
  try {
    return await fetch(event.request);
  } catch (e) {
    const cache = await caches.open(CACHE);
    const fallback = (await cache.match("./index.html")) || (await cache.match("./"));
    if (fallback) return fallback;
    throw e;
  }
}

async function immutable(event, url) {
  const cache = await caches.open(CACHE);
  const hit = await cache.match(event.request);
  if (hit) return hit;
  const res = await fetch(event.request);
  if (goodAnswer(res) && thisBuild(url)) await cache.put(event.request, res.clone());
  return res;
}

async function staleWhileRevalidate(event) {
  const cache = await caches.open(CACHE);
  const hit = await cache.match(event.request);
  const refresh = fetch(event.request).then(async (res) => {
    if (goodAnswer(res)) await cache.put(event.request, res.clone());
    return res;
  });
  if (hit) {
    event.waitUntil(refresh.catch(() => {}));
    return hit;
  }
  return refresh;
}

self.addEventListener("fetch", (event) => {
  const req = event.request;
  if (req.method !== "GET") return;
  const url = new URL(req.url);
  if (url.origin !== self.location.origin) return;
  if (!url.pathname.includes("/lumbet/") || API.test(url.pathname)) return;
  if (req.mode === "navigate") {
    const shell = url.pathname.endsWith("/") || url.pathname.endsWith("/index.html");
    event.respondWith(shell ? shellNavigation(event) : otherNavigation(event));
    return;
  }
  if (url.searchParams.has("v") || url.pathname.includes("/vendor/")) {
    event.respondWith(immutable(event, url));
    return;
  }
  event.respondWith(staleWhileRevalidate(event));
});

self.addEventListener("push", (event) => {
  let p = {};
  try {
    p = event.data ? event.data.json() : {};
  } catch (e) {
    p = {};
  }
  if (!p || typeof p !== "object") p = {};
  const str = (v) => (typeof v === "string" ? v : "");
  const tag = str(p.tag) || "kestiva";
  const join = tag.startsWith("join:") ? tag.slice(5) || "*" : "";
  const data = { id: str(p.id), acct: str(p.acct), mid: str(p.mid), from: str(p.from), subj: str(p.subj), join };
  event.waitUntil(self.registration.showNotification(str(p.title) || "Kestiva Lumbet", {
    body: str(p.body) || "You have new important email.",
    tag,
    renotify: true,
    icon: "./icon-192.png",
    badge: "./icon-192.png",
    data,
  }));
});

self.addEventListener("notificationclick", (event) => {
  event.notification.close();
  const d = event.notification.data || {};
  const scope = scopeURL();
  let target = scope.href;
  let message = null;
  if (d.join) {
    target = scope.href + "#join=" + encodeURIComponent(d.join);
    message = { type: "open-join", requestId: d.join };
  } else if (d.id) {
    const parts = ["open=" + encodeURIComponent(d.id)];
    for (const k of ["acct", "mid", "from", "subj"]) if (d[k]) parts.push(k + "=" + encodeURIComponent(d[k]));
    target = scope.href + "#" + parts.join("&");
    message = { type: "open-mail", mail: d };
  }
  event.waitUntil((async () => {
    const all = await self.clients.matchAll({ type: "window", includeUncontrolled: true });
    const open = all.find((c) => c.url.startsWith(scope.href));
    if (open) {
      try {
        await open.focus();
      } catch (e) {
        // Focus may be refused; the message still opens the mail.
      }
      if (message) open.postMessage(message);
      return;
    }
    await self.clients.openWindow(target);
  })());
});
