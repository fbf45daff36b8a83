// The outbox: messages the user sent that are not confirmed yet, and
// mailbox changes that failed for good. Sends are followed by their
// Message-IDs from "email:sent" on (kept across restarts of the page) until
// the back end stops reporting them; failed operations come from the back
// end's list when it offers one.
import { computed, signal } from "@preact/signals";
import { call, errorText, isBound } from "../api";
import { on } from "../events";
import {
  type CancelResult,
  failureNotices,
  type FailedOp,
  type OutboxCounts,
  readFailedOps,
  readFailureItems,
  readCancelResult,
  readOutboxCounts,
  readSendStates,
  type SendState,
  stillOpen,
  type TrackedSend,
  trackSend,
} from "../logic/outbox";
import { place } from "./lists";
import { noticeMoment, notify, notifyFailure, sendChanged, settleSendNotices } from "./tasks";
import { type WordedError, wordError } from "../logic/errorwords";

const storageKey = "kestiva.outbox.sends";

export const tracked = signal<TrackedSend[]>([]);
export const sendStates = signal<SendState[]>([]);
export const failedOps = signal<FailedOp[]>([]);
// Changes that wait for their mail server to be reachable again: not
// failed, and nothing for the user to do.
export const waitingOps = signal<FailedOp[]>([]);
export const counts = signal<OutboxCounts | null>(null);
export const outboxError = signal<WordedError | null>(null);

export const failedOpsBound = () => isBound("services.EmailService.FailedOperations");

// What the sidebar shows beside "Outbox": everything not yet delivered.
export const outboxBadge = computed(() => {
  const c = counts.value;
  if (c) return c.pending + c.inflight + c.failed;
  return sendStates.value.length;
});

function save(list: TrackedSend[]): void {
  tracked.value = list;
  try {
    localStorage.setItem(storageKey, JSON.stringify(list));
  } catch {
    // A page without storage follows sends for this run only.
  }
}

function restore(): void {
  try {
    const v = JSON.parse(localStorage.getItem(storageKey) ?? "[]");
    if (Array.isArray(v)) {
      tracked.value = v
        .filter((x) => x && typeof x.messageId === "string" && x.messageId)
        .map((x) => ({ messageId: x.messageId as string, subject: typeof x.subject === "string" ? x.subject : "" }));
    }
  } catch {
    tracked.value = [];
  }
}

let refreshing: Promise<void> | null = null;
let again = false;

async function refreshOnce(): Promise<void> {
  const errors: string[] = [];
  if (failedOpsBound()) {
    try {
      failedOps.value = readFailedOps(await call("services.EmailService.FailedOperations"));
    } catch (e) {
      errors.push(errorText(e));
    }
    // A failed send is listed among the sends, with its own Retry (which
    // warns first when it may have been delivered), never among the changes
    // that "Retry all" tries again: one the page did not follow yet (its
    // notice came before this page) is followed from now on.
    for (const op of failedOps.value) {
      if (op.messageId && !tracked.value.some((t) => t.messageId === op.messageId)) {
        save(trackSend(tracked.value, { messageId: op.messageId, subject: op.subject }));
      }
    }
  }
  const ids = tracked.value.map((t) => t.messageId);
  const since = noticeMoment();
  const followed = () => new Set(tracked.value.map((t) => t.messageId));
  if (ids.length) {
    try {
      const states = readSendStates(await call("services.EmailService.SendStates", ids));
      sendStates.value = states;
      // Only sends that were asked about and are gone count as delivered.
      const asked = new Set(ids);
      save(stillOpen(tracked.value, states).concat(tracked.value.filter((t) => !asked.has(t.messageId))));
      settleSendNotices(states, asked, followed(), since);
    } catch (e) {
      errors.push(errorText(e));
    }
  } else {
    sendStates.value = [];
    settleSendNotices([], new Set(), followed(), since);
  }
  if (isBound("services.EmailService.OutboxStatus")) {
    try {
      counts.value = readOutboxCounts(await call("services.EmailService.OutboxStatus"));
    } catch (e) {
      errors.push(errorText(e));
    }
  }
  if (isBound("services.EmailService.WaitingOperations")) {
    try {
      waitingOps.value = readFailedOps(await call("services.EmailService.WaitingOperations"));
    } catch (e) {
      errors.push(errorText(e));
    }
  }
  outboxError.value = errors.length ? wordError(errors.join("\n"), "Kestiva couldn't read the outbox.") : null;
}

// Reads the outbox again; calls that arrive while a read runs are folded
// into one more read after it.
export function refreshOutbox(): Promise<void> {
  if (refreshing) {
    again = true;
    return refreshing;
  }
  refreshing = (async () => {
    try {
      do {
        again = false;
        await refreshOnce();
      } while (again);
    } finally {
      refreshing = null;
    }
  })();
  return refreshing;
}

async function act(run: () => Promise<unknown>, failed: string, send?: string): Promise<void> {
  try {
    await run();
  } catch (e) {
    notifyFailure(e, failed, send ? aboutSend(send) : undefined);
  }
  await refreshOutbox();
}

// A notice about a send, as the outbox has it now.
function aboutSend(messageId: string): { send: string; sendState: string } {
  return { send: messageId, sendState: sendStates.value.find((s) => s.messageId === messageId)?.state ?? "" };
}

// The user's own try again: what was said of the send's failure before no
// longer holds.
export const retrySend = (messageId: string) => {
  sendChanged(messageId);
  return act(() => call("services.EmailService.RetrySend", messageId), "Kestiva couldn't send it again.", messageId);
};
export const discardSend = (messageId: string) =>
  act(() => call("services.EmailService.DiscardSend", messageId), "Kestiva couldn't discard it.", messageId);
// Sends being cancelled now: the back end may be waiting for a try under
// way to end.
export const cancelling = signal<ReadonlySet<string>>(new Set());
// The last cancel's answer, which the Outbox shows until the user moves on.
export const cancelResult = signal<{ messageId: string; subject: string; result: CancelResult } | null>(null);

export async function cancelSend(messageId: string, evenIfMaybeSent = false): Promise<void> {
  if (cancelling.value.has(messageId)) return;
  const subject = subjectOf(messageId);
  cancelling.value = new Set([...cancelling.value, messageId]);
  try {
    const got = readCancelResult(await call("services.EmailService.CancelSend", messageId, evenIfMaybeSent));
    if (got) cancelResult.value = { messageId, subject, result: got };
    if (got?.outcome === "cancelled") {
      save(tracked.value.filter((t) => t.messageId !== messageId));
      sendChanged(messageId);
    }
  } catch (e) {
    notifyFailure(e, "Kestiva couldn't cancel sending it.", aboutSend(messageId));
  } finally {
    const left = new Set(cancelling.value);
    left.delete(messageId);
    cancelling.value = left;
  }
  await refreshOutbox();
}

export function dismissCancelResult(): void {
  cancelResult.value = null;
}

export const retryAllFailed = () => act(() => call("services.EmailService.RetryFailedOperations"), "Kestiva couldn't try the changes again.");
export const dismissFailed = (id: string) => act(() => call("services.EmailService.DismissFailedOperation", id), "Kestiva couldn't dismiss it.");
export const dismissAllFailed = () => act(() => call("services.EmailService.DismissAllFailedOperations"), "Kestiva couldn't dismiss them.");

export function subjectOf(messageId: string): string {
  return tracked.value.find((t) => t.messageId === messageId)?.subject ?? "";
}

export function startOutboxEvents(): void {
  restore();
  on("email:sent", (p) => {
    if (typeof p.messageId !== "string" || !p.messageId) return;
    // Sent again, or gone out: what was said of an earlier try is past.
    sendChanged(p.messageId);
    const known = tracked.value.find((t) => t.messageId === p.messageId);
    const subject = typeof p.subject === "string" && p.subject ? p.subject : (known?.subject ?? "");
    save(trackSend(tracked.value, { messageId: p.messageId, subject }));
    void refreshOutbox();
  });
  on("send:discarded", (p) => {
    if (typeof p.messageId === "string") {
      save(tracked.value.filter((t) => t.messageId !== p.messageId));
      sendChanged(p.messageId);
    }
    void refreshOutbox();
  });
  on("operations:changed", () => void refreshOutbox());
  on("operations:failed", (p) => {
    const items = readFailureItems(p);
    // A send that failed stays in view until the user retries or dismisses
    // it; other failures are notices that pass.
    for (const it of items) {
      if (it.kind === "send" && it.rfcMessageId) {
        const id = it.rfcMessageId;
        // Followed from now on, so that its notice goes when it is sent;
        // named as the back end names it when the page has no name for it.
        const known = tracked.value.find((t) => t.messageId === id);
        const subject = known?.subject || it.subject;
        if (!known || (!known.subject && it.subject)) save(trackSend(tracked.value, { messageId: id, subject }));
        // One that may have been delivered is not sent again from a
        // notice: the outbox asks first. One another device sent can only
        // be tried again there. The notice stands for the send's earlier
        // ones, and goes once the send is no longer failed.
        const toOutbox = it.outcomeUnknown || it.heldElsewhere;
        const action = toOutbox ? () => void (place.value = { kind: "outbox", name: "Outbox" }) : () => void retrySend(id);
        notify(it.message || "Couldn't send your email.", "error", action, {
          actionLabel: toOutbox ? "Open Outbox" : "Retry",
          sticky: true,
          details: it.detail || undefined,
          send: id,
          sendState: "failed",
          about: subject || undefined,
        });
      }
    }
    for (const line of failureNotices(items.filter((it) => it.kind !== "send" || !it.rfcMessageId))) notify(line);
    void refreshOutbox();
  });
  void refreshOutbox();
}
