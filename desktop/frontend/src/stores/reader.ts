// The open conversation: its messages, each message's body, the thread's
// title and notes.
import { batch, signal } from "@preact/signals";
import { call, errorText } from "../api";
import { currentGroupId } from "./accounts";
import { type AttachmentRowRef, previewable, readParts, readRows } from "../logic/attachments";
import { on } from "../events";
import type { Email } from "./lists";
import { closeSenderPanel } from "./senders";
import { clearPrivacy } from "./imageprivacy";

export interface Body {
  plain: string;
  html: string;
}

export type BodyState = { state: "loading" } | { state: "ready"; body: Body } | { state: "error"; error: string };

export const openThread = signal<{ threadId: string; head: Email } | null>(null);
export const messages = signal<Email[]>([]);
export const readerError = signal<string | null>(null);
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
export type RemoteImages = { state: "loading" } | { state: "shown"; images: Record<string, string> } | { state: "error"; error: string };
export const remoteImages = signal<Record<string, RemoteImages>>({});
const settleAtMostMs = 150;

let openSeq = 0;

function setBody(id: string, b: BodyState): void {
  bodies.value = { ...bodies.value, [id]: b };
}

function asBody(v: unknown): Body {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  return { plain: typeof o.plain === "string" ? o.plain : "", html: typeof o.html === "string" ? o.html : "" };
}

export async function loadBody(m: Email): Promise<void> {
  if (m.contentHtml || m.content) {
    setBody(m.id, { state: "ready", body: { plain: m.content ?? "", html: m.contentHtml ?? "" } });
    return;
  }
  setBody(m.id, { state: "loading" });
  try {
    setBody(m.id, { state: "ready", body: asBody(await call("services.EmailService.FetchFullBody", m.id)) });
  } catch (e) {
    setBody(m.id, { state: "error", error: errorText(e) });
  }
}

// Every call of an open goes out at once: each is a round trip through the
// window's main loop, and the body is what the user waits for.
export async function open(head: Email): Promise<void> {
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
    if (seq === openSeq) readerError.value = errorText(e);
  }
  if (seq !== openSeq) return;
  // Older messages load when expanded; the newest one is loading already
  // unless the thread's newest is not the row's.
  const last = messages.value[messages.value.length - 1];
  if (last && !bodies.value[last.id]) void loadBody(last);
  for (const m of messages.value) {
    call<string>("services.EmailService.GetEmailNote", m.id)
      .then((n) => {
        if (seq === openSeq && typeof n === "string" && n) notes.value = { ...notes.value, [m.id]: n };
      })
      .catch(() => {});
  }
}

export function close(): void {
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
    set({ state: "error", error: errorText(e) });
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
