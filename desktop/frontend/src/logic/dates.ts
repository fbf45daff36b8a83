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

// Making a formatter costs far more than using one (the engine builds a
// locale's patterns each time, and the page's script runs without a JIT), so
// each locale, zone and shape is made once: the list formats a date per row
// as rows scroll into view.
const formatters = new Map<string, Intl.DateTimeFormat>();

export function dateFormat(locale: string | undefined, opts: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale ?? ""}\u0000${JSON.stringify(opts)}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, opts);
    formatters.set(key, f);
  }
  return f;
}

interface ListFormats {
  time: Intl.DateTimeFormat;
  day: Intl.DateTimeFormat;
  full: Intl.DateTimeFormat;
  calendar?: Intl.DateTimeFormat; // the zone's year, month and day
}

const listFormats = new Map<string, ListFormats>();

function listFormatsFor(locale: string | undefined, timeZone: string | undefined): ListFormats {
  const key = `${locale ?? ""}\u0000${timeZone ?? ""}`;
  let f = listFormats.get(key);
  if (!f) {
    f = {
      time: dateFormat(locale, { timeZone, hour: "numeric", minute: "2-digit" }),
      day: dateFormat(locale, { timeZone, month: "short", day: "numeric" }),
      full: dateFormat(locale, { timeZone, year: "numeric", month: "short", day: "numeric" }),
      calendar: timeZone ? dateFormat("en-US", { timeZone, year: "numeric", month: "numeric", day: "numeric" }) : undefined,
    };
    listFormats.set(key, f);
  }
  return f;
}

// A date's calendar day in a named zone, as a local Date, so that the day
// comparisons below hold for that zone.
function zoned(d: Date, calendar: Intl.DateTimeFormat): Date {
  const p: Record<string, number> = {};
  for (const part of calendar.formatToParts(d)) {
    if (part.type !== "literal") p[part.type] = Number(part.value);
  }
  return new Date(p.year, p.month - 1, p.day);
}

// The list's short date: the time for today, day and month for this year,
// the full date for older mail (and for dates in the future beyond today,
// which a wrong clock on the sender's side can produce).
export function listDate(text: unknown, now: Date, locale?: string, timeZone?: string): string {
  const d = parseTimestamp(text);
  if (!d) return "";
  const f = listFormatsFor(locale, timeZone);
  const dz = f.calendar ? zoned(d, f.calendar) : d;
  const nz = f.calendar ? zoned(now, f.calendar) : now;
  if (sameDay(dz, nz)) return f.time.format(d);
  if (dz.getFullYear() === nz.getFullYear() && d.getTime() < now.getTime()) return f.day.format(d);
  return f.full.format(d);
}

// The reader's full date.
export function fullDate(text: unknown, locale?: string, timeZone?: string): string {
  const d = parseTimestamp(text);
  if (!d) return "";
  return dateFormat(locale, { timeZone, dateStyle: "medium", timeStyle: "short" }).format(d);
}

// A month as the receipts keep it ("2026-12") in words ("December 2026");
// anything else is shown as it is.
export function monthTitle(month: string, locale?: string): string {
  const m = /^(\d{4})-(\d{2})$/.exec(month.trim());
  if (!m || Number(m[2]) < 1 || Number(m[2]) > 12) return month;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, 1));
  return dateFormat(locale, { month: "long", year: "numeric", timeZone: "UTC" }).format(d);
}
