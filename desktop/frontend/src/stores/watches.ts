// Watches: what the user asked to be told about (a thread, a sender, the
// whole mailbox), the findings of the sweeps with the user's verdicts, and
// "Check now".
import { signal } from "@preact/signals";
import { call } from "../api";
import { currentGroupId } from "./accounts";
import * as reader from "./reader";
import { type WordedError, worded } from "../logic/errorwords";

export interface Finding {
  promptId: number;
  prompt: string;
  scope: string;
  scopeKey: string;
  threadKey: string;
  emailId: string;
  said: string;
  createdAt: string;
}

export interface WatchRow {
  id: number;
  scope: string;
  scopeKey: string;
  prompt: string;
  isActive: boolean;
  sender: string;
  subject: string;
}

export const watchesOpen = signal(false);
export const findings = signal<Finding[]>([]);
export const watchList = signal<WatchRow[]>([]);
export const watchError = signal<WordedError | null>(null);
export const checking = signal(false);
// What the last "Check now" said.
export const checked = signal<string | null>(null);

export const kFindings = 20;

export async function loadFindings(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    findings.value = (await call<Finding[]>("services.WatchService.Findings", group, kFindings)) ?? [];
  } catch (e) {
    watchError.value = worded(e, "Kestiva couldn't read what the watches found.");
  }
}

export async function loadWatches(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    watchList.value = (await call<WatchRow[]>("services.WatchService.ListWatchesForDisplay", group)) ?? [];
  } catch (e) {
    watchError.value = worded(e, "Kestiva couldn't read the watches.");
  }
}

export async function addWatch(scope: string, key: string, prompt: string): Promise<boolean> {
  const group = currentGroupId.value;
  if (group === null || !prompt.trim()) return false;
  watchError.value = null;
  try {
    await call<number>("services.WatchService.AddWatch", group, scope, key, prompt.trim());
    await loadWatches();
    return true;
  } catch (e) {
    watchError.value = worded(e, "Kestiva couldn't add the watch.");
    return false;
  }
}

export async function setActive(id: number, active: boolean): Promise<void> {
  try {
    await call("services.WatchService.SetWatchActive", id, active);
    await loadWatches();
  } catch (e) {
    watchError.value = worded(e, "Kestiva couldn't change the watch.");
  }
}

export async function deleteWatch(id: number): Promise<void> {
  try {
    await call("services.WatchService.DeleteWatch", id);
    watchList.value = watchList.value.filter((w) => w.id !== id);
  } catch (e) {
    watchError.value = worded(e, "Kestiva couldn't delete the watch.");
  }
}

export async function checkNow(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null || checking.value) return;
  checking.value = true;
  watchError.value = null;
  checked.value = null;
  try {
    const n = await call<number>("services.WatchService.SweepWatches", group, 0, 0);
    checked.value = n === 1 ? "1 new match." : `${n ?? 0} new matches.`;
    await loadFindings();
  } catch (e) {
    watchError.value = worded(e, "Kestiva couldn't check the watches.");
  } finally {
    checking.value = false;
  }
}

const drop = (f: Finding) => {
  findings.value = findings.value.filter((x) => !(x.promptId === f.promptId && x.threadKey === f.threadKey));
};

// Either verdict teaches the watch and answers the finding.
export async function verdict(f: Finding, useful: boolean): Promise<void> {
  try {
    await call("services.WatchService.RecordFindingFeedback", f.promptId, f.threadKey, useful);
    drop(f);
  } catch (e) {
    watchError.value = worded(e, "Kestiva couldn't save your answer.");
  }
}

export async function dismiss(f: Finding): Promise<void> {
  try {
    await call("services.WatchService.DismissFinding", f.promptId, f.threadKey);
    drop(f);
  } catch (e) {
    watchError.value = worded(e, "Kestiva couldn't dismiss it.");
  }
}

export async function dismissAll(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    await call("services.WatchService.DismissAllFindings", group);
    findings.value = [];
  } catch (e) {
    watchError.value = worded(e, "Kestiva couldn't dismiss them.");
  }
}

export function toggleWatches(): void {
  watchesOpen.value = !watchesOpen.value;
  if (watchesOpen.value) {
    void loadFindings();
    void loadWatches();
  }
}

export async function openFinding(f: Finding): Promise<void> {
  if (!f.emailId) return;
  try {
    const m = await reader.rowToOpen(f.emailId);
    if (m) await reader.open(m);
  } catch (e) {
    watchError.value = worded(e, "Kestiva couldn't open that message.");
  }
}
