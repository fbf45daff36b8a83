// The page's clock for tests whose outcome depends on "today" and "now":
// fixed to a wall time in a fixed zone before the app loads, so a run just
// before or after midnight (or on another weekday) sees the same day. Time
// moves on from there at its usual pace, so the app's timers still run.
export async function fixClock(page, zone, wall) {
  await page.emulateTimezone(zone);
  await page.evaluateOnNewDocument((wall) => {
    const Real = Date;
    // A wall time without an offset is read in the emulated zone.
    const shift = new Real(wall).getTime() - Real.now();
    class Fixed extends Real {
      constructor(...a) {
        if (a.length) super(...a);
        else super(Real.now() + shift);
      }
      static now() {
        return Real.now() + shift;
      }
    }
    globalThis.Date = Fixed;
  }, wall);
}

// A wall time in a zone as a UTC instant with whole seconds, the form the
// phone sends ("2026-12-16T09:22:00Z"), for zones whose offset is whole
// hours and fixed over the test's days.
export function utcAt(wall, offsetHours) {
  const t = Date.parse(wall + "Z") - offsetHours * 3600_000;
  return new Date(t).toISOString().replace(/\.\d{3}Z$/, "Z");
}
