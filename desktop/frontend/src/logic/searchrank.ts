// The order of search results: conversations whose subject is what the user
// typed come first, then those whose subject holds it as whole words, then
// the rest as the back end ordered them (newest first). A search for an old
// message's exact subject otherwise lists it under every newer message that
// only shares part of a word with it.

// Lower case, reply and forward prefixes off, runs of blanks as one.
export function subjectKey(text: string): string {
  let s = text.toLowerCase().replace(/\s+/g, " ").trim();
  for (;;) {
    const next = s.replace(/^(re|fwd?|aw|wg|sv|vs)\s*:\s*/, "");
    if (next === s) break;
    s = next;
  }
  return s;
}

// A query of words only: one that uses the search language (from:, "…",
// OR, -word) is left in the back end's order.
function plainWords(query: string): string {
  const q = query.trim();
  if (!q || /[:"()]|(^|\s)-\S|\bOR\b|\bAND\b|\bNOT\b/.test(q)) return "";
  return subjectKey(q);
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

export function rankBySubject<T extends { email: { subject?: string } }>(list: readonly T[], query: string): T[] {
  const key = plainWords(query);
  if (!key) return list.slice();
  const whole = new RegExp(`(^|[^\\p{L}\\p{N}])${escapeRegExp(key)}($|[^\\p{L}\\p{N}])`, "u");
  const exact: T[] = [];
  const words: T[] = [];
  const rest: T[] = [];
  for (const r of list) {
    const s = subjectKey(r.email.subject ?? "");
    if (s === key) exact.push(r);
    else if (whole.test(s)) words.push(r);
    else rest.push(r);
  }
  return exact.concat(words, rest);
}
