import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  answerSubject,
  Autosaver,
  type ComposeFields,
  draftFromFields,
  draftIdFor,
  draftsNotListed,
  fieldsFromDraft,
  localInputToRFC3339,
  placeList,
  schedulePresets,
  scheduleProblem,
  sendRequest,
  storedDraft,
  type Timers,
} from "../src/logic/compose";
import {
  dedupeRecipients,
  formatRecipient,
  parseRecipient,
  replyRecipients,
  splitRecipients,
} from "../src/logic/recipients";
import answerSubjects from "../../../testing/fixtures/answer_subjects.json";

describe("recipients", () => {
  it("splits typed and pasted text at separators outside quotes and brackets", () => {
    assert.deepEqual(splitRecipients('a@x.org, "Doe, Jane" <jane@x.org>; Bob <b@x.org>\nc@x.org,, '), [
      "a@x.org",
      '"Doe, Jane" <jane@x.org>',
      "Bob <b@x.org>",
      "c@x.org",
    ]);
    assert.deepEqual(splitRecipients("<odd,one@x.org>"), ["<odd,one@x.org>"]);
  });

  const parsed: { entry: string; want: ReturnType<typeof parseRecipient> }[] = [
    { entry: "a@x.org", want: { name: "", email: "a@x.org" } },
    { entry: "  Ann Lee  <ann@x.org> ", want: { name: "Ann Lee", email: "ann@x.org" } },
    { entry: '"Doe, \\"JD\\"" <jd@x.org>', want: { name: 'Doe, "JD"', email: "jd@x.org" } },
    { entry: "mailto:m@x.org", want: { name: "", email: "m@x.org" } },
    { entry: "<a@x.org>", want: { name: "", email: "a@x.org" } },
    { entry: "not an address", want: null },
    { entry: "a@@x.org", want: null },
    { entry: "a b@x.org", want: null },
    { entry: "Evil <a@x.org>\r\nBcc: z@y.org", want: null },
    { entry: "a..b@x.org", want: null },
  ];
  for (const c of parsed) {
    it(`reads ${JSON.stringify(c.entry)}`, () => assert.deepEqual(parseRecipient(c.entry), c.want));
  }

  it("formats a name so that it reads back the same", () => {
    for (const r of [
      { name: "Ann Lee", email: "ann@x.org" },
      { name: 'Doe, "JD"', email: "jd@x.org" },
      { name: "Zoë <Admin>", email: "z@x.org" },
      { name: "", email: "bare@x.org" },
    ]) {
      assert.deepEqual(parseRecipient(formatRecipient(r)), r);
    }
    assert.equal(formatRecipient({ name: "Line\r\nBreak", email: "l@x.org" }), "Line Break <l@x.org>");
  });

  it("drops repeats by address, whatever the name or case", () => {
    assert.deepEqual(dedupeRecipients(["Ann <A@x.org>", "a@X.org", " ", "b@x.org", "Bee <b@x.org>"]), [
      "Ann <A@x.org>",
      "b@x.org",
    ]);
  });
});

describe("replyRecipients", () => {
  const own = ["me@home.org", "alias@work.org"];
  const parent = {
    sender: { name: "Ann", email: "ann@x.org" },
    toAddrs: ["me@home.org", "Bob <bob@x.org>", "ANN@x.org"],
    ccAddrs: ["Me+lists@Home.org", "carl@x.org", "Alias <alias@work.org>", "bob@x.org", ""],
  };
  const cases: {
    what: string;
    mode: "reply" | "reply-all" | "forward";
    parent: typeof parent;
    want: { to: string[]; cc: string[] };
  }[] = [
    { what: "a reply goes to the sender only", mode: "reply", parent, want: { to: ["Ann <ann@x.org>"], cc: [] } },
    {
      what: "a reply-all drops the user's own addresses, plus-tags and aliases included, and the sender",
      mode: "reply-all",
      parent,
      want: { to: ["Ann <ann@x.org>"], cc: ["Bob <bob@x.org>", "carl@x.org"] },
    },
    { what: "a forward starts empty", mode: "forward", parent, want: { to: [], cc: [] } },
    {
      what: "answering one's own message goes to its recipients",
      mode: "reply-all",
      parent: { sender: { name: "Me", email: "me+x@home.org" }, toAddrs: ["bob@x.org", "me@home.org"], ccAddrs: ["carl@x.org", "bob@x.org"] },
      want: { to: ["bob@x.org"], cc: ["carl@x.org"] },
    },
    {
      what: "a note to self answers to self",
      mode: "reply",
      parent: { sender: { name: "", email: "me@home.org" }, toAddrs: ["me@home.org"], ccAddrs: [] },
      want: { to: ["me@home.org"], cc: [] },
    },
  ];
  for (const c of cases) it(c.what, () => assert.deepEqual(replyRecipients(c.mode, c.parent, own), c.want));
});

function fields(over: Partial<ComposeFields> = {}): ComposeFields {
  return {
    draftId: "compose:1",
    mode: "compose",
    parentId: "",
    accountId: 3,
    groupId: 1,
    to: [],
    cc: [],
    bcc: [],
    subject: "",
    bodyHtml: "",
    bodyText: "",
    attachments: [],
    sendAt: "",
    ...over,
  };
}

describe("compose records", () => {
  it("keys a draft by the answered message and mode, a new message by a fresh id", () => {
    assert.equal(draftIdFor("reply-all", "m7", () => "u"), "reply:m7:reply-all");
    assert.equal(draftIdFor("compose", "", () => "u1"), "compose:u1");
  });

  // The subject the mail is built with (testing/fixtures/answer_subjects.json).
  it("shows an answer's subject as the mail goes with it", () => {
    assert.ok(answerSubjects.cases.length > 0);
    for (const { mode, parent, want } of answerSubjects.cases) {
      assert.equal(answerSubject(mode as "reply", parent), want, `${mode} ${JSON.stringify(parent)}`);
    }
  });

  it("saves and reads back a draft with its picked files and a forward's carried parts", () => {
    const f = fields({
      to: ["Ann <ann@x.org>"],
      bcc: ["b@x.org"],
      subject: "Hi",
      bodyHtml: "<p>Hi</p>",
      bodyText: "Hi",
      attachments: [
        { name: "a.pdf", size: 10, path: "/home/u/a.pdf" },
        { name: "carried.png", size: 5, sourceEmailId: "m1", partNum: "2" },
      ],
    });
    const d = draftFromFields(f);
    assert.equal(d.send_at, "", "an autosave leaves the schedule alone");
    assert.equal(d.message_id, "", "an autosave leaves the stable Message-ID alone");
    const back = fieldsFromDraft({ ...d, send_at: "2030-01-01T08:00:00Z" });
    assert.deepEqual(back, { ...f, sendAt: "2030-01-01T08:00:00Z" });
  });

  it("lists in the Drafts folder each stored draft once, as its server copy where that is listed", () => {
    const drafts = [
      storedDraft({ id: "kept", subject: "Kept on the server", message_id: "a1@drafts.kestiva" }),
      storedDraft({ id: "offline", subject: "Saved offline", message_id: "b2@drafts.kestiva" }),
      storedDraft({ id: "put-back", subject: "Cancelled send", message_id: "" }),
    ];
    const rows = [{ message_id: "<A1@Drafts.Kestiva>" }, { message_id: "<someone-else@example.org>" }, { message_id: null }];
    assert.deepEqual(
      draftsNotListed(drafts, rows).map((d) => d.draftId),
      ["offline", "put-back"],
    );
    assert.deepEqual(
      draftsNotListed(drafts, []).map((d) => d.draftId),
      ["kept", "offline", "put-back"],
    );
  });

  it("reads a damaged draft without failing", () => {
    const f = fieldsFromDraft({ id: "x", mode: "weird", to_addrs: "not json", cc_addrs: '[1,"a@x.org"]', attachments: '[{"name":"n"}]' });
    assert.equal(f.mode, "compose");
    assert.deepEqual(f.to, []);
    assert.deepEqual(f.cc, ["a@x.org"]);
    assert.deepEqual(f.attachments, []);
  });

  it("sends a new message with SendCompose and an answer with SendReply", () => {
    const n = sendRequest(
      fields({ to: ["a@x.org", "A@x.org"], subject: "S", bodyText: "B", attachments: [{ name: "f", size: 1, path: "/f" }] }),
    );
    assert.deepEqual(n, {
      method: "SendCompose",
      request: {
        accountId: 3,
        subject: "S",
        body: "B",
        draftId: "compose:1",
        to: ["a@x.org"],
        attachments: [{ path: "/f", filename: "f" }],
      },
    });
    const r = sendRequest(
      fields({ mode: "reply-all", parentId: "m9", to: ["a@x.org"], cc: ["c@x.org"], bodyText: "B", bodyHtml: "<p>B</p>" }),
    );
    assert.deepEqual(r, {
      method: "SendReply",
      request: {
        parentEmailId: "m9",
        mode: "reply-all",
        body: "B",
        draftId: "compose:1",
        bodyHtml: "<p>B</p>",
        to: ["a@x.org"],
        cc: ["c@x.org"],
      },
    });
  });
});

describe("scheduled times", () => {
  it("turns the picker's local time into UTC text", () => {
    assert.equal(localInputToRFC3339("2030-02-03T08:05"), "2030-02-03T08:05:00Z");
    for (const bad of ["", "2030-02-30T08:00", "tomorrow", "2030-02-03 08:05"]) assert.equal(localInputToRFC3339(bad), null, bad);
  });

  it("offers times ahead of now", () => {
    const morning = new Date(2030, 0, 2, 9, 0); // a Wednesday
    assert.deepEqual(
      schedulePresets(morning).map((p) => [p.label, p.at.toISOString()]),
      [
        ["This evening", "2030-01-02T18:00:00.000Z"],
        ["Tomorrow morning", "2030-01-03T08:00:00.000Z"],
        ["Monday morning", "2030-01-07T08:00:00.000Z"],
      ],
    );
    const sundayNight = new Date(2030, 0, 6, 22, 0);
    assert.deepEqual(
      schedulePresets(sundayNight).map((p) => p.label),
      ["Tomorrow morning", "Monday morning"],
    );
    assert.equal(schedulePresets(sundayNight)[1].at.getDate(), 7);
    assert.equal(scheduleProblem("2030-01-02T08:00:00Z", morning), "Choose a time in the future.");
    assert.equal(scheduleProblem(null, morning), "Choose a date and time.");
    assert.equal(scheduleProblem("2030-01-02T10:00:00Z", morning), null);
  });
});

// A clock the test moves by hand.
class FakeTimers implements Timers {
  now = 0;
  private next = 1;
  private due = new Map<number, { at: number; fn: () => void }>();
  set(fn: () => void, ms: number): unknown {
    const id = this.next++;
    this.due.set(id, { at: this.now + ms, fn });
    return id;
  }
  clear(h: unknown): void {
    this.due.delete(h as number);
  }
  advance(ms: number): void {
    this.now += ms;
    for (const [id, t] of [...this.due].sort((a, b) => a[1].at - b[1].at)) {
      if (t.at <= this.now) {
        this.due.delete(id);
        t.fn();
      }
    }
  }
}

const settle = () => new Promise((r) => setImmediate(r));

describe("Autosaver", () => {
  it("saves once after a pause in typing", async () => {
    const clock = new FakeTimers();
    let saves = 0;
    const a = new Autosaver(async () => void saves++, 1000, clock);
    for (let i = 0; i < 5; i++) {
      a.changed();
      clock.advance(500);
    }
    await settle();
    assert.equal(saves, 0, "typing keeps postponing the save");
    clock.advance(600);
    await settle();
    assert.equal(saves, 1);
    assert.equal(a.pending, false);
  });

  it("never runs two saves at once and saves a change made during one", async () => {
    const clock = new FakeTimers();
    let running = 0;
    let most = 0;
    let saves = 0;
    const gates: (() => void)[] = [];
    const a = new Autosaver(
      () =>
        new Promise<void>((resolve) => {
          running++;
          most = Math.max(most, running);
          gates.push(() => {
            running--;
            saves++;
            resolve();
          });
        }),
      100,
      clock,
    );
    a.changed();
    clock.advance(100);
    await settle();
    assert.equal(gates.length, 1);
    a.changed(); // while the first save is running
    clock.advance(100);
    await settle();
    assert.equal(gates.length, 1, "the second save waits for the first");
    gates[0]();
    await settle();
    await settle();
    assert.equal(gates.length, 2, "the change is saved after the first save");
    gates[1]();
    await a.flush();
    assert.equal(saves, 2);
    assert.equal(most, 1);
  });

  it("flush saves at once; cancel forgets; a failed save is reported", async () => {
    const clock = new FakeTimers();
    let saves = 0;
    const errors: unknown[] = [];
    let fail = false;
    const a = new Autosaver(
      async () => {
        if (fail) throw new Error("disk full");
        saves++;
      },
      1000,
      clock,
      (e) => errors.push(e),
    );
    a.changed();
    await a.flush();
    assert.equal(saves, 1);
    a.changed();
    a.cancel();
    clock.advance(5000);
    await settle();
    assert.equal(saves, 1);
    fail = true;
    a.changed();
    await a.flush();
    assert.equal(errors.length, 1);
    assert.equal(a.pending, false);
  });
});

describe("placeList", () => {
  it("opens where the window has room and never runs past its edges", () => {
    const field = (top: number, left: number, width = 300) => ({ top, bottom: top + 30, left, right: left + width });
    const cases: [string, ReturnType<typeof field>, number, number, number, Partial<ReturnType<typeof placeList>>][] = [
      ["room below", field(100, 40), 1400, 900, 200, { above: false, maxHeight: 760, top: 132, left: 40, width: 300 }],
      ["near the bottom, more room above", field(800, 40), 1400, 900, 200, { above: true, maxHeight: 790, bottom: 102 }],
      ["near the bottom but the list fits", field(700, 40), 1400, 900, 100, { above: false, maxHeight: 160 }],
      ["less room above than below stays below", field(300, 40), 1400, 700, 600, { above: false, maxHeight: 360 }],
      ["a narrow field gets a readable width", field(100, 40, 90), 1400, 900, 100, { width: 280, left: 40 }],
      ["at the right edge it moves left", field(100, 1300, 90), 1400, 900, 100, { width: 280, left: 1112 }],
      ["a window narrower than the list", field(100, 0, 90), 200, 900, 100, { width: 184, left: 8 }],
    ];
    for (const [name, f, w, h, want, exp] of cases) {
      const got = placeList(f, w, h, want);
      for (const [k, v] of Object.entries(exp)) assert.equal(got[k as keyof typeof got], v, `${name}: ${k}`);
    }
  });
});
