// Dates of the list and the reader, in the user's locale.

// Stored timestamps are RFC 3339, or SQLite's "YYYY-MM-DD HH:MM:SS" which is
// UTC. Anything else is not a date: a hostile header must not show as one.
export function parseTimestamp(text: unknown): Date | null {
  if (typeof text !== "string") return null;
  const t = text.trim();
  let iso: string;
  if (/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})$/i.test(t)) {
    iso = t.replace(" ", "T");
  } else if (/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$/.test(t)) {
    iso = t.replace(" ", "T") + "Z";
  } else {
    return null;
  }
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// The list's short date: the time for today, day and month for this year,
// the full date for older mail (and for dates in the future beyond today,
// which a wrong clock on the sender's side can produce).
export function listDate(text: unknown, now: Date, locale?: string, timeZone?: string): string {
  const d = parseTimestamp(text);
  if (!d) return "";
  const zoned = (date: Date) => (timeZone ? new Date(date.toLocaleString("en-US", { timeZone })) : date);
  const dz = zoned(d);
  const nz = zoned(now);
  const opts: Intl.DateTimeFormatOptions = { timeZone };
  if (sameDay(dz, nz)) return d.toLocaleTimeString(locale, { ...opts, hour: "numeric", minute: "2-digit" });
  if (dz.getFullYear() === nz.getFullYear() && d.getTime() < now.getTime()) {
    return d.toLocaleDateString(locale, { ...opts, month: "short", day: "numeric" });
  }
  return d.toLocaleDateString(locale, { ...opts, year: "numeric", month: "short", day: "numeric" });
}

// The reader's full date.
export function fullDate(text: unknown, locale?: string, timeZone?: string): string {
  const d = parseTimestamp(text);
  if (!d) return "";
  return d.toLocaleString(locale, { timeZone, dateStyle: "medium", timeStyle: "short" });
}
