// The open conversation: its messages, each message's body, the thread's
// title and notes.
import { signal } from "@preact/signals";
import { call, errorText } from "../api";
import { currentGroupId } from "./accounts";
import type { Email } from "./lists";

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

export async function open(head: Email): Promise<void> {
  const seq = ++openSeq;
  const threadId = head.threadId || head.id;
  openThread.value = { threadId, head };
  messages.value = [head];
  readerError.value = null;
  bodies.value = {};
  threadTitle.value = "";
  notes.value = {};
  try {
    const list = head.threadId
      ? await call<unknown>("services.EmailService.GetThread", head.threadId, currentGroupId.value)
      : [head];
    if (seq !== openSeq) return;
    const got = (Array.isArray(list) ? list : []).filter((m) => m && typeof m.id === "string") as Email[];
    messages.value = got.length ? got : [head];
  } catch (e) {
    if (seq === openSeq) readerError.value = errorText(e);
  }
  if (seq !== openSeq) return;
  // The newest message is the one the user came for; older ones load when
  // expanded.
  const last = messages.value[messages.value.length - 1];
  if (last) void loadBody(last);
  if (head.threadId) {
    call<string>("services.EmailService.GetThreadTitle", head.threadId)
      .then((t) => {
        if (seq === openSeq && typeof t === "string") threadTitle.value = t;
      })
      .catch(() => {});
  }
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
  openThread.value = null;
  messages.value = [];
  bodies.value = {};
}

export async function saveNote(emailId: string, note: string): Promise<void> {
  await call("services.EmailService.SetEmailNote", emailId, note);
  notes.value = { ...notes.value, [emailId]: note };
}

export async function saveTitle(title: string): Promise<void> {
  const t = openThread.value;
  if (!t) return;
  await call("services.EmailService.SetThreadTitle", t.threadId, title);
  threadTitle.value = title;
}
