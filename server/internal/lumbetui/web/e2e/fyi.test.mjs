// The reader's FYI line, in Chromium: each kind of suggestion runs its verb
// on the hub with the accepted answer beside it, words its toast, and
// offers Undo where the verb has one; "Not now" and "Stop" from its menu.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, pairedPhone, tapText, toastIs, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const acct = "me@x.example";
const VERBS = new Set(["fyi_answer", "fyi_stop", "fyi_tab", "fyi_mute", "sender", "bundle", "tab_create", "tab_remove", "tab_arrive_read"]);
const base = { groupId: 1, accountId: 1, target: "ann@x.example", senderEmail: "ann@x.example", title: "Ann writes often" };
const accepted = (kind) => ({ type: "fyi_answer", groupId: 1, accountId: 1, target: "ann@x.example", kind, state: "accepted" });

const cases = [
  { kind: "make_vip", button: "Make VIP", answers: { sender: { ok: true, prior: "none" } }, sent: [{ type: "sender", emailId: "y0", decision: "vip" }], toast: "Ann is now a VIP" },
  { kind: "move_to_feed", button: "Move to Feed", answers: { sender: { ok: true, prior: "none" } }, sent: [{ type: "sender", emailId: "y1", decision: "feed" }], toast: "Ann now goes to Feed", gone: true },
  { kind: "bundle_sender", button: "Bundle", answers: { bundle: { ok: true, prior: "none" } }, sent: [{ type: "bundle", emailId: "y2", mode: "sender" }], toast: "Mail from Ann now shows as one row", undo: [{ type: "bundle", emailId: "y2", mode: "none" }] },
  { kind: "list_tab", extra: { splitQuery: "list:news.x.example", splitName: "News" }, button: "Make a tab", answers: { tab_create: { ok: true, tabId: "t9" } }, sent: [{ type: "tab_create", groupId: 1, name: "News", query: "list:news.x.example" }], toast: "Kestiva made the “News” tab", undo: [{ type: "tab_remove", groupId: 1, tabId: "t9" }] },
  { kind: "arrive_as_read", extra: { tabId: "feed", tabName: "Feed" }, button: "Arrive read", answers: { tab_arrive_read: { ok: true, prior: false } }, sent: [{ type: "tab_arrive_read", groupId: 1, tabId: "feed", on: true }], toast: "New Feed mail now arrives read", undo: [{ type: "tab_arrive_read", groupId: 1, tabId: "feed", on: false }] },
  { kind: "move_to_tab", extra: { tabId: "paper_trail", tabName: "Paper Trail" }, button: "Move", sent: [{ type: "fyi_tab", groupId: 1, tabId: "paper_trail", sender: "ann@x.example" }], toast: "Ann now goes to Paper Trail" },
  { kind: "mute_thread", button: "Mute", sent: [{ type: "fyi_mute", emailId: "y6" }], toast: "Muted. New mail in this conversation skips your inbox.", gone: true },
  { kind: "bundle_subject", button: "Bundle by subject", answers: { bundle: { ok: false, error: "Kestiva cannot bundle mail from yourself." } }, sent: [{ type: "bundle", emailId: "y7", mode: "sender_subject" }], toast: "Kestiva cannot bundle mail from yourself.", error: true },
  { kind: "make_vip", menu: "Stop suggesting these", sent: [], toast: "Kestiva turned off these suggestions. You can turn them on again on the desktop, in Settings › Suggestions.", own: [{ type: "fyi_stop", groupId: 1, kind: "make_vip" }] },
  { kind: "make_vip", menu: "Not now", sent: [], toast: null, own: [{ type: "fyi_answer", groupId: 1, accountId: 1, target: "ann@x.example", kind: "make_vip", state: "dismissed" }] },
];

test("the FYI line: each verb, its words, its Undo, and the menu's answers", { skip }, async () => {
  const dek = new Uint8Array(32).fill(74);
  const log = [];
  const items = cases.map((_, i) => ({ id: "y" + i, sender: "Ann", senderEmail: "ann@x.example", subject: "Hello " + i, snippet: "", ts: 1000 - i, read: true, cloud: true, account: acct, messageId: `<y${i}@x>`, threadId: "ty" + i }));
  const answer = (cmd) => {
    if (cmd.type === "mail_info") {
      const c = cases[Number(String(cmd.emailId).slice(1))];
      return { ok: true, groupId: 1, sender: { email: "ann@x.example" }, suggestion: { ...base, kind: c.kind, emailId: cmd.emailId, ...(c.extra || {}) } };
    }
    return current?.answers?.[cmd.type] ?? null;
  };
  let current = null;
  const p = await pairedPhone({
    dek,
    glance: () => ({ v: 3, caps: [], generatedAt: 1, groups: [{ id: 1, name: "Personal", accounts: [{ id: 1, email: acct, cloud: true }], tabs: [{ id: "imbox", name: "Imbox", items, total: items.length }] }] }),
    route: (c) => (c.path === "/mail/body" ? { status: 200, body: { bodyPlain: "hi" } } : commandRoute(dek, answer, log)(c)),
    waitFor: ".row",
  });
  cleanup.push(p.close);
  const { page, errors } = p;
  const verbs = (from) => log.slice(from).filter((x) => VERBS.has(x.type));
  const byType = (list) => list.slice().sort((a, b) => JSON.stringify(a).localeCompare(JSON.stringify(b)));
  for (const [i, c] of cases.entries()) {
    current = c;
    const name = `${c.kind} ${c.button || c.menu}`;
    // The last case's toast may lie over the row.
    await page.evaluate(() => document.querySelector(".toast")?.remove());
    await page.locator(`.row[data-id="y${i}"] .subject`).click();
    await page.waitForSelector(".reader .fyi");
    assert.equal(await page.$eval(".reader .fyi .text", (e) => e.textContent), "Ann writes often", name);
    const from = log.length;
    if (c.button) {
      assert.equal(await page.$eval(".reader .fyi .fyi-do", (e) => e.textContent), c.button, name);
      await page.locator(".reader .fyi .fyi-do").click();
    } else {
      await page.locator(".reader .fyi .fyi-more").click();
      await tapText(page, ".dialog.fyi-menu button", c.menu);
    }
    const want = c.own || [accepted(c.kind), ...c.sent];
    await until(() => verbs(from).length >= want.length, name + ": the commands");
    if (c.toast) await toastIs(page, c.toast, { error: !!c.error });
    assert.deepEqual(byType(verbs(from)), byType(want), name);
    assert.equal(await page.$(".reader .fyi"), null, name + ": the line goes");
    if (c.gone) await page.waitForFunction((id) => !document.querySelector(".reader") && !document.querySelector(`.row[data-id="${id}"]`), {}, "y" + i);
    if (c.undo) {
      const at = log.length;
      await page.locator(".toast button.undo").click();
      await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Undone");
      assert.deepEqual(verbs(at), c.undo, name + ": Undo");
    }
    if (!c.gone) await page.locator(".reader .back").click();
    await page.waitForFunction(() => !document.querySelector(".reader"));
  }
  assert.deepEqual(errors, []);
});
