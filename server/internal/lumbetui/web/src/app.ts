// The controller: start-up, the screens, pairing and the user's actions.
import { newKeyPair, openJSON, openSealed } from "./crypto.js";
import { E2EError, hex, isIdentityFailure, parsePin, randomBytes, unb64 } from "./e2e.js";
import { HTTPError, Hub, Refusal, pairingDead, withDeadline } from "./hub.js";
import { fragmentParams, hubIdOfURL, parsePairLink, refusalText } from "./pairlink.js";
import { actionOf, buildMailDocument, markdownNodes, summaryKey, type Child, decodeEntities, h, parseMailto, replace, snoozeLabel, snoozePresets, trackerLine, utcText } from "./render.js";
import { cameraAvailable, scanQR } from "./scan.js";
import * as store from "./store.js";
import type { Draft } from "./compose.js";

export const BUILD = "200";
const HUB_ID_KEY = "kestiva.lumbet.hubId";

// "Installed" (a Home-Screen app) rather than a browser tab. Tests set
// globalThis.__lumbetInstalled.
export function isInstalled(): boolean {
  const forced = (globalThis as any).__lumbetInstalled;
  if (typeof forced === "boolean") return forced;
  return (typeof matchMedia === "function" && matchMedia("(display-mode: standalone)").matches) || Boolean((navigator as any).standalone);
}

// Marks for the speed overlay and the benchmarks: numbers in memory only.
export const marks: Record<string, number> = {};
const mark = (name: string) => {
  marks[name] = performance.now();
};
(globalThis as any).__lumbetMarks = marks;

interface Address {
  code: string;
  pk: string;
  pinDamaged: boolean;
  open: Record<string, string> | null;
  join: string;
  hubId: string;
}

// Read before anything is sent, then stripped from the address bar so no
// code, key or mail pointer stays in the history or a bookmark.
function readAddress(): Address {
  const u = new URL(location.href);
  const frag = fragmentParams(u);
  const pk = (frag.get("pk") || "").trim();
  const open = frag.get("open")
    ? { id: frag.get("open") || "", acct: frag.get("acct") || "", mid: frag.get("mid") || "", from: frag.get("from") || "", subj: frag.get("subj") || "" }
    : null;
  const addr: Address = {
    code: (frag.get("code") || "").trim(),
    pk,
    pinDamaged: pk !== "" && !parsePin(pk),
    open,
    join: frag.get("join") || "",
    hubId: hubIdOfURL(u) || frag.get("hub") || "",
  };
  if (u.hash || u.searchParams.has("code")) {
    u.hash = "";
    u.searchParams.delete("code");
    history.replaceState(history.state, "", u.pathname + u.search);
  }
  return addr;
}

export const root = () => document.getElementById("app") as HTMLElement;

type View = "loading" | "pair" | "waiting" | "app" | "error";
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
  compose: null as Draft | null,
  menu: false,
  tab: "mail" as "mail" | "calendar",
};

function setView(view: View, changes: Partial<typeof state> = {}): void {
  state.error = "";
  state.notice = "";
  state.message = "";
  Object.assign(state, changes, { view });
  paint();
  if (view === "app") {
    void startLive();
    void checkJoins();
    prefetchScreens();
    scheduleWarmup();
    if (pendingOpen) {
      const d = pendingOpen;
      pendingOpen = null;
      openMailFromNotice(d);
    }
  } else stopLive();
}

let toastTimer = 0;
export function toast(text: string, error = false, ms = 5000, undo?: string): void {
  document.querySelector(".toast")?.remove();
  const el = h("div", { class: error ? "toast error" : "toast", role: "status" }, h("span", { text }), undo ? h("button", { class: "undo", action: undo, text: "Undo" }) : null);
  document.body.appendChild(el);
  clearTimeout(toastTimer);
  toastTimer = window.setTimeout(() => el.remove(), ms);
}

export function confirmBox(title: string, text: string, ok: string, danger = false): Promise<boolean> {
  return new Promise((resolve) => {
    const close = (v: boolean) => {
      box.remove();
      resolve(v);
    };
    const box = h(
      "div",
      { class: "dialog", role: "dialog" },
      h(
        "div",
        { class: "box" },
        h("h2", { text: title }),
        h("p", { text }),
        h(
          "div",
          { class: "buttons" },
          h("button", { text: "Cancel", onclick: () => close(false) }),
          h("button", { class: danger ? "danger" : "primary", text: ok, onclick: () => close(true) }),
        ),
      ),
    );
    document.body.appendChild(box);
  });
}

// ---- screens loaded on first use ----

// The later screens are modules of their own, fetched when first needed
// (and at the first idle moment after the app screen shows), so start-up
// fetches and evaluates only what the first paint draws. They go through
// the same import map, build number and service-worker cache as the rest.
const loaders = {
  actions: () => import("./actions.js"),
  assistant: () => import("./assistant.js"),
  calendar: () => import("./calendar.js"),
  compose: () => import("./compose.js"),
  edition: () => import("./edition.js"),
  viewer: () => import("./viewer.js"),
  perf: () => import("./perf.js"),
};
type Loaders = typeof loaders;
export type LazyName = keyof Loaders;
type Mod<K extends LazyName> = Awaited<ReturnType<Loaders[K]>>;
export const mods: { [K in LazyName]?: Mod<K> } = {};
const loading = new Map<LazyName, Promise<unknown>>();
const lazyFailed = new Set<LazyName>();

export function lazy<K extends LazyName>(name: K): Promise<Mod<K>> {
  const have = mods[name];
  if (have) return Promise.resolve(have);
  let p = loading.get(name) as Promise<Mod<K>> | undefined;
  if (!p) {
    p = (loaders[name]() as Promise<Mod<K>>).then(
      (m) => {
        (mods as Record<string, unknown>)[name] = m;
        lazyFailed.delete(name);
        return m;
      },
      (e) => {
        loading.delete(name);
        lazyFailed.add(name);
        throw e;
      },
    );
    loading.set(name, p);
  }
  return p;
}

// Runs job with the module: at once when it is loaded, else once it is.
export function withMod<K extends LazyName>(name: K, job: (m: Mod<K>) => void): void {
  const m = mods[name];
  if (m) return job(m);
  lazy(name).then(job, () => toast("Lumbet could not load this screen. Check your connection and try again.", true));
}

// A part of the screen a module draws: a spinner until it has loaded.
function lazyPart<K extends LazyName>(name: K, draw: (m: Mod<K>) => Child): Child {
  const m = mods[name];
  if (m) return draw(m);
  if (lazyFailed.has(name) && !loading.has(name)) {
    return h("p", { class: "error", text: "Lumbet could not load this screen." }, h("button", { action: "lazy-retry:" + name, text: "Try again" }));
  }
  lazy(name).then(
    () => paintUnlessSheet(),
    () => paintUnlessSheet(),
  );
  return h("div", { class: "spinner" });
}

// Which module a tap belongs to (the screens it draws and their buttons).
const OWNED: [RegExp, LazyName][] = [
  [/^(cal-|close-event$|event-|event:|close-editor$|save-event$|rsvp:|task-|hours)/, "calendar"],
  [/^(edition-|receipts-)/, "edition"],
  [/^(ask$|ask-mail$|close-ask$|ask-send$|memory|close-memory$|approve:|dismiss:)/, "assistant"],
  [/^(close-compose$|compose-new$|reply$|reply-all$|forward$|send$|undo-send:|free-times$|suggest:|quick-)/, "compose"],
  [/^(note$|note-close$|note-delete$|set-aside-mail$|unsubscribe$|summarize$|invite:|fyi:|fyi-|remember|todo-)/, "actions"],
  [/^(close-viewer$|viewer-)/, "viewer"],
  [/^perf-/, "perf"],
];

// Once the app screen is up and the phone is idle, the later screens are
// fetched, so the first tap on one does not wait for the network.
let prefetched = false;
function prefetchScreens(): void {
  if (prefetched) return;
  prefetched = true;
  idle(() => {
    for (const name of Object.keys(loaders) as LazyName[]) void lazy(name).catch(() => {});
  }, 3000);
}

// ---- screens ----

function pairScreen(): HTMLElement {
  if (state.installFirst) {
    return h(
      "div",
      { class: "screen pair" },
      h("h1", { text: "Kestiva Lumbet" }),
      h("p", { text: "Install first so you only pair once — the Home-Screen app keeps its own sign-in." }),
      h(
        "ol",
        null,
        h("li", { text: "Tap Share, then Add to Home Screen." }),
        h("li", { text: "Open Lumbet from your Home Screen." }),
        h("li", { text: "Tap Scan QR code and scan the same QR code." }),
      ),
      h("button", { action: "pair-in-browser", text: "Use Lumbet in this browser instead" }),
    );
  }
  const guidance = isInstalled()
    ? "Tap Scan QR code, then point your phone at the QR code in Kestiva on your computer (Settings → Lumbet)."
    : "Add Lumbet to your Home Screen first. Then open it and tap Scan QR code — that keeps you signed in.";
  return h(
    "div",
    { class: "screen pair" },
    h("h1", { text: "Kestiva Lumbet" }),
    h("p", { class: "notice", text: state.notice || guidance }),
    cameraAvailable()
      ? h("button", { class: "primary", action: "scan", text: "Scan QR code" })
      : h("p", { text: "Point your phone camera at the QR code in Kestiva on your computer (Settings → Lumbet) and open the link." }),
    state.error ? h("p", { class: "error", text: state.error }) : null,
    h("p", { class: "quiet", text: "Lumbet keeps a copy of recent mail on this phone so it opens fast. Unpair to delete it. Your sync server must be on." }),
  );
}

// ---- the main screen: tabs, paging, the Unread filter, pages, search ----

const PAGE = 40;
const OVERLAP = 8;
const REREAD_MAX = 160;
const OLD_UNREAD_MAX = 400;
const CHIP_MS = 6000;
const TABS_KEY = "kestiva.lumbet.tabs";
const SEEN_KEY = "kestiva.lumbet.tabSeen";
const UNREAD_KEY = "kestiva.lumbet.unreadOnly";

const caps = (): string[] => (Array.isArray(state.snapshot?.caps) ? state.snapshot.caps : []);
export const hasCap = (c: string) => caps().includes(c);
const hubV = () => Number(state.snapshot?.v) || 0;

function readKV(key: string): any {
  try {
    const v = JSON.parse(localStorage.getItem(key) || "null");
    return v && typeof v === "object" ? v : {};
  } catch {
    return {};
  }
}
const writeKV = (key: string, v: unknown) => localStorage.setItem(key, JSON.stringify(v));

interface PageView {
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
interface SearchView {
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
const DRAW_FIRST = 50;
const DRAW_STEP = 100;

function groupsOf(): any[] {
  return Array.isArray(state.snapshot?.groups) ? state.snapshot.groups : [];
}
export function currentGroup(): any {
  const groups = groupsOf();
  return groups.find((g) => g?.id === state.group) || groups[0] || {};
}
const tabsOf = (group: any): any[] => (Array.isArray(group?.tabs) ? group.tabs : []);
const keyOf = (group: any, tab: any) => `${group?.id ?? 0}|${tab?.id ?? ""}`;

export function pickedTab(group: any): any {
  const tabs = tabsOf(group);
  const want = readKV(TABS_KEY)[String(group?.id ?? 0)];
  return tabs.find((t) => t?.id === want) || tabs[0] || null;
}

// The tab's rows: its head page from the snapshot, then the rows scrolled in
// this launch.
function tabRows(group: any, tab: any): any[] {
  const head: any[] = Array.isArray(tab?.items) ? tab.items : [];
  const extra = screen.extras.get(keyOf(group, tab)) || [];
  if (!extra.length) return head;
  const have = new Set(head.map((r) => String(r?.id)));
  return head.concat(extra.filter((r) => !have.has(String(r?.id))));
}

function tabTotal(group: any, tab: any): number {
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

// The rows the screen shows now, so a tap finds the row it names.
export function rowsOnScreen(): any[] {
  const out: any[] = [];
  if (screen.search?.results) out.push(...screen.search.results);
  if (screen.page) out.push(...screen.page.rows);
  const group = currentGroup();
  const tab = pickedTab(group);
  if (tab) {
    out.push(...tabRows(group, tab));
    out.push(...(screen.unread.get(keyOf(group, tab))?.items || []));
  } else if (Array.isArray(group.unread?.items)) out.push(...group.unread.items);
  out.push(...asksLeading(group));
  for (const p of Array.isArray(group.priorities) ? group.priorities : []) out.push({ id: p?.emailId, sender: p?.sender, subject: p?.subject, threadId: p?.threadId, read: true });
  for (const c of Array.isArray(group.caught) ? group.caught : []) out.push({ id: c?.emailId, sender: c?.sender, subject: c?.subject, read: true });
  return out;
}

// Every list of rows the phone holds, for the local read and gone marks.
export function sessionLists(): any[][] {
  const lists: any[][] = [...screen.extras.values()];
  for (const u of screen.unread.values()) lists.push(u.items);
  if (screen.page) lists.push(screen.page.rows);
  if (screen.search?.results) lists.push(screen.search.results);
  return lists;
}

const ASK_TAGS: Record<string, string> = {
  reply: "Needs reply",
  waiting: "Waiting on them",
  bill: "Money due",
  promised: "You promised",
  expiring: "Renews soon",
  travel: "Travel",
};
function askFor(group: any, row: any): any {
  if (group?.aiEnabled) return null;
  const asks: any[] = Array.isArray(group?.needsYou) ? group.needsYou : [];
  return asks.find((a) => (a?.threadId && row?.threadId ? String(a.threadId) === String(row.threadId) : String(a?.emailId) === String(row?.id))) || null;
}
// What a row asks of the user: its own ask group (an ask leading a tab
// carries it), else the group's open ask for its conversation.
function rowAsk(row: any, group: any = currentGroup()): any {
  return row?.askGroup ? { group: row.askGroup } : askFor(group, row);
}
// Open asks whose conversation is not among the first tab's loaded rows
// lead that tab as ordinary rows.
function asksLeading(group: any): any[] {
  if (group?.aiEnabled) return [];
  const first = tabsOf(group)[0];
  if (!first || pickedTab(group) !== first || screen.unreadOnly) return [];
  const rows = tabRows(group, first);
  const threads = new Set(rows.map((r) => String(r?.threadId || "")).filter(Boolean));
  const ids = new Set(rows.map((r) => String(r?.id)));
  const asks: any[] = Array.isArray(group?.needsYou) ? group.needsYou : [];
  return asks
    .filter((a) => !(a?.threadId ? threads.has(String(a.threadId)) : ids.has(String(a?.emailId))) && !overrides[String(a?.emailId)]?.gone)
    .map((a) => ({ id: String(a.emailId), sender: a.sender, subject: a.subject, snippet: a.text, ts: a.ts, threadId: a.threadId, read: !a.unread, askGroup: a.group }));
}

// A login, verification or access-code mail, not a newsletter or a reply.
export function looksLikeCode(subject: string): boolean {
  const s = subject.toLowerCase();
  if (/^(re|fwd?|aw|sv):/.test(s) || /newsletter|digest|sale|% off|offer|deal|webinar|promo/.test(s)) return false;
  return /\b(verification|verify|security|sign[- ]?in|log[- ]?in|one[- ]time|passcode|access code|confirmation code|otp|2fa|code)\b/.test(s);
}

// One formatter each: making one per row costs a long list its first paint.
const clockFormat = new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit" });
const dayFormat = new Intl.DateTimeFormat([], { month: "short", day: "numeric" });
function timeText(ts: number): string {
  if (!ts) return "";
  const d = new Date(ts);
  const now = new Date();
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return sameDay ? clockFormat.format(d) : dayFormat.format(d);
}
export function relativeTime(ts: number, now = Date.now()): string {
  const s = Math.max(0, Math.round((now - ts) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  const d = Math.floor(s / 86400);
  return d === 1 ? "yesterday" : `${d} days ago`;
}

function rowView(row: any, opts: { setAsideTime?: boolean } = {}): HTMLElement {
  const group = currentGroup();
  const sender = decodeEntities(String(row?.sender || "")) || "Unknown";
  const subject = decodeEntities(String(row?.subject || ""));
  const snippet = decodeEntities(String(row?.snippet || "")).replace(/https?:\/\/\S+/g, "").replace(/\s+/g, " ").trim();
  const id = String(row?.id ?? "");
  if (row?.bundle) {
    const threads = Number(row.bundleThreads) || Number(row.bundleCount) || 0;
    const unread = Number(row.bundleUnread) || 0;
    return h(
      "li",
      { class: unread ? "row bundle unread" : "row bundle read", action: "bundle:" + id, "data-id": id },
      unread ? h("span", { class: "dot", "aria-label": "unread" }) : null,
      h("div", { class: "line" }, h("span", { class: "sender", text: sender }), h("span", { class: "count", text: String(threads) })),
      h("div", { class: "subject", text: subject }),
      unread ? h("div", { class: "snippet", text: `${unread} unread` }) : h("div", { class: "snippet", text: snippet }),
    );
  }
  const ask = rowAsk(row, group);
  const tag = ask ? ASK_TAGS[String(ask.group)] || "Worth a look" : "";
  const time = opts.setAsideTime && row?.setAsideAt ? "Set aside " + relativeTime(Number(row.setAsideAt)) : timeText(Number(row?.ts) || 0);
  return h(
    "li",
    { class: row?.read ? "row read" : "row unread", action: "open:" + id, "data-id": id },
    row?.read ? null : h("span", { class: "dot", "aria-label": "unread" }),
    h(
      "div",
      { class: "line" },
      h("span", { class: "sender", text: sender }),
      looksLikeCode(subject) ? h("span", { class: "mark code", text: "Code" }) : null,
      Number(row?.threadCount) > 1 ? h("span", { class: "count", text: String(row.threadCount) }) : null,
      Array.isArray(row?.attachments) && row.attachments.length ? h("span", { class: "clip", "aria-label": "attachments", text: "📎" }) : null,
      row?.hasNote ? h("span", { class: "note-mark", "aria-label": "note", text: "✎" }) : null,
      h("span", { class: "time", text: time }),
    ),
    h(
      "div",
      { class: "subject" },
      tag ? h("span", { class: "tag", text: tag }) : null,
      row?.resurfaced ? h("span", { class: "chip back", text: row.resurfaced.kind === "reminder" ? "Reminder" : "Back" }) : null,
      row?.due?.label ? h("span", { class: "chip due", text: decodeEntities(String(row.due.label)) }) : null,
      h("span", { text: subject }),
      ask && String(ask.group) === "reply" && hasCap("dismissask") ? h("button", { class: "dismiss-ask", action: "dismiss-ask:" + id, text: "No reply needed" }) : null,
    ),
    h("div", { class: "snippet", text: snippet }),
  );
}

// The reader's element lives while its mail is open, so repaints of the
// list never reload its frame.
export let readerEl: HTMLElement | null = null;
function readerSheet(): HTMLElement | null {
  return state.reader ? readerEl : null;
}

// The composer's element lives while it is open, so typing survives repaints.
function composeSheet(): HTMLElement | null {
  return state.compose ? mods.compose?.composeEl || null : null;
}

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

function pickGroup(id: number): void {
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
function announceNewMail(): void {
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

// ---- paging a tab and keeping scrolled rows ----

function applyLocal(rows: any[]): any[] {
  const out = rows.filter((r) => r && !(overrides[String(r.id)]?.gone && !r.bundle) && !graces.has(String(r.id)));
  applyOverridesTo(out);
  return out;
}

async function loadMoreRows(): Promise<void> {
  const group = currentGroup();
  const tab = pickedTab(group);
  if (!tab || hubV() < 3 || screen.unreadOnly || screen.paging || screen.page || feedOrTrailView(group, tab)) return;
  const k = keyOf(group, tab);
  const loaded = tabRows(group, tab);
  if (screen.ended.has(k) || loaded.length >= tabTotal(group, tab)) return;
  screen.paging = k;
  try {
    const r = await hub.runCommand({ type: "list", groupId: group.id ?? 0, tabId: tab.id, offset: Math.max(0, loaded.length - OVERLAP), limit: PAGE + OVERLAP });
    const got: any[] = Array.isArray(r?.tab?.items) ? r.tab.items : [];
    const have = new Set(tabRows(group, tab).map((x) => String(x?.id)));
    const fresh = applyLocal(got.filter((x) => !have.has(String(x?.id))));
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

// A new snapshot's head pages against the last ones: scrolled rows stay
// appended to an unchanged head, are dropped under a changed one off
// screen, and on screen the window below the new head is read again.
function keepScrolledRows(snapshot: any): void {
  const onScreenGroup = groupsOf().length ? currentGroup() : null;
  const onScreenTab = onScreenGroup ? pickedTab(onScreenGroup) : null;
  for (const g of Array.isArray(snapshot?.groups) ? snapshot.groups : []) {
    for (const t of tabsOf(g)) {
      const k = keyOf(g, t);
      const items: any[] = Array.isArray(t?.items) ? t.items : [];
      const sig = items.map((r) => String(r?.id)).join(",");
      const before = screen.heads.get(k);
      screen.heads.set(k, { sig, len: items.length });
      if (!before || before.sig === sig || !screen.extras.get(k)?.length) continue;
      if (onScreenTab && k === keyOf(onScreenGroup, onScreenTab)) void rereadWindow(g.id, String(t.id));
      else {
        screen.extras.delete(k);
        screen.ended.delete(k);
      }
    }
  }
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
      const stamp = state.updatedAt;
      const group = groupsOf().find((g) => g.id === groupId);
      const tab = tabsOf(group).find((t) => String(t.id) === tabId);
      const held = screen.extras.get(k) || [];
      if (!tab || !held.length) return;
      const headLen = Array.isArray(tab.items) ? tab.items.length : 0;
      const heldIds = new Set(held.map((r) => String(r?.id)));
      const want = Math.min(OVERLAP, held.length);
      const window: any[] = [];
      let back = 0;
      let ended = false;
      for (let offset = headLen; window.length < REREAD_MAX; offset += PAGE) {
        const r = await hub.runCommand({ type: "list", groupId, tabId, offset, limit: PAGE });
        const got: any[] = Array.isArray(r?.tab?.items) ? r.tab.items : [];
        window.push(...got);
        back = window.filter((x) => heldIds.has(String(x?.id))).length;
        if (got.length < PAGE) ended = true;
        if (back >= want || ended) break;
      }
      await listStill();
      if (state.updatedAt !== stamp && !job.again) continue;
      screen.extras.set(k, mergeWindow(window, held, ended));
      paintUnlessSheet();
    } while (job.again);
  } catch {
    // The old rows stay.
  } finally {
    screen.rereading.delete(k);
  }
}

// The re-read window goes in front of the held rows that follow its last
// row in common, replacing the ones before it.
export function mergeWindow(window: any[], held: any[], ended: boolean): any[] {
  const ids = new Set(window.map((r) => String(r?.id)));
  let last = -1;
  held.forEach((r, i) => {
    if (ids.has(String(r?.id))) last = i;
  });
  if (last < 0) return ended ? window.slice() : window.concat(held.filter((r) => !ids.has(String(r?.id))));
  return window.concat(held.slice(last + 1).filter((r) => !ids.has(String(r?.id))));
}

let lastTouch = 0;
function listStill(): Promise<void> {
  return new Promise((resolve) => {
    const check = () => (Date.now() - lastTouch >= 160 ? resolve() : setTimeout(check, 60));
    check();
  });
}

// ---- the Unread filter ----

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
    const r = await hub.runCommand({ type: "list", groupId: group.id ?? 0, tabId: tab.id, offset: mine.offset, limit: PAGE, unreadFirst: true });
    if (screen.unread.get(k) !== mine) return;
    const got: any[] = Array.isArray(r?.tab?.items) ? r.tab.items : [];
    const ordered = Boolean(r?.tab?.unreadFirst);
    mine.offset += got.length;
    mine.read += got.length;
    const have = new Set(mine.items.map((x) => String(x?.id)));
    for (const row of applyLocal(got)) {
      if (row.read && ordered && !overrides[String(row.id)]) {
        mine.done = true;
        break;
      }
      if (!row.read && !have.has(String(row.id))) mine.items.push(row);
    }
    if (got.length < PAGE || (!ordered && mine.read >= OLD_UNREAD_MAX)) mine.done = true;
    paintUnlessSheet();
  } catch {
    // Silent; the rows on screen stay.
  } finally {
    mine.busy = false;
  }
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
  const group = currentGroup();
  const first = p.offset === 0;
  const offset = first ? 0 : Math.max(0, p.offset - OVERLAP);
  const limit = first ? PAGE : PAGE + OVERLAP;
  try {
    let got: any[];
    if (p.kind === "setaside") {
      const r = await hub.runCommand({ type: "set_aside_list", groupId: group.id ?? 0 });
      got = (Array.isArray(r?.items) ? r.items : []).slice().sort((a: any, b: any) => (Number(b?.setAsideAt) || 0) - (Number(a?.setAsideAt) || 0));
      p.done = true;
    } else if (p.kind === "folder") {
      const r = await hub.runCommand({ type: "mailbox", groupId: group.id ?? 0, mailbox: p.folder, offset, limit });
      got = Array.isArray(r?.tab?.items) ? r.tab.items : [];
    } else {
      const cmd: Record<string, unknown> = { type: "list", groupId: group.id ?? 0, tabId: pickedTab(group)?.id ?? "", offset, limit, bundleSender: p.bundle.bundleSender || "", bundleSubject: p.bundle.bundleSubject || "" };
      if (screen.unreadOnly) cmd.unreadFirst = true;
      const r = await hub.runCommand(cmd);
      got = Array.isArray(r?.tab?.items) ? r.tab.items : [];
    }
    if (screen.page !== p) return;
    const read = got.length;
    p.offset = offset + read;
    const seen = new Set(p.rows.map((r) => String(r?.id)));
    // Rows deleted on the phone still show in a mailbox folder.
    const kept = got.filter((r) => r && !r.bundle && !seen.has(String(r.id)));
    if (p.kind === "folder") applyOverridesTo(kept);
    p.rows.push(...(p.kind === "folder" ? kept : applyLocal(kept)));
    if (read < limit) p.done = true;
  } catch {
    if (screen.page === p) p.error = PAGE_FAIL[p.kind];
  } finally {
    p.busy = false;
  }
  if (screen.page === p) paintUnlessSheet();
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
  toast("Unbundled", false, 5000, "undo-bundle:" + undoId);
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

// ---- the More sheet and Mailboxes ----

const FOLDER_ORDER = ["sent", "archive", "done", "snoozed", "blocked", "spam", "trash", "drafts"];
export function countText(n: number): string {
  return n > 999 ? `${Math.floor(n / 1000)}k` : String(n);
}

async function loadFolders(): Promise<void> {
  if (screen.folders && Date.now() - screen.folders.at < 60_000) return;
  screen.foldersError = "";
  try {
    const r = await hub.runCommand({ type: "folders", groupId: currentGroup().id ?? 0 });
    const list: any[] = Array.isArray(r?.folders) ? r.folders : [];
    list.sort((a, b) => FOLDER_ORDER.indexOf(String(a?.key)) - FOLDER_ORDER.indexOf(String(b?.key)));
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
              h("button", { class: "folder", "data-folder": String(x?.key || ""), action: "folder:" + String(x?.key || "") }, h("span", { text: decodeEntities(String(x?.label || x?.key || "")) }), h("span", { class: "n", text: countText(Number(x?.count) || 0) })),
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

// A repaint never happens under an open sheet: it waits for the close.
export function paintUnlessSheet(): void {
  if (screen.sheet || state.menu || screen.search) {
    screen.deferred = true;
    return;
  }
  paint();
}

export async function userRefresh(): Promise<void> {
  if (screen.refreshing) return;
  screen.refreshing = true;
  if (screen.sheet === "more") repaintSheet();
  paintHeaderSpinner(true);
  try {
    await flushOutbox().catch(() => {});
    // A check already on its way may have left before the change the user
    // is pulling for: this one asks afresh.
    await refreshing?.catch(() => {});
    await Promise.allSettled(quietChecks);
    const pre = await askRebuild();
    // A check that started while the hub rebuilt would be shared and drop
    // the answer in hand: let it end, then adopt this one.
    while (refreshing) await refreshing.catch(() => {});
    await refresh(false, undefined, pre);
  } finally {
    screen.refreshing = false;
    if (screen.sheet === "more") repaintSheet();
    paintHeaderSpinner(false);
  }
}
// The hub rebuilds the snapshot and answers with it (or "unchanged"). An
// older hub answers neither, and a failed ask leaves the usual fetch to
// find out what is wrong: both give undefined.
async function askRebuild(): Promise<Fetched | undefined> {
  const since = state.view === "app" && state.snapshot ? Number(state.updatedAt) || 0 : 0;
  let r: any;
  try {
    r = await hub.runCommand({ type: "refresh", withSnapshot: true, since });
  } catch {
    return undefined;
  }
  if (r?.unchanged) return { unchanged: true };
  const snapshot = r?.snapshot;
  if (!snapshot || typeof snapshot !== "object" || Array.isArray(snapshot)) return undefined;
  const updatedAt = Number(r.updatedAt) || Number(snapshot.generatedAt) || Date.now();
  await store.setSnapshot({ snapshot, updatedAt }).catch(() => {});
  return { snapshot, updatedAt };
}
function paintHeaderSpinner(on: boolean): void {
  const pill = root().querySelector("header .group");
  pill?.classList.toggle("busy", on);
}

// ---- search ----

const SEARCH_TERMS = ["from:", "to:", "subject:", "has:attachment", "is:unread"];
let searchTimer = 0;
let searchFlight = 0;
let searchEl: HTMLElement | null = null;

function openSearch(): void {
  screen.search = { query: "", results: null, otherGroups: [], busy: false, error: "", deep: null, deepBusy: false, deepError: "", contacts: [], ran: "" };
  searchEl = null;
  paintSearch();
  (searchEl as HTMLElement | null)?.querySelector("input")?.focus();
  void loadContacts();
}

async function loadContacts(): Promise<void> {
  const s = screen.search;
  const group = currentGroup();
  const key = "c:" + String(group.id ?? 0);
  const kept = await store.mailGet(key, 3000).catch(() => null);
  if (kept && Array.isArray(kept.contacts) && screen.search === s && s) {
    s.contacts = kept.contacts;
    paintSearch();
  }
  if (kept && Date.now() - Number(kept.at || 0) < 86400_000) return;
  try {
    const r = await hub.runCommand({ type: "contacts", groupId: group.id ?? 0 });
    const contacts: any[] = Array.isArray(r?.contacts) ? r.contacts : [];
    void store.mailPut(key, { at: Date.now(), contacts });
    if (screen.search === s && s) {
      s.contacts = contacts;
      paintSearch();
    }
  } catch {
    // The kept list (or none) stays.
  }
}

// A query worth the whole mailbox: a positive word or an address or
// subject term, and no tag filter.
export function deepWorthy(q: string): boolean {
  const terms = q.trim().split(/\s+/).filter(Boolean);
  if (!terms.length || terms.some((t) => /^(is|has|tag|label|in):/i.test(t))) return false;
  return terms.some((t) => /^(from|to|cc|bcc|subject):./i.test(t) || (!t.startsWith("-") && !t.includes(":")));
}

function onSearchInput(value: string, commit: boolean): void {
  const s = screen.search;
  if (!s) return;
  s.query = value;
  clearTimeout(searchTimer);
  if (commit) void runSearch(true);
  else searchTimer = window.setTimeout(() => void runSearch(false), 320);
}

async function runSearch(commit: boolean, deep = false): Promise<void> {
  const s = screen.search;
  if (!s) return;
  const query = s.query.trim();
  if (!query) {
    s.results = null;
    s.error = "";
    return paintSearch();
  }
  const group = currentGroup();
  const gid = group.id ?? 0;
  const cacheKey = `${gid}|${deep ? "deep|" : ""}${query}`;
  const flight = ++searchFlight;
  // The whole-mailbox search always asks: the user started it on purpose.
  const kept = deep ? null : screen.searchCache.get(cacheKey);
  let answer: any = kept && Date.now() - kept.at < 2 * 60_000 ? kept.answer : null;
  if (deep) s.deepBusy = true;
  else s.busy = true;
  paintSearch();
  try {
    if (!answer) {
      const cmd: Record<string, unknown> = { type: "search", groupId: gid, query, limit: 30 };
      if (deep) cmd.deep = true;
      answer = await hub.runCommand(cmd);
      screen.searchCache.set(cacheKey, { at: Date.now(), answer });
      const mine = Array.from(screen.searchCache.keys()).filter((k) => k.startsWith(gid + "|"));
      while (mine.length > 20) screen.searchCache.delete(mine.shift()!);
    }
    if (screen.search !== s || (flight !== searchFlight && !deep)) return;
    s.results = applyLocal(Array.isArray(answer?.results) ? answer.results.slice() : []);
    s.otherGroups = Array.isArray(answer?.otherGroups) ? answer.otherGroups : [];
    s.error = "";
    s.ran = query;
    if (deep) {
      s.deep = answer?.deep === undefined ? null : { deep: answer.deep, found: answer.deepFound, partial: answer.deepPartial, error: answer.deepError };
      s.deepError = "";
    } else s.deep = null;
  } catch {
    if (screen.search !== s) return;
    if (deep) s.deepError = "Kestiva could not search your whole mailbox right now.";
    else s.error = "Kestiva could not search right now.";
  } finally {
    if (deep) s.deepBusy = false;
    else s.busy = false;
  }
  paintSearch();
  if (!deep && commit && !s.error && s.results && s.results.length < 5 && deepWorthy(query)) {
    const k = `${gid}|${query}`;
    const last = screen.deepRan.get(k) || 0;
    if (Date.now() - last > 5 * 60_000) {
      screen.deepRan.delete(k);
      screen.deepRan.set(k, Date.now());
      while (screen.deepRan.size > 50) screen.deepRan.delete(screen.deepRan.keys().next().value as string);
      void runSearch(true, true);
    }
  }
}

function toggleTerm(term: string): void {
  const s = screen.search;
  if (!s) return;
  const input = searchEl?.querySelector("input") as HTMLInputElement | null;
  let q = input?.value ?? s.query;
  if (term.endsWith(":")) q = (q.trim() ? q.trim() + " " : "") + term;
  else {
    const words = q.split(/\s+/).filter(Boolean);
    q = words.includes(term) ? words.filter((w) => w !== term).join(" ") : [...words, term].join(" ");
  }
  if (input) {
    input.value = q;
    input.focus();
  }
  onSearchInput(q, !term.endsWith(":"));
}

function paintSearch(): void {
  const s = screen.search;
  if (!s) {
    searchEl?.remove();
    searchEl = null;
    return;
  }
  if (!searchEl) {
    const input = h("input", { type: "search", name: "q", placeholder: "Search mail", autocomplete: "off", enterkeyhint: "search" }) as HTMLInputElement;
    input.addEventListener("input", () => onSearchInput(input.value, false));
    input.addEventListener("keydown", (ev) => {
      if ((ev as KeyboardEvent).key === "Enter") {
        ev.preventDefault();
        onSearchInput(input.value, true);
      }
    });
    searchEl = h(
      "section",
      { class: "search sheet", role: "dialog" },
      h("div", { class: "bar" }, h("button", { class: "back", action: "close-search", text: "Cancel" }), input),
      h("div", { class: "terms" }, SEARCH_TERMS.map((t) => h("button", { class: "term", action: "term:" + t, text: t }))),
      h("div", { class: "results" }),
    );
    const app = root().querySelector(".app");
    (app || document.body).appendChild(searchEl);
  }
  const box = searchEl.querySelector(".results") as HTMLElement;
  const parts: Child[] = [];
  if (s.results === null) {
    if (s.contacts.length) {
      parts.push(
        h("h3", { text: "People" }),
        h("ul", { class: "contacts" }, s.contacts.slice(0, 12).map((c) => h("li", null, h("button", { class: "contact", action: "term:from:" + String(c?.email || ""), text: decodeEntities(String(c?.name || c?.email || "")) })))),
      );
    }
  } else {
    if (s.error) parts.push(h("p", { class: "error", text: s.error }));
    else if (!s.results.length) parts.push(h("p", { class: "quiet empty", text: `No results for ${s.ran}.` }));
    else parts.push(h("ul", { class: "rows" }, s.results.map((r) => rowView(r))));
    for (const g of s.otherGroups) {
      parts.push(h("button", { class: "other-group", action: "search-group:" + String(g?.groupId ?? g?.id ?? ""), text: `${Number(g?.count) || 0} in ${decodeEntities(String(g?.name || ""))}` }));
    }
    if (s.deepBusy) parts.push(h("p", { class: "quiet deep", text: "Searching your whole mailbox…" }));
    else if (s.deepError) parts.push(h("p", { class: "error deep", text: s.deepError }));
    else if (s.deep) {
      const d = s.deep;
      const text = d.error ? `Your whole mailbox: ${String(d.error)}` : d.deep ? `Searched your whole mailbox: ${Number(d.found) || 0} found${d.partial ? " (partly)" : ""}.` : "";
      if (text) parts.push(h("p", { class: "quiet deep", text }));
    }
    if (!s.deepBusy) parts.push(h("button", { class: "deep-search", action: "deep-search", text: "Search your whole mailbox" }));
  }
  if (s.busy) parts.push(h("div", { class: "spinner" }));
  replace(box, ...parts);
}

function closeSearch(): void {
  clearTimeout(searchTimer);
  screen.search = null;
  paintSearch();
  if (screen.deferred) {
    screen.deferred = false;
    paint();
  }
  runPendingWake();
}

// "No reply needed": the ask leaves at once and comes back on failure.
async function dismissAsk(emailId: string): Promise<void> {
  const group = currentGroup();
  const asks: any[] = Array.isArray(group.needsYou) ? group.needsYou : [];
  const index = asks.findIndex((a) => String(a?.emailId) === emailId || (a?.threadId && rowsOnScreen().some((r) => String(r?.id) === emailId && String(r?.threadId) === String(a.threadId))));
  if (index < 0) return;
  const [ask] = asks.splice(index, 1);
  const inReader = readerEl?.querySelector<HTMLElement>(".bar .dismiss-ask");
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

// ---- the group's AI cards: summary, caught, Worth a look ----

const REACT_KEY = "kestiva.lumbet.summaryFeedback";
const AI_CARD_KEY = "kestiva.lumbet.aiCardClosed";
const caughtGone = new Set<string>();
export const picksGone = new Set<string>();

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
        h("p", { text: decodeEntities("Open it like a real app and stay signed in. Tap Share, then &ldquo;Add to Home Screen&rdquo;.") }),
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

// ---- devices that joined, and requests still holding an address ----

const joins = { list: [] as any[], later: new Set<string>(), busy: "", result: "", checkedAt: 0, checking: false, lookFor: "" };

async function checkJoins(force = false): Promise<void> {
  if (!hasCap("joinapprove") || joins.checking || state.view !== "app") return;
  if (!force && Date.now() - joins.checkedAt < 4000) return;
  joins.checking = true;
  joins.checkedAt = Date.now();
  try {
    const res = await hub.authFetch("/join/requests");
    if (!res.ok) return;
    const j = await res.json();
    joins.list = Array.isArray(j?.joined) ? j.joined : [];
    if (joins.lookFor) {
      const id = joins.lookFor;
      joins.lookFor = "";
      joins.later.delete(id);
      if (!joins.list.some((n) => String(n?.requestId) === id)) toast("This notice is no longer on your sync server.", false, 2400);
    }
    paintJoinCard();
  } catch {
    // Silent: the next check asks again.
  } finally {
    joins.checking = false;
  }
}

function joinNotice(): any {
  const list = joins.list.filter((n) => !joins.later.has(String(n?.requestId)));
  list.sort((a, b) => (Number(b?.joinedAt) || 0) - (Number(a?.joinedAt) || 0));
  return list[0] || null;
}

function paintJoinCard(): void {
  document.querySelector(".join-card")?.remove();
  const n = joinNotice();
  if (!n || state.view !== "app") return;
  const id = String(n.requestId);
  const name = decodeEntities(String(n.name || n.deviceName || ""));
  const at = Number(n.joinedAt) || 0;
  const busy = joins.busy === id;
  document.body.appendChild(
    h(
      "div",
      { class: "join-card", role: "alertdialog", "data-id": id },
      h("h2", { text: `${name || "A new device"} joined your Kestiva` }),
      h("p", { class: "quiet", text: [at ? relativeTime(at < 1e12 ? at * 1000 : at) : "", n.how === "code" ? "With the code you typed from your email" : "With the code from your email"].filter(Boolean).join(" · ") }),
      joins.result ? h("p", { class: "result", text: joins.result }) : null,
      h(
        "div",
        { class: "buttons" },
        h("button", { class: "later", action: "join-later:" + id, disabled: busy, text: "Later" }),
        h("button", { class: "ok", action: "join-ok:" + id, disabled: busy, text: "OK" }),
        h("button", { class: "remove danger", action: "join-remove:" + id, disabled: busy, text: "Remove" }),
      ),
    ),
  );
}

async function answerJoin(kind: "ok" | "remove", id: string): Promise<void> {
  const n = joins.list.find((x) => String(x?.requestId) === id);
  if (!n || joins.busy) return;
  if (kind === "remove") {
    const name = decodeEntities(String(n.name || n.deviceName || "")) || "this device";
    if (!(await confirmBox(`Remove ${name}?`, "It is signed out and must join again.", "Remove", true))) return;
  }
  joins.busy = id;
  joins.result = "";
  paintJoinCard();
  let status = 0;
  let error = "";
  try {
    const res = await hub.authFetch(kind === "ok" ? "/join/dismiss" : "/join/remove", { method: "POST", body: JSON.stringify({ requestId: id }) });
    status = res.status;
    if (!res.ok) error = String((await res.json().catch(() => null))?.error || "");
  } catch {
    status = 0;
  }
  joins.busy = "";
  const drop = () => {
    joins.list = joins.list.filter((x) => String(x?.requestId) !== id);
    joins.result = "";
    paintJoinCard();
  };
  if (status === 200 || status === 204) {
    if (kind === "ok") return drop();
    joins.result = "Removed. This device can no longer use your Kestiva.";
    paintJoinCard();
    return void setTimeout(drop, 3500);
  }
  if (status === 404 || error === "not_found") {
    joins.result = "This notice is no longer on your sync server.";
    paintJoinCard();
    return void setTimeout(drop, 2400);
  }
  joins.result = "Lumbet cannot reach your sync server. Try again.";
  paintJoinCard();
}

const held = { list: [] as any[], marks: {} as Record<string, { text: string; freed: boolean; busy: boolean }>, known: false };

async function loadHeld(): Promise<void> {
  try {
    const res = await hub.authFetch("/join/held");
    if (res.status === 404) {
      held.known = false;
      return;
    }
    if (!res.ok) return;
    const j = await res.json();
    held.list = Array.isArray(j?.held) ? j.held : [];
    held.known = true;
  } catch {
    // The menu shows what it had.
  }
}

function heldSection(): HTMLElement | null {
  if (!held.known || !held.list.length) return null;
  return h(
    "section",
    { class: "held" },
    h("h3", { text: "Requests still holding your address" }),
    h("p", { class: "quiet", text: "A request that a new device started and did not finish keeps this address busy. Free it to start the join again." }),
    held.list.map((r) => {
      const id = String(r?.requestId || "");
      const m = held.marks[id];
      const since = Number(r?.heldSince || r?.since || r?.createdAt) || 0;
      return h(
        "div",
        { class: "held-request", "data-id": id },
        h("p", { text: decodeEntities(String(r?.name || r?.deviceName || "")) || "A new device" }),
        since ? h("p", { class: "quiet", text: "Holding since " + relativeTime(since < 1e12 ? since * 1000 : since) }) : null,
        m?.text ? h("p", { class: m.freed ? "result" : "error", text: m.text }) : null,
        m?.freed ? null : h("button", { class: "free", action: "join-free:" + id, disabled: Boolean(m?.busy), text: m?.busy ? "Freeing…" : "Free this address" }),
      );
    }),
  );
}

async function freeHeld(id: string): Promise<void> {
  if (held.marks[id]?.busy) return;
  held.marks[id] = { text: "", freed: false, busy: true };
  paint();
  let status = 0;
  let error = "";
  try {
    const res = await hub.authFetch("/join/free", { method: "POST", body: JSON.stringify({ requestId: id }) });
    status = res.status;
    if (!res.ok) error = String((await res.json().catch(() => null))?.error || "");
  } catch {
    status = 0;
  }
  const m = { text: "", freed: false, busy: false };
  if (status === 200 || status === 204) Object.assign(m, { text: "Address freed. You can start the join again on the new device.", freed: true });
  else if (status === 404 || error === "not_found") m.text = "This request no longer holds the address.";
  else if (status === 502 || error === "relay_unreachable") m.text = "The relay is unreachable. Try again.";
  else m.text = "Lumbet cannot reach your sync server. Try again.";
  held.marks[id] = m;
  paint();
}

// ---- the Feed's edition and Paper Trail's receipts ----

const FEEDVIEW_KEY = "kestiva.lumbet.feedview.v2";
const PTVIEW_KEY = "kestiva.lumbet.ptview.v2";

function viewChoice(key: string, groupId: number): string {
  return String(readKV(key)[String(groupId)] || "");
}
function setViewChoice(key: string, groupId: number, v: string): void {
  const all = readKV(key);
  all[String(groupId)] = v;
  writeKV(key, all);
}

export function feedOrTrailView(group: any, tab: any): "" | "edition" | "receipts" {
  if (tab?.id === "feed" && hasCap("edition") && viewChoice(FEEDVIEW_KEY, group?.id ?? 0) !== "list") return "edition";
  if (tab?.id === "paper_trail" && hasCap("receipts") && viewChoice(PTVIEW_KEY, group?.id ?? 0) !== "list") return "receipts";
  return "";
}
// A mail named by a screen (the edition, the receipts, a to-do), opened
// whether or not a list holds it.
export function openAnyRow(id: string): void {
  if (!id) return;
  if (rowsOnScreen().some((r) => String(r?.id) === id && !r?.bundle)) return openRow(id);
  const src = mods.edition?.sourceOf(id) || {};
  const row: any = { id, sender: src.sender || src.senderName || src.vendor || "", subject: src.subject || src.title || "", read: true };
  const account = src.accountEmail || src.account || "";
  if (account && src.messageId) Object.assign(row, { cloud: true, account, messageId: src.messageId });
  openReader(row);
}

// ---- the app screen ----

const HEALTH_STATES = new Set(["provider_outage", "rate_limited", "network", "degraded", "auth_error"]);
export function providerOf(p: string): { name: string; side: string } {
  const s = String(p || "").toLowerCase();
  if (s === "icloud") return { name: "iCloud Mail", side: "Apple's side" };
  if (["gmail", "google"].includes(s)) return { name: "Gmail", side: "Google's side" };
  if (["outlook", "microsoft", "office365", "hotmail"].includes(s)) return { name: "Outlook", side: "Microsoft's side" };
  return { name: "Your mail provider", side: "the provider's side" };
}
export function healthText(stateName: string, provider: string, address: string): string {
  const p = providerOf(provider);
  switch (stateName) {
    case "auth_error":
      return `Sign in to ${address || "this account"} again in Kestiva on your computer. Mail for this account stopped until you do.`;
    case "provider_outage":
      return `${p.name} is having problems on ${p.side}. New mail may be late. Kestiva keeps retrying.`;
    case "rate_limited":
      return `${p.name} is limiting requests from Kestiva. New mail may be late. Kestiva slows down and retries.`;
    case "network":
      return `Your sync server cannot reach ${p.name}. New mail may be late. Kestiva keeps retrying.`;
    default:
      return `${p.name} sync has errors. New mail may be late. Kestiva keeps retrying.`;
  }
}
function sinceText(ms: number): string {
  const d = new Date(ms);
  return d.toDateString() === new Date().toDateString() ? d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }) : d.toLocaleString([], { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}
function healthNotices(group: any): HTMLElement[] {
  const out: HTMLElement[] = [];
  for (const a of Array.isArray(group?.accounts) ? group.accounts : []) {
    const hs = a?.syncHealth;
    if (!hs || !HEALTH_STATES.has(String(hs.state))) continue;
    const st = String(hs.state);
    const since = Number(hs.since) ? (Number(hs.since) < 1e12 ? Number(hs.since) * 1000 : Number(hs.since)) : 0;
    out.push(
      h(
        "div",
        { class: "health", role: "status" },
        h("p", { text: healthText(st, String(hs.provider || ""), String(a.email || "")) }),
        h("p", { class: "quiet", text: [String(a.email || ""), st !== "auth_error" && since ? "since " + sinceText(since) : ""].filter(Boolean).join(" · ") }),
      ),
    );
  }
  return out;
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
  if (special === "edition") return lazyPart("edition", (m) => m.editionView(group));
  if (special === "receipts") return lazyPart("edition", (m) => m.receiptsView(group));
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
  const keep = readerSheet();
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
    state.tab === "calendar" ? lazyPart("calendar", (m) => m.calendarView()) : [aiCards(group), h("div", { class: "list" }, mailSection(group))],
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
    searchEl && screen.search ? searchEl : null,
    readerStays ? h("div", { class: "reader-spot" }) : readerSheet(),
    composeSheet(),
    state.menu ? sideMenu() : null,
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
        else if (which === "edition") void mods.edition?.loadOlderEdition();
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

function sideMenu(): HTMLElement {
  const p = push;
  const note =
    p.permission === "denied"
      ? "To get notifications, allow them for Lumbet in your phone settings."
      : p.error || "Lumbet tells you about new mail from VIPs, new “Worth a look” picks and new watch hits. Other mail stays quiet.";
  return h(
    "aside",
    { class: "menu sheet", role: "dialog" },
    h("button", { class: "back", action: "close-menu", text: "Close" }),
    h("h2", { text: "Kestiva Lumbet" }),
    h(
      "dl",
      { class: "server" },
      h("dt", { text: "Status" }),
      h("dd", { class: "status", text: state.online ? "Connected" : "Offline" }),
      state.updatedAt ? [h("dt", { text: "Last update" }), h("dd", { class: "updated", text: relativeTime(state.updatedAt > 1e12 ? state.updatedAt : Date.now()) })] : null,
      hub.hubId ? [h("dt", { text: "Server ID" }), h("dd", { text: hub.hubId })] : null,
      h("dt", { text: "AI" }),
      h("dd", { class: "ai", text: currentGroup()?.aiEnabled ? "On" : "Off" }),
    ),
    healthNotices(currentGroup()),
    heldSection(),
    currentGroup()?.aiEnabled || Number(currentGroup()?.memoryWaiting) > 0
      ? h("button", { class: "memory-open", action: "memory" }, h("span", { text: "Memory" }), Number(currentGroup()?.memoryWaiting) > 0 ? h("span", { class: "n", text: String(currentGroup().memoryWaiting) }) : null)
      : null,
    hasCap("availability") ? h("button", { class: "hours-open", action: "hours", text: "Working hours" }) : null,
    h(
      "div",
      { class: "notifications" },
      p.permission === "denied"
        ? h("span", { class: "state", text: "Blocked" })
        : h("button", { class: "switch", action: "notifications", "aria-pressed": p.on ? "true" : "false", disabled: p.busy, text: p.on ? "Notifications on" : "Notifications off" }),
      h("p", { class: "quiet note", text: note }),
    ),
    hasCap("images")
      ? h("button", { class: "switch images-global", action: "images-global", "aria-pressed": imagePrefs().global ? "true" : "false", disabled: privacyState.globalBusy, text: "Show remote images" })
      : null,
    h("button", { class: "danger", action: "unpair", text: "Unpair this phone" }),
    h("button", { class: "quiet version", action: "perf-toggle", text: "Version b" + BUILD }),
  );
}

// ---- notifications ----

const push = { on: false, busy: false, error: "", permission: (typeof Notification !== "undefined" ? Notification.permission : "default") as string, checkedAt: 0 };

function pushSupported(): boolean {
  return "serviceWorker" in navigator && typeof PushManager !== "undefined" && typeof Notification !== "undefined";
}
const b64urlToBytes = (s: string) => unb64(s.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((s.length + 3) % 4));
const sameKey = (a: ArrayBuffer | null | undefined, b: Uint8Array) => Boolean(a) && new Uint8Array(a!).length === b.length && new Uint8Array(a!).every((x, i) => x === b[i]);

async function notificationsOn(): Promise<void> {
  if (!pushSupported()) {
    const ios = /iPhone|iPad/.test(navigator.userAgent) && !isInstalled();
    push.error = ios ? "Add Lumbet to your Home Screen to get notifications." : "This browser cannot show notifications.";
    return;
  }
  // Asked inside the tap: a prompt that does not answer one is refused.
  const perm = await Notification.requestPermission();
  push.permission = perm;
  if (perm === "denied") {
    push.error = "Notifications are blocked. Allow them for Lumbet in your phone settings.";
    return;
  }
  if (perm !== "granted") {
    push.error = "Notifications stay off. Tap the switch again to allow them.";
    return;
  }
  let key: Uint8Array;
  try {
    const res = await hub.authFetch("/push/vapid-key");
    if (res.status === 501) {
      push.error = "Your sync server cannot send notifications. Update the sync server, then try again.";
      return;
    }
    if (!res.ok) throw new Error(String(res.status));
    key = b64urlToBytes(String((await res.json())?.publicKey || ""));
  } catch {
    push.error = "Lumbet cannot reach your sync server. Try again.";
    return;
  }
  try {
    const reg = await navigator.serviceWorker.ready;
    const old = await reg.pushManager.getSubscription();
    if (old && !sameKey(old.options?.applicationServerKey, key)) await old.unsubscribe().catch(() => false);
    const sub = (old && sameKey(old.options?.applicationServerKey, key) ? old : null) || (await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: key as BufferSource }));
    const res = await hub.authFetch("/push/subscribe", { method: "POST", body: JSON.stringify(sub.toJSON()) });
    if (!res.ok) throw new Error(String(res.status));
    push.on = true;
    push.error = "Notifications are on.";
  } catch {
    push.error = "Lumbet cannot turn on notifications. Try again.";
  }
}

async function notificationsOff(quiet = false): Promise<void> {
  try {
    const reg = await navigator.serviceWorker.ready;
    const sub = await reg.pushManager.getSubscription();
    if (sub) {
      await hub.authFetch("/push/unsubscribe", { method: "POST", body: JSON.stringify({ endpoint: sub.endpoint }) }).catch(() => null);
      await sub.unsubscribe();
    }
    push.on = false;
    if (!quiet) push.error = "Notifications are off.";
  } catch {
    if (!quiet) push.error = "Lumbet cannot turn off notifications. Try again.";
  }
}

async function toggleNotifications(): Promise<void> {
  if (push.busy) return;
  push.busy = true;
  push.error = "";
  paint();
  try {
    if (push.on) await notificationsOff();
    else await notificationsOn();
  } finally {
    push.busy = false;
    paint();
  }
}

async function readPushState(): Promise<void> {
  if (!pushSupported() || Date.now() - push.checkedAt < 60_000) return;
  push.checkedAt = Date.now();
  try {
    const reg = await navigator.serviceWorker.ready;
    const sub = await reg.pushManager.getSubscription();
    if (!sub || Notification.permission !== "granted") {
      push.on = false;
      return;
    }
    const res = await hub.authFetch("/push/status", { method: "POST", body: JSON.stringify({ endpoint: sub.endpoint }) });
    if (res.ok) push.on = Boolean((await res.json())?.subscribed);
  } catch {
    // Offline keeps the last state.
  }
}

// A tapped notification: the mail opens in the running page, over no composer.
function openMailFromNotice(d: any): void {
  if (!d || !d.id) return;
  if (state.view !== "app") {
    pendingOpen = d;
    return;
  }
  if (state.compose) return;
  state.menu = false;
  const known = allRows(state.snapshot).find((r) => String(r?.id) === String(d.id));
  const row = known || { id: String(d.id), sender: String(d.from || ""), subject: String(d.subj || ""), read: false, ...(d.acct && d.mid ? { cloud: true, account: String(d.acct), messageId: String(d.mid) } : {}) };
  openReader({ ...row });
  if (known) markOpenedRead(known);
}
let pendingOpen: any = null;

export function paint(): void {
  switch (state.view) {
    case "loading":
      return replace(root(), h("div", { class: "boot" }, h("div", { class: "spinner" }), h("p", { text: "Loading…" })));
    case "pair":
      return replace(root(), pairScreen());
    case "waiting":
      return replace(
        root(),
        h(
          "div",
          { class: "screen" },
          h("div", { class: "spinner" }),
          h("p", { text: state.message || "Waiting for your computer to approve this device…" }),
          h("p", { class: "quiet", text: "Keep this open. It approves automatically once your computer is online." }),
          h("button", { action: "start-over", text: "Start over" }),
        ),
      );
    case "app":
      paintApp();
      watchListEnd();
      if (!marks["boot:paint"]) mark("boot:paint");
      return;
    default:
      return replace(
        root(),
        h(
          "div",
          { class: "screen" },
          h("h1", { text: "Hmm." }),
          h("p", { text: state.error || "Something went wrong." }),
          h("button", { class: "primary", action: "retry", text: "Try again" }),
          h("button", { class: "danger", action: "unpair", text: "Unpair this phone" }),
        ),
      );
  }
}

// ---- the hub ----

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

function currentHubId(): string {
  return hub.hubId;
}

function failureText(e: unknown): string {
  if (e instanceof E2EError) {
    if (e.code === "no_e2e") return "Your sync server needs an update before Lumbet can connect. Update Kestiva on your computer.";
    if (e.code === "transport") return "Could not reach your sync server. Is your computer on? Try again.";
    if (isIdentityFailure(e)) return "Your sync server’s identity changed. Pair this phone again from your computer.";
    return "Pairing failed — please try again.";
  }
  if (e instanceof TypeError) return "Could not reach your sync server. Is your computer on? Try again.";
  return (e as Error)?.message || "Pairing failed.";
}

let pairing = false;
async function pairWith(code: string, pin: Uint8Array, target: string): Promise<void> {
  if (pairing) return;
  pairing = true;
  setView("waiting", { message: "Pairing this phone…" });
  const previousHub = hub.hubId;
  try {
    let answer: any;
    let kp: { priv: Uint8Array; pub: Uint8Array };
    let wasPaired = false;
    try {
      // The hub's key configuration is on its way while the key pair is
      // made; nothing is stored before the claim succeeds.
      hub.setHub(target);
      hub.pairingPin = pin;
      hub.warm();
      wasPaired = await store.paired();
      const stored = await store.getKeypair();
      kp = !wasPaired && stored ? stored : newKeyPair();
      const id = await store.deviceId();
      answer = await hub.claim({ code, deviceId: id, publicKeyHex: hex(kp.pub) });
    } catch (e) {
      hub.pairingPin = null;
      hub.setHub(previousHub);
      const reason = failureText(e);
      if (wasPaired && (await store.getPin(previousHub)) && (await store.getSnapshot()) && !hub.refreshRejected) {
        await showStored();
        toast(reason, true);
        return;
      }
      return setView("pair", { error: reason });
    }
    const newPin = hub.pairingPin || pin;
    hub.pairingPin = null;
    await store.reset();
    localStorage.removeItem("kestiva.lumbet.overrides");
    overrides = {};
    pendingIds.clear();
    localStorage.removeItem(HUB_ID_KEY);
    await store.setKeypair(kp.priv, kp.pub);
    await store.setPin(newPin, target);
    if (target) localStorage.setItem(HUB_ID_KEY, target);
    await store.setToken(answer.accessToken, typeof answer.refreshToken === "string" ? answer.refreshToken : "");
    if (typeof answer.dek === "string") {
      try {
        const dek = unb64(answer.dek);
        if (dek.length === 32) await store.setDEK(dek);
      } catch {
        // Not a key; wait for /keys/for.
      }
    }
    // The first snapshot is asked for beside the key: it is opened only
    // once the key is here, and dropped if the key is not granted yet.
    const early = new AbortController();
    const snapshot = hub.authFetch("/lumbet/snapshot", { timeoutMs: 120_000, signal: early.signal });
    snapshot.catch(() => {});
    await waitForKey({ snapshot, drop: () => early.abort() });
  } finally {
    pairing = false;
  }
}

// True once the phone holds the data key.
async function acquireDEK(): Promise<boolean> {
  if (await store.getDEK()) return true;
  const res = await hub.authFetch(`/keys/for?deviceId=${encodeURIComponent(await store.deviceId())}`);
  if (res.status === 404) return false;
  if (res.status === 401) throw Object.assign(new Error("Your session expired. Pair again."), { expired: true });
  if (!res.ok) throw new Error("Could not fetch the key.");
  const j = await res.json();
  if (typeof j?.dek === "string") {
    const dek = unb64(j.dek);
    if (dek.length !== 32) throw new Error("Bad key length from server.");
    await store.setDEK(dek);
    return true;
  }
  if (typeof j?.wrappedDek === "string") {
    const kp = await store.getKeypair();
    if (!kp) throw new Error("Could not fetch the key.");
    const dek = await openSealed(unb64(j.wrappedDek), kp);
    if (dek.length !== 32) throw new Error("Unwrapped key has the wrong length.");
    await store.setDEK(dek);
    return true;
  }
  return false;
}

let keyTimer = 0;
async function waitForKey(early?: { snapshot: Promise<Response>; drop: () => void }): Promise<void> {
  clearTimeout(keyTimer);
  try {
    if (await acquireDEK()) {
      overrides = loadOverrides();
      startKeepingCurrent();
      return refresh(true, early?.snapshot);
    }
    early?.drop();
  } catch (e) {
    early?.drop();
    if ((e as any)?.expired) return setView("pair", { notice: "Your session expired. Pair again." });
    if (pairingDead(hub, e)) return deadPairing(e);
  }
  if (state.view !== "waiting" || state.message) setView("waiting");
  keyTimer = window.setTimeout(() => void waitForKey(), 3000);
}

function deadPairing(e: unknown): void {
  let notice = "This hub was reset — pair again.";
  if (hub.legacy || (e instanceof E2EError && e.code === "no_pin")) {
    notice = "Lumbet now encrypts everything between this phone and your sync server. Scan the QR code in Kestiva on your computer (Settings → Lumbet) once to turn it on.";
  } else if (isIdentityFailure(e)) {
    notice = "Your sync server’s identity changed. Pair this phone again from your computer.";
  }
  setView("pair", { notice });
}

// ---- the snapshot ----

// `asked`: a full fetch already on its way (the first one after a pairing).
type Fetched = { unchanged?: boolean; snapshot?: any; updatedAt?: number } | null;
async function fetchSnapshot(since: number, asked?: Promise<Response>): Promise<Fetched> {
  const dek = await store.getDEK();
  if (!dek) throw new Error("No key on this device yet.");
  const res = await ((!since && asked) || hub.authFetch("/lumbet/snapshot" + (since ? `?since=${since}` : ""), { timeoutMs: since ? 60_000 : 120_000 }));
  if (res.status === 304) return { unchanged: true };
  if (res.status === 204) return null;
  if (!res.ok) throw Object.assign(new Error("Could not fetch the snapshot."), { status: res.status });
  const j = await res.json();
  let snapshot: any;
  try {
    snapshot = await openJSON(dek, String(j.blob || ""));
  } catch {
    throw Object.assign(new Error("This hub was reset — pair again."), { rekey: true });
  }
  const updatedAt = Number(j.updatedAt) || Number(snapshot?.generatedAt) || Date.now();
  await store.setSnapshot({ snapshot, updatedAt });
  return { snapshot, updatedAt };
}

function adopt(snapshot: any, updatedAt: number): void {
  reconcileOverrides(snapshot);
  applyOverrides(snapshot);
  keepScrolledRows(snapshot);
  state.snapshot = snapshot;
  state.updatedAt = updatedAt;
  const groups: any[] = Array.isArray(snapshot?.groups) ? snapshot.groups : [];
  if (!groups.some((g) => g?.id === state.group)) state.group = groups[0]?.id ?? 0;
  applyOverrides(snapshot);
  mods.calendar?.settleCalendarSwitches(snapshot);
  announceNewMail();
  mods.edition?.editionAfterSnapshot();
  mods.edition?.receiptsAfterSnapshot();
  aheadAfterSnapshot();
}

async function showStored(): Promise<boolean> {
  const kept = await store.getSnapshot().catch(() => null);
  if (!kept?.snapshot) return false;
  adopt(kept.snapshot, Number(kept.updatedAt) || 0);
  setView("app", { online: false });
  return true;
}

let refreshing: Promise<void> | null = null;
// `pre`: the answer already in hand (a rebuild the user asked for).
function refresh(force = false, asked?: Promise<Response>, pre?: Fetched): Promise<void> {
  if (!refreshing) {
    refreshing = doRefresh(force, asked, pre).finally(() => {
      refreshing = null;
    });
  }
  return refreshing;
}

async function doRefresh(force: boolean, asked?: Promise<Response>, pre?: Fetched): Promise<void> {
  const onScreen = state.view === "app" && state.snapshot;
  try {
    const got = pre !== undefined ? pre : await fetchSnapshot(onScreen && !force ? state.updatedAt : 0, asked);
    if (got?.unchanged || (got && got.updatedAt === state.updatedAt && onScreen)) {
      if (!state.online) setView("app", { online: true });
      return;
    }
    if (got?.snapshot) {
      adopt(got.snapshot, got.updatedAt || 0);
      return setView("app", { online: true });
    }
    if (onScreen) return;
    if (!(await showStored())) setView("waiting", { message: "Waiting for your computer to send its first update…" });
  } catch (e) {
    if (pairingDead(hub, e)) return deadPairing(e);
    if (e instanceof E2EError && e.code === "no_e2e") {
      return setView("error", { error: "Your sync server needs an update before Lumbet can connect. Update Kestiva on your computer." });
    }
    if (e instanceof E2EError && e.code === "config_expired") {
      const text = "Lumbet cannot check your sync server because this phone’s clock is wrong. Set the date and time to automatic, then try again.";
      if (onScreen) {
        state.online = false;
        paint();
        return toast(text, true, 6000);
      }
      return setView("error", { error: text });
    }
    if (onScreen) {
      if (state.online) {
        state.online = false;
        paint();
      }
      return;
    }
    if (!(await showStored())) setView("error", { error: (e as Error)?.message || "Could not reach your computer." });
  }
}


// ---- local-first mail actions and the outbox ----

const OVERRIDES_KEY = "kestiva.lumbet.overrides";
const SETTLE_MS = 2 * 60_000;
const MAX_AGE_MS = 6 * 3600_000;
const MAX_TRIES = 3;

interface Override {
  read?: boolean;
  gone?: boolean;
  thread?: string;
  at: number;
}
interface OutboxOp {
  emailId: string;
  action: "read" | "unread" | "trash";
  at: number;
  account?: string;
  messageId?: string;
  tries: number;
}

function loadOverrides(): Record<string, Override> {
  try {
    const o = JSON.parse(localStorage.getItem(OVERRIDES_KEY) || "{}");
    return o && typeof o === "object" ? o : {};
  } catch {
    return {};
  }
}
let overrides: Record<string, Override> = {};
const saveOverrides = () => localStorage.setItem(OVERRIDES_KEY, JSON.stringify(overrides));
const pendingIds = new Set<string>();
const inFlight = new Map<string, number>();
const isPending = (id: string) => pendingIds.has(id) || (inFlight.get(id) || 0) > 0;

export function allRows(snapshot: any): any[] {
  const out: any[] = [];
  for (const g of Array.isArray(snapshot?.groups) ? snapshot.groups : []) {
    for (const t of Array.isArray(g?.tabs) ? g.tabs : []) if (Array.isArray(t?.items)) out.push(...t.items);
    if (Array.isArray(g?.unread?.items)) out.push(...g.unread.items);
  }
  return out;
}

// Drops the marks that a freshly adopted snapshot settles. "Seen" is what
// the snapshot says before any local change; the phone's clock is never
// compared with the hub's.
function reconcileOverrides(snapshot: any): void {
  const now = Date.now();
  const rows = allRows(snapshot);
  let changed = false;
  for (const [id, o] of Object.entries(overrides)) {
    if (isPending(id)) continue;
    const mine = rows.filter((r) => String(r?.id) === id && !r?.bundle);
    const agrees = o.gone ? !rows.some((r) => String(r?.id) === id) : mine.length > 0 && mine.every((r) => Boolean(r.read) === o.read);
    if (now - o.at > MAX_AGE_MS || agrees || now - o.at > SETTLE_MS) {
      delete overrides[id];
      changed = true;
    }
  }
  if (changed) saveOverrides();
}

function applyOverrides(snapshot: any): void {
  const lists: any[][] = [];
  for (const g of Array.isArray(snapshot?.groups) ? snapshot.groups : []) {
    for (const t of Array.isArray(g?.tabs) ? g.tabs : []) if (Array.isArray(t?.items)) lists.push(t.items);
    if (Array.isArray(g?.unread?.items)) lists.push(g.unread.items);
  }
  if (snapshot === state.snapshot) lists.push(...sessionLists());
  for (const list of lists) applyOverridesTo(list);
}

function applyOverridesTo(list: any[]): void {
  for (let i = list.length - 1; i >= 0; i--) {
    const r = list[i];
    const id = String(r?.id);
    const o = overrides[id];
    if (o?.gone && !r?.bundle && !(screen.page?.kind === "folder" && list === screen.page.rows)) {
      list.splice(i, 1);
      continue;
    }
    for (const [oid, ov] of Object.entries(overrides)) {
      if (ov.read === undefined || r?.bundle) continue;
      if (oid === id || (ov.thread && r?.threadId && ov.thread === String(r.threadId))) r.read = ov.read;
    }
  }
}

export function setReadLocally(id: string, read: boolean, thread: string): void {
  overrides[id] = { read, thread: thread || undefined, at: Date.now() };
  saveOverrides();
  applyOverrides(state.snapshot);
}

export function triageFailure(err: unknown): "retry" | "refused" | "final" {
  if (!err) return "retry";
  if (err instanceof Refusal) return "refused";
  if (pairingDead(hub, err)) return "final";
  if (err instanceof E2EError) return err.code === "transport" ? "retry" : "final";
  const status = (err as any)?.status;
  if (typeof status !== "number" || status === 0) return (err as any)?.final ? "final" : "retry";
  if (status >= 500 || [401, 408, 425, 429].includes(status)) return "retry";
  return "final";
}

async function deliver(op: OutboxOp): Promise<void> {
  if (Number(state.snapshot?.v) >= 2) {
    await hub.runCommand({ type: "triage", emailId: op.emailId, action: op.action });
    return;
  }
  if (!op.account || !op.messageId) {
    throw Object.assign(new Error("Update your sync server to do that from your phone."), { final: true });
  }
  const body =
    op.action === "trash"
      ? { account: op.account, kind: "move", folderType: "trash", rfcMessageId: op.messageId }
      : { account: op.account, kind: "flag", flag: "read", value: op.action === "read", rfcMessageId: op.messageId };
  const res = await hub.authFetch("/mail/triage", { method: "POST", body: JSON.stringify(body) });
  if (!res.ok) throw new HTTPError((await res.text().catch(() => "")) || "That did not work", res.status);
}

let outboxChain: Promise<unknown> = Promise.resolve();
function editOutbox(edit: (list: OutboxOp[]) => OutboxOp[] | null): Promise<OutboxOp[]> {
  const next = outboxChain.then(async () => {
    const list = (await store.getOutbox()) as OutboxOp[];
    const changed = edit(list.slice());
    if (changed) await store.setOutbox(changed);
    return changed || list;
  });
  outboxChain = next.catch(() => {});
  return next;
}

function restartClock(id: string): void {
  const o = overrides[id];
  if (o) {
    o.at = Date.now();
    saveOverrides();
  }
}

async function sendTriage(row: any, action: OutboxOp["action"], queueRefusals: boolean): Promise<"sent" | "queued"> {
  const id = String(row.id);
  const op: OutboxOp = { emailId: id, action, at: Date.now(), tries: 0 };
  if (row.cloud && row.account && row.messageId) {
    op.account = String(row.account);
    op.messageId = String(row.messageId);
  }
  inFlight.set(id, (inFlight.get(id) || 0) + 1);
  try {
    await deliver(op);
    restartClock(id);
    return "sent";
  } catch (e) {
    const kind = triageFailure(e);
    if (kind === "retry" || (kind === "refused" && queueRefusals)) {
      if (kind === "refused") op.tries++;
      pendingIds.add(id);
      await editOutbox((list) => [...list, op]);
      return "queued";
    }
    throw e;
  } finally {
    inFlight.set(id, (inFlight.get(id) || 1) - 1);
  }
}

let flushing: Promise<void> | null = null;
function flushOutbox(): Promise<void> {
  if (flushing) return flushing;
  if (navigator.onLine === false) return Promise.resolve();
  flushing = doFlush().finally(() => {
    flushing = null;
  });
  return flushing;
}

async function doFlush(): Promise<void> {
  for (;;) {
    const list = await editOutbox(() => null);
    const op = list[0];
    if (!op) return;
    let drop = false;
    try {
      await deliver(op);
      restartClock(op.emailId);
    } catch (e) {
      const kind = triageFailure(e);
      if (kind === "final" || Date.now() - op.at > MAX_AGE_MS) drop = true;
      else if (kind === "refused" && op.tries + 1 >= MAX_TRIES) drop = true;
      else {
        if (kind === "refused") await editOutbox((l) => (l[0] && l[0].emailId === op.emailId && l[0].at === op.at ? [{ ...l[0], tries: l[0].tries + 1 }, ...l.slice(1)] : null));
        return;
      }
      if (drop) {
        delete overrides[op.emailId];
        saveOverrides();
      }
    }
    const rest = await editOutbox((l) => (l[0] && l[0].emailId === op.emailId && l[0].at === op.at ? l.slice(1) : null));
    if (!rest.some((o) => o.emailId === op.emailId)) pendingIds.delete(op.emailId);
    if (drop) paint();
  }
}

// Opening a mail reads it: silently, with refusals queued.
function markOpenedRead(row: any): void {
  if (row.read) return;
  setReadLocally(String(row.id), true, String(row.threadId || ""));
  patchRowRead(String(row.id), true);
  void sendTriage(row, "read", true).catch(() => {});
}

// Per opened mail, for the speed overlay: the marks and the flicker
// counters (reader mounts, frame loads, frame height changes, shifts) of
// the last 10 opens. Numbers in memory only.
interface OpenMarks {
  id: string;
  marks: Record<string, number>;
  flicker: { mounts: number; loads: number; heights: number; shifts: number };
}
export const opens: OpenMarks[] = [];
(globalThis as any).__lumbetOpens = opens;
// Every open starts its own record (a tap on a row, a notice, a link, a
// search hit or an edition's entry alike), tied to the row object the
// reader shows: a late answer, frame or slide of an earlier open, or of
// another message of the conversation, finds no record to write into.
let currentOpen: OpenMarks | null = null;
let currentOpenRow: any = null;
function startOpen(row: any): OpenMarks {
  currentOpen = { id: String(row.id), marks: { tap: performance.now() }, flicker: { mounts: 0, loads: 0, heights: 0, shifts: 0 } };
  currentOpenRow = row;
  opens.push(currentOpen);
  if (opens.length > 10) opens.shift();
  return currentOpen;
}
// The record of the open whose reader shows `row` as its tapped message.
function readerOpen(row: any = state.reader): OpenMarks | null {
  return row && row === state.reader && row === currentOpenRow ? currentOpen : null;
}
function openMark(name: string, row: any = state.reader): void {
  const open = readerOpen(row);
  if (open && open.marks[name] === undefined) open.marks[name] = performance.now();
}

// A shift is a line the user reads moving on screen because something
// arrived after it was drawn: the reader's header lines, the lines above
// the mail and the mail itself. What stands below the mail moves with the
// mail's own height, which the height counter already counts, and a move
// that follows the user's own touch or key in the reader is theirs (the
// browser's own recent-input flag would also hide the moves right after
// the tap that opened the mail, so the reader keeps its own). The browser
// measures the moves for its own purposes anyway; where it does
// not report them (WebKit), the counter stays 0.
let readerInputAt = -Infinity;
let shiftWatch: PerformanceObserver | null = null;
function noteReaderInput(): void {
  readerInputAt = performance.now();
}
function readLine(node: Node | null | undefined): boolean {
  const reader = readerEl;
  const body = reader?.querySelector(":scope > .body");
  if (!node || !reader || !body || node === reader || !reader.contains(node)) return false;
  const mail = body.querySelector(":scope > iframe.mail, :scope > .plain, :scope > .snippet") ?? body;
  return node === mail || mail.contains(node) || Boolean(node.compareDocumentPosition(mail) & Node.DOCUMENT_POSITION_FOLLOWING);
}
function watchShifts(): void {
  if (shiftWatch || typeof PerformanceObserver !== "function" || !PerformanceObserver.supportedEntryTypes?.includes("layout-shift")) return;
  shiftWatch = new PerformanceObserver((list) => {
    const open = readerOpen();
    if (!open) return;
    for (const e of list.getEntries() as any[]) {
      if (e.startTime < open.marks.tap || e.startTime - readerInputAt < 500) continue;
      if ((e.sources || []).some((s: any) => readLine(s.node))) open.flicker.shifts++;
    }
  });
  shiftWatch.observe({ type: "layout-shift" });
}

function openRow(id: string): void {
  const row = rowsOnScreen().find((r) => String(r?.id) === id && !r?.bundle);
  if (!row) return;
  openReader({ ...row });
  markOpenedRead(row);
  aheadAroundOpen(id);
}

// ---- read, unread and delete from the reader ----

async function triageRow(row: any, action: "read" | "unread"): Promise<void> {
  const id = String(row.id);
  const before = Boolean(row.read);
  setReadLocally(id, action === "read", String(row.threadId || ""));
  paint();
  try {
    const how = await sendTriage(row, action, false);
    const base = action === "read" ? "Marked read" : "Marked unread";
    toast(how === "queued" ? base + " — will sync when your sync server answers" : base);
  } catch (e) {
    delete overrides[id];
    saveOverrides();
    for (const r of allRows(state.snapshot)) if (String(r?.id) === id) r.read = before;
    paint();
    toast((e as Error)?.message || "That did not work", true);
  }
}

interface Grace {
  row: any;
  places: { list: any[]; index: number; row: any }[];
  timer: number;
}
const graces = new Map<string, Grace>();

// No hub has an "untrash": the delete waits out its Undo window first.
function trashRow(row: any): void {
  const id = String(row.id);
  if (graces.has(id)) return;
  const places = hideRow(row);
  const grace: Grace = { row, places, timer: 0 };
  graces.set(id, grace);
  grace.timer = window.setTimeout(() => void deliverTrash(id), (globalThis as any).__lumbetUndoMs ?? UNDO_MS);
  paint();
  toast("Moved to Trash", false, UNDO_MS, "undo-trash:" + id);
}

// ---- the mail info and the sender's decisions ----

const INFO_MS = 10 * 60_000;
export const infos = new Map<string, { at: number; ts: number; info: any }>();
export const phoneZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone || "";

async function loadInfo(row: any): Promise<void> {
  const id = String(row.id);
  const kept = infos.get(id);
  let info = kept && Date.now() - kept.at < INFO_MS && kept.ts === Number(row.ts) ? kept.info : null;
  if (!info) {
    const caps: string[] = Array.isArray(state.snapshot?.caps) ? state.snapshot.caps : [];
    try {
      if (Number(state.snapshot?.v) >= 2 && caps.includes("open")) {
        const r = await hub.runCommand({ type: "open", groupId: state.group, emailId: id, timeZone: phoneZone() });
        info = r?.info && r.info.ok !== false ? r.info : null;
      } else {
        info = await hub.runCommand({ type: "mail_info", groupId: state.group, emailId: id, timeZone: phoneZone() });
      }
    } catch (e) {
      if (pairingDead(hub, e)) return deadPairing(e);
      return;
    }
    if (!info) return;
    infos.set(id, { at: Date.now(), ts: Number(row.ts), info });
  }
  if (state.reader !== row) return;
  showInfo(row, info);
  openMark("info:applied", row);
}

// The sender card, then the lines the actions module draws from the info.
function showInfo(row: any, info: any): void {
  // "Remind me" waits for the mail info, which says where the mail is.
  readerEl?.querySelector<HTMLElement>(".bar .remind")?.removeAttribute("hidden");
  showSenderCard(row, info);
  withMod("actions", (m) => m.showInfoLines(row, info));
}

function senderName(row: any, info: any): string {
  return decodeEntities(String(row.sender || "")) || String(info?.sender?.email || "") || "This sender";
}

function showSenderCard(row: any, info: any): void {
  if (!readerEl) return;
  readerEl.querySelector(".sender-card, .sender-slot")?.remove();
  const decision = String(info?.sender?.decision || "");
  const card = h(
    "div",
    { class: "sender-card" },
    decision === "vip" ? h("button", { action: "sender:allow", text: "Remove from VIP" }) : h("button", { action: "sender:vip", text: "Make VIP" }),
    decision === "feed" ? null : h("button", { action: "sender:feed", text: "Move sender to Feed" }),
    decision === "block" ? null : h("button", { class: "danger", action: "sender:block", text: "Block sender" }),
  );
  readerEl.querySelector(".from")?.after(card);
}

export async function senderDecision(decision: string): Promise<void> {
  const row = state.reader;
  if (!row) return;
  const info = infos.get(String(row.id))?.info;
  const who = senderName(row, info);
  if (decision === "block") {
    const yes = await confirmBox(`Block ${who}?`, "Mail from this sender goes to Blocked on all your devices. You can unblock the sender in Kestiva on your computer.", "Block", true);
    if (!yes) return;
  }
  let answer: any;
  try {
    answer = await hub.runCommand({ type: "sender", emailId: String(row.id), decision });
  } catch (e) {
    return toast(e instanceof Refusal ? e.message : "Kestiva cannot save that.", true);
  }
  infos.delete(String(row.id));
  const prior = String(answer?.prior || "") || "none";
  let hidden: Grace | null = null;
  if (decision === "block" || decision === "feed") {
    if (state.reader === row) closeReader();
    hidden = { row, places: hideRow(row), timer: 0 };
    paint();
  } else if (readerEl) {
    showInfo(row, { ...info, sender: { ...(info?.sender || {}), decision: decision === "allow" ? "allow" : decision } });
  }
  const text = { vip: `${who} is now a VIP`, allow: `${who} is no longer a VIP`, feed: `${who} now goes to Feed`, block: `${who} is blocked` }[decision] || "Saved";
  const undoId = hex(randomBytes(6));
  senderUndos.set(undoId, { row, prior, hidden });
  toast(text, false, 5000, "undo-sender:" + undoId);
}
const senderUndos = new Map<string, { row: any; prior: string; hidden: Grace | null }>();

async function undoSender(id: string): Promise<void> {
  const u = senderUndos.get(id);
  if (!u) return;
  senderUndos.delete(id);
  document.querySelector(".toast")?.remove();
  try {
    await hub.runCommand({ type: "sender", emailId: String(u.row.id), decision: u.prior });
  } catch (e) {
    return toast(e instanceof Refusal ? e.message : "Kestiva cannot undo that.", true);
  }
  infos.delete(String(u.row.id));
  if (u.hidden) {
    delete overrides[String(u.row.id)];
    saveOverrides();
    putBack(u.hidden);
    paint();
  }
  toast("Undone");
}

// Folds a row away under a gone mark; the places let it come back.
export function hideRow(row: any): Grace["places"] {
  const id = String(row.id);
  const places: Grace["places"] = [];
  for (const g of Array.isArray(state.snapshot?.groups) ? state.snapshot.groups : []) {
    const lists = [...(Array.isArray(g?.tabs) ? g.tabs.map((t: any) => t?.items) : []), g?.unread?.items].filter(Array.isArray);
    for (const list of lists) {
      const index = list.findIndex((r: any) => String(r?.id) === id);
      if (index >= 0) places.push({ list, index, row: list[index] });
    }
  }
  for (const list of sessionLists()) {
    const index = list.findIndex((r: any) => String(r?.id) === id);
    if (index >= 0) places.push({ list, index, row: list[index] });
  }
  overrides[id] = { gone: true, thread: String(row.threadId || "") || undefined, at: Date.now() };
  saveOverrides();
  applyOverrides(state.snapshot);
  return places;
}

// "Remind me": the mail leaves the lists until the hub wakes it.
async function snoozeRow(row: any, presetId: string): Promise<void> {
  const now = new Date();
  const preset = snoozePresets(now).find((p) => p.id === presetId);
  if (!preset) return;
  const id = String(row.id);
  const g: Grace = { row, places: hideRow(row), timer: 0 };
  paint();
  const back = () => {
    delete overrides[id];
    saveOverrides();
    putBack(g);
    paint();
  };
  try {
    await hub.runCommand({ type: "snooze", emailId: id, until: utcText(preset.at) });
    snoozed.set(id, g);
    toast(`Reminder set for ${snoozeLabel(preset.at, now)}`, false, 5000, "undo-snooze:" + id);
  } catch (e) {
    back();
    void refresh(true);
    toast(e instanceof Refusal ? e.message : "Kestiva cannot set a reminder for this message.", true);
  }
}
const snoozed = new Map<string, Grace>();

async function unsnooze(id: string): Promise<void> {
  const g = snoozed.get(id);
  if (!g) return;
  snoozed.delete(id);
  document.querySelector(".toast")?.remove();
  try {
    await hub.runCommand({ type: "unsnooze", emailId: id });
    delete overrides[id];
    saveOverrides();
    putBack(g);
    paint();
    void refresh(true);
    toast("The message is back in your inbox");
  } catch (e) {
    snoozed.set(id, g);
    toast(e instanceof Refusal ? e.message : "Kestiva cannot cancel the reminder.", true);
  }
}

function snoozeSheet(): HTMLElement {
  const now = new Date();
  return h(
    "div",
    { class: "dialog snooze", role: "dialog" },
    h(
      "div",
      { class: "box" },
      h("h2", { text: "Remind me" }),
      snoozePresets(now).map((p) =>
        h("button", { class: "preset", action: "snooze:" + p.id }, h("span", { text: p.label }), h("span", { class: "quiet", text: " " + snoozeLabel(p.at, now) })),
      ),
      h("button", { action: "close-snooze", text: "Cancel" }),
    ),
  );
}

function putBack(g: Grace): void {
  for (const p of g.places.slice().reverse()) if (!p.list.some((r) => String(r?.id) === String(p.row?.id))) p.list.splice(p.index, 0, p.row);
}

function undoTrash(id: string): void {
  const g = graces.get(id);
  if (!g) return;
  clearTimeout(g.timer);
  graces.delete(id);
  delete overrides[id];
  saveOverrides();
  putBack(g);
  document.querySelector(".toast")?.remove();
  paint();
}

async function deliverTrash(id: string): Promise<void> {
  const g = graces.get(id);
  if (!g) return;
  graces.delete(id);
  clearTimeout(g.timer);
  void store.mailDel("t:" + id);
  try {
    const how = await sendTriage(g.row, "trash", false);
    if (how === "queued") toast("Moved to Trash — will sync when your sync server answers");
  } catch (e) {
    delete overrides[id];
    saveOverrides();
    putBack(g);
    paint();
    toast((e as Error)?.message || "That did not work", true);
  }
}

// A phone in the background may never run the timers: deletes waiting out
// their window go to the outbox at once, and the outbox is sent.
async function trashNow(): Promise<void> {
  const waiting = Array.from(graces.values());
  if (!waiting.length) return;
  for (const g of waiting) {
    clearTimeout(g.timer);
    graces.delete(String(g.row.id));
    const op: OutboxOp = { emailId: String(g.row.id), action: "trash", at: Date.now(), tries: 0 };
    if (g.row.cloud && g.row.account && g.row.messageId) {
      op.account = String(g.row.account);
      op.messageId = String(g.row.messageId);
    }
    pendingIds.add(op.emailId);
    await editOutbox((list) => [...list, op]);
  }
  void flushOutbox();
}

// ---- the reader: bodies, the mail frame, images through the hub ----

interface Body {
  body: string;
  html: string;
  ip: any;
  dl?: any[];
  // The message's own parts by Content-ID, for its "cid:" images.
  inl?: { cid: string; part: string; mimeType: string }[];
}
export const bodies = new Map<string, Body>();
const BODY_LIMIT = 40;
const BODY_BYTES = 12 * 1024 * 1024;
const bodySize = (b: Body) => 2 * (b.body.length + b.html.length) + 256;
// The most recently used bodies, the newest always kept.
function keepBody(id: string, b: Body): void {
  bodies.delete(id);
  bodies.set(id, b);
  let bytes = 0;
  for (const x of bodies.values()) bytes += bodySize(x);
  while (bodies.size > 1 && (bodies.size > BODY_LIMIT || bytes > BODY_BYTES)) {
    const oldest = bodies.keys().next().value as string;
    bytes -= bodySize(bodies.get(oldest)!);
    bodies.delete(oldest);
  }
}
// A body as the mail cache holds it, or null.
function cachedBody(v: any): Body | null {
  if (!v || typeof v !== "object") return null;
  // A body kept before its inline parts were is told by a missing "inl".
  return { body: String(v.body || ""), html: String(v.html || ""), ip: v.ip || null, dl: Array.isArray(v.dl) ? v.dl : [], inl: Array.isArray(v.inl) ? v.inl : undefined };
}
// The cached body of a mail into memory; true when the cache held it.
async function warmBody(id: string): Promise<boolean> {
  const b = cachedBody(await store.mailGet("b:" + id).catch(() => null));
  if (b && !bodies.has(id)) keepBody(id, b);
  return Boolean(b);
}
let imagePrivacyOff = false;
export let readerURLs: string[] = [];

export function onHub(row: any): boolean {
  return Boolean(row?.account && row?.messageId);
}

// The reader's deadlines, in one place so a test can shorten them all.
const readerMs = (ms: number) => ms * ((globalThis as any).__lumbetReaderScale ?? 1);
const BODY_ASK_MS = 48_000; // above the hub's own 45 s for the provider
const AHEAD_ASK_MS = 60_000;
const OPEN_MS = 52_000;
const READ_COMMAND_MS = 120_000;
const SHARE_MS = 10_000;
const STALE_MS = 3000;

// At most `size` jobs at a time. A slot held past `giveUpMs` is given up:
// its job goes on, but a request the phone left hanging in the background no
// longer holds back the ones behind it.
class Gate {
  private held = new Set<{ at: number; free: () => void }>();
  private waiting: (() => void)[] = [];
  constructor(
    private size: number,
    private giveUpMs = 0,
  ) {}
  async take(): Promise<() => void> {
    while (this.held.size >= this.size) await new Promise<void>((r) => this.waiting.push(r));
    let timer = 0;
    const slot = {
      at: Date.now(),
      free: () => {
        if (!this.held.delete(slot)) return;
        clearTimeout(timer);
        this.waiting.shift()?.();
      },
    };
    this.held.add(slot);
    if (this.giveUpMs) timer = window.setTimeout(slot.free, readerMs(this.giveUpMs));
    return slot.free;
  }
  async run<T>(job: () => Promise<T>): Promise<T> {
    const free = await this.take();
    try {
      return await job();
    } finally {
      free();
    }
  }
  // Back from the background: slots taken more than ms ago are given up.
  dropOlderThan(ms: number): void {
    const now = Date.now();
    for (const slot of [...this.held]) if (now - slot.at > ms) slot.free();
  }
}
// Bodies the user opens, fetch-aheads and images each have their own gate,
// so a fetch-ahead never takes a slot an open needs.
const openGate = new Gate(4, 50_000);
const aheadGate = new Gate(2, 62_000);
const imageGate = new Gate(4);

// A body read from the hub on its way, shared while younger than 10 s.
const bodyFlights = new Map<string, { at: number; job: Promise<Body> }>();
function sharedBody(id: string): Promise<Body> | null {
  const f = bodyFlights.get(id);
  return f && Date.now() - f.at < readerMs(SHARE_MS) ? f.job : null;
}

// Memory, a read already on its way, then the mail cache and the hub: a
// cache that answers within 45 ms decides; a slower one races the hub. A
// forced read (Try again) skips memory and cache and never shares.
async function readBody(row: any, { ahead = false, force = false } = {}): Promise<Body> {
  const id = String(row.id);
  if (!force) {
    const have = bodies.get(id) || sharedBody(id);
    if (have) return have;
  }
  const fromHub = (): Promise<Body> => {
    const again = force ? null : sharedBody(id);
    if (again) return again;
    const job = readHubBody(row, ahead);
    bodyFlights.set(id, { at: Date.now(), job });
    const done = () => bodyFlights.get(id)?.job === job && bodyFlights.delete(id);
    job.then(done, done);
    return job;
  };
  if (force) return fromHub();
  const cache = store.mailGet("b:" + id).then(cachedBody, () => null);
  const slow = Symbol();
  const early = await Promise.race([cache, new Promise<symbol>((r) => setTimeout(() => r(slow), 45))]);
  if (early !== slow) {
    const b = early as Body | null;
    if (!b) return fromHub();
    if (!bodies.has(id)) keepBody(id, b);
    return b;
  }
  return new Promise<Body>((resolve, reject) => {
    let settled = false;
    let cacheDone = false;
    let hubFailure: { e: unknown } | null = null;
    const give = (b: Body) => {
      if (!settled) (settled = true), resolve(b);
    };
    const fail = () => {
      if (!settled && hubFailure) (settled = true), reject(hubFailure.e);
    };
    void cache.then((b) => {
      cacheDone = true;
      if (!b) return fail();
      if (!bodies.has(id)) keepBody(id, b);
      give(b);
    });
    fromHub().then(give, (e) => {
      hubFailure = { e };
      // A cache that has not answered 1 s after the hub failed counts as absent.
      if (cacheDone) fail();
      else setTimeout(fail, 1000);
    });
  });
}

async function readHubBody(row: any, ahead: boolean): Promise<Body> {
  const id = String(row.id);
  let b: Body;
  if (onHub(row)) {
    const ask = () =>
      hub.authFetch(`/mail/body?messageId=${encodeURIComponent(row.messageId)}${ahead ? "&prefetch=1" : ""}`, {
        headers: { "X-Kestiva-Account": String(row.account) },
        timeoutMs: readerMs(ahead ? AHEAD_ASK_MS : BODY_ASK_MS),
      });
    // A fetch-ahead holds its own gate's slot already.
    const res = ahead ? await ask() : await openGate.run(ask);
    if (res.status === 503 && ahead) {
      ahead_.pausedUntil = Date.now() + 20_000;
      throw new Error("busy");
    }
    if (res.status === 404) throw new Error("This message is not on the server yet.");
    if (!res.ok) throw new Error("Could not load the message.");
    const j = await res.json();
    const plain = String(j.bodyPlain || "").trim();
    const html = String(j.bodyHtml || "");
    b = {
      body: plain || (html ? "" : "This message has no readable text."),
      html,
      ip: { images: (j.images || []).slice(0, 500), trackers: j.trackers || [], privacy: j.privacy || null, remoteImages: j.remoteImages || null, trackersAllowed: Boolean(j.trackersAllowed) },
      dl: Array.isArray(j.driveLinks) ? j.driveLinks.slice(0, 20) : [],
      inl: (Array.isArray(j.inline) ? j.inline : [])
        .filter((p: any) => p && typeof p.cid === "string" && p.part)
        .map((p: any) => ({ cid: String(p.cid), part: String(p.part), mimeType: String(p.mimeType || "") })),
    };
    followGlobalImages(j.remoteImages);
  } else {
    const r = await withDeadline(hub.runCommand({ type: "read", groupId: state.group, emailId: String(row.id) }), readerMs(READ_COMMAND_MS));
    b = { body: String(r.body || "").trim(), html: String(r.html || ""), ip: null };
    fillHeader(row, r);
  }
  keepBody(id, b);
  void store.mailPut("b:" + id, b);
  return b;
}

// The desktop's answer names the sender, date and subject a row lacked.
function fillHeader(row: any, r: any): void {
  if (state.reader !== row || !readerEl) return;
  const subject = readerEl.querySelector(".subject");
  if (subject && !subject.textContent && r?.subject) subject.textContent = decodeEntities(String(r.subject));
  const from = readerEl.querySelector(".from");
  if (from && !row.sender && r?.from) from.textContent = decodeEntities(String(r.from)) + (Number(r?.date) > 0 ? " · " + timeText(Number(r.date)) : "");
}

// One body on screen and where its attempts stand. A newer attempt (Try
// again, the return from the background) supersedes an older one, whose
// late answer is still drawn when nothing was drawn yet.
interface BodyView {
  row: any;
  box: HTMLElement;
  status: HTMLElement;
  state: "pending" | "loading" | "ready" | "error";
  since: number;
  attempt: number;
}
// The open reader's bodies, by email id.
const bodyBoxes = new Map<string, BodyView>();

function bodyView(row: any, box: HTMLElement, status: HTMLElement): BodyView {
  const view: BodyView = { row, box, status, state: "pending", since: Date.now(), attempt: 0 };
  bodyBoxes.set(String(row.id), view);
  return view;
}
const liveView = (v: BodyView) => bodyBoxes.get(String(v.row.id)) === v && v.box.isConnected;
function setBodyState(v: BodyView, st: BodyView["state"]): void {
  v.state = st;
  v.box.dataset.body = st;
  v.box.dataset.attempt = String(v.attempt);
}

function bodyFailureText(e: unknown): string {
  const text = (e as Error)?.message || "";
  if (e instanceof Refusal || text === "This message is not on the server yet.") return text;
  return "Could not load the message.";
}

// In memory: drawn at once. Otherwise pending (nothing drawn, so a body from
// the cache never flashes a spinner), loading after 160 ms; within the whole
// open's deadline the body shows or "Try again" does.
function ensureBody(v: BodyView, force = false): void {
  const have = force ? null : bodies.get(String(v.row.id));
  if (have) return drawBody(v, have);
  const attempt = ++v.attempt;
  v.since = Date.now();
  setBodyState(v, "pending");
  v.status.textContent = "";
  const slow = window.setTimeout(() => {
    if (v.attempt !== attempt || v.state !== "pending" || !liveView(v)) return;
    setBodyState(v, "loading");
    v.status.textContent = "Fetching the message…";
  }, 160);
  withDeadline(readBody(v.row, { force }), readerMs(onHub(v.row) ? OPEN_MS : READ_COMMAND_MS)).then(
    (b) => {
      clearTimeout(slow);
      if (v.state !== "ready" && liveView(v)) drawBody(v, b);
    },
    (e) => {
      clearTimeout(slow);
      if (v.attempt !== attempt || v.state === "ready" || !liveView(v)) return;
      if (pairingDead(hub, e)) return deadPairing(e);
      setBodyState(v, "error");
      replace(v.status, bodyFailureText(e), " ", h("button", { class: "body-retry", action: "body-retry:" + String(v.row.id), text: "Try again" }));
    },
  );
}
function drawBody(v: BodyView, b: Body): void {
  setBodyState(v, "ready");
  v.status.textContent = "";
  showBody(v.row, b, v.box, v.status);
}
function retryBody(id: string): void {
  const v = bodyBoxes.get(id);
  if (v && v.state === "error") ensureBody(v, true);
}

// Back from the background: what a frozen page left hanging is given up,
// and the open mail's bodies still waiting after 3 s are asked again once.
function readerBackFromBackground(): void {
  const stale = readerMs(STALE_MS);
  const now = Date.now();
  for (const g of [openGate, aheadGate, imageGate]) g.dropOlderThan(stale);
  for (const [id, f] of bodyFlights) if (now - f.at > stale) bodyFlights.delete(id);
  for (const [key, f] of imageFlights) if (now - f.at > stale) imageFlights.delete(key);
  for (const v of [...bodyBoxes.values()]) {
    if ((v.state === "pending" || v.state === "loading") && now - v.since > stale && liveView(v)) ensureBody(v);
  }
}
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") readerBackFromBackground();
});
// Online again: body reads that left before the connection dropped may
// never answer.
window.addEventListener("online", () => {
  if (document.visibilityState === "visible") readerBackFromBackground();
});

// A mail tagged "Needs reply" offers "No reply needed" in the reader too.
function readerAsksReply(row: any): boolean {
  if (!hasCap("dismissask")) return false;
  const ask = rowAsk(row);
  return Boolean(ask) && String(ask.group) === "reply";
}

function openReader(row: any): void {
  endWarmup();
  const open = startOpen(row);
  watchShifts();
  rememberAbove();
  stopConversation();
  bodyBoxes.clear();
  attachTargets.clear();
  readerURLs.forEach((u) => URL.revokeObjectURL(u));
  readerURLs = [];
  state.reader = row;
  const status = h("p", { class: "quiet status" });
  const bodyBox = h("div", { class: "body" });
  readerEl = h(
    "section",
    { class: "reader sheet", role: "dialog" },
    h(
      "div",
      { class: "bar" },
      h("button", { class: "back", action: "close-reader", text: "Back" }),
      h("button", { class: "reply", action: "reply", text: "Reply" }),
      hubV() >= 2 ? h("button", { class: "reply-all", action: "reply-all", text: "Reply all" }) : null,
      h("button", { class: "forward", action: "forward", text: "Forward" }),
      hasCap("notes") ? h("button", { class: "note", action: "note", text: row.hasNote ? "Edit note" : "Add note" }) : null,
      hasCap("setaside") ? h("button", { class: "set-aside", action: "set-aside-mail", text: row.setAside ? "Remove from Set aside" : "Set aside" }) : null,
      readerAsksReply(row) ? h("button", { class: "dismiss-ask", action: "dismiss-ask:" + String(row.id), text: "No reply needed" }) : null,
      h("button", { class: "remind", action: "remind", text: "Remind me", hidden: true }),
      hasCap("emailtask") ? h("button", { class: "remember", action: "remember", text: "Remember this" }) : null,
      h("button", { class: "unread", action: "mark-unread", text: "Mark unread" }),
      h("button", { class: "delete", action: "delete", text: "Delete" }),
      currentGroup()?.aiEnabled ? h("button", { class: "ask-mail", action: "ask-mail", text: "Ask Kestiva" }) : null,
      currentGroup()?.aiEnabled ? h("button", { class: "summarize", action: "summarize", text: "Summarize" }) : null,
    ),
    h(
      "div",
      { class: "above" },
      h("div", { class: "heading" }, h("h2", { class: "subject", text: decodeEntities(String(row.subject || "")) }), h("div", { class: "thread" })),
      h("p", { class: "from", text: decodeEntities(String(row.sender || "")) || "Unknown" }),
      // The sender card's place, held until the mail info fills it.
      h("div", { class: "sender-slot", "aria-hidden": "true" }),
    ),
    bodyBox,
    // Under the mail, so "Fetching the message…" and an error never push
    // down the snippet the user is reading.
    status,
    attachmentList(row, "own-attachments"),
    edgeStrip(),
  );
  open.flicker.mounts++;
  readerInputAt = -Infinity;
  readerEl.addEventListener("pointerdown", noteReaderInput, true);
  readerEl.addEventListener("keydown", noteReaderInput, true);
  withMod("compose", (m) => m.mountQuickReply(row));
  const keptInfo = infos.get(String(row.id));
  const infoKept = Boolean(keptInfo && Date.now() - keptInfo.at < INFO_MS && keptInfo.ts === Number(row.ts));
  if (hubV() >= 2 && hasCap("open") && !infoKept) void loadThread(row, { viaOpen: true });
  else {
    void loadInfo(row);
    if (hubV() >= 2) void loadThread(row);
  }
  // The lines above the mail keep the height they had when it was last
  // open, so the mail does not move down as the conversation and the mail
  // info arrive; the subject and the earlier messages keep theirs, so the
  // sender's line under them stays put too.
  const kept = places.get(String(row.id));
  if (kept?.above) (readerEl.querySelector(".above") as HTMLElement).style.minHeight = kept.above + "px";
  if (kept?.heading) (readerEl.querySelector(".heading") as HTMLElement).style.minHeight = kept.heading + "px";
  else if (hubV() >= 2) holdEarlierMessages(row);
  if (!bodies.has(String(row.id))) bodyBox.appendChild(h("p", { class: "snippet", text: decodeEntities(String(row.snippet || "")) }));
  ensureBody(bodyView(row, bodyBox, status));
  // Slid in over the list as it stands: no repaint of the rows behind.
  const app = state.view === "app" ? root().querySelector(".app") : null;
  if (app) {
    root().querySelector(".reader")?.remove();
    app.appendChild(readerEl);
  } else paint();
  openMark("reader:mounted");
  slideIn(readerEl, row);
}

// The reader slides in from the side over the list, which stays painted
// behind it until the slide ends. A slide whose end the browser never
// reports (the sheet was moved or hidden meanwhile) still ends in time.
const SLIDE_END_MS = 380;
function slideIn(el: HTMLElement, row: any): void {
  let timer = 0;
  const end = () => {
    clearTimeout(timer);
    el.removeEventListener("transitionend", ended);
    el.classList.remove("sliding");
    openMark("reader:enter-end", row);
  };
  const ended = (e: TransitionEvent) => {
    if (e.target === el && e.propertyName === "transform") end();
  };
  const still = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  if (still || !el.isConnected) return end();
  el.classList.add("entering");
  // The start position must be styled before the class goes, or the
  // browser sees no change to move through.
  void getComputedStyle(el).transform;
  el.classList.add("sliding");
  el.classList.remove("entering");
  el.addEventListener("transitionend", ended);
  timer = window.setTimeout(end, SLIDE_END_MS);
}

// The read state of a row on screen, patched in place.
function patchRowRead(id: string, read: boolean): void {
  root()
    .querySelectorAll(`.row[data-id="${CSS.escape(id)}"]`)
    .forEach((el) => {
      el.classList.toggle("read", read);
      el.classList.toggle("unread", !read);
      if (read) el.querySelector(".dot")?.remove();
    });
}

// The marks and flicker counters follow the tapped message's own body and
// frame only: the conversation's other cards load beside it, and what the
// user waits for is the mail they tapped.
function showBody(row: any, b: Body, box: HTMLElement, status: HTMLElement): void {
  openMark("body:ready", row);
  box.textContent = "";
  box.append(...trackerLines(row, b));
  const drive = driveCards(b.dl);
  if (!b.html) {
    box.appendChild(h("div", { class: "plain", text: b.body }));
    if (drive) box.appendChild(drive);
    openMark("frame:settled", row);
    return;
  }
  const built = buildMailDocument(b.html, {
    origin: location.origin,
    images: b.ip?.images || [],
    trackers: b.ip?.trackers || [],
    fontURL: new URL("./fonts/hanken-grotesk-latin.woff2", location.href).href,
    dark: typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches,
  });
  const showImages = built.images.length > 0 && onHub(row) && hasCap("images") && !imagePrivacyOff && imagesShown(row, b);
  if (built.images.length && !onHub(row)) {
    // Not on the hub's store: no image path exists.
  } else if (built.images.length && !hasCap("images")) {
    box.appendChild(h("p", { class: "images quiet", text: "Images hidden · Update your sync server to show images" }));
  } else if (built.images.length && imagePrivacyOff) {
    box.appendChild(h("p", { class: "images quiet", text: "Images hidden · Images are off on your sync server" }));
  } else if (built.images.length && !showImages) {
    const id = String(row.id);
    box.appendChild(
      h(
        "div",
        { class: "images hidden-images" },
        h("span", { class: "quiet", text: "Images hidden" }),
        h("button", { class: "show-images", action: "images-show:" + id, text: "Show images" }),
        h("button", { class: "always-images", action: "images-always:" + id, text: `Always show from ${senderLabel(row)}` }),
      ),
    );
  }
  const frame = h("iframe", {
    class: "mail",
    sandbox: MAIL_SANDBOX,
    title: "Message",
  }) as HTMLIFrameElement;
  // Invisible until measured once; a mail shown before starts at the
  // height it had then, so nothing below it moves.
  const id = String(row.id);
  const keptHeight = places.get(id)?.frame;
  let lastHeight = keptHeight ? keptHeight + "px" : "";
  if (lastHeight) {
    frame.style.height = lastHeight;
    const open = readerOpen(row);
    if (open) open.flicker.heights++;
  }
  frame.style.visibility = "hidden";
  frame.srcdoc = built.html;
  frame.addEventListener("load", () => {
    const doc = frame.contentDocument;
    if (!doc) return;
    doc.addEventListener("click", (ev) => {
      const t = ev.target as Element | null;
      const toggle = t?.closest?.(".kq-toggle");
      if (toggle) {
        ev.preventDefault();
        toggle.nextElementSibling?.classList.toggle("open");
        return fit();
      }
      const a = t?.closest?.("a[href]") as HTMLAnchorElement | null;
      const fields = a ? parseMailto(a.getAttribute("href") || "") : null;
      if (fields) {
        ev.preventDefault();
        withMod("compose", (m) => m.openCompose({ mode: "new", ...fields }));
      }
    });
    const open = readerOpen(row);
    if (open) open.flicker.loads++;
    // Every height the frame takes counts, the first one included.
    const fit = () => {
      const px = Math.max(40, doc.documentElement.scrollHeight);
      const height = px + "px";
      if (height !== lastHeight) {
        if (open) open.flicker.heights++;
        lastHeight = height;
        frame.style.height = height;
      }
      rememberPlace(id, { frame: px });
      frame.style.visibility = "visible";
    };
    fit();
    openMark("frame:first-measure", row);
    const loads = [loadInline(row, b, doc, built.inline, fit)];
    if (showImages) loads.push(loadImages(row, doc, built.images, fit));
    void Promise.all(loads).then(() => openMark("frame:settled", row));
  });
  box.appendChild(frame);
  if (drive) box.appendChild(drive);
  void status;
}

// ---- remote images, trackers and Drive links in the reader ----

const IMAGES_KEY = "kestiva.lumbet.images";
const IMAGE_SENDERS_MAX = 300;
// The document services whose links get a card (the hub checked them too).
const DRIVE_HOSTS = new Set(["drive.google.com", "docs.google.com"]);
const DRIVE_KINDS: Record<string, string> = { document: "Doc", spreadsheet: "Sheet", presentation: "Slides", form: "Form", folder: "Folder", file: "File", pdf: "PDF" };

const privacyState = {
  shown: new Set<string>(),
  globalBusy: false,
  // The user's taps this launch, by sender: they win over the rule in a body fetched before them.
  trackers: new Map<string, boolean>(),
  fired: new Set<string>(),
};

function imagePrefs(): { global: boolean; senders: string[] } {
  const v = readKV(IMAGES_KEY);
  return { global: v.global !== false, senders: Array.isArray(v.senders) ? v.senders.map(String) : [] };
}
function saveImagePrefs(p: { global: boolean; senders: string[] }): void {
  writeKV(IMAGES_KEY, { global: p.global, senders: p.senders.slice(-IMAGE_SENDERS_MAX) });
}
// The phone's global switch follows the hub's from every fresh body, unless
// the user's own change is on its way.
function followGlobalImages(remote: any): void {
  if (typeof remote?.enabled !== "boolean" || privacyState.globalBusy) return;
  const p = imagePrefs();
  if (p.global !== remote.enabled) saveImagePrefs({ ...p, global: remote.enabled });
}

function senderAddress(row: any): string {
  const id = String(row?.id);
  const m = convo?.messages.find((x) => String(x?.id) === id);
  return String(row?.senderEmail || m?.senderEmail || infos.get(id)?.info?.sender?.email || "").toLowerCase();
}
// The sender as the account sees them: account and address, lower case.
function senderKey(row: any): string {
  const address = senderAddress(row);
  return address && row?.account ? `${String(row.account).toLowerCase()}|${address}` : "";
}
function senderLabel(row: any): string {
  return decodeEntities(String(row?.sender || "")) || senderAddress(row) || "this sender";
}

function imagesShown(row: any, b: Body): boolean {
  if (privacyState.shown.has(String(row.id))) return true;
  const p = imagePrefs();
  const key = senderKey(row);
  if (key && p.senders.includes(key)) return true;
  if (b.ip?.remoteImages?.senderAlwaysShow === true) return true;
  return p.global;
}

function redrawBody(id: string): void {
  const on = bodyBoxes.get(id);
  const b = bodies.get(id);
  if (on && b && on.box.isConnected) showBody(on.row, b, on.box, on.status);
}

function showImagesOnce(id: string): void {
  privacyState.shown.add(id);
  redrawBody(id);
}

async function alwaysShowImages(id: string): Promise<void> {
  const on = bodyBoxes.get(id);
  if (!on) return;
  try {
    await hub.runCommand({ type: "images_sender", emailId: id, on: true });
  } catch (e) {
    return toast(e instanceof Refusal ? e.message : "Kestiva cannot save that.", true);
  }
  const key = senderKey(on.row);
  if (key) {
    const p = imagePrefs();
    saveImagePrefs({ ...p, senders: [...p.senders.filter((k) => k !== key), key] });
  }
  privacyState.shown.add(id);
  toast(`Images from ${senderLabel(on.row)} will always show`);
  redrawBody(id);
}

async function toggleGlobalImages(): Promise<void> {
  if (privacyState.globalBusy || !hasCap("images")) return;
  const before = imagePrefs();
  const on = !before.global;
  privacyState.globalBusy = true;
  saveImagePrefs({ ...before, global: on });
  if (state.menu) paint();
  try {
    await hub.runCommand({ type: "images_global", on });
  } catch (e) {
    saveImagePrefs({ ...imagePrefs(), global: before.global });
    toast(e instanceof Refusal ? e.message : "Kestiva cannot change that now.", true);
  } finally {
    privacyState.globalBusy = false;
    if (state.menu) paint();
  }
}

function trackersAllowed(row: any, b: Body): boolean {
  const tapped = privacyState.trackers.get(senderKey(row) || "id:" + String(row.id));
  return tapped ?? Boolean(b.ip?.trackersAllowed);
}

// The tracker line, and with the hub's tracker switch the user's choice for
// the sender; a message on screen with tracking allowed has its trackers
// fired by the hub, once per launch.
function trackerLines(row: any, b: Body): HTMLElement[] {
  const out: HTMLElement[] = [];
  const can = hasCap("trackers") && onHub(row);
  const allowed = can && trackersAllowed(row, b);
  const line = trackerLine(b.ip?.privacy);
  const id = String(row.id);
  if (allowed) {
    out.push(h("div", { class: "tracker-actions" }, h("span", { class: "quiet", text: `Tracking allowed for ${senderLabel(row)}` }), h("button", { class: "block-trackers", action: "trackers-block:" + id, text: "Block again" })));
    void fireTrackers(row);
  } else if (line) {
    out.push(h("p", { class: "trackers quiet", text: line }));
    if (can) out.push(h("div", { class: "tracker-actions" }, h("button", { class: "allow-trackers", action: "trackers-allow:" + id, text: "Allow tracking" })));
  }
  return out;
}

async function fireTrackers(row: any): Promise<void> {
  const mid = String(row.messageId || "");
  if (!mid || privacyState.fired.has(mid)) return;
  privacyState.fired.add(mid);
  try {
    const res = await hub.authFetch("/mail/trackers/fire", { method: "POST", headers: { "X-Kestiva-Account": String(row.account) }, body: JSON.stringify({ messageId: mid }) });
    if (!res.ok) privacyState.fired.delete(mid);
  } catch {
    // Forgotten, so the next open tries again.
    privacyState.fired.delete(mid);
  }
}

async function setTrackers(id: string, on: boolean): Promise<void> {
  const at = bodyBoxes.get(id);
  if (!at) return;
  const who = senderLabel(at.row);
  if (on && !(await confirmBox(`${who} will know when you open their mail.`, "", "Allow"))) return;
  try {
    await hub.runCommand({ type: "trackers_sender", emailId: id, on });
  } catch (e) {
    return toast(e instanceof Refusal ? e.message : "Kestiva cannot save that.", true);
  }
  privacyState.trackers.set(senderKey(at.row) || "id:" + id, on);
  toast(on ? `${who} can now see when you open their mail` : `Trackers from ${who} are blocked again`);
  redrawBody(id);
}

// Drive links the hub found, checked again here: https on a document
// service's host only, at most 20.
function driveCards(links: any[] | undefined): HTMLElement | null {
  const cards: HTMLElement[] = [];
  for (const l of Array.isArray(links) ? links : []) {
    if (cards.length >= 20) break;
    let u: URL;
    try {
      u = new URL(String(l?.url || ""));
    } catch {
      continue;
    }
    if (u.protocol !== "https:" || !DRIVE_HOSTS.has(u.hostname) || u.username || u.password) continue;
    const kind = DRIVE_KINDS[String(l?.kind || "").toLowerCase()] || "Drive";
    cards.push(
      h(
        "a",
        { class: "drive-card", href: u.href, target: "_blank", rel: "noopener noreferrer" },
        h("span", { class: "kind", text: kind }),
        h("span", { class: "title", text: decodeEntities(String(l?.title || "")) || "Google Drive file" }),
      ),
    );
  }
  return cards.length ? h("div", { class: "drive-links" }, cards) : null;
}

// ---- images kept for the session ----

// Fetched images by account, message and image: at most 120 and 32 MiB,
// none over 2 MiB; misses (404, 410, a missing part) are remembered too.
const IMAGES_KEPT = 120;
const IMAGES_BYTES = 32 * 1024 * 1024;
const IMAGE_MAX = 2 * 1024 * 1024;
const images_ = { kept: new Map<string, Blob>(), bytes: 0, gone: new Set<string>() };
type ImageAnswer = Blob | "gone" | null;
const imageFlights = new Map<string, { at: number; job: Promise<ImageAnswer> }>();

function keepImage(key: string, blob: Blob): void {
  if (blob.size > IMAGE_MAX) return;
  const before = images_.kept.get(key);
  if (before) images_.bytes -= before.size;
  images_.kept.delete(key);
  images_.kept.set(key, blob);
  images_.bytes += blob.size;
  while (images_.kept.size > IMAGES_KEPT || images_.bytes > IMAGES_BYTES) {
    const [oldest, b] = images_.kept.entries().next().value as [string, Blob];
    images_.kept.delete(oldest);
    images_.bytes -= b.size;
  }
}

// An image from memory, a fetch already on its way, or `ask` through the
// image gate (null: not shown this time).
function imageFor(key: string, ask: () => Promise<ImageAnswer>): Promise<ImageAnswer> {
  const kept = images_.kept.get(key);
  if (kept) {
    images_.kept.delete(key);
    images_.kept.set(key, kept);
    return Promise.resolve(kept);
  }
  if (images_.gone.has(key)) return Promise.resolve("gone");
  const flight = imageFlights.get(key);
  if (flight) return flight.job;
  const job = ask().then(
    (a) => {
      if (a instanceof Blob) keepImage(key, a);
      else if (a === "gone") images_.gone.add(key);
      return a;
    },
    () => null,
  );
  imageFlights.set(key, { at: Date.now(), job });
  const done = () => imageFlights.get(key)?.job === job && imageFlights.delete(key);
  void job.then(done);
  return job;
}

// The answer drawn into its placeholder from this conversation's own object
// address; a failed or missing image is hidden.
function placeImage(el: HTMLImageElement, a: ImageAnswer, fit: () => void): void {
  if (!(a instanceof Blob) || !a.size) return void el.remove();
  const u = URL.createObjectURL(a);
  readerURLs.push(u);
  el.addEventListener("load", fit, { once: true });
  el.addEventListener("error", () => (el.remove(), fit()), { once: true });
  el.src = u;
  el.style.visibility = "visible";
}

async function remoteImage(row: any, img: { url: string; key: string }): Promise<ImageAnswer> {
  const q = img.key ? `key=${encodeURIComponent(img.key)}` : `url=${encodeURIComponent(img.url)}`;
  for (let attempt = 0; ; attempt++) {
    if (imagePrivacyOff) return null;
    const res = await imageGate.run(() =>
      hub.authFetch(`/mail/image?messageId=${encodeURIComponent(row.messageId)}&${q}`, { headers: { "X-Kestiva-Account": String(row.account) } }),
    );
    if (res.ok) {
      const blob = await res.blob();
      return blob.size ? blob : "gone";
    }
    if (res.status === 404 || res.status === 410) return "gone";
    if (res.status === 501) {
      imagePrivacyOff = true;
      return null;
    }
    if (res.status !== 502 || attempt > 0) return null;
    // Asked once more after its Retry-After, outside the gate. Only seconds
    // count; none, or one that is no number, waits 5 s; "0" still waits 1 s.
    const named = res.headers.get("Retry-After")?.trim();
    const secs = named ? Number(named) : NaN;
    const after = Number.isFinite(secs) ? Math.min(30, Math.max(1, secs)) : 5;
    await new Promise((r) => setTimeout(r, readerMs(after * 1000)));
  }
}

// Remote images in mail order, at most 4 at a time through the hub.
async function loadImages(row: any, doc: Document, images: { n: number; url: string; key: string }[], fit: () => void): Promise<void> {
  const base = `${String(row.account).toLowerCase()}|${row.messageId}|`;
  await Promise.all(
    images.map(async (img) => {
      const el = doc.querySelector(`img[data-kimg="${img.n}"]`) as HTMLImageElement | null;
      if (!el) return;
      placeImage(el, await imageFor(base + (img.key || img.url), () => remoteImage(row, img)), fit);
    }),
  );
  fit();
}

// One remote image of a message by the hub's key, for the screens beside
// the reader (the edition's lead picture), through the same memory and gate.
export function hubImage(account: string, messageId: string, key: string): Promise<ImageAnswer> {
  return imageFor(`${account.toLowerCase()}|${messageId}|${key}`, () => remoteImage({ account, messageId }, { url: "", key }));
}

// "cid:" images are the message's own parts: they load at once through the
// hub's attachment route, whatever the remote-image choice.
async function loadInline(row: any, b: Body, doc: Document, refs: { n: number; cid: string }[], fit: () => void): Promise<void> {
  if (!refs.length) return;
  // Kept before the parts were: the hub names them once more, through the
  // read already on its way when the cache answered first.
  const id = String(row.id);
  const parts = b.inl ?? bodies.get(id)?.inl ?? (onHub(row) ? (await (sharedBody(id) ?? readBody(row, { force: true })).catch(() => null))?.inl : null) ?? [];
  const base = `${String(row.account).toLowerCase()}|${row.messageId}|cid|`;
  await Promise.all(
    refs.map(async (ref) => {
      const el = doc.querySelector(`img[data-kcid="${ref.n}"]`) as HTMLImageElement | null;
      if (!el) return;
      const part = parts.find((p) => p.cid === ref.cid) || parts.find((p) => p.cid.toLowerCase() === ref.cid.toLowerCase());
      if (!part || !onHub(row)) return void el.remove();
      placeImage(el, await imageFor(base + part.part, () => inlinePart(row, part)), fit);
    }),
  );
  fit();
}

async function inlinePart(row: any, part: { part: string; mimeType: string }): Promise<ImageAnswer> {
  const res = await imageGate.run(() =>
    hub.authFetch(`/mail/attachment?messageId=${encodeURIComponent(row.messageId)}&part=${encodeURIComponent(part.part)}`, {
      headers: { "X-Kestiva-Account": String(row.account) },
      timeoutMs: 5 * 60_000,
    }),
  );
  if (res.status === 404 || res.status === 410) return "gone";
  if (!res.ok) return null;
  const j = await res.json();
  const bytes = unb64(String(j?.content || ""));
  if (!bytes.length) return "gone";
  return new Blob([bytes as BlobPart], { type: String(j?.mimeType || part.mimeType || "application/octet-stream") });
}

// ---- where a mail sat: its frame's height and the lines above it ----

const PLACES_MAX = 300;
const places = new Map<string, { frame?: number; above?: number; heading?: number }>();
function rememberPlace(id: string, change: { frame?: number; above?: number; heading?: number }): void {
  const p = { ...places.get(id), ...change };
  places.delete(id);
  places.set(id, p);
  while (places.size > PLACES_MAX) places.delete(places.keys().next().value as string);
}
// As the reader closes: the natural height of what stood above the mail,
// and of the subject and earlier messages within it.
function rememberAbove(): void {
  const above = readerEl?.querySelector(".above") as HTMLElement | null;
  const heading = readerEl?.querySelector(".heading") as HTMLElement | null;
  if (!above || !heading || !state.reader) return;
  above.style.minHeight = heading.style.minHeight = "";
  rememberPlace(String(state.reader.id), { above: above.getBoundingClientRect().height, heading: heading.getBoundingClientRect().height });
}

// ---- fetching ahead ----

// Bodies the user is likely to open next are read before the tap, two at a
// time from the hub, never while data saver is on, the page is hidden, the
// phone is offline or the hub said it is busy.
const ahead_ = { pausedUntil: 0, snapshotTimer: 0, neighbourTimer: 0, restTimer: 0 };

function aheadAllowed(): boolean {
  const c = (navigator as any).connection;
  return !c?.saveData && document.visibilityState === "visible" && navigator.onLine !== false && Date.now() >= ahead_.pausedUntil;
}
function sheetOpen(): boolean {
  return Boolean(state.reader || state.compose || state.menu || screen.sheet || screen.search || screen.page);
}

// One body into memory: from the mail cache when it holds it, else from the
// hub through the fetch-ahead gate.
async function fetchAhead(row: any): Promise<void> {
  const id = String(row?.id);
  if (!onHub(row) || bodies.has(id) || bodyFlights.has(id) || !aheadAllowed()) return;
  if (await warmBody(id)) return;
  await aheadGate.run(async () => {
    if (aheadAllowed() && !bodies.has(id)) await readBody(row, { ahead: true }).catch(() => {});
  });
}

function openAhead(row: any): void {
  if (hubV() >= 2 && hasCap("open") && !row?.bundle && aheadAllowed()) void openCommand(String(row.id)).catch(() => {});
}

// 1.2 s after a snapshot: up to 8 of the first 20 rows of the tab on
// screen, unread first, then the conversations of the first 4.
function aheadAfterSnapshot(): void {
  clearTimeout(ahead_.snapshotTimer);
  ahead_.snapshotTimer = window.setTimeout(async () => {
    if (state.view !== "app" || sheetOpen() || !aheadAllowed()) return;
    const group = currentGroup();
    const tab = pickedTab(group);
    const first = (tab ? tabRows(group, tab) : []).slice(0, 20).filter((r) => onHub(r) && !r.bundle);
    const want = [...first.filter((r) => !r.read), ...first.filter((r) => r.read)].filter((r) => !bodies.has(String(r.id))).slice(0, 8);
    let next = 0;
    const worker = async () => {
      while (next < want.length && !sheetOpen() && aheadAllowed()) await fetchAhead(want[next++]);
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
    if (!sheetOpen()) first.slice(0, 4).forEach(openAhead);
  }, 1200);
}

// 700 ms after an open: the rows right above and below it.
function aheadAroundOpen(id: string): void {
  clearTimeout(ahead_.neighbourTimer);
  ahead_.neighbourTimer = window.setTimeout(() => {
    const el = root().querySelector(`.list .row[data-id="${CSS.escape(id)}"]`);
    for (const near of [el?.nextElementSibling, el?.previousElementSibling]) {
      const nid = (near as HTMLElement | null)?.dataset?.id;
      const row = nid ? rowsOnScreen().find((r) => String(r?.id) === nid && !r?.bundle) : null;
      if (!row) continue;
      void fetchAhead(row);
      openAhead(row);
    }
  }, 700);
}

// A finger resting on a row for 60 ms: its body and conversation.
function aheadOnRest(target: EventTarget | null): void {
  clearTimeout(ahead_.restTimer);
  const el = (target as Element | null)?.closest?.(".row:not(.bundle)") as HTMLElement | null;
  const id = el?.dataset.id;
  if (!id) return;
  const moved = () => clearTimeout(ahead_.restTimer);
  document.addEventListener("touchmove", moved, { once: true, passive: true });
  ahead_.restTimer = window.setTimeout(() => {
    document.removeEventListener("touchmove", moved);
    const row = rowsOnScreen().find((r) => String(r?.id) === id && !r?.bundle);
    if (!row) return;
    void fetchAhead(row);
    openAhead(row);
  }, 60);
}

// ---- the reader warm-up ----

// A page's first mail frame is slow to make: the frame's document, its
// styles and the mail font all start cold. Soon after the app screen first
// shows, a reader nobody sees draws a small sample mail in a real mail
// frame, so the first mail the user opens finds all of that warm. It never
// paints, takes no tap or focus, is hidden from screen readers, writes no
// open record, and gives way at once to a real open.
const MAIL_SANDBOX = "allow-same-origin allow-popups allow-popups-to-escape-sandbox";
const WARM_AFTER_MS = 800;
const WARM_IDLE_MS = 400;
const WARM_FONT_MS = 800;
const WARM_MAX_MS = 3000;
const WARM_SAMPLE = "<p>Hi,</p><p>The notes from <b>Tuesday</b> are attached. <a href=\"https://example.com/\">The agenda</a> is online.</p><p>Thanks</p>";
let warmScheduled = false;
let warmEnd: (() => void) | null = null;

function scheduleWarmup(): void {
  if (warmScheduled) return;
  warmScheduled = true;
  window.setTimeout(() => idle(warmUp, WARM_IDLE_MS), WARM_AFTER_MS);
}

function endWarmup(): void {
  warmEnd?.();
}

function warmUp(): void {
  void warmCachedBodies();
  // An open that came first has made its frame already; a hidden page
  // may never be looked at.
  if (opens.length || state.view !== "app" || document.visibilityState !== "visible") return;
  const built = buildMailDocument(WARM_SAMPLE, {
    origin: location.origin,
    fontURL: new URL("./fonts/hanken-grotesk-latin.woff2", location.href).href,
    dark: typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches,
  });
  const frame = h("iframe", { sandbox: MAIL_SANDBOX, title: "Message", tabindex: "-1" }) as HTMLIFrameElement;
  const sheet = h("section", { class: "reader-warmup", "aria-hidden": "true", inert: true }, h("div", { class: "body" }, frame));
  let timer = 0;
  const end = () => {
    if (warmEnd !== end) return;
    warmEnd = null;
    clearTimeout(timer);
    sheet.remove();
  };
  warmEnd = end;
  timer = window.setTimeout(end, WARM_MAX_MS);
  const loaded = () => {
    const doc = frame.contentDocument;
    // The frame's first, empty document may report its load before the
    // sample's own has begun.
    if (doc && frame.contentWindow?.location.href !== "about:srcdoc") return;
    frame.removeEventListener("load", loaded);
    if (!doc || warmEnd !== end) return end();
    let fontTimer = 0;
    const font = doc.fonts?.load ? doc.fonts.load('16px "Hanken Grotesk"').catch(() => []) : Promise.resolve([]);
    void Promise.race([font, new Promise((r) => (fontTimer = window.setTimeout(r, WARM_FONT_MS)))]).then(() => {
      clearTimeout(fontTimer);
      if (warmEnd !== end) return;
      // Laid out with the font before it goes.
      void doc.documentElement.scrollHeight;
      end();
    });
  };
  frame.addEventListener("load", loaded);
  frame.srcdoc = built.html;
  // Outside the app's root, so a repaint neither drops it nor finds it.
  document.body.appendChild(sheet);
}

// At the warm-up moment: the tab's 8 newest cached bodies into memory.
async function warmCachedBodies(): Promise<void> {
  const group = currentGroup();
  const tab = pickedTab(group);
  const rows = (tab ? tabRows(group, tab) : []).slice().sort((a, b) => (Number(b?.ts) || 0) - (Number(a?.ts) || 0));
  let found = 0;
  for (const r of rows.slice(0, 40)) {
    if (found >= 8) break;
    const id = String(r?.id);
    if (bodies.has(id)) {
      found++;
      continue;
    }
    if (await warmBody(id)) found++;
  }
}

// ---- the conversation, unsent sends and attachments ----

const THREAD_FRESH_MS = 10 * 60_000;
const SEND_POLLS = [6, 8, 10, 15, 20];
const SEND_POLL_MAX = 14;

interface Conversation {
  emailId: string;
  messages: any[];
  polls: number;
  pollTimer: number;
}
export let convo: Conversation | null = null;

// The one command that answers both halves of an open, shared when a
// touch or a neighbour asked for it in the last 15 s.
const openFlights = new Map<string, { at: number; job: Promise<any> }>();
function openCommand(id: string): Promise<any> {
  const kept = openFlights.get(id);
  if (kept && Date.now() - kept.at < 15_000) return kept.job;
  const job = hub.runCommand({ type: "open", groupId: state.group, emailId: id, timeZone: phoneZone() });
  openFlights.set(id, { at: Date.now(), job });
  job.catch(() => openFlights.delete(id));
  return job;
}

const newestTs = (messages: any[]) => messages.reduce((m, x) => Math.max(m, Number(x?.ts) || 0), 0);
const unsent = (messages: any[]) => messages.some((m) => m?.sendState === "sending" || m?.sendState === "failed");

// The conversation of an open mail: the kept copy while the hub answers,
// or the kept copy alone when it is young and plainly the same.
export async function loadThread(row: any, { poll = false, viaOpen = false } = {}): Promise<void> {
  const id = String(row.id);
  if (hubV() < 2) return;
  if (!poll) {
    const kept = await store.mailGet("t:" + id, 3000).catch(() => null);
    const messages: any[] = Array.isArray(kept?.messages) ? kept.messages : [];
    if (state.reader !== row) return;
    const others = messages.filter((m) => !m?.mine).length;
    const fresh =
      messages.length &&
      Date.now() - Number(kept.at || 0) < THREAD_FRESH_MS &&
      Number(row.threadCount) > 0 &&
      others === Number(row.threadCount) &&
      newestTs(messages) === Number(row.ts) &&
      !unsent(messages);
    if (messages.length > 1) applyThread(row, messages);
    if (fresh) return openMark("thread:applied", row);
  }
  let messages: any[];
  try {
    if (viaOpen) {
      const r = await openCommand(id);
      openFlights.delete(id);
      if (r?.info && r.info.ok !== false) infos.set(id, { at: Date.now(), ts: Number(row.ts), info: r.info });
      if (state.reader === row && r?.info && r.info.ok !== false) {
        showInfo(row, r.info);
        openMark("info:applied", row);
      }
      if (r?.thread?.ok === false) return dropHeldMessages(row);
      messages = Array.isArray(r?.thread?.messages) ? r.thread.messages : [];
    } else {
      const r = await hub.runCommand({ type: "thread", emailId: id });
      messages = Array.isArray(r?.messages) ? r.messages : [];
    }
  } catch (e) {
    if (pairingDead(hub, e)) return deadPairing(e);
    return dropHeldMessages(row);
  }
  if (!messages.length) return dropHeldMessages(row);
  void store.mailPut("t:" + id, { at: Date.now(), messages });
  if (state.reader !== row) return;
  applyThread(row, messages);
  openMark("thread:applied", row);
}

// Before the conversation first comes, the row says how many messages from
// others it holds: one closed line each is held in its place (the ones
// drawn open come with their bodies and take what they need), so the
// tapped mail does not move down when they arrive.
function holdEarlierMessages(row: any): void {
  const box = readerEl?.querySelector(".thread");
  const n = Math.min(Number(row.threadCount) || 0, 50) - 1;
  if (!box || box.childElementCount || n < 1) return;
  const line = () => {
    const card = messageCard({ sender: "\u00a0", snippet: "\u00a0" }, false);
    card.classList.add("kept-place");
    card.setAttribute("aria-hidden", "true");
    return card;
  };
  replace(box as HTMLElement, ...Array.from({ length: n }, line));
}
// The held lines go when the conversation does not come.
function dropHeldMessages(row: any): void {
  if (state.reader === row) readerEl?.querySelectorAll(".thread > .message.kept-place").forEach((e) => e.remove());
}

// What a card shows of its message apart from its send state; a change here
// re-mounts the conversation.
function cardKey(m: any): string {
  const files = Array.isArray(m?.attachments) ? m.attachments.map((a: any) => String(a?.filename || "")) : [];
  return JSON.stringify([String(m?.id ?? ""), m?.sender ?? null, m?.ts ?? null, (m?.to || []).length, (m?.cc || []).length, files]);
}
// The state line of one of the user's own sends: a change here redraws
// that card alone.
function sendKey(m: any): string {
  if (m?.sendState === "sending") return "sending\u0001" + (Number(m.sendAttempts) || 0);
  if (m?.sendState === "failed") return "failed\u0001" + String(m.sendMessage || "");
  return "";
}

interface ShownCard {
  m: any;
  id: string;
  key: string;
  send: string;
  open: boolean;
}
// The conversation's cards (every message but the tapped one, which the
// reader itself shows) and which of them are drawn open: the newest, every
// unread one from others, every failed send.
function shownCards(row: any, messages: any[]): ShownCard[] {
  const newest = messages.reduce((best, m) => (Number(m?.ts) >= Number(best?.ts ?? -1) ? m : best), null as any);
  return messages
    .filter((m) => String(m?.id) !== String(row.id))
    .map((m) => ({ m, id: String(m?.id ?? ""), key: cardKey(m), send: sendKey(m), open: m === newest || (!m?.mine && !m?.read) || m?.sendState === "failed" }));
}

type CardStep = { keep: HTMLElement } | { redraw: HTMLElement; card: ShownCard } | { insert: ShownCard };
// How the cards on screen become the new conversation's, touching no card
// that stays as it was: null when only a re-mount will do (a message gone,
// moved or changed, or an open state that changed without anything new).
// In a conversation that grew, a card on screen keeps the open state it
// has, so the mail the user was reading does not fold away under them.
function patchCards(onScreen: HTMLElement[], prev: ShownCard[], next: ShownCard[]): CardStep[] | null {
  const prevIds = new Set(prev.map((c) => c.id));
  if (prevIds.size !== prev.length || new Set(next.map((c) => c.id)).size !== next.length) return null;
  if (onScreen.length !== prev.length || onScreen.some((el, i) => el.dataset.id !== prev[i].id)) return null;
  const grown = next.length > prev.length;
  const steps: CardStep[] = [];
  let i = 0;
  for (const c of next) {
    const was = prev[i];
    if (!was || was.id !== c.id) {
      if (prevIds.has(c.id)) return null;
      steps.push({ insert: c });
      continue;
    }
    if (was.key !== c.key) return null;
    if (was.send !== c.send) steps.push({ redraw: onScreen[i], card: c });
    else if (was.open !== c.open && !grown) return null;
    else steps.push({ keep: onScreen[i] });
    i++;
  }
  return i === prev.length ? steps : null;
}

const bareMessageId = (id: unknown) => String(id ?? "").trim().replace(/^<|>$/g, "").toLowerCase();

function applyThread(row: any, messages: any[]): void {
  if (!readerEl || state.reader !== row) return;
  const before = convo && convo.emailId === String(row.id) ? convo : null;
  const prev = before ? shownCards(row, before.messages) : null;
  const next = shownCards(row, messages);
  if (before) before.messages = messages;
  else convo = { emailId: String(row.id), messages, polls: 0, pollTimer: 0 };
  // The hub's copy of a reply sent from the reader takes the place of the
  // reply's placeholder.
  const listed = new Set(messages.map((m) => bareMessageId(m?.messageId)).filter(Boolean));
  readerEl.querySelectorAll<HTMLElement>(".message.quick-sent").forEach((p) => {
    if (listed.has(bareMessageId(p.dataset.messageId))) p.remove();
  });
  const box = readerEl.querySelector(".thread") as HTMLElement | null;
  if (!box) return;
  const steps = prev ? patchCards(Array.from(box.children) as HTMLElement[], prev, next) : null;
  if (!steps) replace(box, ...next.map((c) => messageCard(c.m, c.open)));
  else if (!steps.every((s) => "keep" in s)) {
    // Around the cards on screen: their bodies and frames stay as drawn.
    let at: Element | null = null;
    for (const s of steps) {
      let card: HTMLElement;
      if ("keep" in s) card = s.keep;
      else if ("redraw" in s) {
        card = messageCard(s.card.m, s.card.open);
        s.redraw.replaceWith(card);
      } else {
        card = messageCard(s.insert.m, s.insert.open);
        if (at) at.after(card);
        else box.prepend(card);
      }
      at = card;
    }
  }
  // The tapped message's own attachments, from the conversation when the row had none.
  const own = messages.find((m) => String(m?.id) === String(row.id));
  if (own && Array.isArray(own.attachments) && own.attachments.length && !readerEl.querySelector(".own-attachments .attachment")) {
    readerEl.querySelector(".own-attachments")?.replaceWith(attachmentList({ ...row, ...own }, "own-attachments"));
  }
  if (hasCap("sendstate") && messages.some((m) => m?.sendState === "sending")) watchSends(row);
}

function messageCard(m: any, open: boolean): HTMLElement {
  const body = h("div", { class: "body" });
  const status = h("p", { class: "quiet status" });
  const card = h(
    "article",
    { class: open ? "message open" : "message", "data-id": String(m?.id ?? "") },
    h("div", { class: "head", action: "toggle-message:" + String(m?.id ?? "") }, h("span", { class: "sender", text: decodeEntities(String(m?.sender || "")) || "Unknown" }), " ", h("span", { class: "time quiet", text: timeText(Number(m?.ts) || 0) })),
    sendStateLine(m),
    h("p", { class: "snippet quiet", text: decodeEntities(String(m?.snippet || "")) }),
    status,
    body,
    attachmentList(m, "attachments"),
  );
  if (open) void fillCard(m, card);
  return card;
}

function sendStateLine(m: any): HTMLElement | null {
  if (!hasCap("sendstate") || !m?.mine) return null;
  const mid = String(m.messageId || "");
  if (m.sendState === "sending") {
    const n = Number(m.sendAttempts) || 0;
    return h("p", { class: "send-state sending", text: "Sending…" + (n ? ` (retrying, attempt ${n + 1})` : "") });
  }
  if (m.sendState === "failed") {
    return h(
      "div",
      { class: "send-state failed" },
      h("p", { class: "error", text: decodeEntities(String(m.sendMessage || "")) || "Not sent." }),
      h("button", { class: "send-retry", action: "send-retry:" + mid, text: "Retry" }),
      h("button", { class: "send-discard danger", action: "send-discard:" + mid, text: "Delete" }),
    );
  }
  return null;
}

// An open card's body, through the same gate and deadlines as the tapped one.
function fillCard(m: any, card: HTMLElement): void {
  const body = card.querySelector(".body") as HTMLElement;
  const status = card.querySelector(".status") as HTMLElement;
  if (body.childNodes.length || body.dataset.body) return;
  ensureBody(bodyView(m, body, status));
}

function toggleMessage(id: string): void {
  const card = readerEl?.querySelector(`.message[data-id="${CSS.escape(id)}"]`) as HTMLElement | null;
  const m = convo?.messages.find((x) => String(x?.id) === id);
  if (!card || !m) return;
  card.classList.toggle("open");
  if (card.classList.contains("open")) void fillCard(m, card);
}

// While one of the user's own messages is still sending, the conversation
// is read again on a widening schedule, only while its reader is open.
function watchSends(row: any): void {
  if (!convo || convo.pollTimer) return;
  const c = convo;
  const next = () => {
    if (convo !== c || state.reader !== row || c.polls >= SEND_POLL_MAX) return;
    const wait = (SEND_POLLS[c.polls] ?? 30) * 1000 * ((globalThis as any).__lumbetPollScale ?? 1);
    c.pollTimer = window.setTimeout(async () => {
      c.pollTimer = 0;
      if (convo !== c || state.reader !== row) return;
      c.polls++;
      if (document.visibilityState === "visible") await loadThread(row, { poll: true, viaOpen: hasCap("open") });
      const still = convo?.messages.some((m) => m?.sendState === "sending");
      if (still && convo && !convo.pollTimer) {
        convo.polls = c.polls;
        watchSendsFrom(row, convo);
      }
    }, wait);
  };
  next();
}
function watchSendsFrom(row: any, c: Conversation): void {
  convo = c;
  watchSends(row);
}
function stopConversation(): void {
  if (convo?.pollTimer) clearTimeout(convo.pollTimer);
  convo = null;
}

async function sendRetry(messageId: string): Promise<void> {
  const row = state.reader;
  try {
    await hub.runCommand({ type: "send-retry", messageId });
  } catch (e) {
    return toast("Couldn’t retry: " + ((e as Error)?.message || "That did not work"), true);
  }
  toast("Queued — sending…");
  if (row && convo) {
    if (convo.pollTimer) clearTimeout(convo.pollTimer);
    convo.pollTimer = 0;
    convo.polls = 0;
    // A new list, not the kept one changed in place, so the card's state
    // line is seen to change and is redrawn.
    const m = convo.messages.find((x) => String(x?.messageId) === messageId);
    if (m) applyThread(row, convo.messages.map((x) => (x === m ? { ...x, sendState: "sending" } : x)));
    watchSends(row);
  }
}

async function sendDiscard(messageId: string): Promise<void> {
  const yes = await confirmBox("Delete this unsent message?", "It was never sent. It is removed from your sync server and nothing is sent.", "Delete", true);
  if (!yes) return;
  const row = state.reader;
  try {
    await hub.runCommand({ type: "send-discard", messageId });
  } catch (e) {
    return toast("Couldn’t delete: " + ((e as Error)?.message || "That did not work"), true);
  }
  toast("Deleted");
  if (!row || !convo) return;
  const gone = convo.messages.find((x) => String(x?.messageId) === messageId);
  const rest = convo.messages.filter((x) => x !== gone);
  if (gone) {
    bodies.delete(String(gone.id));
    void store.mailDel("b:" + String(gone.id));
  }
  void store.mailDel("t:" + String(row.id));
  if (!rest.length || String(gone?.id) === String(row.id)) return closeReader();
  applyThread(row, rest);
}

export function closeReader(): void {
  rememberAbove();
  stopConversation();
  bodyBoxes.clear();
  state.reader = null;
  readerEl?.remove();
  readerEl = null;
  readerURLs.forEach((u) => URL.revokeObjectURL(u));
  readerURLs = [];
  if (!root().querySelector(".app")) paint();
  runPendingWake();
}

// ---- attachments ----

const attachTargets = new Map<string, { message: any; att: any }>();
function attachmentList(m: any, cls: string): HTMLElement {
  const list: any[] = Array.isArray(m?.attachments) ? m.attachments : [];
  return h(
    "ul",
    { class: cls },
    list.map((a) => {
      const key = hex(randomBytes(6));
      attachTargets.set(key, { message: m, att: a });
      return h("li", null, h("button", { class: "attachment", action: "attach:" + key, text: decodeEntities(String(a?.filename || "attachment")) }));
    }),
  );
}

export function sizeText(n: number): string {
  return n >= 1024 * 1024 ? `${(n / (1024 * 1024)).toFixed(1)} MB` : `${Math.max(1, Math.round(n / 1024))} KB`;
}
export function kindOf(filename: string): string {
  const ext = /\.([A-Za-z0-9]+)$/.exec(filename)?.[1] || "";
  return ext ? ext.slice(0, 4).toUpperCase() : "FILE";
}

export function downloadFile(f: File): void {
  const u = URL.createObjectURL(f);
  const a = h("a", { href: u, download: f.name }) as HTMLAnchorElement;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(u), 30_000);
}
export const UNDO_MS = 4000;
// ---- keeping current: the quiet tick, the live wake, the foreground ----

const live = { source: null as EventSource | null, starting: false, unsupported: false, backoff: 2000, retryAt: 0, pendingWake: false, lastCheck: 0 };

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

function screenIdle(): boolean {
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

// The quiet checks on their way (each a fetch that left while the screen
// was idle).
const quietChecks = new Set<Promise<void>>();
function quietCheck(): Promise<void> {
  const check = doQuietCheck().finally(() => quietChecks.delete(check));
  quietChecks.add(check);
  return check;
}

async function doQuietCheck(): Promise<void> {
  if (!screenIdle() || navigator.onLine === false) return;
  await flushOutbox();
  try {
    const got = await fetchSnapshot(state.updatedAt);
    live.lastCheck = Date.now();
    if (got?.snapshot && got.updatedAt !== state.updatedAt && screenIdle()) {
      adopt(got.snapshot, got.updatedAt || 0);
      state.online = true;
      paint();
    } else if (!state.online) {
      state.online = true;
      paint();
    }
  } catch {
    // A background check never changes the screen.
  }
}

let wakeTimer = 0;
function onWake(): void {
  void checkJoins();
  clearTimeout(wakeTimer);
  wakeTimer = window.setTimeout(() => {
    if (screenIdle()) void quietCheck();
    else live.pendingWake = true;
  }, 250);
}
function runPendingWake(): void {
  if (live.pendingWake && screenIdle()) {
    live.pendingWake = false;
    void quietCheck();
  }
}

async function startLive(): Promise<void> {
  if (live.source || live.starting || live.unsupported || state.view !== "app" || document.visibilityState !== "visible" || navigator.onLine === false) return;
  if (Date.now() < live.retryAt) return;
  live.starting = true;
  try {
    const res = await hub.authFetch("/notify/ticket", { method: "POST", body: "{}" });
    if (res.status === 404) {
      live.unsupported = true;
      return;
    }
    if (!res.ok) throw new Error("ticket " + res.status);
    const { ticket } = await res.json();
    const q = new URLSearchParams({ t: String(ticket || "") });
    if (hub.hubId) q.set("hub", hub.hubId);
    const es = new EventSource(`${location.origin}/relay/notify?${q}`);
    live.source = es;
    es.addEventListener("open", () => {
      live.backoff = 2000;
      if (Date.now() - live.lastCheck > 5000) onWake();
    });
    es.addEventListener("changed", onWake);
    es.addEventListener("error", () => {
      if (es.readyState === EventSource.CLOSED) {
        es.close();
        if (live.source === es) live.source = null;
        live.retryAt = Date.now() + live.backoff;
        live.backoff = Math.min(live.backoff * 2, 60_000);
      }
    });
  } catch {
    live.retryAt = Date.now() + live.backoff;
    live.backoff = Math.min(live.backoff * 2, 60_000);
  } finally {
    live.starting = false;
  }
}
function stopLive(): void {
  live.source?.close();
  live.source = null;
}

// Back in the foreground the list is brought up to date, but not under a
// mail being typed or a question to Kestiva on its way (a dead pairing
// found now would change the screen under them), nor beside the user's own
// refresh, which fetches anyway. The quiet check catches up once the
// screen is idle again.
function mayRefreshOnReturn(): boolean {
  return (state.view === "app" || state.view === "error") && !state.compose && !mods.assistant?.askOnItsWay() && !screen.refreshing;
}

let keeping = false;
function startKeepingCurrent(): void {
  if (keeping) return;
  keeping = true;
  setInterval(() => {
    if (live.source && Date.now() - live.lastCheck < 3 * 60_000) return;
    void quietCheck();
  }, 30_000);
  setInterval(() => {
    void startLive();
    runPendingWake();
  }, 5000);
  const back = () => {
    if (document.visibilityState !== "visible") return;
    void checkJoins();
    live.backoff = 2000;
    live.retryAt = 0;
    // The outbox first, so the glance fetched next already has its effect.
    void flushOutbox()
      .catch(() => {})
      .then(() => {
        if (mayRefreshOnReturn()) void refresh();
      });
    void startLive();
  };
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") return back();
    stopLive();
    mods.compose?.flushSendsNow();
    void trashNow();
  });
  window.addEventListener("pagehide", () => {
    mods.compose?.flushSendsNow();
    void trashNow();
  });
  window.addEventListener("online", back);
}

// ---- pull to refresh, row swipes and swipe back ----

const PULL_FIRE = 90;
const PULL_MAX = 190;
const SWIPE_MIN = 96;
const EDGE = 44;
const gesture = { x0: 0, y0: 0, dx: 0, dy: 0, kind: "" as "" | "pull" | "swipe" | "back" | "none", edge: false, row: null as HTMLElement | null, endedAt: 0, swiped: null as HTMLElement | null, pullEl: null as HTMLElement | null };

function onTouchStart(ev: TouchEvent): void {
  const t = ev.touches[0];
  if (ev.touches.length !== 1 || !t) {
    gesture.kind = "none";
    return;
  }
  const target = ev.target as Element | null;
  Object.assign(gesture, {
    x0: t.clientX,
    y0: t.clientY,
    dx: 0,
    dy: 0,
    kind: "",
    edge: t.clientX <= EDGE,
    // Bundle rows open as a page and are never swiped.
    row: (target?.closest?.(".list .row:not(.bundle), .page .row:not(.bundle), .search .row:not(.bundle)") as HTMLElement | null) || null,
  });
}

function onTouchMove(ev: TouchEvent): void {
  const t = ev.touches[0];
  if (!t || gesture.kind === "none") return;
  gesture.dx = t.clientX - gesture.x0;
  gesture.dy = t.clientY - gesture.y0;
  const { dx, dy } = gesture;
  if (!gesture.kind) {
    if (Math.abs(dx) < 10 && Math.abs(dy) < 10) return;
    const sideways = Math.abs(dx) > Math.abs(dy);
    if (gesture.edge && sideways && dx > 0) gesture.kind = "back";
    else if (sideways && gesture.row && !gesture.edge) gesture.kind = "swipe";
    else if (!sideways && dy > 0 && (window.scrollY || 0) <= 0 && state.view === "app" && state.tab === "mail" && !sheetOpen() && !screen.refreshing) gesture.kind = "pull";
    else gesture.kind = "none";
  }
  if (gesture.kind === "swipe" && gesture.row) {
    gesture.row.classList.add("swiping");
    gesture.row.classList.toggle("swipe-left", dx <= -SWIPE_MIN);
    gesture.row.classList.toggle("swipe-right", dx >= SWIPE_MIN);
    gesture.row.style.transform = `translateX(${dx}px)`;
  } else if (gesture.kind === "pull") {
    // The indicator follows the finger, held back past the firing point.
    const d = Math.min(PULL_MAX, dy <= PULL_FIRE ? dy : PULL_FIRE + (dy - PULL_FIRE) / 2);
    if (!gesture.pullEl) {
      gesture.pullEl = h("div", { class: "pull", role: "status" });
      document.body.appendChild(gesture.pullEl);
    }
    gesture.pullEl.textContent = dy >= PULL_FIRE ? "Release to refresh" : "Pull to refresh";
    gesture.pullEl.classList.toggle("ready", dy >= PULL_FIRE);
    gesture.pullEl.style.transform = `translateY(${d}px)`;
  }
}

function onTouchEnd(): void {
  const { kind, dx, dy, row } = gesture;
  gesture.kind = "none";
  if (kind === "swipe") {
    gesture.endedAt = Date.now();
    gesture.swiped = row;
  }
  gesture.pullEl?.remove();
  gesture.pullEl = null;
  if (kind === "pull" && dy >= PULL_FIRE) void userRefresh();
  if (kind === "back" && dx >= SWIPE_MIN) {
    if (state.reader) closeReader();
    else if (screen.page) onAction("close-page");
    else if (screen.search) closeSearch();
  }
  if (kind === "swipe" && row) {
    row.classList.remove("swiping", "swipe-left", "swipe-right");
    row.style.transform = "";
    const id = row.dataset.id || "";
    const r = rowsOnScreen().find((x) => String(x?.id) === id && !x?.bundle);
    if (!r || Math.abs(dx) < SWIPE_MIN) return;
    if (dx < 0) trashRow(r);
    else void triageRow(r, r.read ? "unread" : "read");
  }
}

// The left edge of a sheet that a swipe back closes: the browser leaves the
// drag to the app there, even over a mail frame or a wide bar.
function edgeStrip(): HTMLElement {
  return h("div", { class: "edge-back", "aria-hidden": "true" });
}

// A swipe never also counts as a tap on its row.
function justSwiped(target: EventTarget | null): boolean {
  return Boolean(gesture.swiped?.contains(target as Node)) && Date.now() - gesture.endedAt < 400;
}

// ---- unpairing ----

let unpairing = false;
async function unpairAsk(): Promise<void> {
  if (unpairing) return;
  const yes = await confirmBox(
    "Unpair this phone?",
    "This phone stops getting your mail. Kestiva removes your mail, keys and settings from this phone. Your mail stays on your server and your other devices. To use Kestiva here again, pair this phone again with a QR code from the desktop app.",
    "Unpair",
    true,
  );
  if (!yes) return;
  unpairing = true;
  try {
    clearTimeout(keyTimer);
    replace(root(), h("div", { class: "screen" }, h("div", { class: "spinner" }), h("p", { text: "Unpairing this phone…" })));
    await Promise.race([notificationsOff(true), new Promise((r) => setTimeout(r, 4000))]);
    const told = await hub.leave(10_000);
    await store.reset();
    for (const k of Object.keys(localStorage)) if (k.startsWith("kestiva.lumbet.")) localStorage.removeItem(k);
    state.snapshot = null;
    setView("pair", {
      notice: told ? "" : "Lumbet removed your mail, keys and settings from this phone. It could not reach your sync server, so the server still lists this phone.",
    });
  } finally {
    unpairing = false;
  }
}

// ---- input ----

async function onScan(): Promise<void> {
  let link: ReturnType<typeof parsePairLink> | null = null;
  try {
    await scanQR({
      accept: (text) => {
        const r = parsePairLink(text, { host: location.host, protocol: location.protocol, hubId: currentHubId() });
        if (!r.ok) return refusalText(r.reason);
        link = r;
        return null;
      },
    });
  } catch (e) {
    return setView("pair", { error: (e as Error).message });
  }
  const got = link as ReturnType<typeof parsePairLink> | null;
  if (got && got.ok) await pairWith(got.link.code, got.link.pin, got.link.hubId || currentHubId());
}

function onAction(action: string): void {
  const owner = OWNED.find(([re]) => re.test(action))?.[1];
  if (owner) return withMod(owner, (m) => void m.onAction(action));
  switch (action) {
    case "scan":
      void onScan();
      break;
    case "pair-in-browser": {
      const f = state.installFirst;
      state.installFirst = null;
      if (f) void pairWith(f.code, f.pin, f.hubId);
      break;
    }
    case "unpair":
      void unpairAsk();
      break;
    case "start-over":
      clearTimeout(keyTimer);
      void store.reset().then(() => {
        localStorage.removeItem(HUB_ID_KEY);
        setView("pair");
      });
      break;
    case "retry":
      void refresh(true);
      break;
    case "close-reader":
      closeReader();
      break;
    case "menu":
      if (screen.sheet) closeSheet();
      state.menu = true;
      paint();
      void readPushState().then(paint);
      void loadHeld().then(() => state.menu && paint());
      break;
    case "close-menu":
      state.menu = false;
      paint();
      runPendingWake();
      break;
    case "notifications":
      void toggleNotifications();
      break;
    case "images-global":
      void toggleGlobalImages();
      break;
    case "remind":
      if (state.reader) document.body.appendChild(snoozeSheet());
      break;
    case "close-snooze":
      document.querySelector(".dialog.snooze")?.remove();
      break;
    case "mark-unread":
    case "delete": {
      const r = state.reader;
      if (!r) break;
      closeReader();
      if (action === "delete") trashRow(r);
      else void triageRow(r, "unread");
      break;
    }
    case "close-ai-card":
      localStorage.setItem(AI_CARD_KEY, "1");
      paint();
      break;
    case "feed-list":
    case "feed-edition":
      setViewChoice(FEEDVIEW_KEY, currentGroup().id ?? 0, action === "feed-list" ? "list" : "edition");
      paint();
      break;
    case "pt-list":
    case "pt-receipts":
      setViewChoice(PTVIEW_KEY, currentGroup().id ?? 0, action === "pt-list" ? "list" : "receipts");
      paint();
      break;
    case "tabs-sheet":
      openSheet("tabs");
      break;
    case "groups-sheet":
      openSheet("groups");
      break;
    case "more-sheet":
      openSheet("more");
      break;
    case "close-sheet":
      closeSheet();
      break;
    case "unread-only":
      toggleUnreadOnly();
      break;
    case "chip": {
      const tab = screen.chip?.tab;
      dropChip();
      if (tab) pickTab(tab, false);
      break;
    }
    case "close-page":
      screen.page = null;
      paint();
      runPendingWake();
      break;
    case "page-retry":
      void loadPage();
      break;
    case "unbundle":
      void unbundle();
      break;
    case "set-aside":
      openSetAside();
      break;
    case "user-refresh":
      void userRefresh();
      break;
    case "search":
      openSearch();
      break;
    case "close-search":
      closeSearch();
      break;
    case "deep-search":
      void runSearch(true, true);
      break;
    case "calendar-tab":
      state.tab = "calendar";
      screen.page = null;
      paint();
      break;
    case "mail-tab":
      state.tab = "mail";
      if (screen.page) screen.page = null;
      paint();
      scrollTop();
      break;
    default:
      if (action.startsWith("open:")) openRow(action.slice(5));
      else if (action.startsWith("images-show:")) showImagesOnce(action.slice(12));
      else if (action.startsWith("images-always:")) void alwaysShowImages(action.slice(14));
      else if (action.startsWith("trackers-allow:")) void setTrackers(action.slice(15), true);
      else if (action.startsWith("trackers-block:")) void setTrackers(action.slice(15), false);
      else if (action.startsWith("lazy-retry:")) {
        lazyFailed.delete(action.slice(11) as LazyName);
        paint();
      }
      else if (action.startsWith("tab:")) pickTab(action.slice(4), true);
      else if (action.startsWith("toggle-message:")) toggleMessage(action.slice(15));
      else if (action.startsWith("body-retry:")) retryBody(action.slice(11));
      else if (action.startsWith("react:")) react(action.slice(6));
      else if (action.startsWith("not-match:")) void notMatch(action.slice(10));
      else if (action.startsWith("pick-done:")) void pickDone(action.slice(10));
      else if (action.startsWith("caught-open:")) {
        const id = action.slice(12);
        const c = (currentGroup().caught || []).find((x: any) => String(x?.emailId) === id);
        feedback("watch_hit_opened", JSON.stringify({ watch: String(c?.watch || ""), title: String(c?.subject || "") }), id);
        openRow(id);
      } else if (action.startsWith("pick-open:")) {
        feedback("open", undefined, action.slice(10));
        openRow(action.slice(10));
      } else if (action.startsWith("join-later:")) {
        joins.later.add(action.slice(11));
        paintJoinCard();
      } else if (action.startsWith("join-ok:")) void answerJoin("ok", action.slice(8));
      else if (action.startsWith("join-remove:")) void answerJoin("remove", action.slice(12));
      else if (action.startsWith("join-free:")) void freeHeld(action.slice(10));
      else if (action.startsWith("send-retry:")) void sendRetry(action.slice(11));
      else if (action.startsWith("send-discard:")) void sendDiscard(action.slice(13));
      else if (action.startsWith("attach:")) {
        const t = attachTargets.get(action.slice(7));
        if (t) withMod("viewer", (m) => void m.openAttachment(t.message, t.att));
      }
      else if (action.startsWith("sheet-tab:")) pickTab(action.slice(10), false);
      else if (action.startsWith("group:")) pickGroup(Number(action.slice(6)));
      else if (action.startsWith("dismiss-ask:")) void dismissAsk(action.slice(12));
      else if (action.startsWith("bundle:")) openBundle(action.slice(7));
      else if (action.startsWith("undo-bundle:")) void undoBundle(action.slice(12));
      else if (action.startsWith("folder:")) {
        const f = screen.folders?.list.find((x) => String(x?.key) === action.slice(7));
        openFolder(action.slice(7), decodeEntities(String(f?.label || action.slice(7))));
      } else if (action.startsWith("term:")) toggleTerm(action.slice(5));
      else if (action.startsWith("search-group:")) {
        const q = screen.search?.query || "";
        pickGroup(Number(action.slice(13)));
        if (screen.search) {
          screen.search.query = q;
          void runSearch(true);
        }
      }
      else if (action.startsWith("undo-trash:")) undoTrash(action.slice(11));
      else if (action.startsWith("undo-snooze:")) void unsnooze(action.slice(12));
      else if (action.startsWith("undo-sender:")) void undoSender(action.slice(12));
      else if (action.startsWith("sender:")) void senderDecision(action.slice(7));
      else if (action.startsWith("snooze:")) {
        document.querySelector(".dialog.snooze")?.remove();
        const r = state.reader;
        if (r) {
          closeReader();
          void snoozeRow(r, action.slice(7));
        }
      }
  }
}

// ---- start-up ----

// preview.html: the real screens over its mock data, for design review,
// with no pairing and no server: commands answer from the mock, every other
// hub call is "not found", nothing stored is read and no worker is
// registered. The screen comes from the page's "screen" query.
interface Preview {
  snapshot: any;
  bodies?: Record<string, { body?: string; html?: string }>;
  answers?: Record<string, any>;
}
function bootPreview(p: Preview, show: string): void {
  hub.runCommand = async (cmd: Record<string, unknown>) => {
    const a = p.answers?.[String(cmd.type)];
    if (a === undefined) throw new Refusal("The preview has no answer for this.");
    return JSON.parse(JSON.stringify(a));
  };
  hub.authFetch = async () => new Response(null, { status: 404 });
  for (const [id, b] of Object.entries(p.bodies || {})) keepBody(id, { body: String(b.body || ""), html: String(b.html || ""), ip: null });
  if (show === "pair") return setView("pair");
  if (show === "waiting") return setView("waiting");
  if (show === "error") return setView("error");
  adopt(p.snapshot, Date.now());
  setView("app", { online: show !== "offline" });
  const first = rowsOnScreen().find((r) => !r?.bundle);
  const actions: Record<string, () => void> = {
    reader: () => first && openRow(String(first.id)),
    compose: () => onAction("compose-new"),
    calendar: () => onAction("calendar-tab"),
    menu: () => onAction("menu"),
    search: () => onAction("search"),
    more: () => onAction("more-sheet"),
    ask: () => onAction("ask"),
  };
  actions[show]?.();
}

async function boot(): Promise<void> {
  mark("boot:shell");
  const addr = readAddress();
  document.addEventListener("change", (ev) => {
    const t = ev.target as HTMLInputElement | null;
    const day = t?.classList?.contains("day-label") ? t.dataset.day : "";
    if (day) withMod("calendar", (m) => void m.saveDayLabel(day, t!.value));
  });
  document.addEventListener(
    "touchstart",
    (ev) => {
      lastTouch = Date.now();
      onTouchStart(ev);
      aheadOnRest(ev.target);
    },
    { passive: true },
  );
  document.addEventListener(
    "touchmove",
    (ev) => {
      lastTouch = Date.now();
      onTouchMove(ev);
    },
    { passive: true },
  );
  document.addEventListener("touchend", onTouchEnd, { passive: true });
  document.addEventListener("touchcancel", onTouchEnd, { passive: true });
  document.addEventListener("click", (ev) => {
    // A tap on a sheet's edge strip belongs to what lies under it.
    const strip = (ev.target as Element | null)?.classList?.contains("edge-back") ? (ev.target as HTMLElement) : null;
    if (strip) {
      const { clientX: x, clientY: y } = ev as MouseEvent;
      strip.style.pointerEvents = "none";
      const under = document.elementFromPoint(x, y) as HTMLElement | null;
      strip.style.pointerEvents = "";
      ev.preventDefault();
      return void under?.click();
    }
    const grid = (ev.target as Element | null)?.classList?.contains("grid") ? (ev.target as HTMLElement) : null;
    if (grid?.dataset.day && actionOf(ev.target) === null) {
      const day = grid.dataset.day;
      const y = (ev as MouseEvent).offsetY;
      return withMod("calendar", (m) => m.slotTap(day, y));
    }
    const hit = actionOf(ev.target);
    if (!hit) return;
    ev.preventDefault();
    if (justSwiped(ev.target)) return;
    onAction(hit.action);
  });
  const preview = (globalThis as any).__lumbetPreview;
  if (preview) return bootPreview(preview, new URLSearchParams(location.search).get("screen") || "list");
  if ("serviceWorker" in navigator) {
    navigator.serviceWorker.register(`./sw.js?v=${BUILD}`).catch(() => {});
    navigator.serviceWorker.addEventListener("message", (ev) => {
      if (ev.data?.type === "open-mail") openMailFromNotice(ev.data.mail);
      if (ev.data?.type === "open-join") {
        joins.lookFor = String(ev.data.requestId || "");
        void checkJoins(true);
      }
    });
    // A new build's worker took over and dropped this build's cache: the
    // page reloads into the new build at the next quiet moment (never over
    // an open composer or a send in its Undo window), before a lazy module
    // fails its pin or gets "not this build".
    const hadController = Boolean(navigator.serviceWorker.controller);
    navigator.serviceWorker.addEventListener("controllerchange", () => {
      if (!hadController) return;
      const tryReload = () => {
        if (state.compose || mods.compose?.sendJobs.size || graces.size || unpairing || pairing) return void setTimeout(() => idle(tryReload, 2000), 1000);
        location.reload();
      };
      idle(tryReload, 2000);
    });
  }
  if (addr.open) pendingOpen = addr.open;
  if (addr.join) joins.lookFor = addr.join;
  if (localStorage.getItem("kestiva.lumbet.perf") === "1") withMod("perf", (m) => m.showSpeed());
  navigator.storage?.persist?.().catch(() => {});
  if (addr.code && (!addr.pk || addr.pinDamaged)) {
    return setView("pair", {
      notice: addr.pinDamaged ? "This QR code is damaged. Scan it again." : "This code is from an older Kestiva. Update Kestiva on your computer, then scan its new QR code.",
    });
  }
  await store.preload(["accessToken", "refreshToken", "e2ePin", "e2eConfig", "dek", "outbox", "snapshot", "selectedGroup"]).catch(() => {});
  const isPaired = await store.paired().catch(() => false);
  const storedHub = localStorage.getItem(HUB_ID_KEY) || (await store.pinnedHubId().catch(() => ""));
  hub.setHub(addr.hubId || storedHub);
  if (isPaired && addr.hubId && storedHub && addr.hubId !== storedHub) {
    if (addr.code) {
      const other = await confirmBox(
        "Pair with another sync server?",
        "This link is for a different sync server than the one this phone uses. Pair only if you got the link from Kestiva on your own computer. Lumbet then forgets the current pairing.",
        "Pair",
      );
      if (!other) {
        addr.code = "";
        hub.setHub(storedHub);
      }
    } else {
      const again = await confirmBox(
        "This link is for another sync server",
        "This phone is paired with a different sync server. To use the one in this link, pair again from Kestiva on your computer. Lumbet then forgets the current pairing.",
        "Pair again",
      );
      if (again) {
        await store.reset();
        localStorage.removeItem(HUB_ID_KEY);
        return setView("pair");
      }
      hub.setHub(storedHub);
    }
  }
  if (addr.code) {
    const pin = parsePin(addr.pk) as Uint8Array;
    if (!isInstalled()) return setView("pair", { installFirst: { code: addr.code, pin, hubId: addr.hubId } });
    return pairWith(addr.code, pin, addr.hubId || hub.hubId);
  }
  if (!isPaired) return setView("pair");
  if (!(await store.getPin(hub.hubId))) {
    return setView("pair", {
      notice: "Lumbet now encrypts everything between this phone and your sync server. Scan the QR code in Kestiva on your computer (Settings → Lumbet) once to turn it on.",
    });
  }
  if (!(await store.getDEK())) return waitForKey();
  overrides = loadOverrides();
  for (const op of ((await store.getOutbox().catch(() => [])) as OutboxOp[])) pendingIds.add(String(op.emailId));
  const kept = await store.getSnapshot().catch(() => null);
  const picked = await store.getSelectedGroup().catch(() => null);
  if (typeof picked === "number") state.group = picked;
  if (kept?.snapshot) {
    mark("boot:snapshot");
    adopt(kept.snapshot, Number(kept.updatedAt) || 0);
    setView("app", { online: true });
  }
  idle(() => void store.mailPrune(400, 21 * 86400_000, 86400_000), 5000);
  idle(() => void store.migrateAtRest(), 8000);
  startKeepingCurrent();
  await flushOutbox().catch(() => {});
  await refresh();
}

function idle(job: () => void, latest: number): void {
  const ric = (globalThis as any).requestIdleCallback;
  if (typeof ric === "function") ric(job, { timeout: latest });
  else setTimeout(job, Math.min(latest, 1000));
}

void boot();
