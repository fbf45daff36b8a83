// The cards of actions the assistant proposed (in an answer or in a work
// item's report): the user approves or dismisses each one; only an approval
// makes it happen. A card answered once stays answered, by its id. After an
// approved reply_with_availability the free times go into a reply to the
// message; nothing is sent.
import { signal } from "@preact/signals";
import { call, errorText } from "../api";
import * as compose from "./compose";
import type { WorkingDay, WorkingHours } from "./calendar";
import type { Email } from "./lists";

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
  error?: string;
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
    put(p.id, { error: errorText(e) });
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
