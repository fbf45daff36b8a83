// The composer's free times and recipient suggestions, in Chromium: where
// "Insert my free times" puts the hub's text, and which addresses the To
// field offers as the user types.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, pairedPhone, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const acct = "me@x.example";
const mail = { id: "f1", sender: "Ann", senderEmail: "ann@x.example", subject: "Meet?", snippet: "when?", ts: 1000, read: true, cloud: true, account: acct, messageId: "<f1@x>" };

async function phone(answer) {
  const dek = new Uint8Array(32).fill(72);
  const log = [];
  const p = await pairedPhone({
    dek,
    glance: () => ({ v: 3, caps: ["availability"], generatedAt: 1, groups: [{ id: 1, name: "Personal", accounts: [{ id: 1, email: acct, cloud: true, signature: "Me", signatureOnReply: true, signatureOnNew: true }], tabs: [{ id: "imbox", name: "Imbox", items: [mail], total: 1 }] }] }),
    route: (c) => (c.path === "/mail/body" ? { status: 200, body: { bodyPlain: "when can we meet?" } } : commandRoute(dek, answer, log)(c)),
    waitFor: ".row",
  });
  cleanup.push(p.close);
  return { ...p, log };
}
const body = (page) => page.$eval('.compose [name="body"]', (e) => e.value);

test("Insert my free times: at the caret, over a selection, else above the signature; no text is said so", { skip }, async () => {
  const FREE = "Mon 10:00–11:00\nTue 14:00–15:00";
  let text = FREE;
  const { page, log, errors } = await phone((c) => (c.type === "availability" ? { ok: true, text } : null));
  await page.locator('.row[data-id="f1"] .subject').click();
  await page.locator(".reader .reply").click();
  await page.waitForSelector(".compose .free-times");
  const sig = "\n\n-- \nMe";
  const cases = [
    { name: "caret in the words", typed: "Sure. Later works." + sig, focus: [5, 5], want: "Sure." + FREE + " Later works." + sig },
    { name: "a selection", typed: "Sure. XXX works." + sig, focus: [6, 9], want: "Sure. " + FREE + " works." + sig },
    { name: "body not focused", typed: "Sure, any of these:" + sig, focus: null, want: "Sure, any of these:\n\n" + FREE + sig },
    { name: "no words yet", typed: sig, focus: null, want: FREE + sig },
    { name: "the hub has no free times", typed: "Hello" + sig, focus: null, want: "Hello" + sig, none: true },
  ];
  for (const c of cases) {
    text = c.none ? "" : FREE;
    await page.$eval(".compose-error", (e) => (e.textContent = ""));
    await page.$eval('.compose [name="body"]', (e, [v, f]) => {
      e.value = v;
      if (f) {
        e.focus();
        e.setSelectionRange(f[0], f[1]);
      } else e.blur();
    }, [c.typed, c.focus]);
    const asked = log.length;
    await page.locator(".compose .free-times").click();
    await until(() => log.length > asked, "the availability command");
    assert.deepEqual(log.at(-1), { type: "availability", emailId: "f1", timeZone: await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone) }, c.name);
    if (c.none) await page.waitForFunction(() => document.querySelector(".compose-error")?.textContent === "Kestiva cannot find your free times now.");
    else await until(async () => (await body(page)) !== c.typed, "the free times in the body");
    assert.equal(await body(page), c.want, c.name);
  }
  assert.deepEqual(errors, []);
});

test("recipient suggestions: the group's contacts at once, the hub's search merged without repeats, an older hub keeps the local list", { skip }, async () => {
  const contacts = [{ name: "Ann Arbor", email: "ann@x.example" }, { name: "Bob", email: "bob@x.example" }];
  for (const c of [
    { hub: "answers", search: { ok: true, contacts: [{ name: "Ann Arbor", email: "ANN@x.example" }, { name: "Anna Other", email: "anna@y.example" }] }, want: ["ann@x.example", "anna@y.example"] },
    { hub: "is older", search: { ok: false, error: "Update your sync server to do that from your phone." }, want: ["ann@x.example"] },
  ]) {
    const { page, log, errors } = await phone((cmd) => (cmd.type === "contacts" ? { ok: true, contacts } : cmd.type === "contact-search" ? c.search : null));
    await page.locator("button.create").click();
    await page.waitForSelector('.compose [name="to"]');
    // One input event for the word (keys typed slower than the wait would each search).
    await page.$eval('.compose [name="to"]', (e) => {
      e.value = "an";
      e.dispatchEvent(new Event("input", { bubbles: true }));
    });
    // The local list shows before the hub is asked.
    await page.waitForFunction(() => document.querySelectorAll('.suggest[data-for="to"] .suggestion').length > 0);
    await until(() => log.some((x) => x.type === "contact-search"), "contact-search");
    assert.deepEqual(log.filter((x) => x.type === "contact-search"), [{ type: "contact-search", groupId: 1, query: "an" }], `the hub ${c.hub}: one search for the settled word`);
    const shown = async () => page.$$eval('.suggest[data-for="to"] .suggestion .quiet', (els) => els.map((e) => e.textContent));
    await page.waitForFunction((n) => document.querySelectorAll('.suggest[data-for="to"] .suggestion').length === n, {}, c.want.length);
    assert.deepEqual(await shown(), c.want, `the hub ${c.hub}`);
    await page.locator('.suggest[data-for="to"] .suggestion').click();
    assert.equal(await page.$eval('.compose [name="to"]', (e) => e.value), "ann@x.example, ");
    assert.equal(await page.$$eval('.suggest[data-for="to"] .suggestion', (els) => els.length), 0);
    assert.deepEqual(errors, []);
  }
});
