// Background work as the back end reports it: sync activity, tasks with their
// progress, and the failures the user has to know about.
import { signal } from "@preact/signals";
import { call } from "../api";
import { on, type TaskState } from "../events";
import { applyTask } from "../logic/tasklist";
import { type FailedDoing, worded } from "../logic/errorwords";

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
}
export const notices = signal<Notice[]>([]);
let noticeSeq = 0;

// A sticky notice stays until the user acts on it or dismisses it.
export function notify(
  text: string,
  kind: Notice["kind"] = "error",
  undo?: () => void,
  opts: { actionLabel?: string; sticky?: boolean; details?: string } = {},
): number {
  const id = ++noticeSeq;
  notices.value = [...notices.value.slice(-4), { id, text, kind, undo, actionLabel: opts.actionLabel, details: opts.details }];
  if (!opts.sticky) setTimeout(() => dismiss(id), kind === "error" ? 12000 : 6000);
  return id;
}

// A failed call as a notice: the sentence for it, its raw text under
// "Details".
export function notifyFailure(e: unknown, doing: FailedDoing | string): number {
  const w = worded(e, doing);
  return notify(w.text, "error", undefined, { details: w.raw });
}

export function dismiss(id: number): void {
  notices.value = notices.value.filter((n) => n.id !== id);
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
