// The hub client against a fake hub built on independent peers: the
// request and answer bytes, the key configuration's cache and refetch,
// the clock correction, one session refresh for many 401s, and the two
// command routes.
import assert from "node:assert/strict";
import { test, asset, fakeHub, openDEK, sealDEK } from "./harness.mjs";

const { Hub, pairingDead } = await asset("hub.js");
const { parsePin } = await asset("e2e.js");

function memoryStore(hub, extra = {}) {
  const s = {
    access: "a1",
    refresh: "r1",
    pin: parsePin(hub.pin),
    pinHub: hub.hubId,
    config: null,
    dek: null,
    getToken: async () => s.access,
    getRefreshToken: async () => s.refresh,
    setToken: async (a, r) => {
      s.access = a;
      if (r !== undefined) s.refresh = r;
    },
    getPin: async (id) => (s.pin && (!id || !s.pinHub || id === s.pinHub) ? s.pin : null),
    setPin: async (p, id) => {
      s.pin = p;
      s.pinHub = id;
    },
    getE2EConfig: async (id) => (s.config && s.config.hubId === id ? s.config : null),
    setE2EConfig: async (id, raw, at) => {
      s.config = { hubId: id, raw, at };
    },
    getDEK: async () => s.dek,
    ...extra,
  };
  return s;
}

test("an authenticated call carries the bearer token only inside the seal", async () => {
  const hub = await fakeHub({ route: (c) => ({ status: 200, body: { auth: c.headers.Authorization } }) });
  const seen = [];
  const spy = async (url, init) => {
    seen.push(init?.headers || {});
    return hub.fetch(url, init);
  };
  const client = new Hub(memoryStore(hub), hub.hubId, "https://hub.test", spy);
  const res = await client.authFetch("/keys/for?deviceId=d1");
  assert.deepEqual(await res.json(), { auth: ["Bearer a1"] });
  assert.equal(hub.calls[0].query, "deviceId=d1");
  for (const h of seen) assert.equal(JSON.stringify(h).includes("Bearer"), false);
  assert.deepEqual(seen.at(-1)["X-Kestiva-Hub"], hub.hubId);
});

test("without a pin nothing is sent", async () => {
  const hub = await fakeHub({ route: () => ({ status: 200 }) });
  const store = memoryStore(hub);
  store.pin = null;
  const client = new Hub(store, hub.hubId, "https://hub.test", hub.fetch);
  await assert.rejects(client.authFetch("/lumbet/snapshot"), { code: "no_pin" });
  assert.equal(hub.calls.length, 0);
  assert.equal(hub.configFetches, 0);
});

test("a configuration signed by another identity fails closed and sends no token", async () => {
  const hub = await fakeHub({ route: () => ({ status: 200 }) });
  const impostor = await fakeHub({ hubId: hub.hubId, route: () => ({ status: 200 }) });
  const client = new Hub(memoryStore(hub), hub.hubId, "https://hub.test", impostor.fetch);
  const err = await client.authFetch("/lumbet/snapshot").catch((e) => e);
  assert.equal(err.code, "pin_mismatch");
  assert.ok(pairingDead(client, err));
  assert.equal(impostor.calls.length, 0);
});

test("421 twice gives one configuration refetch, then unknown_kid", async () => {
  const hub = await fakeHub({ route: () => ({ status: 200 }) });
  hub.outer = () => 421;
  const client = new Hub(memoryStore(hub), hub.hubId, "https://hub.test", hub.fetch);
  await assert.rejects(client.fetch("/healthz"), { code: "unknown_kid" });
  assert.equal(hub.configFetches, 2);
  // A rotated epoch key: one 421, one refetch, then through.
  hub.outer = null;
  await hub.rotateEpoch();
  const once = new Hub(memoryStore(hub), hub.hubId, "https://hub.test", hub.fetch);
  await once.fetch("/healthz");
});

test("an inner 425 corrects the clock once and the next request keeps the offset", async () => {
  let hubTime = Date.now() + 90_000;
  const hub = await fakeHub({
    route: (c) => (Math.abs(c.ts - hubTime) > 30_000 ? { status: 425, body: { time: hubTime } } : { status: 200, body: "ok" }),
  });
  const client = new Hub(memoryStore(hub), hub.hubId, "https://hub.test", hub.fetch);
  assert.equal(await (await client.fetch("/healthz")).text(), "ok");
  assert.equal(hub.calls.length, 2);
  assert.equal(await (await client.fetch("/healthz")).text(), "ok");
  assert.equal(hub.calls.length, 3);
  // A hub that keeps refusing is answered 425 after one correction.
  const stubborn = await fakeHub({ route: () => ({ status: 425, body: { time: Date.now() + 5000 } }) });
  const c2 = new Hub(memoryStore(stubborn), stubborn.hubId, "https://hub.test", stubborn.fetch);
  assert.equal((await c2.fetch("/healthz")).status, 425);
  assert.equal(stubborn.calls.length, 2);
});

test("five calls answered 401 together cause one session refresh", async () => {
  let valid = "a1";
  const hub = await fakeHub({
    route: (c) => {
      if (c.path === "/session/refresh") {
        const body = JSON.parse(c.body);
        if (body.refreshToken !== "r1") return { status: 401 };
        valid = "a2";
        return { status: 200, body: { accessToken: "a2", refreshToken: "r2" } };
      }
      return c.headers.Authorization?.[0] === "Bearer " + valid ? { status: 200, body: "ok" } : { status: 401, body: { error: "unauthorized" } };
    },
  });
  valid = "expired";
  const store = memoryStore(hub);
  const client = new Hub(store, hub.hubId, "https://hub.test", hub.fetch);
  const answers = await Promise.all([1, 2, 3, 4, 5].map(() => client.authFetch("/lumbet/snapshot")));
  assert.deepEqual(answers.map((r) => r.status), [200, 200, 200, 200, 200]);
  assert.equal(hub.calls.filter((c) => c.path === "/session/refresh").length, 1);
  assert.equal(store.refresh, "r2");
  assert.equal(client.refreshRejected, false);
});

test("a refresh refused after another one stored a new token is no rejection", async () => {
  const store = { };
  const hub = await fakeHub({
    route: async (c) => {
      if (c.path === "/session/refresh") {
        store.ref.refresh = "r-other";
        return { status: 401 };
      }
      return { status: 401, body: { error: "unauthorized" } };
    },
  });
  store.ref = memoryStore(hub);
  const client = new Hub(store.ref, hub.hubId, "https://hub.test", hub.fetch);
  assert.equal(await client.refreshSession(), true);
  assert.equal(client.refreshRejected, false);
  store.ref.refresh = "r-spent";
  const honest = await fakeHub({ route: () => ({ status: 401 }) });
  const c2 = new Hub(memoryStore(honest), honest.hubId, "https://hub.test", honest.fetch);
  assert.equal(await c2.refreshSession(), false);
  assert.ok(pairingDead(c2, new Error("x")));
});

test("a legacy session latches; a 403 lumbet_scope does not end the pairing", async () => {
  const hub = await fakeHub({
    route: (c) => (c.path === "/old" ? { status: 401, body: { error: "legacy_session" } } : { status: 403, body: { error: "lumbet_scope" } }),
  });
  const client = new Hub(memoryStore(hub), hub.hubId, "https://hub.test", hub.fetch);
  assert.equal((await client.authFetch("/other")).status, 403);
  assert.equal(pairingDead(client, null), false);
  assert.equal((await client.authFetch("/old")).status, 401);
  assert.equal(pairingDead(client, null), true);
});

test("a stored configuration is used only while fresh and not moving the pin", async () => {
  const hub = await fakeHub({ route: () => ({ status: 200 }) });
  const store = memoryStore(hub);
  store.config = { hubId: hub.hubId, raw: hub.config(), at: Date.now() - 3600_000 };
  await new Hub(store, hub.hubId, "https://hub.test", hub.fetch).fetch("/healthz");
  assert.equal(hub.configFetches, 0);
  store.config = { hubId: hub.hubId, raw: hub.config(), at: Date.now() - 13 * 3600_000 };
  await new Hub(store, hub.hubId, "https://hub.test", hub.fetch).fetch("/healthz");
  assert.equal(hub.configFetches, 1);
});

test("commands go sealed with the data key; a missing direct route falls to the queue for the launch", async () => {
  const dek = new Uint8Array(32).fill(7);
  const queue = [];
  let rpcMissing = false;
  const hub = await fakeHub({
    dek,
    route: (c) => {
      if (c.path === "/lumbet/rpc") {
        if (rpcMissing) return { status: 404, body: "not available" };
        const cmd = JSON.parse(openDEK(dek, Buffer.from(JSON.parse(c.body).blob, "base64")).toString());
        const result = cmd.emailId === "gone" ? { ok: false, error: "Kestiva cannot do that." } : { ok: true, echo: cmd };
        return { status: 200, body: { blob: sealDEK(dek, JSON.stringify(result)).toString("base64") } };
      }
      if (c.path === "/lumbet/command") {
        queue.push(JSON.parse(c.body).blob);
        return { status: 200, body: { id: queue.length } };
      }
      if (c.path === "/lumbet/result") {
        const cmd = JSON.parse(openDEK(dek, Buffer.from(queue.at(-1), "base64")).toString());
        return { status: 200, body: { blob: sealDEK(dek, JSON.stringify({ ok: true, queued: cmd.type })).toString("base64") } };
      }
      return null;
    },
  });
  const store = memoryStore(hub);
  const client = new Hub(store, hub.hubId, "https://hub.test", hub.fetch);
  await assert.rejects(client.runCommand({ type: "list" }), /No key on this device yet/);
  store.dek = dek;
  assert.deepEqual((await client.runCommand({ type: "list", groupId: 1 })).echo, { type: "list", groupId: 1 });
  await assert.rejects(client.runCommand({ type: "thread", emailId: "gone" }), /Kestiva cannot do that/);
  rpcMissing = true;
  assert.equal((await client.runCommand({ type: "folders" })).queued, "folders");
  rpcMissing = false;
  assert.equal((await client.runCommand({ type: "mailbox" })).queued, "mailbox");
  assert.equal(hub.calls.filter((c) => c.path === "/lumbet/rpc").length, 3);
  // Nothing of the command is readable outside the data key.
  assert.equal(hub.calls.some((c) => c.body.includes("mailbox")), false);
});
