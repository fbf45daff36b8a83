// The relay as the phone relies on it, from the shared case list that every
// stand-in for the relay passes; here against the mini relay the browser
// tests use, with the phone's own hub client on the other end.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test, SOURCE, asset, fakeHub, waitUntil, within } from "./harness.mjs";
import { ANSWER_WAIT_MS, HEARTBEAT_MS, miniRelay } from "./minirelay.mjs";

const contract = JSON.parse(readFileSync(join(SOURCE, "testing/relay/phone_cases.json"), "utf8"));
const { Hub } = await asset("hub.js");
const { parsePin } = await asset("e2e.js");

// Reads an event stream until `until` holds for the text or the stream ends,
// for 20 s at most: then it fails with what it read.
async function readStream(url, until, what) {
  const res = await within("the stream's head", fetch(url), 20_000);
  if (res.status !== 200) return { status: res.status, text: "", ended: true };
  const reader = res.body.getReader();
  let text = "";
  const read = async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return { status: 200, text, ended: true };
      text += new TextDecoder().decode(value);
      if (until(text)) {
        await reader.cancel();
        return { status: 200, text, ended: false };
      }
    }
  };
  return within(what, read(), 20_000, () => text || "nothing").catch(async (e) => {
    await reader.cancel();
    throw e;
  });
}

test("the mini relay waits as long as the relay does, and speaks up on a quiet stream as often", () => {
  assert.equal(ANSWER_WAIT_MS, contract.answer_wait_ms);
  assert.equal(HEARTBEAT_MS, contract.heartbeat_ms);
});

for (const c of contract.cases) {
  test(c.name, async () => {
    const hub = await fakeHub({ route: () => new Promise(() => {}) });
    hub.tickets = new Map();
    // The waits are shortened here; their lengths are the constants checked above.
    const relay = await miniRelay(hub, { answerWaitMs: 200, heartbeatMs: 200 });
    try {
      if (c.kind === "answer_timeout") {
        const store = { getPin: async () => parsePin(hub.pin), getE2EConfig: async () => null, setE2EConfig: async () => {}, getToken: async () => "t" };
        const client = new Hub(store, hub.hubId, relay.url);
        const err = await client.fetch("/lumbet/snapshot").catch((e) => e);
        assert.equal(err.code, "transport");
        assert.equal(err.status, c.expect.status);
      } else if (c.kind === "changed") {
        hub.tickets.set("good", Date.now() + 60_000);
        const seen = readStream(`${relay.url}/relay/notify?t=good&hub=${hub.hubId}`, (t) => t.includes("event: changed"), "the change on the stream");
        await waitUntil("the relay to hold the phone's stream", () => relay.streams.size > 0, { ms: 20_000, every: 5 });
        relay.sendChanged();
        const r = await seen;
        assert.match(r.text, new RegExp(`event: ${c.expect.event}\\n`));
      } else if (c.kind === "heartbeat") {
        hub.tickets.set("quiet", Date.now() + 60_000);
        const r = await readStream(`${relay.url}/relay/notify?t=quiet&hub=${hub.hubId}`, (t) => t.includes(c.expect.comment), "a comment on the quiet stream");
        assert.equal(r.status, 200);
      } else if (c.kind === "ticket_expiry") {
        hub.tickets.set("short", () => Date.now() + 300);
        const r = await readStream(`${relay.url}/relay/notify?t=short&hub=${hub.hubId}`, () => false, "the stream to end at its ticket's expiry");
        assert.equal(r.status, 200);
        assert.equal(r.ended, c.expect.closed);
      } else if (c.kind === "bad_ticket") {
        hub.tickets.set("old", Date.now() - 1);
        for (const t of ["old", "forged", ""]) {
          const r = await readStream(`${relay.url}/relay/notify?t=${t}&hub=${hub.hubId}`, () => true, "the stream's first bytes");
          assert.notEqual(r.status, 200, t);
        }
      } else {
        assert.fail("a case this stand-in does not know: " + c.kind);
      }
    } finally {
      await relay.close();
    }
  });
}
