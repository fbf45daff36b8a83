// What the monitoring view and the account status lines show, from the back
// end's records. Everything here takes the records as untrusted input: a
// field of the wrong type reads as absent, long texts are cut, and a live
// event is shaped by the same code as a listed one.

import { type AttemptRecord, readAttemptRecord } from "./attempt";

// The longest error text a row shows; the whole text stays in its tooltip
// up to the same bound, so one huge server reply cannot swell the table.
export const maxErrorText = 2000;

export interface SyncEventRow {
  id: number;
  account_id: number;
  folder_id?: number;
  op_type: string;
  started_at: string;
  duration_ms: number;
  status: string;
  count_added: number;
  count_flags_changed: number;
  count_deleted: number;
  count_recovered: number;
  count_skipped: number;
  attempts: number;
  error_code?: string;
  error_message?: string;
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const optNum = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const text = (v: unknown, max = 200): string => (typeof v === "string" ? v.slice(0, max) : "");
const optText = (v: unknown, max = 200): string | undefined =>
  typeof v === "string" && v !== "" ? v.slice(0, max) : undefined;

// One row of the event log, listed or streamed; null when it is not one.
export function asSyncEvent(v: unknown): SyncEventRow | null {
  if (v === null || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== "number" || typeof o.account_id !== "number") return null;
  return {
    id: o.id,
    account_id: o.account_id,
    folder_id: optNum(o.folder_id),
    op_type: text(o.op_type, 64),
    started_at: text(o.started_at, 64),
    duration_ms: num(o.duration_ms),
    status: text(o.status, 32),
    count_added: num(o.count_added),
    count_flags_changed: num(o.count_flags_changed),
    count_deleted: num(o.count_deleted),
    count_recovered: num(o.count_recovered),
    count_skipped: num(o.count_skipped),
    attempts: num(o.attempts),
    error_code: optText(o.error_code, 64),
    error_message: optText(o.error_message, maxErrorText),
  };
}

export function asSyncEvents(v: unknown): SyncEventRow[] {
  if (!Array.isArray(v)) return [];
  const out: SyncEventRow[] = [];
  for (const e of v) {
    const row = asSyncEvent(e);
    if (row) out.push(row);
  }
  return out;
}

// The list the view shows after a live event: newest first, as the back end
// lists them, without a row twice, at most `limit` rows. An event of another
// account or folder than the one in view leaves the list as it is.
export function withLiveEvent(
  list: SyncEventRow[],
  ev: SyncEventRow,
  view: { account: number; folder: number },
  limit: number,
): SyncEventRow[] {
  if (ev.account_id !== view.account) return list;
  if (view.folder > 0 && ev.folder_id !== view.folder) return list;
  if (list.some((e) => e.id === ev.id)) return list;
  const next = [ev, ...list];
  next.sort((a, b) => (a.started_at === b.started_at ? b.id - a.id : a.started_at < b.started_at ? 1 : -1));
  return next.slice(0, limit);
}

// How many events the view asks for: 200 of an account, 50 of one folder.
export const eventLimit = (folder: number): number => (folder > 0 ? 50 : 200);

// A stored time in the user's own format; "never" when there is none.
export const whenText = (iso?: string): string => (iso ? new Date(iso).toLocaleString() : "never");

export function durationText(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)} s`;
  const m = Math.floor(ms / 60_000);
  const s = Math.round((ms % 60_000) / 1000);
  return `${m} min ${s} s`;
}

// The counts of a row that say something, as "12 added, 3 flags".
export function countsText(e: SyncEventRow): string {
  const parts: string[] = [];
  const add = (n: number, what: string) => n > 0 && parts.push(`${n} ${what}`);
  add(e.count_added, "added");
  add(e.count_flags_changed, "flags changed");
  add(e.count_deleted, "deleted");
  add(e.count_recovered, "recovered");
  add(e.count_skipped, "skipped");
  return parts.join(", ");
}

const opNames: Record<string, string> = {
  seed: "First download",
  forward_sync: "New mail",
  folder_reset: "Folder reset",
  connect: "Connect",
  disconnect: "Disconnect",
  reconcile: "Reconcile",
  recategorize: "Re-sort into tabs",
  thread_complete: "Complete conversation",
  fetch_body: "Fetch message",
  fetch_attachment: "Fetch attachment",
  refresh_attachment_metadata: "Refresh attachments",
  body_backfill: "Fetch older messages",
  calendar_ingest: "Calendar",
};

export const opText = (op: string): string => opNames[op] ?? op;

// ---- Account summary ---------------------------------------------------------

export interface AccountSummary {
  events_last_24h: number;
  added_last_24h: number;
  failed_last_24h: number;
  retried_last_24h: number;
  last_event_at?: string;
  last_reconcile_at?: string;
}

export function asSummary(v: unknown): AccountSummary {
  const o = (v !== null && typeof v === "object" ? v : {}) as Record<string, unknown>;
  return {
    events_last_24h: num(o.events_last_24h),
    added_last_24h: num(o.added_last_24h),
    failed_last_24h: num(o.failed_last_24h),
    retried_last_24h: num(o.retried_last_24h),
    last_event_at: optText(o.last_event_at, 64),
    last_reconcile_at: optText(o.last_reconcile_at, 64),
  };
}

// ---- Folder health -----------------------------------------------------------

export interface FolderHealthRow {
  id: number;
  name: string;
  local_count: number;
  server_count?: number;
  last_sync_at?: string;
  last_sync_op?: string;
  last_sync_status?: string;
  last_sync_error_code?: string;
  history_complete: boolean;
}

export function asFolderHealth(v: unknown): FolderHealthRow[] {
  if (!Array.isArray(v)) return [];
  const out: FolderHealthRow[] = [];
  for (const h of v) {
    if (h === null || typeof h !== "object") continue;
    const f = (h as Record<string, unknown>).folder as Record<string, unknown> | undefined;
    if (!f || typeof f !== "object" || typeof f.id !== "number") continue;
    out.push({
      id: f.id,
      name: text(f.remote_name, 500),
      local_count: num((h as Record<string, unknown>).local_count),
      server_count: optNum(f.total_messages),
      last_sync_at: optText(f.last_sync_at, 64),
      last_sync_op: optText(f.last_sync_op, 64),
      last_sync_status: optText(f.last_sync_status, 32),
      last_sync_error_code: optText(f.last_sync_error_code, 64),
      history_complete: f.history_complete === true,
    });
  }
  return out.sort((a, b) => a.name.localeCompare(b.name));
}

// ---- Connection pool ---------------------------------------------------------

export interface PoolRow {
  accountId: number;
  physSlotsTotal: number;
  physSlotsInUse: number;
  bgSlotsTotal: number;
  bgSlotsInUse: number;
  idleConns: number;
  waiters: number;
  rateLimitCount: number;
  lastRateLimitAgoSecs: number;
  bgSlotsEffective: number;
  physSlotsEffective: number;
}

export function asPool(v: unknown): PoolRow[] {
  if (!Array.isArray(v)) return [];
  const out: PoolRow[] = [];
  for (const p of v) {
    if (p === null || typeof p !== "object" || typeof (p as Record<string, unknown>).accountId !== "number") continue;
    const o = p as Record<string, unknown>;
    out.push({
      accountId: o.accountId as number,
      physSlotsTotal: num(o.physSlotsTotal),
      physSlotsInUse: num(o.physSlotsInUse),
      bgSlotsTotal: num(o.bgSlotsTotal),
      bgSlotsInUse: num(o.bgSlotsInUse),
      idleConns: num(o.idleConns),
      waiters: num(o.waiters),
      rateLimitCount: num(o.rateLimitCount),
      lastRateLimitAgoSecs: typeof o.lastRateLimitAgoSecs === "number" ? o.lastRateLimitAgoSecs : -1,
      bgSlotsEffective: num(o.bgSlotsEffective),
      physSlotsEffective: num(o.physSlotsEffective),
    });
  }
  return out;
}

// The accounts whose requests are waiting for a free connection.
export const waitingAccounts = (pool: PoolRow[]): number[] =>
  pool.filter((p) => p.waiters > 0).map((p) => p.accountId);

// How often the view asks the pool: at most every 3 s.
export const poolPollMs = 3000;

export function rateLimitText(p: PoolRow): string {
  if (p.rateLimitCount <= 0 || p.lastRateLimitAgoSecs < 0) return "never";
  return `${p.rateLimitCount}×, last ${agoText(p.lastRateLimitAgoSecs)}`;
}

export function agoText(secs: number): string {
  if (secs < 60) return `${Math.floor(secs)} s ago`;
  if (secs < 3600) return `${Math.floor(secs / 60)} min ago`;
  if (secs < 86400) return `${Math.floor(secs / 3600)} h ago`;
  return `${Math.floor(secs / 86400)} d ago`;
}

// ---- Account sync status -----------------------------------------------------

export interface SyncHealthInfo {
  state: string;
  since?: string;
  lastError?: string;
  // The record of lastError's try, when the back end kept one.
  outcome?: AttemptRecord;
  retryAfterSeconds?: number;
  failedPasses?: number;
}

export interface AccountStatus {
  account_id: number;
  email: string;
  conn_state: string;
  disabled: boolean;
  sync_enabled: boolean;
  cloud_mode: boolean;
  last_error?: string;
  // The record of last_error's try, when the back end kept one.
  last_outcome?: AttemptRecord;
  last_sync?: string;
  last_reconciled_at?: string;
  watched_folders: string[];
  auth_type: string;
  sync_health?: SyncHealthInfo;
}

export function asAccountStatus(v: unknown): AccountStatus | null {
  if (v === null || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.account_id !== "number") return null;
  let health: SyncHealthInfo | undefined;
  const h = o.sync_health as Record<string, unknown> | undefined;
  if (h && typeof h === "object" && typeof h.state === "string" && h.state !== "") {
    health = {
      state: text(h.state, 32),
      since: optText(h.since, 64),
      lastError: optText(h.lastError, maxErrorText),
      outcome: readAttemptRecord(h.outcome),
      retryAfterSeconds: optNum(h.retryAfterSeconds),
      failedPasses: optNum(h.failedPasses),
    };
  }
  return {
    account_id: o.account_id,
    email: text(o.email, 320),
    conn_state: text(o.conn_state, 32),
    disabled: o.disabled === true,
    sync_enabled: o.sync_enabled !== false,
    cloud_mode: o.cloud_mode === true,
    last_error: optText(o.last_error, maxErrorText),
    last_outcome: readAttemptRecord(o.last_outcome),
    last_sync: optText(o.last_sync, 64),
    last_reconciled_at: optText(o.last_reconciled_at, 64),
    watched_folders: Array.isArray(o.watched_folders)
      ? o.watched_folders.filter((f): f is string => typeof f === "string").slice(0, 1000)
      : [],
    auth_type: text(o.auth_type, 32),
    sync_health: health,
  };
}

// Whether the account is connected and how, in a user's words.
export function connText(s: AccountStatus): string {
  if (s.disabled) return "Off";
  switch (s.conn_state) {
    case "push":
      return "Connected, new mail arrives at once (push)";
    case "poll":
      return "Connected, checking for new mail regularly (polling)";
    case "connecting":
      return "Connecting…";
    case "error":
      return "Connection failed";
    case "auth_error":
      return s.cloud_mode ? "Your sync server can't sign in" : "Sign-in failed";
    case "cloud":
      return "Synced by your sync server";
    case "cloud_offline":
      return "Sync server out of reach";
    case "disconnected":
      return s.sync_enabled ? "Not connected" : "Not connected (sync is off)";
    default:
      return s.conn_state || "Unknown";
  }
}

// The same in a word or two, for the account's line in a list.
export function connShort(s: AccountStatus): string {
  if (s.disabled) return "Off";
  const words: Record<string, string> = {
    push: "Push",
    poll: "Polling",
    connecting: "Connecting…",
    error: "Connection failed",
    auth_error: "Sign-in failed",
    cloud: "Via sync server",
    cloud_offline: "Sync server out of reach",
    disconnected: "Not connected",
  };
  return words[s.conn_state] ?? (s.conn_state || "Unknown");
}

// Whether the line reads as a problem.
export const connTrouble = (s: AccountStatus): boolean =>
  ["error", "auth_error", "cloud_offline"].includes(s.conn_state) || !!s.sync_health;

const healthNames: Record<string, string> = {
  rate_limited: "The provider is limiting requests",
  provider_outage: "The provider's servers are failing",
  network: "The network is failing",
  degraded: "Sync keeps failing",
  auth_error: "Sign-in failed",
};

export function healthText(h: SyncHealthInfo): string {
  let t = healthNames[h.state] ?? h.state;
  if (h.failedPasses && h.failedPasses > 0) t += ` (${h.failedPasses} failed attempt${h.failedPasses === 1 ? "" : "s"})`;
  if (h.retryAfterSeconds && h.retryAfterSeconds > 0) t += `, next try in ${Math.ceil(h.retryAfterSeconds)} s`;
  return t;
}

// ---- Live folder statistics (password accounts) ------------------------------

export interface FolderStat {
  name: string;
  exists: number;
  error?: string;
}

export function asFolderStats(v: unknown): FolderStat[] {
  if (!Array.isArray(v)) return [];
  const out: FolderStat[] = [];
  for (const f of v) {
    if (f === null || typeof f !== "object") continue;
    const o = f as Record<string, unknown>;
    if (typeof o.name !== "string") continue;
    out.push({ name: o.name.slice(0, 500), exists: num(o.exists), error: optText(o.error, 500) });
  }
  return out;
}
