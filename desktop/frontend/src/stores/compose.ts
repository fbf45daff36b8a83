// The open composers and their drafts. Every composer autosaves into its
// draft; a send queues the message and closes the composer, and the outbox
// follows the send from then on.
import { batch, effect, signal, type Signal } from "@preact/signals";
import { call, isBound } from "../api";
import { on } from "../events";
import {
  answerSubject,
  Autosaver,
  carriedAttachments,
  type ComposeAttachment,
  type ComposeFields,
  type ComposeMode,
  type DraftRecord,
  draftFromFields,
  draftIdFor,
  fieldsFromDraft,
  formatSize,
  isBlank,
  sendRequest,
  type StoredDraft,
  storedDraft,
} from "../logic/compose";
import { readParts } from "../logic/attachments";
import { replyRecipients } from "../logic/recipients";
import { escapeText, htmlToText, sanitizeHTML, textToHTML } from "../logic/sanitize";
import { fullDate } from "../logic/dates";
import { accounts, currentGroupId, groupAccounts } from "./accounts";
import type { Email } from "./lists";
import { bodies } from "./reader";
import { notify, notifyFailure } from "./tasks";
import { type WordedError, worded } from "../logic/errorwords";

export type ComposeStatus = "editing" | "sending" | "scheduling";

export interface Composer {
  key: number;
  fields: Signal<ComposeFields>;
  // The editor's starting content; the editor owns the HTML from then on
  // and reports it back through setBody.
  initialHtml: string;
  initialSubject: string;
  parent: Email | null;
  status: Signal<ComposeStatus>;
  error: Signal<WordedError | null>;
  saved: Signal<"" | "saving" | "saved" | "failed">;
  minimised: Signal<boolean>;
  forwardEarlier: Signal<number | null>;
  // The editor's latest HTML, cleaned and turned into the fields only when
  // they are needed (a save, a send), not at every keystroke: a long quoted
  // conversation would make typing slow.
  pendingHtml: string | null;
  autosaver: Autosaver;
}

export const composers = signal<Composer[]>([]);
export const ownAddresses = signal<string[]>([]);
export const focusKey = signal<number | null>(null);

const autosaveMs = 1500;
let keySeq = 0;

function uuid(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".replace(/[xy]/g, (c) => {
    const r = (Math.random() * 16) | 0;
    return (c === "x" ? r : (r & 0x3) | 0x8).toString(16);
  });
}

export async function loadOwnAddresses(): Promise<void> {
  try {
    const got = await call<unknown>("services.AccountService.ListOwnAddresses");
    if (Array.isArray(got)) ownAddresses.value = got.filter((x): x is string => typeof x === "string");
  } catch {
    // The accounts' own addresses still count below.
  }
}

// The user's own addresses: every account's and their aliases.
export function allOwn(): string[] {
  return [...ownAddresses.value, ...accounts.value.map((a) => a.email).filter(Boolean)];
}

async function signatureFor(accountId: number, answering: boolean): Promise<string> {
  if (!accountId) return "";
  try {
    const s = await call<any>("services.AccountService.GetAccountSignature", accountId);
    if (!s || typeof s !== "object") return "";
    const on = answering ? s.on_reply !== false : s.on_new !== false;
    const html = typeof s.html === "string" && s.html ? s.html : typeof s.text === "string" ? textToHTML(s.text) : "";
    return on && html ? `<div data-signature="1"><div>-- </div><div>${sanitizeHTML(html)}</div></div>` : "";
  } catch {
    return "";
  }
}

async function defaultAccount(): Promise<number> {
  const group = currentGroupId.value;
  if (group !== null) {
    try {
      const id = Number(await call<number>("services.AccountService.GetDefaultFromAccount", group));
      if (id > 0) return id;
    } catch {
      // The group's first account below.
    }
  }
  return groupAccounts.value[0]?.id ?? accounts.value[0]?.id ?? 0;
}

// The answered message's text, quoted under a line naming its sender. A
// message too large to show at once is quoted as far as the reader has it
// (its first part), and the quote says so.
async function quoteOf(parent: Email): Promise<string> {
  let html = "";
  let plain = "";
  let whole = 0;
  const b = bodies.value[parent.id];
  if (b && b.state === "ready") {
    html = b.body.html;
    plain = b.body.plain;
    whole = b.body.htmlBytes ?? b.body.textBytes ?? 0;
  } else {
    try {
      const got = await call<any>("services.EmailService.FetchFullBody", parent.id);
      html = typeof got?.html === "string" ? got.html : "";
      plain = typeof got?.plain === "string" ? got.plain : "";
      whole = typeof got?.htmlBytes === "number" ? got.htmlBytes : typeof got?.textBytes === "number" ? got.textBytes : 0;
    } catch {
      plain = parent.preview ?? "";
    }
  }
  const inner = html ? sanitizeHTML(html) : textToHTML(plain);
  const cut = whole > 0 ? `<p>${escapeText(`[Only the beginning of this message is quoted; the whole message is ${formatSize(whole)}.]`)}</p>` : "";
  const who = parent.sender?.name || parent.sender?.email || "someone";
  const when = parent.timestamp ? `On ${fullDate(parent.timestamp)}, ` : "";
  return `<div><br></div><div>${escapeText(when + who)} wrote:</div><blockquote type="cite">${inner}${cut}</blockquote>`;
}

function makeComposer(f: ComposeFields, initialHtml: string, parent: Email | null): Composer {
  const key = ++keySeq;
  const c: Composer = {
    key,
    fields: signal(f),
    initialHtml,
    initialSubject: f.subject,
    parent,
    status: signal<ComposeStatus>("editing"),
    error: signal<WordedError | null>(null),
    saved: signal<"" | "saving" | "saved" | "failed">(""),
    minimised: signal(false),
    forwardEarlier: signal<number | null>(null),
    pendingHtml: null,
    autosaver: null as unknown as Autosaver,
  };
  c.autosaver = new Autosaver(
    () => saveDraft(c),
    autosaveMs,
    undefined,
    (e) => {
      c.saved.value = "failed";
      c.error.value = worded(e, draftNotSaved);
    },
  );
  return c;
}

const draftNotSaved = "Kestiva couldn't save the draft.";

async function saveDraft(c: Composer): Promise<void> {
  syncBody(c);
  const f = c.fields.value;
  if (isBlank(f, c.initialSubject)) return;
  c.saved.value = "saving";
  await call("services.DraftService.SaveDraft", draftFromFields(f));
  c.saved.value = "saved";
  if (c.error.value?.text.startsWith(draftNotSaved)) c.error.value = null;
}

// Where the keyboard was when a composer opened, to go back to when it
// closes.
const openers = new WeakMap<Composer, Element>();

function show(c: Composer): void {
  if (typeof document !== "undefined" && document.activeElement) openers.set(c, document.activeElement);
  composers.value = [...composers.value, c];
  focusKey.value = c.key;
}

// A new message, or the draft of one.
export async function openNew(): Promise<void> {
  const accountId = await defaultAccount();
  const group = accounts.value.find((a) => a.id === accountId)?.group_id ?? currentGroupId.value ?? 0;
  const signature = await signatureFor(accountId, false);
  const f: ComposeFields = {
    draftId: draftIdFor("compose", "", uuid),
    mode: "compose",
    parentId: "",
    accountId,
    groupId: group,
    to: [],
    cc: [],
    bcc: [],
    subject: "",
    bodyHtml: signature ? `<div><br></div>${signature}` : "",
    bodyText: "",
    attachments: [],
    sendAt: "",
  };
  f.bodyText = htmlToText(f.bodyHtml);
  show(makeComposer(f, f.bodyHtml, null));
}

// Reply, reply-all or forward of a stored message. An earlier draft of the
// same answer is resumed instead of starting over.
// `lead`: plain text that a new answer starts with (offered meeting times).
export async function openAnswer(mode: Exclude<ComposeMode, "compose">, parent: Email, lead = ""): Promise<void> {
  const draftId = draftIdFor(mode, parent.id, uuid);
  const open = composers.value.find((c) => c.fields.value.draftId === draftId);
  if (open) {
    open.minimised.value = false;
    focusKey.value = open.key;
    if (lead) leadInsert.value = { key: open.key, html: textToHTML(lead) };
    return;
  }
  let stored: unknown = null;
  try {
    stored = await call("services.DraftService.GetDraft", draftId);
  } catch {
    stored = null;
  }
  if (stored && typeof stored === "object") {
    const f = fieldsFromDraft(stored as Partial<DraftRecord>);
    const c = withForwardCount(makeComposer(f, sanitizeHTML(f.bodyHtml) || textToHTML(f.bodyText), parent));
    show(c);
    if (lead) leadInsert.value = { key: c.key, html: textToHTML(lead) };
    return;
  }
  const own = allOwn();
  const { to, cc } = replyRecipients(mode, parent, own);
  const carried = mode === "forward" ? await forwardedFiles(parent) : [];
  const signature = await signatureFor(parent.account_id, true);
  const quote = mode === "forward" ? "" : await quoteOf(parent);
  const html = `${lead ? textToHTML(lead) : ""}<div><br></div>${signature}${quote}`;
  const f: ComposeFields = {
    draftId,
    mode,
    parentId: parent.id,
    accountId: parent.account_id,
    groupId: accounts.value.find((a) => a.id === parent.account_id)?.group_id ?? currentGroupId.value ?? 0,
    to,
    cc,
    bcc: [],
    subject: answerSubject(mode, parent.subject ?? ""),
    bodyHtml: html,
    bodyText: htmlToText(html),
    attachments: carried,
    sendAt: "",
  };
  show(withForwardCount(makeComposer(f, html, parent)));
}

// The files of the message being forwarded. A list row may come without its
// parts; the stored record has them.
async function forwardedFiles(parent: Email): Promise<ComposeAttachment[]> {
  let parts = readParts(parent.attachments);
  if (!parts.length && parent.hasAttachment) {
    try {
      const full = await call<Email | null>("services.EmailService.GetEmailByID", parent.id);
      parts = readParts(full?.attachments);
    } catch {
      // Sent without them; the user can still attach files.
    }
  }
  return carriedAttachments(parent.id, parts);
}

function withForwardCount(c: Composer): Composer {
  const f = c.fields.value;
  if (f.mode === "forward" && f.parentId && isBound("services.EmailService.ForwardEarlierCount")) {
    call<number>("services.EmailService.ForwardEarlierCount", f.parentId)
      .then((n) => (c.forwardEarlier.value = Number(n) || 0))
      .catch(() => {});
  }
  return c;
}

// Reopens a stored draft (the drafts list).
export async function openDraft(id: string): Promise<void> {
  const open = composers.value.find((c) => c.fields.value.draftId === id);
  if (open) {
    open.minimised.value = false;
    focusKey.value = open.key;
    return;
  }
  try {
    const d = await call<unknown>("services.DraftService.GetDraft", id);
    if (!d || typeof d !== "object") {
      notify("That draft is gone.");
      return;
    }
    const f = fieldsFromDraft(d as Partial<DraftRecord>);
    show(withForwardCount(makeComposer(f, sanitizeHTML(f.bodyHtml) || textToHTML(f.bodyText), null)));
  } catch (e) {
    notifyFailure(e, "Kestiva couldn't open the draft.");
  }
}

export function update(c: Composer, patch: Partial<ComposeFields>): void {
  c.fields.value = { ...c.fields.value, ...patch };
  c.autosaver.changed();
}

export function setBody(c: Composer, html: string): void {
  c.pendingHtml = html;
  c.autosaver.changed();
}

function syncBody(c: Composer): void {
  if (c.pendingHtml === null) return;
  const clean = sanitizeHTML(c.pendingHtml);
  c.pendingHtml = null;
  c.fields.value = { ...c.fields.value, bodyHtml: clean, bodyText: htmlToText(clean) };
}

// A new sender brings its own signature into the text, in place of the
// one the composer put there.
export const signatureSwap = signal<{ key: number; html: string } | null>(null);

// Text for an answer that is already being written (offered meeting
// times): it goes after what the user wrote, before the signature and the
// quote.
export const leadInsert = signal<{ key: number; html: string } | null>(null);

export async function changeAccount(c: Composer, accountId: number): Promise<void> {
  const group = accounts.value.find((a) => a.id === accountId)?.group_id ?? c.fields.value.groupId;
  update(c, { accountId, groupId: group });
  const html = await signatureFor(accountId, c.fields.value.mode !== "compose");
  if (c.fields.value.accountId === accountId) signatureSwap.value = { key: c.key, html };
}

export function addAttachments(c: Composer, files: ComposeAttachment[]): void {
  const have = new Set(c.fields.value.attachments.map((a) => a.path));
  const fresh = files.filter((f) => f.path && !have.has(f.path));
  if (fresh.length) update(c, { attachments: [...c.fields.value.attachments, ...fresh] });
}

export function removeAttachment(c: Composer, index: number): void {
  update(c, { attachments: c.fields.value.attachments.filter((_, i) => i !== index) });
}

function remove(c: Composer): void {
  c.autosaver.cancel();
  const root = document.querySelector(`[data-compose-key="${c.key}"]`);
  const hadFocus = !!root && root.contains(document.activeElement);
  composers.value = composers.value.filter((x) => x !== c);
  if (focusKey.value === c.key) focusKey.value = composers.value[composers.value.length - 1]?.key ?? null;
  const opener = openers.get(c);
  if (hadFocus && opener instanceof HTMLElement && opener.isConnected) opener.focus();
}

// Closing keeps the draft (saved now, and mirrored into the account's
// Drafts folder on the server when the back end offers that); discarding
// deletes it.
export async function close(c: Composer): Promise<void> {
  await c.autosaver.flush();
  remove(c);
  const f = c.fields.value;
  if (!isBlank(f, c.initialSubject) && isBound("services.DraftService.FlushDraftToServer")) {
    call("services.DraftService.FlushDraftToServer", f.draftId).catch(() => {});
  }
  void loadDrafts();
}

export async function discard(c: Composer): Promise<void> {
  remove(c);
  try {
    await call("services.DraftService.DeleteDraft", c.fields.value.draftId);
  } catch (e) {
    notifyFailure(e, "Kestiva couldn't delete the draft.");
  }
  void loadDrafts();
}

// The back end refused: the composer stays open with its words.
function refused(c: Composer, e: unknown): void {
  batch(() => {
    c.status.value = "editing";
    c.error.value = worded(e, "Kestiva couldn't send this message.");
  });
}

export async function send(c: Composer): Promise<void> {
  if (c.status.value !== "editing") return;
  syncBody(c);
  const f = c.fields.value;
  const { method, request } = sendRequest(f);
  batch(() => {
    c.status.value = "sending";
    c.error.value = null;
  });
  // The draft holds what is sent until the send is queued, so a refusal
  // loses nothing.
  await c.autosaver.flush();
  let sent: unknown;
  try {
    sent = await call(`services.EmailService.${method}`, request);
  } catch (e) {
    refused(c, e);
    return;
  }
  remove(c);
  call("services.DraftService.DeleteDraft", f.draftId).catch(() => {});
  // From here the outbox follows the send by its Message-ID ("email:sent");
  // the notice goes early once the send is no longer being sent.
  const messageId = sent && typeof sent === "object" ? (sent as { messageId?: unknown }).messageId : undefined;
  notify(
    f.subject ? `Sending “${f.subject}”…` : "Sending…",
    "info",
    undefined,
    typeof messageId === "string" && messageId ? { send: messageId, sendState: "sending" } : {},
  );
}

// Schedules the draft for later; the timer of the back end sends it.
export async function schedule(c: Composer, sendAt: string): Promise<void> {
  if (c.status.value !== "editing") return;
  c.status.value = "scheduling";
  c.autosaver.cancel();
  syncBody(c);
  const f = c.fields.value;
  try {
    await call("services.DraftService.SaveDraft", draftFromFields(f));
    await call("services.DraftService.ScheduleSend", f.draftId, sendAt);
  } catch (e) {
    refused(c, e);
    return;
  }
  remove(c);
  notify(`Scheduled for ${fullDate(sendAt)}`, "info", () => void unschedule(f.draftId, true));
}

export async function unschedule(draftId: string, reopen: boolean): Promise<void> {
  try {
    await call("services.DraftService.ScheduleSend", draftId, "");
    if (reopen) await openDraft(draftId);
    void loadDrafts();
  } catch (e) {
    notifyFailure(e, "Kestiva couldn't take the message off the schedule.");
  }
}

export async function sendScheduledNow(draftId: string): Promise<void> {
  try {
    await call("services.EmailService.SendScheduledNow", draftId);
    notify("Sending now", "info");
  } catch (e) {
    notifyFailure(e, "Kestiva couldn't send it now.");
  }
  void loadDrafts();
}

// The drafts of the group in view, for the drafts lists.
export const drafts = signal<StoredDraft[]>([]);
export const draftsError = signal<WordedError | null>(null);

export async function loadDrafts(): Promise<void> {
  const group = currentGroupId.value;
  try {
    const got = await call<unknown>(
      group !== null ? "services.DraftService.ListDraftsForGroup" : "services.DraftService.ListDrafts",
      ...(group !== null ? [group] : []),
    );
    drafts.value = (Array.isArray(got) ? got : [])
      .filter((d) => d && typeof d === "object" && typeof d.id === "string")
      .map((d) => storedDraft(d));
    draftsError.value = null;
  } catch (e) {
    draftsError.value = worded(e, "Kestiva couldn't read your drafts.");
  }
}

export async function deleteDraft(id: string): Promise<void> {
  try {
    await call("services.DraftService.DeleteDraft", id);
  } catch (e) {
    notifyFailure(e, "Kestiva couldn't delete the draft.");
  }
  void loadDrafts();
}

// Files dropped on a composer (the shell reports the element's
// data-file-drop-target) become attachments, or pictures in the text when
// dropped on the editor and the back end can read them.
export const droppedImages = signal<{ key: number; dataURLs: string[] } | null>(null);

async function onFilesDropped(p: { files?: unknown; target?: unknown }): Promise<void> {
  const target = typeof p.target === "string" ? p.target : "";
  const m = /^compose(-text)?:(\d+)$/.exec(target);
  if (!m) return;
  const c = composers.value.find((x) => x.key === Number(m[2]));
  if (!c) return;
  const files: ComposeAttachment[] = (Array.isArray(p.files) ? p.files : [])
    .filter((f) => f && typeof f === "object" && typeof f.path === "string" && f.path)
    .map((f) => ({ path: f.path, name: String(f.name ?? f.path.split("/").pop()), size: Number(f.size) || 0 }));
  if (!files.length) return;
  const images = m[1] && isBound("services.EmailService.ReadComposeImage") ? files.filter((f) => /\.(png|jpe?g|gif|webp|bmp)$/i.test(f.name)) : [];
  const urls: string[] = [];
  for (const f of images) {
    try {
      urls.push(await call<string>("services.EmailService.ReadComposeImage", f.path));
    } catch (e) {
      notifyFailure(e, "Kestiva couldn't put the picture in the text.");
    }
  }
  if (urls.length) droppedImages.value = { key: c.key, dataURLs: urls };
  addAttachments(
    c,
    files.filter((f) => !images.includes(f)),
  );
}

let foregroundOpen = false;

export function startComposeEvents(): void {
  on("kestiva:files-dropped", (p) => void onFilesDropped(p));
  on("emails:new", (p) => {
    // A scheduled draft went, or a cancelled send came back as a draft.
    if (p.reason === "scheduled_sent" || p.reason === "send_cancelled") void loadDrafts();
  });
  on("accounts:changed", () => void loadOwnAddresses());
  // While a composer is open the back end holds background work back; the
  // first one opens that section and the last one closes it.
  effect(() => {
    const any = composers.value.length > 0;
    if (any === foregroundOpen) return;
    foregroundOpen = any;
    void call(any ? "services.EmailService.BeginComposeForeground" : "services.EmailService.EndComposeForeground").catch(
      () => {},
    );
  });
  void loadOwnAddresses();
}
