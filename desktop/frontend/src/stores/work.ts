// Background work items of the mailbox: a job started from the open
// message, its status as it runs ("work:update"), and its report with the
// actions it proposes.
import { signal } from "@preact/signals";
import { call } from "../api";
import { on } from "../events";
import { currentGroupId } from "./accounts";
import { rememberDecisions } from "./agentactions";
import * as reader from "./reader";
import { type WordedError, worded } from "../logic/errorwords";

export interface WorkItem {
  id: number;
  groupId: number;
  title: string;
  prompt: string;
  sourceEmailId: string;
  status: "queued" | "running" | "done" | "failed" | string;
  report: string;
  error: string;
  createdAt: string;
  updatedAt: string;
}

export const workOpen = signal(false);
export const items = signal<WorkItem[]>([]);
export const workError = signal<WordedError | null>(null);
// The proposed actions of finished items, by item id.
export const actions = signal<Record<number, unknown[]>>({});

export async function loadWork(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    const list = (await call<WorkItem[]>("services.WorkService.ListWork", group)) ?? [];
    items.value = list;
    for (const w of list) {
      if (w.status === "done" && !(w.id in actions.value)) void loadActions(w.id);
    }
  } catch (e) {
    workError.value = worded(e, "Kestiva couldn't read the work items.");
  }
}

async function loadActions(id: number): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    const list = (await call<unknown[]>("services.WorkService.WorkActions", group, id)) ?? [];
    rememberDecisions(list);
    actions.value = { ...actions.value, [id]: list };
  } catch {
    actions.value = { ...actions.value, [id]: [] };
  }
}

// The open message, or nothing.
export function openMessageId(): string {
  const t = reader.openThread.value;
  if (!t) return "";
  const list = reader.messages.value;
  return (list[list.length - 1] ?? t.head).id;
}

export async function createWork(title: string, prompt: string, emailId: string): Promise<void> {
  const group = currentGroupId.value;
  if (group === null || !prompt.trim()) return;
  workError.value = null;
  try {
    await call<number>("services.WorkService.CreateWork", group, title.trim(), prompt.trim(), emailId);
    await loadWork();
  } catch (e) {
    workError.value = worded(e, "Kestiva couldn't start the work.");
  }
}

export async function deleteWork(id: number): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    await call("services.WorkService.DeleteWork", group, id);
    items.value = items.value.filter((w) => w.id !== id);
  } catch (e) {
    workError.value = worded(e, "Kestiva couldn't delete the work.");
  }
}

export function toggleWork(): void {
  workOpen.value = !workOpen.value;
  if (workOpen.value) void loadWork();
}

export function startWorkEvents(): void {
  on("work:update", (p) => {
    if (workOpen.value && (p.groupId === undefined || p.groupId === currentGroupId.value)) void loadWork();
  });
}
