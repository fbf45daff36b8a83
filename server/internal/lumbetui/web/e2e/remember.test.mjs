// "Remember this" and the to-do suggestion card in the reader, in
// Chromium: what each placement sends and says, the to-do in the tray at
// once and its Undo, the offer asked for when the mail info had none, and
// the card's one-tap add and its dismissal with and without the synced kind.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, pairedPhone, readerAction, tapFirst, toastIs, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const acct = "me@x.example";
const mail = { id: "m1", sender: "Ann", senderEmail: "ann@x.example", subject: "The report", snippet: "", ts: 1000, read: true, cloud: true, account: acct, messageId: "<m1@x>" };
const offer = (extra = {}) => ({ emailId: "m1", groupId: 1, title: "Send the <b>report</b>", dueDate: "2031-01-17", dueLabel: "Fri, Jan 17, 2031", dueText: "by Friday", alreadyAdded: false, taskId: 0, dismissed: false, source: "rules", ...extra });

// info: the mail info's to-do offer (none: left out); answer(cmd): the hub's other answers.
async function phone({ caps = ["emailtask", "tasks", "tasksuggest"], taskSuggest, answer = () => null }) {
  const dek = new Uint8Array(32).fill(77);
  const log = [];
  let nextTask = 40;
  const p = await pairedPhone({
    dek,
    glance: () => ({ v: 3, caps, generatedAt: 1, groups: [{ id: 1, name: "Personal", accounts: [{ id: 1, email: acct, cloud: true }], tabs: [{ id: "imbox", name: "Imbox", items: [mail], total: 1 }], tasks: [] }] }),
    route: (c) =>
      c.path === "/mail/body"
        ? { status: 200, body: { bodyPlain: "the mail" } }
        : commandRoute(
            dek,
            (cmd) => {
              if (cmd.type === "mail_info") return { ok: true, groupId: 1, sender: { email: "ann@x.example" }, ...(taskSuggest ? { taskSuggest } : {}) };
              const own = answer(cmd);
              if (own !== null) return own;
              // The task's week is left out so the tray shows it whatever day the test runs.
              if (cmd.type === "task_add") return { ok: true, task: { id: ++nextTask, text: cmd.text || "The report", source: "", state: "open", emailId: cmd.emailId } };
              return null;
            },
            log,
          )(c),
    waitFor: ".row",
  });
  let closed = false;
  const done = async () => {
    if (!closed) await p.close();
    closed = true;
  };
  cleanup.push(done);
  const { page } = p;
  const open = async () => {
    await page.locator('.row[data-id="m1"] .subject').click();
    await page.waitForSelector(".reader");
    await until(() => log.some((c) => c.type === "mail_info"), "the mail info");
  };
  const close = async () => {
    await page.locator(".reader .back").click();
    await page.waitForFunction(() => !document.querySelector(".reader"));
  };
  const sent = (type) => log.filter((c) => c.type === type);
  return { ...p, log, sent, open, close, done };
}
const zoneOf = (page) => page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone || "");

test("Remember this: each placement sends its day and says where it went; a day must be picked; the to-do is in the tray at once and Undo takes it off", { skip }, async () => {
  let refuse = false;
  const { page, sent, open, close, errors } = await phone({ taskSuggest: offer(), answer: (c) => (c.type === "task_add" && refuse ? { ok: false, error: "Kestiva cannot find this message." } : null) });
  const zone = await zoneOf(page);
  await open();
  await page.waitForFunction(() => document.querySelector(".reader button.remember")?.textContent === "Remember this");
  const cases = [
    { pick: "this_week", cmd: { placement: "this_week" }, toast: "Added to this week’s to-do list" },
    { pick: "next_week", title: "  Read   it ", cmd: { text: "Read it", placement: "next_week" }, toast: "Added to next week’s to-do list" },
    { pick: "due_date", cmd: { placement: "due_date", date: "2031-01-17" }, toast: "Added to your to-do list, due Fri, Jan 17, 2031" },
    { pick: "date", day: "2031-03-04", cmd: { placement: "date", date: "2031-03-04" }, toast: "Added to your to-do list, due Tue, Mar 4, 2031" },
  ];
  for (const c of cases) {
    await readerAction(page, "remember");
    await page.waitForSelector(".dialog.remember");
    assert.equal(await page.$eval('.dialog.remember [name="todo-title"]', (e) => e.value), "Send the <b>report</b>", "the hub's title, as text");
    if (c.title !== undefined) await page.$eval('.dialog.remember [name="todo-title"]', (e, v) => (e.value = v), c.title);
    if (c.day) await page.$eval('.dialog.remember input[type="date"]', (e, v) => ((e.value = v), e.dispatchEvent(new Event("input"))), c.day);
    await tapFirst(page, `.dialog.remember input[name="placement"][value="${c.pick}"]`);
    const before = sent("task_add").length;
    await page.locator('.dialog.remember button.primary').click();
    await toastIs(page, c.toast);
    const label = await page.$eval(".reader button.remember", (e) => `${e.textContent}:${e.disabled}`);
    // Undo: dismissed on the hub, and the button offers it again.
    await page.locator(".toast button.undo").click();
    assert.equal(label, "On your to-do list:true");
    assert.equal(await page.$(".dialog.remember"), null);
    assert.deepEqual(sent("task_add").slice(before), [{ type: "task_add", emailId: "m1", text: "Send the <b>report</b>", groupId: 1, timeZone: zone, ...c.cmd }], c.pick);
    await toastIs(page, "The to-do is off your list");
    assert.deepEqual(sent("task_state").at(-1), { type: "task_state", groupId: 1, taskId: 40 + sent("task_add").length, state: "dismissed" });
    assert.equal(await page.$eval(".reader button.remember", (e) => `${e.textContent}:${e.disabled}`), "Remember this:false");
  }

  // A picked day is needed, and nothing is sent without one.
  await readerAction(page, "remember");
  await tapFirst(page, '.dialog.remember input[name="placement"][value="date"]');
  await page.locator('.dialog.remember button.primary').click();
  await page.waitForFunction(() => document.querySelector(".dialog.remember .remember-error")?.textContent === "Pick a date first.");
  assert.equal(sent("task_add").length, cases.length);
  // A refusal keeps the sheet open with the hub's words.
  refuse = true;
  await tapFirst(page, '.dialog.remember input[name="placement"][value="this_week"]');
  await page.locator('.dialog.remember button.primary').click();
  await page.waitForFunction(() => document.querySelector(".toast.error span")?.textContent === "Kestiva cannot find this message.");
  assert.ok(await page.$(".dialog.remember"));
  assert.equal(await page.$eval(".reader button.remember", (e) => e.textContent), "Remember this");
  refuse = false;
  await page.locator('.dialog.remember button.primary').click();
  await toastIs(page, "Added to this week’s to-do list");

  // The kept to-do is in the calendar's tray at once.
  await close();
  await page.locator("footer .calendar-tab").click();
  await page.locator(".tasks-open").click();
  await page.waitForSelector(".tray .task");
  assert.deepEqual(await page.$$eval(".tray .task .text", (els) => els.map((e) => e.textContent)), ["Send the <b>report</b>"], "the undone ones are off the tray");
  assert.deepEqual(errors, []);
});

test("Remember this without an offer in the mail info asks for one and fills the sheet with it", { skip }, async () => {
  const { page, sent, open, errors } = await phone({ answer: (c) => (c.type === "task_suggest" ? { ok: true, suggestion: offer({ title: "Pay the invoice" }) } : null) });
  const zone = await zoneOf(page);
  await open();
  await readerAction(page, "remember");
  await page.waitForFunction(() => document.querySelector('.dialog.remember [name="todo-title"]')?.value === "Pay the invoice");
  assert.deepEqual(sent("task_suggest"), [{ type: "task_suggest", emailId: "m1", timeZone: zone }]);
  assert.equal(await page.$eval('.dialog.remember [data-placement="due_date"]', (e) => e.textContent), "Due Fri, Jan 17, 2031");
  await tapFirst(page, '.dialog.remember input[name="placement"][value="due_date"]');
  await page.locator('.dialog.remember button.primary').click();
  await toastIs(page, "Added to your to-do list, due Fri, Jan 17, 2031");
  assert.deepEqual(sent("task_add").map((c) => [c.text, c.placement, c.date]), [["Pay the invoice", "due_date", "2031-01-17"]]);
  assert.deepEqual(errors, []);
});

test("the suggestion card: shown only for an open offer with a real due day; one tap adds it; ✕ hides it on every device, for this visit without the synced kind, and comes back on a failure", { skip }, async () => {
  // Which offers show a card.
  for (const c of [
    { offer: offer({ dueDate: "2031-02-30" }), shows: false },
    { offer: offer({ alreadyAdded: true, taskId: 3 }), shows: false, label: "On your to-do list" },
    { offer: offer({ dismissed: true }), shows: false },
    { offer: offer(), shows: true },
  ]) {
    const { page, open, errors, done } = await phone({ taskSuggest: c.offer });
    await open();
    await page.waitForFunction((l) => document.querySelector(".reader button.remember")?.textContent === l, {}, c.label || "Remember this");
    assert.equal(Boolean(await page.$(".reader .todo-suggest")), c.shows, JSON.stringify(c.offer));
    if (c.shows) assert.equal(await page.$eval(".reader .todo-suggest .text", (e) => e.textContent), "Send the <b>report</b>");
    assert.deepEqual(errors, []);
    await done();
  }

  // One tap on the card adds it with its due day.
  {
    const { page, sent, open, errors, done } = await phone({ taskSuggest: offer() });
    await open();
    await page.locator(".reader .todo-suggest .todo-due").click();
    await toastIs(page, "Added to your to-do list, due Fri, Jan 17, 2031");
    assert.deepEqual(sent("task_add").map((c) => [c.text, c.placement, c.date]), [["Send the <b>report</b>", "due_date", "2031-01-17"]]);
    assert.equal(await page.$(".reader .todo-suggest"), null);
    assert.equal(await page.$eval(".reader button.remember", (e) => e.textContent), "On your to-do list");
    assert.deepEqual(errors, []);
    await done();
  }

  // ✕ with the synced dismissal: refused first (the card comes back), then kept.
  {
    let fail = true;
    const { page, sent, open, close, errors, done } = await phone({
      taskSuggest: offer(),
      answer: (c) => (c.type === "task_suggest_dismiss" ? (fail ? ((fail = false), { ok: false, error: "Kestiva cannot hide the suggestion now." }) : { ok: true, suggestion: offer({ dismissed: true }) }) : null),
    });
    const zone = await zoneOf(page);
    await open();
    await page.locator(".reader .todo-suggest .todo-dismiss").click();
    await page.waitForFunction(() => document.querySelector(".toast.error span")?.textContent === "Kestiva cannot hide the suggestion now.");
    await page.waitForSelector(".reader .todo-suggest");
    await page.locator(".reader .todo-suggest .todo-dismiss").click();
    await until(() => sent("task_suggest_dismiss").length === 2, "the second dismissal");
    assert.equal(await page.$(".reader .todo-suggest"), null);
    assert.deepEqual(sent("task_suggest_dismiss")[1], { type: "task_suggest_dismiss", emailId: "m1", timeZone: zone });
    // The kept answer holds on the next visit.
    await close();
    await page.locator('.row[data-id="m1"] .subject').click();
    // The sender card is drawn from the same mail info, just before the to-do card would be.
    await page.waitForSelector(".reader .sender-card");
    assert.equal(await page.$(".reader .todo-suggest"), null);
    assert.deepEqual(errors, []);
    await done();
  }

  // ✕ on a hub without the synced kind: hidden for this visit, nothing sent, back on the next.
  {
    const { page, sent, open, close, errors } = await phone({ caps: ["emailtask"], taskSuggest: offer() });
    await open();
    await page.locator(".reader .todo-suggest .todo-dismiss").click();
    assert.equal(await page.$(".reader .todo-suggest"), null);
    await close();
    await page.locator('.row[data-id="m1"] .subject').click();
    await page.waitForSelector(".reader .todo-suggest");
    assert.equal(sent("task_suggest_dismiss").length, 0);
    assert.deepEqual(errors, []);
  }
});
