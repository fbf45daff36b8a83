// Notifications in Chromium: the switch subscribes with the hub's key (the
// browser's push service stubbed with an in-page key pair), a push shows
// through the service worker, its tap opens the mail in the running page
// without a reload, and the switch turned off unsubscribes at the hub.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { generateKeyPairSync } from "node:crypto";
import { after, test, within } from "./harness.mjs";
import { chromiumPath } from "./browser.mjs";
import { glanceOf, pairedPhone } from "./rig.mjs";
import { openPush } from "./webpush.mjs";

const skip = !chromiumPath()
  ? "no chromium on this machine (scripts/packages.txt lists it)"
  : !process.env.LUMBET_PUSH_SEAL
    ? "set LUMBET_PUSH_SEAL to the hub's push sealing program (CTest does)"
    : false;
const b64u = (s) => Buffer.from(s, "base64url");

// RFC 8291, appendix A: the opener reads the standard's example.
test("the independent opener reads the standard's worked example", () => {
  const body = b64u(
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN",
  );
  const ua = b64u("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
  const plain = openPush(body, b64u("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94"), ua, b64u("BTBZMqHH6r4Tts7J_aSIgg"));
  assert.equal(plain.toString(), "When I grow up, I want to be a watermelon");
  const bent = Buffer.from(body);
  bent[bent.length - 1] ^= 1;
  assert.throws(() => openPush(bent, b64u("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94"), ua, b64u("BTBZMqHH6r4Tts7J_aSIgg")));
});
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

test("notifications on, a security mail sealed by the hub's code opens and shows, and its tap opens that mail in place", { skip }, async () => {
  const dek = new Uint8Array(32).fill(6);
  const vapid = generateKeyPairSync("ec", { namedCurve: "P-256" }).publicKey.export({ format: "jwk" });
  const vapidRaw = Buffer.concat([Buffer.from([4]), Buffer.from(vapid.x, "base64url"), Buffer.from(vapid.y, "base64url")]).toString("base64url");
  const subscriptions = [];
  const phone = await pairedPhone({
    dek,
    glance: () => glanceOf([{ id: "m1", sender: "Ann", subject: "Lunch", ts: 1 }]),
    route: (c) => {
      if (c.path === "/push/vapid-key") return { status: 200, body: { publicKey: vapidRaw } };
      if (c.path === "/push/subscribe") {
        subscriptions.push(JSON.parse(c.body));
        return { status: 204 };
      }
      if (c.path === "/push/status") return { status: 200, body: { subscribed: subscriptions.length > 0, available: true } };
      if (c.path === "/push/unsubscribe") {
        const { endpoint } = JSON.parse(c.body);
        subscriptions.splice(0, subscriptions.length, ...subscriptions.filter((x) => x.endpoint !== endpoint));
        return { status: 200, body: { ok: true } };
      }
      return null;
    },
    beforeGoto: async ({ browser, page, relay }) => {
      await browser.defaultBrowserContext().overridePermissions(relay.url, ["notifications"]);
      // The push service, stubbed: a subscription with an in-page P-256 key.
      await page.evaluateOnNewDocument(() => {
        let current = null;
        PushManager.prototype.getSubscription = async () => current;
        PushManager.prototype.subscribe = async (opts) => {
          const kp = await crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
          const raw = new Uint8Array(await crypto.subtle.exportKey("raw", kp.publicKey));
          // The push service's side of the stub: the test opens what the hub seals.
          globalThis.__pushPrivate = (await crypto.subtle.exportKey("jwk", kp.privateKey)).d;
          const b64u = (b) => btoa(String.fromCharCode(...b)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
          const auth = crypto.getRandomValues(new Uint8Array(16));
          globalThis.__pushAuth = b64u(auth);
          const key = new Uint8Array(opts.applicationServerKey).buffer;
          current = {
            endpoint: "https://push.example/send/abc",
            options: { applicationServerKey: key, userVisibleOnly: true },
            toJSON: () => ({ endpoint: "https://push.example/send/abc", expirationTime: null, keys: { p256dh: b64u(raw), auth: b64u(auth) } }),
            unsubscribe: async () => ((current = null), true),
          };
          return current;
        };
      });
    },
    waitFor: ".row",
  });
  cleanup.push(phone.close);
  const { browser, page, errors, relay } = phone;
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 60_000 });
  await page.locator("button.menu").click();
  await page.locator(".menu .switch").click();
  await page.waitForFunction(() => document.querySelector(".menu .note")?.textContent === "Notifications are on.", { timeout: 60_000 });
  assert.equal(subscriptions.length, 1);
  assert.equal(subscriptions[0].endpoint, "https://push.example/send/abc");
  assert.match(subscriptions[0].keys.p256dh, /^[A-Za-z0-9_-]{87}$/);
  await page.locator(".menu .back").click();
  await page.evaluate(() => (globalThis.__sameLoad = true));

  const cdp = await page.createCDPSession();
  // Delivered to the activated, running version of the app's worker.
  const registration = new Promise((resolve) =>
    cdp.on("ServiceWorker.workerVersionUpdated", (e) =>
      e.versions.forEach((v) => v.status === "activated" && v.runningStatus === "running" && resolve(v.registrationId)),
    ),
  );
  await cdp.send("ServiceWorker.enable");
  const payload = { title: "Security code · Acme", body: "Your code is 480 213", tag: "sec-1", id: "m9", acct: "me@x.example", mid: "<m9@x.example>", from: "Acme", subj: "Your sign-in code", n: 1 };
  // Sealed for the subscription the page sent, by the hub's own code, and
  // opened here with the subscription's private key.
  const keys = subscriptions[0].keys;
  const sealed = execFileSync(process.env.LUMBET_PUSH_SEAL, [keys.p256dh, keys.auth], { input: JSON.stringify(payload) });
  const [priv, auth] = await page.evaluate(() => [globalThis.__pushPrivate, globalThis.__pushAuth]);
  assert.equal(auth, keys.auth);
  const opened = openPush(sealed, b64u(priv), b64u(keys.p256dh), b64u(auth)).toString();
  assert.deepEqual(JSON.parse(opened), payload);
  // Chromium's test delivery is now and then dropped before the worker
  // takes it; it is sent again (a push with the same tag replaces the
  // shown notification) until one is shown.
  const shownNow = () => page.evaluate(async () => (await (await navigator.serviceWorker.ready).getNotifications()).map((n) => `${n.title}|${n.body}|${n.tag}`));
  let shown = [];
  const registrationId = await within("the app's worker to run activated", registration, 60_000);
  for (let attempt = 0; attempt < 5 && !shown.length; attempt++) {
    await cdp.send("ServiceWorker.deliverPushMessage", { origin: relay.url, registrationId, data: opened });
    const until = Date.now() + 5000;
    while (!(shown = await shownNow()).length && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(shown, ["Security code · Acme|Your code is 480 213|sec-1"]);

  const worker = await (await browser.waitForTarget((t) => t.type() === "service_worker")).worker();
  await worker.evaluate(async () => {
    const [n] = await self.registration.getNotifications();
    self.dispatchEvent(new NotificationEvent("notificationclick", { notification: n }));
  });
  await page.waitForSelector(".reader");
  assert.equal(await page.$eval(".reader .subject", (e) => e.textContent), "Your sign-in code");
  assert.equal(await page.evaluate(() => globalThis.__sameLoad), true, "opened without a reload");

  // Off again: the hub forgets the subscription.
  await page.locator(".reader .back").click();
  await page.locator("button.menu").click();
  await page.locator(".menu .switch").click();
  await page.waitForFunction(() => document.querySelector(".menu .note")?.textContent === "Notifications are off.", { timeout: 60_000 });
  assert.deepEqual(subscriptions, []);
  assert.deepEqual(errors, []);
});
