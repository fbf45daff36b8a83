// A row of mail as every list draws it, the asks that tag rows, and the
// rows on screen now (which a tap or a swipe names by id).
import { currentGroup, hasCap, keyOf, pickedTab, screen, tabRows, tabsOf } from "./core.js";
import { overrides } from "./local.js";
import { decodeEntities, h } from "./render.js";
import { relativeTime, timeText } from "./widgets.js";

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
export function rowAsk(row: any, group: any = currentGroup()): any {
  return row?.askGroup ? { group: row.askGroup } : askFor(group, row);
}
// Open asks whose conversation is not among the first tab's loaded rows
// lead that tab as ordinary rows.
export function asksLeading(group: any): any[] {
  if (group?.aiEnabled) return [];
  const first = tabsOf(group)[0];
  if (!first || pickedTab(group) !== first || screen.unreadOnly) return [];
  const rows = tabRows(group, first);
  const threads = new Set(rows.map((r) => String(r?.threadId || "")).filter(Boolean));
  const ids = new Set(rows.map((r) => String(r?.id)));
  const asks: any[] = Array.isArray(group?.needsYou) ? group.needsYou : [];
  return asks
    .filter((a) => !(a?.threadId ? threads.has(String(a.threadId)) : ids.has(String(a?.emailId))) && !overrides[String(a?.emailId)]?.gone)
    // An ask's "text" is its subject again: the line under it is the
    // message's preview, when the hub gives one.
    .map((a) => ({ id: String(a.emailId), sender: a.sender, subject: a.subject, snippet: a.snippet, ts: a.ts, threadId: a.threadId, read: !a.unread, askGroup: a.group }));
}

// A login, verification or access-code mail, not a newsletter or a reply.
export function looksLikeCode(subject: string): boolean {
  const s = subject.toLowerCase();
  if (/^(re|fwd?|aw|sv):/.test(s) || /newsletter|digest|sale|% off|offer|deal|webinar|promo/.test(s)) return false;
  return /\b(verification|verify|security|sign[- ]?in|log[- ]?in|one[- ]time|passcode|access code|confirmation code|otp|2fa|code)\b/.test(s);
}

// A row headed by the user's own message that has not gone yet says so.
function sendMark(row: any): HTMLElement | null {
  if (!row?.mine || !hasCap("sendstate")) return null;
  if (row.sendState === "failed") return h("span", { class: "mark unsent", text: "Not sent" });
  if (row.sendState === "sending") return h("span", { class: "mark sending", text: "Sending…" });
  return null;
}

// The people a message went to, by name where the mail gives one.
function recipientNames(list: unknown): string[] {
  return (Array.isArray(list) ? list : [])
    .map((entry) => {
      const text = String(entry ?? "");
      const m = /^\s*"?([^"<]*?)"?\s*<([^>]+)>\s*$/.exec(text);
      return decodeEntities((m?.[1] || "").trim()) || (m ? m[2] : text).trim();
    })
    .filter(Boolean);
}

// A row the user wrote is headed by whom it went to, as a Sent folder
// shows it; a conversation's row that names the other person keeps them.
function rowHead(row: any, group: any): string {
  const sender = decodeEntities(String(row?.sender || "")) || "Unknown";
  if (!row?.mine) return sender;
  const own = new Set((Array.isArray(group?.accounts) ? group.accounts : []).map((a: any) => String(a?.email || "").trim().toLowerCase()));
  const from = String(row?.senderEmail || "").trim().toLowerCase();
  if (from && !own.has(from)) return sender;
  const to = recipientNames(row?.to).concat(recipientNames(row?.cc));
  return to.length ? "To: " + to.join(", ") : sender;
}

export function rowView(row: any, opts: { setAsideTime?: boolean } = {}): HTMLElement {
  const group = currentGroup();
  const sender = rowHead(row, group);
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
      sendMark(row),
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
