// What the reader, the composer and the screens beside them share of the
// mail on screen: the open conversation, the bodies and images held in
// memory and how a body is read (memory, a read on its way, the mail cache,
// the hub), the mail-info answers, the request gates, and the remote-image
// choices kept on the phone.
import { unb64 } from "./e2e.js";
import { hub, readKV, state, writeKV } from "./core.js";
import { withDeadline } from "./hub.js";
import * as store from "./store.js";

// Per opened mail, for the speed overlay: the marks and the flicker
// counters (reader mounts, frame loads, frame height changes, shifts) of
// the last 10 opens. Numbers in memory only.
export interface OpenMarks {
  id: string;
  marks: Record<string, number>;
  flicker: { mounts: number; loads: number; heights: number; shifts: number };
}
export const opens: OpenMarks[] = [];
(globalThis as any).__lumbetOpens = opens;

export const INFO_MS = 10 * 60_000;
export const infos = new Map<string, { at: number; ts: number; info: any }>();

// Every read of a mail's info is numbered as it is asked, and so is every
// change made here (the user's answer, a note, a sender decision): the info
// kept for a mail is the answer of its latest-numbered read, with the
// changes made after that read was asked, whatever order the answers land
// in. Answers of one mail's reads race: an open waits for its conversation
// and the mail's facts before it answers, and a read asked after it (the
// return to the foreground) may land first. A read asked later has seen at
// least what the hub held when it was asked, the changes made before it
// included (each is made once the hub has taken it).
let infoAsks = 0;
const infoWords = new Map<string, { asked: number; changes: { asked: number; change: (info: any) => any }[] }>();
export const askInfo = (): number => ++infoAsks;
function wordsOf(id: string) {
  let w = infoWords.get(id);
  if (!w) infoWords.set(id, (w = { asked: 0, changes: [] }));
  return w;
}
// Keeps the hub's answer to the read numbered `asked` and gives the info
// kept; null when a later read's answer stands already.
export function keepInfo(id: string, ts: number, info: any, asked: number): any {
  const w = wordsOf(id);
  if (w.asked > asked) return null;
  w.asked = asked;
  w.changes = w.changes.filter((c) => c.asked > asked);
  const kept = w.changes.reduce((i, c) => c.change(i), info);
  infos.set(id, { at: Date.now(), ts, info: kept });
  return kept;
}
// A change the hub has taken, made to the kept info and to the answers of
// reads asked before it. Null forgets the info (the next open asks), and
// the answers of reads asked before go.
export function changeInfo(id: string, change: ((info: any) => any) | null): void {
  const w = wordsOf(id);
  if (!change) {
    w.asked = askInfo();
    w.changes = [];
    infos.delete(id);
    return;
  }
  w.changes.push({ asked: askInfo(), change });
  const kept = infos.get(id);
  if (kept) kept.info = change(kept.info);
}

export interface Body {
  body: string;
  html: string;
  ip: any;
  dl?: any[];
  // The message's own parts by Content-ID, for its "cid:" images.
  inl?: { cid: string; part: string; mimeType: string }[];
  // The sender, date and subject as the desktop's answer names them.
  head?: { subject?: unknown; from?: unknown; date?: unknown };
  // The size of the whole HTML when `html` is only its first part (a body
  // too large to show at once, which the hub gives a part at a time).
  whole?: number;
  // The size of the whole text when the body has no HTML and `body` is only
  // the text's first part.
  wholeText?: number;
}
export const bodies = new Map<string, Body>();
const BODY_LIMIT = 40;
const BODY_BYTES = 12 * 1024 * 1024;
const bodySize = (b: Body) => 2 * (b.body.length + b.html.length) + 256;
// The most recently used bodies, the newest always kept.
export function keepBody(id: string, b: Body): void {
  bodies.delete(id);
  bodies.set(id, b);
  let bytes = 0;
  for (const x of bodies.values()) bytes += bodySize(x);
  while (bodies.size > 1 && (bodies.size > BODY_LIMIT || bytes > BODY_BYTES)) {
    const oldest = bodies.keys().next().value as string;
    bytes -= bodySize(bodies.get(oldest)!);
    bodies.delete(oldest);
  }
}
// HTML, or a text shown without HTML, longer than this the hub gives in
// parts.
const WHOLE_HTML = 192 * 1024;
const WHOLE_TEXT = 192 * 1024;
// A body as the mail cache holds it, or null.
export function cachedBody(v: any): Body | null {
  if (!v || typeof v !== "object") return null;
  // The hub's body kept whole before the hub gave a large one in parts (or
  // by a hub of before the parts) is read again: drawn whole, a report of
  // megabytes takes the tab down.
  if (v.ip && !(Number(v.whole) > 0) && String(v.html || "").length > WHOLE_HTML) return null;
  if (v.ip && !v.html && !(Number(v.wholeText) > 0) && String(v.body || "").length > WHOLE_TEXT) return null;
  // A body kept before its inline parts were is told by a missing "inl".
  const b: Body = { body: String(v.body || ""), html: String(v.html || ""), ip: v.ip || null, dl: Array.isArray(v.dl) ? v.dl : [], inl: Array.isArray(v.inl) ? v.inl : undefined };
  if (Number(v.whole) > 0) b.whole = Number(v.whole);
  if (Number(v.wholeText) > 0 && !b.html) b.wholeText = Number(v.wholeText);
  return b;
}
// The cached body of a mail into memory; true when the cache held it.
export async function warmBody(id: string): Promise<boolean> {
  const b = cachedBody(await store.mailGet("b:" + id).catch(() => null));
  if (b && !bodies.has(id)) keepBody(id, b);
  return Boolean(b);
}
// The hub answered an image 501: image privacy is off there for this launch.
export let imagePrivacyOff = false;

export function onHub(row: any): boolean {
  return Boolean(row?.account && row?.messageId);
}

// The reader's deadlines, in one place so a test can shorten them all.
export const readerMs = (ms: number) => ms * ((globalThis as any).__lumbetReaderScale ?? 1);
const BODY_ASK_MS = 48_000; // above the hub's own 45 s for the provider
const AHEAD_ASK_MS = 60_000;
export const READ_COMMAND_MS = 120_000;
const SHARE_MS = 10_000;

// The sandbox of every mail frame, the warm-up's too: no script runs in a mail.
export const MAIL_SANDBOX = "allow-same-origin allow-popups allow-popups-to-escape-sandbox";

// At most `size` jobs at a time. A slot held past `giveUpMs` is given up:
// its job goes on, but a request the phone left hanging in the background no
// longer holds back the ones behind it.
export class Gate {
  private held = new Set<{ at: number; free: () => void }>();
  private waiting: (() => void)[] = [];
  constructor(
    private size: number,
    private giveUpMs = 0,
  ) {}
  async take(): Promise<() => void> {
    while (this.held.size >= this.size) await new Promise<void>((r) => this.waiting.push(r));
    let timer = 0;
    const slot = {
      at: Date.now(),
      free: () => {
        if (!this.held.delete(slot)) return;
        clearTimeout(timer);
        this.waiting.shift()?.();
      },
    };
    this.held.add(slot);
    if (this.giveUpMs) timer = window.setTimeout(slot.free, readerMs(this.giveUpMs));
    return slot.free;
  }
  async run<T>(job: () => Promise<T>): Promise<T> {
    const free = await this.take();
    try {
      return await job();
    } finally {
      free();
    }
  }
  // Back from the background: slots taken more than ms ago are given up.
  dropOlderThan(ms: number): void {
    const now = Date.now();
    for (const slot of [...this.held]) if (now - slot.at > ms) slot.free();
  }
}
// Bodies the user opens, fetch-aheads and images each have their own gate,
// so a fetch-ahead never takes a slot an open needs.
export const openGate = new Gate(4, 50_000);
export const aheadGate = new Gate(2, 62_000);
export const imageGate = new Gate(4);
// Until when the hub's "busy" holds fetch-aheads back.
export const aheadPause = { until: 0 };

// A body read from the hub on its way, shared while younger than 10 s.
export const bodyFlights = new Map<string, { at: number; ahead: boolean; job: Promise<Body> }>();
function sharedFlight(id: string) {
  const f = bodyFlights.get(id);
  return f && Date.now() - f.at < readerMs(SHARE_MS) ? f : null;
}
export function sharedBody(id: string): Promise<Body> | null {
  return sharedFlight(id)?.job ?? null;
}

// Memory, a read already on its way, then the mail cache and the hub: a
// cache that answers within 45 ms decides; a slower one races the hub. A
// forced read (Try again) skips memory and cache and never shares.
export async function readBody(row: any, { ahead = false, force = false } = {}): Promise<Body> {
  const id = String(row.id);
  // A fetch-ahead's failure is its own: the hub turns a fetch-ahead away
  // when it is busy, never an open, so an open that joined one asks again
  // by itself.
  const share = (): Promise<Body> | null => {
    const f = force ? null : sharedFlight(id);
    if (!f) return null;
    return ahead || !f.ahead ? f.job : f.job.catch(() => fromHub());
  };
  const fromHub = (): Promise<Body> => {
    const again = share();
    if (again) return again;
    const job = readHubBody(row, ahead);
    bodyFlights.set(id, { at: Date.now(), ahead, job });
    const done = () => bodyFlights.get(id)?.job === job && bodyFlights.delete(id);
    job.then(done, done);
    return job;
  };
  if (force) return fromHub();
  const have = bodies.get(id) || share();
  if (have) return have;
  const cache = store.mailGet("b:" + id).then(cachedBody, () => null);
  const slow = Symbol();
  const early = await Promise.race([cache, new Promise<symbol>((r) => setTimeout(() => r(slow), 45))]);
  if (early !== slow) {
    const b = early as Body | null;
    if (!b) return fromHub();
    if (!bodies.has(id)) keepBody(id, b);
    return b;
  }
  return new Promise<Body>((resolve, reject) => {
    let settled = false;
    let cacheDone = false;
    let hubFailure: { e: unknown } | null = null;
    const give = (b: Body) => {
      if (!settled) (settled = true), resolve(b);
    };
    const fail = () => {
      if (!settled && hubFailure) (settled = true), reject(hubFailure.e);
    };
    void cache.then((b) => {
      cacheDone = true;
      if (!b) return fail();
      if (!bodies.has(id)) keepBody(id, b);
      give(b);
    });
    fromHub().then(give, (e) => {
      hubFailure = { e };
      // A cache that has not answered 1 s after the hub failed counts as absent.
      if (cacheDone) fail();
      else setTimeout(fail, 1000);
    });
  });
}

async function readHubBody(row: any, ahead: boolean): Promise<Body> {
  const id = String(row.id);
  let b: Body;
  if (onHub(row)) {
    // "parts=1": a body too large to show at once comes as its first part
    // (a hub of before the parts sends it whole, as it always did).
    const ask = () =>
      hub.authFetch(`/mail/body?messageId=${encodeURIComponent(row.messageId)}&parts=1${ahead ? "&prefetch=1" : ""}`, {
        headers: { "X-Kestiva-Account": String(row.account) },
        timeoutMs: readerMs(ahead ? AHEAD_ASK_MS : BODY_ASK_MS),
      });
    // A fetch-ahead holds its own gate's slot already.
    const res = ahead ? await ask() : await openGate.run(ask);
    if (res.status === 503 && ahead) {
      aheadPause.until = Date.now() + 20_000;
      throw new Error("busy");
    }
    if (res.status === 404) throw new Error("This message is not on the server yet.");
    if (!res.ok) throw new Error("Could not load the message.");
    const j = await res.json();
    const html = String(j.bodyHtml || "");
    // The first part of a text in parts keeps its end: the next part
    // follows on from it.
    const wholeText = html ? 0 : Number(j.textBytes) || 0;
    const plain = wholeText > 0 ? String(j.bodyPlain || "").trimStart() : String(j.bodyPlain || "").trim();
    b = {
      body: plain || (html ? "" : "This message has no readable text."),
      html,
      ip: { images: (j.images || []).slice(0, 500), trackers: j.trackers || [], privacy: j.privacy || null, remoteImages: j.remoteImages || null, trackersAllowed: Boolean(j.trackersAllowed) },
      dl: Array.isArray(j.driveLinks) ? j.driveLinks.slice(0, 20) : [],
      inl: (Array.isArray(j.inline) ? j.inline : [])
        .filter((p: any) => p && typeof p.cid === "string" && p.part)
        .map((p: any) => ({ cid: String(p.cid), part: String(p.part), mimeType: String(p.mimeType || "") })),
    };
    if (html && Number(j.htmlBytes) > html.length) b.whole = Number(j.htmlBytes);
    if (wholeText > plain.length) b.wholeText = wholeText;
    followGlobalImages(j.remoteImages);
  } else {
    const r = await withDeadline(hub.runCommand({ type: "read", groupId: state.group, emailId: String(row.id) }), readerMs(READ_COMMAND_MS));
    b = { body: String(r.body || "").trim(), html: String(r.html || ""), ip: null, head: { subject: r?.subject, from: r?.from, date: r?.date } };
  }
  keepBody(id, b);
  void store.mailPut("b:" + id, b);
  return b;
}

// Part `index` of the HTML of a body the hub gave in parts, or of its text
// (`text`) when the body is shown as text (0 is the part the body holds),
// and how many parts there are; through the gate of the bodies the user
// opens, under the same deadline.
export async function bodyPart(row: any, index: number, text = false): Promise<{ content: string; parts: number }> {
  const res = await openGate.run(() =>
    hub.authFetch(`/mail/body?messageId=${encodeURIComponent(row.messageId)}&part=${index}`, {
      headers: { "X-Kestiva-Account": String(row.account) },
      timeoutMs: readerMs(BODY_ASK_MS),
    }),
  );
  if (res.status === 404) throw new Error("This message is not on the server any more.");
  if (!res.ok) throw new Error("Could not load the rest of the message.");
  const j = await res.json();
  const parts = Number(j?.parts);
  const content = text ? j?.text : j?.html;
  if (typeof content !== "string" || !(parts > index)) throw new Error("Could not load the rest of the message.");
  return { content, parts };
}

const IMAGES_KEY = "kestiva.lumbet.images";
const IMAGE_SENDERS_MAX = 300;

export const privacyState = {
  shown: new Set<string>(),
  globalBusy: false,
  // The user's taps this launch, by sender: they win over the rule in a body fetched before them.
  trackers: new Map<string, boolean>(),
  fired: new Set<string>(),
};

export function imagePrefs(): { global: boolean; senders: string[] } {
  const v = readKV(IMAGES_KEY);
  return { global: v.global !== false, senders: Array.isArray(v.senders) ? v.senders.map(String) : [] };
}
export function saveImagePrefs(p: { global: boolean; senders: string[] }): void {
  writeKV(IMAGES_KEY, { global: p.global, senders: p.senders.slice(-IMAGE_SENDERS_MAX) });
}
// The phone's global switch follows the hub's from every fresh body, unless
// the user's own change is on its way.
export function followGlobalImages(remote: any): void {
  if (typeof remote?.enabled !== "boolean" || privacyState.globalBusy) return;
  const p = imagePrefs();
  if (p.global !== remote.enabled) saveImagePrefs({ ...p, global: remote.enabled });
}

// Fetched images by account, message and image: at most 120 and 32 MiB,
// none over 2 MiB; misses (404, 410, a missing part) are remembered too.
const IMAGES_KEPT = 120;
const IMAGES_BYTES = 32 * 1024 * 1024;
const IMAGE_MAX = 2 * 1024 * 1024;
const images_ = { kept: new Map<string, Blob>(), bytes: 0, gone: new Set<string>() };
export type ImageAnswer = Blob | "gone" | null;
export const imageFlights = new Map<string, { at: number; job: Promise<ImageAnswer> }>();

function keepImage(key: string, blob: Blob): void {
  if (blob.size > IMAGE_MAX) return;
  const before = images_.kept.get(key);
  if (before) images_.bytes -= before.size;
  images_.kept.delete(key);
  images_.kept.set(key, blob);
  images_.bytes += blob.size;
  while (images_.kept.size > IMAGES_KEPT || images_.bytes > IMAGES_BYTES) {
    const [oldest, b] = images_.kept.entries().next().value as [string, Blob];
    images_.kept.delete(oldest);
    images_.bytes -= b.size;
  }
}

// An image from memory, a fetch already on its way, or `ask` through the
// image gate (null: not shown this time).
export function imageFor(key: string, ask: () => Promise<ImageAnswer>): Promise<ImageAnswer> {
  const kept = images_.kept.get(key);
  if (kept) {
    images_.kept.delete(key);
    images_.kept.set(key, kept);
    return Promise.resolve(kept);
  }
  if (images_.gone.has(key)) return Promise.resolve("gone");
  const flight = imageFlights.get(key);
  if (flight) return flight.job;
  const job = ask().then(
    (a) => {
      if (a instanceof Blob) keepImage(key, a);
      else if (a === "gone") images_.gone.add(key);
      return a;
    },
    () => null,
  );
  imageFlights.set(key, { at: Date.now(), job });
  const done = () => imageFlights.get(key)?.job === job && imageFlights.delete(key);
  void job.then(done);
  return job;
}

export async function remoteImage(row: any, img: { url: string; key: string }): Promise<ImageAnswer> {
  const q = img.key ? `key=${encodeURIComponent(img.key)}` : `url=${encodeURIComponent(img.url)}`;
  for (let attempt = 0; ; attempt++) {
    if (imagePrivacyOff) return null;
    const res = await imageGate.run(() =>
      hub.authFetch(`/mail/image?messageId=${encodeURIComponent(row.messageId)}&${q}`, { headers: { "X-Kestiva-Account": String(row.account) } }),
    );
    if (res.ok) {
      const blob = await res.blob();
      return blob.size ? blob : "gone";
    }
    if (res.status === 404 || res.status === 410) return "gone";
    if (res.status === 501) {
      imagePrivacyOff = true;
      return null;
    }
    if (res.status !== 502 || attempt > 0) return null;
    // Asked once more after its Retry-After, outside the gate. Only seconds
    // count; none, or one that is no number, waits 5 s; "0" still waits 1 s.
    const named = res.headers.get("Retry-After")?.trim();
    const secs = named ? Number(named) : NaN;
    const after = Number.isFinite(secs) ? Math.min(30, Math.max(1, secs)) : 5;
    await new Promise((r) => setTimeout(r, readerMs(after * 1000)));
  }
}

// One remote image of a message by the hub's key, for the screens beside
// the reader (the edition's lead picture), through the same memory and gate.
export function hubImage(account: string, messageId: string, key: string): Promise<ImageAnswer> {
  return imageFor(`${account.toLowerCase()}|${messageId}|${key}`, () => remoteImage({ account, messageId }, { url: "", key }));
}

export async function inlinePart(row: any, part: { part: string; mimeType: string }): Promise<ImageAnswer> {
  const res = await imageGate.run(() =>
    hub.authFetch(`/mail/attachment?messageId=${encodeURIComponent(row.messageId)}&part=${encodeURIComponent(part.part)}`, {
      headers: { "X-Kestiva-Account": String(row.account) },
      timeoutMs: 5 * 60_000,
    }),
  );
  if (res.status === 404 || res.status === 410) return "gone";
  if (!res.ok) return null;
  const j = await res.json();
  const bytes = unb64(String(j?.content || ""));
  if (!bytes.length) return "gone";
  return new Blob([bytes as BlobPart], { type: String(j?.mimeType || part.mimeType || "application/octet-stream") });
}

export interface Conversation {
  emailId: string;
  messages: any[];
  polls: number;
  pollTimer: number;
}

// The open reader: its element (it lives while its mail is open, so
// repaints of the list never reload its frame), its conversation, and the
// object addresses of the images it made.
export const reading = {
  el: null as HTMLElement | null,
  convo: null as Conversation | null,
  urls: [] as string[],
  // The first load of the open mail's conversation while it is on its way.
  loading: null as null | { row: any; wait: Promise<void> },
  // The mail info whose sender card and lines `el` shows.
  info: null as any,
};
