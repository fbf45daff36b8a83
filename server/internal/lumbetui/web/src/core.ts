// The core every screen of the phone app shares: the app state, the one
// hub client, the phone's local settings, and the hooks through which the
// boot file (app.ts) mounts the screens. It imports no screen: a screen
// reaches another only through `nav`, which the boot file fills in.
import { Hub } from "./hub.js";
import { type Child } from "./render.js";
import * as store from "./store.js";

export const BUILD = "200";
export const HUB_ID_KEY = "kestiva.lumbet.hubId";

// "Installed" (a Home-Screen app) rather than a browser tab. Tests set
// globalThis.__lumbetInstalled.
export function isInstalled(): boolean {
  const forced = (globalThis as any).__lumbetInstalled;
  if (typeof forced === "boolean") return forced;
  return (typeof matchMedia === "function" && matchMedia("(display-mode: standalone)").matches) || Boolean((navigator as any).standalone);
}

// Marks for the speed overlay and the benchmarks: numbers in memory only.
export const marks: Record<string, number> = {};
export const mark = (name: string) => {
  marks[name] = performance.now();
};
(globalThis as any).__lumbetMarks = marks;

export const root = () => document.getElementById("app") as HTMLElement;

export type View = "loading" | "pair" | "waiting" | "app" | "error";
export const state = {
  view: "loading" as View,
  notice: "",
  error: "",
  message: "",
  installFirst: null as { code: string; pin: Uint8Array; hubId: string } | null,
  snapshot: null as any,
  updatedAt: 0,
  group: 0,
  online: true,
  reader: null as any,
  // The draft of the open composer (the composer module knows its shape).
  compose: null as unknown,
  menu: false,
  tab: "mail" as "mail" | "calendar",
};

export const TABS_KEY = "kestiva.lumbet.tabs";
export const UNREAD_KEY = "kestiva.lumbet.unreadOnly";

const caps = (): string[] => (Array.isArray(state.snapshot?.caps) ? state.snapshot.caps : []);
export const hasCap = (c: string) => caps().includes(c);
export const hubV = () => Number(state.snapshot?.v) || 0;

export function readKV(key: string): any {
  try {
    const v = JSON.parse(localStorage.getItem(key) || "null");
    return v && typeof v === "object" ? v : {};
  } catch {
    return {};
  }
}
export const writeKV = (key: string, v: unknown) => localStorage.setItem(key, JSON.stringify(v));

export interface PageView {
  kind: "bundle" | "folder" | "setaside";
  title: string;
  subtitle: string;
  rows: any[];
  offset: number;
  done: boolean;
  busy: boolean;
  error: string;
  bundle?: any;
  folder?: string;
}
export interface SearchView {
  query: string;
  results: any[] | null;
  otherGroups: any[];
  busy: boolean;
  error: string;
  deep: any;
  deepBusy: boolean;
  deepError: string;
  contacts: any[];
  ran: string;
  // Rows only the whole-mailbox search found: a plain search asked again
  // does not name them, and they stay.
  deepOnly: Set<string>;
}

// What the main screen holds for this launch beyond the snapshot.
export const screen = {
  extras: new Map<string, any[]>(),
  heads: new Map<string, { sig: string; len: number }>(),
  totals: new Map<string, number>(),
  ended: new Set<string>(),
  paging: "",
  rereading: new Map<string, { again: boolean }>(),
  strip: { key: "", ids: [] as string[] },
  anchor: new Map<number, string>(),
  // As many tabs as the bar holds; the bar spans the window, so the first
  // paint already knows, and a long list is not drawn twice for it.
  fit: typeof window !== "undefined" && window.innerWidth ? Math.max(2, Math.floor(window.innerWidth / 96)) : 3,
  unreadOnly: localStorage.getItem(UNREAD_KEY) === "1",
  unread: new Map<string, { items: any[]; offset: number; read: number; done: boolean; busy: boolean }>(),
  chip: null as null | { tab: string; text: string; timer: number },
  page: null as PageView | null,
  search: null as SearchView | null,
  searchCache: new Map<string, { at: number; answer: any }>(),
  deepRan: new Map<string, number>(),
  sheet: "" as "" | "tabs" | "more" | "groups",
  folders: null as null | { at: number; list: any[] },
  foldersError: "",
  refreshing: false,
  deferred: false,
  // How many of a tab's rows are drawn: a long list draws a few screens'
  // worth and the rest as its end comes near, so a first paint never builds
  // and lays out hundreds of rows the user does not see.
  drawn: new Map<string, number>(),
};

export function groupsOf(): any[] {
  return Array.isArray(state.snapshot?.groups) ? state.snapshot.groups : [];
}
export function currentGroup(): any {
  const groups = groupsOf();
  return groups.find((g) => g?.id === state.group) || groups[0] || {};
}
export const tabsOf = (group: any): any[] => (Array.isArray(group?.tabs) ? group.tabs : []);
export const keyOf = (group: any, tab: any) => `${group?.id ?? 0}|${tab?.id ?? ""}`;

export function pickedTab(group: any): any {
  const tabs = tabsOf(group);
  const want = readKV(TABS_KEY)[String(group?.id ?? 0)];
  return tabs.find((t) => t?.id === want) || tabs[0] || null;
}

const threadOf = (r: any) => (!r?.bundle && r?.threadId ? String(r.threadId) : "");
// The rows of `rows` that neither `held` nor an earlier row of `rows` shows,
// by message or by conversation: a conversation shows once in a list, even
// when it came back (woken, moved back) as a row of another message.
export function unseen(held: any[], rows: any[]): any[] {
  const ids = new Set<string>();
  const threads = new Set<string>();
  const note = (r: any) => {
    ids.add(String(r?.id));
    const t = threadOf(r);
    if (t) threads.add(t);
  };
  held.forEach(note);
  const out: any[] = [];
  for (const r of rows) {
    const t = threadOf(r);
    if (!r || ids.has(String(r.id)) || (t && threads.has(t))) continue;
    note(r);
    out.push(r);
  }
  return out;
}

// The tab's rows: its head page from the snapshot, then the rows scrolled in
// this launch.
export function tabRows(group: any, tab: any): any[] {
  const head: any[] = Array.isArray(tab?.items) ? tab.items : [];
  const extra = screen.extras.get(keyOf(group, tab)) || [];
  if (!extra.length) return head;
  return head.concat(unseen(head, extra));
}

export function tabTotal(group: any, tab: any): number {
  const k = keyOf(group, tab);
  if (screen.ended.has(k)) return tabRows(group, tab).length;
  return Math.max(Number(tab?.total) || 0, screen.totals.get(k) || 0);
}

// The hub's count while its flag agrees; the rows loaded without either.
export function tabUnread(tab: any, loaded: any[]): number {
  const n = Number(tab?.unreadThreads);
  if (typeof tab?.hasUnread === "boolean") {
    if (!tab.hasUnread) return 0;
    return Number.isFinite(n) && n > 0 ? n : 1;
  }
  if (Number.isFinite(n) && tab?.unreadThreads !== undefined) return n;
  return loaded.filter((r) => !r?.read).length;
}

// A repaint never happens under an open sheet: it waits for the close.
export function paintUnlessSheet(): void {
  if (screen.sheet || state.menu || screen.search) {
    screen.deferred = true;
    return;
  }
  paint();
}

export const FEEDVIEW_KEY = "kestiva.lumbet.feedview.v2";
export const PTVIEW_KEY = "kestiva.lumbet.ptview.v2";

export function viewChoice(key: string, groupId: number): string {
  return String(readKV(key)[String(groupId)] || "");
}
export function setViewChoice(key: string, groupId: number, v: string): void {
  const all = readKV(key);
  all[String(groupId)] = v;
  writeKV(key, all);
}

export function feedOrTrailView(group: any, tab: any): "" | "edition" | "receipts" {
  if (tab?.id === "feed" && hasCap("edition") && viewChoice(FEEDVIEW_KEY, group?.id ?? 0) !== "list") return "edition";
  if (tab?.id === "paper_trail" && hasCap("receipts") && viewChoice(PTVIEW_KEY, group?.id ?? 0) !== "list") return "receipts";
  return "";
}

export const hub = new Hub(
  {
    getToken: store.getToken,
    getRefreshToken: store.getRefreshToken,
    setToken: store.setToken,
    getPin: store.getPin,
    setPin: store.setPin,
    getE2EConfig: store.getE2EConfig,
    setE2EConfig: store.setE2EConfig,
    getDEK: store.getDEK,
  },
  "",
);

export function currentHubId(): string {
  return hub.hubId;
}

export const phoneZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone || "";

export function sheetOpen(): boolean {
  return Boolean(state.reader || state.compose || state.menu || screen.sheet || screen.search || screen.page);
}

// A sheet or a user refresh open: a background check waits (a wake is
// remembered) so it neither repaints under the sheet nor races the refresh.
// A finger on the glass may be starting a tap, a swipe or a pull: the list
// is not redrawn under it.
let fingers = 0;
for (const type of ["touchstart", "touchend", "touchcancel"]) {
  document.addEventListener(type, (ev) => (fingers = (ev as TouchEvent).touches.length), { capture: true, passive: true });
}
// A touch cut off by the page going away may never report its end.
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState !== "visible") fingers = 0;
});

export function screenIdle(): boolean {
  return (
    state.view === "app" &&
    !screen.sheet &&
    !screen.refreshing &&
    !state.reader &&
    !state.compose &&
    !state.menu &&
    !screen.search &&
    !screen.page &&
    !fingers &&
    !document.querySelector(".dialog, .ask.sheet, .event-detail, .event-editor, .calendar .tray, .calendars-sheet, .meet-sheet, .month-sheet") &&
    document.visibilityState === "visible"
  );
}

export function idle(job: () => void, latest: number): void {
  const ric = (globalThis as any).requestIdleCallback;
  if (typeof ric === "function") ric(job, { timeout: latest });
  else setTimeout(job, Math.min(latest, 1000));
}

// ---- what the boot file mounts ----

// The screens' steps that core code runs at its own moments, in the order
// the boot file adds them.
export const hooks = {
  // The full repaint of the screen the view names.
  paint: () => {},
  // The app screen came up, or was left.
  enterApp: [] as (() => void)[],
  leaveApp: [] as (() => void)[],
  // A snapshot is being adopted: before it goes on screen, and after.
  beforeAdopt: [] as ((snapshot: any) => void)[],
  afterAdopt: [] as ((snapshot: any) => void)[],
  // A user refresh started (true) or ended (false).
  refreshing: [] as ((on: boolean) => void)[],
  // The page was hidden or unloaded: work waiting out a window goes now.
  hidden: [] as (() => void)[],
  // The hub may have news beyond the snapshot (a live wake, the return to
  // the foreground).
  wake: [] as (() => void)[],
  // A foreground refresh would disturb work on its way (an Ask).
  busy: [] as (() => boolean)[],
  // The hub has a newer snapshot than the one on screen while a page or
  // the search is open: their rows are read again now, not at the close.
  stale: [] as (() => void)[],
};

// How one screen opens another. Each is set by the boot file, which holds
// the screens (and loads the later ones on first use); until then a call
// does nothing.
export const nav = {
  // The taps' dispatcher: an action as a tap on a button naming it.
  action: (_action: string): void => {},
  openRow: (_id: string): void => {},
  // A mail named by a screen (the edition, the receipts, a to-do), opened
  // whether or not a list holds it.
  openAnyRow: (_id: string): void => {},
  closeReader: (): void => {},
  loadThread: (_row: any, _options?: { poll?: boolean; viaOpen?: boolean }): Promise<void> => Promise.resolve(),
  openCompose: (_draft: { mode: "reply" | "forward" | "new"; [k: string]: unknown }): void => {},
  pickGroup: (_id: number): void => {},
  // The reader's lines the later screens draw.
  mountQuickReply: (_row: any): void => {},
  showInfoLines: (_row: any, _info: any): void => {},
  openAttachment: (_message: any, _att: any): void => {},
  // Parts of the app screen the later screens draw (a spinner until loaded).
  calendarView: (): Child => null,
  editionView: (_group: any): Child => null,
  receiptsView: (_group: any): Child => null,
  loadOlderEdition: (): void => {},
  // Where a row the edition or receipts name came from.
  sourceOf: (_id: string): any => ({}),
  // The sheets over the list, each while it is open.
  sheets: (): { search: HTMLElement | null; reader: HTMLElement | null; compose: HTMLElement | null; menu: HTMLElement | null } => ({ search: null, reader: null, compose: null, menu: null }),
};

export function paint(): void {
  hooks.paint();
}

// Every change of screen: the error, message and notice go, the changes
// apply and the screen is drawn again.
export function setView(view: View, changes: Partial<typeof state> = {}): void {
  state.error = "";
  state.notice = "";
  state.message = "";
  Object.assign(state, changes, { view });
  paint();
  for (const step of view === "app" ? hooks.enterApp : hooks.leaveApp) step();
}
