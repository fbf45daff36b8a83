import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { type AboutSend, DismissedFailures, moreNoticesLabel, noticeView, untrueSendNotices } from "../src/logic/notices";

describe("the notice strip", () => {
  const five = [1, 2, 3, 4, 5];
  const cases: { what: string; list: number[]; open: boolean; shown: number[]; more: number }[] = [
    { what: "a few are all shown", list: [1, 2, 3], open: false, shown: [1, 2, 3], more: 0 },
    { what: "more than a few: the newest, and the rest counted", list: five, open: false, shown: [3, 4, 5], more: 2 },
    { what: "opened: all of them", list: five, open: true, shown: five, more: 0 },
    { what: "none", list: [], open: false, shown: [], more: 0 },
  ];
  for (const c of cases) {
    it(c.what, () => {
      assert.deepEqual(noticeView(c.list, c.open), { shown: c.shown, more: c.more });
    });
  }

  it("says how many more", () => {
    assert.equal(moreNoticesLabel(1), "1 more notice");
    assert.equal(moreNoticesLabel(12), "12 more notices");
  });
});

describe("notices about sends", () => {
  // The notice of a failed send, raised at moment 5; a read of the send
  // states begun at moment 10.
  const failed: AboutSend = { id: 5, send: "a@x", sendState: "failed" };
  const cases: {
    what: string;
    notice: AboutSend;
    reported: { messageId: string; state: string }[];
    asked: string[];
    followed: string[];
    since?: number;
    goes: boolean;
  }[] = [
    { what: "still failed: stays", notice: failed, reported: [{ messageId: "a@x", state: "failed" }], asked: ["a@x"], followed: ["a@x"], goes: false },
    {
      what: "being sent again (a retry, a new send of it): goes",
      notice: failed,
      reported: [{ messageId: "a@x", state: "sending" }],
      asked: ["a@x"],
      followed: ["a@x"],
      goes: true,
    },
    {
      what: "no longer reported (sent after all, cancelled back to Drafts, discarded): goes",
      notice: failed,
      reported: [{ messageId: "b@x", state: "failed" }],
      asked: ["a@x", "b@x"],
      followed: [],
      goes: true,
    },
    {
      what: "raised after the read began: waits for the next read",
      notice: { ...failed, id: 11 },
      reported: [],
      asked: ["a@x"],
      followed: ["a@x"],
      goes: false,
    },
    { what: "not asked about but still followed: stays", notice: failed, reported: [], asked: [], followed: ["a@x"], goes: false },
    { what: "no longer followed at all: goes", notice: failed, reported: [], asked: [], followed: [], goes: true },
    { what: "a notice about no send: stays", notice: { id: 5 }, reported: [], asked: ["a@x"], followed: [], goes: false },
    {
      what: "raised while the outbox did not list the send, and it still does not: stays",
      notice: { id: 5, send: "a@x", sendState: "" },
      reported: [],
      asked: ["a@x"],
      followed: ["a@x"],
      goes: false,
    },
    {
      what: "raised while the send was being sent, and it failed since: goes",
      notice: { id: 5, send: "a@x", sendState: "sending" },
      reported: [{ messageId: "a@x", state: "failed" }],
      asked: ["a@x"],
      followed: ["a@x"],
      goes: true,
    },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const untrue = untrueSendNotices([c.notice], c.reported, new Set(c.asked), new Set(c.followed), c.since ?? 10);
      assert.equal(untrue.has(c.notice.id), c.goes);
    });
  }

  it("settles each notice of a read on its own send", () => {
    const list: AboutSend[] = [
      { id: 1, send: "a@x", sendState: "failed" },
      { id: 2 },
      { id: 3, send: "b@x", sendState: "failed" },
      { id: 4, send: "c@x", sendState: "failed" },
    ];
    const reported = [
      { messageId: "a@x", state: "failed" },
      { messageId: "b@x", state: "sending" },
    ];
    const asked = new Set(["a@x", "b@x", "c@x"]);
    assert.deepEqual([...untrueSendNotices(list, reported, asked, asked, 10)].sort(), [3, 4]);
  });
});

describe("dismissed failures of sends", () => {
  it("stay dismissed while the send has not changed", () => {
    const d = new DismissedFailures();
    d.note("a@x", "Couldn't send your email.", 7);
    assert.equal(d.holds("a@x", "Couldn't send your email."), true);
    assert.equal(d.holds("a@x", "Couldn't send your email — the server refused it."), false, "other words are told");
    assert.equal(d.holds("b@x", "Couldn't send your email."), false);
    // A read that finds it still failed, or does not ask about it, keeps it.
    d.settle([{ messageId: "a@x", state: "failed" }], new Set(["a@x"]), 9);
    d.settle([], new Set(["b@x"]), 9);
    assert.equal(d.holds("a@x", "Couldn't send your email."), true);
  });

  it("are forgotten once the send changed, but not on what a read saw before the dismissal", () => {
    const d = new DismissedFailures();
    d.note("a@x", "Not sent.", 7);
    d.settle([], new Set(["a@x"]), 6);
    assert.equal(d.holds("a@x", "Not sent."), true, "a read begun before the dismissal");
    d.settle([{ messageId: "a@x", state: "sending" }], new Set(["a@x"]), 8);
    assert.equal(d.holds("a@x", "Not sent."), false, "being sent again");
    d.note("a@x", "Not sent.", 9);
    d.forget("a@x");
    assert.equal(d.holds("a@x", "Not sent."), false, "the user acted on it");
  });

  it("keep only the newest within their bound", () => {
    const d = new DismissedFailures(2);
    d.note("a@x", "Not sent.", 1);
    d.note("b@x", "Not sent.", 2);
    d.note("a@x", "Not sent.", 3);
    d.note("c@x", "Not sent.", 4);
    assert.deepEqual(
      ["a@x", "b@x", "c@x"].map((s) => d.holds(s, "Not sent.")),
      [true, false, true],
    );
  });
});
