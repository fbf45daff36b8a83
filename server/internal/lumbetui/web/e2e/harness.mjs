// What the phone app's tests share: the built modules, the packages of the
// build folder, the sealed channel's fixtures, and a fake hub made with
// independent implementations (@hpke/core opens requests and seals answers,
// @noble/curves signs the key configuration) whose inner routes a test
// scripts. It stands in for the hub until the real one serves the phone.
import { spawn } from "node:child_process";
import { createCipheriv, createDecipheriv, createHash, createHmac, randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { basename, join } from "node:path";
import { pathToFileURL } from "node:url";
import * as nodeTest from "node:test";

export const OUT = process.env.LUMBET_OUT || "";
export const SOURCE = process.env.KESTIVA_SOURCE_DIR || "";
if (!OUT || !SOURCE) throw new Error("set LUMBET_OUT (the phone app's build folder) and KESTIVA_SOURCE_DIR");
const require = createRequire(join(OUT, "package.json"));

// A package of the build folder (resolved there, not beside this file).
export async function pkg(name) {
  return import(pathToFileURL(require.resolve(name)).href);
}
// A built module of the app, as the browser loads it.
export async function asset(name) {
  return import(pathToFileURL(join(OUT, "assets", name)).href + "?v=200");
}
export const fixtures = JSON.parse(readFileSync(join(SOURCE, "testing/e2e_vectors/fixtures.json"), "utf8"));

export const hex = (b) => Buffer.from(b).toString("hex");
export const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));
export const b64url = (b) => Buffer.from(b).toString("base64url");
const te = new TextEncoder();
const td = new TextDecoder();
const cat = (...p) => new Uint8Array(Buffer.concat(p.map((x) => Buffer.from(x))));
const u16 = (n) => Buffer.from([(n >> 8) & 255, n & 255]);
const u32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n >>> 0);
  return b;
};
const i64 = (n) => {
  const b = Buffer.alloc(8);
  b.writeBigInt64BE(BigInt(n));
  return b;
};

function gcm(key, nonce, aad, data, open) {
  if (open) {
    const d = createDecipheriv("aes-256-gcm", key, nonce);
    d.setAAD(aad);
    d.setAuthTag(data.subarray(data.length - 16));
    return Buffer.concat([d.update(data.subarray(0, data.length - 16)), d.final()]);
  }
  const c = createCipheriv("aes-256-gcm", key, nonce);
  c.setAAD(aad);
  return Buffer.concat([c.update(data), c.final(), c.getAuthTag()]);
}
function seqNonce(base, seq) {
  const n = Buffer.from(base);
  const s = Buffer.alloc(8);
  s.writeBigUInt64BE(BigInt(seq));
  for (let i = 0; i < 8; i++) n[4 + i] ^= s[i];
  return n;
}
function hkdfExtract(salt, ikm) {
  return createHmacSha256(salt, ikm);
}
function createHmacSha256(key, data) {
  return new Uint8Array(createHmac("sha256", Buffer.from(key)).update(Buffer.from(data)).digest());
}
function hkdfExpand(prk, info, n) {
  let t = Buffer.alloc(0);
  const out = [];
  let len = 0;
  for (let i = 1; len < n; i++) {
    t = Buffer.from(createHmacSha256(prk, Buffer.concat([t, Buffer.from(info), Buffer.from([i])])));
    out.push(t);
    len += t.length;
  }
  return new Uint8Array(Buffer.concat(out).subarray(0, n));
}

// A hub with an identity key, one epoch key and scripted inner routes:
// route(method, path, query, headers, body) → {status, headers?, body?}
// (body a string, an object for JSON, or bytes). `dek`: the data key the
// phone seals its commands with. Every request the fake took is read by
// the real hub's decoders when the file's tests end (checkWire).
export async function fakeHub({ hubId = "hub-test", route, kid = 9, now = () => Date.now(), dek = null } = {}) {
  const { CipherSuite, HkdfSha256, Aes256Gcm, DhkemX25519HkdfSha256 } = await pkg("@hpke/core");
  const { ed25519 } = await pkg("@noble/curves/ed25519.js");
  const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes256Gcm() });
  const seed = randomBytes(32);
  const ik = ed25519.getPublicKey(seed);
  let epoch = await suite.kem.generateKeyPair();
  let epochPub = new Uint8Array(await suite.kem.serializePublicKey(epoch.publicKey));
  const hub = {
    hubId,
    kid,
    pin: b64url(ik),
    seed,
    ik,
    calls: [],
    dek,
    configFetches: 0,
    outer: null, // a test may answer the outer POST itself: (bytes) => status or null
    config(overrides = {}) {
      const t = Math.floor(now() / 1000);
      const cfg = { v: 1, hubId, ik: b64url(ik), keys: [{ kid, pub: b64url(epochPub), notAfter: t + 86400 }], time: t, ...overrides };
      const idb = te.encode(cfg.hubId);
      const parts = [te.encode("ks-e2e-1 config"), Buffer.from([cfg.v]), u16(idb.length), idb, Buffer.from(cfg.ik, "base64url"), u16(cfg.keys.length)];
      for (const k of cfg.keys) parts.push(u32(k.kid), Buffer.from(k.pub, "base64url"), i64(k.notAfter));
      parts.push(i64(cfg.time), Buffer.from([0]));
      cfg.sig = b64url(ed25519.sign(cat(...parts), seed));
      return JSON.stringify(cfg);
    },
    async rotateEpoch() {
      epoch = await suite.kem.generateKeyPair();
      epochPub = new Uint8Array(await suite.kem.serializePublicKey(epoch.publicKey));
    },
    // Opens one sealed request and answers it sealed.
    async answer(bytes) {
      const b = Buffer.from(bytes);
      if (b[0] !== 1) return { status: 400 };
      if (b.readUInt32BE(1) !== kid) return { status: 421 };
      const enc = b.subarray(5, 37);
      const info = cat(te.encode("ks-e2e-1 req"), u16(te.encode(hubId).length), te.encode(hubId), u32(kid));
      const r = await suite.createRecipientContext({ recipientKey: epoch.privateKey, enc, info });
      const chunks = [];
      let at = 37;
      while (at < b.length) {
        const n = b.readUInt32BE(at);
        at += 4;
        const last = at + n === b.length;
        chunks.push(Buffer.from(await r.open(b.subarray(at, at + n), new Uint8Array([last ? 1 : 0]))));
        at += n;
      }
      const plain = Buffer.concat(chunks);
      const hl = plain.readUInt32BE(0);
      const headText = plain.subarray(4, 4 + hl).toString("utf8");
      const head = JSON.parse(headText);
      const reqBody = plain.subarray(4 + hl);
      const call = { method: head.m, path: head.p, query: head.q || "", headers: head.h || {}, ts: head.ts, body: reqBody.toString("utf8"), headText };
      hub.calls.push(call);
      let out = await route(call);
      out = out || { status: 404, body: "not found" };
      call.status = out.status;
      let body = out.body ?? "";
      const headers = { ...(out.headers || {}) };
      if (typeof body === "object" && !(body instanceof Uint8Array)) {
        body = JSON.stringify(body);
        headers["Content-Type"] = ["application/json"];
      }
      const rbody = typeof body === "string" ? Buffer.from(body) : Buffer.from(body);
      const secret = new Uint8Array(await r.export(te.encode("ks-e2e-1 resp"), 32));
      const nonce = randomBytes(32);
      const prk = hkdfExtract(cat(enc, nonce), secret);
      const key = hkdfExpand(prk, te.encode("key"), 32);
      const base = hkdfExpand(prk, te.encode("nonce"), 12);
      const rhead = Buffer.from(JSON.stringify({ s: out.status, h: headers }));
      const innerResp = Buffer.concat([u32(rhead.length), rhead, rbody]);
      const parts = [Buffer.from([1]), nonce];
      let off = 0;
      let seq = 0;
      do {
        const n = Math.min(65536, innerResp.length - off);
        const last = off + n === innerResp.length;
        const ct = gcm(key, seqNonce(base, seq++), Buffer.from([last ? 1 : 0]), innerResp.subarray(off, off + n), false);
        parts.push(u32(ct.length), ct);
        off += n;
      } while (off < innerResp.length);
      return { status: 200, body: Buffer.concat(parts), call };
    },
    // A fetch for the app's sealed client.
    fetch: async (url, init = {}) => {
      const u = new URL(url, "https://hub.test");
      if (u.pathname === "/e2e/v1/config") {
        hub.configFetches++;
        return new Response(hub.config(), { status: 200 });
      }
      if (u.pathname === "/e2e/v1" && init.method === "POST") {
        const bytes = new Uint8Array(init.body);
        const forced = hub.outer ? hub.outer(bytes) : null;
        if (forced) return new Response(null, { status: forced });
        const a = await hub.answer(bytes);
        return new Response(a.body || null, { status: a.status });
      }
      return new Response("no", { status: 404 });
    },
  };
  fakeHubs.push(hub);
  return hub;
}

// ---- The real hub's reading of what the fakes took ----

// Every fake hub of this file; at its end, each request one of them took
// (answered with a status below 400: a refusal the test scripted is not
// taking it) is read by the hub's own route table, decoders and command
// readers (testing/hub_wire, the program KESTIVA_HUB_WIRE_CHECK names),
// and the file fails on any request the hub would refuse. It fails by its
// exit status, not by throwing: a hook that throws keeps the file's own
// closing hooks from running, and the file would never end.
// Only a test file registers it: a program that drives the app (the
// desktop's phone, a benchmark) speaks on its standard output and runs no
// test.
const fakeHubs = [];
if (process.env.NODE_TEST_CONTEXT || /\.test\.mjs$/.test(process.argv[1] || "")) {
  nodeTest.after(async () => {
    try {
      await checkFakeHubs();
    } catch (e) {
      console.error(String(e?.message || e));
      process.exitCode = 1;
    }
  });
}

async function checkFakeHubs() {
  const taken = fakeHubs.flatMap((hub) => hub.calls.filter((c) => c.status > 0 && c.status < 400).map((c) => ({ hub, c })));
  if (!taken.length) return;
  const refused = await checkWire(
    taken.map(({ hub, c }) => ({
      method: c.method,
      path: c.path,
      query: c.query,
      headers: Object.entries(c.headers).flatMap(([k, vs]) => (Array.isArray(vs) ? vs : [vs]).map((v) => [k, String(v)])),
      body: c.body,
      phone: true,
      sealed: true,
      ...(hub.dek ? { dataKey: Buffer.from(hub.dek).toString("base64") } : {}),
    })),
  );
  if (refused.length) {
    const lines = refused.map(({ request: r, verdict: v }) => `${r.method} ${r.path}${r.query ? "?" + r.query : ""} ${r.body.slice(0, 300)}\n    the hub: ${v.why}`);
    throw new Error(`in ${basename(process.argv[1] || "")}, the fake hub took ${refused.length} request(s) the hub refuses:\n  ${lines.join("\n  ")}`);
  }
}

// The requests (hub_wire_check's input lines) that the hub refuses, each
// with its verdict; one checker process for all of them.
export async function checkWire(requests) {
  const program = process.env.KESTIVA_HUB_WIRE_CHECK || "";
  if (!program) throw new Error("KESTIVA_HUB_WIRE_CHECK names the hub's request checker (testing/hub_wire); the fake hubs took requests that nothing checked");
  const proc = spawn(program, [], { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr = (stderr + d).slice(-4000)));
  const answers = [];
  const done = new Promise((resolve, reject) => {
    let pending = "";
    proc.stdout.on("data", (d) => {
      pending += d;
      for (let nl; (nl = pending.indexOf("\n")) >= 0; ) {
        answers.push(JSON.parse(pending.slice(0, nl)));
        pending = pending.slice(nl + 1);
      }
      if (answers.length === requests.length) resolve();
    });
    proc.once("error", reject);
    proc.once("exit", (code) => (answers.length === requests.length ? resolve() : reject(new Error(`the request checker exited (${code}) after ${answers.length} of ${requests.length} answers:\n${stderr}`))));
  });
  for (const r of requests) proc.stdin.write(JSON.stringify(r) + "\n");
  proc.stdin.end();
  try {
    await within(`the request checker's ${requests.length} answers`, done, 120_000, () => `${answers.length} answers; ${stderr.slice(-500)}`);
  } finally {
    if (proc.exitCode === null) proc.kill("SIGKILL");
  }
  return requests.map((request, i) => ({ request, verdict: answers[i] })).filter((x) => x.verdict.refused);
}

// The data key envelope (nonce ‖ AES-256-GCM), made with node:crypto.
export function sealDEK(dek, plain) {
  const nonce = randomBytes(12);
  return Buffer.concat([nonce, gcm(Buffer.from(dek), nonce, Buffer.alloc(0), Buffer.from(plain), false)]);
}
export function openDEK(dek, sealed) {
  const b = Buffer.from(sealed);
  return gcm(Buffer.from(dek), b.subarray(0, 12), Buffer.alloc(0), b.subarray(12), true);
}
export const sha256hex = (b) => createHash("sha256").update(b).digest("hex");
export { td, te };

// The suite's tests and hooks, each ending by a deadline of its own (Node's
// is none): one that hangs fails by its name, and the file goes on, where
// it held the whole run until ctest's limit without a word. Far above what
// any of them takes on a loaded machine; the waits inside have their own.
const TEST_LIMIT_MS = 240_000;
const limited = (options) => ({ timeout: TEST_LIMIT_MS, ...options });
export function test(name, options, fn) {
  if (typeof options === "function") [options, fn] = [{}, options];
  return nodeTest.test(name, limited(options), fn);
}
export const before = (fn, options) => nodeTest.before(fn, limited(options));
export const after = (fn, options) => nodeTest.after(fn, limited(options));

// Waits of the tests on a peer, a stream, a page or a process: each has a
// deadline of its own and, at it, fails with what it waited for and what
// it saw last, instead of holding the run until ctest's limit without a
// word. `what` may be a function, called at the failure.
const named = (what) => (typeof what === "function" ? what() : what);
const seconds = (ms) => (ms % 1000 ? `${ms} ms` : `${ms / 1000} s`);
const shown = (v) => {
  if (v === undefined) return "nothing";
  const t = typeof v === "string" ? v : JSON.stringify(v);
  return t === undefined ? String(v) : t.length > 2000 ? t.slice(0, 2000) + "…" : t;
};

// Settles as `promise` does, or rejects once `ms` have passed, naming `what`
// and, when given, what `seen()` says then.
export function within(what, promise, ms, seen) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => {
      const last = seen ? `; last seen: ${shown(seen())}` : "";
      reject(Object.assign(new Error(`waited ${seconds(ms)} for ${named(what)}${last}`), { deadline: true }));
    }, ms);
  });
  return Promise.race([Promise.resolve(promise), late]).finally(() => clearTimeout(timer));
}

// Polls check() every `every` ms until it gives a truthy value, which it
// returns; each look is bounded by what is left of `ms`. At the deadline it
// throws, naming `what` and the last value check() gave (or what `seen()`
// says). An error of check() itself ends the wait with that error.
export async function waitUntil(what, check, { ms = 60_000, every = 50, seen } = {}) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    let v;
    try {
      v = await within(what, check(), Math.max(deadline - Date.now(), 1));
    } catch (e) {
      if (!e?.deadline) throw e;
      throw new Error(`waited ${seconds(ms)} for ${named(what)}: its last look did not end; the one before saw: ${shown(seen ? seen() : last)}`);
    }
    if (v) return v;
    last = v;
    if (Date.now() >= deadline) {
      throw new Error(`waited ${seconds(ms)} for ${named(what)}; last seen: ${shown(seen ? seen() : last)}`);
    }
    await new Promise((r) => setTimeout(r, Math.min(every, Math.max(deadline - Date.now(), 0))));
  }
}
