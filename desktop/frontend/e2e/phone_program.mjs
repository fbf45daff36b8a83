// The phone of the program tests: Debian's Chromium with the phone web app,
// loaded from the hub's address on the relay as the pairing link a desktop
// shows names it, and driven as a user taps. It reads one JSON command a
// line on standard input and answers each with one JSON line on standard
// output ({"ok": true, ...} or {"ok": false, "error": ...}); the browser
// stays open between commands, as a phone stays on, so what the app sends
// in the background (a delete after its Undo window) goes out.
//
//   {"cmd": "pair", "link": <pairing link>, "cert": <PEM file of the relay's certificate>,
//       "rows": false (optional: the inbox may list nothing, the tabs are awaited)}
//   {"cmd": "block", "subject": <text of the message's subject>}
//   {"cmd": "delete", "subject": <text>}
//   {"cmd": "scroll", "subject": <text>}: the tab that lists the message,
//       scrolled to its end; answers the subjects it lists
//   {"cmd": "search", "query": <text>}: the search sheet opened and the
//       query run; answers the subjects of the results
//   {"cmd": "close-search"}
//   {"cmd": "watch", "where": "list" | "search", "gone": [<text>...],
//       "once": [<text>...], "within": <ms>}: waits (at most "within", by
//       default two minutes) until no row of the list (or of the search
//       results) has a subject of "gone" and one row each has a subject of
//       "once"; answers the milliseconds it waited and the subjects shown
//       twice at any moment meanwhile ("twice")
//   {"cmd": "says", "text": <words>, "within": <ms>}: waits until the
//       screen shows the words; answers the line that holds them
//   {"cmd": "health", "shown": <bool>}: waits until the sync health
//       notices show (or show none); answers the milliseconds and their texts
//   {"cmd": "reply", "subject": <text>, "text": <the reply's words>}: Reply in the full composer
//   {"cmd": "compose", "to": <addresses>, "subject": <text>, "text": <words>}: a new mail
//   {"cmd": "forward", "subject": <text>, "to": <addresses>, "text": <words>}: Forward in the full composer
//   {"cmd": "toasts"}: every toast the page showed since it was paired, in order ("toasts")
//   {"cmd": "mailbox", "folder": <the More sheet's key: "sent", "archive", ...>, "subjects": [<text>...],
//       "within": <ms>}: the mailbox opened from the More sheet (again, until
//       it lists every one of "subjects", at most "within", by default two
//       minutes); answers its rows, each with its subject and the marks it
//       shows ("rows": [{"subject", "marks"}])
//   {"cmd": "invitation", "subject": <text>, "tap": "Accept" | "Maybe" | "Decline" (optional),
//       "pressed": [<button>...], "within": <ms> (optional)}: the message
//       opened afresh and the invitation card its mail info shows read (at
//       most "within", and a minute at least), and answered with that
//       button, awaiting the answer's toast; with "pressed", the card is
//       watched (at most "within", by default two minutes) until exactly
//       those buttons show pressed; answers the buttons shown pressed
//       ("pressed"), the toast and the milliseconds from the open until the
//       card read so ("ms")
//   {"cmd": "event", "title": <text>, "start": <RFC 3339 start>, "status": <text> (optional),
//       "within": <ms> (optional)}: the Calendar tab opened on the event's day
//       and the event of that title and start opened, its detail read (with
//       "status", read again until its line of the user's answer says it,
//       "" for none, at most "within", by default two minutes) and closed;
//       answers that line ("status") and the milliseconds it took ("ms"),
//       back in the Mail tab
//   {"cmd": "back"}: the reader closed, back to the list
//   {"cmd": "quit"}
//
// A send answers once the phone says the hub took it, with that toast.
//
// Needs LUMBET_OUT (the phone app's build folder, for puppeteer-core) and
// KESTIVA_SOURCE_DIR, as the phone app's own browser tests do; the first
// argument is the browser profile's folder.
import { createHash, X509Certificate } from "node:crypto";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { launch } from "../../../server/internal/lumbetui/web/e2e/browser.mjs";
import { tapFirst, tapText } from "../../../server/internal/lumbetui/web/e2e/rig.mjs";

const profile = process.argv[2];
if (!profile) throw new Error("usage: phone_program.mjs <profile folder>");

let phone = null;
const answer = (o) => process.stdout.write(JSON.stringify(o) + "\n");

// The relay's certificate is one of the test's own CA: only its key is
// taken, as a phone that trusts that one server would.
function spkiOf(certFile) {
  const cert = new X509Certificate(readFileSync(certFile));
  const der = cert.publicKey.export({ type: "spki", format: "der" });
  return createHash("sha256").update(der).digest("base64");
}

const subjects = () => phone.page.$$eval(".row .subject", (els) => els.map((e) => e.textContent));
const shown = async (subject) => (await subjects()).some((s) => s.includes(subject));

// Goes through the inbox's tabs (the strip, then the More sheet's) until
// one lists the message.
async function showRow(subject) {
  const { page } = phone;
  const listed = () => page.waitForFunction((s) => [...document.querySelectorAll(".row .subject")].some((e) => e.textContent.includes(s)), { timeout: 5_000 }, subject).then(() => true, () => false);
  if (await listed()) return;
  for (let round = 0; round < 12; round++) {
    const strip = await page.$$eval(".tab[data-tab]:not(.more)", (els) => els.map((e) => e.dataset.tab));
    for (const id of strip) {
      await page.evaluate((t) => document.querySelector(`.tab[data-tab="${t}"]`)?.click(), id);
      if (await listed()) return;
    }
    if (await page.$(".tab.more")) {
      await page.locator(".tab.more").click();
      await page.waitForSelector(".tabs-sheet .tab-line");
      const lines = await page.$$eval(".tabs-sheet .tab-line[data-tab]", (els) => els.map((e) => e.dataset.tab));
      for (const id of lines) {
        if (!(await page.$(".tabs-sheet .tab-line"))) {
          await page.locator(".tab.more").click();
          await page.waitForSelector(".tabs-sheet .tab-line");
        }
        await page.evaluate((t) => document.querySelector(`.tabs-sheet .tab-line[data-tab="${t}"]`)?.click(), id);
        if (await listed()) return;
      }
    }
    // The hub's snapshot may not list it yet: a pull, as the user's.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.reload();
    await page.waitForSelector(".row");
  }
  throw new Error(`no tab lists "${subject}": ${JSON.stringify(await subjects())}`);
}

async function openRow(subject) {
  const { page } = phone;
  await showRow(subject);
  await page.evaluate((s) => [...document.querySelectorAll(".row .subject")].find((e) => e.textContent.includes(s))?.click(), subject);
  await page.waitForSelector(".reader");
}

// A row's subject as the mail has it, without the tags and chips before it.
const SUBJECT = ".row .subject > span:not([class])";
const WHERE = { list: ".list", search: ".search .results" };
const subjectsIn = (where) => phone.page.$$eval(`${WHERE[where]} ${SUBJECT}`, (els) => els.map((e) => e.textContent));
const WATCH_MS = 120_000;

// Writes into the open composer (the words above any signature) and sends;
// the answer is the toast that follows the Undo window.
async function sendFromComposer(fields) {
  const { page } = phone;
  await page.waitForSelector(".compose");
  for (const [name, value] of Object.entries(fields)) {
    if (name === "text") await page.$eval(".compose textarea", (e, v) => (e.value = v + e.value), value);
    else await page.$eval(`.compose input[name="${name}"]`, (e, v) => (e.value = v), value);
  }
  // The toast of an earlier step goes first: the one awaited is this send's.
  await page.evaluate(() => document.querySelector(".toast")?.remove());
  await tapFirst(page, ".compose button.send");
  await page.waitForFunction(() => !document.querySelector(".compose"));
  await page.waitForFunction(() => !["", "Sending…"].includes(document.querySelector(".toast span")?.textContent ?? ""), { timeout: 60_000 });
  return { toast: await page.$eval(".toast span", (e) => e.textContent) };
}

const commands = {
  async pair({ link, cert, rows = true }) {
    phone = await launch(profile, { extraArgs: [`--ignore-certificate-errors-spki-list=${spkiOf(cert)}`] });
    // The delete's Undo window, as short as a quick user lets it be.
    await phone.page.evaluateOnNewDocument(() => (globalThis.__lumbetUndoMs = 300));
    // Every toast the page shows is noted as it shows (one that lives a
    // few seconds may be gone before a look finds it), across reloads.
    await phone.page.evaluateOnNewDocument(() => {
      const noted = () => JSON.parse(sessionStorage.getItem("e2e.toasts") || "[]");
      addEventListener("DOMContentLoaded", () =>
        new MutationObserver(() => {
          const t = document.querySelector(".toast span")?.textContent;
          const all = noted();
          if (t && all.at(-1) !== t) sessionStorage.setItem("e2e.toasts", JSON.stringify([...all, t]));
        }).observe(document.body, { subtree: true, childList: true, characterData: true }),
      );
    });
    await phone.page.goto(link);
    await phone.page.waitForSelector(rows ? ".row" : ".tab[data-tab]", { timeout: 120_000 });
    return { origin: new URL(phone.page.url()).origin, subjects: await subjects() };
  },
  async block({ subject }) {
    const { page } = phone;
    await openRow(subject);
    await page.waitForSelector(".reader .sender-card");
    await tapText(page, ".reader .sender-card button", "Block sender");
    await page.waitForSelector(".dialog button.danger");
    const asked = await page.$eval(".dialog", (e) => e.textContent);
    await tapFirst(page, ".dialog button.danger");
    await page.waitForFunction(() => document.querySelector(".toast span")?.textContent.endsWith(" is blocked"), { timeout: 60_000 });
    return { asked, toast: await page.$eval(".toast span", (e) => e.textContent), listed: await shown(subject) };
  },
  async delete({ subject }) {
    const { page } = phone;
    await openRow(subject);
    // Tapped where it is: a card the app shows over the bar (a device that
    // joined, say) does not take the tap.
    await tapFirst(page, ".reader .bar button.delete");
    await page.waitForFunction((s) => !document.querySelector(".reader") && ![...document.querySelectorAll(".row .subject")].some((e) => e.textContent.includes(s)), { timeout: 60_000 }, subject);
    return {};
  },
  async scroll({ subject }) {
    const { page } = phone;
    await showRow(subject);
    // Scrolled to the end until nothing more comes: the rows held are all
    // drawn and the hub has no page beyond them.
    let last = -1;
    for (;;) {
      await page.evaluate(() => document.querySelector(".list .more-rows")?.scrollIntoView());
      const more = await page.waitForFunction((n) => document.querySelectorAll(".list .row").length !== n || !document.querySelector(".list .more-rows"), { timeout: 60_000 }, last).then(() => true, () => false);
      const now = await page.$$eval(".list .row", (els) => els.length);
      if (!more || (now === last && !(await page.$(".list .more-rows")))) break;
      last = now;
    }
    return { subjects: await subjectsIn("list") };
  },
  async search({ query }) {
    const { page } = phone;
    await page.locator("footer .search-open").click();
    await page.waitForSelector(".search input");
    await page.type(".search input", query);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".search .results .row, .search .results .empty") && !document.querySelector(".search .results .spinner") && document.querySelector(".search .deep-search"), { timeout: 60_000 });
    return { subjects: await subjectsIn("search") };
  },
  async "close-search"() {
    await phone.page.locator(".search .back").click();
    await phone.page.waitForFunction(() => !document.querySelector(".search"));
    return {};
  },
  async watch({ where, gone = [], once = [], within = WATCH_MS }) {
    const { page } = phone;
    const started = Date.now();
    const sel = `${WHERE[where]} ${SUBJECT}`;
    // Sampled while it waits: a conversation shown twice even for a moment.
    await page.evaluate((sel) => {
      globalThis.__twice = [];
      clearInterval(globalThis.__twiceTimer);
      globalThis.__twiceTimer = setInterval(() => {
        const n = new Map();
        for (const e of document.querySelectorAll(sel)) n.set(e.textContent, (n.get(e.textContent) || 0) + 1);
        for (const [s, k] of n) if (k > 1 && !globalThis.__twice.includes(s)) globalThis.__twice.push(s);
      }, 50);
    }, sel);
    const held = await page
      .waitForFunction(
        (sel, gone, once) => {
          const shown = [...document.querySelectorAll(sel)].map((e) => e.textContent);
          return gone.every((g) => !shown.includes(g)) && once.every((o) => shown.filter((s) => s === o).length === 1);
        },
        { timeout: within, polling: 50 },
        sel,
        gone,
        once,
      )
      .then(() => true, () => false);
    const ms = Date.now() - started;
    const twice = await page.evaluate(() => {
      clearInterval(globalThis.__twiceTimer);
      return globalThis.__twice;
    });
    const subjects = await subjectsIn(where);
    if (!held) throw new Error(`after ${ms} ms the ${where} still shows ${JSON.stringify(subjects)}`);
    return { ms, twice, subjects };
  },
  async says({ text, within = WATCH_MS }) {
    const { page } = phone;
    const started = Date.now();
    const line = await page
      .waitForFunction((t) => [...document.querySelectorAll("p, span, div")].find((e) => !e.children.length && e.textContent.includes(t))?.textContent ?? null, { timeout: within, polling: 100 }, text)
      .then((h) => h.jsonValue(), () => null);
    if (line === null) throw new Error(`after ${Date.now() - started} ms the screen does not say "${text}": ${await page.evaluate(() => document.body.innerText.slice(0, 1500))}`);
    return { ms: Date.now() - started, line };
  },
  async health({ shown }) {
    const { page } = phone;
    const started = Date.now();
    const held = await page.waitForFunction((want) => Boolean(document.querySelector(".health")) === want, { timeout: WATCH_MS, polling: 100 }, shown).then(() => true, () => false);
    const texts = await page.$$eval(".health", (els) => els.map((e) => e.textContent));
    if (!held) throw new Error(`after ${Date.now() - started} ms the notices are ${JSON.stringify(texts)}`);
    return { ms: Date.now() - started, texts };
  },
  async reply({ subject, text }) {
    await openRow(subject);
    // Tapped where it is, as Delete is.
    await tapFirst(phone.page, ".reader .bar button.reply");
    return sendFromComposer({ text });
  },
  async forward({ subject, to, text }) {
    await openRow(subject);
    await tapFirst(phone.page, ".reader .bar button.forward");
    return sendFromComposer({ to, text });
  },
  async toasts() {
    return { toasts: await phone.page.evaluate(() => JSON.parse(sessionStorage.getItem("e2e.toasts") || "[]")) };
  },
  async mailbox({ folder, subjects = [], within = WATCH_MS }) {
    const { page } = phone;
    await commands.back();
    const started = Date.now();
    for (;;) {
      await page.locator("footer .more-open").click();
      await page.waitForSelector(`.more-sheet .folder[data-folder="${folder}"]`, { timeout: 60_000 });
      await page.locator(`.more-sheet .folder[data-folder="${folder}"]`).click();
      await page.waitForSelector(".page .row, .page .empty, .page .error", { timeout: 60_000 });
      const rows = await page.$$eval(".page .row", (els) =>
        els.map((e) => ({ subject: e.querySelector(".subject > span:not([class])")?.textContent ?? "", marks: [...e.querySelectorAll(".mark")].map((m) => m.textContent) })),
      );
      await page.locator(".page .back").click();
      await page.waitForFunction(() => !document.querySelector(".page"));
      if (subjects.every((s) => rows.some((r) => r.subject === s))) return { rows };
      if (Date.now() - started > within) throw new Error(`after ${Date.now() - started} ms the ${folder} mailbox lists ${JSON.stringify(rows)}`);
    }
  },
  async back() {
    const { page } = phone;
    if (await page.$(".reader")) {
      await tapFirst(page, ".reader .back");
      await page.waitForFunction(() => !document.querySelector(".reader"));
    }
    return {};
  },
  async invitation({ subject, tap, pressed: want, within = WATCH_MS }) {
    const { page } = phone;
    await commands.back();
    await openRow(subject);
    const opened = Date.now();
    await page.waitForSelector(".reader .card.invite .rsvp button", { timeout: Math.max(within, 60_000) });
    const PRESSED = ".reader .card.invite .rsvp button[aria-pressed=true]";
    if (want) {
      const read = await page
        .waitForFunction((sel, w) => JSON.stringify([...document.querySelectorAll(sel)].map((e) => e.textContent)) === JSON.stringify(w), { timeout: within, polling: 100 }, PRESSED, want)
        .then(() => true, () => false);
      const shown = await page.$$eval(PRESSED, (els) => els.map((e) => e.textContent));
      if (!read) throw new Error(`after ${Date.now() - opened} ms the card shows ${JSON.stringify(shown)} pressed, not ${JSON.stringify(want)}`);
    }
    const ms = Date.now() - opened;
    let toast = "";
    if (tap) {
      await page.evaluate(() => document.querySelector(".toast")?.remove());
      await tapText(page, ".reader .card.invite .rsvp button", tap);
      await page.waitForFunction(() => document.querySelector(".toast span")?.textContent, { timeout: 60_000 });
      toast = await page.$eval(".toast span", (e) => e.textContent);
    }
    const pressed = await page.$$eval(PRESSED, (els) => els.map((e) => e.textContent));
    return { pressed, toast, ms };
  },
  async event({ title, start, status: want, within = WATCH_MS }) {
    const { page } = phone;
    await commands.back();
    const started = Date.now();
    await page.locator("footer .calendar-tab").click();
    await page.waitForSelector(".cal-bar .today");
    await page.locator(".cal-bar .today").click();
    const { days, text } = await page.evaluate((s) => {
      const from = new Date();
      from.setHours(0, 0, 0, 0);
      const at = new Date(s);
      const day = new Date(at);
      day.setHours(0, 0, 0, 0);
      return { days: Math.round((day - from) / 86_400_000), text: at.toLocaleDateString([], { weekday: "short", month: "short", day: "numeric" }) };
    }, start);
    for (let i = 0; i < days; i++) await page.locator(".cal-bar .next-day").click();
    await page.waitForFunction((w) => document.querySelector(".calendar .date-line .date")?.textContent === w, { timeout: 60_000 }, text);
    const EVENT = `.calendar .grid .event[data-event$=${JSON.stringify("|" + start + "|" + title)}]`;
    let status = "";
    for (;;) {
      await page.waitForSelector(EVENT, { timeout: Math.max(within, 60_000) });
      await tapFirst(page, EVENT);
      await page.waitForSelector(".event-detail");
      status = await page.$eval(".event-detail", (e) => e.querySelector(".my-status")?.textContent ?? "");
      await tapFirst(page, ".event-detail .back");
      await page.waitForFunction(() => !document.querySelector(".event-detail"));
      if (want === undefined || status === want) break;
      if (Date.now() - started > within) throw new Error(`after ${Date.now() - started} ms the event's detail says ${JSON.stringify(status)}, not ${JSON.stringify(want)}`);
      await new Promise((r) => setTimeout(r, 1000));
    }
    const ms = Date.now() - started;
    await page.locator("footer .mail").click();
    await page.waitForSelector("footer .mail.on");
    return { status, ms };
  },
  async compose({ to, subject, text }) {
    const { page } = phone;
    if (await page.$(".reader")) await tapFirst(page, ".reader .back");
    await tapFirst(page, "button.create");
    return sendFromComposer({ to, subject, text });
  },
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const c = JSON.parse(line);
  if (c.cmd === "quit") break;
  try {
    const got = await commands[c.cmd](c);
    answer({ ok: true, ...got, errors: phone?.errors ?? [] });
  } catch (e) {
    answer({ ok: false, error: String(e?.stack || e), page: phone ? await phone.page.evaluate(() => document.body.innerText.slice(0, 1500)).catch(() => "") : "" });
  }
}
await phone?.browser.close();
