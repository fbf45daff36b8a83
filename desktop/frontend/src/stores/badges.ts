// The drawer's badges beyond the tabs' own: the calendar tab's unread count
// with its action that marks the tab read, and the unread count of each
// account. They are read with the other counts, so they follow the same
// changes (new mail, a list that changed, the user's own marks).
import { signal } from "@preact/signals";
import { call } from "../api";
import { currentGroupId } from "./accounts";

export const calendarUnread = signal(0);
export const unreadByAccount = signal<Record<number, number>>({});

function counts(v: unknown): Record<number, number> {
  const out: Record<number, number> = {};
  if (!v || typeof v !== "object" || Array.isArray(v)) return out;
  for (const [k, n] of Object.entries(v as Record<string, unknown>)) {
    const id = Number(k);
    const c = Number(n);
    if (Number.isInteger(id) && Number.isFinite(c) && c > 0) out[id] = c;
  }
  return out;
}

export async function loadBadges(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  // Counts are a nicety: a failed one keeps the badge it had.
  await Promise.all([
    call<number>("services.EmailService.CalendarUnreadCount", group)
      .then((n) => {
        if (currentGroupId.value === group) calendarUnread.value = Math.max(0, Number(n) || 0);
      })
      .catch(() => {}),
    call<unknown>("services.EmailService.UnreadCountsByAccount")
      .then((v) => (unreadByAccount.value = counts(v)))
      .catch(() => {}),
  ]);
}

// Marks the calendar tab's unread mail read; answers the back end's refusal
// for the caller to word.
export async function markCalendarRead(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  const before = calendarUnread.value;
  calendarUnread.value = 0;
  try {
    await call("services.EmailService.MarkCalendarRead", group);
  } catch (e) {
    calendarUnread.value = before;
    throw e;
  }
}
