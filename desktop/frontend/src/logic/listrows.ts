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
