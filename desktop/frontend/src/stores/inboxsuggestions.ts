// The proposals for the inbox of the group in view (follow up, take a sender
// off the VIP list, mute a noisy conversation, give a list its own tab, let
// a tab's mail arrive read). They are worked out when asked for, so the
// inbox asks when it is shown and again after each answer.
import { signal } from "@preact/signals";
import { type WordedError, worded } from "../logic/errorwords";
import { call } from "../api";
import { currentGroupId } from "./accounts";
import type { InboxSuggestion } from "./actionbox";

export const groupSuggestions = signal<InboxSuggestion[]>([]);
export const groupSuggestionsError = signal<WordedError | null>(null);
// The group the list above is for; another group's list is never shown.
export const suggestionsGroup = signal<number | null>(null);
let asking = 0;

function valid(v: unknown): InboxSuggestion[] {
  if (!Array.isArray(v)) return [];
  return v.filter((s) => s && typeof s === "object" && typeof s.kind === "string" && typeof s.target === "string") as InboxSuggestion[];
}

// Asks for the group's list; the one shown stays until the answer comes.
export async function loadGroupSuggestions(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  const mine = ++asking;
  try {
    const got = valid(await call("services.SenderProfileService.GetInboxSuggestions", group));
    if (mine !== asking) return;
    groupSuggestions.value = got;
    groupSuggestionsError.value = null;
  } catch (e) {
    if (mine !== asking) return;
    groupSuggestions.value = [];
    groupSuggestionsError.value = worded(e, "Kestiva couldn't work out suggestions for the inbox.");
  }
  suggestionsGroup.value = group;
}

export function suggestionKey(s: InboxSuggestion): string {
  return `${s.kind}\u0000${s.accountId}\u0000${s.target}`;
}

// An answered suggestion leaves the list at once; the list is then asked
// for again, as an answer (or a stopped kind) can silence others too.
export function dropSuggestion(s: InboxSuggestion): void {
  const key = suggestionKey(s);
  groupSuggestions.value = groupSuggestions.value.filter((x) => suggestionKey(x) !== key);
  void loadGroupSuggestions();
}
