// The open conversation: its messages, each message's body, the thread's
// title and notes.
import { batch, effect, signal } from "@preact/signals";
import { call, errorText } from "../api";
import { type FailedDoing, passesWhenConnected, type WordedError, worded } from "../logic/errorwords";
import { accounts, currentGroupId } from "./accounts";
import { type AttachmentRowRef, previewable, readParts, readRows } from "../logic/attachments";
import { on } from "../events";
import { type Email, selected } from "./lists";
import { warmRetryAfterMs } from "../logic/bodywarm";
import { closeSenderPanel } from "./senders";
import { clearPrivacy } from "./imageprivacy";

export interface Body {
  plain: string;
  html: string;
  // The whole HTML's size when `html` is only its first part: the back end
  // gives a body far larger than mail usually is a part at a time.
  htmlBytes?: number;
  // The whole text's size when the body is shown as text and `plain` is
  // only its first part.
  textBytes?: number;
}

export type BodyState = { state: "loading" } | { state: "ready"; body: Body } | { state: "error"; error: WordedError };

export const openThread = signal<{ threadId: string; head: Email } | null>(null);
export const messages = signal<Email[]>([]);
export const readerError = signal<WordedError | null>(null);
export const bodies = signal<Record<string, BodyState>>({});
export const threadTitle = signal("");
export const notes = signal<Record<string, string>>({});
// Stored attachment rows per message (their ids name the asset routes), and
// the rows whose preview was made while the message was open.
export const attachmentRows = signal<Record<string, AttachmentRowRef[]>>({});
export const previews = signal<ReadonlySet<number>>(new Set());
// Whether the open conversation is muted (null until known).
export const muted = signal<boolean | null>(null);
// True from an open until the newest message's body is in, for a moment at
// most: the reader pane is left blank meanwhile. Showing the conversation
// with a placeholder first cost a second paint of the whole pane, about as
// long as the wait for the body itself.
export const settling = signal(false);
// Remote images the user chose to see in one message, fetched by the back
// end: address → data URL. Kept only while the conversation is open.
export type RemoteImages =
  | { state: "loading" }
  | { state: "shown"; images: Record<string, string> }
  | { state: "error"; error: WordedError };
export const remoteImages = signal<Record<string, RemoteImages>>({});
const settleAtMostMs = 150;

let openSeq = 0;

function setBody(id: string, b: BodyState): void {
  bodies.value = { ...bodies.value, [id]: b };
}

function asBody(v: unknown): Body {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const b: Body = { plain: typeof o.plain === "string" ? o.plain : "", html: typeof o.html === "string" ? o.html : "" };
  if (typeof o.htmlBytes === "number" && o.htmlBytes > 0) b.htmlBytes = o.htmlBytes;
  if (typeof o.textBytes === "number" && o.textBytes > 0) b.textBytes = o.textBytes;
  return b;
}

// Bodies asked of the server and not answered yet, with the open they
// belong to: leaving the conversation cancels them, so a slow server does
// not keep fetching what nobody reads.
const fetching = new Map<string, number>();

// The other messages' bodies asked for ahead of an expand; leaving cancels
// them as it cancels the opens.
const prefetching = new Set<string>();

function cancelFetches(keep?: string): void {
  for (const id of new Set([...fetching.keys(), ...prefetching])) {
    if (id !== keep) void call("services.EmailService.CancelBodyFetch", id).catch(() => {});
  }
  fetching.clear();
  prefetching.clear();
}

// The older messages of the open conversation that have no body here are
// fetched one after another, newest first, so that expanding one shows it
// at once; a long thread gets its last few only, the rest load when
// expanded. A failed prefetch is not shown: the expand asks again.
export const prefetchAtMost = 4;

async function prefetchOthers(seq: number): Promise<void> {
  const list = messages.value;
  const others = list
    .slice(0, -1)
    .filter((m) => !m.contentHtml && !m.content)
    .reverse()
    .slice(0, prefetchAtMost);
  for (const m of others) {
    if (seq !== openSeq) return;
    if (bodies.value[m.id] || fetching.has(m.id)) continue;
    prefetching.add(m.id);
    try {
      const body = asBody(await call("services.EmailService.PrefetchBody", m.id));
      if (seq === openSeq && !bodies.value[m.id]) setBody(m.id, { state: "ready", body });
    } catch {
      // Shown as not loaded yet; the expand fetches it for the user.
    } finally {
      prefetching.delete(m.id);
    }
  }
}

// Messages whose Cc and References the server was asked for successfully;
// they are not asked again. Accounts the sync server keeps are left to it.
const enriched = new Set<string>();

function enrich(m: Email): void {
  if (enriched.has(m.id) || accounts.value.find((a) => a.id === m.account_id)?.cloud_mode) return;
  const seq = openSeq;
  call<boolean>("services.EmailService.EnrichEmailEnvelopeMetadata", m.id)
    .then(async (changed) => {
      enriched.add(m.id);
      const threadId = openThread.value?.threadId;
      if (changed !== true || seq !== openSeq || !threadId) return;
      // The header now names the Cc recipients: the open rows are read again.
      const fresh = await call<unknown>("services.EmailService.GetThread", threadId, currentGroupId.value);
      if (seq !== openSeq || !Array.isArray(fresh)) return;
      const byId = new Map((fresh as Email[]).filter((x) => x && typeof x.id === "string").map((x) => [x.id, x]));
      messages.value = messages.value.map((x) => byId.get(x.id) ?? x);
    })
    .catch(() => {});
}

export async function loadBody(m: Email): Promise<void> {
  enrich(m);
  if (m.contentHtml || m.content) {
    setBody(m.id, { state: "ready", body: { plain: m.content ?? "", html: m.contentHtml ?? "" } });
    return;
  }
  const seq = openSeq;
  const connectsBefore = connectsOf(m);
  setBody(m.id, { state: "loading" });
  fetching.set(m.id, seq);
  let failed: WordedError | null = null;
  try {
    const body = asBody(await call("services.EmailService.FetchFullBody", m.id));
    if (seq === openSeq) setBody(m.id, { state: "ready", body });
  } catch (e) {
    failed = worded(e, bodyFailed);
  } finally {
    if (fetching.get(m.id) === seq) fetching.delete(m.id);
  }
  if (!failed || seq !== openSeq) return;
  // The account connected again while this fetch was failing: that
  // announcement found the body still loading, so it is asked for now.
  if (passesWhenConnected(failed.kind) && connectsOf(m) !== connectsBefore) return loadBody(m);
  setBody(m.id, { state: "error", error: failed });
}

// A body that could not be fetched says why. Most causes pass (the server
// was away, the account signed out, the sync server was busy): the reader
// then asks again by itself once the account connects again, and offers
// "Try again" meanwhile.
const bodyFailed: FailedDoing = {
  failed: "Kestiva couldn't load this message.",
  again: "It shows here by itself once the server answers again.",
};

// Whether the user is offered "Try again" for this failure: not for a
// message the server no longer has.
export function mayTryAgain(b: BodyState | undefined): boolean {
  return b?.state === "error" && b.error.kind !== "gone";
}

// "Try again": the open conversation's message asks for its body anew.
export function retryBody(id: string): void {
  const m = messages.value.find((x) => x.id === id);
  if (m && bodies.value[id]?.state === "error") void loadBody(m);
}

// How often each account has connected again since the window started
// (key -1: the sync server, for every account it keeps).
const connects = new Map<number, number>();

function connectsOf(m: Email): number {
  return (connects.get(m.account_id) ?? 0) + (connects.get(-1) ?? 0);
}

// The account connected again (its session, or the sync server for an
// account it keeps): every body of the open conversation that failed for a
// cause that has now passed is asked for again. accountId null: every
// account the sync server keeps.
function retryAfterConnect(accountId: number | null): void {
  const key = accountId ?? -1;
  connects.set(key, (connects.get(key) ?? 0) + 1);
  for (const m of messages.value) {
    const b = bodies.value[m.id];
    if (b?.state !== "error" || !passesWhenConnected(b.error.kind)) continue;
    const cloud = accounts.value.find((a) => a.id === m.account_id)?.cloud_mode === true;
    if (accountId === null ? cloud : m.account_id === accountId) void loadBody(m);
  }
}

// The row the user is about to open (the list's selection) has its body
// fetched ahead of the click. A sync server that defers the request says
// after how long to ask again; once fetched, a row is not asked again.
const warmed = new Set<string>();
let warmTimer: ReturnType<typeof setTimeout> | null = null;

function warm(row: Email): void {
  if (warmed.has(row.id) || row.contentHtml || row.content || fetching.has(row.id) || openThread.value?.head.id === row.id) {
    return;
  }
  warmed.add(row.id);
  call<boolean>("services.EmailService.WarmBody", row.id).catch((e) => {
    warmed.delete(row.id);
    const wait = warmRetryAfterMs(errorText(e));
    if (wait === null) return;
    if (warmTimer) clearTimeout(warmTimer);
    warmTimer = setTimeout(() => {
      warmTimer = null;
      if (selected.value?.id === row.id) warm(row);
    }, wait);
  });
}

// Every call of an open goes out at once: each is a round trip through the
// window's main loop, and the body is what the user waits for.
export async function open(head: Email): Promise<void> {
  // Opening the same message again asks for its body again: cancelling the
  // first request could end the second in the back end.
  cancelFetches(head.id);
  const seq = ++openSeq;
  closeSenderPanel();
  const threadId = head.threadId || head.id;
  batch(() => {
    openThread.value = { threadId, head };
    messages.value = [head];
    readerError.value = null;
    bodies.value = {};
    threadTitle.value = "";
    notes.value = {};
    muted.value = null;
    remoteImages.value = {};
    settling.value = true;
  });
  const settle = () => {
    if (seq === openSeq) settling.value = false;
  };
  setTimeout(settle, settleAtMostMs);
  const thread = head.threadId ? call<unknown>("services.EmailService.GetThread", head.threadId, currentGroupId.value) : null;
  // The row stands for the conversation's newest message, the one the user
  // came for, so its body is asked for with the thread rather than after.
  void loadBody(head).then(settle);
  call<boolean>("services.EmailService.IsThreadMuted", head.id)
    .then((m) => {
      if (seq === openSeq) muted.value = m === true;
    })
    .catch(() => {});
  if (head.threadId) {
    call<string>("services.EmailService.GetThreadTitle", head.threadId)
      .then((t) => {
        if (seq === openSeq && typeof t === "string") threadTitle.value = t;
      })
      .catch(() => {});
  }
  try {
    const list = thread ? await thread : [head];
    if (seq !== openSeq) return;
    const got = (Array.isArray(list) ? list : []).filter((m) => m && typeof m.id === "string") as Email[];
    if (got.length) messages.value = got;
  } catch (e) {
    if (seq === openSeq) readerError.value = worded(e, "Kestiva couldn't load this conversation. Open it again to try again.");
  }
  if (seq !== openSeq) return;
  // Older messages load when expanded; the newest one is loading already
  // unless the thread's newest is not the row's.
  const last = messages.value[messages.value.length - 1];
  if (last && !bodies.value[last.id]) void loadBody(last);
  void prefetchOthers(seq);
  for (const m of messages.value) {
    call<string>("services.EmailService.GetEmailNote", m.id)
      .then((n) => {
        if (seq === openSeq && typeof n === "string" && n) notes.value = { ...notes.value, [m.id]: n };
      })
      .catch(() => {});
  }
}

export function close(): void {
  cancelFetches();
  openSeq++;
  closeSenderPanel();
  settling.value = false;
  openThread.value = null;
  messages.value = [];
  bodies.value = {};
  attachmentRows.value = {};
  remoteImages.value = {};
  clearPrivacy();
}

// "Show once": the back end fetches the message's remote images (refusing
// private addresses and anything that is not a picture) and they are put in
// place of their addresses for this showing only.
export async function showRemoteImagesOnce(emailId: string): Promise<void> {
  const seq = openSeq;
  const set = (v: RemoteImages) => {
    if (seq === openSeq) remoteImages.value = { ...remoteImages.value, [emailId]: v };
  };
  set({ state: "loading" });
  try {
    const got = await call<unknown>("services.EmailService.FetchRemoteImagesOnce", emailId);
    const images: Record<string, string> = {};
    for (const x of Array.isArray(got) ? got : []) {
      if (x && typeof x.url === "string" && typeof x.dataUrl === "string" && x.dataUrl.startsWith("data:image/")) {
        images[x.url] = x.dataUrl;
      }
    }
    set({ state: "shown", images });
  } catch (e) {
    set({ state: "error", error: worded(e, "Kestiva couldn't load the remote images.") });
  }
}

// Finds the stored rows of a message's attachments. The listing has no
// message filter, so it is narrowed to the message's account, sender and
// exact time, and the message's own rows are picked out of the answer.
export async function loadAttachmentRows(m: Email): Promise<void> {
  const parts = readParts(m.attachments);
  if (!parts.length || attachmentRows.value[m.id]) return;
  const seq = openSeq;
  const req: Record<string, unknown> = { account_ids: [m.account_id], include_decorative: true, limit: 500 };
  if (m.sender?.email) req.sender_email = m.sender.email;
  if (m.timestamp) {
    req.date_from = m.timestamp;
    req.date_to = m.timestamp;
  }
  let rows: AttachmentRowRef[] = [];
  try {
    rows = readRows(await call("services.EmailService.ListAttachmentsForBrowser", req), m.id);
  } catch {
    // Without rows the files still open and download by their part numbers.
  }
  if (seq !== openSeq) return;
  attachmentRows.value = { ...attachmentRows.value, [m.id]: rows };
  const wanted = rows
    .filter((r) => !r.previewPath && parts.some((p) => p.partNum === r.partNum && previewable(p)))
    .map((r) => r.id);
  if (wanted.length) void call("services.EmailService.EnsureAttachmentThumbnails", wanted).catch(() => {});
}

export function startReaderEvents(): void {
  // A click selects the row and opens it in one go: the warm-up waits for
  // the click's open to begin, and then is not needed.
  effect(() => {
    const row = selected.value;
    if (!row) return;
    queueMicrotask(() => {
      if (selected.value?.id === row.id) warm(row);
    });
  });
  on("sync:connected", (p) => {
    if (typeof p.account_id === "number") retryAfterConnect(p.account_id);
  });
  // The sync server's own session of an account changed its health, or
  // the sync server answers again.
  on("sync:health", (p) => {
    if (typeof p.account_id === "number") retryAfterConnect(p.account_id);
  });
  on("cloud:health", (p) => {
    if (p.reachable === true) retryAfterConnect(null);
  });
  on("attachment:thumbnail", (p) => {
    if (typeof p.id !== "number") return;
    const next = new Set(previews.value);
    next.add(p.id);
    previews.value = next;
  });
}

export async function saveNote(emailId: string, note: string): Promise<void> {
  await call("services.EmailService.SetEmailNote", emailId, note);
  notes.value = { ...notes.value, [emailId]: note };
}

// Unmuting only removes the mark; the conversation stays where it is.
export async function unmute(emailId: string): Promise<void> {
  await call("services.EmailService.MuteThread", emailId, false);
  muted.value = false;
}

export async function saveTitle(title: string): Promise<void> {
  const t = openThread.value;
  if (!t) return;
  await call("services.EmailService.SetThreadTitle", t.threadId, title);
  threadTitle.value = title;
}

// The message with this id, read to be opened (from a notice, Needs you,
// the sender panel, any place that names messages by id): its row without
// the body, which the open then fetches as it does for a row of the list, a
// part at a time when it is far larger than mail usually is. The stored
// record would carry a log of tens of megabytes into the page whole, to be
// parsed and laid out at once. Null for a message no longer stored.
export async function rowToOpen(id: string): Promise<Email | null> {
  const e = await call<Email | null>("services.EmailService.GetEmailWithoutBody", id);
  return e && typeof e.id === "string" ? e : null;
}

// Opens the message with this id; a message no longer stored is refused in
// words, and the caller words the back end's refusal.
export async function openByID(id: string): Promise<void> {
  const e = await rowToOpen(id);
  if (!e) throw new Error("That message is no longer stored here.");
  await open(e);
}
