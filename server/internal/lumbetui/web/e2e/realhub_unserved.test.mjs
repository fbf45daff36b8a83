// The phone against the real kestiva-sync as the user's desktop removes the
// account from it: a delete, a Reply all and a new mail made on the phone
// just before, still in their Undo window there, reach the hub after it let
// the account go. The hub carries none of them out, so it refuses each in
// words before anything is queued, and the phone says why and gives back
// what the user had: the mail returns to the list, the drafts reopen.
// Nothing reaches the mail server. A delete made while the phone was
// offline and its page in the background reaches the hub only once it is
// back: the hub refuses it then, for good, and the phone says why at once,
// and the mail shows as the hub has it.
import assert from "node:assert/strict";
import { after, before, test } from "./harness.mjs";
import { virtualClock } from "./clock.mjs";
import { noteToasts, readerAction, toastIs, toasted } from "./rig.mjs";
import { hubSQL, openPlaced, phoneOnRealHub, plainMail, realHubSkip } from "./realhub.mjs";

const skip = realHubSkip;

const ACCOUNT = "me@example.com";
const PASSWORD = "secret";
const DEK = Buffer.alloc(32, 23);
const hourAgo = (n) => new Date(Date.now() - n * 3600_000);
const mail = [
  plainMail({ from: "Ann <ann@example.org>", to: ACCOUNT, subject: "Garden plans", messageId: "<garden@example.org>", text: "Shall we plant roses?", at: hourAgo(1) }),
  plainMail({ from: "Gus <gus@example.org>", to: ACCOUNT, subject: "Recipe", messageId: "<recipe@example.org>", text: "Two cups of flour, one egg.", at: hourAgo(2) }),
  plainMail({ from: "Ida <ida@example.org>", to: ACCOUNT, subject: "Book club", messageId: "<club@example.org>", text: "Next month: a long novel.", at: hourAgo(3) }),
];
const WORDS = "me@example.com was removed from this sync server on one of your devices, so the sync server no longer changes its mail";
// The phone's Undo window on the real hub (phoneOnRealHub).
const UNDO_MS = 300;

let servers;
let hub;
let user;
let phone;
let placed;
let close;
before(async () => {
  if (skip) return;
  ({ servers, hub, user, phone, placed, close } = await phoneOnRealHub({
    account: ACCOUNT,
    password: PASSWORD,
    dek: DEK,
    messages: mail,
    subjects: ["Garden plans", "Recipe", "Book club"],
    page: (page) => virtualClock(page),
  }));
});
after(() => close?.());

const advance = (ms) => phone.page.evaluate((ms) => globalThis.__testClock.advance(ms), ms);
// Fills the open composer's fields that are given and taps Send.
async function fillAndSend({ to, subject, text }) {
  const { page } = phone;
  await page.waitForSelector(".compose");
  const set = (sel, v) => page.$eval(sel, (e, v) => (e.value = v), v);
  if (to !== undefined) await set('.compose input[name="to"]', to);
  if (subject !== undefined) await set('.compose input[name="subject"]', subject);
  await page.$eval(".compose textarea", (e, v) => (e.value = v + e.value), text);
  await page.locator(".compose button.send").click();
  await page.waitForFunction(() => !document.querySelector(".compose"));
}
// The reopened draft: its text and subject, then put away.
async function draftBack() {
  const { page } = phone;
  await page.waitForSelector(".compose");
  const draft = await page.evaluate(() => ({
    text: document.querySelector(".compose textarea")?.value || "",
    subject: document.querySelector('.compose input[name="subject"]')?.value || "",
  }));
  await page.locator(".compose button.back").click();
  await page.waitForFunction(() => !document.querySelector(".compose"));
  return draft;
}

test("a delete, a Reply all and a new mail the hub no longer makes are refused in words: the mail comes back, the drafts reopen", { skip }, async () => {
  const { page, errors } = phone;
  const recipe = placed.get("Recipe").id;
  await openPlaced(page, placed, "Recipe");
  await readerAction(page, "reply-all");
  await page.waitForSelector(".compose");
  // From here the phone's timers wait for the test: each action waits out
  // its Undo window until the account has left the hub.
  await page.evaluate(() => globalThis.__testClock.freeze());
  await fillAndSend({ text: "Thanks, I will try it." });
  await advance(100);
  await page.locator(".reader button.delete").click();
  await page.waitForFunction((r) => !document.querySelector(r), {}, `.row[data-id="${recipe}"]`);
  if (await page.$(".reader")) await page.locator(".reader .back").click();
  await advance(100);
  await page.locator("button.create").click();
  await fillAndSend({ to: "zoe@example.net", subject: "Picnic on Sunday", text: "Bring a blanket." });

  // The desktop removes the account from the sync server.
  const res = await fetch(`${hub.url}/standin/credential?account=${encodeURIComponent(ACCOUNT)}`, {
    method: "DELETE",
    headers: { Authorization: "Bearer " + hub.token },
    signal: AbortSignal.timeout(60_000),
  });
  assert.equal(res.status, 204);

  // The Reply all (through the hub's executor) comes back with the words.
  await advance(UNDO_MS - 200);
  await toastIs(page, WORDS, { error: true });
  assert.ok((await draftBack()).text.includes("Thanks, I will try it."));
  // So does the delete, and the mail is listed again.
  await advance(100);
  await toastIs(page, WORDS, { error: true });
  await page.waitForSelector(`.row[data-id="${recipe}"]`);
  // And the new mail (through the hub's send route).
  await advance(100);
  await toastIs(page, WORDS, { error: true });
  const draft = await draftBack();
  assert.equal(draft.subject, "Picnic on Sunday");
  assert.ok(draft.text.includes("Bring a blanket."));
  await page.evaluate(() => globalThis.__testClock.resume());

  // The hub queued nothing for the mail server but the read mark of the
  // opening, made while it still served the account.
  assert.deepEqual(hubSQL(hub, user, "SELECT kind FROM operations WHERE kind <> 'set_flag'"), []);
  assert.deepEqual(hubSQL(hub, user, "SELECT folder_name FROM emails WHERE message_id LIKE '%recipe@example.org%'"), [{ folder_name: "INBOX" }]);
  assert.deepEqual(servers.received, []);
  assert.deepEqual(errors, []);
});

test("a delete made offline in the background for the account the hub let go is given up in words once the phone is back", { skip }, async () => {
  const { page, errors } = phone;
  const club = placed.get("Book club").id;
  if (await page.$(".reader")) await page.locator(".reader .back").click();
  await page.waitForFunction(() => !document.querySelector(".reader"));
  await page.setOfflineMode(true);
  // Swiped away, and the phone goes to the background within its Undo
  // window: the delete goes to the outbox, which waits for the connection.
  const box = await (await page.$(`.list .row[data-id="${club}"] .subject`)).boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.touchscreen.touchStart(x, y);
  await page.touchscreen.touchMove(x - 70, y);
  await page.touchscreen.touchMove(x - 140, y);
  await page.touchscreen.touchEnd();
  await page.waitForFunction((r) => !document.querySelector(r), {}, `.row[data-id="${club}"]`);
  const show = (v) =>
    page.evaluate((v) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => v });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => v === "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    }, v);
  // Back: the phone sends its outbox at once, the hub refuses the delete in
  // words, and that answer is final: the phone gives the delete up on that
  // first flush and says why, with the hub's words, while its clock stands
  // still (no later look at the hub is needed). (The toast is noted as it
  // shows.)
  const words = `Kestiva could not move “Book club” to Trash: ${WORDS}.`;
  await noteToasts(page);
  await show("hidden");
  await page.setOfflineMode(false);
  await show("visible");
  await page.evaluate(() => globalThis.__testClock.freeze());
  assert.ok(await toasted(page, words, 30_000), "the phone did not say why the delete came back on its first flush");
  await page.evaluate(() => globalThis.__testClock.resume());
  // Nothing on the phone hides the mail any more: it shows as the hub has it.
  assert.equal(await page.evaluate((id) => JSON.parse(localStorage.getItem("kestiva.lumbet.overrides") || "{}")[id], club), undefined);
  assert.deepEqual(hubSQL(hub, user, "SELECT folder_name FROM emails WHERE message_id LIKE '%club@example.org%'"), [{ folder_name: "INBOX" }]);
  assert.deepEqual(errors, []);
});
