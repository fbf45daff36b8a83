// Local-first reads with the outbox, the offline shell of the service
// worker, and the relay's live wake, in Chromium.
import assert from "node:assert/strict";
import { after, test, fakeHub, openDEK, sealDEK, waitUntil } from "./harness.mjs";
import { chromiumPath, launch, rawRecords, tempProfile } from "./browser.mjs";
import { miniRelay, sealToDevice } from "./minirelay.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

const row = (id) => ({ id, sender: "Ann", subject: "Hello " + id, snippet: "", ts: 1_700_000_000_000, read: false, threadId: "t-" + id });
const glance = (items) => ({ v: 3, caps: [], generatedAt: 1, groups: [{ id: 1, name: "Personal", tabs: [{ id: "imbox", name: "Imbox", items }] }] });

async function phoneHub(items) {
  const dek = new Uint8Array(32).fill(9);
  const hub = await fakeHub({
    dek,
    route: async (c) => {
      if (c.path === "/pair/claim") {
        hub.devicePub = JSON.parse(c.body).publicKey;
        return { status: 200, body: { accessToken: "acc", refreshToken: "ref" } };
      }
      if (c.headers.Authorization?.[0] !== "Bearer acc") return { status: 401, body: { error: "unauthorized" } };
      if (c.path === "/keys/for") return { status: 200, body: { wrappedDek: (await sealToDevice(dek, hub.devicePub)).toString("base64") } };
      if (c.path === "/lumbet/snapshot") {
        if (c.query === "since=" + hub.updatedAt) return { status: 304 };
        return { status: 200, body: { blob: sealDEK(dek, JSON.stringify(hub.snapshot)).toString("base64"), updatedAt: hub.updatedAt } };
      }
      if (c.path === "/lumbet/rpc") {
        const cmd = JSON.parse(openDEK(dek, Buffer.from(JSON.parse(c.body).blob, "base64")).toString());
        if (cmd.type === "triage") {
          if (hub.refuse.has(cmd.emailId)) return { status: 403, body: { error: "lumbet_scope" } };
          if (hub.busy > 0) {
            hub.busy--;
            hub.putOff.push(`${cmd.action} ${cmd.emailId}`);
            return { status: 429, headers: { "Retry-After": ["600"] }, body: "too many requests" };
          }
          hub.triaged.push(`${cmd.action} ${cmd.emailId}`);
          for (const r of hub.snapshot.groups[0].tabs[0].items) if (r.id === cmd.emailId) r.read = cmd.action === "read";
          hub.updatedAt++;
        }
        return { status: 200, body: { blob: sealDEK(dek, JSON.stringify({ ok: true })).toString("base64") } };
      }
      if (c.path === "/notify/ticket") {
        const t = "tk-" + hub.tickets.size;
        hub.tickets.add(t);
        return { status: 200, body: { ticket: t, expiresAt: Date.now() + 600_000 } };
      }
      return null;
    },
  });
  Object.assign(hub, { snapshot: glance(items), updatedAt: 1000, triaged: [], refuse: new Set(), tickets: new Set(), busy: 0, putOff: [] });
  const relay = await miniRelay(hub);
  cleanup.push(() => relay.close());
  return { hub, relay };
}

async function pairedPage(hub, relay) {
  const profile = tempProfile();
  cleanup.push(async () => profile.remove());
  const session = await launch(profile.dir);
  cleanup.push(() => session.browser.close());
  await session.page.goto(`${relay.url}/lumbet/#code=CODE-0001&pk=${hub.pin}`);
  await session.page.waitForSelector(".row");
  return session;
}

const readState = (page) => page.$$eval(".row", (els) => els.map((e) => `${e.dataset.id}:${e.classList.contains("read") ? "read" : "unread"}`));

async function openAndClose(page, id) {
  await page.locator(`.row[data-id="${id}"] .subject`).click();
  await page.waitForSelector(".reader");
  await page.locator(".reader .back").click();
  await page.waitForFunction(() => !document.querySelector(".reader"));
}

test("mails read offline stay read after a reload and reach the hub in order; a 403 drops its operation", { skip }, async () => {
  const { hub, relay } = await phoneHub(["m1", "m2", "m3", "m4"].map(row));
  const { page, errors } = await pairedPage(hub, relay);
  hub.down = true;
  // The first refusal comes last and only after the reload: the order and
  // the marks must not depend on when the hub's answers arrive.
  let downAnswers = 0;
  hub.downWait = () => Math.max(0, 3000 - 1000 * downAnswers++);
  hub.refuse.add("m4");
  for (const id of ["m1", "m2", "m3", "m4"]) await openAndClose(page, id);
  assert.deepEqual(await readState(page), ["m1:read", "m2:read", "m3:read", "m4:read"]);
  await page.reload();
  await page.waitForSelector(".row");
  assert.deepEqual(await readState(page), ["m1:read", "m2:read", "m3:read", "m4:read"]);
  // What the pairing launch wrote waits in the clear until a later launch
  // has proved the at-rest key and its idle pass sealed it.
  let stored;
  for (const deadline = Date.now() + 60_000; ; ) {
    stored = await rawRecords(page);
    if (stored.atRestV === 1 || Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.deepEqual(stored.outbox, { sealed: true }, "the outbox names mail and is sealed");
  assert.deepEqual(hub.triaged, []);
  hub.down = false;
  await page.evaluate(() => window.dispatchEvent(new Event("online")));
  await page.waitForFunction(() => document.querySelector('.row[data-id="m4"]')?.classList.contains("unread"), { timeout: 60_000 });
  assert.deepEqual(hub.triaged, ["read m1", "read m2", "read m3"]);
  assert.deepEqual(await readState(page), ["m1:read", "m2:read", "m3:read", "m4:unread"]);
  assert.deepEqual(errors, []);
});

test("a read the hub puts off for later keeps its mark, holds the reads behind it until its time, and goes once the connection is back", { skip }, async () => {
  const { hub, relay } = await phoneHub(["m1", "m2", "m3"].map(row));
  const { page, errors } = await pairedPage(hub, relay);
  hub.busy = 1;
  await openAndClose(page, "m1");
  await waitUntil("the hub to put the first read off", () => hub.putOff.length === 1, { ms: 30_000 });
  // The next read waits behind it: the hub asked for ten minutes.
  await openAndClose(page, "m2");
  assert.deepEqual(await readState(page), ["m1:read", "m2:read", "m3:unread"]);
  assert.deepEqual(hub.putOff, ["read m1"]);
  assert.deepEqual(hub.triaged, []);
  // The connection is back: both go now, in their order, once each.
  await page.evaluate(() => window.dispatchEvent(new Event("online")));
  await waitUntil("both reads at the hub", () => hub.triaged.length === 2, { ms: 30_000 });
  assert.deepEqual(hub.triaged, ["read m1", "read m2"]);
  assert.deepEqual(hub.putOff, ["read m1"]);
  assert.deepEqual(await readState(page), ["m1:read", "m2:read", "m3:unread"]);
  assert.deepEqual(errors, []);
});

// The screens app.js loads on first use.
const SCREEN_MODULES = ["actions.js", "assistant.js", "calendar.js", "compose.js", "edition.js", "viewer.js"];
const moduleFetches = (page) =>
  page.evaluate(
    (names) =>
      Object.fromEntries(
        performance
          .getEntriesByType("resource")
          .map((e) => [new URL(e.name).pathname.split("/").pop(), e.startTime])
          .filter(([n]) => names.includes(n)),
      ),
    SCREEN_MODULES,
  );

test("with the hub stopped a reload opens the cached shell and the stored glance, offline, and a screen loaded on demand still opens", { skip }, async () => {
  const { hub, relay } = await phoneHub(["s1", "s2"].map(row));
  const { page, errors } = await pairedPage(hub, relay);
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 60_000 });
  await page.evaluate(() => navigator.serviceWorker.ready);
  await relay.close();
  await page.reload();
  await page.waitForSelector(".pill.offline", { timeout: 60_000 });
  assert.deepEqual(await readState(page), ["s1:unread", "s2:unread"]);
  await page.locator("button.calendar-tab").click();
  await page.waitForSelector(".calendar .cal-bar", { timeout: 60_000 });
  assert.deepEqual(errors, []);
});

test("the first paint fetches none of the screens loaded on demand; they follow once the list is up", { skip }, async () => {
  const { hub, relay } = await phoneHub(["f1"].map(row));
  const { page, errors } = await pairedPage(hub, relay);
  await page.reload();
  await page.waitForFunction((n) => Object.keys(globalThis.__lumbetMarks || {}).includes("boot:paint") && performance.getEntriesByType("resource").filter((e) => n.some((m) => e.name.includes("/" + m))).length === n.length, { timeout: 60_000 }, SCREEN_MODULES);
  const paintAt = await page.evaluate(() => globalThis.__lumbetMarks["boot:paint"]);
  const fetched = await moduleFetches(page);
  assert.deepEqual(Object.keys(fetched).sort(), SCREEN_MODULES);
  for (const [name, at] of Object.entries(fetched)) assert.ok(at > paintAt, `${name} was fetched at ${at} ms, before the first paint at ${paintAt} ms`);
  assert.deepEqual(errors, []);
});

test("the relay's change wakes the phone, which adopts the new glance", { skip }, async () => {
  const { hub, relay } = await phoneHub([row("w1")]);
  const { page } = await pairedPage(hub, relay);
  await waitUntil("the phone to open the change stream", () => relay.streams.size > 0, { ms: 30_000 });
  assert.equal(relay.streams.size, 1, "the phone opened one change stream");
  hub.snapshot = glance([row("w2"), row("w1")]);
  hub.updatedAt = 2000;
  relay.sendChanged();
  await page.waitForSelector('.row[data-id="w2"]', { timeout: 60_000 });
});

test("a change stream that falls silent is dropped and the hub asked at once; a hub that stops answering is said so in words, the list kept", { skip }, async () => {
  const { hub, relay } = await phoneHub([row("q1")]);
  const { page, errors } = await pairedPage(hub, relay);
  await waitUntil("the phone to open the change stream", () => relay.streams.size > 0, { ms: 30_000 });
  // The way to the phone goes dead under its stream: the stream stays open
  // and says nothing more, not even the relay's comments.
  relay.holdStreams();
  hub.snapshot = glance([row("q2"), row("q1")]);
  hub.updatedAt = 2000;
  relay.sendChanged();
  await page.waitForSelector('.row[data-id="q2"]', { timeout: 60_000 });
  assert.equal(await page.$(".unreachable"), null);
  // The hub goes away; its relay ends the streams it verified.
  hub.down = true;
  relay.closeStreams();
  await page.waitForFunction(() => document.querySelector(".unreachable")?.textContent.startsWith("Lumbet cannot reach your sync server, so what you see may be out of date."), { timeout: 60_000 });
  assert.deepEqual(await readState(page), ["q2:unread", "q1:unread"]);
  // Back, it is said no more.
  hub.down = false;
  await page.waitForFunction(() => !document.querySelector(".unreachable"), { timeout: 60_000 });
  assert.deepEqual(errors, []);
});
