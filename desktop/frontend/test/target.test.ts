import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { actionTarget, type ConversationRow, openState, readMarks } from "../src/logic/target";

const open: ConversationRow = { id: "open", threadId: "t-open" };
const hit: ConversationRow = { id: "hit", threadId: "t-hit" };
const selected: ConversationRow = { id: "selected", threadId: "t-sel" };

describe("the conversation an action acts on", () => {
  const cases: { what: string; open?: boolean; search?: boolean; hit?: boolean; list?: boolean; want: string | null }[] = [
    { what: "the open conversation, whatever the list has selected", open: true, list: true, want: "open" },
    { what: "the open conversation over the search hits", open: true, search: true, hit: true, want: "open" },
    { what: "the selected row when nothing is open", list: true, want: "selected" },
    { what: "the hit that holds the keyboard among search results", search: true, hit: true, list: false, want: "hit" },
    // The list behind the results keeps its selection, which the user
    // cannot see.
    { what: "nothing among search results without a hit in hand", search: true, list: false, want: null },
    { what: "nothing when another view (Needs you) takes the list's place", list: false, want: null },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const got = actionTarget({
        open: c.open ? open : null,
        searchShown: !!c.search,
        focusedHit: c.hit ? hit : null,
        listShown: !!c.list,
        selected,
      });
      assert.equal(got?.id ?? null, c.want);
    });
  }
});

describe("the open conversation's state", () => {
  it("is as large as the reader shows it, though opened from a message read by id", () => {
    // GetEmailByID knows no conversation: its threadCount is 0.
    assert.equal(openState({ id: "m", threadId: "t", threadCount: 0 }, null, 3).threadCount, 3);
    assert.equal(openState({ id: "m", threadId: "t", threadCount: 4 }, null, 1).threadCount, 4);
    assert.equal(openState({ id: "m", threadId: "", threadCount: 0 }, null, 1).threadCount, 0);
  });
  it("carries the marks learnt since it opened", () => {
    const s = openState({ id: "m", threadId: "t", isImportant: false, isRead: false }, { isImportant: true }, 1);
    assert.deepEqual([s.isImportant, s.isRead], [true, false]);
  });
  it("reads the back end's marks, whose false ones the record leaves out", () => {
    assert.deepEqual(readMarks({ id: "m", isRead: true, isImportant: true, isDone: false, isSetAside: false }), {
      isRead: true,
      isImportant: true,
      isDone: false,
      isSnoozed: false,
      isSetAside: false,
      snoozeUntil: undefined,
    });
    assert.equal(readMarks({ isSnoozed: true, snoozeUntil: "2026-03-02T08:00:00Z" })?.snoozeUntil, "2026-03-02T08:00:00Z");
    assert.equal(readMarks(null), null);
    // A mark of another type is no mark at all.
    assert.equal(readMarks({ isImportant: "true" })?.isImportant, undefined);
  });
});
