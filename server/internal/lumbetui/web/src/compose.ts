// The composer (loaded when first needed): replies, forwards and new mail
// with attachments, the Undo window of a send, the one-line reply at the
// foot of the reader, and "Insert my free times".
import { currentGroup, hasCap, hub, nav, paint, phoneZone, state } from "./core.js";
import { sealWithKey } from "./crypto.js";
import { E2EError, b64, hex, randomBytes } from "./e2e.js";
import { HTTPError, Refusal, attemptEnd, retryAfterSeconds } from "./hub.js";
import { picksGone } from "./local.js";
import { bodies, onHub, reading } from "./mail.js";
import { type MailtoFields, answerSubject, decodeEntities, h } from "./render.js";
import * as store from "./store.js";
import { nextTryText, toast, undoWindow } from "./widgets.js";

// ---- compose and send ----

// The composer's element lives while it is open, so typing survives repaints.
export let composeEl: HTMLElement | null = null;

interface Attachment {
  id: string;
  filename: string;
  size: number;
  status: "uploading" | "done" | "error";
  uploadId?: string;
  error?: string;
  job?: Promise<void>;
}
export interface Draft extends MailtoFields {
  mode: "reply" | "forward" | "new";
  source?: any;
  attachments: Attachment[];
  messageId?: string;
  replyAll?: boolean;
  to0?: string;
  cc0?: string;
  signature?: string;
  fromIndex?: number;
  preview?: { from: string; when: string; subject: string; text: string; partial: boolean; earlier: number };
  // The list row a reply answers, whose "Worth a look" tag the send drops.
  rowId?: string;
}

// The signature block in a body: "-- ", a newline and the signature, one
// blank line after the text before it.
export function withSignature(body: string, sig: string): string {
  if (!sig) return body;
  const block = "-- \n" + sig;
  return body.trim() ? body.replace(/\s+$/, "") + "\n\n" + block : "\n\n" + block;
}
export function withoutSignature(body: string, sig: string): string {
  if (!sig) return body;
  const block = "-- \n" + sig;
  const at = body.lastIndexOf(block);
  return at >= 0 ? body.slice(0, at) + body.slice(at + block.length) : body;
}
function signatureFor(acct: any, mode: Draft["mode"]): string {
  if (!acct?.signature) return "";
  return (mode === "new" ? acct.signatureOnNew : acct.signatureOnReply) ? String(acct.signature) : "";
}

const FORWARD_MAX = 20_000;
// The open conversation's copy of a row's message (by id, else by
// Message-ID: the conversation may hold another copy of it).
function inConversation(row: any): any {
  const messages = reading.convo?.emailId === String(row?.id) ? reading.convo.messages : [];
  const mid = String(row?.messageId || "");
  return messages.find((m) => String(m?.id) === String(row?.id)) || (mid ? messages.find((m) => String(m?.messageId || "") === mid) : undefined);
}
// Who sent the message a forward carries. A conversation's row names the
// person the conversation is with, who is not always the sender of its
// newest message: without the conversation, a row of several messages
// names nobody rather than the wrong person.
function forwardedSender(source: any): string {
  const m = inConversation(source) || (Number(source?.threadCount) > 1 ? null : source);
  const name = decodeEntities(String(m?.sender || ""));
  const email = String(m?.senderEmail || "");
  return name && email && name !== email ? `${name} <${email}>` : name || email;
}
function forwardPreview(source: any): Draft["preview"] {
  const from = forwardedSender(source);
  const b = bodies.get(String(source?.id));
  let text = b?.body || "";
  if (!text && b?.html) text = new DOMParser().parseFromString(b.html, "text/html").body.textContent || "";
  // Not read yet, or only the first part of a body too large to show at once.
  const partial = !b || Boolean(b.whole || b.wholeText);
  if (!text) text = decodeEntities(String(source?.snippet || ""));
  const earlier = (reading.convo?.emailId === String(source?.id) ? reading.convo.messages : []).filter(
    (m) => !String(m?.id).startsWith("local-") && !m?.sendState && !m?.junk && (!m?.account || m.account === source?.account) && Number(m?.ts) <= Number(source?.ts) && String(m?.id) !== String(source?.id),
  ).length;
  return { from, when: source?.ts ? new Date(Number(source.ts)).toLocaleString() : "", subject: decodeEntities(String(source?.subject || "")), text: text.slice(0, FORWARD_MAX), partial, earlier };
}

// The addresses the user sends from, never put back into a reply.
function ownAddresses(): Set<string> {
  return new Set(groupAccounts().map((a) => String(a?.email || "").toLowerCase()).filter(Boolean));
}
function replyDraft(row: any, all: boolean): Partial<Draft> & { mode: "reply" } {
  const own = ownAddresses();
  const messages = reading.convo?.emailId === String(row.id) ? reading.convo.messages : [];
  const theirs = messages.filter((m) => !m?.mine).sort((a, b) => Number(b?.ts) - Number(a?.ts))[0];
  const target = theirs || [...messages].sort((a, b) => Number(b?.ts) - Number(a?.ts))[0] || row;
  // The hub answers the target, found by its id or by its Message-ID (and
  // builds the subject from the target's own): the row's are not carried
  // over to another message.
  const source = target === row ? row : { ...row, id: String(target.id), messageId: String(target.messageId || ""), account: target.account || row.account, subject: String(target.subject ?? "") };
  const bare = (x: string) => (/<([^>]+)>/.exec(x)?.[1] || x).trim();
  const seen = new Set<string>();
  const keep = (list: string[]) =>
    list.map(bare).filter((a) => {
      const k = a.toLowerCase();
      if (!a.includes("@") || own.has(k) || seen.has(k)) return false;
      seen.add(k);
      return true;
    });
  const to = target?.mine ? keep([...(target.to || [])]) : keep([String(target?.senderEmail || row.senderEmail || "")]);
  const cc = all ? keep([...(target?.mine ? [] : target?.to || []), ...(target?.cc || [])]) : [];
  return { mode: "reply", rowId: String(row.id), source, to: to.length || cc.length ? to : [String(row.senderEmail || row.sender || "")].filter(Boolean), cc, replyAll: all };
}
const MAX_UPLOAD = 25 * 1024 * 1024;

function groupAccounts(): any[] {
  const g = currentGroup();
  return Array.isArray(g.accounts) ? g.accounts : [];
}
// The address whose domain names a draft's Message-ID.
function sendingAddress(d: Draft): string {
  const acct = fromAccount(d);
  return String(acct?.email || d.source?.account || groupAccounts().find((a) => a?.defaultFrom)?.email || groupAccounts()[0]?.email || "");
}
function fromAccount(d: Draft): any {
  const accounts = groupAccounts();
  if (d.mode === "new") return accounts[d.fromIndex ?? -1] || accounts.find((a) => a?.defaultFrom) || accounts[0] || null;
  return accounts.find((a) => String(a?.email || "").toLowerCase() === String(d.source?.account || "").toLowerCase()) || null;
}

// The Message-ID a draft keeps for its whole life, so a send whose answer
// was lost can go again without a second mail.
export function mintMessageId(address: string, nowS = Math.floor(Date.now() / 1000)): string {
  const domain = String(address || "").split("@").pop()?.toLowerCase() || "";
  if (!address.includes("@") || !/^[a-z0-9.-]+$/.test(domain)) return "";
  return `${nowS}.${hex(randomBytes(12))}.kestiva@${domain}`;
}

export function openCompose(d: Partial<Draft> & { mode: Draft["mode"] }): void {
  const draft: Draft = { to: [], cc: [], subject: "", body: "", attachments: [], ...d };
  if (draft.to0 === undefined) {
    draft.to0 = draft.to.join(",");
    draft.cc0 = draft.cc.join(",");
  }
  if (draft.mode === "new" && draft.fromIndex === undefined) {
    const accounts = groupAccounts();
    const i = accounts.findIndex((a) => a?.defaultFrom);
    draft.fromIndex = i >= 0 ? i : 0;
  }
  if (draft.mode === "forward" && !draft.preview) draft.preview = forwardPreview(draft.source);
  // An answer goes with the subject the hub makes of its message's own
  // (its request carries none): the sheet shows that one, unchangeable,
  // and none when it does not know the message's.
  const parentSubject = draft.source?.subject;
  const answerKnown = draft.mode !== "new" && typeof parentSubject === "string";
  if (draft.mode !== "new") draft.subject = answerKnown ? answerSubject(draft.mode, parentSubject) : "";
  if (draft.signature === undefined) {
    draft.signature = signatureFor(fromAccount(draft), draft.mode);
    draft.body = withSignature(draft.body, draft.signature);
  }
  state.compose = draft;
  const field = (label: string, name: string, value: string) => {
    const input = h("input", { name, value, autocomplete: "off" }) as HTMLInputElement;
    const list = h("ul", { class: "suggest", "data-for": name });
    if (name === "to" || name === "cc") input.addEventListener("input", () => suggestFor(draft, input, list));
    return h("div", { class: "recipients" }, h("label", { class: "field" }, h("span", { text: label }), input), list);
  };
  const chips = h("ul", { class: "attachments" });
  const fileInput = h("input", { type: "file", name: "file", multiple: true }) as HTMLInputElement;
  fileInput.addEventListener("change", () => {
    for (const f of Array.from(fileInput.files || [])) addAttachment(draft, f, chips);
    fileInput.value = "";
  });
  const accounts = groupAccounts();
  let fromSelect: HTMLSelectElement | null = null;
  if (draft.mode === "new" && accounts.length > 1) {
    fromSelect = h("select", { name: "from" }, accounts.map((a, i) => h("option", { value: String(i), selected: i === draft.fromIndex, text: String(a?.email || "") }))) as HTMLSelectElement;
    fromSelect.addEventListener("change", () => {
      readDraftFields(draft);
      const before = draft.signature || "";
      draft.fromIndex = Number(fromSelect!.value);
      const sig = signatureFor(fromAccount(draft), "new");
      const text = withoutSignature(draft.body, before);
      draft.signature = sig;
      draft.body = withSignature(text.trim() ? text : "", sig);
      const area = composeEl?.querySelector('[name="body"]') as HTMLTextAreaElement | null;
      if (area) area.value = draft.body;
    });
  }
  const pv = draft.preview;
  composeEl = h(
    "section",
    { class: "compose sheet", role: "dialog" },
    h(
      "div",
      { class: "bar" },
      h("button", { class: "back", action: "close-compose", text: "Cancel" }),
      draft.source?.id && draft.mode !== "new" && hasCap("availability") ? freeTimesButton() : null,
      h("button", { class: "primary send", action: "send", text: "Send" }),
    ),
    fromSelect ? h("label", { class: "field" }, h("span", { text: "From" }), fromSelect) : null,
    field("To", "to", draft.to.join(", ")),
    field("Cc", "cc", draft.cc.join(", ")),
    draft.mode === "new"
      ? field("Subject", "subject", draft.subject)
      : answerKnown
        ? h("div", { class: "field answer-subject" }, h("span", { text: "Subject" }), h("p", { class: "subject", text: draft.subject }))
        : null,
    h("textarea", { name: "body", text: draft.body }),
    pv
      ? h(
          "blockquote",
          { class: "forward-preview" },
          h("p", { class: "quiet", text: [pv.from ? "From: " + pv.from : "", pv.when].filter(Boolean).join(" · ") }),
          h("p", { class: "quiet", text: "Subject: " + pv.subject }),
          h("div", { class: "plain", text: pv.text }),
          pv.partial ? h("p", { class: "quiet partial", text: "Part of the message" }) : null,
          pv.earlier ? h("p", { class: "quiet earlier", text: `${pv.earlier} earlier message${pv.earlier === 1 ? "" : "s"} ride along` }) : null,
        )
      : null,
    // The system's file control, behind a button of the app's own look.
    h("label", { class: "attach" }, h("span", { text: "Attach files" }), fileInput),
    chips,
    h("p", { class: "error compose-error" }),
  );
  for (const a of draft.attachments) chips.appendChild(chipFor(a));
  paint();
}

function chipFor(a: Attachment): HTMLElement {
  const text = a.status === "error" ? `${a.filename} · ${a.error || "Upload failed"}` : a.status === "uploading" ? `${a.filename} · uploading` : a.filename;
  return h("li", { class: "chip " + a.status, "data-id": a.id, text });
}

function addAttachment(d: Draft, f: File, chips: HTMLElement): void {
  const a: Attachment = { id: hex(randomBytes(6)), filename: f.name, size: f.size, status: "uploading" };
  d.attachments.push(a);
  const redraw = () => chips.querySelector(`[data-id="${a.id}"]`)?.replaceWith(chipFor(a));
  chips.appendChild(chipFor(a));
  if (f.size > MAX_UPLOAD) {
    a.status = "error";
    a.error = "Too large (25 MB max)";
    return redraw();
  }
  a.job = (async () => {
    try {
      const dek = await store.getDEK();
      if (!dek) throw new Error("No key on this device yet.");
      const bytes = new Uint8Array(await f.arrayBuffer());
      const meta = await sealWithKey(dek, new TextEncoder().encode(JSON.stringify({ filename: f.name, mimeType: f.type || "application/octet-stream" })));
      const blob = await sealWithKey(dek, bytes);
      const res = await hub.authFetch("/lumbet/upload", { method: "POST", body: JSON.stringify({ meta: b64(meta), blob: b64(blob) }), timeoutMs: 5 * 60_000 });
      if (res.status === 413) throw new Error("Too large (25 MB max)");
      if (!res.ok) throw new Error("Upload failed");
      const j = await res.json();
      if (!j?.uploadId) throw new Error("Upload failed");
      a.uploadId = String(j.uploadId);
      a.status = "done";
    } catch (e) {
      a.status = "error";
      a.error = (e as Error)?.message || "Upload failed";
    }
    redraw();
  })();
}

function readDraftFields(d: Draft): void {
  if (!composeEl) return;
  const val = (n: string) => (composeEl!.querySelector(`[name="${n}"]`) as HTMLInputElement | HTMLTextAreaElement | null)?.value ?? "";
  const list = (n: string) => val(n).split(/[,;]/).map((x) => x.trim()).filter(Boolean);
  d.to = list("to");
  d.cc = list("cc");
  if (d.mode === "new") d.subject = val("subject");
  d.body = val("body");
}

interface SendJob {
  id: string;
  draft: Draft;
  run: () => Promise<any>;
  timer: number;
  taken: boolean;
  // Where an undone or failed draft goes instead of a composer (true: taken).
  back?: (d: Draft) => boolean;
  sent?: () => void;
}
export const sendJobs = new Map<string, SendJob>();

// The open composer's draft (the core holds it without knowing its shape).
const openDraft = () => state.compose as Draft | null;

async function sendCompose(): Promise<void> {
  const d = openDraft();
  if (!d) return;
  readDraftFields(d);
  const err = (t: string) => {
    const e = composeEl?.querySelector(".compose-error");
    if (e) e.textContent = t;
  };
  if (d.attachments.some((a) => a.status === "uploading")) return err("Wait for attachments to finish");
  const acct = fromAccount(d);
  if (d.mode === "new" && !acct) return err("No account is available to send from");
  if (!d.to.length && !(d.mode === "reply" && d.cc.length)) return err("Add at least one recipient");
  const words = withoutSignature(d.body, d.signature || "").trim();
  if (d.mode === "new" && (!d.subject.trim() || !words)) return err("Add a subject and a message");
  if (d.mode === "reply" && !words) return err("Write a message");
  if (!d.messageId) d.messageId = mintMessageId(sendingAddress(d)) || undefined;
  const uploads = d.attachments.filter((a) => a.status === "done").map((a) => ({ uploadId: a.uploadId, filename: a.filename }));
  const edited = d.mode === "reply" && (d.to.join(",") !== (d.to0 || "") || d.cc.join(",") !== (d.cc0 || ""));
  const originals: any[] = d.mode === "forward" && Array.isArray(d.source?.attachments) ? d.source.attachments : [];
  let run: () => Promise<any>;
  const direct =
    d.mode === "new"
      ? !uploads.length && acct?.cloud
      : d.mode === "reply"
        ? !uploads.length && !edited && !d.replyAll && onHub(d.source)
        : !uploads.length && !originals.length && !d.cc.length && onHub(d.source);
  if (direct) {
    // The hub's send route reads the recipients as lists, one address each.
    const body: Record<string, unknown> =
      d.mode === "new"
        ? { kind: "new", account: acct.email, to: d.to, ...(d.cc.length ? { cc: d.cc } : {}), subject: d.subject, body: d.body }
        : d.mode === "reply"
          ? { kind: "reply", account: d.source.account, sourceMessageId: d.source.messageId, body: d.body }
          : { kind: "forward", account: d.source.account, sourceMessageId: d.source.messageId, to: d.to, body: d.body };
    if (d.messageId) body.messageId = d.messageId;
    run = () => directSend(body);
  } else {
    const cmd: Record<string, unknown> = { type: d.mode === "reply" && d.replyAll ? "reply-all" : d.mode, groupId: state.group };
    if (d.mode === "new") Object.assign(cmd, { accountId: acct.id, to: d.to, cc: d.cc, subject: d.subject, body: d.body, attachments: uploads });
    else if (d.mode === "forward") {
      const carried = originals.map((a) => ({ sourceEmailId: String(d.source.id), partNum: String(a?.part || ""), filename: String(a?.filename || "") }));
      Object.assign(cmd, { emailId: String(d.source.id), to: d.to, cc: d.cc, body: d.body, attachments: [...carried, ...uploads] });
    } else {
      Object.assign(cmd, { emailId: String(d.source.id), body: d.body, attachments: uploads });
      if (edited) Object.assign(cmd, { to: d.to, cc: d.cc });
    }
    if (d.messageId) cmd.messageId = d.messageId;
    run = () => hub.runCommand(cmd);
  }
  state.compose = null;
  composeEl = null;
  paint();
  // A reply or forward written over its conversation shows there once sent.
  const reader = reading.el;
  const row = state.reader;
  const shown = d.mode !== "new" && row && reading.convo?.messages.some((m) => String(m?.id) === String(d.source?.id));
  sendLater({ id: "", draft: d, run, timer: 0, taken: false, sent: shown ? () => rereadSoon(reader, row) : undefined });
}

// The hub's own send route; a status the hub chose is its refusal.
async function directSend(body: Record<string, unknown>): Promise<any> {
  const res = await hub.authFetch("/mail/send", { method: "POST", body: JSON.stringify(body) });
  if (!res.ok) {
    const text = (await res.text().catch(() => "")).trim() || "Send failed";
    throw new HTTPError(text, res.status, "", retryAfterSeconds(res.headers.get("Retry-After")));
  }
  return res.json().catch(() => ({}));
}

function sendLater(job: SendJob): void {
  const id = hex(randomBytes(6));
  job.id = id;
  sendJobs.set(id, job);
  // A reply answers the mail: its "Worth a look" tag goes, and comes back with the draft.
  if (job.draft.mode === "reply" && job.draft.rowId) picksGone.add(job.draft.rowId);
  const wait = undoWindow();
  job.timer = window.setTimeout(() => void runSend(job), wait);
  // Undo stays on screen for the whole window.
  toast("Sending…", false, wait, "undo-send:" + id);
}

function undoSend(id: string): void {
  const job = sendJobs.get(id);
  if (!job || job.taken) return;
  clearTimeout(job.timer);
  sendJobs.delete(id);
  document.querySelector(".toast")?.remove();
  draftBack(job);
}

function draftBack(job: SendJob): void {
  if (job.draft.mode === "reply" && job.draft.rowId) picksGone.delete(job.draft.rowId);
  if (!job.back?.(job.draft)) reopenDraft(job.draft);
}

function reopenDraft(d: Draft): void {
  if (state.compose) {
    // Waits behind the open composer.
    pendingDrafts.push(d);
    return;
  }
  openCompose(d);
}
const pendingDrafts: Draft[] = [];

async function runSend(job: SendJob): Promise<void> {
  if (job.taken) return;
  job.taken = true;
  sendJobs.delete(job.id);
  clearTimeout(job.timer);
  try {
    const r = await job.run();
    const status = String(r?.status || "");
    toast(status === "duplicate" ? "Already sent" : status === "sent" ? "Sent" : "Queued — sending…");
    job.sent?.();
    // A new mail shows in no conversation: the phone follows it itself.
    if (status !== "duplicate" && status !== "sent" && job.draft.mode === "new") followSend(job.draft);
  } catch (e) {
    // The hub's own answer says why, and so does its request for a later
    // try (it took nothing then); a hub (or mail server) that never
    // answered leaves the send unknown, as a lost answer does.
    const end = attemptEnd(e);
    const sealed = e instanceof E2EError;
    const refusal = end === "later" || (!sealed && end === "answered");
    const text = refusal
      ? (!sealed && (e as Error).message) || "Send failed"
      : job.draft.messageId
        ? "Kestiva could not confirm the send. You can send it again: it goes only once."
        : "Kestiva could not confirm the send. Look in Sent before you send it again.";
    draftBack(job);
    toast(text, true, 6000);
  }
}

// A send the hub queued is followed until it ends, however long its mail
// server puts it off: when the server does (a busy server, a rate limit)
// or refuses it, the phone says so, as the Outbox on a computer does, and
// then that it went. Looked at after 5, 10, 20 s and then every 30 s while
// the page shows, or, while the hub names the next try, just after it (5
// minutes at most: a server that comes back is tried at once). A look that
// fails for now (the hub out of reach, or its own answer that it could not
// look just then) is made again; only the hub's word on the send ends the
// watch, and a hub that will not say (one that does not know the
// question) ends it with words that it cannot tell.
const FOLLOW_STEPS_S = [5, 10, 20];
const FOLLOW_EVERY_S = 30;
const FOLLOW_AFTER_TRY_S = 5;
const FOLLOW_LONGEST_S = 300;
function followSend(d: Draft): void {
  const messageId = d.messageId;
  if (!messageId || !hasCap("sendstate")) return;
  const name = decodeEntities(String(d.mode === "new" ? d.subject : d.source?.subject || "")).trim();
  const mail = name ? `“${name}”` : "Your message";
  const scale = (globalThis as any).__lumbetPollScale ?? 1;
  let told = "";
  let step = 0;
  let retryAt = 0;
  const next = () => {
    let wait = (FOLLOW_STEPS_S[step] ?? FOLLOW_EVERY_S) * 1000;
    const untilTry = retryAt - Date.now() + FOLLOW_AFTER_TRY_S * 1000;
    if (step >= FOLLOW_STEPS_S.length && untilTry > wait) wait = Math.min(untilTry, FOLLOW_LONGEST_S * 1000);
    step++;
    window.setTimeout(look, wait * scale);
  };
  const look = async () => {
    if (document.visibilityState !== "visible") return next();
    let r: any;
    try {
      r = await hub.runCommand({ type: "send_state", messageId });
    } catch (e) {
      // The hub's refusal for good (an older hub does not know the
      // question) leaves the phone unable to tell; anything else passes.
      if (e instanceof Refusal && !e.away && !e.later) {
        toast(`Kestiva cannot tell whether ${mail.charAt(0).toLowerCase() + mail.slice(1)} went. Look in Sent before you send it again.`, true, 10_000);
        return;
      }
      return next();
    }
    const st = String(r?.sendState || "");
    if (!st) {
      if (told) toast(`${mail} is sent.`);
      return;
    }
    retryAt = Number(r?.retryAt) || 0;
    const said = decodeEntities(String(r?.sendMessage || "")).trim();
    if (st === "failed") {
      toast(`${mail} was not sent. ${said || "Not sent."}`, true, 10_000);
      return;
    }
    if (said && said !== told) {
      told = said;
      const when = nextTryText(retryAt);
      toast(`${mail} is not sent yet. ${said}${when ? " " + when : ""}`, false, 10_000);
    }
    next();
  };
  next();
}

// A phone in the background may never run the timers: sends waiting out
// their window go at once.
export function flushSendsNow(): void {
  for (const job of Array.from(sendJobs.values())) void runSend(job);
}

// ---- the one-line reply at the foot of the reader ----

const QUICK_REREAD_MS = 3500;
// A reply that came back into the field, with the Message-ID it keeps
// while its text is unchanged.
const quickBack = new Map<string, { text: string; messageId?: string }>();

// The reply card under the open mail (the reader mounts it): Reply all
// by default where the hub answers it.
export function mountQuickReply(row: any): void {
  const reader = reading.el;
  if (!reader || state.reader !== row || reader.querySelector(".quick-reply")) return;
  const all = Number(state.snapshot?.v) >= 2;
  const mode = (m: "reply" | "reply-all", label: string) => h("button", { class: "quick-mode", "data-mode": m, action: "quick-mode:" + m, "aria-pressed": (m === "reply-all") === all ? "true" : "false", text: label });
  const card = h(
    "section",
    { class: "quick-reply card", "data-mode": all ? "reply-all" : "reply" },
    all ? h("div", { class: "quick-modes", role: "group" }, mode("reply-all", "Reply all"), mode("reply", "Reply")) : null,
    h("textarea", { name: "quick-reply", rows: 2, placeholder: "Write a reply", "aria-label": "Reply" }),
    h("button", { class: "primary quick-send", action: "quick-send", text: "Send" }),
  );
  const back = quickBack.get(String(row.id));
  if (back) (card.querySelector("textarea") as HTMLTextAreaElement).value = back.text;
  const after = reader.querySelector(".own-attachments");
  if (after) after.after(card);
  else reader.appendChild(card);
}

function quickCard(): HTMLElement | null {
  return (reading.el?.querySelector(".quick-reply") as HTMLElement | null) ?? null;
}

function quickMode(m: string): void {
  const card = quickCard();
  if (!card) return;
  card.dataset.mode = m;
  card.querySelectorAll(".quick-mode").forEach((b) => b.setAttribute("aria-pressed", (b as HTMLElement).dataset.mode === m ? "true" : "false"));
}

// The words typed in the reader's reply field, taken out of it (the full
// composer carries them on).
function takeQuickText(row: any): string {
  const area = quickCard()?.querySelector("textarea") as HTMLTextAreaElement | null;
  const text = area?.value.trim() ? area.value.replace(/\s+$/, "") : "";
  if (area) area.value = "";
  quickBack.delete(String(row?.id));
  return text;
}

// Who a reply goes to comes from the conversation (its newest message from
// others, and everyone on it): a reply tapped before the conversation came
// waits for it (at most a few seconds, then the row's own addresses do), so
// that the composer opens with the right people rather than changing under
// the user.
const ADDRESSES_WAIT_MS = 8000;
let waitingForAddresses = false;
// Runs `then` once the open row's conversation is in (at once when it is),
// unless the reader moved on meanwhile; a second tap while it waits is the
// same reply.
function withConversation(row: any, then: () => void): void {
  const loading = reading.loading;
  if (!loading || loading.row !== row) return then();
  if (waitingForAddresses) return;
  waitingForAddresses = true;
  const bar = reading.el?.querySelector(".bar");
  bar?.setAttribute("aria-busy", "true");
  let timer = 0;
  void Promise.race([loading.wait, new Promise<void>((r) => (timer = window.setTimeout(r, ADDRESSES_WAIT_MS)))]).then(() => {
    clearTimeout(timer);
    bar?.removeAttribute("aria-busy");
    waitingForAddresses = false;
    if (state.reader === row && !state.compose) then();
  });
}

function readerReply(row: any, all: boolean): void {
  withConversation(row, () => openCompose({ ...replyDraft(row, all), body: takeQuickText(row) }));
}

// A forward, like a reply, opens once the conversation is in, so that its
// preview names who sent the message it carries.
function readerForward(row: any): void {
  withConversation(row, () => openCompose({ mode: "forward", source: row }));
}

function quickReplyFromReader(): void {
  const row = state.reader;
  if (row) withConversation(row, () => quickReplyNow(row));
}

function quickReplyNow(row: any): void {
  const card = quickCard();
  const area = card?.querySelector("textarea") as HTMLTextAreaElement | null;
  if (!card || !area) return;
  const text = area.value.replace(/\s+$/, "");
  let all = card.dataset.mode === "reply-all" && Number(state.snapshot?.v) >= 2;
  if (!text.trim()) return openCompose({ ...replyDraft(row, all), body: takeQuickText(row) });
  // Reply all that reaches nobody more than Reply goes as a plain reply.
  const wide = replyDraft(row, true);
  if (all && !wide.cc?.length) all = false;
  const base = all ? wide : replyDraft(row, false);
  const d: Draft = { ...base, to: base.to || [], cc: base.cc || [], subject: "", body: "", attachments: [] };
  d.to0 = d.to.join(",");
  d.cc0 = d.cc.join(",");
  d.signature = signatureFor(fromAccount(d), "reply");
  d.body = withSignature(text, d.signature);
  const kept = quickBack.get(String(row.id));
  d.messageId = kept && kept.text === text && kept.messageId ? kept.messageId : mintMessageId(sendingAddress(d)) || undefined;
  quickBack.delete(String(row.id));
  area.value = "";

  let run: () => Promise<any>;
  if (!all && onHub(d.source)) {
    const body: Record<string, unknown> = { kind: "reply", account: d.source.account, sourceMessageId: d.source.messageId, body: d.body };
    if (d.messageId) body.messageId = d.messageId;
    run = () => directSend(body);
  } else {
    const cmd: Record<string, unknown> = { type: all ? "reply-all" : "reply", groupId: state.group, emailId: String(d.source.id), body: d.body };
    if (d.messageId) cmd.messageId = d.messageId;
    run = () => hub.runCommand(cmd);
  }

  // At once, the reply as a message from "You" at the end of the conversation.
  const placeholder = h(
    "article",
    { class: "message mine open quick-sent", "data-message-id": d.messageId || "" },
    h("div", { class: "head" }, h("span", { class: "sender", text: "You" }), h("span", { class: "time quiet", text: "Now" })),
    h("div", { class: "body" }, h("div", { class: "plain", text: d.body })),
  );
  card.before(placeholder);
  const reader = reading.el;
  sendLater({
    id: "",
    draft: d,
    run,
    timer: 0,
    taken: false,
    back: () => {
      placeholder.remove();
      const field = reading.el === reader && state.reader === row ? (quickCard()?.querySelector("textarea") as HTMLTextAreaElement | null) : null;
      if (!field) return false;
      field.value = text;
      quickBack.set(String(row.id), { text, messageId: d.messageId });
      return true;
    },
    sent: () =>
      rereadSoon(reader, row, () => {
        const id = bare(d.messageId || "");
        if (id && reading.convo?.emailId === String(row.id) && reading.convo.messages.some((m) => bare(String(m?.messageId || "")) === id)) placeholder.remove();
      }),
  });
}
const bare = (id: string) => id.trim().replace(/^<|>$/g, "").toLowerCase();

// After a send the hub took, the conversation still open in the reader is
// read again, so the hub's copy (with where its send stands) shows in it.
function rereadSoon(reader: HTMLElement | null, row: any, then?: () => void): void {
  if (!reader || !row || Number(state.snapshot?.v) < 2) return;
  window.setTimeout(async () => {
    if (reading.el !== reader || state.reader !== row) return;
    await nav.loadThread(row, { poll: true, viaOpen: hasCap("open") });
    then?.();
  }, (globalThis as any).__lumbetRereadMs ?? QUICK_REREAD_MS);
}

// ---- "Reply with my free times" ----

// Where the caret was in the body when the button was pressed (the press
// takes the focus away before the tap runs).
let bodyCaret: { start: number; end: number } | null = null;
let freeTimesBusy = false;
function freeTimesButton(): HTMLElement {
  const b = h("button", { class: "free-times", action: "free-times", text: "Insert my free times" });
  b.addEventListener("pointerdown", () => {
    const area = composeEl?.querySelector('[name="body"]') as HTMLTextAreaElement | null;
    bodyCaret = area && document.activeElement === area ? { start: area.selectionStart, end: area.selectionEnd } : null;
  });
  return b;
}

// The free-times text in the body: at the caret (over a selection) when
// the body had the focus, else after the user's words and above the
// signature, with a blank line on each side.
export function withFreeTimes(body: string, sig: string, text: string, caret: { start: number; end: number } | null): string {
  if (caret) return body.slice(0, caret.start) + text + body.slice(caret.end);
  const words = withoutSignature(body, sig).replace(/\s+$/, "");
  return withSignature(words ? words + "\n\n" + text : text, sig);
}

async function insertFreeTimes(): Promise<void> {
  const d = openDraft();
  if (!d || freeTimesBusy) return;
  const caret = bodyCaret;
  bodyCaret = null;
  freeTimesBusy = true;
  const button = composeEl?.querySelector(".free-times") as HTMLButtonElement | null;
  if (button) button.disabled = true;
  const err = composeEl?.querySelector(".compose-error");
  try {
    const r = await hub.runCommand({ type: "availability", emailId: String(d.source?.id), timeZone: phoneZone() });
    const text = String(r?.text || "").trim();
    if (!text) throw new Refusal("Kestiva cannot find your free times now.");
    if (openDraft() !== d) return;
    readDraftFields(d);
    d.body = withFreeTimes(d.body, d.signature || "", text, caret);
    const area = composeEl?.querySelector('[name="body"]') as HTMLTextAreaElement | null;
    if (area) area.value = d.body;
  } catch (e) {
    if (err && openDraft() === d) err.textContent = (e instanceof Refusal && e.message) || "Kestiva cannot find your free times now.";
  } finally {
    freeTimesBusy = false;
    if (button) button.disabled = false;
  }
}

// ---- recipient suggestions ----

// The group's contacts filtered by the word being typed at once, then
// merged with the hub's "contact-search" 180 ms after the last key; an
// older hub's refusal keeps the local list.
const SUGGEST_MS = 180;
let suggestTimer = 0;
let suggestSeq = 0;
let groupContacts: { group: number; list: any[] } | null = null;

async function contactsOfGroup(): Promise<any[]> {
  const group = Number(currentGroup()?.id ?? 0);
  if (groupContacts?.group === group) return groupContacts.list;
  const kept = await store.mailGet("c:" + group, 3000).catch(() => null);
  let list: any[] = Array.isArray(kept?.contacts) ? kept.contacts : [];
  if (!list.length) {
    try {
      const r = await hub.runCommand({ type: "contacts", groupId: group });
      list = Array.isArray(r?.contacts) ? r.contacts : [];
      void store.mailPut("c:" + group, { at: Date.now(), contacts: list });
    } catch {
      // No list: the hub's search still suggests.
    }
  }
  groupContacts = { group, list };
  return list;
}

const lastWord = (value: string) => value.split(/[,;]/).pop()!.trim();
function matches(c: any, word: string): boolean {
  const w = word.toLowerCase();
  return String(c?.email || "").toLowerCase().includes(w) || decodeEntities(String(c?.name || "")).toLowerCase().includes(w);
}

function drawSuggestions(list: HTMLElement, field: string, found: any[]): void {
  const seen = new Set<string>();
  const rows: HTMLElement[] = [];
  for (const c of found) {
    const email = String(c?.email || "").trim();
    if (!email.includes("@") || seen.has(email.toLowerCase())) continue;
    seen.add(email.toLowerCase());
    const name = decodeEntities(String(c?.name || ""));
    rows.push(h("li", null, h("button", { class: "suggestion", action: `suggest:${field}:${email}` }, h("span", { class: "name", text: name || email }), name ? h("span", { class: "quiet", text: email }) : null)));
    if (rows.length >= 6) break;
  }
  list.replaceChildren(...rows);
}

function suggestFor(d: Draft, input: HTMLInputElement, list: HTMLElement): void {
  const field = input.name;
  const word = lastWord(input.value);
  const seq = ++suggestSeq;
  clearTimeout(suggestTimer);
  if (word.length < 1) return list.replaceChildren();
  void contactsOfGroup().then((local) => {
    if (seq !== suggestSeq || openDraft() !== d) return;
    const mine = local.filter((c) => matches(c, word));
    drawSuggestions(list, field, mine);
    suggestTimer = window.setTimeout(async () => {
      if (seq !== suggestSeq || openDraft() !== d) return;
      try {
        const r = await hub.runCommand({ type: "contact-search", groupId: Number(currentGroup()?.id ?? 0), query: word });
        if (seq !== suggestSeq || openDraft() !== d) return;
        drawSuggestions(list, field, [...mine, ...(Array.isArray(r?.contacts) ? r.contacts : [])]);
      } catch {
        // An older hub: the local list stays.
      }
    }, SUGGEST_MS);
  });
}

function takeSuggestion(field: string, email: string): void {
  const input = composeEl?.querySelector(`[name="${field}"]`) as HTMLInputElement | null;
  if (!input) return;
  const parts = input.value.split(/[,;]/).map((x) => x.trim());
  parts[parts.length - 1] = email;
  input.value = parts.filter(Boolean).join(", ") + ", ";
  suggestSeq++;
  clearTimeout(suggestTimer);
  composeEl?.querySelector(`.suggest[data-for="${field}"]`)?.replaceChildren();
  input.focus();
}

// The taps on this module's screens (the boot file hands over the actions it owns).
export function onAction(action: string): boolean {
  switch (action) {
    case "close-compose":
      state.compose = null;
      composeEl = null;
      paint();
      if (pendingDrafts.length) openCompose(pendingDrafts.shift()!);
      return true;
    case "compose-new":
      openCompose({ mode: "new" });
      return true;
    case "reply":
    case "reply-all":
      if (state.reader) readerReply(state.reader, action === "reply-all");
      return true;
    case "forward":
      if (state.reader) readerForward(state.reader);
      return true;
    case "send":
      void sendCompose();
      return true;
    case "free-times":
      void insertFreeTimes();
      return true;
    case "quick-send":
      quickReplyFromReader();
      return true;
    default:
      if (action.startsWith("suggest:")) {
        const [, field, ...rest] = action.split(":");
        takeSuggestion(field, rest.join(":"));
        return true;
      }
      if (action.startsWith("quick-mode:")) {
        quickMode(action.slice(11));
        return true;
      }
      if (action.startsWith("undo-send:")) {
        undoSend(action.slice(10));
        return true;
      }
      return false;
  }
}
