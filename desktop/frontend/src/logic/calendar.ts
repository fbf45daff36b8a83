// The calendar view's date arithmetic, on the viewer's own clock: the span a
// day, week or month view shows, the days of a month grid, which items fall
// on a day, and the time texts of items.

export type CalView = "day" | "week" | "month";

export interface Span {
  from: Date; // inclusive, local midnight
  to: Date; // exclusive, local midnight
}

export function startOfDay(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

export function addDays(d: Date, n: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
}

// Weeks run from Sunday to Saturday, as the to-do tray's do.
export function startOfWeek(d: Date): Date {
  const s = startOfDay(d);
  return addDays(s, -s.getDay());
}

export function spanOf(view: CalView, anchor: Date): Span {
  if (view === "day") {
    const from = startOfDay(anchor);
    return { from, to: addDays(from, 1) };
  }
  if (view === "week") {
    const from = startOfWeek(anchor);
    return { from, to: addDays(from, 7) };
  }
  // The month grid: whole weeks around the month.
  const first = new Date(anchor.getFullYear(), anchor.getMonth(), 1);
  const last = new Date(anchor.getFullYear(), anchor.getMonth() + 1, 0);
  return { from: startOfWeek(first), to: addDays(startOfWeek(last), 7) };
}

// The anchor one view step earlier (-1) or later (+1).
export function stepAnchor(view: CalView, anchor: Date, dir: number): Date {
  if (view === "day") return addDays(anchor, dir);
  if (view === "week") return addDays(anchor, 7 * dir);
  return new Date(anchor.getFullYear(), anchor.getMonth() + dir, 1);
}

export function daysOf(span: Span): Date[] {
  const out: Date[] = [];
  for (let d = span.from; d < span.to; d = addDays(d, 1)) out.push(d);
  return out;
}

// YYYY-MM-DD of a local date.
export function dayKey(d: Date): string {
  const m = String(d.getMonth() + 1).padStart(2, "0");
  const day = String(d.getDate()).padStart(2, "0");
  return `${d.getFullYear()}-${m}-${day}`;
}

export interface Timed {
  startUtc: string;
  endUtc?: string;
  allDay?: boolean;
  startLocal?: string;
}

// The local days an item covers. An all-day item covers its own dates
// (its wall-clock start, end exclusive) whatever the viewer's zone; a timed
// item every local day between its start and its end.
export function itemDays(item: Timed): string[] {
  if (item.allDay) {
    const first = (item.startLocal || item.startUtc).slice(0, 10);
    const end = item.endUtc ? item.endUtc.slice(0, 10) : "";
    const out = [first];
    let d = parseDay(first);
    if (!d) return out;
    for (;;) {
      d = addDays(d, 1);
      const k = dayKey(d);
      if (!end || k >= end || out.length > 366) break;
      out.push(k);
    }
    return out;
  }
  const start = new Date(item.startUtc);
  if (isNaN(start.getTime())) return [];
  const end = item.endUtc ? new Date(item.endUtc) : start;
  const out = [dayKey(start)];
  let d = startOfDay(start);
  for (;;) {
    d = addDays(d, 1);
    if (isNaN(end.getTime()) || d >= end || out.length > 366) break;
    out.push(dayKey(d));
  }
  return out;
}

export function parseDay(key: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return dayKey(d) === key ? d : null;
}

// Items by local day, each day's items in the order given.
export function byDay<T extends Timed>(items: T[]): Map<string, T[]> {
  const out = new Map<string, T[]>();
  for (const it of items) {
    for (const k of itemDays(it)) {
      const list = out.get(k);
      if (list) list.push(it);
      else out.set(k, [it]);
    }
  }
  return out;
}

export function clockText(d: Date, clock24h = false): string {
  const h = d.getHours();
  const m = String(d.getMinutes()).padStart(2, "0");
  if (clock24h) return `${String(h).padStart(2, "0")}:${m}`;
  const h12 = h % 12 === 0 ? 12 : h % 12;
  return `${h12}:${m} ${h < 12 ? "AM" : "PM"}`;
}

export function timeRange(item: Timed, clock24h = false): string {
  if (item.allDay) return "All day";
  const s = new Date(item.startUtc);
  if (isNaN(s.getTime())) return "";
  const e = item.endUtc ? new Date(item.endUtc) : null;
  if (!e || isNaN(e.getTime()) || e <= s) return clockText(s, clock24h);
  return `${clockText(s, clock24h)} – ${clockText(e, clock24h)}`;
}

const days = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export function dayTitle(d: Date): string {
  return `${days[d.getDay()]}, ${months[d.getMonth()]} ${d.getDate()}`;
}

export function spanTitle(view: CalView, anchor: Date): string {
  const s = spanOf(view, anchor);
  if (view === "day") return dayTitle(s.from);
  if (view === "month") return `${months[anchor.getMonth()]} ${anchor.getFullYear()}`;
  const last = addDays(s.to, -1);
  return `${dayTitle(s.from)} – ${dayTitle(last)}`;
}

// Items of the next 24 hours that have not ended, soonest first.
export function upcomingWithin<T extends Timed>(items: T[], now: Date, hours = 24): T[] {
  const until = now.getTime() + hours * 3600 * 1000;
  return items.filter((it) => {
    const s = new Date(it.startUtc).getTime();
    const e = it.endUtc ? new Date(it.endUtc).getTime() : s;
    return !isNaN(s) && s < until && Math.max(e, s) >= now.getTime();
  });
}

// Whether the writes' refusal is the missing sync server ("no sync server:
// calendar changes go through your sync server"), which the user can mend.
export function newEventNeedsHub(blocked: string): boolean {
  return /^no sync server\b/.test(blocked.trim());
}
