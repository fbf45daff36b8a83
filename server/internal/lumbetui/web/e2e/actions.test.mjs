// Delete with Undo and Mark unread from the reader, in Chromium.
import assert from "node:assert/strict";
import { after, test, openDEK, sealDEK } from "./harness.mjs";
import { chromiumPath, rawRecords } from "./browser.mjs";
import { commandRoute, glanceOf, pairedPhone, readerAction, tapFirst, tapText, toastIs, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

test("a delete undone within its window sends nothing; the next one goes; Mark unread reaches the hub", { skip }, async () => {
  const dek = new Uint8Array(32).fill(8);
  const triaged = [];
  const items = ["d1", "d2", "d3"].map((id) => ({ id, sender: "Ann", subject: "Hello " + id, ts: 1, read: true, threadId: "t-" + id }));
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf(items),
    route: (c) => {
      if (c.path !== "/lumbet/rpc") return null;
      const cmd = JSON.parse(openDEK(dek, Buffer.from(JSON.parse(c.body).blob, "base64")).toString());
      if (cmd.type === "triage") triaged.push(`${cmd.action} ${cmd.emailId}`);
      return { status: 200, body: { blob: sealDEK(dek, '{"ok":true}').toString("base64") } };
    },
    beforeGoto: ({ page }) => page.evaluateOnNewDocument(() => (globalThis.__lumbetUndoMs = 1500)),
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  const ids = () => page.$$eval(".row", (els) => els.map((e) => e.dataset.id));
  const openAnd = async (id, button) => {
    await page.locator(`.row[data-id="${id}"] .subject`).click();
    await page.waitForSelector(".reader");
    await readerAction(page, button);
  };

  // The window is wide enough for the Undo tap to come within it on a loaded
  // machine; the later delete has the same, so an uncancelled one would go first.
  await page.evaluate(() => (globalThis.__lumbetUndoMs = 10_000));
  await openAnd("d1", "delete");
  await page.waitForFunction(() => !document.querySelector('.row[data-id="d1"]'));
  await page.locator(".toast button.undo").click();
  assert.deepEqual(await ids(), ["d1", "d2", "d3"], "back in its place");
  await openAnd("d2", "delete");
  await page.waitForFunction((n) => document.querySelectorAll(".row").length === n, {}, 2);
  await until(() => triaged.length > 0, "the later delete to reach the hub");
  assert.deepEqual(triaged, ["trash d2"], "the undone delete never went; the later one did");
  assert.deepEqual(await ids(), ["d1", "d3"]);

  await openAnd("d3", "unread");
  await page.waitForFunction(() => document.querySelector('.row[data-id="d3"]')?.classList.contains("unread"));
  await until(() => triaged.length >= 2, () => `Mark unread to reach the hub (it has ${JSON.stringify(triaged)})`);
  assert.deepEqual(triaged, ["trash d2", "unread d3"]);
  assert.deepEqual(errors, []);
});

// Opening the mail marks it read, so the hub has a newer snapshot before
// the user taps Undo: that snapshot came with the mail folded away too, and
// Undo brings it back into the list on screen at once, to stay.
test("a delete undone after a newer snapshot came in its window: the mail is back at once, stays back, and a toast says so", { skip }, async () => {
  const dek = new Uint8Array(32).fill(9);
  const triaged = [];
  let stamp = 5;
  const items = () => ["d1", "d2"].map((id) => ({ id, sender: "Ann", subject: "Hello " + id, ts: 10 - Number(id.slice(1)), read: stamp > 5, threadId: "t-" + id }));
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf(items()),
    updatedAt: () => stamp,
    route: (c) => {
      if (c.path !== "/lumbet/rpc") return null;
      const cmd = JSON.parse(openDEK(dek, Buffer.from(JSON.parse(c.body).blob, "base64")).toString());
      if (cmd.type === "triage") triaged.push(`${cmd.action} ${cmd.emailId}`);
      return { status: 200, body: { blob: sealDEK(dek, '{"ok":true}').toString("base64") } };
    },
    beforeGoto: ({ page }) => page.evaluateOnNewDocument(() => (globalThis.__lumbetUndoMs = 600_000)),
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  const ids = () => page.$$eval(".row", (els) => els.map((e) => e.dataset.id));
  const refresh = async (to) => {
    stamp = to;
    await page.locator("footer .more-open").click();
    await page.waitForSelector(".more-sheet");
    await tapText(page, ".more-sheet button", "Refresh");
    await page.waitForFunction(() => [...document.querySelectorAll(".more-sheet button")].some((b) => b.textContent === "Refresh") && !document.querySelector("header .group.busy"));
    await tapText(page, ".more-sheet button", "Close");
    await page.waitForFunction(() => !document.querySelector(".more-sheet"));
  };

  await page.locator('.row[data-id="d1"] .subject').click();
  await page.waitForSelector(".reader");
  await readerAction(page, "delete");
  await toastIs(page, "Moved to Trash");
  await refresh(6);
  assert.deepEqual(await ids(), ["d2"], "the newer snapshot keeps the mail folded away while it waits");
  await page.locator(".toast button.undo").click();
  assert.deepEqual(await ids(), ["d1", "d2"], "back in its place at once");
  await toastIs(page, "Undone");
  await refresh(7);
  assert.deepEqual(await ids(), ["d1", "d2"], "and there it stays");
  assert.deepEqual(triaged.filter((t) => t.startsWith("trash")), [], "the undone delete never went");
  assert.deepEqual(errors, []);
});

test("Remind me hides the mail with the wake time in whole seconds; Undo brings it back and says what came back", { skip }, async () => {
  const dek = new Uint8Array(32).fill(11);
  const commands = [];
  const items = [
    { id: "s1", sender: "Ann", subject: "Later", ts: 2, read: true },
    { id: "s4", sender: "Bob", subject: "Plans", ts: 1, read: true, threadCount: 4 },
  ];
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf(items),
    route: (c) => {
      if (c.path !== "/lumbet/rpc") return null;
      const cmd = JSON.parse(openDEK(dek, Buffer.from(JSON.parse(c.body).blob, "base64")).toString());
      commands.push(cmd);
      return { status: 200, body: { blob: sealDEK(dek, '{"ok":true}').toString("base64") } };
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  for (const [id, back] of [
    ["s1", "The message is back in your inbox"],
    ["s4", "The conversation is back in your inbox"],
  ]) {
    await page.locator(`.row[data-id="${id}"] .subject`).click();
    await readerAction(page, "remind");
    await page.locator('.dialog.snooze button[class="preset"]:nth-of-type(2)').click();
    await page.waitForFunction(() => document.querySelector(".toast span")?.textContent.startsWith("Reminder set for Tomorrow, 08:00"));
    assert.equal(await page.$(`.row[data-id="${id}"]`), null, id);
    const snooze = commands.findLast((c) => c.type === "snooze");
    assert.equal(snooze.emailId, id);
    assert.match(snooze.until, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:00Z$/);
    await page.locator(".toast button.undo").click();
    await page.waitForSelector(`.row[data-id="${id}"]`);
    await page.waitForFunction((t) => document.querySelector(".toast span")?.textContent === t, {}, back);
  }
  assert.deepEqual(commands.filter((c) => c.type === "unsnooze").map((c) => c.emailId), ["s1", "s4"]);
  assert.deepEqual(errors, []);
});

test("Remind me reminds of the mail it was opened for, when a notice opened another one over its sheet", { skip }, async () => {
  const dek = new Uint8Array(32).fill(14);
  const commands = [];
  const items = [
    { id: "r1", sender: "Ann", subject: "First", ts: 2, read: true },
    { id: "r2", sender: "Bob", subject: "Second", ts: 1, read: true },
  ];
  const phone = await pairedPhone({ dek, glance: () => glanceOf(items), route: commandRoute(dek, () => null, commands), waitFor: ".row" });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  await page.locator('.row[data-id="r1"] .subject').click();
  await readerAction(page, "remind");
  await page.waitForSelector(".dialog.snooze");
  await page.evaluate(() => navigator.serviceWorker.dispatchEvent(new MessageEvent("message", { data: { type: "open-mail", mail: { id: "r2" } } })));
  await page.waitForFunction(() => document.querySelector(".reader .subject")?.textContent === "Second");
  await page.locator('.dialog.snooze button[class="preset"]:nth-of-type(2)').click();
  await until(() => commands.some((c) => c.type === "snooze"), "the reminder to reach the hub");
  assert.deepEqual(commands.filter((c) => c.type === "snooze").map((c) => c.emailId), ["r1"]);
  // The mail in the reader stays there; the one reminded of leaves the list.
  await page.waitForFunction(() => !document.querySelector('.row[data-id="r1"]'));
  assert.equal(await page.$eval(".reader .subject", (e) => e.textContent), "Second");
  assert.deepEqual(errors, []);
});

test("blocking a sender asks first, hides the mail, and Undo sends the previous decision back", { skip }, async () => {
  const dek = new Uint8Array(32).fill(12);
  const commands = [];
  const items = [{ id: "b1", sender: "Spammy Co", subject: "Deals", ts: 7, read: true }, { id: "b2", sender: "Ann", subject: "Hi", ts: 6, read: true }];
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf(items), v: 2, caps: ["open"] }),
    route: (c) => {
      if (c.path !== "/lumbet/rpc") return null;
      const cmd = JSON.parse(openDEK(dek, Buffer.from(JSON.parse(c.body).blob, "base64")).toString());
      commands.push(cmd);
      const answer =
        cmd.type === "open"
          ? { ok: true, thread: { ok: true, subject: "Deals", messages: [] }, info: { ok: true, groupId: 1, sender: { email: "deals@spammy.example", decision: "allow" } } }
          : cmd.type === "sender"
            ? { ok: true, prior: "allow" }
            : { ok: true };
      return { status: 200, body: { blob: sealDEK(dek, JSON.stringify(answer)).toString("base64") } };
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  await page.locator('.row[data-id="b1"] .subject').click();
  await page.waitForSelector(".reader .sender-card");
  assert.deepEqual(await page.$$eval(".sender-card button", (bs) => bs.map((b) => b.textContent)), ["Make VIP", "Move sender to Feed", "Block sender"]);
  await page.locator('.sender-card button.danger').click();
  await page.waitForSelector(".dialog");
  assert.equal(await page.$eval(".dialog h2", (e) => e.textContent), "Block Spammy Co?");
  await page.locator(".dialog button.danger").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Spammy Co is blocked");
  assert.equal(await page.$(".reader"), null);
  assert.equal(await page.$('.row[data-id="b1"]'), null);
  await page.locator(".toast button.undo").click();
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Undone");
  assert.ok(await page.$('.row[data-id="b1"]'));
  assert.deepEqual(commands.filter((c) => c.type === "sender").map((c) => `${c.emailId} ${c.decision}`), ["b1 block", "b1 allow"]);
  assert.deepEqual(errors, []);
});

test("unpairing with the hub off wipes the phone, says the server still lists it, and keeps the device id", { skip }, async () => {
  const phone = await pairedPhone({ glance: () => glanceOf([{ id: "u1", sender: "Ann", subject: "Hi", ts: 1 }]), waitFor: ".row" });
  cleanup.push(phone.close);
  const { page, hub, errors } = phone;
  const before = await rawRecords(page);
  assert.ok(before.accessToken && before.dek && before.snapshot);
  hub.down = true;
  await page.locator("button.menu").click();
  await page.locator(".menu button.danger").click();
  await page.waitForSelector(".dialog");
  await page.locator(".dialog button.danger").click();
  await page.waitForSelector(".pair");
  assert.equal(
    await page.$eval(".pair .notice", (e) => e.textContent),
    "Lumbet removed your mail, keys and settings from this phone. It could not reach your sync server, so the server still lists this phone.",
  );
  const after = await rawRecords(page);
  assert.equal(after.deviceId, before.deviceId);
  for (const k of ["accessToken", "refreshToken", "dek", "keypair", "snapshot", "e2ePin", "e2eConfig", "outbox", "wrapKey"]) assert.equal(after[k], undefined, k);
  assert.deepEqual(await rawRecords(page, "mail"), {});
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("kestiva.lumbet."))), []);
  assert.deepEqual(errors, []);
});

test("a hub from before conversations takes a read and a delete by its mail triage route, naming the account and the Message-ID", { skip }, async () => {
  const triaged = [];
  const phone = await pairedPhone({
    glance: () => ({ ...glanceOf([{ id: "o1", sender: "Ann", subject: "Old hub", ts: 1, read: false, cloud: true, account: "me@x.example", messageId: "<o1@x>" }]), v: 1 }),
    route: (c) => {
      if (c.path !== "/mail/triage") return null;
      triaged.push(JSON.parse(c.body));
      return { status: 200, body: { ok: true } };
    },
    beforeGoto: ({ page }) => page.evaluateOnNewDocument(() => (globalThis.__lumbetUndoMs = 300)),
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  await page.locator('.row[data-id="o1"] .subject').click();
  await page.waitForSelector(".reader");
  await until(() => triaged.length === 1, "the read at the hub");
  await tapFirst(page, ".reader .bar button.delete");
  await until(() => triaged.length === 2, "the delete at the hub");
  assert.deepEqual(triaged, [
    { account: "me@x.example", kind: "flag", flag: "read", value: true, rfcMessageId: "<o1@x>" },
    { account: "me@x.example", kind: "move", folderType: "trash", rfcMessageId: "<o1@x>" },
  ]);
  assert.deepEqual(errors, []);
});

test("unpairing with the hub there tells it that this phone leaves", { skip }, async () => {
  const phone = await pairedPhone({
    glance: () => glanceOf([{ id: "u1", sender: "Ann", subject: "Hi", ts: 1 }]),
    route: (c) => (c.path === "/devices/leave" ? { status: 200, body: { ok: true } } : null),
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, hub, errors } = phone;
  await page.locator("button.menu").click();
  await page.locator(".menu button.danger").click();
  await page.waitForSelector(".dialog");
  await page.locator(".dialog button.danger").click();
  await page.waitForSelector(".pair");
  assert.deepEqual(
    hub.calls.filter((c) => c.path === "/devices/leave").map((c) => [c.method, c.body]),
    [["POST", "{}"]],
  );
  assert.deepEqual(errors, []);
});

test("the reader's Command centre: Remind me once the mail info came; No reply needed on a mail tagged Needs reply, put back on a refusal", { skip }, async () => {
  const dek = new Uint8Array(32).fill(13);
  const items = [{ id: "q1", sender: "Ann", subject: "Lunch?", ts: 1, read: true, threadId: "t-q1" }];
  const needsYou = [{ emailId: "q1", threadId: "t-q1", group: "reply", sender: "Ann", subject: "Lunch?", text: "?", ts: 1 }];
  let letInfo;
  const info = new Promise((r) => (letInfo = r));
  let refusals = 1;
  const commands = [];
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf(items, { aiEnabled: false, needsYou }), caps: ["dismissask"] }),
    route: commandRoute(
      dek,
      async (c) => {
        if (c.type === "mail_info") return info;
        if (c.type === "dismiss_ask" && refusals-- > 0) return { ok: false, error: "Not now." };
        return null;
      },
      commands,
    ),
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;
  const tagged = () => page.$eval('.row[data-id="q1"] .subject', (e) => e.querySelector(".tag")?.textContent ?? "");
  assert.equal(await tagged(), "Needs reply");
  await page.locator('.row[data-id="q1"] .subject span:last-of-type').click();
  await page.waitForSelector(".reader .more-actions .dismiss-ask");
  assert.equal(await page.$eval(".reader .more-actions .remind", (e) => e.hidden), true, "not before the mail info");
  letInfo({ ok: true, sender: { email: "ann@x.example" } });
  await page.waitForFunction(() => document.querySelector(".reader .more-actions .remind")?.hidden === false);

  // Refused: the tag and the button come back with the hub's words.
  await readerAction(page, "dismiss-ask");
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Not now.");
  assert.equal(await page.$eval(".reader .more-actions .dismiss-ask", (e) => e.hidden), false);
  assert.equal(await tagged(), "Needs reply");
  await readerAction(page, "dismiss-ask");
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "No reply needed");
  assert.equal(await page.$eval(".reader .more-actions .dismiss-ask", (e) => e.hidden), true);
  assert.equal(await tagged(), "");
  assert.deepEqual(
    commands.filter((c) => c.type === "dismiss_ask").map((c) => `${c.emailId} ${c.askGroup}`),
    ["q1 reply", "q1 reply"],
  );
  assert.deepEqual(errors, []);
});
