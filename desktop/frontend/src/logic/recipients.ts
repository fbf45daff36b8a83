// Recipients as the compose fields hold them: each entry a bare address or a
// display name with the address in angle brackets, the form the sending side
// reads. Typed or pasted text is split into entries here, and the recipient
// lists of a reply or reply-all are made from the message answered.

export interface Recipient {
  name: string;
  email: string;
}

const addressPattern = /^[^\s@<>()\[\],;:"\\]+@[^\s@<>()\[\],;:"\\]+$/;

export function isAddress(s: string): boolean {
  return addressPattern.test(s) && !s.startsWith(".") && !s.includes("..");
}

// Splits typed or pasted text at commas, semicolons and line breaks that
// are not inside quotes or angle brackets.
export function splitRecipients(text: string): string[] {
  const out: string[] = [];
  let cur = "";
  let quoted = false;
  let angle = false;
  for (const ch of text) {
    if (ch === '"' && !angle) quoted = !quoted;
    else if (ch === "<" && !quoted) angle = true;
    else if (ch === ">" && !quoted) angle = false;
    if (!quoted && !angle && (ch === "," || ch === ";" || ch === "\n" || ch === "\r")) {
      if (cur.trim()) out.push(cur.trim());
      cur = "";
      continue;
    }
    cur += ch;
  }
  if (cur.trim()) out.push(cur.trim());
  return out;
}

// One entry as a name and an address; null when it holds no usable address.
export function parseRecipient(entry: string): Recipient | null {
  const s = entry.trim().replace(/[\r\n]+/g, " ");
  const m = /^(.*?)<\s*([^<>]*?)\s*>\s*$/.exec(s);
  if (m) {
    const email = m[2].replace(/^mailto:/i, "");
    if (!isAddress(email)) return null;
    let name = m[1].trim();
    if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1).replace(/\\(.)/g, "$1");
    return { name: name.trim(), email };
  }
  const bare = s.replace(/^mailto:/i, "");
  return isAddress(bare) ? { name: "", email: bare } : null;
}

// The entry text the back end reads: the name is quoted when it holds
// characters that would otherwise change how the entry parses.
export function formatRecipient(r: Recipient): string {
  const name = r.name.replace(/[\r\n]+/g, " ").trim();
  if (!name || name.toLowerCase() === r.email.toLowerCase()) return r.email;
  const plain = /^[\p{L}\p{N} !#$%&'*+\-/=?^_`{|}~.]+$/u.test(name);
  const shown = plain ? name : `"${name.replace(/(["\\])/g, "\\$1")}"`;
  return `${shown} <${r.email}>`;
}

// The key under which two entries are the same person: the lower-cased
// address when the entry has one, else the lower-cased text (the sending
// side's de-duplication key).
export function recipientKey(entry: string): string {
  const r = parseRecipient(entry);
  return (r ? r.email : entry.trim()).toLowerCase();
}

export function dedupeRecipients(list: string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of list) {
    const e = raw.trim();
    if (!e) continue;
    const k = recipientKey(e);
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(e);
  }
  return out;
}

// An address without its plus-tag, lower-cased: "ann+news@x.org" and
// "Ann@x.org" are one mailbox.
export function mailboxKey(address: string): string {
  const a = address.trim().toLowerCase();
  const at = a.lastIndexOf("@");
  if (at < 0) return a;
  const local = a.slice(0, at);
  const plus = local.indexOf("+");
  return (plus > 0 ? local.slice(0, plus) : local) + a.slice(at);
}

export function isOwn(entry: string, own: Iterable<string>): boolean {
  const r = parseRecipient(entry);
  if (!r) return false;
  const k = mailboxKey(r.email);
  for (const o of own) if (mailboxKey(o) === k) return true;
  return false;
}

export interface ParentMessage {
  sender?: { name?: string; email?: string };
  toAddrs?: string[];
  ccAddrs?: string[];
}

export type ReplyMode = "reply" | "reply-all" | "forward";

function senderEntry(p: ParentMessage): string {
  const email = (p.sender?.email ?? "").trim();
  if (!email) return "";
  return formatRecipient({ name: p.sender?.name ?? "", email });
}

// The To and Cc a reply starts with. A reply goes to the sender; a reply-all
// also copies everyone else the message went to, except the sender again
// and the user's own addresses (plus-tags included). Answering one's own
// message goes to the people it was sent to. A forward starts empty.
export function replyRecipients(mode: ReplyMode, parent: ParentMessage, own: string[]): { to: string[]; cc: string[] } {
  if (mode === "forward") return { to: [], cc: [] };
  const sender = senderEntry(parent);
  const senderKey = sender ? recipientKey(sender) : "";
  const fromSelf = !!sender && isOwn(sender, own);
  const others = (list: string[] | undefined) =>
    (list ?? []).filter((e) => e.trim() && !isOwn(e, own) && recipientKey(e) !== senderKey);
  if (fromSelf) {
    const to = dedupeRecipients(others(parent.toAddrs));
    const cc = mode === "reply-all" ? dedupeRecipients(others(parent.ccAddrs)) : [];
    const toKeys = new Set(to.map(recipientKey));
    return { to: to.length ? to : [sender], cc: cc.filter((e) => !toKeys.has(recipientKey(e))) };
  }
  const to = sender ? [sender] : [];
  if (mode === "reply") return { to, cc: [] };
  return { to, cc: dedupeRecipients([...others(parent.toAddrs), ...others(parent.ccAddrs)]) };
}
