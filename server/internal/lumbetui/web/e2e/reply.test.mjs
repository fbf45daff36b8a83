// Replies, forwards, signatures, notes and Set aside from the reader, in
// Chromium: which route each send takes and what it carries.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, pairedPhone, readerAction, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const acct = "me@x.example";
const mail = {
  id: "r1", sender: "Ann", senderEmail: "ann@x.example", subject: "Plans", snippet: "see you", ts: 1000, read: true, cloud: true, account: acct, messageId: "<r1@x>",
  to: [acct, "bob@x.example"], cc: ["cat@x.example"], attachments: [{ filename: "map.pdf", mimeType: "application/pdf", part: "2", size: 10 }],
};

async function phone({ caps = [], answer = () => null }) {
  const dek = new Uint8Array(32).fill(71);
  const log = [];
  const sends = [];
  const commands = commandRoute(dek, answer, log);
  const p = await pairedPhone({
    dek,
    glance: () => ({ v: 3, caps, generatedAt: 1, groups: [{ id: 1, name: "Personal", accounts: [{ id: 1, email: acct, cloud: true, signature: "Best, Me", signatureOnReply: true }], tabs: [{ id: "imbox", name: "Imbox", items: [mail, { ...mail, id: "r2", attachments: undefined, messageId: "<r2@x>" }], total: 2 }] }] }),
    route: (c) => {
      if (c.path === "/mail/body") return { status: 200, body: { bodyPlain: "the original text" } };
      if (c.path === "/mail/send") {
        sends.push(JSON.parse(c.body));
        return { status: 200, body: { status: "queued" } };
      }
      return commands(c);
    },
    beforeGoto: ({ page }) => page.evaluateOnNewDocument(() => ((globalThis.__lumbetUndoMs = 50), (globalThis.__lumbetNoteMs = 50))),
    waitFor: ".row",
  });
  cleanup.push(p.close);
  return { ...p, log, sends };
}
const open = async (page, id) => {
  await page.locator(`.row[data-id="${id}"] .subject`).click();
  await page.waitForSelector(".reader");
  await page.waitForFunction(() => document.querySelector(".reader .plain")?.textContent === "the original text");
};
const set = (page, name, value) => page.$eval(`.compose [name="${name}"]`, (e, v) => (e.value = v), value);
const queued = (page) => page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Queued — sending…");

test("forwards: a Cc or the original's attachments take the command way carrying them; a plain one goes direct", { skip }, async () => {
  const { page, log, sends, errors } = await phone({ answer: (c) => (c.type === "forward" ? { ok: true, status: "queued" } : null) });
  await open(page, "r1");
  await page.locator(".reader .forward").click();
  await page.waitForSelector(".compose .forward-preview");
  assert.equal(await page.$eval(".forward-preview .quiet", (e) => e.textContent.split(" · ")[0]), "From: Ann <ann@x.example>");
  assert.equal(await page.$eval(".forward-preview .plain", (e) => e.textContent), "the original text");
  assert.equal(await page.$eval(".compose .answer-subject .subject", (e) => e.textContent), "Fwd: Plans");
  assert.equal(await page.$('.compose [name="subject"]'), null, "a forward's subject is not the user's to change");
  await set(page, "to", "dan@x.example");
  await set(page, "cc", "eve@x.example");
  await page.locator(".compose .send").click();
  await queued(page);
  const fwd = log.find((c) => c.type === "forward");
  assert.deepEqual([fwd.emailId, fwd.to, fwd.cc, fwd.attachments], ["r1", ["dan@x.example"], ["eve@x.example"], [{ sourceEmailId: "r1", partNum: "2", filename: "map.pdf" }]]);
  assert.match(fwd.body, /\n\n-- \nBest, Me$/, "the reply signature rides on a forward");
  assert.match(fwd.messageId, /^\d+\.[0-9a-f]{24}\.kestiva@x\.example$/);

  await page.locator(".reader .back").click().catch(() => {});
  await open(page, "r2");
  await page.locator(".reader .forward").click();
  await set(page, "to", "dan@x.example");
  await page.locator(".compose .send").click();
  await until(() => sends.length === 1, "the direct forward");
  assert.deepEqual([sends[0].kind, sends[0].account, sends[0].sourceMessageId, sends[0].to], ["forward", acct, "<r2@x>", ["dan@x.example"]]);
  assert.deepEqual(errors, []);
});

test("replies: a body of only the signature is refused; an untouched reply goes direct; an edited Cc goes the command way with both lists; reply all leaves out the user", { skip }, async () => {
  const { page, log, sends, errors } = await phone({ answer: (c) => (c.type === "reply" || c.type === "reply-all" ? { ok: true, status: "queued" } : null) });
  await open(page, "r1");
  await page.locator(".reader .reply").click();
  await page.waitForSelector(".compose");
  assert.equal(await page.$eval('.compose [name="body"]', (e) => e.value), "\n\n-- \nBest, Me");
  await page.locator(".compose .send").click();
  await page.waitForFunction(() => document.querySelector(".compose-error")?.textContent === "Write a message");
  await page.$eval('.compose [name="body"]', (e) => (e.value = "Sounds good\n\n-- \nBest, Me"));
  await page.locator(".compose .send").click();
  await until(() => sends.length === 1, "the direct reply");
  assert.deepEqual([sends[0].kind, sends[0].sourceMessageId, sends[0].body], ["reply", "<r1@x>", "Sounds good\n\n-- \nBest, Me"]);

  await page.locator(".reader .reply").click();
  await set(page, "body", "With Cat");
  await set(page, "cc", "cat@x.example");
  await page.locator(".compose .send").click();
  await until(() => log.some((c) => c.type === "reply"), "the edited reply");
  const edited = log.find((c) => c.type === "reply");
  assert.deepEqual([edited.to, edited.cc], [["ann@x.example"], ["cat@x.example"]]);

  await page.locator(".reader .reply-all").click();
  assert.equal(await page.$eval('.compose [name="cc"]', (e) => e.value), "bob@x.example, cat@x.example", "never the user's own address");
  await set(page, "body", "All of you");
  await page.locator(".compose .send").click();
  await until(() => log.some((c) => c.type === "reply-all"), "reply all");
  assert.equal(sends.length, 1, "only the untouched reply went direct");
  assert.deepEqual(errors, []);
});

test("reply all tapped before the conversation came opens with the conversation's people, not the bare name of a row that has none", { skip }, async () => {
  const dek = new Uint8Array(32).fill(72);
  let release;
  const held = new Promise((r) => (release = r));
  const message = { id: "a1", sender: "Ann", senderEmail: "ann@x.example", to: [acct, "bob@x.example"], cc: ["cat@x.example"], subject: "Plans", snippet: "see you", ts: 1000, read: false, threadId: "t-a1", messageId: "<a1@x>", account: acct, cloud: true };
  const p = await pairedPhone({
    dek,
    // With AI off, a conversation that needs a reply leads the first tab
    // from the asks, which name only its sender and subject.
    glance: () => ({ v: 3, caps: [], generatedAt: 1, groups: [{ id: 1, name: "Personal", aiEnabled: false, accounts: [{ id: 1, email: acct, cloud: true }], needsYou: [{ emailId: "a1", threadId: "t-a1", group: "reply", sender: "Ann", subject: "Plans", text: "Plans", ts: 1000, unread: true }], tabs: [{ id: "imbox", name: "Imbox", items: [], total: 0 }] }] }),
    route: (c) => {
      if (c.path === "/mail/body") return { status: 200, body: { bodyPlain: "the original text" } };
      return commandRoute(dek, async (cmd) => {
        if (cmd.type !== "thread") return null;
        await held;
        return { ok: true, messages: [message] };
      })(c);
    },
    waitFor: ".row",
  });
  cleanup.push(p.close);
  const { page, errors } = p;
  await page.locator('.row[data-id="a1"] .subject').click();
  await page.waitForSelector(".reader .bar .reply-all");
  await page.locator(".reader .bar .reply-all").click();
  // The conversation comes a moment after the tap.
  setTimeout(release, 300);
  await page.waitForSelector(".compose");
  assert.deepEqual(
    await page.evaluate(() => [document.querySelector('.compose [name="to"]').value, document.querySelector('.compose [name="cc"]').value]),
    ["ann@x.example", "bob@x.example, cat@x.example"],
  );
  assert.deepEqual(errors, []);
});

test("a note saves after typing, marks the row, refuses 4001 characters; Set aside flips and comes back on a refusal, and its page lists the hub's pile", { skip }, async () => {
  let refuse = true;
  const { page, log, errors } = await phone({
    caps: ["notes", "setaside"],
    answer: (c) => {
      if (c.type === "note_set") return { ok: true, note: c.note };
      if (c.type === "set_aside") return refuse ? { ok: false, error: "Set aside is full." } : { ok: true, setAsideCount: 1, setAsideAt: 5 };
      if (c.type === "set_aside_list") return { ok: true, items: [{ id: "r1", sender: "Ann", subject: "Plans", ts: 1, setAsideAt: 5 }] };
      return null;
    },
  });
  await open(page, "r1");
  await readerAction(page, "note");
  await page.waitForSelector(".note-editor textarea");
  await page.$eval(".note-editor textarea", (e) => ((e.value = "x".repeat(4001)), e.dispatchEvent(new Event("input"))));
  await page.waitForFunction(() => document.querySelector(".note-status")?.textContent === "This note is too long.");
  await page.$eval(".note-editor textarea", (e) => ((e.value = "  call Ann back  "), e.dispatchEvent(new Event("input"))));
  await page.waitForFunction(() => document.querySelector(".note-status")?.textContent === "Saved");
  assert.deepEqual(log.filter((c) => c.type === "note_set").map((c) => c.note), ["call Ann back"], "only the trimmed text, once");
  assert.ok(await page.$('.list .row[data-id="r1"] .note-mark'));
  assert.equal(await page.$eval(".reader button.note", (e) => e.textContent), "Edit note");

  await readerAction(page, "set-aside");
  await page.waitForFunction(() => document.querySelector(".toast.error span")?.textContent === "Set aside is full.");
  assert.equal(await page.$eval(".reader button.set-aside", (e) => e.textContent), "Set aside");
  refuse = false;
  await readerAction(page, "set-aside");
  await page.waitForFunction(() => document.querySelector(".toast span")?.textContent === "Set aside");
  assert.equal(await page.$eval(".reader button.set-aside", (e) => e.textContent), "Remove from Set aside");
  assert.deepEqual(log.filter((c) => c.type === "set_aside").map((c) => [c.emailId, c.on]), [["r1", true], ["r1", true]]);

  await page.locator(".reader .back").click();
  await page.locator(".more-open").click();
  await page.locator(".more-sheet button.set-aside").click();
  await page.waitForSelector('.page .rows .row[data-id="r1"]');
  assert.equal(await page.$eval(".page .title", (e) => e.textContent), "Set aside");
  assert.deepEqual(log.filter((c) => c.type === "set_aside_list"), [{ type: "set_aside_list", groupId: 1 }]);
  assert.deepEqual(errors, []);
});
