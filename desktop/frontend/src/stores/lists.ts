// The sidebar's places and the conversation list of the place in view. Rows
// come from the back end's cached lists; the page keeps its copy current by
// the lists' versions.
import { batch, computed, signal } from "@preact/signals";
import { call } from "../api";
import { on } from "../events";
import { appendNew, pendingBundleKeys, withBundleTotals } from "../logic/listrows";
import { cachedTabIds, folderViewKey, tabViewKey } from "../logic/viewkeys";
import { currentGroupId, groupAccounts } from "./accounts";
import { loadBadges } from "./badges";
import { type WordedError, worded } from "../logic/errorwords";

export interface Person {
  name?: string;
  email?: string;
}

export interface Email {
  id: string;
  account_id: number;
  // Negative for this device's local copy of a message it is sending.
  uid?: number;
  message_id?: string | null;
  sender?: Person;
  subject?: string;
  preview?: string;
  timestamp?: string;
  isRead?: boolean;
  isImportant?: boolean;
  isDone?: boolean;
  hasAttachment?: boolean;
  threadId?: string;
  threadCount?: number;
  threadParticipants?: string[];
  isBundle?: boolean;
  bundleCount?: number;
  bundleSender?: string;
  bundleSubjectKey?: string;
  // The bundle's counts are asked for after the list shows.
  bundleTotalsPending?: boolean;
  folderName?: string;
  splitInboxName?: string;
  toAddrs?: string[];
  ccAddrs?: string[];
  attachments?: { filename?: string; part_num?: string; partNum?: string; size?: number; mime_type?: string }[];
  contentHtml?: string;
  content?: string;
  hasListUnsubscribe?: boolean;
  isSnoozed?: boolean;
  isSetAside?: boolean;
  snoozeUntil?: string;
}

export interface Tab {
  id: string;
  name: string;
}

export type Place =
  | { kind: "tab"; id: string; name: string }
  | { kind: "folder"; type: string; name: string }
  | { kind: "setaside"; name: string }
  | { kind: "snoozed"; name: string }
  | { kind: "outbox"; name: string }
  | { kind: "mailfolder"; remote: string; name: string };

// A folder the user made on the mail server (not one of the system
// folders), with how many of its messages are stored here; folders of the
// same name in several accounts of the group are one entry.
export interface CustomFolder {
  remote: string;
  count: number;
}

export interface TabCount {
  threads?: number;
  unreadThreads?: number;
  hasUnread?: boolean;
}

export const tabs = signal<Tab[]>([]);
export const tabCounts = signal<Record<string, TabCount>>({});
export const drawerCounts = signal<Record<string, number>>({});
export const placesError = signal<WordedError | null>(null);
export const customFolders = signal<CustomFolder[]>([]);

export const place = signal<Place | null>(null);
export const rows = signal<Email[]>([]);
export const listLoading = signal(false);
export const listError = signal<WordedError | null>(null);
export const exhausted = signal(false);
// True while a page is being fetched; the list asks again when it turns
// false, as a scroll that reached the end meanwhile was not heard.
export const paging = signal(false);
export const selectedIndex = signal(-1);
export const selected = computed(() => rows.value[selectedIndex.value] ?? null);

let version = 0;

export function placeKey(p: Place | null, group: number | null): string | null {
  if (!p || group === null) return null;
  if (p.kind === "tab") return cachedTabIds.has(p.id) ? tabViewKey(p.id, group) : null;
  if (p.kind === "folder") return folderViewKey(p.type, group);
  return null;
}

// One page of a tab the back end does not cache (a tab the user made).
const uncachedPageRows = 100;
function uncachedTabPage(tabId: string, group: number, offset: number): Promise<unknown> {
  return call("services.EmailService.GetEmails", {
    split_inbox_id: tabId,
    group_id: group,
    threaded: true,
    lazy_bundle_totals: true,
    limit: uncachedPageRows,
    offset,
  });
}

// The list shows at once; the counts of its bundle rows follow, counted by
// the back end for the same tab and group.
async function fillBundleTotals(p: Place): Promise<void> {
  const group = currentGroupId.value;
  const keys = pendingBundleKeys(rows.value);
  if (p.kind !== "tab" || group === null || !keys.length) return;
  try {
    const totals = await call("services.EmailService.GetBundleTotals", { split_inbox_id: p.id, group_id: group }, keys);
    if (place.value === p) rows.value = withBundleTotals(rows.value, totals);
  } catch {
    // The rows stay without their counts.
  }
}

// One page of a folder the user made, found by the search language's
// folder term.
function mailFolderPage(remote: string, group: number, offset: number): Promise<Email[]> {
  return call<any>("services.EmailService.Search", {
    query: `in:"${remote}"`,
    groupId: group,
    limit: uncachedPageRows,
    offset,
    threaded: false,
  }).then((resp) => validRows((Array.isArray(resp?.results) ? resp.results : []).map((r: any) => r?.email)));
}

const systemFolderTypes = new Set(["inbox", "sent", "drafts", "archive", "all_mail", "trash", "spam", "blocked", "snoozed", "important", "starred"]);

export async function loadCustomFolders(): Promise<void> {
  const ids = groupAccounts.value.map((a) => a.id);
  const byName = new Map<string, number>();
  await Promise.all(
    ids.map(async (id) => {
      try {
        const got = await call<unknown>("services.SyncService.ListAccountFolders", id);
        for (const f of Array.isArray(got) ? got : []) {
          if (!f || typeof f.remote_name !== "string" || f.is_excluded) continue;
          if (systemFolderTypes.has(String(f.folder_type ?? ""))) continue;
          if (f.remote_name.includes('"')) continue; // the folder term cannot name it
          byName.set(f.remote_name, (byName.get(f.remote_name) ?? 0) + (Number(f.local_email_count) || 0));
        }
      } catch {
        // An account whose folders cannot be read lists none.
      }
    }),
  );
  customFolders.value = [...byName.entries()]
    .sort((a, b) => a[0].localeCompare(b[0]))
    .map(([remote, count]) => ({ remote, count }));
}

function validRows(v: unknown): Email[] {
  if (!Array.isArray(v)) return [];
  return v.filter((r) => r && typeof r === "object" && typeof r.id === "string") as Email[];
}

// A cached list asked for before its place was chosen: at the start, the
// main inbox tab's rows are asked for together with the group's tabs rather
// than one round trip after them. The next read takes it if it is for its
// place, and drops it otherwise.
let early: { key: string; read: Promise<[unknown, unknown]> } | null = null;

// The version first, then the rows: a rebuild that lands between the two
// (the first look at a stale list starts one) then leaves the page with
// rows at least as new as its version, and the rebuild's announcement of
// a later version reads them again. Read the other way round, rows from
// before the rebuild would be taken for its version, and the announcement
// passed over as already seen: a list (Sent, with the copy of a message
// that waits to go) would miss its newest rows until the next change.
async function readCached(key: string): Promise<[unknown, unknown]> {
  const version = await call<number>("views.API.ViewVersion", key);
  return [await call("views.API.GetCachedView", key), version];
}

export async function loadPlaces(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  if (!place.value) {
    const read = readCached(tabViewKey("imbox", group));
    read.catch(() => {}); // the read that takes it reports a failure
    early = { key: tabViewKey("imbox", group), read };
  }
  try {
    const active = await call<unknown>("services.SplitInboxService.GetActiveForGroup", group);
    const list = (Array.isArray(active) ? active : [])
      .filter((t) => t && typeof t.id === "string")
      .map((t) => ({ id: t.id as string, name: String(t.name ?? t.id) }));
    tabs.value = list;
    placesError.value = null;
    // The main inbox tab first, when the group has it.
    const first = list.find((t) => t.id === "imbox") ?? list[0];
    if (!place.value && first) selectPlace({ kind: "tab", id: first.id, name: first.name });
  } catch (e) {
    placesError.value = worded(e, "Kestiva couldn't read the folders and tabs.");
  }
  await loadCounts();
}

export async function loadCounts(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  void loadCustomFolders();
  void loadBadges();
  try {
    const stats = await call<unknown>("services.EmailService.TabStats", group, null, []);
    if (stats && typeof stats === "object" && !Array.isArray(stats)) tabCounts.value = stats as Record<string, TabCount>;
  } catch {
    // Counts are a nicety; the list itself shows any real failure.
  }
  try {
    const drawer = await call<unknown>("services.EmailService.SideDrawerCounts", group);
    if (drawer && typeof drawer === "object") drawerCounts.value = drawer as Record<string, number>;
  } catch {
    // As above.
  }
}

// The first sync of an account leaves these mailboxes out: opening one
// fetches its newest mail for every account of the group, which shows as
// it arrives, and leaving it stops the fetch.
const loadedOnOpen = new Set(["sent", "trash", "spam", "drafts", "archive"]);
let mailboxLoad: { group: number; type: string } | null = null;

// Stops the fetch of the mailbox being left, if one runs.
export function leaveMailbox(): void {
  const running = mailboxLoad;
  if (!running) return;
  mailboxLoad = null;
  void call("services.SyncService.CancelMailboxLoad", running.group).catch(() => {});
}

function openMailbox(p: Place): void {
  const group = currentGroupId.value;
  if (p.kind !== "folder" || !loadedOnOpen.has(p.type) || group === null) return;
  const load = { group, type: p.type };
  mailboxLoad = load;
  void call("services.SyncService.LoadMailboxRecent", group, p.type)
    .catch(() => {
      // What could be fetched shows; the stored mail stays listed.
    })
    .finally(() => {
      if (mailboxLoad === load) mailboxLoad = null;
    });
}

export function selectPlace(p: Place): void {
  leaveMailbox();
  batch(() => {
    place.value = p;
    rows.value = [];
    selectedIndex.value = -1;
    exhausted.value = false;
    listError.value = null;
  });
  version = 0;
  void refreshList();
  openMailbox(p);
}

// Reading the whole list and paging it take turns: a read that overtook a
// page would put back a copy without the page's rows, and a page appended
// to an older copy would be lost when the read lands.
let turn: Promise<unknown> = Promise.resolve();
function inTurn<T>(fn: () => Promise<T>): Promise<T> {
  const run = turn.then(fn, fn);
  turn = run.catch(() => {});
  return run;
}

// One read waiting for its turn serves every ask made meanwhile.
let queuedRefresh: Promise<void> | null = null;

// Reads the whole cached list of the place in view.
export function refreshList(): Promise<void> {
  if (!queuedRefresh) {
    queuedRefresh = inTurn(() => {
      queuedRefresh = null;
      return readList();
    });
  }
  return queuedRefresh;
}

async function readList(): Promise<void> {
  const p = place.value;
  const group = currentGroupId.value;
  // The outbox is no list of conversations; its own store reads it.
  if (!p || group === null || p.kind === "outbox") return;
  listLoading.value = true;
  try {
    const key = placeKey(p, group);
    const pre = early;
    early = null;
    let got: Email[];
    if (key) {
      const [list, v] = await (pre?.key === key ? pre.read : readCached(key));
      got = validRows(list);
      version = Number(v) || 0;
    } else if (p.kind === "tab") {
      got = validRows(await uncachedTabPage(p.id, group, 0));
      exhausted.value = got.length < uncachedPageRows;
    } else if (p.kind === "mailfolder") {
      got = await mailFolderPage(p.remote, group, 0);
      exhausted.value = got.length < uncachedPageRows;
    } else {
      const name = p.kind === "setaside" ? "ListSetAside" : "ListSnoozed";
      got = validRows(await call(`services.EmailService.${name}`, group));
      exhausted.value = true;
    }
    if (place.value !== p) return;
    const keep = selected.value?.id;
    batch(() => {
      rows.value = got;
      listError.value = null;
      if (keep) selectedIndex.value = got.findIndex((r) => r.id === keep);
    });
    void fillBundleTotals(p);
  } catch (e) {
    if (place.value === p) listError.value = worded(e, "Kestiva couldn't read the mail list.");
  } finally {
    listLoading.value = false;
  }
}

// The next page, appended; an empty page means the list is complete.
export async function loadMore(): Promise<void> {
  const p = place.value;
  const group = currentGroupId.value;
  const key = placeKey(p, group);
  const uncachedTab = !key && (p?.kind === "tab" || p?.kind === "mailfolder") && group !== null;
  if ((!key && !uncachedTab) || paging.value || exhausted.value) return;
  paging.value = true;
  try {
    await inTurn(async () => {
      if (place.value !== p || exhausted.value) return;
      const page = key
        ? validRows(await call("views.API.LoadMore", key))
        : p?.kind === "mailfolder"
          ? await mailFolderPage(p.remote, group!, rows.value.length)
          : validRows(await uncachedTabPage((p as { id: string }).id, group!, rows.value.length));
      if (place.value !== p) return;
      if (!page.length) {
        exhausted.value = true;
        return;
      }
      rows.value = appendNew(rows.value, page);
      if (p) void fillBundleTotals(p);
      if (!key) {
        exhausted.value = page.length < uncachedPageRows;
        return;
      }
      // Paging raises the view's version (and announces it): learning it
      // here keeps the announcement from reading the whole list again.
      version = Number(await call<number>("views.API.ViewVersion", key)) || version;
    });
  } catch (e) {
    listError.value = worded(e, "Kestiva couldn't read more mail.");
  } finally {
    paging.value = false;
  }
}

// Reads the list again when the back end's copy differs from the page's.
// The check waits its turn, so an announcement of the page's own paging
// finds the page already caught up and reads nothing.
function refreshIfBehind(key: string, announced: number): Promise<boolean> {
  return inTurn(async () => {
    if (placeKey(place.value, currentGroupId.value) !== key || announced === version) return false;
    await readList();
    return true;
  });
}

async function refreshIfChanged(): Promise<void> {
  const key = placeKey(place.value, currentGroupId.value);
  if (!key) {
    void refreshList();
    return;
  }
  try {
    const v = Number(await call<number>("views.API.ViewVersion", key)) || 0;
    void refreshIfBehind(key, v);
  } catch {
    // The next event tries again.
  }
}

const sortingOlder = new Set<number>();
// Spaces the windows, so the user's own work goes first.
const olderChunkPauseMs = 2000;

async function sortOlderMail(group: number): Promise<void> {
  if (sortingOlder.has(group)) return;
  sortingOlder.add(group);
  try {
    while (await call<boolean>("services.SplitInboxService.RecategorizeOlderChunk", group)) {
      await new Promise((r) => setTimeout(r, olderChunkPauseMs));
    }
  } catch {
    // The next change of the tabs starts the walk again.
  } finally {
    sortingOlder.delete(group);
  }
}

export function startListEvents(): void {
  on("view:invalidated", (p) => {
    const key = placeKey(place.value, currentGroupId.value);
    const views = Array.isArray(p.views) ? p.views : [];
    const mine = key ? views.find((v) => v && v.key === key) : undefined;
    if (key && mine) {
      // Paging changes no count.
      void refreshIfBehind(key, Number(mine.version) || 0).then((read) => {
        if (read || views.length > 1) void loadCounts();
      });
      return;
    }
    // A tab the back end does not cache, or a folder the user made, changes
    // with any of the group's lists.
    if (!key && (place.value?.kind === "tab" || place.value?.kind === "mailfolder") && views.length) void refreshList();
    void loadCounts();
  });
  on("emails:new", () => {
    void refreshIfChanged();
    void loadCounts();
  });
  on("inbox:refresh", () => void refreshIfChanged());
  // A page of a mailbox opened just now was stored: the list shows it
  // shortly after (several pages in a row are one read), the counts when
  // the whole load is done.
  let arriving: ReturnType<typeof setTimeout> | null = null;
  on("mailbox:loading", (p) => {
    if (p.phase !== "downloading" || place.value?.kind !== "folder" || arriving) return;
    arriving = setTimeout(() => {
      arriving = null;
      void refreshIfChanged();
    }, 250);
  });
  on("mailbox:loaded", () => void loadCounts());
  // Folders renamed, removed or added on the server: the sidebar's folders
  // and the list of one of them.
  on("folders:changed", () => {
    if (place.value?.kind === "mailfolder") void refreshList();
    void loadCounts();
  });
  on("split_inboxes:changed", () => void loadPlaces());
  // The tabs changed and the last 90 days are sorted again: older mail
  // follows, one window at a time, while the back end says more remains.
  on("split_inbox:recategorized", (p) => {
    const group = Number(p.groupId);
    if (group > 0) void sortOlderMail(group);
  });
}

// Optimistic edits: the row changes at once and comes back if the back end
// refuses.
export function patchRow(id: string, patch: Partial<Email>): Email | null {
  const i = rows.value.findIndex((r) => r.id === id);
  if (i < 0) return null;
  const before = rows.value[i];
  const next = rows.value.slice();
  next[i] = { ...before, ...patch };
  rows.value = next;
  return before;
}

export function removeRow(id: string): { row: Email; index: number } | null {
  return removeRowsWhere((r) => r.id === id)[0] ?? null;
}

// Removes every matching row; restoring them in the order given puts each
// back where it was. The selection stays on its conversation when others
// leave; when it leaves itself, the row that takes its place is selected.
export function removeRowsWhere(match: (r: Email) => boolean): { row: Email; index: number }[] {
  const removed = rows.value.map((row, index) => ({ row, index })).filter((x) => match(x.row));
  if (!removed.length) return removed;
  const kept = selected.value;
  batch(() => {
    rows.value = rows.value.filter((r) => !match(r));
    const at = kept && !match(kept) ? rows.value.indexOf(kept) : Math.min(selectedIndex.value, rows.value.length - 1);
    selectedIndex.value = at;
  });
  return removed;
}

export function restoreRow(row: Email, index: number): void {
  if (rows.value.some((r) => r.id === row.id)) return;
  const kept = selected.value;
  const next = rows.value.slice();
  next.splice(Math.min(index, next.length), 0, row);
  batch(() => {
    rows.value = next;
    if (kept) selectedIndex.value = next.indexOf(kept);
  });
}
