// The monitoring view's data: for the account in view its status, the last
// day's summary, the folders with their last sync, the recent sync events
// (live through "sync:event"), and the program's connection pool, build and
// log folder. Failed calls keep their own error beside the part they feed,
// so one refusal does not blank the rest of the view.
import { signal } from "@preact/signals";
import { call, errorText } from "../api";
import { on } from "../events";
import {
  type AccountStatus,
  type AccountSummary,
  type FolderHealthRow,
  type FolderStat,
  type PoolRow,
  type SyncEventRow,
  asAccountStatus,
  asFolderHealth,
  asFolderStats,
  asPool,
  asSummary,
  asSyncEvent,
  asSyncEvents,
  eventLimit,
  poolPollMs,
  withLiveEvent,
} from "../logic/monitoring";

const mon = "services.MonitoringService.";

export interface Loaded<T> {
  value: T | null;
  error: string | null;
}

const empty = <T>(): Loaded<T> => ({ value: null, error: null });

// Fills `target` from fn, unless the view moved on meanwhile (`current`
// answers false): the answer of an earlier choice must not land in a later one.
async function load<T>(target: { value: Loaded<T> }, fn: () => Promise<T>, current = () => true): Promise<void> {
  try {
    const value = await fn();
    if (current()) target.value = { value, error: null };
  } catch (e) {
    if (current()) target.value = { value: target.value.value, error: errorText(e) };
  }
}

export const viewAccount = signal<number>(0);
export const viewFolder = signal<number>(0);
export const status = signal<Loaded<AccountStatus>>(empty());
export const summary = signal<Loaded<AccountSummary>>(empty());
export const folders = signal<Loaded<FolderHealthRow[]>>(empty());
export const events = signal<Loaded<SyncEventRow[]>>(empty());
export const pool = signal<Loaded<PoolRow[]>>(empty());
export const build = signal<Loaded<{ buildTime: string; mode: string; version: string }>>(empty());
export const logs = signal<Loaded<{ logsDir: string; logPath: string }>>(empty());

// The last status read of each account, by id: the account list's badges
// and the details show the same answer.
export const statuses = signal<Record<number, AccountStatus>>({});

function keep(s: AccountStatus | null): AccountStatus | null {
  if (s) statuses.value = { ...statuses.value, [s.account_id]: s };
  return s;
}

export function accountStatus(accountId: number): Promise<AccountStatus | null> {
  return call("services.SyncService.GetAccountSyncStatus", accountId).then(asAccountStatus).then(keep);
}

export async function loadStatuses(): Promise<void> {
  const list = await call<unknown>("services.SyncService.ListAccountSyncStatuses");
  const next: Record<number, AccountStatus> = {};
  for (const v of Array.isArray(list) ? list : []) {
    const s = asAccountStatus(v);
    if (s) next[s.account_id] = s;
  }
  statuses.value = next;
}

// What changes an account's status: its session's news and the sync
// server's (out of reach and back, the health it reports of the account).
const statusEvents = [
  "cloud:health",
  "sync:health",
  "sync:connected",
  "sync:error",
  "sync:auth_error",
  "sync:stalled",
  "accounts:changed",
] as const;

export function onStatusChange(fn: () => void): () => void {
  const offs = statusEvents.map((name) => on(name, () => fn()));
  return () => offs.forEach((off) => off());
}

// While a view shows the accounts' statuses: all of them read again after
// each change, one read at a time (a change during a read is read once
// more after it), so that the view follows without being opened again.
// Answers the stop function.
export function followStatuses(): () => void {
  let reading = false;
  let again = false;
  let stopped = false;
  const read = async () => {
    if (reading) {
      again = true;
      return;
    }
    reading = true;
    try {
      do {
        again = false;
        await loadStatuses().catch(() => {});
      } while (again && !stopped);
    } finally {
      reading = false;
    }
  };
  const off = onStatusChange(() => void read());
  return () => {
    stopped = true;
    off();
  };
}

export function folderStats(address: string): Promise<FolderStat[]> {
  return call("services.IMAPService.GetAccountFolderStats", address).then(asFolderStats);
}

export async function loadEvents(): Promise<void> {
  const account = viewAccount.value;
  const folder = viewFolder.value;
  if (account <= 0) return;
  await load(
    events,
    async () => asSyncEvents(await call(mon + "ListRecentEvents", account, folder, eventLimit(folder))),
    () => account === viewAccount.value && folder === viewFolder.value,
  );
}

// Everything of one account, each part on its own.
export async function loadAccount(accountId: number): Promise<void> {
  if (viewAccount.value !== accountId) {
    viewAccount.value = accountId;
    viewFolder.value = 0;
    status.value = empty();
    summary.value = empty();
    folders.value = empty();
    events.value = empty();
  }
  if (accountId <= 0) return;
  const mine = () => viewAccount.value === accountId;
  await Promise.all([
    load(status, () => accountStatus(accountId), mine),
    loadSummary(accountId),
    loadFolders(accountId),
    loadEvents(),
  ]);
}

const loadSummary = (id: number) =>
  load(summary, async () => asSummary(await call(mon + "GetAccountSummary", id)), () => viewAccount.value === id);
const loadFolders = (id: number) =>
  load(folders, async () => asFolderHealth(await call(mon + "ListFolderHealth", id)), () => viewAccount.value === id);

export function showFolder(folderId: number): Promise<void> {
  viewFolder.value = folderId;
  events.value = { value: null, error: null };
  return loadEvents();
}

export function loadProgramInfo(): Promise<void> {
  return Promise.all([
    load(build, async () => {
      const b = (await call<Record<string, unknown>>(mon + "GetBuildInfo")) ?? {};
      const s = (v: unknown) => (typeof v === "string" ? v.slice(0, 200) : "");
      return { buildTime: s(b.buildTime), mode: s(b.mode), version: s(b.version) };
    }),
    load(logs, async () => {
      const l = (await call<Record<string, unknown>>(mon + "GetLogsLocation")) ?? {};
      const s = (v: unknown) => (typeof v === "string" ? v.slice(0, 4096) : "");
      return { logsDir: s(l.logsDir), logPath: s(l.logPath) };
    }),
  ]).then(() => {});
}

export const revealLogsFolder = () => call(mon + "RevealLogsFolder");

// Deletes the events that started more than `days` days ago (of every
// account), then reads the account in view again.
export async function forgetEventsOlderThan(days: number): Promise<void> {
  await call(mon + "PruneOldEvents", days);
  const id = viewAccount.value;
  if (id > 0) await Promise.all([loadEvents(), loadSummary(id), loadFolders(id)]);
}

export function loadPool(): Promise<void> {
  return load(pool, async () => asPool(await call(mon + "GetConnPoolSnapshot")));
}

// The pool is asked every 3 s while the window is in view, so that the
// status bar can say when requests wait for a free connection; the
// monitoring view shows the same answer.
export function startPoolWatch(): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const tick = async () => {
    if (document.visibilityState !== "hidden") await loadPool();
    if (!stopped) timer = setTimeout(() => void tick(), poolPollMs);
  };
  void tick();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
  };
}

// While the view is open: the status, the summary and the folders again
// after live events and changes of a status (at most every 3 s), and each
// live event of the account in view straight into the list. Answers the
// stop function.
export function watchMonitoring(): () => void {
  let refreshDue = false;
  const offStatus = onStatusChange(() => (refreshDue = true));
  const offEvent = on("sync:event", (payload) => {
    const ev = asSyncEvent(payload);
    if (!ev || ev.account_id !== viewAccount.value) return;
    const list = events.value.value;
    if (list) {
      const next = withLiveEvent(list, ev, { account: viewAccount.value, folder: viewFolder.value }, eventLimit(viewFolder.value));
      if (next !== list) events.value = { value: next, error: events.value.error };
    }
    refreshDue = true;
  });
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const tick = async () => {
    if (refreshDue && viewAccount.value > 0) {
      refreshDue = false;
      const id = viewAccount.value;
      await Promise.all([loadSummary(id), loadFolders(id), load(status, () => accountStatus(id), () => viewAccount.value === id)]);
    }
    if (!stopped) timer = setTimeout(() => void tick(), poolPollMs);
  };
  void tick();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    offEvent();
    offStatus();
  };
}
