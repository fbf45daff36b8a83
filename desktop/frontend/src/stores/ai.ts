// The AI settings, the learnings and conversation summaries: what the
// settings sections and the reader read from the back end. Changes go
// straight to the back end; a refusal comes back as an Error with its words.
import { signal } from "@preact/signals";
import { call } from "../api";
import type { RankStatus, TestResult } from "../logic/ai";
import { type WordedError, wordError, worded } from "../logic/errorwords";

export interface AIConfig {
  id: string;
  name: string;
  provider: string;
  baseUrl: string;
  model: string;
  hasKey: boolean;
  models: string[] | null;
}

export interface GroupAssignment {
  groupId: number;
  groupName: string;
  configId: string;
  configName: string;
}

export interface Directive {
  id: number;
  groupId: number;
  kind: string;
  title: string;
  matcher: string;
  spec: string;
  source: string;
  isActive: boolean;
}

export interface Learning {
  id: number;
  groupId: number;
  text: string;
  source: string;
  status: string;
  action: string;
}

export interface ThreadSummary {
  thread_key: string;
  summary: string;
  points?: string[];
  open?: string;
  read_count?: number;
  message_count?: number;
  decided_by?: string;
  summarised_at?: string;
}

function asList<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

// ---- Models and assignments ---------------------------------------------------

export const configs = signal<AIConfig[]>([]);
export const assignments = signal<GroupAssignment[]>([]);

export async function loadConfigs(): Promise<void> {
  const [list, assigned] = await Promise.all([
    call("services.AIService.ListAIConfigs"),
    call("services.AIService.ListGroupAssignments"),
  ]);
  configs.value = asList<AIConfig>(list);
  assignments.value = asList<GroupAssignment>(assigned);
}

export interface ConfigFields {
  id: string;
  name: string;
  provider: string;
  baseUrl: string;
  model: string;
  apiKey: string;
}

// The configuration's id, and the mailboxes a new configuration was chosen
// for: every one that had no model yet.
export async function saveConfig(f: ConfigFields): Promise<{ id: string; chosenFor: string[] }> {
  const id = String(await call<string>("services.AIService.SaveAIConfig", f.id, f.name, f.provider, f.baseUrl, f.model, f.apiKey));
  const chosenFor: string[] = [];
  if (!f.id) {
    const before = asList<GroupAssignment>(await call("services.AIService.ListGroupAssignments"));
    for (const a of unassigned(before)) {
      await call("services.AIService.AssignGroup", a.groupId, id);
      chosenFor.push(a.groupName);
    }
  }
  await loadConfigs();
  return { id, chosenFor };
}

// Mailboxes without a model of their own (none, or one that is gone).
export function unassigned(list: GroupAssignment[]): GroupAssignment[] {
  return list.filter((a) => !a.configId || !a.configName);
}

export async function deleteConfig(id: string): Promise<void> {
  await call("services.AIService.DeleteAIConfig", id);
  await loadConfigs();
}

export async function assign(group: number, configId: string): Promise<void> {
  await call("services.AIService.AssignGroup", group, configId);
  await loadConfigs();
}

export function testConfig(f: ConfigFields): Promise<TestResult> {
  return call<TestResult>("services.AIService.TestAIConfig", f.id, f.baseUrl, f.model, f.apiKey);
}

export async function listModels(f: ConfigFields): Promise<string[]> {
  return asList<string>(await call("services.AIService.ListAIModels", f.id, f.baseUrl, f.apiKey)).map(String);
}

// ---- Persona, directives, ranking ---------------------------------------------

export const persona = signal<Record<number, string>>({});
export const directives = signal<Record<number, Directive[]>>({});
export const rankStatus = signal<Record<number, RankStatus | null>>({});

export async function loadPersona(group: number): Promise<void> {
  const [text, list] = await Promise.all([
    call<string>("services.AIService.GetPersona", group),
    call("services.AIService.ListDirectives", group),
  ]);
  persona.value = { ...persona.value, [group]: String(text ?? "") };
  directives.value = { ...directives.value, [group]: asList<Directive>(list) };
}

export async function savePersona(group: number, text: string): Promise<void> {
  await call("services.AIService.SetPersona", group, text);
  await loadPersona(group);
}

export async function deriveDirectives(group: number): Promise<void> {
  await call("services.AIService.DeriveDirectives", group);
  await loadPersona(group);
}

export async function loadRankStatus(group: number, accountIds: number[]): Promise<void> {
  const s = await call<RankStatus>("services.AIService.GetAIRankStatus", group, accountIds);
  rankStatus.value = { ...rankStatus.value, [group]: s && typeof s === "object" ? s : null };
}

export async function setRankApplied(group: number, accountIds: number[], on: boolean): Promise<void> {
  await call("services.AIService.SetAIRankApplied", on);
  await loadRankStatus(group, accountIds);
}

// ---- Learnings ------------------------------------------------------------------

export const learnings = signal<Record<number, Learning[]>>({});

export async function loadLearnings(group: number): Promise<void> {
  learnings.value = { ...learnings.value, [group]: asList<Learning>(await call("services.LearningService.ListLearnings", group)) };
}

export async function addLearning(group: number, text: string): Promise<void> {
  await call("services.LearningService.AddLearning", group, text);
  await loadLearnings(group);
}

export async function updateLearning(group: number, id: number, text: string): Promise<void> {
  await call("services.LearningService.UpdateLearning", group, id, text);
  await loadLearnings(group);
}

// The bound methods by their full names, so that each is found where it is
// called.
export const learningMethods = {
  Remove: "services.LearningService.RemoveLearning",
  Approve: "services.LearningService.ApproveLearning",
  Dismiss: "services.LearningService.DismissLearning",
} as const;

export async function learningAction(group: number, id: number, op: keyof typeof learningMethods): Promise<void> {
  await call(learningMethods[op], group, id);
  await loadLearnings(group);
}

// ---- Summaries --------------------------------------------------------------------

export type SummaryState =
  | { state: "loading" }
  | { state: "ready"; summary: ThreadSummary }
  | { state: "error"; error: WordedError };

// By group and thread key.
export const summaries = signal<Record<string, SummaryState>>({});
const key = (group: number, thread: string) => `${group}\u0000${thread}`;

export function summaryOf(group: number | null, thread: string): SummaryState | undefined {
  return group === null ? undefined : summaries.value[key(group, thread)];
}

function setSummary(group: number, thread: string, s: SummaryState | undefined): void {
  const next = { ...summaries.value };
  if (s) next[key(group, thread)] = s;
  else delete next[key(group, thread)];
  summaries.value = next;
}

function asSummary(v: unknown): ThreadSummary | null {
  return v && typeof v === "object" && typeof (v as ThreadSummary).summary === "string" ? (v as ThreadSummary) : null;
}

// A summary made earlier, shown when the conversation opens; nothing when
// there is none (or it cannot be read).
export async function loadStoredSummary(group: number, thread: string): Promise<void> {
  try {
    const s = asSummary(await call("agentctl.Service.GetThreadSummary", group, thread));
    if (s && !summaries.value[key(group, thread)]) setSummary(group, thread, { state: "ready", summary: s });
  } catch {
    // A stored copy that cannot be read is as good as none here.
  }
}

export async function summarise(group: number, thread: string, refresh: boolean): Promise<void> {
  const failed = "Kestiva couldn't summarise this conversation.";
  setSummary(group, thread, { state: "loading" });
  try {
    const s = asSummary(
      await call(refresh ? "agentctl.Service.RefreshThreadSummary" : "agentctl.Service.SummariseThread", group, thread),
    );
    setSummary(group, thread, s ? { state: "ready", summary: s } : { state: "error", error: wordError("", failed) });
  } catch (e) {
    setSummary(group, thread, { state: "error", error: worded(e, failed) });
  }
}
