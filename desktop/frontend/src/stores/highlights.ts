// The highlights panel: the group's open priorities with their reasons, the
// open tasks taken from mail (and the user's own), and the topic lists that
// group them. What the user does with a highlight's or a task's mail (open,
// done, dismiss, reply, set aside) is recorded as a signal about its
// sender. A decision made on another device reaches the page as
// "highlights:changed"; the panel then reads the stores again without a new
// ranking.
import { effect, signal } from "@preact/signals";
import { call } from "../api";
import { on } from "../events";
import { currentGroupId } from "./accounts";
import { calendarOpen } from "./calendar";
import { editionOpen, receiptsOpen } from "./edition";
import { type WordedError, worded } from "../logic/errorwords";

export interface InboxHighlight {
  id: number;
  threadKey: string;
  emailId: string;
  subject: string;
  sender: string;
  why: string;
  vip: boolean;
}

export interface ExtractedTask {
  id: number;
  listId: number;
  emailId: string;
  sender: string;
  subject: string;
  text: string;
  due?: string;
  amount?: string;
}

export interface InboxHighlightsResult {
  highlights: InboxHighlight[] | null;
  tasks: ExtractedTask[] | null;
  considered: number;
  model: string;
}

export interface TopicList {
  id: number;
  groupId: number;
  name: string;
  description: string;
  source: string;
  isActive: boolean;
}

export const highlightsOpen = signal(false);
export const highlights = signal<InboxHighlight[]>([]);
export const tasks = signal<ExtractedTask[]>([]);
export const topicLists = signal<TopicList[]>([]);
export const considered = signal(0);
export const loading = signal(false);
export const highlightsError = signal<WordedError | null>(null);
// Closed here in this session, so the user can take a decision back.
export const closed = signal<(InboxHighlight & { state: string })[]>([]);

let loadSeq = 0;

export async function loadHighlights(refresh: boolean): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  const seq = ++loadSeq;
  loading.value = true;
  try {
    const r = await call<InboxHighlightsResult>("services.EmailAskService.InboxHighlights", group, refresh);
    if (seq !== loadSeq) return;
    highlights.value = r?.highlights ?? [];
    tasks.value = r?.tasks ?? [];
    considered.value = r?.considered ?? 0;
    highlightsError.value = null;
  } catch (e) {
    if (seq === loadSeq) highlightsError.value = worded(e, "Kestiva couldn't work out the highlights.");
  } finally {
    if (seq === loadSeq) loading.value = false;
  }
  void loadTopicLists();
}

export async function loadTopicLists(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    topicLists.value = (await call<TopicList[]>("services.EmailAskService.ListTopicLists", group)) ?? [];
  } catch {
    // The lists stay as they were.
  }
}

// What the user did with a highlight's or a task's mail, for the sender
// scores the ranking reads and the assistant's learning. Recording never
// fails towards the user.
export type SignalAction = "open" | "done" | "dismiss" | "reply" | "set_aside";

export function recordSignal(item: { sender: string; emailId: string }, action: SignalAction): void {
  const group = currentGroupId.value;
  if (group === null) return;
  call("services.EmailAskService.RecordSignal", group, item.sender ?? "", item.emailId ?? "", action).catch(() => {});
}

export async function resolve(h: InboxHighlight, state: "done" | "dismissed" | "open"): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    await call("services.EmailAskService.ResolveHighlight", group, h.id, state);
    if (state !== "open") recordSignal(h, state === "done" ? "done" : "dismiss");
    if (state === "open") {
      closed.value = closed.value.filter((c) => c.id !== h.id);
      highlights.value = [h, ...highlights.value.filter((x) => x.id !== h.id)];
    } else {
      highlights.value = highlights.value.filter((x) => x.id !== h.id);
      closed.value = [{ ...h, state }, ...closed.value.filter((c) => c.id !== h.id)].slice(0, 10);
    }
  } catch (e) {
    highlightsError.value = worded(e, "Kestiva couldn't change the highlight.");
  }
}

export async function setTaskState(t: ExtractedTask, state: "done" | "dismissed" | "open"): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    await call("services.EmailAskService.SetChecklistState", group, t.id, state);
    if (state !== "open") recordSignal(t, state === "done" ? "done" : "dismiss");
    tasks.value = (await call<ExtractedTask[]>("services.EmailAskService.ListChecklist", group)) ?? [];
  } catch (e) {
    highlightsError.value = worded(e, "Kestiva couldn't change the task.");
  }
}

// Highlights the user set aside from the panel in this session, by id.
export const setAside = signal<Set<number>>(new Set());

export function markSetAside(h: InboxHighlight): void {
  setAside.value = new Set([...setAside.value, h.id]);
  recordSignal(h, "set_aside");
}

// Topic lists change through these; each answers whether it worked, so a
// form stays open with what the user typed when it did not.
async function topicListChange(fn: (group: number) => Promise<unknown>, failed: string): Promise<boolean> {
  const group = currentGroupId.value;
  if (group === null) return false;
  try {
    await fn(group);
    highlightsError.value = null;
    await loadTopicLists();
    return true;
  } catch (e) {
    highlightsError.value = worded(e, failed);
    return false;
  }
}

export function createTopicList(name: string, description: string): Promise<boolean> {
  if (!name.trim()) return Promise.resolve(false);
  return topicListChange((g) => call("services.EmailAskService.CreateTopicList", g, name.trim(), description.trim()), "Kestiva couldn't make the list.");
}

export function renameTopicList(id: number, name: string, description: string): Promise<boolean> {
  if (!name.trim()) return Promise.resolve(false);
  return topicListChange((g) =>
    call("services.EmailAskService.RenameTopicList", g, id, name.trim(), description.trim()), "Kestiva couldn't rename the list.",
  );
}

export function setTopicListActive(id: number, active: boolean): Promise<boolean> {
  return topicListChange((g) => call("services.EmailAskService.SetTopicListActive", g, id, active), "Kestiva couldn't change the list.");
}

export async function deleteTopicList(id: number): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    await call("services.EmailAskService.DeleteTopicList", group, id);
    await loadTopicLists();
  } catch (e) {
    highlightsError.value = worded(e, "Kestiva couldn't delete the list.");
  }
}

export function openHighlights(): void {
  highlightsOpen.value = true;
  closed.value = [];
  setAside.value = new Set();
  void loadHighlights(false);
}

export function closeHighlights(): void {
  highlightsOpen.value = false;
}

on("highlights:changed", (p) => {
  if (!highlightsOpen.value) return;
  if (p.groupId === undefined || p.groupId === currentGroupId.value) void loadHighlights(false);
});

// The calendar, the edition and the receipts take the same place: opening
// one of them closes the panel.
effect(() => {
  if (calendarOpen.value || editionOpen.value || receiptsOpen.value) highlightsOpen.value = false;
});
