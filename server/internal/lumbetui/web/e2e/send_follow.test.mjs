// A new mail the hub queued, in Chromium on the page's own clock: its mail
// server puts it off try after try for twelve minutes, and the phone says
// so at every new word of the server's, then says that it went once the
// hub has no send of it left. The follow lasts as long as the send does.
import assert from "node:assert/strict";
import { after, test, openDEK, sealDEK } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { virtualClock } from "./clock.mjs";
import { glanceOf, noteToasts, pairedPhone, toasted, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

// A new mail written and sent on the phone, which the hub takes.
async function sendNew(page, subject, text) {
  await noteToasts(page);
  await page.locator("button.create").click();
  await page.waitForSelector(".compose");
  await page.$eval('.compose input[name="to"]', (e) => (e.value = "zoe@y.example"));
  await page.$eval('.compose input[name="subject"]', (e, s) => (e.value = s), subject);
  await page.$eval(".compose textarea", (e, t) => (e.value = t + e.value), text);
  await page.locator(".compose button.send").click();
  assert.ok(await toasted(page, "Queued — sending…"), "the hub never took the mail");
}

// A phone paired to a hub that queues every new mail (telling `sent` its
// Message-ID) and answers each look at a send with look(cmd), on the page's
// own clock (clock() once the page is up).
async function followingPhone(dek, look, sent = () => {}) {
  let clock;
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf([], { accounts: [{ id: 3, email: "me@x.example", cloud: true, defaultFrom: true }] }), caps: ["sendstate"] }),
    route: (c) => {
      if (c.path === "/mail/send") {
        sent(JSON.parse(c.body).messageId);
        return { status: 200, body: { ok: true, status: "queued" } };
      }
      if (c.path !== "/lumbet/rpc") return null;
      const cmd = JSON.parse(openDEK(dek, Buffer.from(JSON.parse(c.body).blob, "base64")).toString());
      const answer = cmd.type === "send_state" ? look(cmd) : { ok: true };
      return { status: 200, body: { blob: sealDEK(dek, JSON.stringify(answer)).toString("base64") } };
    },
    beforeGoto: async ({ page }) => {
      clock = await virtualClock(page);
      await page.evaluateOnNewDocument(() => (globalThis.__lumbetUndoMs = 300));
    },
  });
  cleanup.push(phone.close);
  return { ...phone, clock: () => clock };
}

test("a new mail its server puts off for twelve minutes is followed until it goes, and then said to be sent", { skip }, async () => {
  const SUBJECT = "Picnic on Sunday";
  let looks = 0;
  let gone = false;
  let messageId = "";
  const phone = await followingPhone(
    new Uint8Array(32).fill(41),
    (cmd) => {
      assert.equal(cmd.messageId, messageId);
      looks++;
      // The hub's state of the send: put off at every try, each try's words
      // its own, until the server takes it and the hub holds no send of it.
      if (gone) return { ok: true };
      return { ok: true, sendState: "sending", sendMessage: `Waiting — your mail server asked to try later (451 4.7.1 busy, try ${looks}).`, sendAttempts: looks };
    },
    (id) => (messageId = id),
  );
  const { page, errors } = phone;
  const clock = phone.clock();
  await sendNew(page, SUBJECT, "Bring a blanket.");
  assert.ok(messageId, "the mail went without its Message-ID");

  // Each step of the clock brings the follow's next look (the first after
  // 5 s, then 10 and 20 s, then every 30 s): the server's words of that try
  // are said before the clock moves on. Twelve minutes of them, past any
  // watch of ten.
  await clock.freeze();
  const said = (n) => `“${SUBJECT}” is not sent yet. Waiting — your mail server asked to try later (451 4.7.1 busy, try ${n}).`;
  const steps = [5_000, 10_000, 20_000];
  let at = 0;
  for (let n = 1; at < 12 * 60_000; n++) {
    const step = steps[n - 1] ?? 30_000;
    at += step;
    await clock.advance(step);
    await until(
      () => page.evaluate((t) => globalThis.__toasts.includes(t), said(n)),
      `the phone to say the server's words of try ${n}, ${Math.round(at / 1000)} s after the send`,
    );
  }
  // The server took it: the hub has no send of it left.
  gone = true;
  await clock.advance(30_000);
  await until(() => page.evaluate((t) => globalThis.__toasts.includes(t), `“${SUBJECT}” is sent.`), "the phone to say the mail went");
  assert.equal((await page.evaluate(() => globalThis.__toasts)).filter((t) => /not sent\.|was not sent/.test(t)).length, 0);
  assert.deepEqual(errors, []);
});

test("a send whose hub names its next try is looked at again just after that try, not every half minute", { skip }, async () => {
  const SUBJECT = "Tickets for Friday";
  let looks = 0;
  let gone = false;
  let retryAt = 0;
  const phone = await followingPhone(new Uint8Array(32).fill(42), () => {
    looks++;
    if (gone) return { ok: true };
    return { ok: true, sendState: "sending", sendMessage: "Waiting — your mail server asked to try later (421 4.7.0 slow down).", retryAt };
  });
  const { page, errors } = phone;
  const clock = phone.clock();
  await sendNew(page, SUBJECT, "Two, please.");
  await clock.freeze();
  // The server put it off for twelve minutes: the hub names that try.
  const sent = await page.evaluate(() => Date.now());
  retryAt = sent + 12 * 60_000;
  await until(async () => {
    await clock.advance(5_000);
    return looks >= 1;
  }, "the first look at the send");
  for (let at = 5_000; at < 12 * 60_000; at += 30_000) await clock.advance(30_000);
  // Its first looks, then one every five minutes at most until just after
  // the try, instead of one every half minute.
  assert.ok(looks <= 6, `${looks} looks at a send whose next try was twelve minutes away`);
  gone = true;
  await until(async () => {
    await clock.advance(5_000);
    return page.evaluate((t) => globalThis.__toasts.includes(t), `“${SUBJECT}” is sent.`);
  }, "the phone to say the mail went once its try came");
  assert.ok((await page.evaluate(() => Date.now())) - sent <= 12 * 60_000 + 60_000, "said long after the try");
  assert.deepEqual(errors, []);
});

// The hub could not look at the send for a while (its database failed the
// read) and says so as a passing fault, then answers again: the phone
// follows through it to the send's end. A hub that refuses the question
// for good leaves the phone unable to tell, and it says so.
test("a look the hub could not make for now is made again, and a refusal for good is said to leave it unknown", { skip }, async () => {
  const cases = [
    { name: "passing faults", faults: 3, refused: false, said: "“Lunch on Monday” is sent." },
    { name: "a refusal for good", faults: 0, refused: true, said: "Kestiva cannot tell whether “Lunch on Monday” went. Look in Sent before you send it again." },
  ];
  for (const [i, c] of cases.entries()) {
    const SUBJECT = "Lunch on Monday";
    let looks = 0;
    // The hub's own answers: a read that failed for now, its refusal of the
    // question, the send under way, and then none left.
    const phone = await followingPhone(new Uint8Array(32).fill(43 + i), () => {
      looks++;
      if (c.refused) return { ok: false, error: "Kestiva does not support that from your phone yet." };
      if (looks <= c.faults) return { ok: false, error: "Kestiva could not look at that message right now.", later: true };
      if (looks === c.faults + 1) return { ok: true, sendState: "sending", sendMessage: "Waiting — your mail server asked to try later (451 4.7.1 busy)." };
      return { ok: true };
    });
    const { page, errors } = phone;
    const clock = phone.clock();
    await sendNew(page, SUBJECT, "At noon?");
    await clock.freeze();
    await until(async () => {
      await clock.advance(5_000);
      return page.evaluate((t) => globalThis.__toasts.includes(t), c.said);
    }, `${c.name}: the phone to say "${c.said}"`);
    assert.ok(looks > c.faults, `${c.name}: the follow ended at the hub's passing fault`);
    const toasts = await page.evaluate(() => globalThis.__toasts);
    assert.equal(toasts.filter((t) => /not sent\.|was not sent|could not look/.test(t)).length, 0, `${c.name}: ${toasts.join(" | ")}`);
    assert.deepEqual(errors, []);
  }
});
