import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { acceptSteps, mailCount, parseTags, replyTime, type SenderSuggestion, webLink } from "../src/logic/senders";

const offer = (kind: string, extra: Partial<SenderSuggestion> = {}): SenderSuggestion => ({
  kind,
  target: "ann@x.com",
  evidence: "",
  headline: "",
  notForLabel: "",
  notForHint: "",
  stopLabel: "",
  ...extra,
});

describe("acceptSteps", () => {
  const cases: { kind: string; extra?: Partial<SenderSuggestion>; method: string | null; args?: unknown[] }[] = [
    {
      kind: "make_vip",
      method: "services.SenderPreferenceService.SetSenderPreference",
      args: [{ accountId: 4, senderEmail: "ann@x.com", decision: "vip" }],
    },
    {
      kind: "move_to_feed",
      method: "services.SenderPreferenceService.SetSenderPreference",
      args: [{ accountId: 4, senderEmail: "ann@x.com", decision: "feed" }],
    },
    {
      kind: "move_to_tab",
      extra: { tabId: "custom.news" },
      method: "services.SplitInboxService.AddSenderToSplitInbox",
      args: [2, "custom.news", "ann@x.com"],
    },
    { kind: "move_to_tab", method: null },
    { kind: "unsubscribe", extra: { emailId: "m-9" }, method: "services.EmailService.Unsubscribe", args: ["m-9"] },
    { kind: "unsubscribe", method: null },
    {
      kind: "bundle_subject",
      method: "services.BundlesService.SetBundleRule",
      args: [{ accountId: 4, senderEmail: "ann@x.com", mode: "sender_subject" }],
    },
    {
      kind: "bundle_sender",
      method: "services.BundlesService.SetBundleRule",
      args: [{ accountId: 4, senderEmail: "ann@x.com", mode: "sender" }],
    },
    { kind: "split_domain", extra: { splitName: "Acme" }, method: null },
    { kind: "follow_up", method: null },
  ];
  for (const c of cases) {
    it(`${c.kind}${c.extra ? " with " + Object.keys(c.extra).join(", ") : ""}`, () => {
      const got = acceptSteps(offer(c.kind, c.extra), 2, 4, "ann@x.com");
      if (c.method === null) return assert.equal(got, null);
      assert.deepEqual(got, { method: c.method, args: c.args });
    });
  }

  it("split_domain opens the named tab with the offer's query", () => {
    const got = acceptSteps(offer("split_domain", { splitName: "Acme", splitQuery: "domain:acme.com" }), 2, 4, "ann@x.com");
    assert.equal(got?.method, "services.SplitInboxService.CreateSplitInbox");
    const req = got?.args[0] as Record<string, unknown>;
    assert.deepEqual([req.groupId, req.name, req.query], [2, "Acme", "domain:acme.com"]);
  });
});

describe("webLink", () => {
  const cases: [string | undefined, string | null][] = [
    ["https://example.com/ann", "https://example.com/ann"],
    ["http://example.com", "http://example.com/"],
    ["javascript:alert(1)", null],
    ["JavaScript:alert(1)", null],
    ["data:text/html,<b>x</b>", null],
    ["file:///etc/passwd", null],
    ["example.com", null],
    ["", null],
    [undefined, null],
  ];
  for (const [url, want] of cases) it(String(url), () => assert.equal(webLink(url), want));
});

describe("panel wording", () => {
  it("parses tags: trimmed, blanks and repeats in any case dropped", () => {
    assert.deepEqual(parseTags(" client, , Board,client ,board"), ["client", "Board"]);
  });
  it("counts mail and conversations", () => {
    assert.equal(mailCount(1, 1), "1 message");
    assert.equal(mailCount(12, 3), "12 messages in 3 conversations");
    assert.equal(mailCount(2, 1), "2 messages in 1 conversation");
  });
  it("says how fast the user replies, or nothing", () => {
    assert.equal(replyTime(0, true), "");
    assert.equal(replyTime(90, false), "");
    assert.equal(replyTime(45, true), "You usually reply within 45 min");
    assert.equal(replyTime(60, true), "You usually reply within 1 hour");
    assert.equal(replyTime(60 * 72, true), "You usually reply within 3 days");
  });
});
