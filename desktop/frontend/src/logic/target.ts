// Which conversation an action acts on, as a rule over what the window
// shows (src/target.ts keeps the inputs current): the one the user sees.
// While the reader shows a conversation that is the open one, whatever the
// list behind it has selected; else the selection of the pane in view (the
// list's selected row, or the search hit that holds the keyboard). A pane
// that shows no conversations (Needs you, the calendar, the edition...)
// selects none, so no key reaches a row the user cannot see.

// The marks an action reads and changes, which the window learns again
// from the back end.
export const markKeys = ["isRead", "isImportant", "isDone", "isSnoozed", "isSetAside", "snoozeUntil"] as const;
export type MarkKey = (typeof markKeys)[number];

export interface ConversationRow {
  id: string;
  threadId?: string;
  threadCount?: number;
  isRead?: boolean;
  isImportant?: boolean;
  isDone?: boolean;
  isSnoozed?: boolean;
  isSetAside?: boolean;
  snoozeUntil?: string;
}

export interface TargetInput<E extends ConversationRow> {
  // The open conversation as the window knows it now (openState), or null.
  open: E | null;
  searchShown: boolean;
  // The hit that holds the keyboard among the search results.
  focusedHit: E | null;
  listShown: boolean;
  selected: E | null;
}

export function actionTarget<E extends ConversationRow>(s: TargetInput<E>): E | null {
  if (s.open) return s.open;
  if (s.searchShown) return s.focusedHit;
  return s.listShown ? s.selected : null;
}

// The open conversation: its row as it was opened (a list row, a search
// hit, or a message read by id for a notification or a card, which knows
// nothing of its conversation), with the marks learnt since, and as many
// messages as the reader shows: a conversation of several messages is acted
// on as a whole, as the reader shows it whole.
export function openState<E extends ConversationRow>(head: E, marks: Partial<Pick<E, MarkKey>> | null, shown: number): E {
  const out: E = marks ? { ...head, ...marks } : { ...head };
  const count = Math.max(head.threadCount || 1, shown);
  if (head.threadId && count > 1) out.threadCount = count;
  return out;
}

// The marks of a message as the back end answers them; fields it leaves
// out stay as they were known.
export function readMarks(v: unknown): Partial<Pick<ConversationRow, MarkKey>> | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  // The record leaves a false mark and an empty time out.
  for (const k of markKeys) {
    if (k === "snoozeUntil") out[k] = typeof o[k] === "string" ? o[k] : undefined;
    else if (typeof o[k] === "boolean" || o[k] === undefined) out[k] = o[k] === true;
  }
  return out as Partial<Pick<ConversationRow, MarkKey>>;
}
