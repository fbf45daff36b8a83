import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { textPieces } from "../src/logic/plaintext";

describe("textPieces", () => {
  const cases: { what: string; text: string; size: number; want: string[] }[] = [
    { what: "a short text is one piece", text: "one\ntwo", size: 10, want: ["one\ntwo"] },
    { what: "pieces end after a line break", text: "aaaa\nbbbb\ncccc\n", size: 8, want: ["aaaa\n", "bbbb\n", "cccc\n"] },
    { what: "a line longer than a piece is cut", text: "abcdefghij", size: 4, want: ["abcd", "efgh", "ij"] },
    { what: "a break early in the piece is not waited for", text: "a\nbcdefghij", size: 6, want: ["a\nbcde", "fghij"] },
    { what: "a surrogate pair stays whole", text: "abc\u{1F600}def", size: 4, want: ["abc", "\u{1F600}de", "f"] },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const got = textPieces(c.text, c.size);
      assert.deepEqual(got, c.want);
      assert.equal(got.join(""), c.text);
    });
  }
});
