// The subject the compose sheet shows for a reply, reply all or forward,
// against the cases the hub's own building of the mail is tested with
// (testing/fixtures/answer_subjects.json): the sheet shows what is sent.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test, asset, SOURCE } from "./harness.mjs";

const { answerSubject } = await asset("render.js");
const { cases } = JSON.parse(readFileSync(join(SOURCE, "testing/fixtures/answer_subjects.json"), "utf8"));

test("an answer's subject is the one the hub sends it with, for every shared case", () => {
  assert.ok(cases.length > 0);
  for (const { mode, parent, want } of cases) assert.equal(answerSubject(mode, parent), want, `${mode} ${JSON.stringify(parent)}`);
});
