import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { joinRows, kindLabel, onlyAttachmentsNote, previewable, readParts, readRows } from "../src/logic/attachments";
import { menuItems, menuKeyStep, menuPosition, resortWords } from "../src/logic/menu";
import { pendingBundleKeys, withBundleTotals } from "../src/logic/listrows";
import { warmRetryAfterMs } from "../src/logic/bodywarm";
import { shortcutFor } from "../src/logic/shortcuts";
import { moveChoices, readMoveTargets } from "../src/logic/movetargets";
import {
  failureNotices,
  localCopyIds,
  readCancelResult,
  readFailedOps,
  readFailureItems,
  readSendStates,
  sendLine,
  sendMark,
  stillOpen,
  trackSend,
} from "../src/logic/outbox";
import { choiceTime, rfc3339Local, snoozeChoices } from "../src/logic/snoozetimes";
import { unsubscribeOutcome } from "../src/logic/unsubscribe";

// The tests run with TZ=UTC (see run.mjs), so local time is UTC here.
describe("snooze times", () => {
  const cases: { what: string; now: string; want: [string, string][] }[] = [
    {
      what: "a weekday morning offers all four",
      now: "2026-12-16T09:20:00Z", // Wednesday
      want: [
        ["later", "2026-12-16T13:00:00Z"],
        ["tomorrow", "2026-12-17T08:00:00Z"],
        ["weekend", "2026-12-19T08:00:00Z"],
        ["nextweek", "2026-12-21T08:00:00Z"],
      ],
    },
    {
      what: "a whole hour is not rounded up",
      now: "2026-12-16T10:00:00Z",
      want: [
        ["later", "2026-12-16T13:00:00Z"],
        ["tomorrow", "2026-12-17T08:00:00Z"],
        ["weekend", "2026-12-19T08:00:00Z"],
        ["nextweek", "2026-12-21T08:00:00Z"],
      ],
    },
    {
      what: "late evening has no later today",
      now: "2026-12-16T19:30:00Z",
      want: [
        ["tomorrow", "2026-12-17T08:00:00Z"],
        ["weekend", "2026-12-19T08:00:00Z"],
        ["nextweek", "2026-12-21T08:00:00Z"],
      ],
    },
    {
      what: "Friday has no weekend choice",
      now: "2026-12-18T09:00:00Z",
      want: [
        ["later", "2026-12-18T12:00:00Z"],
        ["tomorrow", "2026-12-19T08:00:00Z"],
        ["nextweek", "2026-12-21T08:00:00Z"],
      ],
    },
    {
      what: "Sunday's next week is a week after tomorrow, across a month end",
      now: "2026-05-31T09:00:00Z",
      want: [
        ["later", "2026-05-31T12:00:00Z"],
        ["tomorrow", "2026-06-01T08:00:00Z"],
        ["nextweek", "2026-06-08T08:00:00Z"],
      ],
    },
    {
      what: "New Year's Eve rolls into the next year",
      now: "2026-12-31T23:10:00Z", // Thursday
      want: [
        ["tomorrow", "2027-01-01T08:00:00Z"],
        ["weekend", "2027-01-02T08:00:00Z"],
        ["nextweek", "2027-01-04T08:00:00Z"],
      ],
    },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const got = snoozeChoices(new Date(c.now)).map((x) => [x.id, x.at.toISOString().replace(".000", "")]);
      assert.deepEqual(got, c.want);
    });
  }

  it("writes wake times with the zone and whole seconds", () => {
    assert.equal(rfc3339Local(new Date("2026-12-16T13:00:00.750Z")), "2026-12-16T13:00:00Z");
  });

  it("names the day, and the date once it is more than a week out", () => {
    const now = new Date("2026-12-16T09:20:00Z");
    assert.equal(choiceTime(new Date("2026-12-17T08:00:00Z"), now, "en-US", "UTC").replace(/\u202f/g, " "), "Thu 8:00 AM");
    assert.equal(choiceTime(new Date("2027-01-04T08:00:00Z"), now, "en-US", "UTC").replace(/\u202f/g, " "), "Mon, Jan 4, 8:00 AM");
  });
});

describe("move picker", () => {
  const tabs = [
    { id: "imbox", name: "Imbox" },
    { id: "feed", name: "Feed" },
    { id: "custom.1", name: "Receipts" },
  ];
  const targets = readMoveTargets({
    accounts: [{ accountId: 1, email: "a@x" }],
    targets: [
      { accountId: 2, name: "Receipts/2026", excluded: false },
      { accountId: 1, name: "Projects" },
      { accountId: 2, name: "Projects" },
      { accountId: 1, name: "" },
      { accountId: "1", name: "Wrong id type" },
      null,
      { accountId: 1, name: "Projects" },
    ],
  });

  it("reads only well-formed targets", () => {
    assert.deepEqual(
      targets.map((t) => `${t.accountId}:${t.name}`),
      ["2:Receipts/2026", "1:Projects", "2:Projects", "1:Projects"],
    );
    assert.deepEqual(readMoveTargets("nonsense"), []);
  });

  it("offers tabs but the current one, then folders once per name", () => {
    const got = moveChoices(tabs, targets, "imbox", "");
    assert.deepEqual(
      got.map((c) => (c.kind === "tab" ? `tab:${c.id}` : `folder:${c.name}:${c.accountIds.join(",")}`)),
      ["tab:feed", "tab:custom.1", "folder:Projects:1,2", "folder:Receipts/2026:2"],
    );
  });

  it("filters by the typed text and offers to create only a new name", () => {
    const label = (q: string, t = targets) =>
      moveChoices(tabs, t, null, q).map((c) => (c.kind === "tab" ? `tab:${c.name}` : `${c.create ? "create" : "folder"}:${c.name}`));
    assert.deepEqual(label("rec"), ["tab:Receipts", "folder:Receipts/2026", "create:rec"]);
    assert.deepEqual(label("  projects "), ["folder:Projects"]);
    // Without the back end's folder list, a typed name may or may not exist.
    assert.deepEqual(label("Taxes", null), ["folder:Taxes", "create:Taxes"]);
    assert.deepEqual(label("", null), ["tab:Imbox", "tab:Feed", "tab:Receipts"]);
  });
});

describe("context menu", () => {
  const actions = (...args: Parameters<typeof menuItems>) => menuItems(...args).map((i) => i.action);

  it("offers the opposite of each mark the row has", () => {
    assert.deepEqual(actions({ threadId: "t1" }, "tab"), [
      "open", "archive", "done", "trash", "spam", "read", "important", "snooze", "setaside", "move", "resort", "mute", "block",
    ]);
    assert.deepEqual(
      actions({ threadId: "t1", isRead: true, isImportant: true, isDone: true, isSetAside: true, isSnoozed: true, hasListUnsubscribe: true }, "tab"),
      ["open", "archive", "undone", "trash", "spam", "unread", "unimportant", "unsnooze", "unsetaside", "move", "resort", "mute", "block", "unsubscribe"],
    );
  });

  it("follows the place: spam, the snoozed list and set aside", () => {
    const spam = actions({}, "folder", "spam");
    assert.ok(spam.includes("notspam") && !spam.includes("spam"));
    assert.ok(!spam.includes("done"), "a message without a conversation is done by archiving");
    assert.ok(actions({}, "snoozed").includes("unsnooze"));
    assert.ok(actions({}, "setaside").includes("unsetaside"));
    assert.ok(actions({}, "folder", "trash").includes("spam"));
    // Only a tab's mail is sorted into tabs again.
    for (const [kind, type] of [["folder", "sent"], ["snoozed", undefined], ["mailfolder", undefined]] as const) {
      assert.ok(!actions({}, kind, type).includes("resort"), kind);
    }
  });

  it("says where a message sorted again went", () => {
    const tabs = [{ id: "imbox", name: "Imbox" }, { id: "feed", name: "The Feed" }];
    const cases: [unknown, string][] = [
      [{ category: "feed", changed: true }, "Moved to The Feed"],
      [{ category: "custom.7", changed: true }, "Moved to custom.7"],
      [{ category: "", changed: true }, "Moved out of the tabs"],
      [{ category: "imbox", changed: false }, "Already in the right tab"],
      [null, "Already in the right tab"],
    ];
    for (const [result, want] of cases) assert.equal(resortWords(result, tabs), want, JSON.stringify(result));
  });

  it("names the keys that do the same from the list", () => {
    for (const item of menuItems({ threadId: "t1", hasListUnsubscribe: true }, "tab")) {
      if (!item.key || item.key === "Enter") continue;
      const s = shortcutFor({ key: item.key });
      assert.ok(s, `${item.action}: ${item.key} is no shortcut`);
    }
    assert.equal(shortcutFor({ key: "b" }), "snooze");
    assert.equal(shortcutFor({ key: "U" }), "toggleRead");
    assert.equal(shortcutFor({ key: "v", inField: true }), null);
  });

  it("moves through the items with wrap-around", () => {
    const steps: [string, number, number | null][] = [
      ["ArrowDown", -1, 0],
      ["ArrowDown", 2, 3],
      ["ArrowDown", 4, 0],
      ["ArrowUp", 0, 4],
      ["ArrowUp", -1, 4],
      ["Home", 3, 0],
      ["End", 0, 4],
      ["a", 1, null],
    ];
    for (const [key, from, want] of steps) assert.equal(menuKeyStep(key, from, 5), want, `${key} from ${from}`);
    assert.equal(menuKeyStep("ArrowDown", 0, 0), null);
  });

  it("stays inside the window", () => {
    assert.deepEqual(menuPosition(100, 100, 200, 300, 1000, 800), { left: 100, top: 100 });
    assert.deepEqual(menuPosition(900, 700, 200, 300, 1000, 800), { left: 800, top: 400 });
    assert.deepEqual(menuPosition(10, 100, 200, 900, 1000, 800), { left: 10, top: 0 });
  });
});

describe("unsubscribe outcome", () => {
  it("says what the list did, offering only web links", () => {
    const cases: [unknown, boolean, string | undefined][] = [
      [{ method: "one-click", url: "", done: true }, true, undefined],
      [{ method: "mailto", url: "", done: true }, true, undefined],
      [{ method: "url", url: " https://list.example/u?x=1 ", done: false }, false, "https://list.example/u?x=1"],
      [{ method: "url", url: "javascript:alert(1)", done: false }, false, undefined],
      [{ method: "url", url: "file:///etc/passwd", done: false }, false, undefined],
      [{ method: "none", url: "", done: false }, false, undefined],
      [null, false, undefined],
    ];
    for (const [v, done, url] of cases) {
      const got = unsubscribeOutcome(v);
      assert.equal(got.done, done, JSON.stringify(v));
      assert.equal(got.url, url, JSON.stringify(v));
      assert.ok(got.text.length > 0);
    }
  });
});

describe("outbox", () => {
  it("says a send held up by the outgoing server's certificate or sign-in fault as the account's problem", () => {
    const said = (state: "sending" | "failed", detail: string, message = "Not sent — the back end's words.") =>
      sendLine({ messageId: "<m@x>", state, attempts: 1, message, detail });
    const changed = said("failed", "send: smtp starttls: tls: certificate verify failed: self-signed certificate");
    assert.ok(changed?.startsWith("Not sent — The SMTP server showed a security certificate that changed since the last connection"), changed);
    const expired = said("sending", "send: smtp starttls: tls: certificate verify failed: certificate has expired", "Waiting.");
    assert.ok(expired?.includes("has expired") && !expired.includes("trusted"), expired);
    const fault = said("failed", "send: smtp auth: 454 4.7.0 Temporary authentication failure");
    assert.ok(fault?.includes("This is not a wrong password"), fault);
    // The back end's own sentence for a refused password and for anything
    // else.
    assert.equal(said("failed", "send: smtp auth: 535 5.7.8 bad credentials"), "Not sent — the back end's words.");
    assert.equal(said("failed", "send: smtp: 552 too big"), "Not sent — the back end's words.");
  });

  it("reads send states and failed operations, dropping malformed entries", () => {
    const states = readSendStates([
      { messageId: "a@x", state: "sending", attempts: 2 },
      { messageId: "b@x", state: "failed", message: "Not sent — …", detail: "smtp: 550", attempts: 5 },
      { messageId: "c@x", state: "confirmed" },
      { state: "failed" },
      "junk",
    ]);
    assert.deepEqual(
      states.map((s) => [s.messageId, s.state, s.attempts, s.detail ?? ""]),
      [
        ["a@x", "sending", 2, ""],
        ["b@x", "failed", 5, "smtp: 550"],
      ],
    );
    const ops = readFailedOps([{ id: 7, kind: "Move", summary: "Couldn't move", subject: 3, attempts: -1 }, { kind: "x" }]);
    assert.deepEqual(ops, [{ id: "7", kind: "Move", summary: "Couldn't move", detail: "", subject: "", attempts: 0, messageId: "" }]);
    assert.deepEqual(readFailedOps({ not: "a list" }), []);
  });

  it("follows a send until the back end stops reporting it", () => {
    let list = trackSend([], { messageId: "a@x", subject: "A" });
    list = trackSend(list, { messageId: "b@x", subject: "B" });
    list = trackSend(list, { messageId: "a@x", subject: "A again" });
    assert.deepEqual(list.map((t) => t.subject), ["B", "A again"]);
    assert.deepEqual(trackSend(list, { messageId: "", subject: "none" }), list);
    assert.equal(trackSend(list, { messageId: "c@x", subject: "C" }, 2).length, 2);
    const open = stillOpen(list, readSendStates([{ messageId: "b@x", state: "failed" }]));
    assert.deepEqual(open.map((t) => t.messageId), ["b@x"]);
  });

  it("marks a local copy in Sent while its send waits or failed, in the Outbox's words", () => {
    const [waiting, failed] = readSendStates([
      { messageId: "w@x", state: "sending", message: "Waiting for your mail server — it's sent when the server answers.", attempts: 0 },
      { messageId: "f@x", state: "failed", message: "Not sent — the message is too large for your mail provider.", attempts: 1 },
    ]);
    assert.deepEqual(sendMark(waiting), {
      state: "waiting",
      label: "Waiting to send",
      why: "Waiting for your mail server — it's sent when the server answers.",
    });
    assert.deepEqual(sendMark(failed), { state: "failed", label: "Not sent", why: "Not sent — the message is too large for your mail provider." });
    assert.deepEqual(sendMark(readSendStates([{ messageId: "n@x", state: "sending", attempts: 0 }])[0]), {
      state: "waiting",
      label: "Waiting to send",
      why: "",
    });
    assert.equal(sendMark(undefined), null, "a sent message has no state, and no mark");
    // Only this device's own copies (a negative uid) can wait to be sent.
    assert.deepEqual(
      localCopyIds([
        { uid: -5, message_id: "b@x" },
        { uid: 12, message_id: "server@x" },
        { uid: -7, message_id: "a@x" },
        { uid: -5, message_id: "b@x" },
        { uid: -1, message_id: null },
        {},
      ]),
      ["a@x", "b@x"],
    );
  });

  it("reads a cancel's answer and refuses one it cannot tell", () => {
    assert.deepEqual(readCancelResult({ outcome: "cancelled", message: "Cancelled — …", draftId: "compose:1" }), {
      outcome: "cancelled",
      message: "Cancelled — …",
      detail: undefined,
      draftId: "compose:1",
    });
    assert.equal(readCancelResult({ outcome: "maybe_sent", message: "m", detail: "send outcome unknown" })?.detail, "send outcome unknown");
    for (const bad of [null, "cancelled", [], { outcome: "gone" }, { message: "no outcome" }]) assert.equal(readCancelResult(bad), null);
  });

  it("turns a batch of failures into one notice per sentence", () => {
    const items = readFailureItems({
      failures: [
        { kind: "move", message: "Couldn't move an email on the server — it may have been changed elsewhere.", email_id: "1" },
        { kind: "move", message: "Couldn't move an email on the server — it may have been changed elsewhere.", email_id: "2" },
        { kind: "send", message: "Couldn't send your email after several tries — it's saved in your Outbox.", rfc_message_id: "m@x", subject: "Re: Plans" },
        7,
      ],
    });
    assert.equal(items.length, 3);
    assert.equal(items[2].rfcMessageId, "m@x");
    assert.equal(items[2].subject, "Re: Plans");
    assert.equal(items[0].subject, "");
    assert.equal(failureNotices(items).length, 2);
    assert.deepEqual(readFailureItems({ failures: "nope" }), []);
  });
});

describe("attachments", () => {
  const parts = readParts([
    { filename: "photo.JPG", mime_type: "application/octet-stream", size: 300000, part_num: "2" },
    { filename: "report.pdf", mime_type: "application/pdf", size: 1000, part_num: "3" },
    { filename: "logo.png", mime_type: "image/png", size: 10, part_num: "4", content_id: "logo@x" },
    { filename: "nopart.txt" },
    "junk",
  ]);

  it("lists the files, not the body's inline pictures", () => {
    assert.deepEqual(parts.map((p) => p.partNum), ["2", "3"]);
  });

  it("joins the stored rows of this message only", () => {
    const rows = readRows(
      [
        { id: 11, emailId: "m1", partNum: "2", previewPath: "/cache/11-s.png" },
        { id: 12, emailId: "m1", partNum: "3" },
        { id: 13, emailId: "other", partNum: "2", previewPath: "/cache/13-s.png" },
        { id: "14", emailId: "m1", partNum: "3" },
        { id: -1, emailId: "m1", partNum: "3" },
      ],
      "m1",
    );
    assert.deepEqual(rows.map((r) => r.id), [11, 12]);
    const shown = joinRows(parts, rows, new Set([12]));
    assert.deepEqual(shown.map((s) => [s.partNum, s.id, s.hasPreview]), [
      ["2", 11, true],
      ["3", 12, true],
    ]);
    assert.deepEqual(joinRows(parts, [], new Set()).map((s) => s.id), [undefined, undefined]);
  });

  it("says a message is only its files when its body has no text", () => {
    const cases: [string, string, number, string][] = [
      ["", "", 1, "This message is only its attachment."],
      [" \r\n", "", 2, "This message is only its attachments."],
      ["", "", 0, ""],
      ["See the file.", "", 1, ""],
      ["", "<p>See the file.</p>", 1, ""],
    ];
    for (const [plain, html, files, note] of cases) assert.equal(onlyAttachmentsNote({ plain, html }, files), note, JSON.stringify([plain, html, files]));
  });

  it("asks previews only for pictures", () => {
    const cases: [string, string, boolean][] = [
      ["photo.JPG", "application/octet-stream", true],
      ["photo.jpg", "application/pdf", false],
      ["scan", "image/jpeg; name=scan", true],
      ["diagram.svg", "image/svg+xml", false],
      ["anim.gif", "", true],
    ];
    for (const [filename, mimeType, want] of cases) assert.equal(previewable({ filename, mimeType, partNum: "1", size: 0 }), want, filename);
    assert.equal(kindLabel({ filename: "report.pdf", mimeType: "", partNum: "1", size: 0 }), "PDF");
    assert.equal(kindLabel({ filename: "", mimeType: "text/calendar", partNum: "1", size: 0 }), "CALEN");
  });
});

describe("bundle rows of a lazy listing", () => {
  const rows = [
    { id: "a", isBundle: true, bundleSender: "news@shop.example", bundleTotalsPending: true },
    { id: "b", isBundle: true, bundleSender: "bills@bank.example", bundleSubjectKey: "statement", bundleTotalsPending: true },
    // Another page of the same bundle asks once.
    { id: "c", isBundle: true, bundleSender: "news@shop.example", bundleTotalsPending: true },
    { id: "d", isBundle: true, bundleSender: "old@x.example", bundleCount: 4 },
    { id: "e", threadCount: 2 },
  ];

  it("asks for the totals of the pending bundles, each once", () => {
    assert.deepEqual(pendingBundleKeys(rows), [
      { sender: "news@shop.example", subjectKey: "" },
      { sender: "bills@bank.example", subjectKey: "statement" },
    ]);
    assert.deepEqual(pendingBundleKeys([rows[3], rows[4]]), []);
  });

  it("puts the counted totals into their rows and leaves the rest", () => {
    const got = withBundleTotals(rows, [
      { sender: "news@shop.example", subjectKey: "", count: 12, unread: true, threads: 5, unreadThreads: 2 },
      // A subject bundle is not the sender's whole bundle.
      { sender: "bills@bank.example", subjectKey: "", count: 99, unread: false },
      { sender: 7, count: 1 },
    ]);
    assert.deepEqual(
      got.map((r) => [r.id, r.bundleCount, r.isRead, r.bundleTotalsPending]),
      [
        ["a", 12, false, false],
        ["b", undefined, undefined, true],
        ["c", 12, false, false],
        ["d", 4, undefined, undefined],
        ["e", undefined, undefined, undefined],
      ],
    );
    assert.equal(withBundleTotals(rows, null), rows, "nothing counted: the same list");
  });
});

describe("warming the body about to be opened", () => {
  it("asks again only when the sync server deferred it, after the time it named", () => {
    const cases: [string, number | null][] = [
      ["sync server busy: body prefetch deferred (retry after 12s)", 12000],
      ["sync server busy: body prefetch deferred", 5000],
      ["sync server busy: body prefetch deferred (retry after 0s)", 1000],
      ["sync server busy: body prefetch deferred (retry after 86400s)", 600000],
      ["fetch message body: email no longer on server", null],
      ["get email: not found", null],
    ];
    for (const [text, want] of cases) assert.equal(warmRetryAfterMs(text), want, text);
  });
});
