// Times offered when putting mail away until later. All arithmetic is in the
// user's local time: "tomorrow morning" means the user's morning, whatever
// zone the machine's clock was set in.
import { dateFormat } from "./dates";

export interface SnoozeChoice {
  id: "later" | "tomorrow" | "weekend" | "nextweek";
  label: string;
  at: Date;
}

// The hour a "morning" choice wakes at.
export const morningHour = 8;

function atHour(base: Date, dayOffset: number, hour: number): Date {
  return new Date(base.getFullYear(), base.getMonth(), base.getDate() + dayOffset, hour, 0, 0, 0);
}

// The usual choices for `now`. "Later today" is three hours on, started at a
// whole hour, and only while that is still today before late evening; "This
// weekend" only on a weekday, since on Saturday or Sunday "Next week" says it.
export function snoozeChoices(now: Date): SnoozeChoice[] {
  const out: SnoozeChoice[] = [];
  const later = new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours() + 3, 0, 0, 0);
  if (now.getMinutes() > 0 || now.getSeconds() > 0) later.setHours(later.getHours() + 1);
  if (later.getDate() === now.getDate() && later.getHours() <= 21) out.push({ id: "later", label: "Later today", at: later });
  out.push({ id: "tomorrow", label: "Tomorrow", at: atHour(now, 1, morningHour) });
  const day = now.getDay(); // 0 Sunday … 6 Saturday
  if (day >= 1 && day <= 4) out.push({ id: "weekend", label: "This weekend", at: atHour(now, 6 - day, morningHour) });
  // Next Monday: from Sunday that is tomorrow, which "Tomorrow" already is.
  const toMonday = day === 0 ? 8 : 8 - day;
  out.push({ id: "nextweek", label: "Next week", at: atHour(now, toMonday, morningHour) });
  return out;
}

function pad(n: number, width = 2): string {
  return String(Math.abs(Math.trunc(n))).padStart(width, "0");
}

// RFC 3339 with the local zone offset and whole seconds, the form the back
// end takes for wake times.
export function rfc3339Local(d: Date): string {
  const off = -d.getTimezoneOffset();
  const zone = off === 0 ? "Z" : `${off > 0 ? "+" : "-"}${pad(off / 60)}:${pad(off % 60)}`;
  return (
    `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}` +
    `T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${zone}`
  );
}

// "Tue 8:00 AM" for a choice this week, the date as well further out.
export function choiceTime(at: Date, now: Date, locale?: string, timeZone?: string): string {
  const sixDays = 6 * 24 * 3600 * 1000;
  const opts: Intl.DateTimeFormatOptions =
    at.getTime() - now.getTime() < sixDays
      ? { weekday: "short", hour: "numeric", minute: "2-digit", timeZone }
      : { weekday: "short", month: "short", day: "numeric", hour: "numeric", minute: "2-digit", timeZone };
  return dateFormat(locale, opts).format(at);
}
