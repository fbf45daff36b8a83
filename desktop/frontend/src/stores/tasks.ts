// Background work as the back end reports it: sync activity, tasks with their
// progress, and the failures the user has to know about.
import { signal } from "@preact/signals";
import { call } from "../api";
import { on, type TaskState } from "../events";
import { applyTask } from "../logic/tasklist";
import { type FailedDoing, worded } from "../logic/errorwords";
import { DismissedFailures, type SendReport, untrueSendNotices } from "../logic/notices";

export const syncActivity = signal<{ running: boolean; label: string }>({ running: false, label: "" });
export const taskList = signal<TaskState[]>([]);

export interface Notice {
  id: number;
  text: string;
  kind: "error" | "info";
  undo?: () => void;
  // The action button's word when it is not an undo ("Retry").
  actionLabel?: string;
  // The back end's own text of a failure, shown under "Details".
  details?: string;
  // The send the notice is about (its Message-ID), and the state the
  // outbox had it in when the notice was raised: the notice goes once the
  // send is otherwise (logic/notices.ts).
  send?: string;
  sendState?: string;
  // The mail it is about, by its subject: notices of several sends that
  // failed alike are told apart by it.
  about?: string;
}
export const notices = signal<Notice[]>([]);
// Every notice raised and every one the user dismissed moves it on; a
// notice's id is its moment. A read of the send states notes it when it
// begins, so that it settles only what it could have seen.
let moment = 0;
// Notices kept at most: the strip shows a few and counts the rest, and
// passing ones go by themselves; beyond this the oldest go.
const noticesKept = 50;
const dismissedFailures = new DismissedFailures();

export function noticeMoment(): number {
  return moment;
}

// A sticky notice stays until the user acts on it or dismisses it, or,
// about a send, until that send changes. A failure of a send the user
// dismissed already, told again in the same words while the send has not
// changed, is not raised again: the answer is 0.
export function notify(
  text: string,
  kind: Notice["kind"] = "error",
  undo?: () => void,
  opts: { actionLabel?: string; sticky?: boolean; details?: string; send?: string; sendState?: string; about?: string } = {},
): number {
  const { send } = opts;
  if (send && kind === "error" && dismissedFailures.holds(send, text)) return 0;
  const id = ++moment;
  // A newer failure of a send stands for the send's earlier ones.
  const kept = send && kind === "error" ? notices.value.filter((n) => n.send !== send || n.kind !== "error") : notices.value;
  notices.value = [
    ...kept.slice(-(noticesKept - 1)),
    { id, text, kind, undo, actionLabel: opts.actionLabel, details: opts.details, send, sendState: opts.sendState, about: opts.about },
  ];
  if (!opts.sticky) setTimeout(() => dismiss(id), kind === "error" ? 12000 : 6000);
  return id;
}

// A failed call as a notice: the sentence for it, its raw text under
// "Details".
export function notifyFailure(e: unknown, doing: FailedDoing | string, about?: { send: string; sendState: string }): number {
  const w = worded(e, doing);
  return notify(w.text, "error", undefined, { details: w.raw, ...about });
}

export function dismiss(id: number): void {
  notices.value = notices.value.filter((n) => n.id !== id);
}

// The user's ✕: a failure of a send stays dismissed until the send
// changes.
export function dismissByUser(id: number): void {
  const n = notices.value.find((x) => x.id === id);
  if (n?.send && n.kind === "error") dismissedFailures.note(n.send, n.text, ++moment);
  dismiss(id);
}

// After a read of the send states begun at `since` (noticeMoment): the
// notices about sends that have changed since they were raised go.
export function settleSendNotices(
  reported: readonly SendReport[],
  asked: ReadonlySet<string>,
  followed: ReadonlySet<string>,
  since: number,
): void {
  dismissedFailures.settle(reported, asked, since);
  const untrue = untrueSendNotices(notices.value, reported, asked, followed, since);
  if (untrue.size) notices.value = notices.value.filter((n) => !untrue.has(n.id));
}

// A send that changed for certain (cancelled or discarded, sent again, or
// the user asked for another try): every notice about it goes, and a
// failure of it the user dismissed may be told again.
export function sendChanged(messageId: string): void {
  dismissedFailures.forget(messageId);
  if (notices.value.some((n) => n.send === messageId)) notices.value = notices.value.filter((n) => n.send !== messageId);
}

export async function loadTasks(): Promise<void> {
  try {
    const got = await call<unknown>("services.TasksService.ListTasks");
    if (Array.isArray(got)) taskList.value = got.reduce((acc: TaskState[], t) => applyTask(acc, t), []);
  } catch {
    // The events fill the list in as tasks change.
  }
}

export function cancelTask(id: string): void {
  void call("services.TasksService.CancelTask", id).catch(() => {});
}

// A queued action's failure: what did not happen, from the action's kind
// and its folder.
function failedAction(p: Record<string, unknown>): string {
  const params = p.params && typeof p.params === "object" ? (p.params as Record<string, unknown>) : {};
  if (p.kind === "move_folder" && typeof params.folder === "string" && params.folder) {
    return `Kestiva couldn't move the conversation to ${params.folder}.`;
  }
  return "Kestiva couldn't finish that change.";
}

function failureRaw(p: Record<string, unknown>): string {
  for (const k of ["error", "message", "detail"]) if (typeof p[k] === "string" && p[k]) return p[k] as string;
  return "";
}

export function startTaskEvents(onActionFailed: (p: Record<string, unknown>) => void): void {
  on("sync:active", (p) => {
    syncActivity.value = { running: !!p.running, label: typeof p.label === "string" ? p.label : "" };
  });
  on("tasks:update", (p) => {
    const list = Array.isArray(p) ? p : [p];
    taskList.value = list.reduce((acc, t) => applyTask(acc, t), taskList.value);
  });
  on("action:failed", (p) => {
    const r = p as Record<string, unknown>;
    onActionFailed(r);
    notifyFailure(failureRaw(r), failedAction(r));
  });
}
