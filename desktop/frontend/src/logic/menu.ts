// The actions a conversation offers in its context menu, and how the menu's
// keys move through them. Which actions show depends on the row's state and
// on where the user is looking (spam offers "Not spam", the snoozed list
// "Unsnooze").

export type MenuAction =
  | "open"
  | "archive"
  | "done"
  | "undone"
  | "trash"
  | "restore"
  | "deleteforever"
  | "spam"
  | "notspam"
  | "read"
  | "unread"
  | "important"
  | "unimportant"
  | "snooze"
  | "unsnooze"
  | "setaside"
  | "unsetaside"
  | "move"
  | "mute"
  | "block"
  | "unsubscribe"
  | "resort";

export interface MenuItem {
  action: MenuAction;
  label: string;
  key?: string;
  // Starts a group: the menu draws a separator before it.
  group?: boolean;
}

export interface RowState {
  isRead?: boolean;
  isImportant?: boolean;
  isDone?: boolean;
  isSetAside?: boolean;
  isSnoozed?: boolean;
  hasListUnsubscribe?: boolean;
  threadId?: string;
}

export type PlaceKind = "tab" | "folder" | "mailfolder" | "setaside" | "snoozed" | "outbox" | "failed" | null;

export function menuItems(e: RowState, place: PlaceKind, folderType?: string): MenuItem[] {
  const items: MenuItem[] = [{ action: "open", label: "Open", key: "Enter" }];
  items.push({ action: "archive", label: "Archive", key: "e", group: true });
  // Done without a server move is a conversation's mark; a lone message is
  // done by archiving it.
  if (e.threadId) items.push(e.isDone ? { action: "undone", label: "Mark not done" } : { action: "done", label: "Mark done" });
  // In Trash the message can only come back or go for good.
  if (place === "folder" && folderType === "trash") {
    items.push({ action: "restore", label: "Restore" }, { action: "deleteforever", label: "Delete forever" });
  } else {
    items.push({ action: "trash", label: "Move to Trash", key: "#" });
  }
  if (place === "folder" && folderType === "spam") items.push({ action: "notspam", label: "Not spam" });
  else items.push({ action: "spam", label: "Report spam", key: "!" });
  items.push(
    e.isRead
      ? { action: "unread", label: "Mark as unread", key: "U", group: true }
      : { action: "read", label: "Mark as read", key: "U", group: true },
  );
  items.push(
    e.isImportant
      ? { action: "unimportant", label: "Not important", key: "s" }
      : { action: "important", label: "Mark important", key: "s" },
  );
  items.push(
    e.isSnoozed || place === "snoozed"
      ? { action: "unsnooze", label: "Unsnooze", group: true }
      : { action: "snooze", label: "Snooze…", key: "b", group: true },
  );
  items.push(
    e.isSetAside || place === "setaside" ? { action: "unsetaside", label: "Remove from Set aside" } : { action: "setaside", label: "Set aside" },
  );
  items.push({ action: "move", label: "Move to…", key: "v" });
  // A tab's mail can be sorted again by the tabs' rules as they stand now.
  if (place === "tab") items.push({ action: "resort", label: "Sort again" });
  items.push({ action: "mute", label: "Mute conversation", key: "m", group: true });
  items.push({ action: "block", label: "Block sender" });
  if (e.hasListUnsubscribe) items.push({ action: "unsubscribe", label: "Unsubscribe…" });
  return items;
}

// The item a key moves to in a menu of `count` items, wrapping at the ends;
// null for keys the menu does not use.
export function menuKeyStep(key: string, current: number, count: number): number | null {
  if (count <= 0) return null;
  switch (key) {
    case "ArrowDown":
      return current < 0 ? 0 : (current + 1) % count;
    case "ArrowUp":
      return current <= 0 ? count - 1 : current - 1;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

// Where a menu opened at (x, y) goes so that it stays inside the window.
export function menuPosition(x: number, y: number, w: number, h: number, viewW: number, viewH: number): { left: number; top: number } {
  const left = Math.max(0, Math.min(x, viewW - w));
  const top = y + h > viewH ? Math.max(0, y - h) : y;
  return { left, top: Math.max(0, Math.min(top, viewH - Math.min(h, viewH))) };
}

// What a "Sort again" tells the user: the tab the message went to (by its
// name when the group shows it), or that it stays where it is.
export function resortWords(result: unknown, tabs: readonly { id: string; name: string }[]): string {
  const r = (result && typeof result === "object" ? result : {}) as { category?: unknown; changed?: unknown };
  const id = typeof r.category === "string" ? r.category : "";
  if (r.changed !== true) return "Already in the right tab";
  if (!id) return "Moved out of the tabs";
  return `Moved to ${tabs.find((t) => t.id === id)?.name ?? id}`;
}
