// The cards of actions the assistant proposed (in an answer or in a work
// item's report): the user approves or dismisses each one; only an approval
// makes it happen. A card answered once stays answered, by its id, also
// after a restart (the back end keeps the answer). After an
// approved reply_with_availability the free times go into a reply to the
// message; nothing is sent.
import { signal } from "@preact/signals";
import { call, errorText } from "../api";
import * as compose from "./compose";
import type { WorkingDay, WorkingHours } from "./calendar";
import type { Email } from "./lists";
import { type WordedError, wordError } from "../logic/errorwords";

export type { WorkingDay, WorkingHours };

export interface ActionProposal {
  id: string;
  tool: string;
  args?: Record<string, unknown> & { workingHours?: WorkingHours };
  say: string;
  risk?: string;
  groupId?: number;
  emailId?: string;
  messageId?: string;
  sender?: string;
  // How the card was answered before (a work item's report shown again).
  decision?: "approved" | "dismissed";
  decisionSay?: string;
}

export interface ActionResult {
  ok: boolean;
  tool: string;
  say: string;
  availability?: { text?: string };
}

export interface CardState {
  busy?: boolean;
  done?: "approved" | "dismissed";
  say?: string;
  error?: WordedError;
}

export const cards = signal<Record<string, CardState>>({});

function put(id: string, s: CardState): void {
  cards.value = { ...cards.value, [id]: s };
}

// Keeps only the proposals a list of unknown values holds.
export function proposalsOf(list: unknown): ActionProposal[] {
  if (!Array.isArray(list)) return [];
  return list.filter(
    (p): p is ActionProposal =>
      !!p && typeof p === "object" && typeof (p as ActionProposal).id === "string" && typeof (p as ActionProposal).tool === "string",
  );
}

// Cards answered before (their "decision") show as answered.
export function rememberDecisions(list: unknown): void {
  let next: Record<string, CardState> | null = null;
  for (const p of proposalsOf(list)) {
    if (!p.decision || cards.value[p.id]?.done) continue;
    next ??= { ...cards.value };
    next[p.id] = { done: p.decision, say: p.decisionSay || (p.decision === "approved" ? "Approved." : "") };
  }
  if (next) cards.value = next;
}

export async function approve(p: ActionProposal, edited?: WorkingHours): Promise<void> {
  const st = cards.value[p.id];
  if (st?.busy || st?.done) return;
  put(p.id, { busy: true });
  const sent: ActionProposal = edited ? { ...p, args: { ...(p.args ?? {}), workingHours: edited } } : p;
  try {
    const r = await call<ActionResult>("services.AgentActionService.Approve", sent);
    put(p.id, { done: "approved", say: r?.say ?? "" });
    const text = r?.availability?.text;
    if (p.tool === "reply_with_availability" && p.emailId && text) {
      const m = await call<Email | null>("services.EmailService.GetEmailByID", p.emailId);
      if (m) await compose.openAnswer("reply", m, text);
    }
  } catch (e) {
    const text = errorText(e);
    // Carried out already (another window, an earlier run): the card says
    // so instead of offering Approve again.
    if (text === "this action was already carried out") put(p.id, { done: "approved", say: "Approved earlier." });
    else put(p.id, { error: wordError(text, "Kestiva couldn't carry that out.") });
  }
}

export async function dismiss(p: ActionProposal): Promise<void> {
  const st = cards.value[p.id];
  if (st?.busy || st?.done) return;
  put(p.id, { done: "dismissed" });
  try {
    await call("services.AgentActionService.Dismiss", p);
  } catch {
    // A dismissal is only a signal; the card stays dismissed.
  }
}
