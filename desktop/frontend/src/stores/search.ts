// The search box: the query, its parser error, local results, the other
// groups' counts and the server search.
import { signal } from "@preact/signals";
import { call, errorText } from "../api";
import { parseQueryError, type QueryError } from "../logic/queryerror";
import { currentGroupId } from "./accounts";
import type { Email } from "./lists";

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
export const searchError = signal<string | null>(null);
export const otherGroups = signal<GroupCount[]>([]);
export const searching = signal(false);
export const server = signal<{ running: boolean; found: number; error: string | null; note: string }>({
  running: false,
  found: 0,
  error: null,
  note: "",
});

let seq = 0;

export async function run(q: string): Promise<void> {
  const mine = ++seq;
  query.value = q;
  const group = currentGroupId.value;
  if (!q.trim() || group === null) {
    clear();
    return;
  }
  active.value = true;
  searching.value = true;
  try {
    const resp = await call<any>("services.EmailService.Search", { query: q, groupId: group, limit: 200, threaded: true });
    if (mine !== seq) return;
    const list = Array.isArray(resp?.results) ? resp.results : [];
    results.value = list.filter((r: any) => r && r.email && typeof r.email.id === "string");
    total.value = Number(resp?.total) || results.value.length;
    parserError.value = typeof resp?.parserError === "string" ? parseQueryError(resp.parserError, q) : null;
    searchError.value = null;
  } catch (e) {
    if (mine === seq) searchError.value = errorText(e);
  } finally {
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

export async function searchServer(): Promise<void> {
  const group = currentGroupId.value;
  const q = query.value;
  if (!q.trim() || group === null) return;
  const mine = seq;
  server.value = { running: true, found: 0, error: null, note: "" };
  try {
    const resp = await call<any>("services.EmailService.SearchServer", { query: q, groupId: group });
    if (mine !== seq) return;
    const list = Array.isArray(resp?.results) ? resp.results : [];
    const fresh = list.filter((r: any) => r && r.email && typeof r.email.id === "string") as SearchResult[];
    const seen = new Set(results.value.map((r) => r.email.id));
    results.value = results.value.concat(fresh.filter((r) => !seen.has(r.email.id)));
    const note = resp?.partial ? String(resp?.stopReason ?? "") : "";
    server.value = { running: false, found: Number(resp?.totalNew ?? fresh.length) || 0, error: null, note };
  } catch (e) {
    server.value = { running: false, found: 0, error: errorText(e), note: "" };
  }
}

export function cancelServer(): void {
  void call("services.EmailService.CancelServerSearch").catch(() => {});
  server.value = { ...server.value, running: false };
}

export function clear(): void {
  seq++;
  input.value = "";
  query.value = "";
  active.value = false;
  results.value = [];
  total.value = 0;
  parserError.value = null;
  searchError.value = null;
  otherGroups.value = [];
  searching.value = false;
  server.value = { running: false, found: 0, error: null, note: "" };
}
