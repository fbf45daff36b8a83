// The Feed's edition and Paper Trail's receipts, in Chromium.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, pairedPhone, tapFirst, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const row = (id) => ({ id, sender: "Ann", subject: "Hello " + id, snippet: "", ts: 1, read: true });

async function phone({ caps, tabs, answer, beforeGoto }) {
  const dek = new Uint8Array(32).fill(51);
  const log = [];
  const p = await pairedPhone({
    dek,
    glance: () => ({ v: 3, caps, generatedAt: 1, groups: [{ id: 1, name: "Personal", tabs }] }),
    route: commandRoute(dek, answer, log),
    beforeGoto,
    waitFor: ".app",
  });
  cleanup.push(p.close);
  return { ...p, log };
}

test("edition: a pending edition is read again after 8 s at most 4 times, its lead is asked once, an older day naming a later one ends the chain, Mark all read restores on failure", { skip }, async () => {
  let failRead = true;
  const today = () => ({ day: "2026-12-19", prevDay: "2026-12-18", aiStatus: "pending", aiRetryAfter: 2, groups: [{ unread: 1, issues: [{ id: "e1", emailId: "e1", unread: true, subject: "News" }] }], leads: [{ issueId: "e1", kicker: "YOU OPEN 9 OF 10", bodyPending: true }] });
  const { page, log, errors } = await phone({
    caps: ["edition"],
    tabs: [{ id: "imbox", name: "Imbox", items: [row("i1")], total: 1 }, { id: "feed", name: "Feed", items: [row("f1")], total: 1, hasUnread: false, unreadThreads: 0 }],
    beforeGoto: ({ page }) => page.evaluateOnNewDocument(() => (globalThis.__lumbetEditionScale = 0.01)),
    answer: (c) => {
      if (c.type !== "edition") return null;
      if (c.action === "lead") return { ok: true, lead: { status: "ok", emailId: "e1", paragraphs: ["the whole story"], words: 3, readMinutes: 1 } };
      if (c.action === "read") return failRead ? { ok: false, error: "busy" } : { ok: true, edition: { ...today(), aiStatus: "", groups: [{ issues: [{ id: "e1", emailId: "e1", unread: false, subject: "News" }] }] } };
      if (c.day === "2026-12-18") return { ok: true, edition: { day: "2026-12-18", prevDay: "2026-12-20", groups: [{ issues: [{ id: "o1", emailId: "o1", subject: "Older" }] }] } };
      return { ok: true, edition: today() };
    },
  });
  await page.waitForSelector("footer .tab");
  // Feed is in the strip, or behind its More chip; each tap finds its
  // element in the same step in the page.
  const inStrip = await page.evaluate(() => {
    const t = document.querySelector('footer .tab[data-tab="feed"]');
    t?.click();
    return Boolean(t);
  });
  if (!inStrip) {
    await tapFirst(page, "footer .tab.more");
    await tapFirst(page, '.tabs-sheet .tab-line[data-tab="feed"]');
  }
  await page.waitForSelector(".edition-day .issue");
  assert.equal(await page.evaluate(() => globalThis.__lumbetEditionWait), 8, "the wait never drops below 8 s");
  const loads = () => log.filter((c) => c.type === "edition" && !c.action && c.day === "").length;
  await page.waitForFunction(() => !document.querySelector(".edition-day .pending"));
  assert.equal(loads(), 5, "the first read and 4 more");
  await page.waitForFunction(() => document.querySelector(".lead .para")?.textContent === "the whole story");
  assert.equal(log.filter((c) => c.action === "lead").length, 1);

  await page.evaluate(() => document.querySelector('.more-rows[data-more="edition"]')?.scrollIntoView());
  await page.waitForSelector('.edition-day[data-day="2026-12-18"]');
  await page.waitForFunction(() => !document.querySelector('.more-rows[data-more="edition"]'));
  assert.equal(log.filter((c) => c.day === "2026-12-18").length, 1);

  await page.locator(".edition-day .mark-read").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Could not mark the edition read. Try again.");
  assert.ok(await page.$('.edition-day .issue.unread[data-id="e1"]'), "the card is unread again");
  failRead = false;
  await page.locator(".edition-day .mark-read").click();
  await page.waitForSelector('.edition-day .issue.read[data-id="e1"]');
  assert.deepEqual(errors, []);
});

test("receipts: the kind pills filter, Share CSV asks once per month and kind, a refused share waits for the next tap, months move", { skip }, async () => {
  const items = [
    { emailId: "r1", kind: "receipt", vendor: "Bakery", amountMinor: 450, currency: "EUR", date: "2026-12-02" },
    { emailId: "r2", kind: "invoice", vendor: "Power Co", amountMinor: 7800, currency: "EUR", date: "2026-12-05" },
  ];
  const { page, log, errors } = await phone({
    caps: ["receipts"],
    tabs: [{ id: "paper_trail", name: "Paper Trail", items: [row("p1")], total: 1 }, { id: "imbox", name: "Imbox", items: [], total: 0 }],
    beforeGoto: ({ page }) =>
      page.evaluateOnNewDocument(() => {
        globalThis.__shared = [];
        let refuse = true;
        navigator.share = async (d) => {
          if (refuse) {
            refuse = false;
            throw new DOMException("not in a tap", "NotAllowedError");
          }
          globalThis.__shared.push(`${d.files[0].name}:${await d.files[0].text()}`);
        };
        navigator.canShare = () => true;
      }),
    answer: (c) => {
      if (c.type === "receipts_month") return { ok: true, items: c.month === "2026-11" ? [] : items, summary: { month: c.month || "2026-12", spentByCurrency: { EUR: 8250 }, receiptCount: 2, prevMonth: "2026-11" } };
      if (c.type === "receipts_csv") return { ok: true, csv: `kind=${c.kind}` };
      return null;
    },
  });
  await page.waitForSelector(".receipts .receipt");
  assert.deepEqual(await page.$$eval(".receipt .vendor", (e) => e.map((x) => x.textContent)), ["Bakery", "Power Co"]);
  await page.locator('.kinds .kind[data-kind="invoice"]').click();
  await page.waitForFunction(() => document.querySelectorAll(".receipts .receipt").length === 1);
  await page.locator(".share-csv").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "The CSV is ready. Tap Share CSV again.");
  await page.locator(".share-csv").click();
  await until(() => page.evaluate(() => globalThis.__shared.length === 1), "the share");
  await page.locator(".share-csv").click();
  await until(() => page.evaluate(() => globalThis.__shared.length === 2), "the second share");
  assert.deepEqual(await page.evaluate(() => globalThis.__shared), ["receipts-2026-12-invoices.csv:kind=invoice", "receipts-2026-12-invoices.csv:kind=invoice"]);
  assert.equal(log.filter((c) => c.type === "receipts_csv").length, 1, "asked once for the month and kind");
  await page.locator(".receipts-head .prev").click();
  await page.waitForFunction(() => document.querySelector(".receipts-head .month")?.textContent === "2026-11");
  assert.deepEqual(log.filter((c) => c.type === "receipts_month").map((c) => c.month), ["", "2026-11"]);
  assert.deepEqual(errors, []);
});
