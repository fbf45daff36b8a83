// Mailbox actions on the selected conversation. Each shows its result at once
// and takes it back when the back end refuses; moves offer an undo.
import { call, errorText } from "./api";
import { currentGroupId } from "./stores/accounts";
import { type Email, patchRow, refreshList, removeRow, restoreRow, rows, selected } from "./stores/lists";
import { close as closeReader, open as openReader, openThread } from "./stores/reader";
import { notify } from "./stores/tasks";

export type Move = "archive" | "trash" | "spam";

const moveWords: Record<Move, string> = { archive: "Archived", trash: "Moved to Trash", spam: "Marked as spam" };

function isThread(e: Email): boolean {
  return !!e.threadId && (e.threadCount ?? 1) > 1;
}

function moveCall(e: Email, how: Move): Promise<unknown> {
  const group = currentGroupId.value;
  if (how === "spam") return call("services.EmailService.MarkSpamEmail", e.id);
  if (isThread(e)) {
    return call(`services.EmailService.${how === "archive" ? "ArchiveThread" : "TrashThread"}`, e.threadId, group);
  }
  return call(`services.EmailService.${how === "archive" ? "ArchiveEmail" : "TrashEmail"}`, e.id);
}

function undoCall(e: Email, how: Move): Promise<unknown> {
  if (how === "spam") return call("services.EmailService.MarkNotSpamEmail", e.id);
  if (isThread(e)) return call("services.EmailService.RestoreThreadToInbox", e.threadId, currentGroupId.value);
  return call("services.EmailService.RestoreToInbox", e.id);
}

export async function move(e: Email | null, how: Move): Promise<void> {
  if (!e) return;
  const removed = removeRow(e.id);
  if (openThread.value?.head.id === e.id) closeReader();
  try {
    await moveCall(e, how);
  } catch (err) {
    if (removed) restoreRow(removed.row, removed.index);
    notify(errorText(err));
    return;
  }
  notify(moveWords[how], "info", () => {
    if (removed) restoreRow(removed.row, removed.index);
    undoCall(e, how).catch((err) => {
      notify(errorText(err));
      void refreshList();
    });
  });
}

async function flag(e: Email | null, patch: Partial<Email>, run: (e: Email) => Promise<unknown>): Promise<void> {
  if (!e) return;
  const before = patchRow(e.id, patch);
  try {
    await run(e);
  } catch (err) {
    if (before) patchRow(e.id, before);
    notify(errorText(err));
  }
}

export function setImportant(e: Email | null, important: boolean): Promise<void> {
  return flag(e, { isImportant: important }, (x) =>
    isThread(x)
      ? call("services.EmailService.MarkThreadImportant", x.threadId, currentGroupId.value, important)
      : call("services.EmailService.MarkEmailImportant", x.id, important),
  );
}

export function setRead(e: Email | null, read: boolean): Promise<void> {
  return flag(e, { isRead: read }, (x) =>
    x.threadId
      ? call("services.EmailService.MarkThreadRead", x.threadId, currentGroupId.value, read)
      : call(`services.EmailService.${read ? "MarkEmailRead" : "MarkEmailUnread"}`, x.id),
  );
}

export function toggleImportant(): Promise<void> {
  const e = selected.value;
  return setImportant(e, !e?.isImportant);
}

// A failed queued action: the list is read again so it shows what the back
// end really holds.
export function onActionFailed(): void {
  if (rows.value.length) void refreshList();
}

// Opening a conversation reads it.
export function openConversation(e: Email | null): void {
  if (!e) return;
  void openReader(e);
  if (!e.isRead) void setRead(e, true);
}
