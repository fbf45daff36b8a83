import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { groupAsks, rankDue, rankSpacingMs, suggestionYes, type AgentStatusLike, type SuggestionLike } from "../src/logic/needsyou";

const s = (kind: string, extra: Partial<SuggestionLike> = {}): SuggestionLike => ({
  kind,
  target: "t",
  accountId: 3,
  evidence: "",
  headline: "",
  notForLabel: "",
  notForHint: "",
  stopLabel: "",
  ...extra,
});

describe("groupAsks", () => {
  it("keeps the heading order and drops empty and unknown groups", () => {
    const order = [
      { id: "codes", name: "Codes" },
      { id: "bill", name: "Bills" },
      { id: "reply", name: "Replies" },
    ];
    const got = groupAsks([{ group: "reply" }, { group: "bill" }, { group: "odd" }, { group: "reply" }], order);
    assert.deepEqual(
      got.map((g) => [g.id, g.asks.length]),
      [
        ["bill", 1],
        ["reply", 2],
      ],
    );
  });
});

describe("suggestionYes", () => {
  it("runs each kind's existing action", () => {
    assert.deepEqual(suggestionYes(s("mute_thread"), 1), { kind: "mute" });
    assert.deepEqual(suggestionYes(s("follow_up"), 1), { kind: "reply" });
    assert.deepEqual(suggestionYes(s("remove_vip", { senderEmail: "v@x.com" }), 1), {
      kind: "call",
      step: { method: "services.SenderPreferenceService.RemoveVIP", args: [3, "v@x.com"] },
    });
    assert.deepEqual(suggestionYes(s("arrive_as_read", { tabId: "news" }), 7), {
      kind: "call",
      step: { method: "services.SplitInboxService.SetSplitInboxArriveAsRead", args: [7, "news", true] },
    });
    const tab = suggestionYes(s("list_tab", { splitName: "ops", splitQuery: "to:ops@l.x" }), 7);
    assert.equal(tab?.kind, "call");
    assert.equal(tab?.kind === "call" && tab.step.method, "services.SplitInboxService.CreateSplitInbox");
    assert.deepEqual(tab?.kind === "call" && (tab.step.args[0] as { query: string; name: string }).query, "to:ops@l.x");
    assert.equal(suggestionYes(s("list_tab"), 7), null);
    assert.equal(suggestionYes(s("arrive_as_read"), 7), null);
    assert.equal(suggestionYes(s("bundle_sender", { senderEmail: "n@x.com" }), 7)?.kind, "call");
  });
});

describe("rankDue", () => {
  const now = 1_000_000_000;
  it("asks the model only for a group this computer runs with a model, at most every ten minutes", () => {
    const cases: [string, AgentStatusLike | null, number | undefined, boolean][] = [
      ["never ranked here", { runs: true, hasCompleter: true }, undefined, true],
      ["ranked ten minutes ago", { runs: true, hasCompleter: true }, now - rankSpacingMs, true],
      ["ranked a minute ago", { runs: true, hasCompleter: true }, now - 60_000, false],
      ["the sync server runs the group", { runs: false, hasCompleter: true }, undefined, false],
      ["no model for the group", { runs: true, hasCompleter: false }, undefined, false],
      ["no status", null, undefined, false],
    ];
    for (const [name, st, last, want] of cases) assert.equal(rankDue(st, last, now), want, name);
  });
});
