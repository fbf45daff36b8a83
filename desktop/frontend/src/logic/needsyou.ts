// Pure helpers of the "Needs you" view and the reader's suggestion card:
// grouping asks under their headings, when the group's model ranks its
// asks again, and what "Yes" on an inbox suggestion carries out.
import { acceptSteps, type Step } from "./senders";

export interface AskLike {
  group: string;
}

// The asks under their headings, in the heading order; headings without
// asks are left out, and asks of an unknown group are not shown.
export function groupAsks<T extends AskLike>(list: readonly T[], order: readonly { id: string; name: string }[]) {
  const out: { id: string; name: string; asks: T[] }[] = [];
  for (const g of order) {
    const asks = list.filter((a) => a.group === g.id);
    if (asks.length) out.push({ ...g, asks });
  }
  return out;
}

// Where a group's AI work runs, as the agent control reports it.
export interface AgentStatusLike {
  runs: boolean;
  hasCompleter: boolean;
}

// Opening the view asks the group's model to rank the asks again when this
// computer runs the group's AI work, the group has a model, and the last
// ranking asked from here is at least this old.
export const rankSpacingMs = 10 * 60 * 1000;

export function rankDue(st: AgentStatusLike | null, lastRankedAt: number | undefined, now: number): boolean {
  if (!st?.runs || !st.hasCompleter) return false;
  return lastRankedAt === undefined || now - lastRankedAt >= rankSpacingMs;
}

export interface SuggestionLike {
  kind: string;
  target: string;
  accountId: number;
  evidence: string;
  headline: string;
  notForLabel: string;
  notForHint: string;
  stopLabel: string;
  senderEmail?: string;
  splitQuery?: string;
  splitName?: string;
  emailId?: string;
  tabId?: string;
  tabName?: string;
  subject?: string;
  ai?: boolean;
}

// What "Yes" does: a back-end call, the reader's own mute (with its undo),
// or a reply opened on the message; null when the suggestion lacks what its
// kind needs.
export type YesAction = { kind: "call"; step: Step } | { kind: "mute" } | { kind: "reply" };

export function suggestionYes(s: SuggestionLike, groupId: number): YesAction | null {
  switch (s.kind) {
    case "mute_thread":
      return { kind: "mute" };
    case "follow_up":
      return { kind: "reply" };
    case "remove_vip":
      return s.senderEmail || s.target
        ? { kind: "call", step: { method: "services.SenderPreferenceService.RemoveVIP", args: [s.accountId, s.senderEmail || s.target] } }
        : null;
    case "arrive_as_read":
      return s.tabId
        ? { kind: "call", step: { method: "services.SplitInboxService.SetSplitInboxArriveAsRead", args: [groupId, s.tabId, true] } }
        : null;
    case "list_tab": {
      const step = acceptSteps({ ...s, kind: "split_domain" }, groupId, s.accountId, s.target);
      return step ? { kind: "call", step } : null;
    }
    default: {
      const step = acceptSteps(s, groupId, s.accountId, s.senderEmail || s.target);
      return step ? { kind: "call", step } : null;
    }
  }
}
