// A remote image the hub could not fetch yet (502), in Chromium: asked once
// more after the wait the hub names, held to between one second and half a
// minute (five seconds when it names none or none the phone can read), and
// never a third time. The test holds the page's clock, so the waits pass at
// once and the asks are timed as the app saw them.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { virtualClock } from "./clock.mjs";
import { commandRoute, frameHolds, glanceOf, pairedPhone, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
const acct = "me@x.example";
const row = (id) => ({ id, sender: "Ann", subject: "Mail " + id, snippet: "", ts: 1_700_000_000_000, read: true, cloud: true, account: acct, messageId: `<${id}@x.example>` });
const idOf = (c) => new URLSearchParams(c.query).get("messageId").replace(/^<|@.*$/g, "");
const notYet = (retryAfter) => ({ status: 502, headers: retryAfter === null ? {} : { "Retry-After": [retryAfter] }, body: "image not fetched yet" });
const png = { status: 200, headers: { "Content-Type": ["image/png"] }, body: new Uint8Array(PNG) };

test("an image answered 502 is asked once more after its Retry-After, held to 1–30 s, 5 s when there is none", { skip }, async () => {
  const cases = [
    // [mail, the hub's Retry-After (null: none), the wait, the second answer]
    ["long", "90", 30_000, notYet("90")],
    ["none", null, 5_000, png],
    ["zero", "0", 1_000, png],
    ["half", "0.5", 1_000, png],
    ["date", "Wed, 21 Oct 2026 07:28:00 GMT", 5_000, png],
  ];
  const rows = cases.map(([id]) => row(id));
  const second = new Map(cases.map(([id, , , answer]) => [id, answer]));
  const dek = new Uint8Array(32).fill(67);
  // Per mail, the page's time at each image ask; a first ask waits for the
  // test to answer it.
  const asks = new Map(rows.map((r) => [r.id, []]));
  const firstAsks = new Map();
  let clock;
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf(rows), caps: ["images"] }),
    route: async (c) => {
      if (c.path === "/mail/body") {
        const id = idOf(c);
        return { status: 200, body: { bodyHtml: `<p>Hello</p><img src="https://img.example/${id}.png">`, bodyPlain: "", images: [{ key: createHash("sha256").update(id).digest("hex"), url: `https://img.example/${id}.png` }], trackers: [], privacy: { trackers: 0 } } };
      }
      if (c.path === "/mail/image") {
        const id = idOf(c);
        asks.get(id).push(c.ts);
        if (asks.get(id).length === 1) return new Promise((answer) => firstAsks.set(id, answer));
        return second.get(id);
      }
      return commandRoute(dek, (cmd) => (cmd.type === "mail_info" ? { ok: true, sender: { email: "ann@x.example" } } : null))(c);
    },
    beforeGoto: async ({ page }) => {
      clock = await virtualClock(page);
      // No fetch-ahead: every image ask is the reader's own.
      await page.evaluateOnNewDocument(() => Object.defineProperty(navigator, "connection", { configurable: true, value: { saveData: true } }));
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { page, errors } = phone;

  for (const [id, retryAfter, wait, answer] of cases) {
    await page.locator(`.row[data-id="${id}"] .subject`).click();
    // The reader settles (the mail's info drawn) while its image is asked.
    await page.waitForSelector(".reader .sender-card");
    await until(() => firstAsks.has(id), `${id}: the first ask`);
    const answered = await clock.freeze();
    firstAsks.get(id)(notYet(retryAfter));
    await until(async () => asks.get(id).length > 1 || (await clock.waits()).some((ms) => ms >= 1000), `${id}: the app waiting`);
    assert.equal(asks.get(id).length, 1, `${id}: not asked again at once`);
    await clock.advance(wait - 1);
    const left = await clock.waits();
    assert.ok(left.includes(1), `${id}: still waiting 1 ms before ${wait} ms (left: ${left.join(", ")} ms)`);
    assert.equal(asks.get(id).length, 1, id);
    await clock.advance(1);
    await until(() => asks.get(id).length === 2, `${id}: the second ask`);
    assert.equal(asks.get(id)[1] - answered, wait, `${id}: asked again ${wait} ms after the 502, by the page's clock`);
    if (answer === png) {
      await frameHolds(page, ".reader iframe.mail", (d) => {
        const img = d.querySelector("img[data-kimg]");
        return Boolean(img) && img.src.startsWith("blob:") && img.complete && img.naturalWidth > 0;
      });
    } else {
      // Given up after the second 502: hidden, and never asked a third time.
      const hidden = () => page.$eval(".reader iframe.mail", (f) => !f.contentDocument.querySelector("img[data-kimg]"));
      await until(async () => asks.get(id).length > 2 || (await hidden()), `${id}: the image given up`);
      await clock.advance(60_000);
    }
    await clock.resume();
    assert.equal(asks.get(id).length, 2, `${id}: asked twice in all`);
    await page.locator(".reader .back").click();
    await page.waitForFunction(() => !document.querySelector(".reader"));
  }
  assert.deepEqual(errors, []);
});
