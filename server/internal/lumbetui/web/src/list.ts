// The app screen: the header, the group's AI cards, the picked tab's rows
// with its tab strip, the bottom bar, the pages over the list (a bundle, a
// mailbox, Set aside), and the More, tabs and groups sheets. The later
// screens' parts and the sheets of other screens come through `nav`.
import { Refusal } from "./hub.js";
import { FEEDVIEW_KEY, PTVIEW_KEY, TABS_KEY, UNREAD_KEY, currentGroup, feedOrTrailView, groupsOf, hasCap, hub, hubV, isInstalled, keyOf, mark, marks, nav, paint, paintUnlessSheet, pickedTab, readKV, root, screen, setViewChoice, state, tabRows, tabTotal, tabUnread, tabsOf, unseen, writeKV, type PageView } from "./core.js";
import { hex, randomBytes } from "./e2e.js";
import { applyLocal, applyOverridesTo, overrides, picksGone } from "./local.js";
import { reading } from "./mail.js";
import { type Child, decodeEntities, h, markdownNodes, replace, summaryKey } from "./render.js";
import { asksLeading, rowView, rowsOnScreen } from "./rows.js";
import * as store from "./store.js";
import { hubAnsweredAt, refresh, runPendingWake, userRefresh } from "./sync.js";
import { countText, edgeStrip, healthNotices, homeScreenSteps, timeText, toast, undoToast } from "./widgets.js";

const PAGE = 40;
const OVERLAP = 8;
const OLD_UNREAD_MAX = 400;
const CHIP_MS = 6000;

const SEEN_KEY = "kestiva.lumbet.tabSeen";

const DRAW_FIRST = 50;
const DRAW_STEP = 100;

// ---- the tab strip ----

// The first tab, the anchor and every tab with unread mail, in tab order,
// never "other"; the set only grows until the group or the anchor changes.
function stripTabs(group: any): string[] {
  const tabs = tabsOf(group);
  if (!tabs.length) return [];
  const anchor = screen.anchor.get(group.id) || "";
  const key = `${group.id}|${anchor}`;
  if (screen.strip.key !== key) screen.strip = { key, ids: [] };
  const want = new Set(screen.strip.ids);
  tabs.forEach((t, i) => {
    if (t?.id === "other") return;
    if (i === 0 || t.id === anchor || tabUnread(t, tabRows(group, t)) > 0) want.add(String(t.id));
  });
  screen.strip.ids = tabs.map((t) => String(t.id)).filter((id) => want.has(id));
  return screen.strip.ids;
}

function tabStrip(group: any): HTMLElement | null {
  const tabs = tabsOf(group);
  if (tabs.length < 2) return null;
  const ids = stripTabs(group);
  const shown = ids.slice(0, screen.fit);
  const picked = pickedTab(group);
  const byId = new Map(tabs.map((t) => [String(t.id), t]));
  const label = (t: any) => decodeEntities(String(t?.name || ""));
  const count = (t: any) => {
    const n = tabUnread(t, tabRows(group, t));
    return n ? h("span", { class: "n", text: String(n) }) : null;
  };
  const pickedHidden = picked && !shown.includes(String(picked.id));
  const other = tabs.find((t) => t?.id === "other");
  const chipText = pickedHidden ? label(picked) : other && tabUnread(other, tabRows(group, other)) > 0 ? "● Other" : "More";
  return h(
    "nav",
    { class: "tabs", "aria-label": "Tabs" },
    shown.map((id) => {
      const t = byId.get(id);
      return h("button", { class: t === picked ? "tab on" : "tab", "data-tab": id, action: "tab:" + id, "aria-pressed": t === picked ? "true" : "false" }, h("span", { text: label(t) }), count(t));
    }),
    tabs.length > shown.length ? h("button", { class: pickedHidden ? "tab more on" : "tab more", action: "tabs-sheet", text: chipText }) : null,
  );
}

function tabsSheet(group: any): HTMLElement {
  const tabs = tabsOf(group).slice();
  const unreadOf = (t: any) => tabUnread(t, tabRows(group, t));
  tabs.sort((a, b) => Number(unreadOf(b) > 0) - Number(unreadOf(a) > 0));
  return h(
    "div",
    { class: "dialog tabs-sheet", role: "dialog" },
    h(
      "div",
      { class: "box" },
      h("h2", { text: "Tabs" }),
      tabs.map((t) => h("button", { class: "tab-line", "data-tab": String(t.id), action: "sheet-tab:" + String(t.id) }, h("span", { text: decodeEntities(String(t.name || "")) }), unreadOf(t) ? h("span", { class: "n", text: String(unreadOf(t)) }) : null)),
      h("button", { action: "close-sheet", text: "Close" }),
    ),
  );
}

function pickTab(tabId: string, fromStrip: boolean): void {
  const group = currentGroup();
  const tab = tabsOf(group).find((t) => String(t.id) === tabId);
  if (!tab) return;
  const picks = readKV(TABS_KEY);
  picks[String(group.id ?? 0)] = tab.id;
  writeKV(TABS_KEY, picks);
  if (fromStrip) screen.anchor.set(group.id, String(tab.id));
  markSeen(group, tab);
  dropSheet();
  if (screen.chip?.tab === tabId) dropChip();
  if (screen.unreadOnly) void loadUnread(true);
  paint();
  scrollTop();
}

export function pickGroup(id: number): void {
  state.group = id;
  void store.setSelectedGroup(id).catch(() => {});
  dropSheet();
  if (screen.unreadOnly) void loadUnread(true);
  paint();
  scrollTop();
}

function scrollTop(): void {
  screen.drawn.clear();
  root().querySelector(".list")?.scrollTo?.({ top: 0 });
  window.scrollTo?.({ top: 0 });
}

// ---- seen marks and the "new mail" chip ----

function seenMarks(): { seen: Record<string, number>; told: Record<string, number> } {
  const v = readKV(SEEN_KEY);
  return { seen: v.seen && typeof v.seen === "object" ? v.seen : {}, told: v.told && typeof v.told === "object" ? v.told : {} };
}
const newest = (rows: any[]) => rows.reduce((m, r) => Math.max(m, Number(r?.ts) || 0), 0);
function markSeen(group: any, tab: any): void {
  const m = seenMarks();
  m.seen[keyOf(group, tab)] = newest(tabRows(group, tab));
  writeKV(SEEN_KEY, m);
}

// After an adopted snapshot: the tab off screen with the newest new row not
// announced before gets the chip.
export function announceNewMail(): void {
  const group = currentGroup();
  const tabs = tabsOf(group);
  if (!tabs.length) return;
  const m = seenMarks();
  const picked = pickedTab(group);
  // What the strip showed before this snapshot: a tab that only now gains
  // unread mail is not on screen yet.
  const strip = screen.strip.key.startsWith(`${group.id}|`) ? screen.strip.ids : [String(tabsOf(group)[0]?.id)];
  const visible = new Set(strip.slice(0, screen.fit));
  let best: { tab: any; n: number; at: number } | null = null;
  for (const t of tabs) {
    const k = keyOf(group, t);
    const rows = tabRows(group, t);
    if (m.seen[k] === undefined) {
      m.seen[k] = newest(rows);
      continue;
    }
    if (t === picked) {
      m.seen[k] = Math.max(m.seen[k], newest(rows));
      continue;
    }
    if (visible.has(String(t.id))) continue;
    const fresh = rows.filter((r) => !r?.read && Number(r?.ts) > m.seen[k]);
    const at = newest(fresh);
    if (!fresh.length || (m.told[k] || 0) >= at) continue;
    if (!best || at > best.at) best = { tab: t, n: fresh.length, at };
  }
  if (best) {
    m.told[keyOf(group, best.tab)] = best.at;
    dropChip();
    const tab = String(best.tab.id);
    screen.chip = { tab, text: `${best.n} new in ${decodeEntities(String(best.tab.name || ""))}`, timer: window.setTimeout(() => { dropChip(); paintUnlessSheet(); }, (globalThis as any).__lumbetChipMs ?? CHIP_MS) };
  }
  writeKV(SEEN_KEY, m);
}
function dropChip(): void {
  if (screen.chip) clearTimeout(screen.chip.timer);
  screen.chip = null;
}

async function loadMoreRows(): Promise<void> {
  const group = currentGroup();
  const tab = pickedTab(group);
  if (!tab || hubV() < 3 || screen.unreadOnly || screen.paging || screen.page || feedOrTrailView(group, tab)) return;
  const k = keyOf(group, tab);
  // A re-read on its way replaces the scrolled rows: the next page is asked
  // for after it, from the rows it leaves.
  if (screen.rereading.has(k)) return;
  const loaded = tabRows(group, tab);
  if (screen.ended.has(k) || loaded.length >= tabTotal(group, tab)) return;
  screen.paging = k;
  try {
    const r = await hub.runCommand({ type: "list", groupId: group.id ?? 0, tabId: tab.id, offset: Math.max(0, loaded.length - OVERLAP), limit: PAGE + OVERLAP });
    const got: any[] = Array.isArray(r?.tab?.items) ? r.tab.items : [];
    const fresh = applyLocal(unseen(tabRows(group, tab), got));
    if (!got.length || !fresh.length) screen.ended.add(k);
    else {
      // The user scrolled to the end for these rows: they are drawn too.
      const drawn = screen.drawn.get(k) ?? DRAW_FIRST;
      const before = asksLeading(group).length + loaded.length;
      if (drawn >= before) screen.drawn.set(k, before + fresh.length);
      screen.extras.set(k, [...(screen.extras.get(k) || []), ...fresh]);
      const total = Number(r?.tab?.total) || 0;
      if (total > (screen.totals.get(k) || 0)) screen.totals.set(k, total);
    }
    paintUnlessSheet();
  } catch {
    // Silent: the next scroll to the end asks again.
  } finally {
    screen.paging = "";
  }
}

// What a snapshot says of a tab: the rows of its head page and its counts.
// Mail that leaves a row scrolled in below the head (archived, snoozed,
// read or moved elsewhere) changes the counts even where the head stays.
function tabSig(t: any): string {
  const items: any[] = Array.isArray(t?.items) ? t.items : [];
  return [items.map((r) => String(r?.id)).join(","), Number(t?.total) || 0, Number(t?.unreadThreads) || 0, t?.hasUnread ? 1 : 0].join("|");
}

// The tabs whose scrolled rows the adopted snapshot has to be read again
// for, once it is on screen.
const stale = new Set<string>();

// A new snapshot's tabs against the last ones: scrolled rows stay appended
// to an unchanged tab, are dropped under a changed one off screen, and on
// screen the rows below the new head are read again.
export function keepScrolledRows(snapshot: any): void {
  const onScreenGroup = groupsOf().length ? currentGroup() : null;
  const onScreenTab = onScreenGroup ? pickedTab(onScreenGroup) : null;
  for (const g of Array.isArray(snapshot?.groups) ? snapshot.groups : []) {
    for (const t of tabsOf(g)) {
      const k = keyOf(g, t);
      const sig = tabSig(t);
      const before = screen.heads.get(k);
      screen.heads.set(k, { sig, len: Array.isArray(t?.items) ? t.items.length : 0 });
      if (!before || before.sig === sig || !screen.extras.get(k)?.length) continue;
      if (onScreenTab && k === keyOf(onScreenGroup, onScreenTab)) stale.add(k);
      else {
        screen.extras.delete(k);
        screen.ended.delete(k);
        screen.totals.delete(k);
      }
    }
  }
}

// Once the snapshot is on screen: the tab on screen reads its scrolled rows
// again, and the Unread list its pages.
export function rereadAfterSnapshot(): void {
  for (const k of stale) {
    const [group, ...tab] = k.split("|");
    void rereadWindow(Number(group), tab.join("|"));
  }
  stale.clear();
  // Answers kept from before may list mail that has left since.
  screen.searchCache.clear();
  if (screen.unreadOnly) void rereadUnread();
}

async function rereadWindow(groupId: number, tabId: string): Promise<void> {
  const k = `${groupId}|${tabId}`;
  const running = screen.rereading.get(k);
  if (running) {
    running.again = true;
    return;
  }
  const job = { again: false };
  screen.rereading.set(k, job);
  try {
    do {
      job.again = false;
      const group = groupsOf().find((g) => g.id === groupId);
      const tab = tabsOf(group).find((t) => String(t.id) === tabId);
      const held = screen.extras.get(k) || [];
      if (!tab || !held.length) return;
      const read = await readBelowHead(groupId, tabId, Array.isArray(tab.items) ? tab.items.length : 0, held);
      await listStill();
      // What was read is newer than the head it was read for: it goes on
      // screen under the head there is now, and a head that changed
      // meanwhile is read for once more. (Dropped instead, a hub whose
      // glance changes faster than a read takes would never let one land.)
      const now = groupsOf().find((g) => g.id === groupId);
      const head = tabsOf(now).find((t) => String(t.id) === tabId);
      const items: any[] = Array.isArray(head?.items) ? head.items : [];
      const rows = applyLocal(unseen(items, read.rows));
      // A list drawn to its end stays drawn to its end.
      const lead = asksLeading(now).length + items.length;
      if ((screen.drawn.get(k) ?? DRAW_FIRST) >= lead + held.length) screen.drawn.set(k, lead + rows.length);
      screen.extras.set(k, rows);
      if (read.ended) screen.ended.add(k);
      else screen.ended.delete(k);
      if (read.total) screen.totals.set(k, read.total);
      paintUnlessSheet();
    } while (job.again);
  } catch {
    // The old rows stay.
  } finally {
    screen.rereading.delete(k);
  }
}

// The hub's rows below a tab's head page now, far enough down to stand for
// every scrolled row held: from a little above the head's end (rows that
// left above move the rest up) until the last held row comes back, the tab
// ends, or a page past where the held rows reached (new rows above move the
// rest down). A held row the hub no longer lists there has left the tab.
async function readBelowHead(groupId: number, tabId: string, headLen: number, held: any[]): Promise<{ rows: any[]; ended: boolean; total: number }> {
  const last = String(held[held.length - 1]?.id);
  const reach = OVERLAP + held.length + PAGE;
  const rows: any[] = [];
  let total = 0;
  for (let offset = Math.max(0, headLen - OVERLAP); ; offset += PAGE) {
    const r = await hub.runCommand({ type: "list", groupId, tabId, offset, limit: PAGE });
    const got: any[] = Array.isArray(r?.tab?.items) ? r.tab.items : [];
    rows.push(...got);
    total = Number(r?.tab?.total) || total;
    if (got.length < PAGE) return { rows, ended: true, total };
    if (got.some((x) => String(x?.id) === last) || rows.length >= reach) return { rows, ended: false, total };
  }
}

let lastTouch = 0;
// A finger touched or moved on the screen (a re-read waits for stillness).
export function noteTouch(): void {
  lastTouch = Date.now();
}
function listStill(): Promise<void> {
  return new Promise((resolve) => {
    const check = () => (Date.now() - lastTouch >= 160 ? resolve() : setTimeout(check, 60));
    check();
  });
}

type UnreadList = { items: any[]; offset: number; read: number; done: boolean; busy: boolean };

async function loadUnread(fresh: boolean): Promise<void> {
  const group = currentGroup();
  const tab = pickedTab(group);
  if (!tab || hubV() < 3) return;
  const k = keyOf(group, tab);
  let u = screen.unread.get(k);
  if (fresh || !u) {
    u = { items: [], offset: 0, read: 0, done: false, busy: false };
    screen.unread.set(k, u);
  }
  if (u.done || u.busy) return;
  u.busy = true;
  const mine = u;
  try {
    await unreadPage(group, tab, mine);
    if (screen.unread.get(k) === mine) paintUnlessSheet();
  } catch {
    // Silent; the rows on screen stay.
  } finally {
    mine.busy = false;
  }
}

// A new snapshot: the Unread list is read again as deep as it was read,
// and takes the old one's place once it is in.
async function rereadUnread(): Promise<void> {
  const group = currentGroup();
  const tab = pickedTab(group);
  if (!tab || hubV() < 3) return;
  const k = keyOf(group, tab);
  const old = screen.unread.get(k);
  if (!old || old.busy) return;
  old.busy = true;
  const next: UnreadList = { items: [], offset: 0, read: 0, done: false, busy: false };
  try {
    do await unreadPage(group, tab, next);
    while (!next.done && next.read < old.read);
    if (screen.unread.get(k) !== old) return;
    screen.unread.set(k, next);
    paintUnlessSheet();
  } catch {
    // The old list stays.
  } finally {
    old.busy = false;
  }
}

// The next page of an Unread list from the hub.
async function unreadPage(group: any, tab: any, u: UnreadList): Promise<void> {
  const r = await hub.runCommand({ type: "list", groupId: group.id ?? 0, tabId: tab.id, offset: u.offset, limit: PAGE, unreadFirst: true });
  const got: any[] = Array.isArray(r?.tab?.items) ? r.tab.items : [];
  const ordered = Boolean(r?.tab?.unreadFirst);
  u.offset += got.length;
  u.read += got.length;
  for (const row of applyLocal(unseen(u.items, got))) {
    if (row.read && ordered && !overrides[String(row.id)]) {
      u.done = true;
      break;
    }
    if (!row.read) u.items.push(row);
  }
  if (got.length < PAGE || (!ordered && u.read >= OLD_UNREAD_MAX)) u.done = true;
}

function toggleUnreadOnly(): void {
  screen.unreadOnly = !screen.unreadOnly;
  localStorage.setItem(UNREAD_KEY, screen.unreadOnly ? "1" : "0");
  toast(screen.unreadOnly ? "Showing unread only" : "Showing all mail", false, 2500);
  // The fresh list replaces the old one before the paint, so a list from
  // an earlier pass never shows as the answer.
  if (screen.unreadOnly) void loadUnread(true);
  paint();
  scrollTop();
}

// ---- pages over the list: a bundle, a mailbox folder, Set aside ----

const PAGE_FAIL = {
  bundle: "Kestiva could not load this bundle right now.",
  folder: "Kestiva could not load this folder right now.",
  setaside: "Kestiva could not load Set aside right now.",
};

function openBundle(id: string): void {
  const row = rowsOnScreen().find((r) => String(r?.id) === id && r?.bundle);
  if (!row) return;
  const threads = Number(row.bundleThreads) || 0;
  const unread = Number(row.bundleUnread) || 0;
  screen.page = {
    kind: "bundle",
    title: decodeEntities(String(row.sender || "")) || "Bundle",
    subtitle: (hubV() >= 3 ? `${threads} conversations · ${unread} unread` : `${Number(row.bundleCount) || 0} emails`) + (row.bundleSubject ? " · " + decodeEntities(String(row.subject || "")) : ""),
    rows: [],
    offset: 0,
    done: false,
    busy: false,
    error: "",
    bundle: row,
  };
  paint();
  void loadPage();
}

function openFolder(key: string, label: string): void {
  dropSheet();
  screen.page = { kind: "folder", title: label, subtitle: "", rows: [], offset: 0, done: false, busy: false, error: "", folder: key };
  paint();
  void loadPage();
}

function openSetAside(): void {
  dropSheet();
  screen.page = { kind: "setaside", title: "Set aside", subtitle: "", rows: [], offset: 0, done: false, busy: false, error: "" };
  paint();
  void loadPage();
}

async function loadPage(): Promise<void> {
  const p = screen.page;
  if (!p || p.busy || p.done) return;
  p.busy = true;
  p.error = "";
  try {
    const more = await pageRows(p, p.offset, p.rows);
    if (screen.page !== p) return;
    p.rows.push(...more.rows);
    p.offset = more.offset;
    p.done = more.done;
  } catch {
    if (screen.page === p) p.error = PAGE_FAIL[p.kind];
  } finally {
    p.busy = false;
  }
  if (screen.page === p) paintUnlessSheet();
}

// The hub has newer mail than the open page shows: the page is read again
// as far as it was read, and its rows take the old ones' place (a row
// whose mail left goes); a failure keeps the rows shown.
export async function pageAgain(): Promise<void> {
  const p = screen.page;
  if (!p || p.busy || (!p.rows.length && !p.done)) return;
  p.busy = true;
  try {
    const rows: any[] = [];
    let at = 0;
    let done = false;
    while (!done && (at === 0 || at < p.offset)) {
      const more = await pageRows(p, at, rows);
      rows.push(...more.rows);
      done = more.done || more.offset === at;
      at = more.offset;
    }
    if (screen.page !== p) return;
    p.rows = rows;
    p.offset = at;
    p.done = done;
    p.error = "";
  } catch {
    // The rows shown stay.
  } finally {
    p.busy = false;
  }
  if (screen.page === p) paintUnlessSheet();
}

// One page of a page's rows from the hub, from `read` hub rows in (the
// first page from the top, a later one from 8 rows back): the rows not in
// `shown`, how many hub rows are read then, and whether the page ended.
async function pageRows(p: PageView, read: number, shown: any[]): Promise<{ rows: any[]; offset: number; done: boolean }> {
  const group = currentGroup();
  const first = read === 0;
  const offset = first ? 0 : Math.max(0, read - OVERLAP);
  const limit = first ? PAGE : PAGE + OVERLAP;
  let got: any[];
  if (p.kind === "setaside") {
    const r = await hub.runCommand({ type: "set_aside_list", groupId: group.id ?? 0 });
    got = (Array.isArray(r?.items) ? r.items : []).slice().sort((a: any, b: any) => (Number(b?.setAsideAt) || 0) - (Number(a?.setAsideAt) || 0));
  } else if (p.kind === "folder") {
    const r = await hub.runCommand({ type: "mailbox", groupId: group.id ?? 0, mailbox: p.folder, offset, limit });
    got = Array.isArray(r?.tab?.items) ? r.tab.items : [];
  } else {
    const cmd: Record<string, unknown> = { type: "list", groupId: group.id ?? 0, tabId: pickedTab(group)?.id ?? "", offset, limit, bundleSender: p.bundle.bundleSender || "", bundleSubject: p.bundle.bundleSubject || "" };
    if (screen.unreadOnly) cmd.unreadFirst = true;
    const r = await hub.runCommand(cmd);
    got = Array.isArray(r?.tab?.items) ? r.tab.items : [];
  }
  const rows = got.filter((r) => r && !r.bundle);
  // A folder lists messages, one row each, and shows the ones deleted on the
  // phone; the other pages list conversations, once each.
  let kept: any[];
  if (p.kind === "folder") {
    const seen = new Set(shown.map((r) => String(r?.id)));
    kept = rows.filter((r) => !seen.has(String(r.id)));
    applyOverridesTo(kept);
  } else kept = applyLocal(unseen(shown, rows));
  return { rows: kept, offset: offset + got.length, done: p.kind === "setaside" || got.length < limit };
}

async function unbundle(): Promise<void> {
  const p = screen.page;
  if (!p?.bundle) return;
  const row = p.bundle;
  let prior = "none";
  try {
    const r = await hub.runCommand({ type: "bundle", emailId: String(row.id), mode: "none" });
    prior = String(r?.prior || "") || "sender";
  } catch (e) {
    return toast(e instanceof Refusal ? e.message : "Kestiva cannot unbundle this sender now.", true);
  }
  screen.page = null;
  paint();
  const undoId = hex(randomBytes(6));
  bundleUndos.set(undoId, { emailId: String(row.id), prior });
  undoToast("Unbundled", "undo-bundle:" + undoId);
  void refresh(true);
}
const bundleUndos = new Map<string, { emailId: string; prior: string }>();
async function undoBundle(id: string): Promise<void> {
  const u = bundleUndos.get(id);
  if (!u) return;
  bundleUndos.delete(id);
  document.querySelector(".toast")?.remove();
  try {
    await hub.runCommand({ type: "bundle", emailId: u.emailId, mode: u.prior });
    toast("Undone");
    void refresh(true);
  } catch (e) {
    toast(e instanceof Refusal ? e.message : "Kestiva cannot undo that.", true);
  }
}

function pageView(p: PageView): HTMLElement {
  return h(
    "section",
    { class: "page sheet", role: "dialog" },
    h(
      "div",
      { class: "bar" },
      h("button", { class: "back", action: "close-page", text: "Back" }),
      p.kind === "bundle" ? h("button", { class: "unbundle", action: "unbundle", text: "Unbundle" }) : null,
    ),
    h("h2", { class: "title", text: p.title }),
    p.subtitle ? h("p", { class: "quiet subtitle", text: p.subtitle }) : null,
    p.rows.length ? h("ul", { class: "rows" }, p.rows.map((r) => rowView(r, { setAsideTime: p.kind === "setaside" }))) : p.done && !p.error ? h("p", { class: "quiet empty", text: "Nothing here." }) : null,
    p.error ? h("p", { class: "error", text: p.error }, h("button", { action: "page-retry", text: "Try again" })) : null,
    !p.done && !p.error ? h("div", { class: "more-rows", "data-more": "page" }, h("div", { class: "spinner" })) : null,
    edgeStrip(),
  );
}

const FOLDER_ORDER = ["sent", "archive", "done", "snoozed", "blocked", "spam", "trash", "drafts"];

async function loadFolders(): Promise<void> {
  if (screen.folders && Date.now() - screen.folders.at < 60_000) return;
  screen.foldersError = "";
  try {
    const r = await hub.runCommand({ type: "folders", groupId: currentGroup().id ?? 0 });
    const list: any[] = Array.isArray(r?.folders) ? r.folders : [];
    // The built-in mailboxes in their order, then the account's own folders
    // as the hub listed them.
    const rank = (key: string) => (FOLDER_ORDER.includes(key) ? FOLDER_ORDER.indexOf(key) : FOLDER_ORDER.length);
    list.sort((a, b) => rank(String(a?.key)) - rank(String(b?.key)));
    screen.folders = { at: Date.now(), list };
  } catch {
    screen.foldersError = "Kestiva could not load your mailboxes right now.";
  }
  if (screen.sheet === "more") repaintSheet();
}

function moreSheet(): HTMLElement {
  const f = screen.folders;
  return h(
    "div",
    { class: "dialog more-sheet", role: "dialog" },
    h(
      "div",
      { class: "box" },
      h("h2", { text: "Mailboxes" }),
      h(
        "div",
        { class: "folders" },
        f
          ? f.list.map((x) =>
              h(
                "button",
                { class: "folder", "data-folder": String(x?.key || ""), action: "folder:" + String(x?.key || "") },
                h("span", { class: "label", text: decodeEntities(String(x?.label || x?.key || "")) }),
                Number(x?.count) > 0 ? h("span", { class: "n", text: countText(Number(x.count)) }) : null,
              ),
            )
          : screen.foldersError
            ? h("p", { class: "error", text: screen.foldersError })
            : h("div", { class: "spinner" }),
      ),
      hasCap("setaside") ? h("button", { class: "folder set-aside", action: "set-aside", text: "Set aside" }) : null,
      h("button", { class: "user-refresh", action: "user-refresh", text: screen.refreshing ? "Refreshing…" : "Refresh" }),
      h("button", { action: "menu", text: "Settings" }),
      h("button", { action: "close-sheet", text: "Close" }),
    ),
  );
}

function groupsSheet(): HTMLElement {
  return h(
    "div",
    { class: "dialog groups-sheet", role: "dialog" },
    h(
      "div",
      { class: "box" },
      groupsOf().map((g) => {
        const unread = tabsOf(g).some((t) => tabUnread(t, tabRows(g, t)) > 0) || Number(g?.unread?.total) > 0;
        return h("button", { class: g.id === state.group ? "group-line on" : "group-line", action: "group:" + String(g.id) }, unread ? h("span", { class: "dot" }) : null, h("span", { text: decodeEntities(String(g.name || "")) }));
      }),
      h("button", { action: "close-sheet", text: "Close" }),
    ),
  );
}

// The More sheet shown is patched rather than drawn again when its
// mailboxes answer or a refresh starts or ends: a tap already on its way to
// one of its buttons still lands on a node that is in the page.
function patchMoreSheet(shown: Element): boolean {
  const fresh = moreSheet();
  const had = (el: Element, sel: string) => el.querySelector(sel) !== null;
  const oldFolders = shown.querySelector(".folders");
  const newFolders = fresh.querySelector(".folders");
  const oldRefresh = shown.querySelector(".user-refresh");
  const newRefresh = fresh.querySelector(".user-refresh");
  if (!oldFolders || !newFolders || !oldRefresh || !newRefresh || had(shown, ".set-aside") !== had(fresh, ".set-aside")) return false;
  if (oldFolders.innerHTML !== newFolders.innerHTML) oldFolders.replaceWith(newFolders);
  oldRefresh.textContent = newRefresh.textContent;
  return true;
}

function repaintSheet(): void {
  const more = document.querySelector(".dialog.more-sheet");
  if (more && screen.sheet === "more" && patchMoreSheet(more)) return;
  document.querySelectorAll(".dialog.more-sheet, .dialog.tabs-sheet, .dialog.groups-sheet").forEach((e) => e.remove());
  const group = currentGroup();
  const el = screen.sheet === "more" ? moreSheet() : screen.sheet === "tabs" ? tabsSheet(group) : screen.sheet === "groups" ? groupsSheet() : null;
  if (el) document.body.appendChild(el);
}
function dropSheet(): void {
  screen.sheet = "";
  screen.deferred = false;
  repaintSheet();
}
function openSheet(which: typeof screen.sheet): void {
  screen.sheet = which;
  // Asked before the sheet is drawn: the mailboxes asked again show the
  // spinner, not the last failure.
  if (which === "more") void loadFolders();
  repaintSheet();
}
function closeSheet(): void {
  screen.sheet = "";
  repaintSheet();
  if (screen.deferred) {
    screen.deferred = false;
    paint();
  }
  runPendingWake();
}

// A user refresh started or ended: the More sheet's line and the spinner
// on the group pill follow it.
export function showRefreshing(on: boolean): void {
  if (screen.sheet === "more") repaintSheet();
  const pill = root().querySelector("header .group");
  pill?.classList.toggle("busy", on);
}

// "No reply needed": the ask leaves at once and comes back on failure.
async function dismissAsk(emailId: string): Promise<void> {
  const group = currentGroup();
  const asks: any[] = Array.isArray(group.needsYou) ? group.needsYou : [];
  const index = asks.findIndex((a) => String(a?.emailId) === emailId || (a?.threadId && rowsOnScreen().some((r) => String(r?.id) === emailId && String(r?.threadId) === String(a.threadId))));
  if (index < 0) return;
  const [ask] = asks.splice(index, 1);
  const inReader = reading.el?.querySelector<HTMLElement>(".more-actions .dismiss-ask");
  inReader?.setAttribute("hidden", "");
  paint();
  try {
    await hub.runCommand({ type: "dismiss_ask", emailId: String(ask.emailId), askGroup: "reply" });
    toast("No reply needed");
  } catch (e) {
    asks.splice(index, 0, ask);
    inReader?.removeAttribute("hidden");
    paint();
    toast(e instanceof Refusal ? e.message : "Kestiva cannot change this now.", true);
  }
}

const REACT_KEY = "kestiva.lumbet.summaryFeedback";
const AI_CARD_KEY = "kestiva.lumbet.aiCardClosed";
const caughtGone = new Set<string>();

function feedback(action: string, detail?: string, emailId?: string): void {
  const cmd: Record<string, unknown> = { type: "feedback", groupId: currentGroup().id ?? 0, action };
  if (detail !== undefined) cmd.detail = detail;
  if (emailId) cmd.emailId = emailId;
  void hub.runCommand(cmd).catch(() => {});
}

function aiCards(group: any): Child {
  if (!group?.aiEnabled) {
    if (!isInstalled()) {
      return h(
        "section",
        { class: "card install" },
        h("h2", { text: "Add Kestiva to your Home Screen" }),
        h("p", { text: homeScreenSteps().card }),
      );
    }
    if (localStorage.getItem(AI_CARD_KEY) === "1") return null;
    return h(
      "section",
      { class: "card enable-ai" },
      h("p", { text: "Turn on AI on your computer for a written summary, priorities, and Ask." }),
      h("button", { class: "close", action: "close-ai-card", "aria-label": "Close", text: "✕" }),
    );
  }
  const s = group.summary || {};
  const md = String(s.markdown || "");
  const out: Child[] = [];
  if (md) {
    const key = summaryKey(group.id ?? 0, md);
    const said = readKV(REACT_KEY)[key];
    const considered = `${Number(s.considered) || 0} of ${Number(s.total) || 0} emails` + (s.scope ? ` · ${decodeEntities(String(s.scope))}` : "");
    out.push(
      h(
        "section",
        { class: "card summary" },
        h("h2", { text: decodeEntities("Your priorities &amp; summary") }),
        markdownNodes(md),
        h("p", { class: "quiet considered", text: considered }),
        h(
          "div",
          { class: "reactions" },
          said === "thanks"
            ? h("span", { class: "quiet", text: "Thanks. Noted." })
            : said === "more"
              ? [
                  h("button", { action: "react:summary_too_long", text: "Too long" }),
                  h("button", { action: "react:summary_missed", text: "Missed something" }),
                  h("button", { action: "react:summary_wrong", text: "Wrong facts" }),
                ]
              : [h("button", { action: "react:summary_useful", text: "Useful" }), h("button", { action: "react:not_useful", text: "Not useful" })],
        ),
      ),
    );
  }
  const caught = (Array.isArray(group.caught) ? group.caught : []).filter((c: any) => !caughtGone.has(String(c?.emailId)));
  if (caught.length) {
    out.push(
      h(
        "section",
        { class: "caught" },
        h("h2", { text: "Kestiva caught" }),
        caught.map((c: any) =>
          h(
            "div",
            { class: "caught-row", "data-id": String(c.emailId) },
            h(
              "div",
              { action: "caught-open:" + String(c.emailId) },
              h("div", { class: "subject", text: decodeEntities(String(c.subject || "")) }),
              h("div", { class: "sender quiet", text: decodeEntities(String(c.sender || "")) }),
              h("div", { class: "watch", text: "Watch: " + decodeEntities(String(c.watch || "")) }),
              h("div", { class: "said quiet", text: decodeEntities(String(c.said || "")) }),
            ),
            h("button", { class: "not-match", action: "not-match:" + String(c.emailId), text: "Not a match" }),
          ),
        ),
      ),
    );
  }
  const picks = (Array.isArray(group.priorities) ? group.priorities : []).filter((p: any) => !picksGone.has(String(p?.emailId)) && !overrides[String(p?.emailId)]?.gone);
  if (picks.length) {
    out.push(
      h(
        "section",
        { class: "picks" },
        h("h2", { text: "Worth a look" }),
        picks.map((p: any) =>
          h(
            "div",
            { class: "pick", "data-id": String(p.emailId) },
            h("div", { action: "pick-open:" + String(p.emailId) }, h("div", { class: "text", text: decodeEntities(String(p.text || p.subject || "")) }), h("div", { class: "quiet", text: [p.sender, p.reason].filter(Boolean).map((x: any) => decodeEntities(String(x))).join(" · ") })),
            h("button", { class: "done", action: "pick-done:" + String(p.emailId), text: "Done" }),
          ),
        ),
      ),
    );
  }
  return out;
}

function react(action: string): void {
  const group = currentGroup();
  const md = String(group?.summary?.markdown || "");
  const key = summaryKey(group.id ?? 0, md);
  const said = readKV(REACT_KEY);
  if (action === "not_useful") said[key] = "more";
  else {
    said[key] = "thanks";
    feedback(action, "inbox");
  }
  const keys = Object.keys(said);
  while (keys.length > 50) delete said[keys.shift()!];
  writeKV(REACT_KEY, said);
  paint();
}

async function notMatch(emailId: string): Promise<void> {
  const group = currentGroup();
  const c = (group.caught || []).find((x: any) => String(x?.emailId) === emailId);
  if (!c) return;
  caughtGone.add(emailId);
  paint();
  try {
    await hub.runCommand({ type: "caught_feedback", groupId: group.id ?? 0, promptId: c.promptId, threadKey: c.threadKey, helpful: false });
    toast("Thanks. Noted.");
  } catch (e) {
    caughtGone.delete(emailId);
    paint();
    toast(e instanceof Refusal ? e.message : "Kestiva cannot save that.", true);
  }
}

async function pickDone(emailId: string): Promise<void> {
  const group = currentGroup();
  picksGone.add(emailId);
  paint();
  try {
    await hub.runCommand({ type: "done", groupId: group.id ?? 0, emailId });
    toast("Marked done");
  } catch (e) {
    picksGone.delete(emailId);
    paint();
    toast(e instanceof Refusal ? e.message : "Kestiva cannot mark this done.", true);
  }
}

function mailSection(group: any): Child {
  const tabs = tabsOf(group);
  if (!tabs.length) {
    const c = group.counts || {};
    const items: any[] = Array.isArray(group.unread?.items) ? group.unread.items : [];
    return [
      h("p", { class: "counts quiet", text: `Imbox ${Number(c.imbox) || 0} · VIP ${Number(c.vip) || 0} · Feed ${Number(c.feed) || 0}` }),
      items.length ? h("ul", { class: "rows" }, items.map((r) => rowView(r))) : h("p", { class: "quiet empty", text: "Nothing in your inbox." }),
    ];
  }
  const tab = pickedTab(group);
  const name = decodeEntities(String(tab?.name || ""));
  const special = feedOrTrailView(group, tab);
  if (special === "edition") return nav.editionView(group);
  if (special === "receipts") return nav.receiptsView(group);
  const listSwitch =
    tab?.id === "feed" && hasCap("edition")
      ? h("div", { class: "view-switch" }, h("button", { action: "feed-edition", text: "Edition" }), h("button", { class: "on", text: "List" }))
      : tab?.id === "paper_trail" && hasCap("receipts")
        ? h("div", { class: "view-switch" }, h("button", { action: "pt-receipts", text: "Receipts" }), h("button", { class: "on", text: "List" }))
        : null;
  if (listSwitch && !screen.unreadOnly) {
    const rest = mailSectionRows(group, tab, name);
    return [listSwitch, rest];
  }
  return mailSectionRows(group, tab, name);
}

function mailSectionRows(group: any, tab: any, name: string): Child {
  if (screen.unreadOnly && hubV() >= 3) {
    const u = screen.unread.get(keyOf(group, tab));
    const items = u ? applyLocal(u.items) : [];
    if (u && u.done && !items.length) return h("p", { class: "quiet empty", text: `No unread mail in ${name}.` });
    return [items.length ? h("ul", { class: "rows" }, items.map((r) => rowView(r))) : null, !u || !u.done ? h("div", { class: "more-rows", "data-more": "unread" }, h("div", { class: "spinner" })) : null];
  }
  const rows = [...asksLeading(group), ...tabRows(group, tab)];
  if (!rows.length) return h("p", { class: "quiet empty", text: `Nothing in ${name}.` });
  const drawn = Math.min(rows.length, screen.drawn.get(keyOf(group, tab)) ?? DRAW_FIRST);
  return [h("ul", { class: "rows" }, rows.slice(0, drawn).map((r) => rowView(r))), listTail(group, tab, drawn < rows.length)];
}

// Below a tab's drawn rows: more of the rows held here, else the hub's next
// page, else (an older hub) the line that says how many there are.
function listTail(group: any, tab: any, undrawn: boolean): Child {
  if (undrawn) return h("div", { class: "more-rows", "data-more": "draw" }, h("div", { class: "spinner" }));
  const total = tabTotal(group, tab);
  const loaded = tabRows(group, tab).length;
  if (total <= loaded) return null;
  return hubV() >= 3
    ? h("div", { class: "more-rows", "data-more": "tab" }, h("div", { class: "spinner" }))
    : h("p", { class: "quiet older", text: `Newest ${loaded} of ${total} conversations. Open Kestiva on your computer for the rest.` });
}

// The list's end came near: the next rows held here are appended in place.
function drawMoreRows(sentinel: HTMLElement): void {
  const group = currentGroup();
  const tab = pickedTab(group);
  const list = sentinel.previousElementSibling;
  if (!tab || !list?.classList.contains("rows") || screen.unreadOnly) return;
  const k = keyOf(group, tab);
  const rows = [...asksLeading(group), ...tabRows(group, tab)];
  // Counted on screen: a tab or group switch scrolls to the top and starts
  // the count afresh for the next paint.
  const from = Math.min(rows.length, list.childElementCount);
  const to = Math.min(rows.length, from + DRAW_STEP);
  screen.drawn.set(k, to);
  list.append(...rows.slice(from, to).map((r) => rowView(r)));
  const tail = listTail(group, tab, to < rows.length);
  moreObserver?.unobserve(sentinel);
  if (tail instanceof HTMLElement) {
    sentinel.replaceWith(tail);
    if (tail.classList.contains("more-rows")) moreObserver?.observe(tail);
  } else sentinel.remove();
}

// An open reader stays the very node it is while the screen behind it is
// redrawn: taken out and put back, its mail frame would load again and its
// slide-in would stop half way.
function paintApp(): void {
  const was = root().querySelector(":scope > .app");
  const keep = nav.sheets().reader;
  if (!was || !keep || keep.parentNode !== was) return replace(root(), appScreen());
  const next = appScreen(true);
  const spot = next.querySelector(":scope > .reader-spot");
  for (const n of [...root().childNodes]) if (n !== was) n.remove();
  for (const n of [...was.childNodes]) if (n !== keep) n.remove();
  let before = true;
  for (const n of [...next.childNodes]) {
    if (n === spot) before = false;
    else if (before) was.insertBefore(n, keep);
    else was.appendChild(n);
  }
}

function appScreen(readerStays = false): HTMLElement {
  const group = currentGroup();
  const sheets = nav.sheets();
  const several = groupsOf().length > 1;
  return h(
    "div",
    { class: "app" },
    h(
      "header",
      { class: "top" },
      several
        ? h("button", { class: screen.refreshing ? "group busy" : "group", action: "groups-sheet", text: decodeEntities(String(group.name || "Mail")) })
        : h("span", { class: screen.refreshing ? "group busy" : "group", text: decodeEntities(String(group.name || "Mail")) }),
      state.online ? null : h("span", { class: "pill offline", text: "Offline" }),
      tabsOf(group).length && hubV() >= 3
        ? h("button", { class: "unread-filter", action: "unread-only", "aria-pressed": screen.unreadOnly ? "true" : "false", text: screen.unreadOnly ? "Show all mail" : "Show unread only" })
        : null,
      h("button", { class: "ask-open", action: "ask", "aria-label": "Ask Kestiva", text: "Ask" }),
      h("button", { class: "menu", action: "menu", "aria-label": "Menu", text: "Menu" }),
    ),
    healthNotices(group),
    state.online ? null : unreachableNotice(),
    state.tab === "calendar" ? nav.calendarView() : [aiCards(group), h("div", { class: "list" }, mailSection(group))],
    screen.chip ? h("button", { class: "new-chip", action: "chip", text: screen.chip.text }) : null,
    h(
      "footer",
      { class: "bottom" },
      state.tab === "calendar" ? null : tabStrip(group),
      h(
        "div",
        { class: "bar" },
        h("button", { class: state.tab === "calendar" ? "mail" : "mail on", action: "mail-tab", text: "Mail" }),
        h("button", { class: state.tab === "calendar" ? "calendar-tab on" : "calendar-tab", action: "calendar-tab", text: "Calendar" }),
        h("button", { class: "search-open", action: "search", text: "Search" }),
        h("button", { class: "create", action: "compose-new", "aria-label": "New mail", text: "New" }),
        h("button", { class: "more-open", action: "more-sheet", text: "More" }),
      ),
    ),
    screen.page ? pageView(screen.page) : null,
    sheets.search,
    readerStays ? h("div", { class: "reader-spot" }) : sheets.reader,
    sheets.compose,
    sheets.menu,
  );
}

// A list the hub has stopped answering for says so, and when the hub last
// answered.
function unreachableNotice(): HTMLElement {
  const at = hubAnsweredAt();
  return h(
    "div",
    { class: "unreachable", role: "status" },
    h("p", { text: "Lumbet cannot reach your sync server, so what you see may be out of date." }),
    at ? h("p", { class: "quiet", text: "Your sync server last answered at " + timeText(at) + "." }) : null,
  );
}

// Paging starts when the spinner at a list's end comes into view.
let moreObserver: IntersectionObserver | null = null;
function watchListEnd(): void {
  if (typeof IntersectionObserver !== "function") return;
  moreObserver?.disconnect();
  moreObserver = new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        const which = (e.target as HTMLElement).dataset.more;
        if (which === "draw") drawMoreRows(e.target as HTMLElement);
        else if (which === "tab") void loadMoreRows();
        else if (which === "unread") void loadUnread(false);
        else if (which === "page") void loadPage();
        else if (which === "edition") nav.loadOlderEdition();
      }
    },
    { rootMargin: "400px" },
  );
  root().querySelectorAll(".more-rows").forEach((el) => moreObserver!.observe(el));
  // The strip shows as many tabs as fit once the bar has been measured.
  const bar = root().querySelector("footer .bar") as HTMLElement | null;
  const fit = bar && bar.clientWidth ? Math.max(2, Math.floor(bar.clientWidth / 96)) : 3;
  if (fit !== screen.fit && tabsOf(currentGroup()).length > 1) {
    screen.fit = fit;
    requestAnimationFrame(() => paint());
  }
}

// The app screen drawn again (the open reader stays the node it is).
export function paintAppScreen(): void {
  paintApp();
  watchListEnd();
  if (!marks["boot:paint"]) mark("boot:paint");
}

// The taps on the app screen's own parts.
export function onAction(action: string): boolean {
  switch (action) {
    case "close-ai-card":
      localStorage.setItem(AI_CARD_KEY, "1");
      paint();
      return true;
    case "feed-list":
    case "feed-edition":
      setViewChoice(FEEDVIEW_KEY, currentGroup().id ?? 0, action === "feed-list" ? "list" : "edition");
      paint();
      return true;
    case "pt-list":
    case "pt-receipts":
      setViewChoice(PTVIEW_KEY, currentGroup().id ?? 0, action === "pt-list" ? "list" : "receipts");
      paint();
      return true;
    case "tabs-sheet":
      openSheet("tabs");
      return true;
    case "groups-sheet":
      openSheet("groups");
      return true;
    case "more-sheet":
      openSheet("more");
      return true;
    case "close-sheet":
      closeSheet();
      return true;
    case "unread-only":
      toggleUnreadOnly();
      return true;
    case "chip": {
      const tab = screen.chip?.tab;
      dropChip();
      if (tab) pickTab(tab, false);
      return true;
    }
    case "close-page":
      screen.page = null;
      paint();
      runPendingWake();
      return true;
    case "page-retry":
      void loadPage();
      return true;
    case "unbundle":
      void unbundle();
      return true;
    case "set-aside":
      openSetAside();
      return true;
    case "user-refresh":
      void userRefresh();
      return true;
    case "calendar-tab":
      state.tab = "calendar";
      screen.page = null;
      paint();
      return true;
    case "mail-tab":
      state.tab = "mail";
      if (screen.page) screen.page = null;
      paint();
      scrollTop();
      return true;
  }
  if (action.startsWith("tab:")) pickTab(action.slice(4), true);
  else if (action.startsWith("react:")) react(action.slice(6));
  else if (action.startsWith("not-match:")) void notMatch(action.slice(10));
  else if (action.startsWith("pick-done:")) void pickDone(action.slice(10));
  else if (action.startsWith("caught-open:")) {
    const id = action.slice(12);
    const c = (currentGroup().caught || []).find((x: any) => String(x?.emailId) === id);
    feedback("watch_hit_opened", JSON.stringify({ watch: String(c?.watch || ""), title: String(c?.subject || "") }), id);
    nav.openRow(id);
  } else if (action.startsWith("pick-open:")) {
    feedback("open", undefined, action.slice(10));
    nav.openRow(action.slice(10));
  } else if (action.startsWith("sheet-tab:")) pickTab(action.slice(10), false);
  else if (action.startsWith("group:")) pickGroup(Number(action.slice(6)));
  else if (action.startsWith("dismiss-ask:")) void dismissAsk(action.slice(12));
  else if (action.startsWith("bundle:")) openBundle(action.slice(7));
  else if (action.startsWith("undo-bundle:")) void undoBundle(action.slice(12));
  else if (action.startsWith("folder:")) {
    const f = screen.folders?.list.find((x) => String(x?.key) === action.slice(7));
    openFolder(action.slice(7), decodeEntities(String(f?.label || action.slice(7))));
  } else return false;
  return true;
}
