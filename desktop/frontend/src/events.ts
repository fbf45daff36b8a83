// The one subscription to the back end's events. Stores subscribe here, never
// through the bridge, so every payload shape is written down once.
import { onEvent } from "./bridge";

export interface ViewVersion {
  key: string;
  version: number;
}

export interface TaskState {
  id: string;
  kind: string;
  title: string;
  status: "queued" | "running" | "success" | "error" | "canceled" | string;
  progress: number;
  note?: string;
  startedAt?: string;
  endedAt?: string;
  error?: string;
}

export interface EventPayloads {
  "emails:new": { reason?: string; count?: number; account_id?: number; draftId?: string };
  "image_prefs:changed": { global?: boolean; accountId?: number; trackers?: boolean };
  "view:invalidated": { views?: ViewVersion[] };
  "view:flushed": Record<string, unknown>;
  "inbox:refresh": Record<string, unknown>;
  "accounts:changed": { reason?: string; account_id?: number };
  "split_inboxes:changed": Record<string, unknown>;
  "split_inbox:recategorized": { groupId?: number; reason?: string; count?: number };
  "bundles:changed": Record<string, unknown>;
  "sync:active": { running?: boolean; label?: string; accounts?: { accountId: number; label: string }[] };
  // `outcome`: the record of how the failed try ended (logic/attempt.ts).
  "sync:error": { account_id?: number; error?: string; outcome?: unknown };
  "sync:stalled": { account_id?: number; stalled?: boolean; signin?: boolean };
  // Something other than the SMTP server answers at its address (foreign),
  // as a send's try met it, or no longer does.
  "smtp:foreign": { account_id?: number; foreign?: boolean; error?: string; outcome?: unknown };
  "folders:changed": { account_id?: number };
  "sync:connected": { account_id?: number };
  "sync:setup_incomplete": { account_id?: number; missing?: number; folders?: string[]; retrying?: boolean };
  "sync:auth_error": { account_id?: number; error?: string; outcome?: unknown };
  // The sync server reported a change of an account's health.
  "sync:health": { account_id?: number };
  // One finished sync action, as the monitoring view lists it.
  "sync:event": Record<string, unknown>;
  "catchup:started": { accounts?: number; stalest_seconds?: number };
  "catchup:account": { account_id?: number; group_id?: number; remaining?: number; abandoned?: boolean };
  "catchup:done": { accounts?: number; expired?: boolean; pending?: number };
  "extend:progress": {
    account_id?: number;
    folder_index?: number;
    folder_total?: number;
    folder_name?: string;
    messages_so_far?: number;
  };
  "mailbox:loading": Record<string, unknown>;
  "mailbox:loaded": Record<string, unknown>;
  "drive_links:filled": { accountIds?: number[] };
  "tasks:update": TaskState | TaskState[];
  "action:enqueued": Record<string, unknown>;
  "action:done": Record<string, unknown>;
  "action:failed": { id?: string; kind?: string; error?: string; email_id?: string; emailId?: string };
  "operations:failed": { failures?: unknown[] };
  "operations:changed": Record<string, unknown>;
  "email:sent": { accountId?: number; threadId?: string; messageId?: string; subject?: string };
  "send:discarded": { messageId?: string; emailIds?: string[] };
  "set_aside:changed": { emailId?: string; on?: boolean };
  "attachment:thumbnail": { id?: number; previewPath?: string };
  "search:server-progress": Record<string, unknown> | Record<string, unknown>[];
  "kestiva:files-dropped": { files?: { path?: string; name?: string; size?: number }[]; target?: string };
  "compose:settings-changed": { accountId?: number; groupId?: number };
  "tray:open-settings": { section?: string };
  "notification:open": { emailId?: string };
  "calendar:events-changed": { accountId?: number; reason?: string };
  "calendars:changed": { accountId?: number; calendarId?: string; visible?: boolean };
  "calendar:hub-pull": { accountId?: number; active?: boolean; applied?: number };
  "calendar:day-labels-changed": { day?: string; label?: string };
  "calendar:working-hours-changed": Record<string, unknown>;
  "calendar:reminder-open": { eventId?: string; startUtc?: string };
  "receipts:changed": { accountId?: number; count?: number };
  "checklist:changed": { groupId?: number };
  "work:update": { groupId?: number };
  "highlights:changed": { groupId?: number; reason?: string };
  "update:available": { version?: string; kind?: string; hint?: string };
  "update:ready": { version?: string };
  "update:progress": { version?: string; received?: number; total?: number; phase?: string };
  "update:changed": { state?: string };
  "update:restart-needed": { version?: string };
  "lumbet:shell-audit": { state?: string; alert?: boolean; detail?: string; build?: string; hubId?: string };
  "hub:progress": HubProgressEvent;
  "setup:changed": { reason?: string };
  "join:found-later": { requestId?: string; sas?: string; email?: string; hubId?: string; state?: string };
  "join:moved": { requestId?: string; ok?: boolean; error?: string };
  "join:joined": { count?: number; devices?: unknown[] };
  "cloud:health": { reachable?: boolean; message?: string };
}

export interface HubProgressEvent {
  op?: string;
  step?: string;
  label?: string;
  account?: string;
  index?: number;
  total?: number;
  host?: string;
  active?: boolean;
  committed?: boolean;
  done?: boolean;
  ok?: boolean;
  error?: string;
  seq?: number;
}

export type EventName = keyof EventPayloads;

// A payload from the back end is untrusted input: a handler only ever sees an
// object (an empty one when the back end sent something else).
export function on<K extends EventName>(name: K, fn: (payload: EventPayloads[K]) => void): () => void {
  if (!window.kestiva) return () => {};
  return onEvent<unknown>(name, (payload) => {
    const safe = payload !== null && typeof payload === "object" ? payload : {};
    fn(safe as EventPayloads[K]);
  });
}
