// The phone's local-first mail actions: read, unread and delete marks that
// sit over every snapshot until the hub agrees, the outbox that holds the
// actions until the hub can be reached, and the delete with its Undo window.
import { E2EError } from "./e2e.js";
import { ASKED_LATER_GIVE_UP_MS, HTTPError, Refusal, askedLaterWaitMs, attemptEnd, pairingDead, retryAfterSeconds } from "./hub.js";
import { hub, paint, root, screen, state } from "./core.js";
import * as store from "./store.js";
import { decodeEntities } from "./render.js";
import { toast, undoWindow } from "./widgets.js";

// Every list of rows the phone holds, for the local read and gone marks.
export function sessionLists(): any[][] {
  const lists: any[][] = [...screen.extras.values()];
  for (const u of screen.unread.values()) lists.push(u.items);
  if (screen.page) lists.push(screen.page.rows);
  if (screen.search?.results) lists.push(screen.search.results);
  return lists;
}

// Rows from the hub with the phone's deletes and reads on them.
export function applyLocal(rows: any[]): any[] {
  const out = rows.filter((r) => r && !(overrides[String(r.id)]?.gone && !r.bundle) && !graces.has(String(r.id)));
  applyOverridesTo(out);
  return out;
}

// "Worth a look" picks the phone has dropped (done, replied to, set aside).
export const picksGone = new Set<string>();

const OVERRIDES_KEY = "kestiva.lumbet.overrides";
const SETTLE_MS = 2 * 60_000;
const MAX_AGE_MS = 6 * 3600_000;
const MAX_TRIES = 3;

export interface Override {
  read?: boolean;
  gone?: boolean;
  thread?: string;
  at: number;
}
export interface OutboxOp {
  emailId: string;
  action: "read" | "unread" | "trash";
  at: number;
  account?: string;
  messageId?: string;
  // The mail's subject as the list showed it, for the words if the action
  // is given up; `quiet` for the read that opening a mail implies, which
  // goes unsaid.
  subject?: string;
  quiet?: boolean;
  tries: number;
  // Its server has asked for a later try at every try since this time (ms),
  // `laterTries` times (tries of their own, not refusals), and the next try
  // is not before `notBefore` (ms).
  laterSince?: number;
  laterTries?: number;
  notBefore?: number;
}

function loadOverrides(): Record<string, Override> {
  try {
    const o = JSON.parse(localStorage.getItem(OVERRIDES_KEY) || "{}");
    return o && typeof o === "object" ? o : {};
  } catch {
    return {};
  }
}
export let overrides: Record<string, Override> = {};
const saveOverrides = () => localStorage.setItem(OVERRIDES_KEY, JSON.stringify(overrides));
// The marks as stored, read again (a launch, a data key that just came).
export function reloadOverrides(): void {
  overrides = loadOverrides();
}
// A new pairing forgets the marks of the old one.
export function forgetOverrides(): void {
  localStorage.removeItem(OVERRIDES_KEY);
  overrides = {};
  pendingIds.clear();
}
// The action on a mail is done with or undone: the next snapshot shows the truth.
export function dropOverride(id: string): void {
  delete overrides[id];
  saveOverrides();
}
// The stored outbox's mails stay marked while their actions wait.
export function markOutboxPending(ops: OutboxOp[]): void {
  for (const op of ops) pendingIds.add(String(op.emailId));
}
const pendingIds = new Set<string>();
const inFlight = new Map<string, number>();
const isPending = (id: string) => pendingIds.has(id) || (inFlight.get(id) || 0) > 0;

export function allRows(snapshot: any): any[] {
  const out: any[] = [];
  for (const g of Array.isArray(snapshot?.groups) ? snapshot.groups : []) {
    for (const t of Array.isArray(g?.tabs) ? g.tabs : []) if (Array.isArray(t?.items)) out.push(...t.items);
    if (Array.isArray(g?.unread?.items)) out.push(...g.unread.items);
  }
  return out;
}

// Drops the marks that a freshly adopted snapshot settles. "Seen" is what
// the snapshot says before any local change; the phone's clock is never
// compared with the hub's.
export function reconcileOverrides(snapshot: any): void {
  const now = Date.now();
  const rows = allRows(snapshot);
  let changed = false;
  for (const [id, o] of Object.entries(overrides)) {
    if (isPending(id)) continue;
    const mine = rows.filter((r) => String(r?.id) === id && !r?.bundle);
    const agrees = o.gone ? !rows.some((r) => String(r?.id) === id) : mine.length > 0 && mine.every((r) => Boolean(r.read) === o.read);
    if (now - o.at > MAX_AGE_MS || agrees || now - o.at > SETTLE_MS) {
      delete overrides[id];
      changed = true;
    }
  }
  if (changed) saveOverrides();
}

export function applyOverrides(snapshot: any): void {
  const lists: any[][] = [];
  for (const g of Array.isArray(snapshot?.groups) ? snapshot.groups : []) {
    for (const t of Array.isArray(g?.tabs) ? g.tabs : []) if (Array.isArray(t?.items)) lists.push(t.items);
    if (Array.isArray(g?.unread?.items)) lists.push(g.unread.items);
  }
  if (snapshot === state.snapshot) lists.push(...sessionLists());
  for (const list of lists) applyOverridesTo(list);
}

export function applyOverridesTo(list: any[]): void {
  for (let i = list.length - 1; i >= 0; i--) {
    const r = list[i];
    const id = String(r?.id);
    const o = overrides[id];
    if (o?.gone && !r?.bundle && !(screen.page?.kind === "folder" && list === screen.page.rows)) {
      list.splice(i, 1);
      continue;
    }
    for (const [oid, ov] of Object.entries(overrides)) {
      if (ov.read === undefined || r?.bundle) continue;
      if (oid === id || (ov.thread && r?.threadId && ov.thread === String(r.threadId))) r.read = ov.read;
    }
  }
}

export function setReadLocally(id: string, read: boolean, thread: string): void {
  overrides[id] = { read, thread: thread || undefined, at: Date.now() };
  saveOverrides();
  applyOverrides(state.snapshot);
}

// What an action waiting in the outbox does after a try: "retry" waits for
// the next flush without counting a try (the hub away, as attemptEnd
// judges it, or a sign-in or clock answer), "later" counts one and waits out
// the growing schedule (its server asked for a later try: busy, at its
// rate limit), "refused" counts one (the hub failed on its own side, and
// may answer otherwise later), "final" drops it. The hub's refusal in words
// is its answer to the action: unless it says that nothing answered it or
// that it is to be tried later, it is final, and the phone says why at once.
export function triageFailure(err: unknown): "retry" | "later" | "refused" | "final" {
  if (!err) return "retry";
  if (err instanceof Refusal) return err.away ? "retry" : err.later ? "later" : "final";
  if (pairingDead(hub, err)) return "final";
  const end = attemptEnd(err);
  if (end === "away") return "retry";
  if (end === "later") return "later";
  const status = Number((err as any)?.status) || 0;
  if (status > 0) {
    if ([401, 425].includes(status)) return "retry";
    return status >= 500 ? "refused" : "final";
  }
  if (err instanceof E2EError) return "final";
  return (err as any)?.final ? "final" : "retry";
}

async function deliver(op: OutboxOp): Promise<void> {
  if (Number(state.snapshot?.v) >= 2) {
    await hub.runCommand({ type: "triage", emailId: op.emailId, action: op.action });
    return;
  }
  if (!op.account || !op.messageId) {
    throw Object.assign(new Error("Update your sync server to do that from your phone."), { final: true });
  }
  const body =
    op.action === "trash"
      ? { account: op.account, kind: "move", folderType: "trash", rfcMessageId: op.messageId }
      : { account: op.account, kind: "flag", flag: "read", value: op.action === "read", rfcMessageId: op.messageId };
  const res = await hub.authFetch("/mail/triage", { method: "POST", body: JSON.stringify(body) });
  if (!res.ok) {
    throw new HTTPError((await res.text().catch(() => "")) || "That did not work", res.status, "", retryAfterSeconds(res.headers.get("Retry-After")));
  }
}

let outboxChain: Promise<unknown> = Promise.resolve();
export function editOutbox(edit: (list: OutboxOp[]) => OutboxOp[] | null): Promise<OutboxOp[]> {
  const next = outboxChain.then(async () => {
    const list = (await store.getOutbox()) as OutboxOp[];
    const changed = edit(list.slice());
    if (changed) await store.setOutbox(changed);
    return changed || list;
  });
  outboxChain = next.catch(() => {});
  return next;
}

function restartClock(id: string): void {
  const o = overrides[id];
  if (o) {
    o.at = Date.now();
    saveOverrides();
  }
}

let flushing: Promise<void> | null = null;
const sameOp = (a: OutboxOp | undefined, b: OutboxOp) =>
  !!a && a.emailId === b.emailId && a.at === b.at && a.action === b.action;
const opKey = (op: OutboxOp) => `${op.emailId}\u0000${op.at}\u0000${op.action}`;
// What a flush did with an action a caller is waiting on: sent, or the
// failure that dropped it.
const settled = new Map<string, { sent: true } | { error: unknown }>();
const waiting = new Set<string>();

// A refused action stays first in the outbox with one more try counted.
async function countRefusal(op: OutboxOp): Promise<void> {
  await editOutbox((l) => (sameOp(l[0], op) ? [{ ...l[0], tries: l[0].tries + 1 }, ...l.slice(1)] : null));
}

// An action whose server asked for a later try stays first with one more
// such try counted, not to be tried before its wait is over.
async function noteAskedLater(op: OutboxOp, err: unknown): Promise<void> {
  const now = Date.now();
  const retryAfter = Number((err as any)?.retryAfter) || 0;
  await editOutbox((l) => {
    if (!sameOp(l[0], op)) return null;
    const since = l[0].laterSince || now;
    const later = { laterSince: since, laterTries: (l[0].laterTries || 0) + 1, notBefore: now + askedLaterWaitMs(now - since, retryAfter) };
    return [{ ...l[0], ...later }, ...l.slice(1)];
  });
}

// Older than the outbox keeps an action, unless its server has been asking
// for a later try for less than a day.
function givenUp(op: OutboxOp, now: number): boolean {
  if (op.laterSince) return now - op.laterSince >= ASKED_LATER_GIVE_UP_MS;
  return now - op.at > MAX_AGE_MS;
}

// The action leaves the outbox once the hub has it (or it is given up).
async function settle(op: OutboxOp): Promise<void> {
  const rest = await editOutbox((l) => (sameOp(l[0], op) ? l.slice(1) : null));
  if (!rest.some((o) => o.emailId === op.emailId)) pendingIds.delete(op.emailId);
}

function outboxOp(row: any, action: OutboxOp["action"]): OutboxOp {
  const op: OutboxOp = { emailId: String(row.id), action, at: Date.now(), tries: 0 };
  if (row.cloud && row.account && row.messageId) {
    op.account = String(row.account);
    op.messageId = String(row.messageId);
  }
  const subject = decodeEntities(String(row.subject || "")).trim();
  if (subject) op.subject = subject.slice(0, 200);
  return op;
}

// An action is stored in the outbox before it goes, so a reload or a closed
// app while the hub's answer is slow loses nothing, and actions reach the
// hub in the order they were made whatever order their answers come in.
export async function sendTriage(row: any, action: OutboxOp["action"], queueRefusals: boolean): Promise<"sent" | "queued"> {
  const id = String(row.id);
  const op = outboxOp(row, action);
  if (queueRefusals) op.quiet = true;
  const key = opKey(op);
  pendingIds.add(id);
  inFlight.set(id, (inFlight.get(id) || 0) + 1);
  waiting.add(key);
  try {
    await editOutbox((list) => [...list, op]);
    // A flush under way sends it in its turn.
    while (flushing) await flushing.catch(() => {});
    const done = settled.get(key);
    if (done) {
      if ("sent" in done) return "sent";
      throw done.error;
    }
    const list = await editOutbox(() => null);
    // Earlier actions still wait for the hub: this one waits behind them.
    if (!sameOp(list[0], op)) return "queued";
    let how: "sent" | "queued" = "queued";
    let failure: unknown = null;
    const run = (async () => {
      try {
        await deliver(op);
        restartClock(id);
        await settle(op);
        how = "sent";
      } catch (e) {
        const kind = triageFailure(e);
        if (kind === "retry") return;
        if (kind === "later") {
          await noteAskedLater(op, e);
          return;
        }
        if (kind === "refused" && queueRefusals) {
          await countRefusal(op);
          return;
        }
        await settle(op);
        failure = e;
        return;
      }
      // What was queued behind it meanwhile goes now.
      await doFlush();
    })();
    flushing = run.finally(() => {
      flushing = null;
    });
    await flushing;
    if (failure) throw failure;
    return how;
  } finally {
    inFlight.set(id, (inFlight.get(id) || 1) - 1);
    waiting.delete(key);
    settled.delete(key);
  }
}

// `now`: also an action waiting out its server's request for a later try
// goes now (the connection is back, the user is back or asked).
export function flushOutbox(now = false): Promise<void> {
  if (flushing) return flushing;
  if (navigator.onLine === false) return Promise.resolve();
  flushing = doFlush(now).finally(() => {
    flushing = null;
  });
  return flushing;
}

// What the phone does once a flush gave actions up that nobody was waiting
// on: the hub's glance is read afresh, so that their mail shows as the hub
// holds it (sync.ts sets it).
export const afterGivenUp = { reread: (): void => {} };

// Why an action came undone, in words: what it was, on which mail, and
// the hub's reason (its own words when it refused).
export function givenUpText(op: OutboxOp, err: unknown): string {
  const mail = op.subject ? `“${op.subject}”` : "a mail";
  let why = err instanceof Refusal || (err as any)?.final ? String((err as Error)?.message || "").trim() : "";
  if (!why) why = Number((err as any)?.status) === 403 ? "your sync server does not allow it from this phone" : "your sync server did not take it";
  why = why.replace(/[.\s]+$/, "");
  if (/^[A-Z][a-z]/.test(why)) why = why[0].toLowerCase() + why.slice(1);
  if (op.action === "trash") return `Kestiva could not move ${mail} to Trash: ${why}.`;
  return `Kestiva could not mark ${mail} ${op.action}: ${why}.`;
}

async function doFlush(now = false): Promise<void> {
  let givenUp = "";
  let more = 0;
  try {
    await flushSteps(now, (op, e) => {
      if (givenUp) more++;
      else givenUp = givenUpText(op, e);
    });
  } finally {
    if (givenUp) {
      toast(more ? `${givenUp} (${more} more change${more > 1 ? "s" : ""} could not be made either.)` : givenUp, true, 10_000);
      afterGivenUp.reread();
    }
  }
}

async function flushSteps(now: boolean, gaveUp: (op: OutboxOp, err: unknown) => void): Promise<void> {
  for (;;) {
    const list = await editOutbox(() => null);
    const op = list[0];
    if (!op) return;
    // Its server asked for later: the actions behind it wait with it.
    if (!now && op.notBefore && Date.now() < op.notBefore) return;
    let drop = false;
    try {
      await deliver(op);
      restartClock(op.emailId);
      if (waiting.has(opKey(op))) settled.set(opKey(op), { sent: true });
    } catch (e) {
      const kind = triageFailure(e);
      if (kind === "final" || givenUp(op, Date.now())) drop = true;
      else if (kind === "refused" && op.tries + 1 >= MAX_TRIES) drop = true;
      else {
        if (kind === "refused") await countRefusal(op);
        if (kind === "later") await noteAskedLater(op, e);
        return;
      }
      if (drop) {
        // A caller waiting on it puts its mail back itself, and says why.
        if (waiting.has(opKey(op))) settled.set(opKey(op), { error: e });
        else {
          dropOverride(op.emailId);
          if (!op.quiet) gaveUp(op, e);
        }
      }
    }
    await settle(op);
    if (drop) paint();
  }
}

// Opening a mail reads it: silently, with refusals queued.
export function markOpenedRead(row: any): void {
  if (row.read) return;
  setReadLocally(String(row.id), true, String(row.threadId || ""));
  patchRowRead(String(row.id), true);
  void sendTriage(row, "read", true).catch(() => {});
}

// The read state of a row on screen, patched in place.
export function patchRowRead(id: string, read: boolean): void {
  root()
    .querySelectorAll(`.row[data-id="${CSS.escape(id)}"]`)
    .forEach((el) => {
      el.classList.toggle("read", read);
      el.classList.toggle("unread", !read);
      if (read) el.querySelector(".dot")?.remove();
    });
}

export async function triageRow(row: any, action: "read" | "unread"): Promise<void> {
  const id = String(row.id);
  const before = Boolean(row.read);
  setReadLocally(id, action === "read", String(row.threadId || ""));
  paint();
  try {
    const how = await sendTriage(row, action, false);
    const base = action === "read" ? "Marked read" : "Marked unread";
    toast(how === "queued" ? base + " — will sync when your sync server answers" : base);
  } catch (e) {
    dropOverride(id);
    for (const r of allRows(state.snapshot)) if (String(r?.id) === id) r.read = before;
    paint();
    toast((e as Error)?.message || "That did not work", true);
  }
}

export interface Grace {
  row: any;
  // Where its rows were, and how to find the list a row was in once a
  // newer snapshot (or page of a tab) has taken that list's place.
  places: { list: any[]; index: number; row: any; now?: () => any[] | null }[];
  timer: number;
}
export const graces = new Map<string, Grace>();

// No hub has an "untrash": the delete waits out its Undo window first.
export function trashRow(row: any): void {
  const id = String(row.id);
  if (graces.has(id)) return;
  const places = hideRow(row);
  const grace: Grace = { row, places, timer: 0 };
  graces.set(id, grace);
  // Undo stays on screen for the whole window, and no longer.
  const wait = undoWindow();
  grace.timer = window.setTimeout(() => void deliverTrash(id), wait);
  paint();
  toast("Moved to Trash", false, wait, "undo-trash:" + id);
}

// Folds a row away under a gone mark; the places let it come back.
export function hideRow(row: any): Grace["places"] {
  const id = String(row.id);
  const places: Grace["places"] = [];
  for (const g of Array.isArray(state.snapshot?.groups) ? state.snapshot.groups : []) {
    const group = g?.id;
    const lists: [any, string][] = [...(Array.isArray(g?.tabs) ? g.tabs.map((t: any) => [t?.items, String(t?.id)]) : []), [g?.unread?.items, ""]];
    for (const [list, tab] of lists) {
      if (!Array.isArray(list)) continue;
      const index = list.findIndex((r: any) => String(r?.id) === id);
      if (index >= 0) places.push({ list, index, row: list[index], now: () => snapshotList(group, tab) });
    }
  }
  const extras = new Map<any[], string>();
  for (const [key, list] of screen.extras) extras.set(list, key);
  for (const list of sessionLists()) {
    const index = list.findIndex((r: any) => String(r?.id) === id);
    const key = extras.get(list);
    if (index >= 0) places.push({ list, index, row: list[index], now: key === undefined ? undefined : () => screen.extras.get(key) ?? null });
  }
  overrides[id] = { gone: true, thread: String(row.threadId || "") || undefined, at: Date.now() };
  saveOverrides();
  applyOverrides(state.snapshot);
  return places;
}

// A snapshot adopted since the rows were folded away (or a tab's rows paged
// in again) has them folded away too: they go back into its lists, not only
// into the lists they left.
export function putBack(g: Grace): void {
  for (const p of g.places.slice().reverse()) {
    const lists = [p.list];
    const now = p.now?.();
    if (now && now !== p.list) lists.push(now);
    for (const list of lists) {
      if (!list.some((r) => String(r?.id) === String(p.row?.id))) list.splice(Math.min(p.index, list.length), 0, p.row);
    }
  }
}
// The list of a group's tab in the snapshot on screen ("": its unread window).
function snapshotList(group: unknown, tab: string): any[] | null {
  const g = (Array.isArray(state.snapshot?.groups) ? state.snapshot.groups : []).find((x: any) => x?.id === group);
  const list = tab ? (Array.isArray(g?.tabs) ? g.tabs.find((t: any) => String(t?.id) === tab)?.items : null) : g?.unread?.items;
  return Array.isArray(list) ? list : null;
}

export function undoTrash(id: string): void {
  const g = graces.get(id);
  if (!g) return;
  clearTimeout(g.timer);
  graces.delete(id);
  dropOverride(id);
  putBack(g);
  paint();
  toast("Undone");
}

async function deliverTrash(id: string): Promise<void> {
  const g = graces.get(id);
  if (!g) return;
  graces.delete(id);
  clearTimeout(g.timer);
  void store.mailDel("t:" + id);
  try {
    const how = await sendTriage(g.row, "trash", false);
    if (how === "queued") toast("Moved to Trash — will sync when your sync server answers");
  } catch (e) {
    dropOverride(id);
    putBack(g);
    paint();
    toast((e as Error)?.message || "That did not work", true);
  }
}

// A phone in the background may never run the timers: deletes waiting out
// their window go to the outbox at once, and the outbox is sent.
export async function trashNow(): Promise<void> {
  const waiting = Array.from(graces.values());
  if (!waiting.length) return;
  for (const g of waiting) {
    clearTimeout(g.timer);
    graces.delete(String(g.row.id));
    const op = outboxOp(g.row, "trash");
    pendingIds.add(op.emailId);
    await editOutbox((list) => [...list, op]);
  }
  void flushOutbox();
}
