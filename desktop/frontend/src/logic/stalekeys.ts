// Keys pressed while the page could not answer (a long layout, a process
// held up) wait in the window and reach the page all at once when it can
// again. Each carries the time it was pressed (the event's timeStamp, on
// the clock of performance.now()); one handled long after that is not
// carried out as a command: it was pressed at a window that did not
// answer, and what is on screen by now may be something else altogether.
// What the user typed into a field still lands there.

export const staleKeyMs = 1000;

export interface HeldKey {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  // Where the key went: no field, a field of lines of text (a text area,
  // the editor), or a one-line field (Enter submits its form).
  field: "none" | "text" | "line";
  // How long after it was pressed the page has it.
  ageMs: number;
}

export function dropsHeldKey(k: HeldKey): boolean {
  if (k.ageMs <= staleKeyMs) return false;
  if (k.field === "none") return true;
  if (k.ctrlKey || k.metaKey || k.altKey || k.key === "Escape" || k.key === "Tab") return true;
  return k.field === "line" && k.key === "Enter";
}
