import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { dropsHeldKey, type HeldKey, staleKeyMs } from "../src/logic/stalekeys";

describe("dropsHeldKey", () => {
  const late = staleKeyMs + 500;
  const cases: { what: string; k: HeldKey; want: boolean }[] = [
    { what: "a shortcut handled at once acts", k: { key: "r", field: "none", ageMs: 20 }, want: false },
    { what: "a shortcut held while the page did not answer does not", k: { key: "r", field: "none", ageMs: late }, want: true },
    { what: "a held Enter on a focused button does not click it", k: { key: "Enter", field: "none", ageMs: late }, want: true },
    { what: "held letters typed into a field still land", k: { key: "r", field: "line", ageMs: late }, want: false },
    { what: "a held line break in the editor lands", k: { key: "Enter", field: "text", ageMs: late }, want: false },
    { what: "a held Enter does not submit a one-line field", k: { key: "Enter", field: "line", ageMs: late }, want: true },
    { what: "a held Ctrl+Enter does not send from the editor", k: { key: "Enter", ctrlKey: true, field: "text", ageMs: late }, want: true },
    { what: "a held Escape does not close", k: { key: "Escape", field: "text", ageMs: late }, want: true },
  ];
  for (const c of cases) {
    it(c.what, () => assert.equal(dropsHeldKey(c.k), c.want));
  }
});
