// Keeping the page's copy of a long list: pages are appended as the user
// scrolls, and the copy can hold ten thousand rows, so this touches each row
// once and allocates in proportion to the page, not the list.

// The list with the page's rows that it does not hold yet appended (each id
// once, the page's first copy winning); the same array when nothing is new.
export function appendNew<T extends { id: string }>(list: readonly T[], page: readonly T[]): T[] {
  const fresh = new Set<string>();
  for (const r of page) fresh.add(r.id);
  for (const r of list) {
    if (fresh.delete(r.id) && fresh.size === 0) break;
  }
  if (fresh.size === 0) return list as T[];
  const add: T[] = [];
  for (const r of page) {
    if (fresh.delete(r.id)) add.push(r);
  }
  return list.concat(add);
}

// Search results: a's in a's order, then b's that a lacks.
export function mergeResults<T extends { email: { id: string } }>(a: T[], b: T[]): T[] {
  const seen = new Set(a.map((r) => r.email.id));
  return a.concat(b.filter((r) => !seen.has(r.email.id)));
}

// A bundle row as a lazy listing gives it: its totals may still be to come.
export interface BundleRow {
  id: string;
  isBundle?: boolean;
  bundleSender?: string;
  bundleSubjectKey?: string;
  bundleTotalsPending?: boolean;
  bundleCount?: number;
  isRead?: boolean;
}

export interface BundleKey {
  sender: string;
  subjectKey: string;
}

function keyOf(k: BundleKey): string {
  return `${k.sender}\u001f${k.subjectKey}`;
}

// The bundles of these rows whose totals are still to come, each once.
export function pendingBundleKeys(rows: readonly BundleRow[]): BundleKey[] {
  const seen = new Set<string>();
  const out: BundleKey[] = [];
  for (const r of rows) {
    if (!r.isBundle || !r.bundleTotalsPending || !r.bundleSender) continue;
    const k = { sender: r.bundleSender, subjectKey: r.bundleSubjectKey ?? "" };
    if (seen.has(keyOf(k))) continue;
    seen.add(keyOf(k));
    out.push(k);
  }
  return out;
}

// The rows with the totals the back end counted put into their bundle rows
// (messages, and read when no conversation of it is unread); rows without
// an answer stay as they are. The same array when nothing changed.
export function withBundleTotals<T extends BundleRow>(rows: readonly T[], totals: unknown): T[] {
  const by = new Map<string, { count: number; unread: boolean }>();
  for (const t of Array.isArray(totals) ? totals : []) {
    if (!t || typeof t.sender !== "string" || typeof t.count !== "number") continue;
    by.set(keyOf({ sender: t.sender, subjectKey: typeof t.subjectKey === "string" ? t.subjectKey : "" }), {
      count: t.count,
      unread: t.unread === true,
    });
  }
  let changed = false;
  const out = rows.map((r) => {
    if (!r.isBundle || !r.bundleTotalsPending || !r.bundleSender) return r;
    const got = by.get(keyOf({ sender: r.bundleSender, subjectKey: r.bundleSubjectKey ?? "" }));
    if (!got) return r;
    changed = true;
    return { ...r, bundleCount: got.count, isRead: !got.unread, bundleTotalsPending: false };
  });
  return changed ? out : (rows as T[]);
}
