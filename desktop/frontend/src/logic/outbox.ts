// The outbox's data as the back end words it: send states of messages the
// user sent, failed operations and the live failure items. All of it is read
// defensively, since it carries text from mail servers.
import { explainAccountProblem } from "./errors";

export interface SendState {
  messageId: string;
  state: "sending" | "failed";
  // What went wrong, in words (a failed send, or one waiting after a
  // failed try), and the error as it came.
  message?: string;
  detail?: string;
  attempts: number;
  // A waiting send's next try (RFC 3339).
  retryAt?: string;
  // Failed, but it may have been delivered: sending again may deliver a
  // second copy.
  outcomeUnknown?: boolean;
  // Failed, and sent from another device, which holds the message: only
  // that device can try it again or put it back in Drafts.
  heldElsewhere?: boolean;
}

export interface FailedOp {
  id: string;
  kind: string;
  summary: string;
  detail: string;
  subject: string;
  attempts: number;
  // Set for a send: the message it was for.
  messageId: string;
  // Of a change that waits: the server it waits for, a sign-in to its
  // account on this computer, its next try after a failed one ("retry"),
  // or its turn, or a try under way ("queued").
  waitsFor?: "mail" | "sync" | "signin" | "retry" | "queued";
  // Of one that waits for a next try: when that try is (RFC 3339).
  retryAt?: string;
}

export interface FailureItem {
  kind: string;
  message: string;
  // The error as it came, for "Details".
  detail: string;
  rfcMessageId: string;
  emailId: string;
  // A send's subject, when the back end names it (one made on another
  // device has no copy here for the page to name it by).
  subject: string;
  // A send that may have been delivered.
  outcomeUnknown: boolean;
  // A send another device made, which only that device can try again.
  heldElsewhere: boolean;
}

// A send held up by the account's outgoing server (its certificate, a
// fault of its sign-in service) is said as the status line says the account's
// problems; the back end's own words stand for anything else.
const accountKinds = new Set(["certificate", "auth_temporary"]);

export function sendLine(s: SendState): string | undefined {
  if (s.detail && /\bsmtp\b/i.test(s.detail)) {
    const said = explainAccountProblem(s.detail, {});
    if (said.kind && accountKinds.has(said.kind)) return s.state === "failed" ? `Not sent — ${said.text}` : said.text;
  }
  return s.message;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function int(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.trunc(v) : 0;
}

function objects(v: unknown): Record<string, unknown>[] {
  return Array.isArray(v) ? (v.filter((x) => x && typeof x === "object" && !Array.isArray(x)) as Record<string, unknown>[]) : [];
}

export function readSendStates(v: unknown): SendState[] {
  const out: SendState[] = [];
  for (const r of objects(v)) {
    const messageId = text(r.messageId);
    if (!messageId || (r.state !== "sending" && r.state !== "failed")) continue;
    out.push({
      messageId,
      state: r.state,
      message: text(r.message) || undefined,
      detail: text(r.detail) || undefined,
      attempts: int(r.attempts),
      retryAt: text(r.retryAt) || undefined,
      outcomeUnknown: r.outcomeUnknown === true || undefined,
      heldElsewhere: r.heldElsewhere === true || undefined,
    });
  }
  return out;
}

const waitsForKinds = new Set(["mail", "sync", "signin", "retry", "queued"]);

export function readFailedOps(v: unknown): FailedOp[] {
  const out: FailedOp[] = [];
  for (const r of objects(v)) {
    const id = typeof r.id === "number" ? String(r.id) : text(r.id);
    if (!id) continue;
    out.push({
      id,
      kind: text(r.kind),
      summary: text(r.summary),
      detail: text(r.detail),
      subject: text(r.subject),
      attempts: int(r.attempts),
      messageId: text(r.messageId),
      ...(typeof r.waitsFor === "string" && waitsForKinds.has(r.waitsFor) ? { waitsFor: r.waitsFor as FailedOp["waitsFor"] } : {}),
      ...(text(r.retryAt) ? { retryAt: text(r.retryAt) } : {}),
    });
  }
  return out;
}

export function readFailureItems(payload: unknown): FailureItem[] {
  const list = payload && typeof payload === "object" ? (payload as Record<string, unknown>).failures : null;
  return objects(list).map((r) => ({
    kind: text(r.kind),
    message: text(r.message),
    detail: text(r.detail),
    rfcMessageId: text(r.rfc_message_id),
    emailId: text(r.email_id),
    subject: text(r.subject),
    outcomeUnknown: r.outcome_unknown === true,
    heldElsewhere: r.held_elsewhere === true,
  }));
}

export interface OutboxCounts {
  pending: number;
  inflight: number;
  failed: number;
}

export function readOutboxCounts(v: unknown): OutboxCounts | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  return { pending: int(r.pending), inflight: int(r.inflight), failed: int(r.failed) };
}

export interface TrackedSend {
  messageId: string;
  subject: string;
}

// Sends the page follows until the back end stops reporting them (delivered)
// or the user discards them. Kept small: the newest `limit` entries, once
// each.
export function trackSend(list: TrackedSend[], s: TrackedSend, limit = 200): TrackedSend[] {
  if (!s.messageId) return list;
  const rest = list.filter((x) => x.messageId !== s.messageId);
  return [...rest, s].slice(-limit);
}

// After a look at the send states: the tracked sends still under way or
// failed stay, the others were delivered.
export function stillOpen(list: TrackedSend[], states: SendState[]): TrackedSend[] {
  const open = new Set(states.map((s) => s.messageId));
  return list.filter((x) => open.has(x.messageId));
}

// One notice line per failure item; the sentences are the back end's.
export function failureNotices(items: FailureItem[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const it of items) {
    const line = it.message || "An email change couldn't be saved to the server.";
    if (seen.has(line)) continue;
    seen.add(line);
    out.push(line);
  }
  return out;
}

// The changes the outbox lists as waiting: a send the outbox follows is
// shown once, among the sends, with its own retry and discard.
export function failedChanges(ops: FailedOp[], followed: ReadonlySet<string>): FailedOp[] {
  return ops.filter((o) => !o.messageId || !followed.has(o.messageId));
}

// "Changes that failed": exactly what its "Retry all" tries again, which is
// every failed operation but the sends. A send is listed among the sends
// ("Not sent"), whose own Retry warns first when it may have been delivered.
export function failedMailboxChanges(ops: FailedOp[]): FailedOp[] {
  return ops.filter((o) => !o.messageId);
}

// When a waiting send tries again, as the outbox says it: the clock time
// today, or the date and time when that is another day; "" for a time that
// does not read.
export function nextTryText(retryAt: string | undefined, now: Date = new Date()): string {
  if (!retryAt) return "";
  const t = new Date(retryAt);
  if (Number.isNaN(t.getTime())) return "";
  const time = t.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  if (t.toDateString() === now.toDateString()) return `Next try at ${time}.`;
  return `Next try ${t.toLocaleDateString(undefined, { month: "short", day: "numeric" })} at ${time}.`;
}

// What a cancel did, as the back end words it: "cancelled" (back in
// Drafts), "sent" (too late: it went), "maybe_sent" (it may have gone, so
// nothing was changed) or "sending" (a try was still under way).
export interface CancelResult {
  outcome: "cancelled" | "sent" | "maybe_sent" | "sending";
  message: string;
  detail?: string;
  draftId?: string;
}

const cancelOutcomes = new Set(["cancelled", "sent", "maybe_sent", "sending"]);

export function readCancelResult(v: unknown): CancelResult | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  const outcome = text(r.outcome);
  if (!cancelOutcomes.has(outcome)) return null;
  return {
    outcome: outcome as CancelResult["outcome"],
    message: text(r.message),
    detail: text(r.detail) || undefined,
    draftId: text(r.draftId) || undefined,
  };
}

// The mark a local copy in Sent carries while its send has not gone: what
// the list row says, and the Outbox's words for why.
export interface SendMark {
  state: "waiting" | "failed";
  label: string;
  why: string;
}

export function sendMark(s: SendState | undefined): SendMark | null {
  if (!s) return null;
  const why = sendLine(s) ?? "";
  if (s.state === "failed") return { state: "failed", label: "Not sent", why };
  return { state: "waiting", label: "Waiting to send", why };
}

// The Message-IDs of the rows that are this device's local copies of sent
// mail (a negative uid): only those can carry a send's mark.
export function localCopyIds(rows: readonly { uid?: number; message_id?: string | null }[]): string[] {
  const out = new Set<string>();
  for (const r of rows) {
    if (typeof r.uid === "number" && r.uid < 0 && typeof r.message_id === "string" && r.message_id) out.add(r.message_id);
  }
  return [...out].sort();
}
