// Mailbox actions on a conversation, which callers take from target.ts (the
// conversation the user sees). Each shows its result at once and takes it
// back when the back end refuses; moves offer an undo.
import { loadSuggestion } from "./stores/actionbox";
import { call } from "./api";
import { accounts, currentGroupId, removedElsewhere } from "./stores/accounts";
import { type MenuAction, resortWords } from "./logic/menu";
import { rfc3339Local } from "./logic/snoozetimes";
import { allOwn } from "./stores/compose";
import { type Email, loadCounts, place, refreshList, removeRowsWhere, restoreRow, rows, tabs } from "./stores/lists";
import { openPicker } from "./stores/pickers";
import { close as closeReader, open as openReader, openThread } from "./stores/reader";
import { notify, notifyFailure } from "./stores/tasks";
import { changeConversation, target } from "./target";

export type Move = "archive" | "trash" | "spam";

const moveWords: Record<Move, string> = { archive: "Archived", trash: "Moved to Trash", spam: "Marked as spam" };
const moveFailed: Record<Move, string> = {
  archive: "Kestiva couldn't archive this conversation.",
  trash: "Kestiva couldn't move this conversation to the Trash.",
  spam: "Kestiva couldn't mark this conversation as spam.",
};

function isThread(e: Email): boolean {
  return !!e.threadId && (e.threadCount ?? 1) > 1;
}

// Reporting a conversation reports each of its messages that others sent;
// the user's own replies stay where they are.
async function spamIDs(e: Email): Promise<string[]> {
  if (!isThread(e)) return [e.id];
  const list = await call<unknown>("services.EmailService.GetThread", e.threadId, currentGroupId.value);
  const own = new Set(allOwn().map((a) => a.toLowerCase()));
  const ids = (Array.isArray(list) ? list : [])
    .filter((m) => m && typeof m.id === "string" && !own.has(String(m.sender?.email ?? "").toLowerCase()))
    .map((m) => m.id as string);
  return ids.includes(e.id) ? ids : [e.id, ...ids];
}

// The messages a report of spam moved, for its undo.
const reported = new Map<string, string[]>();

function moveCall(e: Email, how: Move): Promise<unknown> {
  const group = currentGroupId.value;
  if (how === "spam") {
    if (!isThread(e)) return call("services.EmailService.MarkSpamEmail", e.id);
    return spamIDs(e).then((ids) => {
      reported.set(e.id, ids);
      return call("services.EmailService.BulkMarkSpamEmails", ids);
    });
  }
  if (isThread(e)) {
    return call(how === "archive" ? "services.EmailService.ArchiveThread" : "services.EmailService.TrashThread", e.threadId, group);
  }
  return call(how === "archive" ? "services.EmailService.ArchiveEmail" : "services.EmailService.TrashEmail", e.id);
}

function undoCall(e: Email, how: Move): Promise<unknown> {
  if (how === "spam") {
    const ids = reported.get(e.id);
    if (!ids) return call("services.EmailService.MarkNotSpamEmail", e.id);
    reported.delete(e.id);
    return call("services.EmailService.BulkMarkNotSpamEmails", ids);
  }
  // A trashed message goes back where it was, which need not be the inbox.
  const trash = how === "trash";
  if (isThread(e)) {
    const method = trash ? "services.EmailService.RestoreThreadFromTrash" : "services.EmailService.RestoreThreadToInbox";
    return call(method, e.threadId, currentGroupId.value);
  }
  return call(trash ? "services.EmailService.RestoreFromTrash" : "services.EmailService.RestoreToInbox", e.id);
}

// One message sorted again by the tabs' rules; the back end announces the
// change, so the lists catch up by themselves.
async function resort(e: Email): Promise<void> {
  try {
    notify(resortWords(await call("services.EmailService.RecategorizeEmailResult", e.id), tabs.value), "info");
  } catch (err) {
    notifyFailure(err, "Kestiva couldn't sort this message again.");
  }
}

export async function move(e: Email | null, how: Move): Promise<void> {
  if (e) await away(e, () => moveCall(e, how), moveWords[how], moveFailed[how], () => undoCall(e, how));
}

// `failed` says what did not happen when the back end refuses.
async function flag(e: Email | null, patch: Partial<Email>, run: (e: Email) => Promise<unknown>, failed: string): Promise<void> {
  if (!e) return;
  try {
    await changeConversation(e.id, patch, () => run(e));
  } catch (err) {
    notifyFailure(err, failed);
    return;
  }
  // A mark can move mail between tabs (important mail goes to its tab) or
  // change unread counts: the sidebar's badges are read again now rather
  // than when the user next switches tabs.
  void loadCounts();
}

export function setImportant(e: Email | null, important: boolean): Promise<void> {
  return flag(
    e,
    { isImportant: important },
    (x) =>
      isThread(x)
        ? call("services.EmailService.MarkThreadImportant", x.threadId, currentGroupId.value, important)
        : call("services.EmailService.MarkEmailImportant", x.id, important),
    important ? "Kestiva couldn't mark this conversation important." : "Kestiva couldn't mark this conversation not important.",
  );
}

export function setRead(e: Email | null, read: boolean): Promise<void> {
  return flag(
    e,
    { isRead: read },
    (x) =>
      x.threadId
        ? call("services.EmailService.MarkThreadRead", x.threadId, currentGroupId.value, read)
        : call(`services.EmailService.${read ? "MarkEmailRead" : "MarkEmailUnread"}`, x.id),
    read ? "Kestiva couldn't mark this conversation read." : "Kestiva couldn't mark this conversation unread.",
  );
}

export function toggleImportant(): Promise<void> {
  const e = target();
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
  // The suggestion for the message judges its conversation as the user
  // found it (mail left mostly unread may be offered for muting), so it is
  // asked for before the open marks the conversation read.
  const suggested = loadSuggestion(e.id);
  if (!e.isRead && !takesNoChanges(e)) void suggested.then(() => setRead(e, true));
}

// The mail of an account another device removed from the sync server stays
// listed but takes no change from here until the user signs in on this
// computer. Its banner says so; a refusal at every open would only repeat
// it, so opening leaves such mail unread (an explicit Mark read is still
// refused in words).
function takesNoChanges(e: Email): boolean {
  const a = accounts.value.find((x) => x.id === e.account_id);
  return !!a && removedElsewhere(a);
}

// Takes a conversation (and any other rows `alsoMatch` names) out of the list
// at once and puts them back when the back end refuses (saying `failed`);
// `undo` is offered on the notice after success.
async function away(
  e: Email,
  run: () => Promise<unknown>,
  done: string,
  failed: string,
  undo?: () => Promise<unknown>,
  alsoMatch?: (r: Email) => boolean,
): Promise<boolean> {
  const removed = removeRowsWhere((r) => r.id === e.id || !!alsoMatch?.(r));
  const putBack = () => removed.forEach((x) => restoreRow(x.row, x.index));
  const head = openThread.value?.head;
  if (head && (head.id === e.id || alsoMatch?.(head))) closeReader();
  try {
    await run();
  } catch (err) {
    putBack();
    notifyFailure(err, failed);
    return false;
  }
  notify(
    done,
    "info",
    undo &&
      (() => {
        putBack();
        undo().catch((err) => {
          notifyFailure(err, "Kestiva couldn't undo that.");
          void refreshList();
        });
      }),
  );
  return true;
}

export function snooze(e: Email, at: Date, condition: "always" | "if_no_reply", label: string): Promise<boolean> {
  const req = { emailId: e.id, snoozeUntil: rfc3339Local(at), condition };
  return away(e, () => call("services.EmailService.Snooze", req), `Snoozed until ${label}`, "Kestiva couldn't snooze this conversation.", () =>
    unsnoozeCall(e),
  );
}

// Snoozing reaches the whole conversation, so waking it early does too: each
// message that still carries a snooze is woken, as the back end wakes them
// one by one.
async function unsnoozeCall(e: Email): Promise<void> {
  let ids = [e.id];
  if (isThread(e)) {
    try {
      const list = await call<unknown>("services.EmailService.GetThread", e.threadId, currentGroupId.value);
      const snoozed = (Array.isArray(list) ? list : []).filter((m) => m && typeof m.id === "string" && m.isSnoozed).map((m) => m.id as string);
      if (snoozed.length) ids = snoozed.includes(e.id) ? snoozed : [e.id, ...snoozed];
    } catch {
      // The named message alone still wakes.
    }
  }
  for (const id of ids) await call("services.EmailService.Unsnooze", id);
}

export function unsnooze(e: Email): Promise<boolean> {
  const failed = "Kestiva couldn't wake this conversation.";
  if (place.value?.kind !== "snoozed") {
    return flag(e, { isSnoozed: false }, unsnoozeCall, failed).then(() => true);
  }
  return away(e, () => unsnoozeCall(e), "Back in the inbox", failed);
}

export function setAside(e: Email, on: boolean): Promise<void> {
  const run = () => call("services.EmailService.SetAside", { emailId: e.id, on });
  const failed = on ? "Kestiva couldn't set this conversation aside." : "Kestiva couldn't take this conversation out of Set aside.";
  if (!on && place.value?.kind === "setaside") {
    return away(e, run, "Removed from Set aside", failed, () => call("services.EmailService.SetAside", { emailId: e.id, on: true })).then(() => {});
  }
  return flag(e, { isSetAside: on }, run, failed).then(() => {
    if (on) notify("Set aside", "info");
  });
}

export function markDone(e: Email, done: boolean): Promise<void> {
  if (!e.threadId) return move(e, "archive");
  return flag(
    e,
    { isDone: done },
    (x) => call("services.EmailService.MarkThreadDone", x.threadId, currentGroupId.value, done),
    done ? "Kestiva couldn't mark this conversation done." : "Kestiva couldn't mark this conversation not done.",
  );
}

// Moves to a tab; `scope` makes a rule for the sender, the domain or the
// subject as well.
export function moveToTab(e: Email, tab: { id: string; name: string }, scope: "" | "sender" | "domain" | "subject"): Promise<boolean> {
  const req = { emailId: e.id, splitInboxId: tab.id, scope };
  const leaves = place.value?.kind === "tab";
  const run = () => call("services.EmailService.MoveEmailToSplitInbox", req);
  const failed = `Kestiva couldn't move this conversation to ${tab.name}.`;
  if (!leaves) {
    return flag(e, {}, run, failed).then(() => {
      notify(`Moved to ${tab.name}`, "info");
      return true;
    });
  }
  return away(e, run, `Moved to ${tab.name}`, failed);
}

// Files the conversation in a folder of its account through the action
// queue; a failure arrives as "action:failed", which reloads the list.
export function moveToFolder(e: Email, folder: string, create: boolean): Promise<boolean> {
  const params: Record<string, unknown> = { folder, create, threads: isThread(e) };
  if (currentGroupId.value !== null) params.group_id = currentGroupId.value;
  return away(
    e,
    () => call("services.ActionService.Enqueue", { kind: "move_folder", emailIds: [e.id], params }),
    `Moving to ${folder}`,
    `Kestiva couldn't move the conversation to ${folder}.`,
  );
}

export function mute(e: Email): Promise<boolean> {
  return away(e, () => call("services.EmailService.MuteThread", e.id, true), "Conversation muted", "Kestiva couldn't mute this conversation.", async () => {
    await call("services.EmailService.MuteThread", e.id, false);
    if (isThread(e)) await call("services.EmailService.RestoreThreadToInbox", e.threadId, currentGroupId.value);
    else await call("services.EmailService.RestoreToInbox", e.id);
  });
}

export function blockSender(e: Email): Promise<boolean> {
  const sender = e.sender?.email ?? "";
  if (!sender) {
    notify("This message has no sender address to block.");
    return Promise.resolve(false);
  }
  // All of the sender's mail in the account leaves, not just this row.
  const same = (r: Email) => r.account_id === e.account_id && (r.sender?.email ?? "").toLowerCase() === sender.toLowerCase();
  return away(
    e,
    () => call("services.EmailService.BlockSenderMail", e.account_id, sender),
    `Blocked ${sender}`,
    `Kestiva couldn't block ${sender}.`,
    () => call("services.EmailService.UnblockSenderMail", e.account_id, sender),
    same,
  );
}

// Trash: a message goes back to the folder it was trashed from, else the
// inbox (undone by trashing it again), or goes for good after the user
// confirmed.
export function restoreFromTrash(e: Email): Promise<boolean> {
  return away(e, () => call("services.EmailService.RestoreFromTrash", e.id), "Restored", "Kestiva couldn't restore this conversation.", () =>
    call("services.EmailService.TrashEmail", e.id),
  );
}

export function deleteForever(e: Email): Promise<boolean> {
  return away(e, () => call("services.EmailService.PermanentlyDeleteEmail", e.id), "Deleted forever", "Kestiva couldn't delete this conversation.");
}

export async function emptyTrash(): Promise<void> {
  const group = currentGroupId.value;
  const removed = removeRowsWhere(() => place.value?.kind === "folder" && place.value.type === "trash");
  closeReader();
  try {
    const n = Number(await call<number>("services.EmailService.EmptyTrash", group)) || 0;
    notify(n === 1 ? "Deleted 1 message forever" : `Deleted ${n} messages forever`, "info");
  } catch (err) {
    removed.forEach((x) => restoreRow(x.row, x.index));
    notifyFailure(err, "Kestiva couldn't empty the Trash.");
  }
  void refreshList();
}

export function unsubscribe(e: Email): Promise<unknown> {
  return call("services.EmailService.Unsubscribe", e.id);
}

// Runs a context-menu or toolbar action on a conversation. Actions that need
// a choice open their picker.
export function perform(action: MenuAction, e: Email): void {
  switch (action) {
    case "open":
      openConversation(e);
      break;
    case "archive":
    case "trash":
    case "spam":
      void move(e, action);
      break;
    case "notspam":
      void away(e, () => call("services.EmailService.MarkNotSpamEmail", e.id), "Moved to the inbox", "Kestiva couldn't move this conversation to the inbox.");
      break;
    case "done":
    case "undone":
      void markDone(e, action === "done");
      break;
    case "read":
    case "unread":
      void setRead(e, action === "read");
      break;
    case "important":
    case "unimportant":
      void setImportant(e, action === "important");
      break;
    case "unsnooze":
      void unsnooze(e);
      break;
    case "setaside":
    case "unsetaside":
      void setAside(e, action === "setaside");
      break;
    case "mute":
      void mute(e);
      break;
    case "restore":
      void restoreFromTrash(e);
      break;
    case "deleteforever":
      openPicker({ kind: "deleteforever", target: e });
      break;
    case "resort":
      void resort(e);
      break;
    case "snooze":
    case "move":
    case "block":
    case "unsubscribe":
      openPicker({ kind: action, target: e });
      break;
  }
}
