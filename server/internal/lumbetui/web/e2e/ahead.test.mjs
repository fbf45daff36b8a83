// Fetching ahead in Chromium: the bodies and conversations a user is likely
// to open next are read before the tap, through a gate of two, and a hub
// that says it is busy pauses them but never the mail the user opens.
import assert from "node:assert/strict";
import { after, test } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { commandRoute, glanceOf, pairedPhone, until } from "./rig.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

const row = (i, extra = {}) => ({ id: "r" + i, sender: "Ann", subject: "Mail " + i, snippet: "", ts: 1_700_000_000_000 - i * 1000, read: true, cloud: true, account: "me@x.example", messageId: `<r${i}@x.example>`, ...extra });

// body(asked): the answer to one /mail/body ask ({id, ahead}), maybe a promise.
async function phoneWith(rows, body) {
  const dek = new Uint8Array(32).fill(51);
  const log = [];
  const asked = [];
  const phone = await pairedPhone({
    dek,
    glance: () => ({ ...glanceOf(rows), caps: ["open"] }),
    route: async (c) => {
      if (c.path === "/mail/body") {
        const q = new URLSearchParams(c.query);
        const ask = { id: q.get("messageId").replace(/^<|@.*$/g, ""), ahead: q.get("prefetch") === "1" };
        asked.push(ask);
        return body(ask);
      }
      return commandRoute(dek, () => null, log)(c);
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  return { ...phone, log, asked };
}
const ok = (id) => ({ status: 200, body: { bodyHtml: "", bodyPlain: "Body of " + id, images: [], trackers: [], privacy: { trackers: 0 } } });
const opens = (log) => log.filter((c) => c.type === "open").map((c) => c.emailId);

test("after a snapshot the first rows' bodies come ahead, unread first, eight at most, two at a time; the first four get their conversation; a tap then asks nothing", { skip }, async () => {
  const rows = Array.from({ length: 12 }, (_, i) => row(i, { read: ![5, 9, 11].includes(i) }));
  let inFlight = 0;
  let most = 0;
  let release;
  const held = new Promise((r) => (release = r));
  const { page, log, asked, errors } = await phoneWith(rows, async ({ id }) => {
    inFlight++;
    most = Math.max(most, inFlight);
    // The first asks wait until two are on their way at once.
    if (inFlight >= 2) release();
    await held;
    inFlight--;
    return ok(id);
  });
  await until(() => asked.length === 8 && inFlight === 0, "eight bodies ahead");
  // Two go at once, so neighbours may arrive in either order.
  assert.deepEqual(asked.map((a) => a.id).sort(), ["r0", "r1", "r11", "r2", "r3", "r4", "r5", "r9"]);
  assert.ok(["r5", "r9", "r11"].every((id) => asked.slice(0, 4).some((a) => a.id === id)), `unread first: ${asked.map((a) => a.id)}`);
  assert.ok(asked.every((a) => a.ahead), "asked as fetch-aheads");
  assert.equal(most, 2);
  await until(() => opens(log).length === 4, "the first four conversations");
  assert.deepEqual(opens(log).sort(), ["r0", "r1", "r2", "r3"]);
  await page.locator('.row[data-id="r0"] .subject').click();
  await page.waitForFunction(() => document.querySelector(".reader .plain")?.textContent === "Body of r0");
  assert.equal(asked.length, 8, "the body came from memory");
  assert.deepEqual(opens(log).sort(), ["r0", "r1", "r2", "r3"], "the conversation asked ahead is shared");
  assert.deepEqual(errors, []);
});

test("a hub busy with fetch-aheads pauses them, not the mail the user opens", { skip }, async () => {
  const rows = Array.from({ length: 12 }, (_, i) => row(i));
  const { page, asked, errors } = await phoneWith(rows, ({ id, ahead }) => (ahead ? { status: 503, headers: { "Retry-After": ["20"] }, body: "busy" } : ok(id)));
  await until(() => asked.length >= 1, "the first fetch-ahead");
  await page.$eval('.row[data-id="r9"]', (e) => e.scrollIntoView({ block: "center" }));
  await page.locator('.row[data-id="r9"] .subject').click();
  await page.waitForFunction(() => document.querySelector(".reader .plain")?.textContent === "Body of r9");
  assert.deepEqual(asked.at(-1), { id: "r9", ahead: false });
  assert.ok(asked.filter((a) => a.ahead).length <= 2, `fetch-aheads after the hub was busy: ${JSON.stringify(asked)}`);
  assert.deepEqual(errors, []);
});

test("a mail opened while its fetch-ahead is on its way shows its body when the hub answers that fetch-ahead busy", { skip }, async () => {
  const rows = Array.from({ length: 12 }, (_, i) => row(i));
  let release;
  const held = new Promise((r) => (release = r));
  const { page, asked, errors } = await phoneWith(rows, async ({ id, ahead }) => {
    if (!ahead) return ok(id);
    await held;
    return { status: 503, headers: { "Retry-After": ["5"] }, body: "busy" };
  });
  await until(() => asked.some((a) => a.id === "r0" && a.ahead), "r0's fetch-ahead");
  await page.locator('.row[data-id="r0"] .subject').click();
  await page.waitForSelector(".reader");
  release();
  await page.waitForFunction(() => document.querySelector(".reader .plain")?.textContent === "Body of r0" || document.querySelector(".reader .body-retry"));
  assert.equal(await page.$eval(".reader .plain", (e) => e.textContent).catch(() => null), "Body of r0", await page.$eval(".reader", (e) => e.textContent));
  assert.deepEqual(asked.filter((a) => a.id === "r0"), [{ id: "r0", ahead: true }, { id: "r0", ahead: false }]);
  assert.deepEqual(errors, []);
});

test("a finger resting on a row fetches its body ahead before the tap", { skip }, async () => {
  const rows = Array.from({ length: 30 }, (_, i) => row(i));
  const { page, asked, errors } = await phoneWith(rows, ({ id }) => ok(id));
  await until(() => asked.length === 8, "the snapshot's fetch-aheads");
  await page.$eval('.row[data-id="r24"]', (e) => e.scrollIntoView({ block: "center" }));
  const box = await (await page.$('.row[data-id="r24"] .subject')).boundingBox();
  await page.touchscreen.touchStart(box.x + 5, box.y + box.height / 2);
  await until(() => asked.some((a) => a.id === "r24"), "the resting finger's body");
  await page.touchscreen.touchEnd();
  assert.deepEqual(asked.find((a) => a.id === "r24"), { id: "r24", ahead: true });
  await page.waitForFunction(() => document.querySelector(".reader .plain")?.textContent === "Body of r24");
  assert.equal(asked.filter((a) => a.id === "r24").length, 1);
  assert.deepEqual(errors, []);
});
