// The action box ("Needs you"): the group's asks, the user's answers to
// them with an undo, the due marks the lists show, and what the reader
// shows above an open message (tag chips and the inbox suggestion).
//
// Answers emit no event from the back end, so the list reloads itself
// after each one.
import { signal } from "@preact/signals";
import { call } from "../api";
import { on } from "../events";
import { rankDue, type AgentStatusLike } from "../logic/needsyou";
import { currentGroupId } from "./accounts";
import type { Email } from "./lists";
import { type WordedError, worded } from "../logic/errorwords";

export interface Ask {
  email: Email;
  group: string;
  reasons: string[];
  recipient?: string;
  eventStart?: string;
  threshold?: string;
  engagement?: string;
}

export interface TagChip {
  kind: string;
  label: string;
  query: string;
  source: string;
}

export interface DueMark {
  date: string;
  label: string;
  state: string;
  source: string;
}

export interface InboxSuggestion {
  kind: string;
  target: string;
  accountId: number;
  title: string;
  evidence: string;
  headline: string;
  notForLabel: string;
  notForHint: string;
  stopLabel: string;
  subject?: string;
  emailId?: string;
  senderEmail?: string;
  splitQuery?: string;
  splitName?: string;
  tabId?: string;
  tabName?: string;
  ai?: boolean;
}

// The groups in the order the service lists them, with their headings.
export const askGroups: { id: string; name: string }[] = [
  { id: "codes", name: "One-time codes" },
  { id: "reminder", name: "Starting soon" },
  { id: "conflict", name: "Conflicts" },
  { id: "rsvp", name: "Invitations to answer" },
  { id: "presence", name: "Presence" },
  { id: "bill", name: "Bills" },
  { id: "expiring", name: "Expiring" },
  { id: "travel", name: "Travel" },
  { id: "reply", name: "Needs your reply" },
  { id: "waiting", name: "Waiting on them" },
  { id: "promised", name: "You promised" },
];

export const needsYouOpen = signal(false);
export const asks = signal<Ask[]>([]);
export const asksError = signal<WordedError | null>(null);
export const asksLoading = signal(false);
// The last answer, which Undo takes back.
export const lastAnswer = signal<{ emailId: string; text: string } | null>(null);

export async function loadAsks(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  asksLoading.value = true;
  try {
    const list = await call<Ask[] | null>("services.ActionBoxService.ListActionBox", group, null, []);
    if (currentGroupId.value !== group) return;
    asks.value = Array.isArray(list) ? list : [];
    asksError.value = null;
  } catch (e) {
    asksError.value = worded(e, "Kestiva couldn't read what needs you.");
  } finally {
    asksLoading.value = false;
  }
}

export type Answer = "done" | "dismissed" | "aside";
const answerMethods: Record<Answer, { method: string; text: string }> = {
  done: { method: "services.ActionBoxService.MarkAskDone", text: "Marked done" },
  dismissed: { method: "services.ActionBoxService.DismissAsk", text: "Not an ask" },
  aside: { method: "services.ActionBoxService.SetAsideAsk", text: "Set aside" },
};

export async function answerAsk(a: Ask, how: Answer): Promise<void> {
  const m = answerMethods[how];
  try {
    await call(m.method, a.email.id);
    lastAnswer.value = { emailId: a.email.id, text: m.text };
  } catch (e) {
    asksError.value = worded(e, "Kestiva couldn't save your answer.");
  }
  await loadAsks();
}

export async function undoAnswer(): Promise<void> {
  const last = lastAnswer.value;
  if (!last) return;
  try {
    await call("services.ActionBoxService.ClearAskState", last.emailId);
    lastAnswer.value = null;
  } catch (e) {
    asksError.value = worded(e, "Kestiva couldn't undo your answer.");
  }
  await loadAsks();
}

// ---- The model's ranking of the asks and the user's verdict on an ask.

// When this page last asked each group's model to rank, so opening the
// view again soon does not ask again.
const rankedAt = new Map<number, number>();

// Ranks the group's asks with its model (on this computer, when the group
// has one) and shows the new bands; the list is shown meanwhile as it is.
export async function rankAsks(group: number): Promise<void> {
  try {
    const st = await call<AgentStatusLike | null>("agentctl.Service.GetAgentStatus", group);
    if (!rankDue(st, rankedAt.get(group), Date.now())) return;
    rankedAt.set(group, Date.now());
    await call<number>("agentctl.Service.RunAskRank", group);
  } catch {
    // The rules' bands stay; the next opening tries again.
    rankedAt.delete(group);
    return;
  }
  if (currentGroupId.value === group) await loadAsks();
}

// The asks the user flagged as a bad suggestion in this session, by
// message id, and the last failure to record one.
export const flaggedBad = signal<Set<string>>(new Set());

export async function flagBadSuggestion(a: Ask): Promise<void> {
  try {
    await call("services.ActionBoxService.RecordBadSuggestion", a.email.id, a.group, a.threshold ?? "");
    flaggedBad.value = new Set([...flaggedBad.value, a.email.id]);
  } catch (e) {
    asksError.value = worded(e, "Kestiva couldn't note that.");
  }
}

export function openNeedsYou(): void {
  needsYouOpen.value = true;
  void loadAsks();
  const group = currentGroupId.value;
  if (group !== null) void rankAsks(group);
}

export function closeNeedsYou(): void {
  needsYouOpen.value = false;
  lastAnswer.value = null;
}

// ---- Due marks of the group's lists.

export const dueMarks = signal<Record<string, DueMark>>({});

export async function loadDueMarks(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    const marks = await call<Record<string, DueMark> | null>("services.HandleService.DueMarksForGroup", group);
    if (currentGroupId.value === group) dueMarks.value = marks && typeof marks === "object" ? marks : {};
  } catch {
    // The rows simply show no marks.
  }
}

// ---- The reader: tag chips and the suggestion for the open message.

export const chips = signal<Record<string, TagChip[]>>({});
export const suggestions = signal<Record<string, InboxSuggestion | null>>({});

export async function loadChips(emailId: string): Promise<void> {
  try {
    const list = await call<TagChip[] | null>("services.HandleService.TagChipsForEmail", emailId);
    chips.value = { ...chips.value, [emailId]: Array.isArray(list) ? list : [] };
  } catch {
    chips.value = { ...chips.value, [emailId]: [] };
  }
}

export async function loadSuggestion(emailId: string): Promise<void> {
  const group = currentGroupId.value ?? 0;
  try {
    const s = await call<InboxSuggestion | null>("services.SenderProfileService.GetEmailSuggestion", group, emailId);
    suggestions.value = { ...suggestions.value, [emailId]: s ?? null };
  } catch {
    suggestions.value = { ...suggestions.value, [emailId]: null };
  }
}

// Records the user's answer; any answer silences the suggestion for good.
export async function answerSuggestion(s: InboxSuggestion, emailId: string, how: "accept" | "dismiss" | "stop"): Promise<void> {
  if (how === "stop") {
    await call("services.SenderProfileService.StopSuggestionKind", currentGroupId.value ?? 0, s.kind);
  } else {
    await call("services.SenderProfileService.AnswerSenderSuggestion", {
      accountId: s.accountId,
      target: s.target,
      kind: s.kind,
      state: how === "accept" ? "accepted" : "dismissed",
    });
  }
  suggestions.value = { ...suggestions.value, [emailId]: null };
}

export function startActionBoxEvents(): void {
  on("emails:new", () => {
    if (needsYouOpen.value) void loadAsks();
    void loadDueMarks();
  });
  on("view:invalidated", () => void loadDueMarks());
  // An invitation answered elsewhere (another desktop, the phone) no
  // longer asks here.
  on("calendar:events-changed", () => {
    if (needsYouOpen.value) void loadAsks();
  });
}
