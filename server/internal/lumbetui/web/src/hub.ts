// The phone's one client of its hub. Every call goes sealed through
// /e2e/v1 (e2e.js); the bearer token only ever goes to the pinned hub;
// commands are sealed a second time with the data key. Free of page
// objects, so it also runs outside a browser.
import { openJSON, sealJSON } from "./crypto.js";
import { E2EError, SealedClient, isIdentityFailure, withTimeout, type PinSource, type SealedFetchOptions } from "./e2e.js";

// What the client keeps between launches (store.js in the app; a map in tests).
export interface HubStore {
  getToken(): Promise<string>;
  getRefreshToken(): Promise<string>;
  setToken(access: string, refresh?: string): Promise<void>;
  getPin(hubId: string): Promise<Uint8Array | null>;
  setPin(pin: Uint8Array, hubId: string): Promise<void>;
  getE2EConfig(hubId: string): Promise<{ raw: string; at: number } | null>;
  setE2EConfig(hubId: string, raw: string, at: number): Promise<void>;
  getDEK(): Promise<Uint8Array | null>;
}

export class HTTPError extends Error {
  status: number;
  body: string;
  // The answer's Retry-After in seconds (0: none).
  retryAfter: number;
  constructor(message: string, status: number, body = "", retryAfter = 0) {
    super(message);
    this.status = status;
    this.body = body;
    this.retryAfter = retryAfter;
  }
}

// A Retry-After header as seconds from now: whole seconds or an HTTP date,
// at most a day (a larger one is a fault or a hostile answer); 0 for none.
export function retryAfterSeconds(value: string | null | undefined, now = Date.now()): number {
  const v = String(value ?? "").trim();
  if (!v) return 0;
  const day = 86400;
  if (/^\d+$/.test(v)) return Math.min(v.length > 9 ? day : Number(v), day);
  const at = Date.parse(v);
  if (!Number.isFinite(at) || at <= now) return 0;
  return Math.min(Math.ceil((at - now) / 1000), day);
}

// "ok": false from the hub: its text is for the user. `away` when the hub
// said it could not reach the mail server: nothing answered the request;
// `later` when the mail server answered that it cannot take it now and
// asked for a later try.
export class Refusal extends Error {
  away: boolean;
  later: boolean;
  constructor(message: string, away = false, later = false) {
    super(message);
    this.away = away;
    this.later = later;
  }
}

// How one try at a server ended, as every queue weighs it: "answered" (the
// server answered the request itself: a try is spent), "later" (it
// answered for now only and asked for a later try: an SMTP 4xx, an IMAP BYE
// at the greeting or NO [UNAVAILABLE], an HTTP 429 or a 503 with
// Retry-After; a try is spent and the action is tried again on a growing
// schedule), "away" (nothing answered: no route, refused, a time-out, a
// connection closed or cut, a relay or front with no server behind it, a
// certificate that does not verify or an alert in the TLS handshake; the
// action waits), "other" (neither). The same table as the desktop's and the
// hub's queues (core/net/transient.cc); testing/fixtures/attempt_ends.json
// holds its shapes for both.
export type AttemptEnd = "answered" | "later" | "away" | "other";

const AWAY_WORDS = [
  "can't reach the sync server", "could not reach your sync server", "failed to fetch", "networkerror",
  "network request failed", "load failed",
  "connection refused", "econnrefused", "network is unreachable", "network is down", "no route to host", "host is down",
  "temporary failure in name resolution", "server misbehaving",
  "connection reset", "econnreset", "broken pipe", "connection closed", "connection aborted", "unexpected eof",
  "end of file", "closed early", "use of closed network connection", "not connected", "socket hang up",
  "i/o timeout", "timed out", "timeout", "deadline exceeded", "stalled", "force-closed", "not answering",
  "did not answer in time",
  "certificate verify failed", "ssl certificate problem", "does not match target host name", "matches target host name",
  "sslv3 alert", "tlsv1 alert", "tlsv13 alert", "ssl_error_syscall",
  "not a tls server", "wrong version number", "imap: protocol error", "invalid reply: ", "invalid multi-line reply",
];
const NO_SUCH_NAME_WORDS = ["no such host", "name or service not known", "could not resolve"];
const STATUS_LEADS = ["sync server returned ", "transport status ", "relay answered ", "googleapi: error ", "graph: http ", "http "];
const SMTP_REPLY = /smtp[^:\n]*: ([45])\d\d(?:[ -]|$)/;

// A front's 502, 503 or 504 has no server behind it, and 408 says the
// request never reached it whole; any other 4xx or 5xx is an answer.
function statusEnd(status: number): AttemptEnd {
  if (status === 408 || status === 502 || status === 503 || status === 504) return "away";
  if (status >= 400 && status <= 599) return "answered";
  return "other";
}

function statusNamed(lower: string): number {
  for (const lead of STATUS_LEADS) {
    for (let at = lower.indexOf(lead); at >= 0; at = lower.indexOf(lead, at + 1)) {
      const m = /^(\d{3})(?!\d)/.exec(lower.slice(at + lead.length));
      if (m && Number(m[1]) >= 100) return Number(m[1]);
    }
  }
  return 0;
}

// The judgement on an error's words and, when known, its HTTP status (0:
// a status the words name counts) and whether the answer said when to come
// back (its Retry-After, or words that name one).
export function attemptEndOfText(text: string, status = 0, retryAfter = false): AttemptEnd {
  if (text.includes("imap: BYE ") || text.includes("imap: NO [UNAVAILABLE]")) return "later";
  if (text.includes("imap: NO ") || text.includes("imap: BAD ")) return "answered";
  const lower = text.toLowerCase();
  const smtp = SMTP_REPLY.exec(lower);
  if (smtp) return smtp[1] === "4" ? "later" : "answered";
  const code = status > 0 ? status : statusNamed(lower);
  const comeBack = retryAfter || lower.includes("retry-after") || lower.includes("retry after");
  if (code === 429 || (code === 503 && comeBack)) return "later";
  // Gmail names its rate limits in a 403.
  if (code === 403 && lower.includes("googleapi") && lower.includes("ratelimitexceeded")) return "later";
  const byStatus = statusEnd(code);
  if (byStatus !== "other") return byStatus;
  if (AWAY_WORDS.some((w) => lower.includes(w))) return "away";
  if (NO_SUCH_NAME_WORDS.some((w) => lower.includes(w))) return "answered";
  return "other";
}

// The judgement on what a call to the hub threw.
export function attemptEnd(err: unknown): AttemptEnd {
  if (!err) return "other";
  if (err instanceof Refusal) return err.away ? "away" : err.later ? "later" : "answered";
  const status = Number((err as any)?.status) || 0;
  const retryAfter = Number((err as any)?.retryAfter) > 0;
  // The sealed channel's own faults (a key, a pin, a broken answer) are no
  // news of the hub's reach, but for its rate limit; its transport failures
  // are.
  if (err instanceof E2EError && err.code !== "transport") {
    if (status === 429) return "later";
    return status > 0 ? statusEnd(status) : "other";
  }
  return attemptEndOfText(String((err as any)?.message ?? err), status, retryAfter);
}

// An action whose server asked for a later try waits as long again as the
// server has been saying so (at least a minute, at most two hours), or its
// Retry-After when longer; it is given up only once the server has said so
// for a day. The desktop's and the hub's queues keep the same schedule
// (core/services/operations/settle.h).
export const ASKED_LATER_GIVE_UP_MS = 24 * 3600_000;
export function askedLaterWaitMs(askedForMs: number, retryAfterS = 0): number {
  const grown = Math.min(Math.max(askedForMs, 60_000), 2 * 3600_000);
  return Math.max(grown, Math.min(Math.max(retryAfterS, 0), 86400) * 1000);
}

export class Hub {
  base: string;
  hubId: string;
  store: HubStore;
  fetchImpl?: typeof fetch;
  refreshRejected = false;
  legacy = false;
  directMissing = false;
  // Held in memory only while a pairing runs.
  pairingPin: Uint8Array | null = null;
  private sealed: SealedClient;
  private refreshFlight: Promise<boolean> | null = null;

  constructor(store: HubStore, hubId = "", base = "", fetchImpl?: typeof fetch) {
    this.store = store;
    this.hubId = hubId;
    this.base = base;
    this.fetchImpl = fetchImpl;
    this.sealed = this.makeSealed();
  }

  private makeSealed(): SealedClient {
    const pins: PinSource = {
      pin: async () => this.pairingPin || (await this.store.getPin(this.hubId)),
      movePin: async (pin) => {
        if (this.pairingPin) this.pairingPin = pin;
        else await this.store.setPin(pin, this.hubId);
      },
      storedConfig: async () => (this.pairingPin ? null : this.store.getE2EConfig(this.hubId)),
      storeConfig: async (raw, at) => {
        if (!this.pairingPin) await this.store.setE2EConfig(this.hubId, raw, at);
      },
    };
    return new SealedClient(this.base, this.hubId, pins, this.fetchImpl);
  }

  // Pointing at another hub rebuilds the sealed client, so no configuration
  // verified under another pin survives.
  setHub(hubId: string): void {
    if (hubId === this.hubId) return;
    this.hubId = hubId;
    this.sealed = this.makeSealed();
  }

  // Fetches the hub's key configuration ahead of the first sealed call,
  // which then shares it; a failure here is that call's to report.
  warm(): void {
    this.sealed.config().catch(() => {});
  }

  fetch(path: string, opts: SealedFetchOptions = {}): Promise<Response> {
    return this.sealed.fetch(path, opts);
  }

  async authFetch(path: string, opts: SealedFetchOptions = {}): Promise<Response> {
    if (!this.pairingPin && !(await this.store.getPin(this.hubId))) {
      throw new E2EError("no_pin", "e2e: no pinned key for this hub (pair with the QR code)");
    }
    const send = (token: string) =>
      this.sealed.fetch(path, { ...opts, headers: { ...(opts.headers || {}), Authorization: "Bearer " + token } });
    const token = await this.store.getToken();
    const res = await send(token);
    if (res.status !== 401) return res;
    let error = "";
    try {
      error = (await res.clone().json())?.error || "";
    } catch {
      error = "";
    }
    if (error === "legacy_session") {
      this.legacy = true;
      return res;
    }
    const now = await this.store.getToken();
    if (now && now !== token) return send(now);
    if (!(await this.refreshSession())) return res;
    return send(await this.store.getToken());
  }

  refreshSession(): Promise<boolean> {
    if (this.refreshFlight) return this.refreshFlight;
    const flight = this.doRefresh().finally(() => {
      if (this.refreshFlight === flight) this.refreshFlight = null;
    });
    this.refreshFlight = flight;
    return flight;
  }

  private async doRefresh(): Promise<boolean> {
    const refresh = await this.store.getRefreshToken();
    if (!refresh) {
      this.refreshRejected = true;
      return false;
    }
    let res: Response;
    try {
      res = await this.sealed.fetch("/session/refresh", { method: "POST", body: JSON.stringify({ refreshToken: refresh }) });
    } catch (e) {
      if (e instanceof E2EError && e.code !== "transport") throw e;
      return false;
    }
    if (res.status === 401) {
      if ((await this.store.getRefreshToken()) !== refresh) return true;
      this.refreshRejected = true;
      return false;
    }
    if (!res.ok) return false;
    let j: any;
    try {
      j = await res.json();
    } catch {
      return false;
    }
    if (!j || typeof j.accessToken !== "string" || !j.accessToken) return false;
    await this.store.setToken(j.accessToken, typeof j.refreshToken === "string" && j.refreshToken ? j.refreshToken : refresh);
    this.refreshRejected = false;
    return true;
  }

  async claim(args: { code: string; deviceId: string; publicKeyHex: string }): Promise<any> {
    const res = await this.sealed.fetch("/pair/claim", {
      method: "POST",
      body: JSON.stringify({
        code: args.code,
        deviceId: args.deviceId,
        publicKey: args.publicKeyHex,
        deviceName: "Kestiva Lumbet",
        lumbet: true,
      }),
    });
    if (res.status === 401) throw new Error("That pair code did not work. Generate a fresh one on your computer and try again.");
    let j: any = null;
    try {
      j = await res.json();
    } catch {
      j = null;
    }
    if (!res.ok) throw new Error((j && typeof j.error === "string" && j.error) || "Pairing failed — please try again.");
    if (!j || typeof j.accessToken !== "string" || !j.accessToken) throw new Error("The sync server issued no session.");
    this.refreshRejected = false;
    this.legacy = false;
    return j;
  }

  // True when the hub was told.
  async leave(limitMs: number): Promise<boolean> {
    try {
      const res = await this.authFetch("/devices/leave", { method: "POST", body: "{}", timeoutMs: limitMs });
      if (res.ok) return true;
      return res.status === 401 && (this.refreshRejected || this.legacy);
    } catch {
      return false;
    }
  }

  // A command sealed with the data key: run at once over /lumbet/rpc, or
  // through the queue on a hub without direct execution.
  async runCommand(cmd: Record<string, unknown>): Promise<any> {
    const dek = await this.store.getDEK();
    if (!dek) throw new Error("No key on this device yet.");
    const blob = await sealJSON(dek, cmd);
    const body = JSON.stringify({ blob });
    const open = async (res: Response) => {
      const j = await res.json();
      const result = await openJSON(dek, String(j?.blob || ""));
      if (result && result.ok === false) {
        throw new Refusal(
          typeof result.error === "string" && result.error ? result.error : "Your computer could not run that.",
          result.away === true,
          result.later === true,
        );
      }
      return result;
    };
    if (!this.directMissing) {
      const res = await this.authFetch("/lumbet/rpc", { method: "POST", body });
      if (res.status === 404 || res.status === 405) {
        this.directMissing = true;
      } else if (!res.ok) {
        throw new HTTPError("Your sync server could not run that.", res.status, "", retryAfterSeconds(res.headers.get("Retry-After")));
      } else {
        return open(res);
      }
    }
    const queued = await this.authFetch("/lumbet/command", { method: "POST", body });
    if (!queued.ok) {
      throw new HTTPError("Could not send the command to your computer.", queued.status, "", retryAfterSeconds(queued.headers.get("Retry-After")));
    }
    const id = (await queued.json())?.id;
    if (!id) throw new Error("The server accepted no command id.");
    const until = Date.now() + 40_000;
    while (Date.now() < until) {
      const res = await this.authFetch(`/lumbet/result?id=${encodeURIComponent(String(id))}&wait=1`, {
        timeoutMs: Math.max(1000, until - Date.now() + 5000),
      });
      if (res.status === 204) continue;
      if (!res.ok) throw new HTTPError("Could not read the result.", res.status);
      return open(res);
    }
    throw new Error("Your computer did not answer in time. Is it running?");
  }
}

// Only these end a pairing for good; a status alone never does.
export function pairingDead(hub: Hub, err: unknown): boolean {
  if (hub.refreshRejected || hub.legacy) return true;
  if (isIdentityFailure(err)) return true;
  return Boolean(err && (err as any).rekey);
}

export function withDeadline<T>(p: Promise<T>, ms: number): Promise<T> {
  return withTimeout(p, ms);
}
