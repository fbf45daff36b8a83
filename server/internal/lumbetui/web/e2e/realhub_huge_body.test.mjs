// The phone under messages far larger than mail usually is, against the
// real kestiva-sync, in Chromium at a phone's size, a table of two: a
// report of 20 MB of HTML (a ledger of 170,000 rows, with a plain
// alternative) and a log of 30 MB of plain text alone (420,000 lines, a few
// of them running on for 100 KB), synced by the hub from a Dovecot. The
// reader shows each one's first part and offers the whole message, which
// then comes a part at a time, only the parts near the view laid out; the
// tab's memory stays bounded all the while.
//
// The tab's memory is read from its renderer process (its proportional set
// size) and asserted as a bound; the longest gap between two animation
// frames of each step is printed, never asserted (LUMBET_E2E_THROTTLE=4 for
// the figures of a slow phone).
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { after, before, test } from "node:test";
import { launch, tempProfile } from "./browser.mjs";
import { enrolledHub, realHubSkip } from "./realhub.mjs";

const skip = realHubSkip;

const ACCOUNT = "me@example.com";
const PASSWORD = "secret";
const DEK = Buffer.alloc(32, 23);
const ROWS = 170_000;
const LOG_ROWS = 420_000;
const REPORT = "Harbour ledger, every berth";
const LOG = "Harbour log, every movement";
const NOTE = "Lunch on Friday";
// The tab's bound while it opens, reads, shows whole and leaves each message.
const BOUND_MIB = 300;

const minutesAgo = (n) => new Date(Date.now() - n * 60_000);
const dateOf = (at) => at.toUTCString().replace("GMT", "+0000");

// The ledger as a table, and the same rows as text. Now and then a vessel
// is laid up, and its row runs over several lines: no two parts of the
// ledger are laid out at the same height.
function reportHTML() {
  const rows = [];
  for (let i = 1; i <= ROWS; i++) {
    const dues = `${100 + (i % 9000)}.${10 + (i % 90)}`;
    const vessel = `MV Kestrel ${i}` + (i % 97 === 0 ? ", laid up for repairs at the north quay until the end of the season" : "");
    rows.push(`<tr><td>Row ${i}</td><td>2024-03-${1 + (i % 28)} 10:15</td><td>Berth ${1 + (i % 64)}</td><td>${vessel}</td><td class="m">${dues} EUR</td></tr>\r\n`);
  }
  return (
    '<!DOCTYPE html><html><head><meta charset="utf-8"><style>table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px}td.m{text-align:right}</style></head>' +
    "<body><h1>Harbour ledger</h1><p>Every berth, every day of the season.</p><table><tr><th>Entry</th><th>Date</th><th>Berth</th><th>Vessel</th><th>Dues</th></tr>\r\n" +
    rows.join("") +
    '</table><p id="end">End of the ledger.</p></body></html>\r\n'
  );
}
const HTML = reportHTML();
function reportMail(at) {
  const plain = ["Harbour ledger, every berth", ""];
  for (let i = 1; i <= ROWS; i += 1) plain.push(`Row ${i}  Berth ${1 + (i % 64)}  MV Kestrel ${i}`);
  const raw = [
    "From: Harbour office <office@example.org>",
    `To: ${ACCOUNT}`,
    `Subject: ${REPORT}`,
    `Date: ${dateOf(at)}`,
    "Message-ID: <ledger@example.org>",
    "MIME-Version: 1.0",
    'Content-Type: multipart/alternative; boundary="ledger-b"',
    "",
    "--ledger-b",
    "Content-Type: text/plain; charset=utf-8",
    "",
    plain.join("\r\n"),
    "--ledger-b",
    "Content-Type: text/html; charset=utf-8",
    "",
    HTML,
    "--ledger-b--",
    "",
  ].join("\r\n");
  return { at: at.toISOString().replace(/\.\d+Z$/, "Z"), raw };
}
// The log: plain text and nothing else. Now and then a line runs on for
// 100 KB without a break (a manifest pasted in), so parts end inside it.
function logText() {
  const lines = [LOG, ""];
  for (let i = 1; i <= LOG_ROWS; i++) {
    let line = `Row ${i}  2024-03-${1 + (i % 28)} 10:15  Berth ${1 + (i % 64)}  MV Kestrel ${i}  ${100 + (i % 9000)}.${10 + (i % 90)} EUR`;
    if (i % 100_000 === 0) line += "  manifest:" + " crate".repeat(17_000);
    lines.push(line);
  }
  lines.push("End of the log.", "");
  return lines.join("\r\n");
}
const TEXT = logText();
function logMail(at) {
  const raw = [
    "From: Harbour office <office@example.org>",
    `To: ${ACCOUNT}`,
    `Subject: ${LOG}`,
    `Date: ${dateOf(at)}`,
    "Message-ID: <log@example.org>",
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=utf-8",
    "",
    TEXT,
  ].join("\r\n");
  return { at: at.toISOString().replace(/\.\d+Z$/, "Z"), raw };
}
function noteMail(at) {
  const raw = [`From: Ann <ann@example.org>`, `To: ${ACCOUNT}`, `Subject: ${NOTE}`, `Date: ${dateOf(at)}`, "Message-ID: <lunch@example.org>", "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8", "", "Shall we meet at noon?", ""].join("\r\n");
  return { at: at.toISOString().replace(/\.\d+Z$/, "Z"), raw };
}

// The tab's renderer: the largest, by proportional set size, of the
// renderer processes below the browser's (the others hold blank and
// internal pages of some tens of MiB), in MiB now. A renderer writes its
// whole command line into its first argument.
function tabMiB(browserPid) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  let kib = 0;
  for (const todo = [browserPid]; todo.length; ) {
    const pid = todo.pop();
    todo.push(...(children.get(pid) || []));
    try {
      if (!/(^|[\s\0])--type=renderer([\s\0]|$)/.test(readFileSync(`/proc/${pid}/cmdline`, "utf8"))) continue;
      kib = Math.max(kib, Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))?.[1] || 0));
    } catch {
      // gone meanwhile
    }
  }
  return Math.round(kib / 1024);
}

// Samples the tab's memory while a step runs and keeps the highest. Past
// the bound it closes the browser at once (the tab would otherwise go on
// growing on a shared machine), and every wait raced with `over` fails.
function memoryWatch(browser) {
  const pid = browser.process().pid;
  const w = { peak: 0, now: 0 };
  let fail;
  w.over = new Promise((_, reject) => (fail = reject));
  w.over.catch(() => {});
  const sample = () => {
    w.now = tabMiB(pid);
    w.peak = Math.max(w.peak, w.now);
    if (w.now > BOUND_MIB && fail) {
      const f = fail;
      fail = null;
      clearInterval(timer);
      f(new Error(`the tab's renderer took ${w.now} MiB, over the bound of ${BOUND_MIB} MiB`));
      void browser.close();
    }
  };
  const timer = setInterval(sample, 200);
  w.take = () => {
    sample();
    const peak = w.peak;
    w.peak = w.now;
    return { peak, now: w.now };
  };
  w.stop = () => clearInterval(timer);
  return w;
}
// A wait of the page for `what`, which fails as soon as the tab passes its
// bound, and at its deadline names what it waited for.
const waiting = (watch, what, wait) =>
  Promise.race([
    wait.then(
      (h) => h.jsonValue(),
      (e) => {
        throw new Error(`waiting for ${what}: ${e.message}`);
      },
    ),
    watch.over,
  ]);

// The longest gap between two animation frames since the watch (re)started.
const watchFrames = (page) =>
  page.evaluate(() => {
    const w = (window.__frames ??= {});
    const gen = (w.gen ?? 0) + 1;
    Object.assign(w, { gen, max: 0, frames: 0, last: performance.now() });
    const tick = () => {
      if (w.gen !== gen) return;
      const now = performance.now();
      w.max = Math.max(w.max, now - w.last);
      w.last = now;
      w.frames++;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
const framesOfTheStep = async (page) => {
  // A few frames drawn after the step, so that what it put into the page was laid out.
  await page.waitForFunction(() => window.__frames.frames > (window.__frames.mark ??= window.__frames.frames) + 10).catch((e) => {
    throw new Error("waiting for ten frames drawn after the step: " + e.message);
  });
  return page.evaluate(() => {
    const w = window.__frames;
    w.gen++;
    delete w.mark;
    return { longestGapMs: Math.round(w.max), frames: w.frames };
  });
};

let servers;
let hub;
let phone;
let profile;
let watch;
const ids = new Map();
before(async () => {
  if (skip) return;
  ({ servers, hub } = await enrolledHub({
    account: ACCOUNT,
    password: PASSWORD,
    dek: DEK,
    messages: [reportMail(minutesAgo(10)), logMail(minutesAgo(15)), noteMail(minutesAgo(20))],
    ready: (glance) => {
      for (const g of glance.groups) for (const t of g.tabs) for (const r of t.items) ids.set(r.subject, { id: r.id, tab: t.id });
      return ids.has(REPORT) && ids.has(LOG) && ids.has(NOTE);
    },
  }));
  profile = tempProfile();
  phone = await launch(profile.dir);
  // Fetch-ahead off (data saver): the report is read when it is opened,
  // as it is on a phone that has not seen it yet.
  await phone.page.evaluateOnNewDocument(() => Object.defineProperty(navigator, "connection", { configurable: true, value: { saveData: true } }));
  await phone.page.goto(await hub.phoneLink());
  await phone.page.waitForSelector(".row");
  watch = memoryWatch(phone.browser);
});
after(async () => {
  watch?.stop();
  await phone?.browser.close();
  await hub?.close();
  await servers?.close();
  profile?.remove();
});

async function openMail(subject) {
  const { page } = phone;
  const { id, tab } = ids.get(subject);
  if (await page.$(".reader")) {
    await page.locator(".reader .back").click();
    await page.waitForFunction(() => !document.querySelector(".reader"));
  }
  if (!(await page.$(`.row[data-id="${id}"]`))) {
    if (await page.$(`.tab[data-tab="${tab}"]`)) await page.locator(`.tab[data-tab="${tab}"]`).click();
    else {
      await page.locator(".tab.more").click();
      await page.locator(`.tabs-sheet .tab-line[data-tab="${tab}"]`).click();
    }
  }
  await page.locator(`.row[data-id="${id}"] .sender`).click();
}

// The two messages, and how the page finds their rows: in an HTML part's
// frame, the first cell of each table row; in a text part, each line that
// begins "Row". `part` is what a part laid out holds (its frame, or its
// block of text).
const CASES = [
  { name: "a 20 MB HTML report", subject: REPORT, kind: "html", rows: ROWS, size: HTML.length, part: "iframe.mail", end: "End of the ledger." },
  { name: "a 30 MB plain text", subject: LOG, kind: "text", rows: LOG_ROWS, size: Buffer.byteLength(TEXT.trim()), part: ".plain", end: "End of the log." },
];

// Installed in the page: __huge.rowsIn(el, kind) gives the row numbers an
// element laid out holds ([] while it holds none), __huge.endIn(el, kind)
// the words that end the message when it holds them, __huge.rowAt(el,
// kind, y) the row whose line is at height y of the screen and where it
// begins, and __huge.reading(kind, part) what the reader's view shows.
const installHelpers = () => {
  window.__huge = {
    rowsIn(el, kind) {
      if (kind === "text") return [...el.textContent.matchAll(/^Row (\d+) /gm)].map((m) => Number(m[1]));
      const d = el.contentDocument;
      if (!d || d.readyState !== "complete") return [];
      return [...d.getElementsByTagName("tr")].map((tr) => Number(tr.cells[0].textContent.slice(4))).filter((n) => n > 0);
    },
    endIn(el, kind, words) {
      if (kind === "text") return el.textContent.includes(words) ? words : "";
      return el.contentDocument?.getElementById("end")?.textContent ?? "";
    },
    rowAt(el, kind, y) {
      const box = el.getBoundingClientRect();
      if (kind === "text") {
        // The first character whose line reaches below y (by its box, not
        // by what is drawn on top of it there), then the start of its line.
        const node = el.firstChild;
        const r = document.createRange();
        const text = node?.textContent ?? "";
        // (A line break's own box says little: the next character's does.)
        const boxOf = (i) => {
          while (i < text.length - 1 && (text[i] === "\r" || text[i] === "\n")) i++;
          r.setStart(node, i);
          r.setEnd(node, i + 1);
          return r.getBoundingClientRect();
        };
        let lo = 0;
        let hi = text.length - 1;
        if (hi < 0 || boxOf(hi).bottom <= y) return null;
        while (lo < hi) {
          const mid = (lo + hi) >> 1;
          if (boxOf(mid).bottom <= y) lo = mid + 1;
          else hi = mid;
        }
        const start = text.lastIndexOf("\n", lo - 1) + 1;
        const m = /^Row (\d+) /.exec(text.slice(start, start + 20));
        return m ? { row: Number(m[1]), at: boxOf(start).top } : null;
      }
      const d = el.contentDocument;
      for (const tr of d?.getElementsByTagName("tr") ?? []) {
        const r = tr.getBoundingClientRect();
        if (box.top + r.top <= y && box.top + r.bottom > y && Number(tr.cells[0].textContent.slice(4)) > 0) return { row: Number(tr.cells[0].textContent.slice(4)), at: box.top + r.top };
      }
      return null;
    },
    // The row at the top of the reader's view once a part there is laid
    // out: where its line begins, whether a part above the view is still
    // held at its estimate, and whether every part about the view is laid
    // out.
    reading(kind, part) {
      const pane = document.querySelector(".reader");
      const view = pane.getBoundingClientRect();
      let top = null;
      let above = false;
      let settled = true;
      for (const slot of pane.querySelectorAll(".mail-part")) {
        const r = slot.getBoundingClientRect();
        if (r.bottom < view.top - view.height || r.top > view.bottom + view.height) continue;
        const el = slot.querySelector(part);
        // (A part of text can lie wholly inside a long line, with no row.)
        const laid = Boolean(el) && (kind === "text" || window.__huge.rowsIn(el, kind).length > 0);
        settled &&= laid;
        if (!laid && r.bottom <= view.top) above = true;
        if (!laid || r.top > view.top + 20 || r.bottom <= view.top + 20) continue;
        const got = window.__huge.rowAt(el, kind, view.top + 20);
        if (got) top = { row: got.row, at: Math.round(got.at - view.top) };
      }
      return top && { ...top, aboveHeld: above, settled };
    },
  };
};

// What the reader shows of a message: how many rows its first part holds,
// the first of them, and the control that shows the rest.
const shown = ({ kind, part }) => {
  const first = document.querySelector(`.reader > .body > ${part}`);
  if (!first || first.offsetHeight < 60 || first.style.visibility === "hidden") return null;
  const rows = window.__huge.rowsIn(first, kind);
  if (!rows.length) return null;
  const whole = [...document.querySelectorAll(".reader button")].find((b) => b.textContent.startsWith("Show the whole message"));
  return { rows: rows.length, first: rows[0], whole: whole?.textContent ?? "" };
};

for (const c of CASES) {
  test(`${c.name} opens in its first part, shows whole a part at a time, and the tab stays bounded`, { skip, timeout: 300_000 }, async () => {
    const { page, errors } = phone;
    const steps = [];
    const step = async (name) => {
      const frames = await framesOfTheStep(page);
      const memory = watch.take();
      steps.push({ name, ...frames, peakMiB: memory.peak, afterMiB: memory.now });
      console.log(`${c.name}, ${name}: longest gap between frames ${frames.longestGapMs} ms (${frames.frames} frames); the tab's renderer peak ${memory.peak} MiB, ${memory.now} MiB after`);
    };
    await page.evaluate(installHelpers);
    console.log(`${c.name}: ${(c.size / (1024 * 1024)).toFixed(1)} MiB; the tab before the open: ${watch.take().now} MiB`);

    // Opening: the first part, its rows from the top, and the control that
    // shows the rest.
    await watchFrames(page);
    await openMail(c.subject);
    const first = await waiting(watch, "the first part in the reader", page.waitForFunction(shown, { timeout: 120_000 }, c));
    await step("opening");
    assert.equal(first.first, 1);
    assert.ok(first.rows > 100 && first.rows < c.rows / 10, `a first part, not every row: ${first.rows} rows`);
    assert.equal(first.whole, `Show the whole message (${(c.size / (1024 * 1024)).toFixed(1)} MB)`);

    // The whole message, asked for: it takes its whole length, a place for
    // each of its parts, which come as they are read.
    await watchFrames(page);
    await page.locator(".reader button.show-whole").click();
    const parts = await waiting(
      watch,
      "the places of all the parts",
      page.waitForFunction(
        () => {
          const r = document.querySelector(".reader");
          if (r.querySelector(".whole-error")) return r.querySelector(".whole-error").textContent;
          return r.querySelector(".whole-status") ? null : r.querySelectorAll(".mail-part").length + 1;
        },
        { timeout: 150_000, polling: 250 },
      ),
    );
    await step("showing the whole message");
    assert.equal(typeof parts, "number", "the parts came: " + parts);
    assert.ok(parts > 100, `${parts} parts`);

    // Whatever part the reader is scrolled to is there, laid out, its rows
    // following one another; parts far from the view are not laid out.
    await watchFrames(page);
    for (const at of [0.5, 1]) {
      const there = await waiting(
        watch,
        `the rows ${at * 100}% into the message`,
        page.waitForFunction(
          (at, { kind, part, end: words }) => {
            const pane = document.querySelector(".reader");
            if (!window.__jumped) {
              pane.scrollTop = (pane.scrollHeight - pane.clientHeight) * at;
              window.__jumped = true;
              return null;
            }
            const view = pane.getBoundingClientRect();
            const rows = [];
            let end = "";
            for (const el of pane.querySelectorAll(`.mail-part ${part}`)) {
              const r = el.getBoundingClientRect();
              if (r.bottom < view.top || r.top > view.bottom) continue;
              rows.push(...window.__huge.rowsIn(el, kind));
              end = window.__huge.endIn(el, kind, words) || end;
            }
            if (!rows.length) return null;
            window.__jumped = false;
            const order = rows.every((n, i) => i === 0 || n === rows[i - 1] + 1) ? "in order" : JSON.stringify(rows.slice(0, 40));
            return { from: Math.min(...rows), to: Math.max(...rows), end, order, live: pane.querySelectorAll(`.mail-part ${part}`).length };
          },
          { timeout: 60_000, polling: 100 },
          at,
          c,
        ),
      );
      console.log(`${c.name}, scrolled to ${at * 100}% of the whole message: ${JSON.stringify(there)}`);
      assert.ok(there.live <= 4, "parts far from the view are not laid out: " + JSON.stringify(there));
      assert.equal(there.order, "in order", JSON.stringify(there));
      if (at < 1) assert.ok(there.from < c.rows * 0.6 && there.to > c.rows * 0.4, JSON.stringify(there));
      else assert.deepEqual([there.to, there.end], [c.rows, c.end]);
    }
    await step("jumping through the whole message");

    // Reading up from the end: a stretch at a reader's pace (less than a
    // screen a frame), the parts passed laid out and let go; then a long
    // stretch flung through, which lays out none of the parts it passes.
    await watchFrames(page);
    const scrolled = await page.evaluate(
      (part) =>
        new Promise((resolve) => {
          const pane = document.querySelector(".reader");
          const out = [];
          const stretch = (px, frames, done) => {
            let n = 0;
            let most = 0;
            const before = new Set(pane.querySelectorAll(`.mail-part ${part}`));
            const made = new Set();
            const go = () => {
              pane.scrollTop -= px;
              const live = pane.querySelectorAll(`.mail-part ${part}`);
              most = Math.max(most, live.length);
              for (const f of live) if (!before.has(f)) made.add(f);
              if (++n < frames) requestAnimationFrame(go);
              else done({ most, partsMade: made.size, at: Math.round((pane.scrollTop / (pane.scrollHeight - pane.clientHeight)) * 100) });
            };
            requestAnimationFrame(go);
          };
          stretch(600, 400, (read) => {
            out.push(read);
            stretch(3000, 150, (flung) => resolve([...out, flung]));
          });
        }),
      c.part,
    );
    const [read, flung] = scrolled;
    console.log(`${c.name}, read up from the end to ${read.at}%: ${read.partsMade} parts laid out, at most ${read.most} at once; flung on to ${flung.at}%: ${flung.partsMade} parts laid out`);
    assert.ok(read.most <= 4, "the parts read past are let go: " + JSON.stringify(read));
    assert.equal(flung.partsMade, 0, "a fling lays out none of the parts it passes: " + JSON.stringify(flung));
    await step("reading up from the end");

    // Stopped 100 px into a part never laid out, below another: the part in
    // view is laid out first, then the one above it takes its real height
    // in place of the one it was held at, and the row the user reads stays
    // where it is.
    // The row at the top is read the moment a part is laid out (a part of
    // text takes one frame, and the part above it can take the next), from
    // a watch on the parts that runs before the page draws again.
    await page.evaluate(({ kind, part }, k) => {
      const pane = document.querySelector(".reader");
      window.__stopped = null;
      const watch = new MutationObserver(() => {
        const r = window.__huge.reading(kind, part);
        if (!r) return;
        window.__stopped = r;
        watch.disconnect();
      });
      watch.observe(pane.querySelector(".whole-parts"), { childList: true, subtree: true, attributes: true, attributeFilter: ["style"] });
      pane.scrollTop += document.querySelector(`.mail-part[data-part="${k}"]`).getBoundingClientRect().top - pane.getBoundingClientRect().top + 100;
    }, c, Math.round(parts * 0.75));
    const stopped = await waiting(watch, "the part in view laid out", page.waitForFunction(() => window.__stopped, { timeout: 60_000 }));
    const settled = await waiting(
      watch,
      "the parts about the view laid out",
      page.waitForFunction(({ kind, part }) => window.__huge.reading(kind, part)?.settled && window.__huge.reading(kind, part), { timeout: 60_000, polling: "raf" }, c),
    );
    console.log(`${c.name}, stopped in a part: the row at the top ${JSON.stringify(stopped)}, once the parts about it were laid out ${JSON.stringify(settled)}`);
    assert.ok(stopped.aboveHeld, "the part above was laid out before the one in view: " + JSON.stringify(stopped));
    assert.ok(stopped.row > c.rows * 0.7 && stopped.row < c.rows * 0.8, JSON.stringify(stopped));
    // (Within a pixel: the view's place snaps to the screen's pixels.)
    assert.ok(settled.row === stopped.row && Math.abs(settled.at - stopped.at) <= 1, "the row read moved as the part above it was laid out");

    // Leaving for another mail.
    await watchFrames(page);
    await openMail(NOTE);
    await waiting(watch, "the other mail's text", page.waitForFunction(() => document.querySelector(".reader .body .plain")?.textContent.trim() === "Shall we meet at noon?"));
    await step("leaving");

    for (const s of steps) assert.ok(s.peakMiB <= BOUND_MIB, `${c.name}, ${s.name}: the tab's renderer took ${s.peakMiB} MiB`);
    assert.deepEqual(errors, []);
  });
}
