// Who a message went to, as the reader's header and the Sent list say it.
// The stored entries are the header's addresses, each a bare address or a
// display name with the address in angle brackets.
import { parseRecipient, type Recipient } from "./recipients";

function entries(list: unknown): Recipient[] {
  if (!Array.isArray(list)) return [];
  const out: Recipient[] = [];
  for (const e of list) {
    if (typeof e !== "string") continue;
    const r = parseRecipient(e);
    if (r) out.push(r);
  }
  return out;
}

export function shownName(r: Recipient): string {
  return r.name || r.email;
}

// The message's To and Cc entries that parse, each address once (the first
// place it appears wins).
export function recipientsOf(to: unknown, cc: unknown): { to: Recipient[]; cc: Recipient[] } {
  const seen = new Set<string>();
  const keep = (list: Recipient[]) =>
    list.filter((r) => {
      const k = r.email.toLowerCase();
      if (seen.has(k)) return false;
      seen.add(k);
      return true;
    });
  return { to: keep(entries(to)), cc: keep(entries(cc)) };
}

// The collapsed line: "to me", "to me and 3 others", "to Bea and one
// other"; empty when the message names no recipient.
export function recipientSummary(to: unknown, cc: unknown, own: readonly string[]): string {
  const { to: t, cc: c } = recipientsOf(to, cc);
  const all = [...t, ...c];
  if (!all.length) return "";
  const mine = new Set(own.map((a) => a.toLowerCase()));
  const me = all.findIndex((r) => mine.has(r.email.toLowerCase()));
  const first = me >= 0 ? "me" : shownName(all[0]);
  const others = all.length - 1;
  if (!others) return `to ${first}`;
  return `to ${first} and ${others === 1 ? "one other" : `${others} others`}`;
}

// What a row of the Sent list shows in place of the sender: the people it
// went to.
export function sentTo(to: unknown, cc: unknown): string {
  const { to: t, cc: c } = recipientsOf(to, cc);
  const all = [...t, ...c];
  return all.length ? `To: ${all.map(shownName).join(", ")}` : "To: (no recipients)";
}
