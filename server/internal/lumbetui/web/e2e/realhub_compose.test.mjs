// The phone's full composer against the real kestiva-sync, in Chromium:
// New, Reply, Reply all and Forward each reach the user's SMTP server
// exactly once, with the recipients the composer showed, whichever of the
// hub's two roads (its send route or a command) the phone takes. A new
// mail whose answer is lost on the way back goes again from the draft that
// came back, under the same Message-ID: the hub answers "duplicate", the
// phone says "Already sent", and the SMTP server still has one copy.
import assert from "node:assert/strict";
import { after, before, test } from "./harness.mjs";
import { readerAction, toastIs, until } from "./rig.mjs";
import { hubSQL, openPlaced, phoneOnRealHub, plainMail, realHubSkip } from "./realhub.mjs";

const skip = realHubSkip;

const ACCOUNT = "me@example.com";
const PASSWORD = "secret";
const DEK = Buffer.alloc(32, 17);
const hourAgo = (n) => new Date(Date.now() - n * 3600_000);
const message = ({ to = ACCOUNT, ...m }) => plainMail({ to, ...m });
const mail = [
  message({ from: "Ann <ann@example.org>", subject: "Garden plans", messageId: "<garden@example.org>", text: "Shall we plant roses?", at: hourAgo(1) }),
  message({ from: "Cat <cat@example.org>", to: `${ACCOUNT}, Dan <dan@example.org>`, cc: "Eve <eve@example.org>", subject: "Trip dates", messageId: "<trip@example.org>", text: "Which weekend suits?", at: hourAgo(2) }),
  message({ from: "Gus <gus@example.org>", subject: "Recipe", messageId: "<recipe@example.org>", text: "Two cups of flour, one egg.", at: hourAgo(3) }),
];
const SUBJECTS = ["Garden plans", "Trip dates", "Recipe"];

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
    subjects: SUBJECTS,
    // While set, each sealed request reaches the hub and its answer is lost
    // on the way back, as a dropped connection loses it.
    page: (page) =>
      page.evaluateOnNewDocument(() => {
        globalThis.__loseAnswers = false;
        const real = globalThis.fetch.bind(globalThis);
        globalThis.fetch = async (input, init) => {
          const sealed = String(input?.url ?? input).endsWith("/e2e/v1") && String(init?.method).toUpperCase() === "POST";
          const lose = sealed && globalThis.__loseAnswers;
          const res = await real(input, init);
          if (!lose) return res;
          await res.arrayBuffer().catch(() => null);
          throw new TypeError("Failed to fetch");
        };
      }),
  }));
});
after(() => close?.());

const openMail = (subject) => openPlaced(phone.page, placed, subject);

// Fills the open composer's fields that are given (each replacing what is
// there) and taps Send; the sheet closes at once.
async function fillAndSend({ to, cc, subject, text }) {
  const { page } = phone;
  await page.waitForSelector(".compose");
  const set = (sel, v) => page.$eval(sel, (e, v) => (e.value = v), v);
  if (to !== undefined) await set('.compose input[name="to"]', to);
  if (cc !== undefined) await set('.compose input[name="cc"]', cc);
  if (subject !== undefined) await set('.compose input[name="subject"]', subject);
  // The words go above the signature block the body may hold.
  if (text !== undefined) await page.$eval(".compose textarea", (e, v) => (e.value = v + e.value), text);
  await page.locator(".compose button.send").click();
  await page.waitForFunction(() => !document.querySelector(".compose"));
}

// The hub's sends that have not ended (waiting, or on their way).
const sendsOpen = () => hubSQL(hub, user, "SELECT COUNT(*) AS n FROM operations WHERE kind = 'send' AND state IN ('pending', 'inflight')")[0].n;

// The messages the SMTP server took that hold `text`.
const arrived = (text) => servers.received.filter((m) => m.data.includes(text));
// Waits for the one copy of `text` at the SMTP server; a second copy that
// comes while the hub's queue settles fails the test at its end.
async function oneArrives(text) {
  const [sent] = await until(() => (arrived(text).length ? arrived(text) : null), "the mail at the SMTP server: " + text);
  return sent;
}

test("New, Reply, Reply all and Forward from the composer each reach the mail server once, to the people shown", { skip }, async () => {
  const { page, errors } = phone;
  const cases = [
    {
      what: "new",
      open: async () => {
        if (await page.$(".reader")) await page.locator(".reader .back").click();
        await page.locator("button.create").click();
      },
      fill: { to: "Zoe <zoe@example.net>, yan@example.net", subject: "Picnic on Sunday", text: "Bring a blanket." },
      to: ["yan@example.net", "zoe@example.net"],
      subject: "Picnic on Sunday",
    },
    {
      what: "reply",
      open: async () => {
        await openMail("Garden plans");
        await readerAction(page, "reply");
      },
      fill: { text: "Roses it is." },
      to: ["ann@example.org"],
      subject: "Re: Garden plans",
      parent: "<garden@example.org>",
    },
    {
      what: "reply all",
      open: async () => {
        await openMail("Trip dates");
        await readerAction(page, "reply-all");
      },
      fill: { text: "The second weekend." },
      to: ["cat@example.org", "dan@example.org", "eve@example.org"],
      subject: "Re: Trip dates",
      parent: "<trip@example.org>",
    },
    {
      what: "forward",
      open: async () => {
        await openMail("Recipe");
        await readerAction(page, "forward");
      },
      fill: { to: "hal@example.net", text: "Try this one." },
      to: ["hal@example.net"],
      subject: "Fwd: Recipe",
    },
  ];
  for (const c of cases) {
    await c.open();
    await fillAndSend(c.fill);
    await toastIs(page, "Queued — sending…");
    const sent = await oneArrives(c.fill.text);
    assert.deepEqual([...sent.to].sort(), c.to, c.what);
    assert.match(sent.data, new RegExp(`^Subject: ${c.subject}\\r?$`, "m"), c.what);
    if (c.parent) assert.match(sent.data, new RegExp(`^In-Reply-To: ${c.parent}\\r?$`, "m"), c.what);
    if (c.what === "forward") assert.ok(sent.data.includes("Two cups of flour, one egg."), "the forward carries the original");
  }
  // Nothing waits at the hub to go a second time.
  await until(() => sendsOpen() === 0, "the hub's sends to end");
  for (const c of cases) assert.equal(arrived(c.fill.text).length, 1, c.what);
  assert.equal(servers.received.length, cases.length);
  assert.deepEqual(errors, []);
});

test("a new mail whose answer was lost goes again from the draft under its Message-ID: \"Already sent\", and one copy at the mail server", { skip }, async () => {
  const { page, errors } = phone;
  if (await page.$(".reader")) await page.locator(".reader .back").click();
  const before = servers.received.length;
  await page.locator("button.create").click();
  await page.evaluate(() => (globalThis.__loseAnswers = true));
  await fillAndSend({ to: "kim@example.net", subject: "Lost on the way", text: "Did this arrive?" });
  await toastIs(page, "Kestiva could not confirm the send. You can send it again: it goes only once.", { error: true });
  await page.evaluate(() => (globalThis.__loseAnswers = false));
  const sent = await oneArrives("Did this arrive?");
  const messageId = /^Message-ID: <([^>]+)>\r?$/m.exec(sent.data)?.[1];
  assert.ok(messageId, "the copy carries the phone's Message-ID");

  // The draft came back with what was written; sent again, it is the same message.
  await page.waitForSelector(".compose");
  assert.equal(await page.$eval('.compose input[name="subject"]', (e) => e.value), "Lost on the way");
  await page.locator(".compose button.send").click();
  await toastIs(page, "Already sent");
  await until(() => sendsOpen() === 0, "the hub's sends to end");
  assert.equal(arrived("Did this arrive?").length, 1);
  assert.equal(servers.received.length, before + 1);
  assert.ok(hub.log().includes("status=duplicate"), "the hub answered the second send as a repeat");
  assert.deepEqual(errors, []);
});
