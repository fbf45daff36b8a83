// The table of how a try at a server ended, as the phone's outbox and
// send weigh it, against the shapes the desktop's and the hub's queues are
// tested with (testing/fixtures/attempt_ends.json).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test, asset, SOURCE } from "./harness.mjs";

const { attemptEnd, attemptEndOfText, HTTPError, Refusal } = await asset("hub.js");
const { E2EError } = await asset("e2e.js");
const { shapes } = JSON.parse(readFileSync(join(SOURCE, "testing/fixtures/attempt_ends.json"), "utf8"));

test("every shape of the shared table ends as the desktop's and the hub's queues judge it", () => {
  assert.ok(shapes.length > 0);
  for (const c of shapes) assert.equal(attemptEndOfText(c.text, c.status || 0), c.end, `${c.shape}: ${c.text}`);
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
    [new HTTPError("Your sync server could not run that.", 500), "answered"],
    [new HTTPError("message not yet synced", 409), "answered"],
    [new Refusal("That message isn't on the sync server yet."), "answered"],
    // The hub itself could not reach the mail server: it says so.
    [new Refusal("Kestiva could not send that right now.", true), "away"],
    [new Error("No key on this device yet."), "other"],
  ];
  for (const [err, want] of cases) assert.equal(attemptEnd(err), want, `${err.constructor.name}: ${err.message}`);
});
