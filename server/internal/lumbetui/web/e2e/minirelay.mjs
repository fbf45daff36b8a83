// A mini relay in front of a fake hub, for the browser tests: the phone
// app's files below /lumbet/ with the hub's security headers, POST /e2e/v1
// and GET /e2e/v1/config carried to the fake hub, and the change stream
// GET /relay/notify with a control that sends "changed" to every stream.
import { createHash, randomBytes, createCipheriv } from "node:crypto";
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join } from "node:path";
import { OUT, pkg } from "./harness.mjs";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".webmanifest": "application/manifest+json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

// The policy the hub sets (the C++ handler's own tests pin its rules).
function csp(html) {
  let hashes = "";
  if (html) {
    for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
      if (/src\s?=/.test(m[1].toLowerCase())) continue;
      hashes += ` 'sha256-${createHash("sha256").update(m[2]).digest("base64")}'`;
    }
  }
  return `default-src 'self'; script-src 'self'${hashes}; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; media-src 'self' blob: mediastream:; worker-src 'self'; manifest-src 'self'; frame-src 'self' blob: about:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'`;
}

// The relay's wait for a hub's answer, and how often a stream without news
// hears a comment (the shared case list names both).
export const ANSWER_WAIT_MS = 55_000;
export const HEARTBEAT_MS = 10_000;

// A ticket's expiry: a time, or a function that gives it as the relay reads
// the ticket (a life that starts when the stream comes, not when the test
// made it: a loaded machine can take longer than a short life to connect).
function ticketExpiry(hub, t) {
  if (!t || !hub.tickets) return null;
  if (hub.tickets instanceof Map) {
    const e = hub.tickets.has(t) ? hub.tickets.get(t) : null;
    return typeof e === "function" ? e() : e;
  }
  return hub.tickets.has(t) ? Infinity : null;
}

export async function miniRelay(hub, { assets = join(OUT, "assets"), answerWaitMs = ANSWER_WAIT_MS, heartbeatMs = HEARTBEAT_MS } = {}) {
  const streams = new Set();
  // Streams a test holds silent (as a dead way to the phone leaves them).
  const held = new Set();
  const beat = setInterval(() => {
    for (const s of streams) if (!held.has(s)) s.write(": ping\n\n");
  }, heartbeatMs).unref();
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    if (url.pathname === "/e2e/v1/config") {
      hub.configFetches++;
      res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
      return res.end(hub.config());
    }
    if (url.pathname === "/e2e/v1" && req.method === "POST") {
      if (hub.down) {
        // A slow refusal (a far relay, a loaded phone) lets later requests fail first.
        const wait = hub.downWait?.() || 0;
        if (wait) await new Promise((r) => setTimeout(r, wait));
        res.writeHead(502);
        return res.end();
      }
      const forced = hub.outer ? hub.outer(body) : null;
      if (forced) {
        res.writeHead(forced);
        return res.end();
      }
      let timer;
      const a = await Promise.race([
        hub.answer(new Uint8Array(body)),
        new Promise((r) => (timer = setTimeout(() => r(null), answerWaitMs).unref())),
      ]);
      clearTimeout(timer);
      if (!a) {
        res.writeHead(504);
        return res.end();
      }
      // The hub ran the request, but its answer is lost on the way back.
      if (hub.loseAnswer?.(a.call)) {
        res.writeHead(504);
        return res.end();
      }
      res.writeHead(a.status, { "Content-Type": "application/ks-e2e-1" });
      return res.end(a.body || "");
    }
    if (url.pathname === "/relay/notify") {
      const expires = ticketExpiry(hub, url.searchParams.get("t"));
      if (expires === null || expires <= Date.now()) {
        res.writeHead(401);
        return res.end();
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
      res.write(": open\n\n");
      streams.add(res);
      const end = Number.isFinite(expires) ? setTimeout(() => res.end(), expires - Date.now()).unref() : null;
      req.on("close", () => {
        clearTimeout(end);
        streams.delete(res);
        held.delete(res);
      });
      return;
    }
    if (url.pathname.startsWith("/lumbet/") && req.method === "GET") {
      let name = decodeURIComponent(url.pathname.slice("/lumbet/".length)) || "index.html";
      let file = join(assets, name);
      if (name.includes("..") || !existsSync(file) || statSync(file).isDirectory()) {
        name = "index.html";
        file = join(assets, name);
      }
      const v = url.searchParams.get("v");
      const html = readFileSync(join(assets, "index.html"), "utf8");
      const build = /app\.js\?v=(\d+)/.exec(html)?.[1] || "";
      const headers = { "X-Content-Type-Options": "nosniff", "Referrer-Policy": "no-referrer", "X-Frame-Options": "DENY" };
      if (v && v !== build) {
        res.writeHead(404, { ...headers, "Content-Security-Policy": csp(""), "Cache-Control": "no-store" });
        return res.end("not this build");
      }
      const bytes = readFileSync(file);
      res.writeHead(200, {
        ...headers,
        "Content-Type": TYPES[extname(name)] || "application/octet-stream",
        "Content-Security-Policy": csp(name.endsWith(".html") ? bytes.toString("utf8") : ""),
      });
      return res.end(bytes);
    }
    res.writeHead(404);
    res.end("not found");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const relay = {
    url: `http://127.0.0.1:${server.address().port}`,
    streams,
    sendChanged() {
      for (const s of streams) if (!held.has(s)) s.write("event: changed\ndata: {}\n\n");
    },
    // The streams open now say nothing more, and stay open.
    holdStreams() {
      for (const s of streams) held.add(s);
    },
    closeStreams() {
      for (const s of streams) s.end();
      streams.clear();
    },
    close: () =>
      new Promise((r) => {
        clearInterval(beat);
        for (const s of streams) s.destroy();
        server.closeAllConnections?.();
        server.close(r);
      }),
  };
  return relay;
}

// A data key sealed to a device's X25519 key, as the desktop grants it.
export async function sealToDevice(dek, devicePubHex) {
  const { x25519 } = await pkg("@noble/curves/ed25519.js");
  const { hkdf } = await pkg("@noble/hashes/hkdf.js");
  const { sha256 } = await pkg("@noble/hashes/sha2.js");
  const devicePub = Buffer.from(devicePubHex, "hex");
  const eph = x25519.utils.randomSecretKey();
  const ephPub = x25519.getPublicKey(eph);
  const shared = x25519.getSharedSecret(eph, devicePub);
  const key = hkdf(sha256, shared, new Uint8Array(32), Buffer.concat([Buffer.from("kestiva-metasync-v1|"), ephPub, devicePub]), 32);
  const nonce = randomBytes(12);
  const c = createCipheriv("aes-256-gcm", key, nonce);
  const ct = Buffer.concat([c.update(Buffer.from(dek)), c.final(), c.getAuthTag()]);
  return Buffer.concat([ephPub, nonce, ct]);
}
