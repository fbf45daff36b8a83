// The keys mail users expect. Typing in a field never triggers a shortcut,
// except Escape, which leaves the field.

export type Shortcut =
  | "next"
  | "previous"
  | "open"
  | "close"
  | "archive"
  | "trash"
  | "spam"
  | "important"
  | "search"
  | "snooze"
  | "move"
  | "mute"
  | "toggleRead"
  | "compose"
  | "reply"
  | "replyAll"
  | "forward";

export interface KeyPress {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  inField?: boolean;
}

const plain: Record<string, Shortcut> = {
  j: "next",
  k: "previous",
  Enter: "open",
  o: "open",
  e: "archive",
  "#": "trash",
  "!": "spam",
  s: "important",
  "/": "search",
  b: "snooze",
  v: "move",
  m: "mute",
  U: "toggleRead",
  c: "compose",
  r: "reply",
  a: "replyAll",
  f: "forward",
};

export function shortcutFor(p: KeyPress): Shortcut | null {
  if (p.key === "Escape") return "close";
  // Ctrl+N writes a new message from anywhere, fields included.
  if (p.ctrlKey && !p.altKey && !p.metaKey && (p.key === "n" || p.key === "N")) return "compose";
  if (p.ctrlKey || p.metaKey || p.altKey || p.inField) return null;
  return plain[p.key] ?? null;
}
