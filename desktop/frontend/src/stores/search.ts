// The search box: the query, its parser error, local results, the other
// groups' counts and the server search.
import { computed, signal } from "@preact/signals";
import { call } from "../api";
import { mergeResults } from "../logic/listrows";
import { parseQueryError, type QueryError } from "../logic/queryerror";
import { rankBySubject } from "../logic/searchrank";
import { currentGroupId } from "./accounts";
import type { Email } from "./lists";
import { type WordedError, worded } from "../logic/errorwords";

export interface SearchResult {
  email: Email;
  threadCount?: number;
  highlightedSubject?: string;
  snippet?: string;
}

export interface GroupCount {
  groupId?: number;
  name?: string;
  count?: number;
}

// What the box holds as the user types; `query` is what was searched.
export const input = signal("");
export const query = signal("");
export const active = signal(false);
export const results = signal<SearchResult[]>([]);
export const total = signal(0);
export const parserError = signal<QueryError | null>(null);
export const searchError = signal<WordedError | null>(null);
export const otherGroups = signal<GroupCount[]>([]);
export const searching = signal(false);
export const server = signal<{ running: boolean; found: number; error: WordedError | null; note: string }>({
  running: false,
  found: 0,
  error: null,
  note: "",
});

// The hit that holds the keyboard: the search pane's selection.
export const focusedHitId = signal<string | null>(null);
export const focusedHit = computed(() => {
  const id = focusedHitId.value;
  return id === null ? null : (results.value.find((r) => r.email.id === id)?.email ?? null);
});

// The results the server search added, marked as such in the list.
export const fromServer = signal<ReadonlySet<string>>(new Set());
// Whether some mail of the group has no stored body yet (it matches on its
// headers and preview only); asked once per search.
export const bodiesPending = signal(false);

let seq = 0;

// The box's search the page still waits for, by the name it gave it: a
// newer search or a cleared box cancels it in the back end, where its
// query stops instead of running on for nobody. Names are this page's own
// (a reload starts a new prefix) and never reused.
const searchPrefix = Math.random().toString(36).slice(2);
let waitingFor: string | null = null;

function cancelWaiting(): void {
  if (waitingFor === null) return;
  void call("services.EmailService.CancelSearch", waitingFor).catch(() => {});
  waitingFor = null;
}

function validResults(v: unknown): SearchResult[] {
  return (Array.isArray(v) ? v : []).filter((r: any) => r && r.email && typeof r.email.id === "string") as SearchResult[];
}


let bodiesAskedFor: number | null = null;
function askBodiesPending(group: number): void {
  if (bodiesAskedFor === group) return;
  bodiesAskedFor = group;
  call<boolean>("services.EmailService.SearchBodiesPending", group)
    .then((v) => (bodiesPending.value = v === true))
    .catch(() => (bodiesPending.value = false));
}

export async function run(q: string): Promise<void> {
  const mine = ++seq;
  cancelWaiting();
  query.value = q;
  const group = currentGroupId.value;
  if (!q.trim() || group === null) {
    clear();
    return;
  }
  if (!active.value) bodiesAskedFor = null;
  active.value = true;
  searching.value = true;
  askBodiesPending(group);
  const searchId = `${searchPrefix}-${mine}`;
  waitingFor = searchId;
  try {
    const resp = await call<any>("services.EmailService.Search", { query: q, groupId: group, limit: 200, threaded: true, searchId });
    if (mine !== seq) return;
    results.value = rankBySubject(validResults(resp?.results), q);
    fromServer.value = new Set();
    total.value = Number(resp?.total) || results.value.length;
    parserError.value = typeof resp?.parserError === "string" ? parseQueryError(resp.parserError, q) : null;
    searchError.value = null;
  } catch (e) {
    if (mine === seq) searchError.value = worded(e, "Kestiva couldn't search.");
  } finally {
    if (waitingFor === searchId) waitingFor = null;
    if (mine === seq) searching.value = false;
  }
  call<unknown>("services.EmailService.SearchOtherGroups", q, group)
    .then((counts) => {
      if (mine === seq) otherGroups.value = Array.isArray(counts) ? (counts as GroupCount[]).filter((c) => (c?.count ?? 0) > 0) : [];
    })
    .catch(() => {
      if (mine === seq) otherGroups.value = [];
    });
}

// The server's hits join the list: the server search stores what it found
// (or finds it stored already), so the local search is run again and its
// answer merged with the hits it returned; the count follows.
export async function searchServer(): Promise<void> {
  const group = currentGroupId.value;
  const q = query.value;
  if (!q.trim() || group === null) return;
  const mine = seq;
  server.value = { running: true, found: 0, error: null, note: "" };
  try {
    const resp = await call<any>("services.EmailService.SearchServer", { query: q, groupId: group });
    if (mine !== seq) return;
    const hits = validResults(resp?.results);
    const before = new Set(results.value.map((r) => r.email.id));
    let local: SearchResult[] = results.value;
    let localTotal = total.value;
    try {
      const again = await call<any>("services.EmailService.Search", { query: q, groupId: group, limit: 200, threaded: true });
      if (mine !== seq) return;
      local = validResults(again?.results);
      localTotal = Number(again?.total) || local.length;
    } catch {
      // The hits alone still join the earlier answer.
    }
    const merged = mergeResults(mergeResults(results.value, local), hits);
    const added = merged.filter((r) => !before.has(r.email.id));
    results.value = rankBySubject(merged, q);
    total.value = Math.max(localTotal, total.value + added.length, merged.length);
    fromServer.value = new Set([...fromServer.value, ...added.map((r) => r.email.id)]);
    const note = resp?.partial ? String(resp?.stopReason ?? "") : "";
    server.value = { running: false, found: added.length, error: null, note };
  } catch (e) {
    server.value = { running: false, found: 0, error: worded(e, "Kestiva couldn't search on the server."), note: "" };
  }
}

// Changes a hit's marks at once (an action on its conversation); answers
// the hit as it was, or null when no hit is that message.
export function patchHit(id: string, patch: Partial<Email>): Email | null {
  const i = results.value.findIndex((r) => r.email.id === id);
  if (i < 0) return null;
  const before = results.value[i].email;
  const next = results.value.slice();
  next[i] = { ...next[i], email: { ...before, ...patch } };
  results.value = next;
  return before;
}

export function cancelServer(): void {
  void call("services.EmailService.CancelServerSearch").catch(() => {});
  server.value = { ...server.value, running: false };
}

export function clear(): void {
  seq++;
  cancelWaiting();
  input.value = "";
  query.value = "";
  active.value = false;
  results.value = [];
  focusedHitId.value = null;
  total.value = 0;
  parserError.value = null;
  searchError.value = null;
  otherGroups.value = [];
  searching.value = false;
  server.value = { running: false, found: 0, error: null, note: "" };
  fromServer.value = new Set();
}
