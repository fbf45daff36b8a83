// The phone's side of the sealed channel: every call to the hub is one
// POST to /e2e/v1, sealed (HPKE base mode, X25519 / HKDF-SHA256 /
// AES-256-GCM) to an epoch key that the hub's pinned identity key signed.
// Without a pin, with a bad signature or with another identity the call
// fails closed. The byte formats equal the desktop client's.
import { ed25519, x25519 } from "./vendor/noble-curves.js";
import { expand, extract } from "./vendor/noble-hashes-hkdf.js";
import { sha256 } from "./vendor/noble-hashes-sha256.js";

export type E2ECode =
  | "no_pin"
  | "bad_pin"
  | "pin_mismatch"
  | "bad_signature"
  | "hub_mismatch"
  | "config_expired"
  | "config_version"
  | "bad_config"
  | "no_e2e"
  | "bad_envelope"
  | "too_large"
  | "unknown_kid"
  | "transport";

export class E2EError extends Error {
  code: E2ECode;
  status: number;
  timeout: boolean;
  constructor(code: E2ECode, message?: string, status = 0, timeout = false) {
    super(message || code);
    this.code = code;
    this.status = status;
    this.timeout = timeout;
  }
}

const IDENTITY_CODES = new Set<string>(["no_pin", "bad_pin", "pin_mismatch", "bad_signature", "hub_mismatch", "config_version"]);
export function isIdentityFailure(e: unknown): boolean {
  return e instanceof E2EError && IDENTITY_CODES.has(e.code);
}

export const TIMEOUT_MESSAGE = "Your sync server did not answer in time.";
const RECORD = 65536;
const MAX_HEAD = 1 << 20;
const MAX_MESSAGE = 64 << 20;
const KEY_GRACE_S = 600;

const te = new TextEncoder();
const td = new TextDecoder();

// ---- bytes ----

export function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
const u16 = (n: number) => new Uint8Array([(n >> 8) & 255, n & 255]);
const u32 = (n: number) => new Uint8Array([(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
function i64(n: number): Uint8Array {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigInt64(0, BigInt(Math.trunc(n)));
  return b;
}
const readU32 = (b: Uint8Array, at: number) => new DataView(b.buffer, b.byteOffset + at, 4).getUint32(0);

export function b64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
export function unb64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
export const b64url = (bytes: Uint8Array) => b64(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
// Strict unpadded base64url; null for anything else.
export function unb64url(text: string): Uint8Array | null {
  if (typeof text !== "string" || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  try {
    const bytes = unb64(text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((text.length + 3) % 4));
    return b64url(bytes) === text ? bytes : null;
  } catch {
    return null;
  }
}
export const hex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
export function unhex(s: string): Uint8Array {
  if (s.length % 2 || /[^0-9a-fA-F]/.test(s)) throw new Error("bad hex");
  return Uint8Array.from(s.match(/../g) || [], (h) => parseInt(h, 16));
}
export function randomBytes(n: number): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(n));
}

// A hub key to pin: base64url of 32 bytes, 43 characters.
export function parsePin(text: string): Uint8Array | null {
  const t = String(text || "").trim().replace(/=+$/, "");
  if (t.length !== 43) return null;
  const b = unb64url(t);
  return b && b.length === 32 ? b : null;
}

// ---- AES-256-GCM through the platform ----

async function gcmKey(raw: Uint8Array, use: KeyUsage[]): Promise<CryptoKey> {
  return crypto.subtle.importKey("raw", raw as BufferSource, "AES-GCM", false, use);
}
async function gcmSeal(key: CryptoKey, nonce: Uint8Array, aad: Uint8Array, pt: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(
    await crypto.subtle.encrypt({ name: "AES-GCM", iv: nonce as BufferSource, additionalData: aad as BufferSource }, key, pt as BufferSource),
  );
}
async function gcmOpen(key: CryptoKey, nonce: Uint8Array, aad: Uint8Array, ct: Uint8Array): Promise<Uint8Array> {
  try {
    return new Uint8Array(
      await crypto.subtle.decrypt({ name: "AES-GCM", iv: nonce as BufferSource, additionalData: aad as BufferSource }, key, ct as BufferSource),
    );
  } catch {
    throw new E2EError("bad_envelope", "e2e: the answer does not open");
  }
}
// The nonce of record `seq`: the base nonce with the sequence number,
// big-endian, XORed into its last eight bytes.
function seqNonce(base: Uint8Array, seq: number): Uint8Array {
  const n = Uint8Array.from(base);
  const s = new Uint8Array(8);
  new DataView(s.buffer).setBigUint64(0, BigInt(seq));
  for (let i = 0; i < 8; i++) n[4 + i] ^= s[i];
  return n;
}

// ---- HPKE base mode (RFC 9180), DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-256-GCM ----

const KEM_ID = u16(0x0020);
const SUITE_KEM = concat(te.encode("KEM"), KEM_ID);
const SUITE = concat(te.encode("HPKE"), KEM_ID, u16(0x0001), u16(0x0002));
const V1 = te.encode("HPKE-v1");
const labeledExtract = (suite: Uint8Array, salt: Uint8Array, label: string, ikm: Uint8Array) =>
  extract(sha256, concat(V1, suite, te.encode(label), ikm), salt);
const labeledExpand = (suite: Uint8Array, prk: Uint8Array, label: string, info: Uint8Array, n: number) =>
  expand(sha256, prk, concat(u16(n), V1, suite, te.encode(label), info), n);

export interface HPKESender {
  enc: Uint8Array;
  seal(pt: Uint8Array, aad: Uint8Array): Promise<Uint8Array>;
  exportSecret(context: Uint8Array, n: number): Uint8Array;
}

// `ekm` fixes the ephemeral key (tests only); otherwise it is random.
export async function hpkeSender(pkR: Uint8Array, info: Uint8Array, ekm?: Uint8Array): Promise<HPKESender> {
  let skE: Uint8Array;
  if (ekm) {
    const prk = labeledExtract(SUITE_KEM, new Uint8Array(0), "dkp_prk", ekm);
    skE = labeledExpand(SUITE_KEM, prk, "sk", new Uint8Array(0), 32);
  } else {
    skE = x25519.utils.randomSecretKey();
  }
  const enc = x25519.getPublicKey(skE);
  const dh = x25519.getSharedSecret(skE, pkR);
  const eae = labeledExtract(SUITE_KEM, new Uint8Array(0), "eae_prk", dh);
  const shared = labeledExpand(SUITE_KEM, eae, "shared_secret", concat(enc, pkR), 32);
  const empty = new Uint8Array(0);
  const ksc = concat(
    new Uint8Array([0]),
    labeledExtract(SUITE, empty, "psk_id_hash", empty),
    labeledExtract(SUITE, empty, "info_hash", info),
  );
  const secret = labeledExtract(SUITE, shared, "secret", empty);
  const key = await gcmKey(labeledExpand(SUITE, secret, "key", ksc, 32), ["encrypt"]);
  const baseNonce = labeledExpand(SUITE, secret, "base_nonce", ksc, 12);
  const exporter = labeledExpand(SUITE, secret, "exp", ksc, 32);
  skE.fill(0);
  let seq = 0;
  return {
    enc,
    seal: (pt, aad) => gcmSeal(key, seqNonce(baseNonce, seq++), aad, pt),
    exportSecret: (context, n) => labeledExpand(SUITE, exporter, "sec", context, n),
  };
}

// ---- the signed key configuration ----

export interface ConfigKey {
  kid: number;
  pub: Uint8Array;
  notAfter: number;
}
export interface HubConfig {
  v: number;
  hubId: string;
  ik: Uint8Array;
  keys: ConfigKey[];
  time: number;
  rot: { prev: Uint8Array; notAfter: number; sig: Uint8Array } | null;
  sig: Uint8Array;
}

function bin(v: unknown, n: number): Uint8Array {
  const b = typeof v === "string" ? unb64url(v) : null;
  if (!b || b.length !== n) throw new E2EError("bad_config", "e2e: config malformed");
  return b;
}
const int = (v: unknown) => {
  if (typeof v !== "number" || !Number.isSafeInteger(v)) throw new E2EError("bad_config", "e2e: config malformed");
  return v;
};

export function parseConfig(raw: string): HubConfig {
  let j: any;
  try {
    j = JSON.parse(raw);
  } catch {
    throw new E2EError("bad_config", "e2e: config is not JSON");
  }
  if (!j || typeof j !== "object") throw new E2EError("bad_config", "e2e: config malformed");
  const keys = Array.isArray(j.keys) ? j.keys : [];
  return {
    v: int(j.v),
    hubId: typeof j.hubId === "string" ? j.hubId : "",
    ik: bin(j.ik, 32),
    keys: keys.map((k: any) => ({ kid: int(k?.kid) >>> 0, pub: bin(k?.pub, 32), notAfter: int(k?.notAfter) })),
    time: int(j.time ?? 0),
    rot: j.rot ? { prev: bin(j.rot.prev, 32), notAfter: int(j.rot.notAfter), sig: bin(j.rot.sig, 64) } : null,
    sig: bin(j.sig, 64),
  };
}

function canonical(c: HubConfig): Uint8Array {
  const hub = te.encode(c.hubId);
  const parts = [te.encode("ks-e2e-1 config"), new Uint8Array([c.v & 255]), u16(hub.length), hub, c.ik, u16(c.keys.length)];
  for (const k of c.keys) parts.push(u32(k.kid), k.pub, i64(k.notAfter));
  parts.push(i64(c.time));
  if (c.rot) parts.push(new Uint8Array([1]), c.rot.prev, i64(c.rot.notAfter), c.rot.sig);
  else parts.push(new Uint8Array([0]));
  return concat(...parts);
}

const strictVerify = (sig: Uint8Array, msg: Uint8Array, pub: Uint8Array) => {
  try {
    // The strict rule: noble's default (ZIP 215) accepts signatures that
    // other verifiers refuse.
    return ed25519.verify(sig, msg, pub, { zip215: false });
  } catch {
    return false;
  }
};
const sameBytes = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((x, i) => x === b[i]);

export interface VerifiedConfig {
  config: HubConfig;
  key: ConfigKey;
  // Set when a cross-signed rotation moved the identity: the new pin.
  newPin: Uint8Array | null;
}

// Checks a configuration against the pin, the expected hub id (when not
// empty) and the clock (`nowS`, Unix seconds).
export function verifyConfig(c: HubConfig, pin: Uint8Array | null, hubId: string, nowS: number): VerifiedConfig {
  if (!pin) throw new E2EError("no_pin", "e2e: no pinned key for this hub (pair with the QR code)");
  if (pin.length !== 32) throw new E2EError("bad_pin");
  if (c.v !== 1) throw new E2EError("config_version", "e2e: unsupported config version");
  let newPin: Uint8Array | null = null;
  if (!sameBytes(c.ik, pin)) {
    const r = c.rot;
    const msg = r && concat(te.encode("ks-e2e-1 rotate"), r.prev, c.ik, i64(r.notAfter));
    if (!r || !msg || !sameBytes(r.prev, pin) || nowS > r.notAfter || !strictVerify(r.sig, msg, pin)) {
      throw new E2EError("pin_mismatch", "e2e: the sync server's identity is not the pinned one");
    }
    newPin = c.ik;
  }
  if (!strictVerify(c.sig, canonical(c), c.ik)) throw new E2EError("bad_signature", "e2e: config signature does not verify");
  if (hubId && hubId !== c.hubId) throw new E2EError("hub_mismatch", "e2e: config is for another hub");
  const key = c.keys[0];
  if (!key || key.notAfter + KEY_GRACE_S < nowS) throw new E2EError("config_expired", "e2e: the sync server's key has expired");
  return { config: c, key, newPin };
}

// ---- the sealed request and its answer ----

export interface Head {
  m: string;
  p: string;
  q?: string;
  h?: Record<string, string[]>;
  ts: number;
  rid: string;
}

// The head's JSON with the members in a fixed order and "<", ">", "&",
// U+2028 and U+2029 escaped, so these bytes equal the desktop's.
export function encodeHead(h: Head): string {
  const o: Record<string, unknown> = { m: h.m, p: h.p };
  if (h.q) o.q = h.q;
  if (h.h && Object.keys(h.h).length) {
    const sorted: Record<string, string[]> = {};
    for (const k of Object.keys(h.h).sort()) sorted[k] = h.h[k];
    o.h = sorted;
  }
  o.ts = h.ts;
  o.rid = h.rid;
  return JSON.stringify(o).replace(/[<>&\u2028\u2029]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}

async function sealRecords(plain: Uint8Array, seal: (c: Uint8Array, aad: Uint8Array) => Promise<Uint8Array>) {
  const parts: Uint8Array[] = [];
  let off = 0;
  do {
    const n = Math.min(RECORD, plain.length - off);
    const last = off + n === plain.length;
    const ct = await seal(plain.subarray(off, off + n), new Uint8Array([last ? 1 : 0]));
    parts.push(u32(ct.length), ct);
    off += n;
  } while (off < plain.length);
  return concat(...parts);
}

export interface SealedRequest {
  bytes: Uint8Array;
  // Opens the hub's answer to this request.
  open(answer: Uint8Array): Promise<InnerResponse>;
}
export interface InnerResponse {
  status: number;
  headers: Record<string, string[]>;
  body: Uint8Array;
}

export async function sealRequest(
  hubId: string,
  key: ConfigKey,
  head: Head,
  body: Uint8Array,
  ekm?: Uint8Array,
): Promise<SealedRequest> {
  const headBytes = te.encode(encodeHead(head));
  if (headBytes.length > MAX_HEAD) throw new E2EError("too_large", "e2e: request head too large");
  const inner = concat(u32(headBytes.length), headBytes, body);
  if (inner.length > MAX_MESSAGE) throw new E2EError("too_large", "e2e: request too large");
  const hub = te.encode(hubId);
  const info = concat(te.encode("ks-e2e-1 req"), u16(hub.length), hub, u32(key.kid));
  const sender = await hpkeSender(key.pub, info, ekm);
  const records = await sealRecords(inner, sender.seal);
  const secret = sender.exportSecret(te.encode("ks-e2e-1 resp"), 32);
  const enc = sender.enc;
  return {
    bytes: concat(new Uint8Array([1]), u32(key.kid), enc, records),
    open: (answer) => openResponse(secret, enc, answer),
  };
}

export async function openResponse(secret: Uint8Array, enc: Uint8Array, answer: Uint8Array): Promise<InnerResponse> {
  if (answer.length < 33 || answer[0] !== 1) throw new E2EError("bad_envelope", "e2e: malformed answer");
  const nonce = answer.subarray(1, 33);
  const prk = extract(sha256, secret, concat(enc, nonce));
  const key = await gcmKey(expand(sha256, prk, te.encode("key"), 32), ["decrypt"]);
  const base = expand(sha256, prk, te.encode("nonce"), 12);
  const chunks: Uint8Array[] = [];
  let at = 33;
  let seq = 0;
  let last = false;
  while (!last) {
    if (at + 4 > answer.length) throw new E2EError("bad_envelope", "e2e: truncated answer");
    const n = readU32(answer, at);
    at += 4;
    if (n < 16 || at + n > answer.length) throw new E2EError("bad_envelope", "e2e: truncated answer");
    const ct = answer.subarray(at, at + n);
    at += n;
    last = at === answer.length;
    chunks.push(await gcmOpen(key, seqNonce(base, seq++), new Uint8Array([last ? 1 : 0]), ct));
  }
  const plain = concat(...chunks);
  if (plain.length < 4) throw new E2EError("bad_envelope", "e2e: malformed answer");
  const hl = readU32(plain, 0);
  if (hl > MAX_HEAD || 4 + hl > plain.length) throw new E2EError("bad_envelope", "e2e: malformed answer head");
  let head: any;
  try {
    head = JSON.parse(td.decode(plain.subarray(4, 4 + hl)));
  } catch {
    throw new E2EError("bad_envelope", "e2e: malformed answer head");
  }
  const s = head?.s;
  if (!Number.isInteger(s) || s < 100 || s > 999) throw new E2EError("bad_envelope", "e2e: answer has no status");
  const headers: Record<string, string[]> = {};
  if (head.h && typeof head.h === "object") {
    for (const [k, v] of Object.entries(head.h)) if (Array.isArray(v)) headers[k] = v.map(String);
  }
  return { status: s, headers, body: plain.slice(4 + hl) };
}

// ---- the client ----

export interface PinSource {
  // The pin for the client's hub id, or null.
  pin(): Promise<Uint8Array | null>;
  // A rotation moved the identity: keep the new pin.
  movePin(pin: Uint8Array): Promise<void>;
  // The stored configuration for this hub id: {raw, at (ms)} or null.
  storedConfig(): Promise<{ raw: string; at: number } | null>;
  storeConfig(raw: string, at: number): Promise<void>;
}

export interface SealedFetchOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: string | Uint8Array | null;
  timeoutMs?: number;
  // Aborting it fails the request as a transport failure.
  signal?: AbortSignal;
}

const CONFIG_MAX_AGE_MS = 12 * 3600 * 1000;
const DEFAULT_TIMEOUT_MS = 60_000;

export function withTimeout<T>(p: Promise<T>, ms: number, onTimeout?: () => void): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const t = setTimeout(() => {
      onTimeout?.();
      reject(new E2EError("transport", TIMEOUT_MESSAGE, 0, true));
    }, ms);
    p.then(
      (v) => {
        clearTimeout(t);
        resolve(v);
      },
      (e) => {
        clearTimeout(t);
        reject(e);
      },
    );
  });
}

export class SealedClient {
  base: string;
  hubId: string;
  pins: PinSource;
  fetchImpl: typeof fetch;
  now: () => number;
  clockOffset = 0;
  private verified: { v: VerifiedConfig; at: number } | null = null;
  private configFlight: Promise<VerifiedConfig> | null = null;
  private triedStored = false;

  constructor(base: string, hubId: string, pins: PinSource, fetchImpl?: typeof fetch, now?: () => number) {
    this.base = base.replace(/\/+$/, "");
    this.hubId = hubId;
    this.pins = pins;
    this.fetchImpl = fetchImpl || ((...a) => fetch(...a));
    this.now = now || (() => Date.now());
  }

  private outerHeaders(): Record<string, string> {
    return this.hubId ? { "X-Kestiva-Hub": this.hubId } : {};
  }

  async config(force = false): Promise<VerifiedConfig> {
    const now = this.now();
    const v = this.verified;
    if (!force && v && now - v.at < CONFIG_MAX_AGE_MS && v.v.key.notAfter * 1000 > now) return v.v;
    if (!force && this.configFlight) return this.configFlight;
    const flight = this.loadConfig(force).finally(() => {
      if (this.configFlight === flight) this.configFlight = null;
    });
    this.configFlight = flight;
    return flight;
  }

  private async loadConfig(force: boolean): Promise<VerifiedConfig> {
    const pin = await this.pins.pin();
    if (!force && !this.triedStored) {
      this.triedStored = true;
      const stored = await this.pins.storedConfig().catch(() => null);
      const now = this.now();
      if (stored && pin && now - stored.at < CONFIG_MAX_AGE_MS && stored.at - now <= 60_000) {
        try {
          const v = verifyConfig(parseConfig(stored.raw), pin, this.hubId, Math.floor(now / 1000));
          if (!v.newPin && v.key.notAfter * 1000 > now) {
            this.verified = { v, at: stored.at };
            return v;
          }
        } catch {
          // Not usable from storage; fetch afresh.
        }
      }
    }
    if (!pin) throw new E2EError("no_pin", "e2e: no pinned key for this hub (pair with the QR code)");
    let res: Response;
    try {
      res = await this.fetchImpl(this.base + "/e2e/v1/config", { headers: this.outerHeaders(), cache: "no-store" });
    } catch (e) {
      throw new E2EError("transport", "e2e: could not fetch the key config");
    }
    if (res.status === 404) throw new E2EError("no_e2e", "this sync server does not support the sealed channel");
    if (res.status !== 200) throw new E2EError("transport", "e2e: key config answered " + res.status, res.status);
    const raw = await res.text();
    const now = this.now();
    const v = verifyConfig(parseConfig(raw), pin, this.hubId, Math.floor(now / 1000));
    if (v.newPin) await this.pins.movePin(v.newPin);
    this.verified = { v, at: now };
    this.pins.storeConfig(raw, now).catch(() => {});
    return v;
  }

  // One sealed request: the deadline covers the configuration, the request
  // and reading the whole answer.
  async fetch(path: string, opts: SealedFetchOptions = {}): Promise<Response> {
    const ctrl = new AbortController();
    if (opts.signal?.aborted) ctrl.abort();
    else opts.signal?.addEventListener("abort", () => ctrl.abort(), { once: true });
    return withTimeout(this.send(path, opts, ctrl.signal), opts.timeoutMs || DEFAULT_TIMEOUT_MS, () => ctrl.abort());
  }

  private async send(path: string, opts: SealedFetchOptions, signal: AbortSignal): Promise<Response> {
    const qi = path.indexOf("?");
    const p = qi >= 0 ? path.slice(0, qi) : path;
    const q = qi >= 0 ? path.slice(qi + 1) : "";
    const method = (opts.method || "GET").toUpperCase();
    const headers: Record<string, string[]> = {};
    for (const [k, v] of Object.entries(opts.headers || {})) headers[k] = [v];
    let body: Uint8Array = new Uint8Array(0);
    if (typeof opts.body === "string") {
      body = te.encode(opts.body);
      if (!Object.keys(headers).some((k) => k.toLowerCase() === "content-type")) headers["Content-Type"] = ["application/json"];
    } else if (opts.body) {
      body = opts.body;
    }
    const lower = Object.keys(headers).map((k) => k.toLowerCase());
    if (method === "GET" && p === "/mail/body" && typeof DecompressionStream !== "undefined" &&
        !lower.includes("accept-encoding") && !lower.includes("range")) {
      headers["Accept-Encoding"] = ["gzip"];
    }
    const rid = b64url(randomBytes(16));
    let refetched = false;
    let clockFixed = false;
    for (;;) {
      const v = await this.config();
      const head: Head = { m: method, p, q, h: headers, ts: this.now() + this.clockOffset, rid };
      // Sealed to the hub id the verified configuration names: the same as
      // the expected one when there is one, and the only one that opens on a
      // per-hub host where the phone knows none.
      const sealed = await sealRequest(v.config.hubId, v.key, head, body);
      let res: Response;
      try {
        res = await this.fetchImpl(this.base + "/e2e/v1", {
          method: "POST",
          headers: { "Content-Type": "application/ks-e2e-1", ...this.outerHeaders() },
          body: sealed.bytes as BodyInit,
          cache: "no-store",
          signal,
        });
      } catch (e) {
        throw new E2EError("transport", "Could not reach your sync server.");
      }
      if (res.status === 421) {
        if (refetched) throw new E2EError("unknown_kid", "e2e: the sync server does not know its own key", 421);
        refetched = true;
        await this.config(true);
        continue;
      }
      if (res.status === 404) throw new E2EError("no_e2e", "this sync server does not support the sealed channel", 404);
      if (res.status !== 200) throw new E2EError("transport", "e2e: relay answered " + res.status, res.status);
      let answer: Uint8Array;
      try {
        answer = new Uint8Array(await res.arrayBuffer());
      } catch {
        throw new E2EError("transport", "Could not reach your sync server.");
      }
      const inner = await sealed.open(answer);
      if (inner.status === 425 && !clockFixed) {
        let hubTime = 0;
        try {
          hubTime = Number(JSON.parse(td.decode(inner.body))?.time) || 0;
        } catch {
          hubTime = 0;
        }
        if (hubTime > 0) {
          clockFixed = true;
          this.clockOffset = hubTime - this.now();
          continue;
        }
      }
      return await toResponse(inner);
    }
  }
}

async function toResponse(inner: InnerResponse): Promise<Response> {
  const h = new Headers();
  for (const [k, vs] of Object.entries(inner.headers)) for (const v of vs) h.append(k, v);
  let body: Uint8Array = inner.body;
  if ((h.get("Content-Encoding") || "").toLowerCase() === "gzip") {
    const stream = new Blob([body as BlobPart]).stream().pipeThrough(new DecompressionStream("gzip"));
    body = new Uint8Array(await new Response(stream).arrayBuffer());
    h.delete("Content-Encoding");
    h.delete("Content-Length");
  }
  let status = inner.status;
  if (status < 200 || status > 599) status = 502;
  const empty = status === 204 || status === 205 || status === 304;
  return new Response(empty ? null : (body as BodyInit), { status, headers: h });
}
