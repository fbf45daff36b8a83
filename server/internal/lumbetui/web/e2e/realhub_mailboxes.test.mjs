// More › Mailboxes and the search sheet's people against the real
// kestiva-sync, in Chromium: the hub syncs the user's Dovecot (Sent,
// Archive and a folder of the user's own hold mail) and the phone lists the
// mailboxes with their counts, the own folder after them, opens each of
// them, and names the people the user wrote to by their names.
import assert from "node:assert/strict";
import { after, before, test } from "./harness.mjs";
import { launch, tempProfile } from "./browser.mjs";
import { until } from "./rig.mjs";
import { enrolledHub, realHubSkip } from "./realhub.mjs";

const skip = realHubSkip;

const ACCOUNT = "me@example.com";
const DEK = Buffer.alloc(32, 17);
const hourAgo = (n) => new Date(Date.now() - n * 3600_000);
const message = ({ from, to = ACCOUNT, subject, id, hours, mailbox }) => {
  const at = hourAgo(hours);
  return {
    mailbox,
    at: at.toISOString().replace(/\.\d+Z$/, "Z"),
    raw: [`From: ${from}`, `To: ${to}`, `Subject: ${subject}`, `Date: ${at.toUTCString().replace("GMT", "+0000")}`, `Message-ID: <${id}@example.org>`, "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8", "", "Hello.", ""].join("\r\n"),
  };
};
const mail = [
  message({ from: "Ann <ann@example.org>", subject: "Lunch", id: "lunch", hours: 1 }),
  message({ from: ACCOUNT, to: '"Ann Lee" <Ann.Lee@Example.org>, Bob Stone <bob@example.org>', subject: "Budget", id: "budget", hours: 2, mailbox: "Sent" }),
  message({ from: "Cat <cat@example.org>", subject: "Old news", id: "old1", hours: 30, mailbox: "Archive" }),
  message({ from: "Cat <cat@example.org>", subject: "Older news", id: "old2", hours: 40, mailbox: "Archive" }),
  message({ from: "Dan <dan@example.org>", subject: "Plan A", id: "plan-a", hours: 3, mailbox: "Projects" }),
  message({ from: "Dan <dan@example.org>", subject: "Plan B", id: "plan-b", hours: 4, mailbox: "Projects" }),
];

let servers;
let hub;
let phone;
let profile;
before(async () => {
  if (skip) return;
  ({ servers, hub } = await enrolledHub({
    account: ACCOUNT,
    password: "secret",
    dek: DEK,
    messages: mail,
    ready: (glance) => glance.groups.some((g) => g.tabs.some((t) => t.items.some((r) => r.subject === "Lunch"))),
  }));
  profile = tempProfile();
  phone = await launch(profile.dir);
  await phone.page.goto(await hub.phoneLink());
  await phone.page.waitForSelector(".app");
});
after(async () => {
  await phone?.browser.close();
  profile?.remove();
  await hub?.close();
  await servers?.close();
});

// What More › Mailboxes lists: each entry's label and count.
async function mailboxes(page) {
  await page.locator("footer .more-open").click();
  await page.waitForSelector(".more-sheet .folder[data-folder]");
  const got = await page.$$eval(".more-sheet .folder[data-folder]", (els) => els.map((e) => [e.dataset.folder.replace(/\d+$/, "#"), e.querySelector(".label").textContent, e.querySelector(".n")?.textContent ?? ""]));
  await page.locator(".more-sheet button::-p-text(Close)").click();
  return got;
}

test("Mailboxes counts Sent and Archive, lists the account's own folder after them, and opens each", { skip }, async () => {
  const { page, errors } = phone;
  // The hub's first pass may still be on the other folders: the sheet is
  // read again (its answer is kept 60 s) until all of them are in.
  const want = [
    ["sent", "Sent", "1"],
    ["archive", "Archive", "2"],
    ["done", "Done", ""],
    ["snoozed", "Reminders", ""],
    ["blocked", "Blocked", ""],
    ["spam", "Spam", ""],
    ["trash", "Trash", ""],
    ["drafts", "Drafts", ""],
    ["folder:#", "Projects", "2"],
  ];
  let got = [];
  await until(async () => {
    await page.evaluate(async () => {
      (await import("./core.js?v=200")).screen.folders = null;
    });
    got = await mailboxes(page);
    return JSON.stringify(got) === JSON.stringify(want);
  }, () => "the mailboxes with their counts, " + JSON.stringify(got));

  for (const [key, title, subjects] of [
    ["sent", "Sent", ["Budget"]],
    ["archive", "Archive", ["Old news", "Older news"]],
    ["folder:", "Projects", ["Plan A", "Plan B"]],
  ]) {
    await page.locator("footer .more-open").click();
    await page.locator(`.more-sheet .folder[data-folder^="${key}"]`).click();
    await page.waitForSelector(".page .row");
    assert.equal(await page.$eval(".page .title", (e) => e.textContent), title);
    assert.deepEqual((await page.$$eval(".page .row .subject", (els) => els.map((e) => e.textContent))).sort(), subjects);
    await page.locator(".page .back").click();
  }
  assert.deepEqual(errors, []);
});

test("the search sheet's people are named, the ones the user wrote to included, never by a raw address", { skip }, async () => {
  const { page, errors } = phone;
  await page.locator("footer .search-open").click();
  await page.waitForSelector(".search .contact");
  const people = await page.$$eval(".search .contact", (els) => els.map((e) => e.textContent));
  assert.ok(people.includes("Ann Lee") && people.includes("Bob Stone"), JSON.stringify(people));
  assert.ok(!people.some((p) => /[<>"@]/.test(p)), JSON.stringify(people));
  await page.locator(".search .back").click();
  assert.deepEqual(errors, []);
});
