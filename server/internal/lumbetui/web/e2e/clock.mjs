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

// The page's clock held by the test, for waits the app counts in seconds:
// Date, setTimeout and setInterval run at their usual pace until `freeze`,
// then time stands still but for `advance`, which moves it on and runs each
// timer that comes due with the clock at that timer's own time. Installed
// before the app loads. `waits` names the one-off timers made since the last
// freeze that are still to run, by the time each has left: a sign that the
// app, answered while the clock stood, is now waiting for something.
export async function virtualClock(page) {
  await page.evaluateOnNewDocument(() => {
    const Real = Date;
    const realSet = setTimeout.bind(globalThis);
    const realClear = clearTimeout.bind(globalThis);
    let offset = 0;
    let frozen = null;
    const now = () => frozen ?? Real.now() + offset;
    const timers = new Map();
    let nextId = 1;
    let made = 0;
    let mark = 0;
    const arm = (id, t) => {
      if (t.real) realClear(t.real);
      t.real = 0;
      const left = t.due - now();
      if (frozen !== null && left > 0) return;
      t.real = realSet(() => run(id), Math.max(0, left));
    };
    const armAll = () => timers.forEach((t, id) => arm(id, t));
    const run = (id) => {
      const t = timers.get(id);
      if (!t) return;
      if (t.due > now()) return arm(id, t);
      if (t.every) {
        t.due += t.every;
        arm(id, t);
      } else {
        timers.delete(id);
        if (t.real) realClear(t.real);
      }
      try {
        if (typeof t.fn === "function") t.fn(...t.args);
        else (0, eval)(String(t.fn));
      } catch (e) {
        reportError(e);
      }
    };
    const add = (fn, ms, args, every) => {
      const id = nextId++;
      const wait = Math.max(0, Number(ms) || 0);
      const t = { fn, args, due: now() + wait, every: every ? Math.max(1, wait) : 0, made: ++made, real: 0 };
      timers.set(id, t);
      arm(id, t);
      return id;
    };
    const drop = (id) => {
      const t = timers.get(id);
      if (!t) return;
      if (t.real) realClear(t.real);
      timers.delete(id);
    };
    globalThis.setTimeout = (fn, ms, ...args) => add(fn, ms, args, false);
    globalThis.setInterval = (fn, ms, ...args) => add(fn, ms, args, true);
    globalThis.clearTimeout = drop;
    globalThis.clearInterval = drop;
    class Virtual extends Real {
      constructor(...a) {
        if (a.length) super(...a);
        else super(now());
      }
      static now() {
        return now();
      }
    }
    globalThis.Date = Virtual;
    globalThis.__testClock = {
      freeze() {
        if (frozen === null) frozen = now();
        mark = made;
        armAll();
        return frozen;
      },
      resume() {
        if (frozen === null) return now();
        offset = frozen - Real.now();
        frozen = null;
        armAll();
        return now();
      },
      // Each timer due on the way runs in turn at its own time, with a turn
      // of the page's tasks after it so what it started gets going.
      async advance(ms) {
        if (frozen === null) throw new Error("the clock runs: freeze it first");
        const end = frozen + ms;
        for (;;) {
          let next = null;
          for (const [id, t] of timers) if (t.due <= end && (!next || t.due < next[1].due || (t.due === next[1].due && t.made < next[1].made))) next = [id, t];
          if (!next) break;
          frozen = Math.max(frozen, next[1].due);
          run(next[0]);
          await new Promise((r) => realSet(r, 0));
        }
        frozen = end;
        armAll();
        return frozen;
      },
      waits() {
        return [...timers.values()].filter((t) => !t.every && t.made > mark).map((t) => t.due - now());
      },
    };
  });
  const call = (name, ...args) => page.evaluate((n, a) => globalThis.__testClock[n](...a), name, args);
  return {
    freeze: () => call("freeze"),
    resume: () => call("resume"),
    advance: (ms) => call("advance", ms),
    waits: () => call("waits"),
  };
}
