// The search sheet: the group's frequent people first, then results as the
// user types, and the search of the whole mailbox.
import { currentGroup, hub, nav, paint, root, screen, unseen } from "./core.js";
import { applyLocal } from "./local.js";
import { type Child, decodeEntities, h, replace } from "./render.js";
import { rowView } from "./rows.js";
import * as store from "./store.js";
import { runPendingWake } from "./sync.js";

const SEARCH_TERMS = ["from:", "to:", "subject:", "has:attachment", "is:unread"];
let searchTimer = 0;
let searchFlight = 0;
let searchEl: HTMLElement | null = null;
let drawnLook = "";

function openSearch(): void {
  screen.search = { query: "", results: null, otherGroups: [], busy: false, error: "", deep: null, deepBusy: false, deepError: "", contacts: [], ran: "", deepOnly: new Set() };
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
    const rows = applyLocal(unseen([], Array.isArray(answer?.results) ? answer.results : []));
    if (deep) {
      const plain = new Set(s.ran === query && s.results ? s.results.map((r) => String(r?.id)) : []);
      s.deepOnly = new Set(rows.map((r) => String(r?.id)).filter((id) => !plain.has(id)));
    } else if (s.ran !== query) s.deepOnly = new Set();
    s.results = rows;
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
    drawnLook = "";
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
  // Drawn again only when what it shows changed: a row under a finger stays
  // the node the finger is on.
  const look = JSON.stringify([s.results, s.otherGroups, s.error, s.ran, s.busy, s.deep, s.deepBusy, s.deepError, s.results === null ? s.contacts : null]);
  if (look === drawnLook) return;
  drawnLook = look;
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
      // The count is what the whole mailbox added to the rows above.
      const found = Number(d.found) || 0;
      const partly = d.partial ? " (partly)" : "";
      const text = d.error
        ? `Your whole mailbox: ${String(d.error)}`
        : !d.deep
          ? ""
          : found > 0
            ? `Searched your whole mailbox${partly}: ${found} more found.`
            : s.results.length
              ? `Searched your whole mailbox${partly}: nothing more found.`
              : `Searched your whole mailbox${partly}: nothing found there either.`;
      if (text) parts.push(h("p", { class: "quiet deep", text }));
    }
    if (!s.deepBusy) parts.push(h("button", { class: "deep-search", action: "deep-search", text: "Search your whole mailbox" }));
  }
  if (s.busy) parts.push(h("div", { class: "spinner" }));
  replace(box, ...parts);
}

export function closeSearch(): void {
  clearTimeout(searchTimer);
  screen.search = null;
  paintSearch();
  if (screen.deferred) {
    screen.deferred = false;
    paint();
  }
  runPendingWake();
}

// The sheet while a search is open, for the app screen to hold. A full
// repaint shows its rows as they stand now: a result swiped away goes, one
// put back by Undo comes back.
export function searchSheet(): HTMLElement | null {
  if (!searchEl || !screen.search) return null;
  paintSearch();
  return searchEl;
}

// The hub's mail changed while the search is open: the answers kept are
// old, and the one on screen is asked for again, so a result whose mail
// left goes. What only the whole mailbox found stays: the plain search
// does not name it.
export async function searchAgain(): Promise<void> {
  screen.searchCache.clear();
  const s = screen.search;
  if (!s || s.busy || s.deepBusy || !s.ran || s.results === null || s.error) return;
  const query = s.ran;
  const group = currentGroup();
  const flight = searchFlight;
  let answer: any;
  try {
    answer = await hub.runCommand({ type: "search", groupId: group.id ?? 0, query, limit: 30 });
  } catch {
    return;
  }
  // Typed on meanwhile, or closed: the newer search answers for itself.
  if (screen.search !== s || s.ran !== query || flight !== searchFlight || s.busy || s.deepBusy || !s.results) return;
  screen.searchCache.set(`${group.id ?? 0}|${query}`, { at: Date.now(), answer });
  const plain = Array.isArray(answer?.results) ? answer.results : [];
  const deep = s.results.filter((r) => s.deepOnly.has(String(r?.id)));
  const rows = applyLocal(unseen([], plain.concat(deep)));
  if (deep.length) rows.sort((a, b) => (Number(b?.ts) || 0) - (Number(a?.ts) || 0));
  s.results = rows;
  s.otherGroups = Array.isArray(answer?.otherGroups) ? answer.otherGroups : [];
  paintSearch();
}

// The taps on the search sheet.
export function onAction(action: string): boolean {
  switch (action) {
    case "search":
      openSearch();
      return true;
    case "close-search":
      closeSearch();
      return true;
    case "deep-search":
      void runSearch(true, true);
      return true;
  }
  if (action.startsWith("term:")) toggleTerm(action.slice(5));
  else if (action.startsWith("search-group:")) {
    const q = screen.search?.query || "";
    nav.pickGroup(Number(action.slice(13)));
    if (screen.search) {
      screen.search.query = q;
      void runSearch(true);
    }
  } else return false;
  return true;
}
