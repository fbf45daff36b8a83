// The sender panel (who wrote the open message: their card, the numbers of
// their mail, recent conversations, the screening decision and mute, the
// user's note, tags and AI instruction, and one tidy-up offer), and the
// lists of Settings › Senders. The panel's two slow parts come with the
// first answer when they are ready in time; otherwise one follow-up call
// each fetches them, joining the computation the first call started.
import { signal } from "@preact/signals";
import { call } from "../api";
import { acceptSteps, type SenderSuggestion } from "../logic/senders";
import { currentGroupId } from "./accounts";
import type { Email } from "./lists";
import { type WordedError, worded } from "../logic/errorwords";

export type { SenderSuggestion } from "../logic/senders";

export interface SenderProfile {
  email: string;
  name: string;
  title: string;
  company: string;
  tagline: string;
  phone: string;
  avatar: string;
  avatar_source: string;
  social: { linkedin?: string; twitter?: string; website?: string; github?: string };
  tags: string[];
  note: string;
  ai_instruction: string;
  custom: { label: string; value: string }[];
  edited_fields: string[];
  is_vip: boolean;
  has_curation: boolean;
}

export interface SenderStats {
  email_count: number;
  first_seen: string | null;
  last_seen: string | null;
  thread_count: number;
  reply_latency_minutes: number;
  has_reply_latency: boolean;
  relationship_type: string;
  relationship_source: string;
  is_vip: boolean;
}

export interface RecentConversation {
  thread_id: string;
  head_email_id: string;
  subject: string;
  snippet: string;
  timestamp: string;
}

// A standing watch the user keeps on this sender.
export interface NoteWatch {
  id: number;
  prompt: string;
  isActive: boolean;
  createdAt: string;
}

export interface SenderPanelData {
  profile: SenderProfile;
  stats: SenderStats | null;
  recent: RecentConversation[];
  preference: { decision: string; source: string } | null;
  muted: boolean;
  suggestion: SenderSuggestion | null;
  suggestionPending: boolean;
  statsPending: boolean;
  noteWatches: NoteWatch[];
}

export interface PanelKey {
  groupId: number;
  accountId: number;
  address: string;
  hint: string;
  // The message the panel was opened from: its unsubscribe link is offered.
  from?: Email;
}

export type PanelState =
  | { key: PanelKey; state: "loading" }
  | { key: PanelKey; state: "ready"; data: SenderPanelData }
  | { key: PanelKey; state: "error"; error: WordedError };

export const panel = signal<PanelState | null>(null);
let seq = 0;

function same(n: number): boolean {
  return n === seq && panel.value !== null;
}

function merge(n: number, patch: Partial<SenderPanelData>): void {
  const p = panel.value;
  if (!same(n) || !p || p.state !== "ready") return;
  panel.value = { ...p, data: { ...p.data, ...patch } };
}

async function load(key: PanelKey, n: number): Promise<void> {
  try {
    const data = await call<SenderPanelData>(
      "services.SenderProfileService.GetSenderPanel",
      key.groupId,
      key.accountId,
      key.address,
      key.hint,
    );
    if (!same(n)) return;
    panel.value = { key, state: "ready", data };
    if (data.statsPending) {
      call<SenderStats | null>("services.SenderProfileService.SenderPanelStats", key.groupId, key.address)
        .then((stats) => merge(n, { stats, statsPending: false }))
        .catch(() => merge(n, { statsPending: false }));
    }
    if (data.suggestionPending && key.groupId > 0 && key.accountId > 0) {
      call<SenderSuggestion | null>(
        "services.SenderProfileService.SenderPanelSuggestion",
        key.groupId,
        key.accountId,
        key.address,
      )
        .then((suggestion) => merge(n, { suggestion, suggestionPending: false }))
        .catch(() => merge(n, { suggestion: null, suggestionPending: false }));
    }
  } catch (e) {
    if (same(n)) panel.value = { key, state: "error", error: worded(e, "Kestiva couldn't read what it knows of this sender.") };
  }
}

export function openSenderPanel(accountId: number, address: string, hint: string, from?: Email): void {
  const key: PanelKey = { groupId: currentGroupId.value ?? 0, accountId, address, hint, from };
  const n = ++seq;
  panel.value = { key, state: "loading" };
  void load(key, n);
}

export function closeSenderPanel(): void {
  seq++;
  panel.value = null;
}

// Reads the open panel again after a change.
function reload(): Promise<void> {
  const p = panel.value;
  if (!p) return Promise.resolve();
  return load(p.key, seq);
}

function openKey(): PanelKey {
  const p = panel.value;
  if (!p) throw new Error("No sender panel is open.");
  return p.key;
}

// VIP and Block undo themselves when pressed again; Allow and Feed replace
// whatever decision there was.
export async function decide(decision: "vip" | "allow" | "feed" | "block", current: string): Promise<void> {
  const k = openKey();
  if (decision === "vip" && current === "vip") {
    await call("services.SenderPreferenceService.RemoveVIP", k.accountId, k.address);
  } else if (decision === "block" && current === "block") {
    await call("services.SenderPreferenceService.UnblockSender", { accountId: k.accountId, senderEmail: k.address });
  } else {
    await call("services.SenderPreferenceService.SetSenderPreference", {
      accountId: k.accountId,
      senderEmail: k.address,
      decision,
    });
  }
  await reload();
}

export async function setMuted(muted: boolean): Promise<void> {
  const k = openKey();
  await call("services.SenderPreferenceService.MuteSender", k.accountId, k.address, muted);
  await reload();
}

// Saves the user's note, tags and AI instruction; the overrides the user
// made before are written back as they are shown.
export async function saveCuration(profile: SenderProfile, note: string, tags: string[], instruction: string): Promise<void> {
  const k = openKey();
  const edited = new Set(profile.edited_fields);
  const overrides: Record<string, unknown> = {};
  for (const f of ["name", "title", "company", "phone"] as const) if (edited.has(f)) overrides[f] = profile[f];
  if (edited.has("avatar")) overrides.avatar_url = profile.avatar;
  if (profile.custom.length) overrides.custom = profile.custom;
  await call("services.SenderProfileService.SetSenderCuration", {
    groupId: k.groupId,
    email: profile.email || k.address,
    overrides,
    tags,
    note,
    aiInstruction: instruction,
  });
  try {
    // A changed note is turned into the sender's watches again (none when
    // the note is empty or the mailbox has no model).
    if (note !== profile.note) {
      await call("services.WatchService.RefreshSenderWatchesFromNote", k.groupId, profile.email || k.address, note);
    }
  } finally {
    await reload();
  }
}

export async function answerSuggestion(s: SenderSuggestion, how: "accept" | "dismiss" | "stop"): Promise<void> {
  const k = openKey();
  if (how === "stop") {
    await call("services.SenderProfileService.StopSuggestionKind", k.groupId, s.kind);
  } else {
    if (how === "accept") {
      const step = acceptSteps(s, k.groupId, k.accountId, k.address);
      if (!step) throw new Error("This suggestion cannot be carried out here.");
      await call(step.method, ...step.args);
    }
    await call("services.SenderProfileService.AnswerSenderSuggestion", {
      accountId: k.accountId,
      target: s.target,
      kind: s.kind,
      state: how === "accept" ? "accepted" : "dismissed",
    });
  }
  const p = panel.value;
  if (p && p.state === "ready") panel.value = { ...p, data: { ...p.data, suggestion: null, suggestionPending: false } };
}

// Removes one of the sender's watches and drops it from the open panel.
export async function deleteNoteWatch(id: number): Promise<void> {
  await call("services.WatchService.DeleteWatch", id);
  const p = panel.value;
  if (p && p.state === "ready") {
    panel.value = { ...p, data: { ...p.data, noteWatches: (p.data.noteWatches ?? []).filter((w) => w.id !== id) } };
  }
}

export function openSenderLink(url: string): Promise<void> {
  return call("services.SenderProfileService.OpenSenderLink", url);
}

// ---- Settings › Senders --------------------------------------------------------

export interface ListedSender {
  senderEmail: string;
  displayName: string;
  emailCount: number;
  important?: boolean;
}

export interface MutedSender {
  accountId: number;
  senderEmail: string;
  mutedAt: string;
}

export const vipSenders = signal<Record<number, ListedSender[]>>({});
export const autoVIPSenders = signal<Record<number, ListedSender[]>>({});
export const mutedSenders = signal<MutedSender[]>([]);
export const stoppedKinds = signal<string[]>([]);

function asList<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

export async function loadSenderLists(accountIds: number[], groupId: number | null): Promise<void> {
  const [vips, autos, muted, stopped] = await Promise.all([
    Promise.all(accountIds.map((id) => call("services.SenderPreferenceService.ListVIPSenders", id))),
    Promise.all(accountIds.map((id) => call("services.SenderPreferenceService.ListAutoVIPSenders", id))),
    call("services.SenderPreferenceService.ListMutedSenders"),
    groupId !== null ? call("services.SenderProfileService.ListStoppedSuggestionKinds", groupId) : Promise.resolve([]),
  ]);
  const v: Record<number, ListedSender[]> = {};
  const a: Record<number, ListedSender[]> = {};
  accountIds.forEach((id, i) => {
    v[id] = asList<ListedSender>(vips[i]);
    a[id] = asList<ListedSender>(autos[i]);
  });
  vipSenders.value = v;
  autoVIPSenders.value = a;
  mutedSenders.value = asList<MutedSender>(muted);
  stoppedKinds.value = asList<string>(stopped);
}

export function removeVIP(accountId: number, sender: string): Promise<void> {
  return call("services.SenderPreferenceService.RemoveVIP", accountId, sender);
}

export function makeVIP(accountId: number, sender: string): Promise<void> {
  return call("services.SenderPreferenceService.SetSenderPreference", { accountId, senderEmail: sender, decision: "vip" });
}

export function unmuteSender(accountId: number, sender: string): Promise<void> {
  return call("services.SenderPreferenceService.MuteSender", accountId, sender, false);
}

export function resumeKind(groupId: number, kind: string): Promise<void> {
  return call("services.SenderProfileService.ResumeSuggestionKind", groupId, kind);
}

// ---- Notifications ---------------------------------------------------------------

export const vipNotices = signal<{ vip: boolean; security: boolean } | null>(null);

export async function loadVIPNotices(): Promise<void> {
  const [vip, security] = await Promise.all([
    call<boolean>("services.VIPNotifier.GetNativeEnabled"),
    call<boolean>("services.VIPNotifier.GetSecurityNativeEnabled"),
  ]);
  vipNotices.value = { vip: vip === true, security: security === true };
}

// The setting is kept either way; the answer says whether the system lets
// notices show, which the section then says beside the switch.
export const noticesDenied = signal(false);

export async function setVIPNotices(which: "vip" | "security", on: boolean): Promise<void> {
  const method = which === "vip" ? "SetNativeEnabled" : "SetSecurityNativeEnabled";
  const allowed = await call<boolean>(`services.VIPNotifier.${method}`, on);
  vipNotices.value = { ...(vipNotices.value ?? { vip: false, security: false }), [which]: on };
  if (on) noticesDenied.value = allowed !== true;
}

export function sendTestNotice(): Promise<void> {
  return call("services.VIPNotifier.SendTestNotification");
}
