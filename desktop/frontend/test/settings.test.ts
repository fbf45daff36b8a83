import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  extendChoices,
  mergeProgress,
  moveInOrder,
  progressFraction,
  progressText,
  refreshWords,
  windowLabel,
} from "../src/logic/settings";

describe("moveInOrder", () => {
  const ids = ["custom.a", "preset.github", "custom.b"];
  const cases: { what: string; id: string; delta: number; want: string[] | null }[] = [
    { what: "up one", id: "custom.b", delta: -1, want: ["custom.a", "custom.b", "preset.github"] },
    { what: "down one", id: "custom.a", delta: 1, want: ["preset.github", "custom.a", "custom.b"] },
    { what: "far past the end stops at the end", id: "custom.a", delta: 9, want: ["preset.github", "custom.b", "custom.a"] },
    { what: "the first cannot go up", id: "custom.a", delta: -1, want: null },
    { what: "the last cannot go down", id: "custom.b", delta: 1, want: null },
    { what: "an unknown id", id: "imbox", delta: 1, want: null },
  ];
  for (const c of cases) it(c.what, () => assert.deepEqual(moveInOrder(ids, c.id, c.delta), c.want));

  it("leaves the given list alone", () => {
    moveInOrder(ids, "custom.a", 1);
    assert.deepEqual(ids, ["custom.a", "preset.github", "custom.b"]);
  });
});

describe("extendChoices", () => {
  const estimate = { counts: { "30": 100, "90": 400, "180": 400, "365": 900, "3650": 2000 }, trash_spam_counts: { "90": 7 } };

  it("asks for what the servers hold beyond the stored mail, and for everything at the end", () => {
    const got = extendChoices(estimate, 120, 45, false);
    assert.deepEqual(
      got.map((c) => [c.label, c.count, c.budget, c.reached]),
      [
        ["1 month", 100, 0, true],
        ["3 months", 400, 280, false],
        ["6 months", 400, 280, false],
        ["1 year", 900, 780, false],
        ["All mail", 2000, 0, false],
      ],
    );
    assert.equal(got[1].trashSpam, 7);
    assert.equal(got[0].trashSpam, null);
  });

  it("without an estimate offers every wider window and knows no counts", () => {
    const got = extendChoices(null, 0, 30, false);
    assert.deepEqual(
      got.map((c) => [c.count, c.reached]),
      [
        [null, true],
        [null, false],
        [null, false],
        [null, false],
        [null, false],
      ],
    );
  });

  it("a complete history has nothing to offer; bad counts are unknown", () => {
    assert.ok(extendChoices(estimate, 0, 30, true).every((c) => c.reached));
    const bad = extendChoices({ counts: { "90": -1, "180": NaN } }, 0, 30, false);
    assert.equal(bad[1].count, null);
    assert.equal(bad[2].count, null);
  });
});

describe("wording", () => {
  it("names windows", () => {
    assert.deepEqual([1, 30, 90, 365, 730, 3650, 9999].map(windowLabel), [
      "1 day",
      "1 month",
      "3 months",
      "1 year",
      "2 years",
      "All mail",
      "All mail",
    ]);
  });

  it("describes progress, also before the first folder is known", () => {
    assert.equal(progressText({ folder: "INBOX", index: 2, total: 5, stored: 1234 }), "INBOX (folder 2 of 5): 1,234 messages so far");
    assert.equal(progressText({ folder: "", index: 0, total: 0, stored: 1 }), "1 message so far");
    assert.equal(progressFraction({ folder: "", index: 2, total: 4, stored: 0 }), 0.5);
    assert.equal(progressFraction({ folder: "", index: 0, total: 0, stored: 0 }), null);
  });
});

describe("mergeProgress", () => {
  it("keeps what a partial payload leaves out and ignores bad values", () => {
    let p = mergeProgress(undefined, { phase: "connecting", attempt: 1 });
    assert.deepEqual(p, { folder: "", index: 0, total: 0, stored: 0 });
    p = mergeProgress(p, { folder_index: 2, folder_total: 5, folder_name: "INBOX", messages_so_far: 40 });
    p = mergeProgress(p, { folder_name: "Archive", messages_so_far: 90 });
    assert.deepEqual(p, { folder: "Archive", index: 2, total: 5, stored: 90 });
    p = mergeProgress(p, { phase: "downloading", folder_index: "3", messages_so_far: -1 });
    assert.deepEqual(p, { folder: "Archive", index: 2, total: 5, stored: 90 });
  });
});

describe("sorting all mail again", () => {
  it("says what the sort did in words", () => {
    const cases: [unknown, string][] = [
      [
        { accounts_processed: 2, folders_reclassified: 0, emails_recategorized: 31, new_emails_fetched: 0 },
        "Sorted 2 accounts: 31 messages moved to another tab.",
      ],
      [{ accounts_processed: 1, folders_reclassified: 1, emails_recategorized: 1 }, "Sorted 1 account: 1 message moved to another tab, 1 folder recognised anew."],
      [{ accounts_processed: 1, folders_reclassified: 3, emails_recategorized: 0 }, "Sorted 1 account: 0 messages moved to another tab, 3 folders recognised anew."],
      [{ accounts_processed: 0 }, "No account was sorted."],
      [null, "No account was sorted."],
    ];
    for (const [result, want] of cases) assert.equal(refreshWords(result), want, JSON.stringify(result));
  });
});
