// Pairing, keys and the stored glance in Debian's Chromium, against the
// mini relay and a fake hub made of independent peers.
import assert from "node:assert/strict";
import { after, before, test, fakeHub, sealDEK, within } from "./harness.mjs";
import { chromiumPath, launch, rawRecords, tempProfile } from "./browser.mjs";
import { virtualClock } from "./clock.mjs";
import { miniRelay, sealToDevice } from "./minirelay.mjs";

const skip = chromiumPath() ? false : "no chromium on this machine (scripts/packages.txt lists it)";

// A hub that pairs one code, grants the data key sealed to the device (once
// granted() holds) and serves a snapshot sealed with it.
async function pairingHub({ snapshot, dek = new Uint8Array(32).fill(5), granted = () => true } = {}) {
  const hub = await fakeHub({
    route: async (c) => {
      const auth = c.headers.Authorization?.[0] || "";
      if (c.path === "/pair/claim") {
        const b = JSON.parse(c.body);
        hub.claims.push(b);
        if (b.code !== "GOOD-CODE") return { status: 401, body: "pairing failed" };
        hub.devicePub = b.publicKey;
        return { status: 200, body: { accessToken: "acc-1", refreshToken: "ref-1" } };
      }
      if (auth) hub.authed.push(c.path);
      if (auth !== "Bearer acc-1") return { status: 401, body: { error: "unauthorized" } };
      if (c.path === "/keys/for" && !granted()) return { status: 404, body: "no grant" };
      if (c.path === "/keys/for") return { status: 200, body: { wrappedDek: (await sealToDevice(dek, hub.devicePub)).toString("base64") } };
      if (c.path === "/lumbet/snapshot") {
        if (!hub.snapshot) return { status: 204 };
        if (c.query.includes("since=" + hub.updatedAt)) return { status: 304 };
        return { status: 200, body: { blob: sealDEK(dek, JSON.stringify(hub.snapshot)).toString("base64"), updatedAt: hub.updatedAt } };
      }
      if (c.path === "/notify/ticket") return { status: 404 };
      return null;
    },
  });
  hub.claims = [];
  hub.authed = [];
  hub.snapshot = snapshot;
  hub.updatedAt = 1_700_000_000_000;
  hub.dek = dek;
  return hub;
}

const glance = (items) => ({
  v: 3,
  caps: [],
  generatedAt: 1_700_000_000_000,
  groups: [{ id: 1, name: "Personal", tabs: [{ id: "imbox", name: "Imbox", items, total: items.length }] }],
});
const row = (id, fields = {}) => ({ id, sender: "Ann", subject: "Hello " + id, snippet: "", ts: 1_700_000_000_000, read: false, ...fields });

let relay;
let hub;
const profiles = [];
before(async () => {
  if (skip) return;
  hub = await pairingHub({ snapshot: glance([row("m1"), row("m2")]) });
  relay = await miniRelay(hub);
});
after(async () => {
  await relay?.close();
  for (const p of profiles) p.remove();
});

const link = (h, code = "GOOD-CODE") => `${relay.url}/lumbet/#code=${code}&pk=${h.pin}`;
const rowsText = (page) => page.$$eval(".row .subject", (els) => els.map((e) => e.textContent));

test("installed: scan link → sealed claim → wrapped key → list; the second launch seals the secrets", { skip }, async () => {
  const profile = tempProfile();
  profiles.push(profile);
  let { browser, page, errors } = await launch(profile.dir);
  try {
    await page.goto(link(hub));
    await page.waitForSelector(".row");
    assert.deepEqual(await rowsText(page), ["Hello m1", "Hello m2"]);
    assert.equal(await page.evaluate(() => location.href), relay.url + "/lumbet/");
    const claim = hub.claims.at(-1);
    assert.equal(claim.deviceName, "Kestiva Lumbet");
    assert.equal(claim.lumbet, true);
    assert.match(claim.publicKey, /^[0-9a-f]{64}$/);
    assert.ok(hub.authed.includes("/keys/for"));
    const first = await rawRecords(page);
    assert.equal(first.wrapKey?.ok, undefined, "the first launch makes the key but does not trust it yet");
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
  ({ browser, page, errors } = await launch(profile.dir));
  try {
    await page.goto(`${relay.url}/lumbet/`);
    await page.waitForSelector(".row");
    // The idle migration seals the data key, the tokens and the key pair.
    await page.waitForFunction(
      () =>
        new Promise((resolve) => {
          const r = indexedDB.open("kestiva-lumbet");
          r.onsuccess = () => {
            const tx = r.result.transaction("kv", "readonly").objectStore("kv");
            const keys = ["dek", "accessToken", "refreshToken", "keypair", "snapshot", "atRestV"];
            Promise.all(keys.map((k) => new Promise((ok) => (tx.get(k).onsuccess = (e) => ok(e.target.result))))).then((v) => {
              r.result.close();
              resolve(v.slice(0, 5).every((x) => x && x.__ksw === 1) && v[5] === 1);
            });
          };
        }),
      { timeout: 60_000, polling: 200 },
    );
    const recs = await rawRecords(page);
    for (const k of ["dek", "accessToken", "refreshToken", "keypair", "snapshot"]) assert.deepEqual(recs[k], { sealed: true }, k);
    assert.equal(recs.wrapKey.ok, true);
    assert.equal(typeof recs.deviceId, "string");
    // After a reload everything still opens.
    await page.reload();
    await page.waitForSelector(".row");
    assert.deepEqual(await rowsText(page), ["Hello m1", "Hello m2"]);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});

test("in a browser tab the link shows the install-first screen and claims nothing", { skip }, async () => {
  const profile = tempProfile();
  profiles.push(profile);
  const before = hub.claims.length;
  const { browser, page } = await launch(profile.dir, { installed: false });
  try {
    await page.goto(link(hub));
    await page.waitForSelector(".pair");
    const text = await page.$eval("#app", (e) => e.textContent);
    assert.match(text, /Install first so you only pair once/);
    assert.match(text, /Use Lumbet in this browser instead/);
    assert.equal(await page.evaluate(() => location.hash), "");
    assert.equal(hub.claims.length, before);
  } finally {
    await browser.close();
  }
});

test("a wrong code leaves the pair screen with the reason; another identity sends no token", { skip }, async () => {
  const profile = tempProfile();
  profiles.push(profile);
  const { browser, page } = await launch(profile.dir);
  try {
    await page.goto(link(hub, "BAD-CODE"));
    await page.waitForSelector(".pair .error");
    assert.equal(await page.$eval(".pair .error", (e) => e.textContent), "That pair code did not work. Generate a fresh one on your computer and try again.");
    // The link pins hub's key, but the relay reaches an impostor.
    const impostor = await pairingHub({ snapshot: glance([row("x")]) });
    const other = await miniRelay(impostor);
    try {
      await page.goto(`${other.url}/lumbet/#code=GOOD-CODE&pk=${hub.pin}`);
      await page.waitForSelector(".pair .error");
      assert.equal(await page.$eval(".pair .error", (e) => e.textContent), "Your sync server’s identity changed. Pair this phone again from your computer.");
      assert.equal(impostor.calls.length, 0, "nothing was sealed to the impostor");
    } finally {
      await other.close();
    }
  } finally {
    await browser.close();
  }
});

test("text from mail shows as text: no injected element, no policy report", { skip }, async () => {
  const hostile = [
    "<img src=x onerror=alert(1)>",
    '<a data-action="unpair">Unpair</a>',
    "<style>body{display:none}</style>",
    "&lt;script&gt;alert(1)&lt;/script&gt;",
  ];
  const h2 = await pairingHub({
    snapshot: glance(hostile.map((s, i) => row("h" + i, { sender: s, subject: s, snippet: s }))),
  });
  const r2 = await miniRelay(h2);
  const profile = tempProfile();
  profiles.push(profile);
  const { browser, page, violations, errors } = await launch(profile.dir);
  try {
    await page.goto(`${r2.url}/lumbet/#code=GOOD-CODE&pk=${h2.pin}`);
    await page.waitForSelector(".row");
    const subjects = await rowsText(page);
    assert.deepEqual(subjects, [hostile[0], hostile[1], hostile[2], "<script>alert(1)</script>"]);
    const injected = await page.$$eval("#app img, #app style, #app script, #app a, .row [data-action]", (els) => els.length);
    assert.equal(injected, 0);
    // A tap on the text of a hostile "unpair" link does nothing.
    await page.locator(".row:nth-child(2) .subject").click();
    assert.equal(await page.$(".dialog"), null);
    assert.deepEqual(violations, []);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await r2.close();
  }
});

test("a replaced module that no longer matches its pin does not run", { skip }, async () => {
  const { cpSync, appendFileSync, mkdtempSync, rmSync } = await import("node:fs");
  const { join } = await import("node:path");
  const { tmpdir } = await import("node:os");
  const { OUT } = await import("./harness.mjs");
  const dir = mkdtempSync(join(tmpdir(), "lumbet-assets-"));
  try {
    cpSync(join(OUT, "assets"), dir, { recursive: true });
    appendFileSync(join(dir, "hub.js"), "\nglobalThis.__tampered = true;\n");
    const h2 = await pairingHub({ snapshot: glance([row("t1")]) });
    const r2 = await miniRelay(h2, { assets: dir });
    const profile = tempProfile();
    profiles.push(profile);
    const { browser, page } = await launch(profile.dir);
    const refused = new Promise((resolve) => page.on("console", (m) => /integrity/i.test(m.text()) && resolve(m.text())));
    try {
      await page.goto(`${r2.url}/lumbet/#code=GOOD-CODE&pk=${h2.pin}`);
      assert.match(await within("the page to refuse the tampered module", refused, 60_000), /integrity/i);
      assert.equal(await page.evaluate(() => globalThis.__tampered === true), false);
      assert.equal(h2.claims.length, 0);
      assert.equal(await page.$(".pair"), null);
    } finally {
      await browser.close();
      await r2.close();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("a key granted only later: the snapshot asked beside the first key check is dropped, and the list is the one fetched after the grant", { skip }, async () => {
  let granted = false;
  const late = await pairingHub({ snapshot: glance([row("old")]), granted: () => granted });
  const lateRelay = await miniRelay(late);
  const profile = tempProfile();
  profiles.push(profile);
  const { browser, page, errors } = await launch(profile.dir);
  try {
    await page.goto(`${lateRelay.url}/lumbet/#code=GOOD-CODE&pk=${late.pin}`);
    await page.waitForFunction(() => document.body.textContent.includes("Waiting for your computer to approve this device…"));
    late.snapshot = glance([row("new")]);
    late.updatedAt += 1;
    granted = true;
    await page.waitForSelector(".row");
    assert.deepEqual(await rowsText(page), ["Hello new"]);
    assert.ok(late.authed.filter((p) => p === "/keys/for").length >= 2, "asked again after the refusal");
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await lateRelay.close();
  }
});

test("paired before the hub has a first snapshot: the phone waits for it, asking again until the hub has one", { skip }, async () => {
  const early = await pairingHub({ snapshot: null });
  const earlyRelay = await miniRelay(early);
  const profile = tempProfile();
  profiles.push(profile);
  const { browser, page, errors } = await launch(profile.dir);
  try {
    const clock = await virtualClock(page);
    await page.goto(`${earlyRelay.url}/lumbet/#code=GOOD-CODE&pk=${early.pin}`);
    await page.waitForFunction(() => document.body.textContent.includes("Waiting for your computer to send its first update…"));
    early.snapshot = glance([row("first")]);
    await clock.freeze();
    await clock.advance(30_000);
    await clock.resume();
    await page.waitForSelector(".row");
    assert.deepEqual(await rowsText(page), ["Hello first"]);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await earlyRelay.close();
  }
});
