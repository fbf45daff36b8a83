// The task list as the status bar shows it: one entry per task id, open tasks
// first, and only the last few finished ones.
import type { TaskState } from "../events";

export const keepFinished = 8;

function isOpen(t: TaskState): boolean {
  return t.status === "queued" || t.status === "running";
}

export function applyTask(list: TaskState[], t: unknown): TaskState[] {
  const task = t as TaskState;
  if (!task || typeof task !== "object" || typeof task.id !== "string") return list;
  const i = list.findIndex((x) => x.id === task.id);
  const next = list.slice();
  if (i >= 0) next[i] = task;
  else next.push(task);
  return next.filter(isOpen).concat(next.filter((x) => !isOpen(x)).slice(-keepFinished));
}
