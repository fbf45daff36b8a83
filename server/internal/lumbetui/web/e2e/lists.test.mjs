// The main screen's lists in Chromium: the tab strip, paging a tab, the
// "new mail" chip, the Unread filter, search, mailboxes and bundles.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, pairedPhone, tapText, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

const row = (id, extra = {}) => ({ id, sender: "Ann", subject: "Hello " + id, snippet: "", ts: 1_700_000_000_000 - Number(String(id).replace(/\D/g, "") || 0) * 1000, read: true, ...extra });
const rows = (prefix, from, to, extra) => Array.from({ length: to - from }, (_, i) => row(prefix + (from + i), extra));
const tab = (id, name, items, extra = {}) => ({ id, name, items, total: items.length, hasUnread: items.some((r) => !r.read), unreadThreads: items.filter((r) => !r.read).length, ...extra });
const glance = (tabs, extra = {}) => ({ v: 3, caps: [], generatedAt: 1, groups: [{ id: 1, name: "Personal", tabs, accounts: [{ id: 1, email: "me@x.example", cloud: true }] }], ...extra });

// `live`: the hub hands out tickets, so the phone opens the relay's change
// stream and a test wakes it with relay.sendChanged().
async function phoneWith({ glanceFn, answer, updatedAt = () => 5, dek = new Uint8Array(32).fill(21), live = false }) {
  const log = [];
  const tickets = new Set();
  const commands = commandRoute(dek, answer, log);
  const route = (c) => {
    if (live && c.path === "/notify/ticket") {
      const t = "tk-" + tickets.size;
      tickets.add(t);
      return { status: 200, body: { ticket: t, expiresAt: Date.now() + 600_000 } };
    }
    return commands(c);
  };
  const beforeGoto = ({ page, hub }) => {
    hub.tickets = tickets;
    // The chip stays until tapped, however slow the machine.
    return page.evaluateOnNewDocument(() => (globalThis.__lumbetChipMs = 600_000));
  };
  const phone = await pairedPhone({ dek, glance: glanceFn, updatedAt, route, waitFor: ".app", beforeGoto });
  cleanup.push(phone.close);
  return { ...phone, log };
}
const ids = (page, sel = ".list .row") => page.$$eval(sel, (els) => els.map((e) => e.dataset.id));
const scrollToEnd = (page) => page.evaluate(() => document.querySelector(".more-rows")?.scrollIntoView());

test("the strip shows the first tab and the tabs with unread mail; a tab pages from 8 rows back until an empty page ends it", { skip }, async () => {
  const tabs = [
    tab("imbox", "Imbox", rows("r", 0, 40), { total: 100 }),
    tab("vip", "VIP", []),
    tab("feed", "Feed", [row("f1", { read: false }), row("f2", { read: false })]),
    tab("paper_trail", "Paper Trail", [row("p1")]),
    tab("other", "Other", [row("o1", { read: false })]),
  ];
  const pages = { 32: { items: rows("r", 32, 80), total: 100 }, 72: { items: rows("r", 72, 100), total: 120 }, 92: { items: [], total: 120 } };
  const { page, log, errors } = await phoneWith({ glanceFn: () => glance(tabs), answer: (c) => (c.type === "list" ? { ok: true, tab: pages[c.offset] } : null) });
  await page.waitForSelector(".list .row");
  assert.deepEqual(await page.$$eval("footer .tab[data-tab]", (els) => els.map((e) => e.dataset.tab)), ["imbox", "feed"], "never Other, never a read tab");
  assert.equal(await page.$eval("footer .tab.more", (e) => e.textContent), "● Other");

  for (const [n, want] of [[80, 32], [100, 72]]) {
    await scrollToEnd(page);
    await page.waitForFunction((k) => document.querySelectorAll(".list .row").length === k, {}, n);
    assert.equal(log.filter((c) => c.type === "list").at(-1).offset, want);
  }
  await scrollToEnd(page);
  await page.waitForFunction(() => !document.querySelector(".more-rows"));
  const lists = log.filter((c) => c.type === "list");
  assert.deepEqual(lists.map((c) => [c.groupId, c.tabId, c.offset, c.limit]), [[1, "imbox", 32, 48], [1, "imbox", 72, 48], [1, "imbox", 92, 48]]);
  const shown = await ids(page);
  assert.equal(shown.length, 100);
  assert.equal(new Set(shown).size, 100, "the overlap is not shown twice");

  await page.locator('footer .tab[data-tab="feed"]').click();
  await page.waitForFunction(() => document.querySelector(".list .row")?.dataset.id === "f1");
  await page.locator("footer .tab.more").click();
  assert.deepEqual(await page.$$eval(".tabs-sheet .tab-line", (els) => els.map((e) => e.dataset.tab)), ["feed", "other", "imbox", "vip", "paper_trail"], "unread first");
  await page.locator('.tabs-sheet .tab-line[data-tab="paper_trail"]').click();
  await page.waitForFunction(() => document.querySelector(".list .row")?.dataset.id === "p1");
  assert.deepEqual(await page.$$eval("footer .tab[data-tab]", (els) => els.map((e) => e.dataset.tab)), ["imbox", "feed"], "a pick from the sheet leaves the strip still");
  assert.equal(await page.$eval("footer .tab.more", (e) => e.textContent), "Paper Trail");
  assert.deepEqual(errors, []);
});

test("a long tab draws its first rows at once and the rest as the end nears, in order and once each, then pages from the hub", { skip }, async () => {
  const held = rows("r", 0, 260).map((r) => (r.id === "r250" ? { ...r, read: false } : r));
  const tabs = [tab("imbox", "Imbox", held, { total: 300 })];
  const { page, log, errors } = await phoneWith({ glanceFn: () => glance(tabs), answer: (c) => (c.type === "list" ? { ok: true, tab: { items: rows("r", c.offset, Math.min(300, c.offset + c.limit)), total: 300 } } : null) });
  await page.waitForSelector(".list .row");
  const first = (await ids(page)).length;
  assert.ok(first > 0 && first < 260, `the first paint drew ${first} rows`);
  while ((await ids(page)).length < 260) {
    const n = (await ids(page)).length;
    await scrollToEnd(page);
    await page.waitForFunction((k) => document.querySelectorAll(".list .row").length > k, {}, n);
  }
  assert.deepEqual(log.filter((c) => c.type === "list"), [], "rows held here are drawn without asking");
  assert.deepEqual(await ids(page), held.map((r) => r.id));
  await page.locator('.row[data-id="r250"] .subject').click();
  await page.waitForSelector(".reader");
  assert.equal(await page.$eval(".reader .subject", (e) => e.textContent), "Hello r250");
  await page.locator(".reader .back").click();
  assert.ok(await page.$eval('.row[data-id="r250"]', (e) => e.classList.contains("read")), "a row drawn late takes its read mark");
  await scrollToEnd(page);
  await page.waitForFunction(() => document.querySelectorAll(".list .row").length === 300);
  assert.equal(log.filter((c) => c.type === "list")[0].offset, 252);
  assert.equal(new Set(await ids(page)).size, 300);
  assert.deepEqual(errors, []);
});

test("an older hub shows the newest-of line and pages nothing; asks off the first page lead the tab with their tag", { skip }, async () => {
  // As the hub writes them: the "text" of an ask is its subject.
  const needsYou = [
    { emailId: "far", threadId: "t-far", group: "reply", sender: "Bob", subject: "Old question", text: "Old question", snippet: "Could you send me the berth list?", ts: 2, unread: true },
    { emailId: "bare", threadId: "t-bare", group: "reply", sender: "Cy", subject: "Quick one", text: "Quick one", ts: 1 },
    { emailId: "r3", threadId: "t-r3", group: "bill", sender: "Ann", subject: "x", text: "", ts: 1 },
  ];
  const items = rows("r", 0, 40).map((r) => ({ ...r, threadId: "t-" + r.id }));
  const { page, log, errors } = await phoneWith({
    glanceFn: () => ({ v: 2, caps: [], generatedAt: 1, groups: [{ id: 1, name: "Personal", aiEnabled: false, needsYou, tabs: [tab("imbox", "Imbox", items, { total: 120 })] }] }),
    answer: () => null,
  });
  await page.waitForSelector(".list .row");
  assert.equal(await page.$eval(".list .older", (e) => e.textContent), "Newest 40 of 120 conversations. Open Kestiva on your computer for the rest.");
  assert.equal(await page.$(".more-rows"), null);
  assert.deepEqual((await ids(page)).slice(0, 2), ["far", "bare"]);
  assert.equal(await page.$eval('.row[data-id="far"] .tag', (e) => e.textContent), "Needs reply");
  // The preview under the subject, never the subject twice.
  assert.deepEqual(
    await page.$$eval('.row[data-id="far"] .snippet, .row[data-id="bare"] .snippet', (els) => els.map((e) => e.textContent)),
    ["Could you send me the berth list?", ""],
  );
  assert.equal(await page.$eval('.row[data-id="r3"] .tag', (e) => e.textContent), "Money due");
  assert.equal(await page.$(".unread-filter"), null, "no Unread filter below version 3");
  assert.ok(!log.some((c) => c.type === "list"));
  assert.deepEqual(errors, []);
});

test("no chip on the first launch; two new unread rows in Feed while Imbox is open show the chip, and a tap opens Feed", { skip }, async () => {
  let stamp = 5;
  const feed = [row("f0")];
  const snap = () => glance([tab("imbox", "Imbox", [row("i1")]), tab("feed", "Feed", feed.slice()), tab("other", "Other", [])]);
  const { page, errors } = await phoneWith({ glanceFn: snap, updatedAt: () => stamp, answer: () => null });
  await page.waitForSelector(".list .row");
  assert.equal(await page.$(".new-chip"), null);
  feed.unshift(row("f9", { read: false, ts: 1_800_000_000_000 }), row("f8", { read: false, ts: 1_799_000_000_000 }));
  stamp = 6;
  // The user refresh from the More sheet; the strip repaints once the sheet
  // closes.
  await page.locator("footer .more-open").click();
  await page.waitForSelector(".more-sheet");
  await tapText(page, ".more-sheet button", "Refresh");
  await page.waitForFunction(() => [...document.querySelectorAll(".more-sheet button")].some((b) => b.textContent === "Refresh") && !document.querySelector("header .group.busy"));
  await tapText(page, ".more-sheet button", "Close");
  await page.waitForSelector('footer .tab[data-tab="feed"]');
  const shown = await page.evaluate(() => ({
    chip: document.querySelector(".new-chip")?.textContent ?? null,
    strip: [...document.querySelectorAll("footer .tab")].map((t) => t.textContent),
    seen: localStorage.getItem("kestiva.lumbet.tabSeen"),
    offline: Boolean(document.querySelector(".pill.offline")),
  }));
  assert.equal(shown.chip, "2 new in Feed", JSON.stringify(shown));
  assert.equal(await page.$eval(".new-chip", (e) => e.textContent), "2 new in Feed");
  await page.locator(".new-chip").click();
  await page.waitForFunction(() => document.querySelector(".list .row")?.dataset.id === "f9");
  assert.equal(await page.$(".new-chip"), null);
  assert.deepEqual(errors, []);
});

test("the Unread filter: an unread-first hub ends at its first read row; a hub that ignores the order stops after 400 rows", { skip }, async () => {
  const cases = [
    { name: "unread first", hub: (c) => ({ ok: true, tab: { unreadFirst: true, items: c.offset === 0 ? rows("u", 0, 40, { read: false }) : [...rows("u", 40, 45, { read: false }), ...rows("x", 0, 35)] } }), calls: 2, shown: 45 },
    { name: "ignores the order", hub: (c) => ({ ok: true, tab: { items: rows("m" + c.offset + "-", 0, 40).map((r, i) => ({ ...r, read: i % 2 === 1 })) } }), calls: 10, shown: 200 },
  ];
  let current = cases[0];
  const { page, log, errors } = await phoneWith({ glanceFn: () => glance([tab("imbox", "Imbox", [row("i1")])]), answer: (c) => (c.type === "list" ? current.hub(c) : null) });
  await page.waitForSelector(".list .row");
  for (const k of cases) {
    current = k;
    log.length = 0;
    if ((await page.$eval(".unread-filter", (e) => e.getAttribute("aria-pressed"))) === "true") await page.locator(".unread-filter").click();
    await page.locator(".unread-filter").click();
    await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Showing unread only");
    await until(async () => {
      await scrollToEnd(page);
      return !(await page.$(".more-rows"));
    }, "the end of the unread list");
    const lists = log.filter((c) => c.type === "list");
    assert.equal(lists.length, k.calls, k.name);
    assert.ok(lists.every((c, i) => c.unreadFirst === true && c.limit === 40 && c.offset === i * 40), k.name);
    assert.equal((await ids(page)).length, k.shown, k.name);
    assert.equal(await page.$(".list .row.read"), null, k.name);
  }
  assert.deepEqual(errors, []);
});

test("search: typing searches, a thin committed answer searches the whole mailbox once, a tag filter never does", { skip }, async () => {
  const { page, log, errors } = await phoneWith({
    glanceFn: () => glance([tab("imbox", "Imbox", [row("i1")])]),
    answer: (c) => {
      if (c.type === "contacts") return { ok: true, contacts: [{ name: "Ann Example", email: "ann@x.example" }] };
      if (c.type !== "search") return null;
      if (c.query === "boom") return { ok: false, error: "no" };
      // The first whole-mailbox search adds a row; later ones add none.
      if (c.deep) return log.filter((x) => x.deep).length > 1 ? { ok: true, results: [row("s1"), row("s2"), row("s3")], deep: true } : { ok: true, results: [row("s1"), row("s2"), row("s3")], deep: true, deepFound: 1 };
      return { ok: true, results: [row("s1"), row("s2")], otherGroups: [] };
    },
  });
  await page.waitForSelector(".list .row");
  await page.locator("footer .search-open").click();
  await page.waitForSelector(".search .contact");
  assert.equal(await page.$eval(".search .contact", (e) => e.textContent), "Ann Example");
  const searches = () => log.filter((c) => c.type === "search");
  await page.type(".search input", "from:ann");
  await until(() => searches().length >= 1, "the typed search");
  await page.waitForSelector(".search .results .row");
  const last = searches().at(-1);
  assert.deepEqual([last.groupId, last.query, last.limit, last.deep], [1, "from:ann", 30, undefined]);
  assert.ok(!searches().some((c) => c.deep), "typing alone never goes deep");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector(".search .deep")?.textContent === "Searched your whole mailbox: 1 more found.");
  assert.equal(searches().filter((c) => c.deep).length, 1);
  assert.equal(await page.$eval(".search input", (e) => e.value), "from:ann", "Enter keeps the words typed");
  assert.deepEqual(await ids(page, ".search .results .row"), ["s1", "s2", "s3"]);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => !document.querySelector(".search .deep"));
  assert.equal(searches().filter((c) => c.deep).length, 1, "not again within 5 minutes");
  await page.locator(".search .deep-search").click();
  await until(() => searches().filter((c) => c.deep).length === 2, "the deep search the user asked for");
  // Under the rows it found, never "0 found".
  await page.waitForFunction(() => document.querySelector(".search .deep")?.textContent === "Searched your whole mailbox: nothing more found.");

  for (const [query, text] of [["is:unread", null], ["boom", "Kestiva could not search right now."]]) {
    await page.$eval(".search input", (e) => (e.value = ""));
    await page.type(".search input", query);
    await page.keyboard.press("Enter");
    await until(() => searches().some((c) => c.query === query), query);
    if (text) await page.waitForFunction((t) => document.querySelector(".search .results .error")?.textContent === t, {}, text);
    else await page.waitForFunction(() => !document.querySelector(".search .results .spinner"));
  }
  assert.ok(!searches().some((c) => c.deep && c.query !== "from:ann"), "a tag filter is never searched deep");
  assert.deepEqual(errors, []);
});

test("Mailboxes lists the folders with short counts and opens one; a bundle row opens its page and pages by its keys", { skip }, async () => {
  const bundle = { id: "b1", bundle: true, sender: "Shop", subject: "Deals", snippet: "", ts: 2, bundleThreads: 3, bundleUnread: 1, bundleCount: 4, bundleSender: "shop@x.example" };
  const { page, log, errors } = await phoneWith({
    glanceFn: () => glance([tab("imbox", "Imbox", [bundle, row("i1")])]),
    answer: (c) => {
      if (c.type === "folders") return { ok: true, folders: [{ key: "trash", label: "Trash", count: 3 }, { key: "sent", label: "Sent", count: 1500 }] };
      // The user's own mail is headed by whom it went to; a conversation's
      // row that names the other person keeps them.
      if (c.type === "mailbox") return { ok: true, tab: { items: [row("m1", { mine: true, sender: "Me", senderEmail: "me@x.example", to: ['"Bob Example" <bob@x.example>'] }), row("m2", { mine: true, senderEmail: "ann@x.example" })] } };
      if (c.type === "list" && c.bundleSender) return { ok: true, tab: { items: [row("k1"), row("k2"), row("k3")] } };
      return null;
    },
  });
  await page.waitForSelector(".list .row");
  assert.equal(await page.$eval('.row[data-id="b1"] .snippet', (e) => e.textContent), "1 unread");
  await page.locator('.row[data-id="b1"]').click();
  await page.waitForSelector(".page .row");
  assert.equal(await page.$eval(".page .title", (e) => e.textContent), "Shop");
  assert.equal(await page.$eval(".page .subtitle", (e) => e.textContent), "3 conversations · 1 unread");
  assert.deepEqual(await ids(page, ".page .row"), ["k1", "k2", "k3"]);
  const bl = log.find((c) => c.type === "list");
  assert.deepEqual([bl.bundleSender, bl.bundleSubject, bl.offset, bl.limit], ["shop@x.example", "", 0, 40]);
  await page.locator(".page .back").click();

  await page.locator("footer .more-open").click();
  await page.waitForSelector('.more-sheet .folder[data-folder="sent"]');
  assert.deepEqual(await page.$$eval(".more-sheet .folder[data-folder]", (els) => els.map((e) => e.textContent)), ["Sent1k", "Trash3"]);
  await page.locator('.more-sheet .folder[data-folder="sent"]').click();
  await page.waitForSelector(".page .row");
  assert.equal(await page.$eval(".page .title", (e) => e.textContent), "Sent");
  assert.deepEqual(await ids(page, ".page .row"), ["m1", "m2"]);
  assert.deepEqual(await page.$$eval(".page .row .sender", (els) => els.map((e) => e.textContent)), ["To: Bob Example", "Ann"]);
  const mb = log.find((c) => c.type === "mailbox");
  assert.deepEqual([mb.groupId, mb.mailbox, mb.offset, mb.limit], [1, "sent", 0, 40]);
  assert.deepEqual(errors, []);
});

test("the More sheet keeps its buttons while its mailboxes answer and a refresh runs: a tap aimed before the answer still lands", { skip }, async () => {
  let answerFolders = null;
  let releaseRefresh = null;
  const { page, log, errors } = await phoneWith({
    glanceFn: () => glance([tab("imbox", "Imbox", [row("i1")])], { caps: ["setaside"] }),
    answer: async (c) => {
      if (c.type === "folders") return new Promise((r) => (answerFolders = r));
      if (c.type === "refresh") {
        await new Promise((r) => (releaseRefresh = r));
        return { ok: true, unchanged: true, updatedAt: 5 };
      }
      return null;
    },
  });
  await page.waitForSelector(".list .row");
  // The sheet's buttons as the finger saw them, by text; each is checked to
  // be the same node, still in the page, with the same text.
  const keep = () =>
    page.evaluate(() => {
      globalThis.__kept = [...document.querySelectorAll(".more-sheet button")];
      return globalThis.__kept.map((b) => b.textContent);
    });
  const kept = () => page.evaluate(() => globalThis.__kept.map((b) => (b.isConnected ? b.textContent : "detached")));
  const tapKept = (text) => page.evaluate((t) => globalThis.__kept.find((b) => b.textContent === t).click(), text);
  const cases = [
    // [case, the hub's answer to "folders", what the sheet lists then]
    ["the mailboxes fail", { ok: false, error: "busy" }, ".more-sheet .folders .error"],
    ["the mailboxes answer", { ok: true, folders: [{ key: "sent", label: "Sent", count: 2 }] }, '.more-sheet .folder[data-folder="sent"]'],
  ];
  for (const [name, answer, shows] of cases) {
    answerFolders = null;
    await page.locator("footer .more-open").click();
    await page.waitForSelector(".more-sheet .folders .spinner");
    await until(() => answerFolders, name + ": the folders ask");
    const before = await keep();
    assert.deepEqual(before, ["Set aside", "Refresh", "Settings", "Close"], name);
    answerFolders(answer);
    await page.waitForSelector(shows);
    assert.deepEqual(await kept(), before, name + ": the same buttons");
    await tapKept("Close");
    await page.waitForFunction(() => !document.querySelector(".more-sheet"));
  }

  // A refresh started and ended from the sheet changes its button's text in
  // place; the sheet's other buttons stay, and a tap on one still lands.
  await page.locator("footer .more-open").click();
  await page.waitForSelector('.more-sheet .folder[data-folder="sent"]');
  const before = await keep();
  assert.deepEqual(before, ["Sent2", "Set aside", "Refresh", "Settings", "Close"]);
  const refreshReads = (t) => page.waitForFunction((text) => document.querySelector(".more-sheet .user-refresh")?.textContent === text, {}, t);
  await tapKept("Refresh");
  await refreshReads("Refreshing…");
  await until(() => releaseRefresh, "the rebuild ask");
  assert.deepEqual(await kept(), ["Sent2", "Set aside", "Refreshing…", "Settings", "Close"]);
  releaseRefresh();
  await refreshReads("Refresh");
  assert.deepEqual(await kept(), before);
  await tapKept("Close");
  await page.waitForFunction(() => !document.querySelector(".more-sheet"));
  assert.equal(log.filter((c) => c.type === "refresh").length, 1);
  assert.deepEqual(errors, []);
});

// A hub whose inbox is `all` (newest first): the snapshot's head is its
// first 30 rows with its counts, "list" pages it, and `hold` keeps the
// answers of "list" until released. change(edit) edits the inbox, stamps a
// new snapshot and wakes the phone through the relay.
async function movingInbox(all, extraAnswer = () => null) {
  let stamp = 5;
  let hold = null;
  let release = () => {};
  const inbox = {
    all,
    holdLists: () => (hold = new Promise((r) => (release = r))),
    release: () => {
      hold = null;
      release();
    },
  };
  const tabOf = () => tab("imbox", "Imbox", inbox.all.slice(0, 30), { total: inbox.all.length });
  const phone = await phoneWith({
    live: true,
    glanceFn: () => glance([tabOf()]),
    updatedAt: () => stamp,
    answer: async (c) => {
      if (c.type === "list" && !c.bundleSender) {
        if (hold) await hold;
        return { ok: true, tab: { ...tabOf(), items: inbox.all.slice(c.offset, c.offset + c.limit) } };
      }
      return extraAnswer(c);
    },
  });
  inbox.change = (edit) => {
    edit(inbox.all);
    stamp++;
    phone.relay.sendChanged();
  };
  await until(() => phone.relay.streams.size > 0, "the phone's change stream");
  return { ...phone, inbox };
}

const conversations = (page, sel = ".list .row") => page.$$eval(sel, (els) => els.map((e) => e.dataset.id));

test("scrolled rows follow the hub: a row deep below a head that stays, rows far below a head that changed, and a conversation back as another message's row shows once", { skip }, async () => {
  const all = rows("r", 0, 120).map((r) => ({ ...r, threadId: "t-" + r.id }));
  const { page, inbox, errors } = await movingInbox(all);
  await page.waitForSelector(".list .row");
  await until(async () => {
    await scrollToEnd(page);
    return (await ids(page)).length === 120 && !(await page.$(".more-rows"));
  }, "every row of the tab scrolled in");
  const cases = [
    // [what, the change on the hub, the row that must go]
    ["archived 60 rows deep, the head page the same", (l) => l.splice(60, 1), "r60"],
    ["new mail on top and a row gone 70 rows below it", (l) => (l.splice(l.findIndex((r) => r.id === "r100"), 1), l.unshift(row("n1", { threadId: "t-n1", ts: 1_800_000_000_000 }))), "r100"],
    ["the last row scrolled in", (l) => l.pop(), "r119"],
  ];
  // The list as the hub holds it, once the phone has read it again.
  const listed = (what) =>
    page
      .waitForFunction((want) => [...document.querySelectorAll(".list .row")].map((e) => e.dataset.id).join() === want.join(), { timeout: 60_000 }, inbox.all.map((r) => r.id))
      .catch(async () => assert.deepEqual(await ids(page), inbox.all.map((r) => r.id), what));
  for (const [what, edit, gone] of cases) {
    inbox.change(edit);
    await listed(what);
    assert.equal(await page.$(`.list .row[data-id="${gone}"]`), null, what);
  }

  // A conversation woken from 75 rows down comes back on top as the row of
  // another message: while the rows below the head are being read again it
  // shows once, and then where the hub lists it.
  inbox.holdLists();
  inbox.change((l) => {
    const at = l.findIndex((r) => r.id === "r75");
    l.splice(at, 1);
    l.unshift(row("w75", { threadId: "t-r75", ts: 1_800_000_000_001, read: false }));
  });
  await page.waitForSelector('.list .row[data-id="w75"]');
  assert.equal((await ids(page)).filter((id) => id === "w75" || id === "r75").length, 1, "the woken conversation shows once");
  inbox.release();
  await listed("the rows read again under the woken conversation");
  assert.deepEqual(errors, []);
});

test("the Unread list follows the hub too: read as deep again under a new snapshot, a row whose mail left goes", { skip }, async () => {
  const all = rows("u", 0, 60, { read: false }).map((r) => ({ ...r, threadId: "t-" + r.id }));
  const { page, inbox, errors } = await movingInbox(all);
  await page.waitForSelector(".list .row");
  await page.locator(".unread-filter").click();
  await until(async () => {
    await scrollToEnd(page);
    return (await ids(page)).length === 60 && !(await page.$(".more-rows"));
  }, "the whole Unread list");
  inbox.change((l) => l.splice(50, 1));
  await page.waitForFunction(() => !document.querySelector('.list .row[data-id="u50"]'), { timeout: 60_000 });
  assert.deepEqual(await ids(page), inbox.all.map((r) => r.id));
  assert.deepEqual(errors, []);
});

test("an open bundle page and the open search drop a row whose mail left when the hub wakes the phone; the list behind waits for the search to close", { skip }, async () => {
  const bundle = { id: "b1", bundle: true, sender: "Shop", subject: "Deals", snippet: "", ts: 1_800_000_000_000, bundleThreads: 3, bundleCount: 3, bundleSender: "shop@x.example" };
  const members = ["k1", "k2", "k3"].map((id) => row(id, { threadId: "t-" + id }));
  const found = ["s1", "s2", "s3"].map((id) => row(id, { threadId: "t-" + id }));
  const { page, inbox, log, errors } = await movingInbox([bundle, row("i1")], (c) => {
    if (c.type === "list" && c.bundleSender) return { ok: true, tab: { items: members.slice(c.offset, c.offset + c.limit) } };
    if (c.type === "search") return { ok: true, results: found.slice() };
    return null;
  });
  await page.waitForSelector('.list .row[data-id="b1"]');
  await page.locator('.row[data-id="b1"]').click();
  await page.waitForSelector('.page .row[data-id="k3"]');
  members.splice(1, 1);
  inbox.change(() => {});
  await page.waitForFunction(() => !document.querySelector('.page .row[data-id="k2"]'), { timeout: 60_000 });
  assert.deepEqual(await ids(page, ".page .row"), ["k1", "k3"]);
  await page.locator(".page .back").click();

  await page.locator("footer .search-open").click();
  await page.type(".search input", "deals");
  await page.keyboard.press("Enter");
  await page.waitForSelector('.search .results .row[data-id="s3"]');
  const asked = log.filter((c) => c.type === "search").length;
  found.splice(1, 1);
  inbox.change((l) => l.unshift(row("n1", { ts: 1_900_000_000_000 })));
  await page.waitForFunction(() => !document.querySelector('.search .results .row[data-id="s2"]'), { timeout: 60_000 });
  assert.deepEqual(await ids(page, ".search .results .row"), ["s1", "s3"]);
  assert.equal(log.filter((c) => c.type === "search").length, asked + 1, "asked once again");
  assert.equal(await page.$('.list .row[data-id="n1"]'), null, "nothing repaints under the open search");
  await page.locator(".search .back").click();
  await page.waitForSelector('.list .row[data-id="n1"]', { timeout: 60_000 });
  assert.deepEqual(errors, []);
});
