// The AI settings' pure helpers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { presetFor, presets, rankSwitchOffered, percent, testLine, type RankStatus } from "../src/logic/ai";

test("presets are local servers without keys, llama.cpp off the sync server's port", () => {
  assert.deepEqual(
    presets.map((p) => p.baseUrl),
    ["http://127.0.0.1:11434/v1", "http://127.0.0.1:1234/v1", "http://127.0.0.1:8081/v1"],
  );
  assert.match(presetFor("llamacpp")?.hint ?? "", /llama-server --port 8081/);
  assert.equal(presetFor("nope"), undefined);
});

test("the model ranking switch is offered once on or at twenty pairs", () => {
  const status = (applied: boolean, pairs: number): RankStatus => ({
    applied,
    score: {
      rules: { label: "rules", concordance: 0.5, pairs: 30, done: 5, bad: 6 },
      model: { label: "m", concordance: 0.6, pairs, done: 4, bad: 5 },
      verdict: "",
    },
  });
  assert.equal(rankSwitchOffered(null), false);
  assert.equal(rankSwitchOffered(status(false, 19)), false);
  assert.equal(rankSwitchOffered(status(false, 20)), true);
  assert.equal(rankSwitchOffered(status(true, 0)), true);
  assert.equal(percent(-1), "—");
  assert.equal(percent(0.875), "88%");
});

test("a test's line names the model and the time it took", () => {
  assert.equal(testLine({ ok: true, message: "Connected.", model: "llama3", latencyMs: 42 }), "Connected. llama3 (42 ms)");
  assert.equal(testLine({ ok: false, message: "An endpoint and a model are both required.", model: "", latencyMs: 0 }),
    "An endpoint and a model are both required.");
});
