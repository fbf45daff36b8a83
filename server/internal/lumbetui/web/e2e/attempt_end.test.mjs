// The table of how a try at a server ended, as the phone's outbox and
// send weigh it, against the shapes the desktop's and the hub's queues are
// tested with (testing/fixtures/attempt_ends.json).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test, asset, SOURCE } from "./harness.mjs";

const { attemptEnd, attemptEndOfText, HTTPError, Refusal, askedLaterWaitMs, retryAfterSeconds, ASKED_LATER_GIVE_UP_MS } =
  await asset("hub.js");
const { E2EError } = await asset("e2e.js");
const { shapes } = JSON.parse(readFileSync(join(SOURCE, "testing/fixtures/attempt_ends.json"), "utf8"));

test("every shape of the shared table ends as the desktop's and the hub's queues judge it", () => {
  assert.ok(shapes.length > 0);
  for (const c of shapes) {
    assert.equal(attemptEndOfText(c.text, c.status || 0, c.retryAfter === true), c.end, `${c.shape}: ${c.text}`);
  }
});

test("what a call to the hub throws is weighed by the same table", () => {
  const cases = [
    [new TypeError("Failed to fetch"), "away"],
    [new E2EError("transport", "Could not reach your sync server."), "away"],
    [new E2EError("transport", "Your sync server did not answer in time.", 0, true), "away"],
    [new E2EError("transport", "e2e: relay answered 502", 502), "away"],
    [new E2EError("transport", "e2e: relay answered 500", 500), "answered"],
    // The sealed channel's own faults say nothing of the hub's reach.
    [new E2EError("bad_envelope", "e2e: malformed answer"), "other"],
    [new E2EError("no_e2e", "this sync server does not support the sealed channel", 404), "answered"],
    [new HTTPError("Send failed", 503), "away"],
    // Busy with a time to come back, or at its rate limit: asked for later.
    [new HTTPError("Your sync server could not run that.", 503, "", 30), "later"],
    [new HTTPError("Could not send the command to your computer.", 429), "later"],
    [new E2EError("rate_limited", "rate_limited", 429), "later"],
    [new E2EError("transport", "e2e: relay answered 429", 429), "later"],
    [new Refusal("Kestiva could not send that right now.", false, true), "later"],
    [new HTTPError("Your sync server could not run that.", 500), "answered"],
    [new HTTPError("message not yet synced", 409), "answered"],
    [new Refusal("That message isn't on the sync server yet."), "answered"],
    // The hub itself could not reach the mail server: it says so.
    [new Refusal("Kestiva could not send that right now.", true), "away"],
    [new Error("No key on this device yet."), "other"],
  ];
  for (const [err, want] of cases) assert.equal(attemptEnd(err), want, `${err.constructor.name}: ${err.message}`);
});

test("an action its server asked to try later waits as long again as it has been asked, or its Retry-After", () => {
  const min = 60_000;
  const cases = [
    // [asked for (ms), Retry-After (s), wait (ms)]
    [0, 0, min],
    [30_000, 0, min],
    [4 * min, 0, 4 * min],
    [5 * 3600_000, 0, 2 * 3600_000],
    [0, 600, 600_000],
    [10 * min, 120, 10 * min],
    [0, 10 * 86400, 86400_000],
  ];
  for (const [asked, retryAfter, want] of cases) assert.equal(askedLaterWaitMs(asked, retryAfter), want, `${asked} ${retryAfter}`);
  assert.equal(ASKED_LATER_GIVE_UP_MS, 86400_000);
  const now = Date.parse("2026-01-01T00:00:00Z");
  assert.equal(retryAfterSeconds("120", now), 120);
  assert.equal(retryAfterSeconds("Thu, 01 Jan 2026 00:10:00 GMT", now), 600);
  assert.equal(retryAfterSeconds("Wed, 31 Dec 2025 23:00:00 GMT", now), 0);
  assert.equal(retryAfterSeconds("999999999999", now), 86400);
  assert.equal(retryAfterSeconds(null, now), 0);
  assert.equal(retryAfterSeconds("soon", now), 0);
});
