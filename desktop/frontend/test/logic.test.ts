import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { fullDate, listDate, monthTitle, parseTimestamp } from "../src/logic/dates";
import { hubProblemLine } from "../src/logic/cloudhealth";
import { explainServerError } from "../src/logic/errors";
import { nextRegion, nextTabStop, tabStops } from "../src/logic/focusorder";
import { markedPieces } from "../src/logic/highlight";
import { appendNew } from "../src/logic/listrows";
import { byteColumnToIndex, parseQueryError } from "../src/logic/queryerror";
import { shortcutFor } from "../src/logic/shortcuts";
import { applyTask, keepFinished } from "../src/logic/tasklist";
import { nearEnd, rowWindow, scrollToReveal } from "../src/logic/windowing";

describe("rowWindow", () => {
  const cases: { what: string; args: [number, number, number, number, number]; want: [number, number, number, number] }[] = [
    { what: "empty list", args: [0, 600, 72, 0, 8], want: [0, 0, 0, 0] },
    { what: "top of a long list", args: [0, 720, 72, 10000, 8], want: [0, 18, 0, 720000] },
    { what: "middle keeps overscan on both sides", args: [7200, 720, 72, 10000, 8], want: [92, 118, 6624, 720000] },
    { what: "bottom stops at the last row", args: [719280, 720, 72, 10000, 8], want: [9982, 10000, 718704, 720000] },
    { what: "elastic overscroll above the top", args: [-300, 720, 72, 10000, 8], want: [0, 18, 0, 720000] },
    { what: "offset past the end from a shrunk list", args: [1e9, 720, 72, 50, 8], want: [41, 50, 2952, 3600] },
    { what: "short list fits whole", args: [0, 720, 72, 3, 8], want: [0, 3, 0, 216] },
    { what: "zero-height viewport still renders a row", args: [144, 0, 72, 100, 0], want: [2, 3, 144, 7200] },
    { what: "no row height renders nothing", args: [0, 720, 0, 100, 8], want: [0, 0, 0, 0] },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const w = rowWindow(...c.args);
      assert.deepEqual([w.start, w.end, w.offsetTop, w.totalHeight], c.want);
    });
  }

  it("asks for the next page only near the end of the loaded rows", () => {
    assert.equal(nearEnd(rowWindow(0, 720, 72, 100), 100), false);
    assert.equal(nearEnd(rowWindow(72 * 80, 720, 72, 100), 100), true);
    assert.equal(nearEnd(rowWindow(0, 720, 72, 0), 0), false);
  });

  it("scrolls just enough to reveal a row", () => {
    assert.equal(scrollToReveal(5, 0, 720, 72), null);
    assert.equal(scrollToReveal(2, 720, 720, 72), 144);
    assert.equal(scrollToReveal(20, 0, 720, 72), 21 * 72 - 720);
    assert.equal(scrollToReveal(-1, 0, 720, 72), null);
  });
});

describe("dates", () => {
  it("reads RFC 3339 and SQLite's UTC form, and nothing else", () => {
    assert.equal(parseTimestamp("2026-03-04T05:06:07Z")?.toISOString(), "2026-03-04T05:06:07.000Z");
    assert.equal(parseTimestamp("2026-03-04T07:06:07+02:00")?.toISOString(), "2026-03-04T05:06:07.000Z");
    assert.equal(parseTimestamp("2026-03-04 05:06:07")?.toISOString(), "2026-03-04T05:06:07.000Z");
    for (const bad of ["", "yesterday", "1700000000", "2026-13-45T00:00:00Z", "2026-03-04", null, 17, {}]) {
      assert.equal(parseTimestamp(bad), null, String(bad));
    }
  });

  it("shows the time today, the day this year and the full date otherwise", () => {
    const now = new Date("2026-12-18T15:00:00Z");
    const cases: [string, string][] = [
      ["2026-12-18T09:05:00Z", "9:05 AM"],
      ["2026-03-04T09:05:00Z", "Mar 4"],
      ["2025-12-24T09:05:00Z", "Dec 24, 2025"],
      // A sender's clock in the future is not shown as if it were today's mail.
      ["2026-12-25T09:05:00Z", "Dec 25, 2026"],
      ["garbage", ""],
    ];
    for (const [at, want] of cases) assert.equal(listDate(at, now, "en-US", "UTC").replace(/\u202f/g, " "), want, at);
  });

  it("follows the locale", () => {
    const now = new Date("2026-12-18T15:00:00Z");
    assert.equal(listDate("2025-12-24T09:05:00Z", now, "de-DE", "UTC"), "24. Dez. 2025");
    assert.equal(listDate("2026-12-18T14:05:00Z", now, "de-DE", "UTC"), "14:05");
    assert.equal(fullDate("nonsense", "en-US", "UTC"), "");
  });

  it("keeps each zone's and locale's answers apart while reusing formatters", () => {
    // Half past three in London is half past midnight of the next day in Tokyo.
    const now = new Date("2026-12-18T15:30:00Z");
    const cases: [string, string, string, string][] = [
      ["2026-12-18T14:30:00Z", "en-US", "UTC", "2:30 PM"],
      ["2026-12-18T14:30:00Z", "en-US", "Asia/Tokyo", "Dec 18"],
      ["2026-12-18T14:30:00Z", "de-DE", "Asia/Tokyo", "18. Dez."],
      ["2026-12-18T15:10:00Z", "en-US", "Asia/Tokyo", "12:10 AM"],
      ["2026-12-18T15:10:00Z", "de-DE", "Asia/Tokyo", "0:10"],
    ];
    for (let round = 0; round < 2; round++) {
      for (const [at, locale, zone, want] of cases) {
        assert.equal(listDate(at, now, locale, zone).replace(/\u202f/g, " "), want, `${at} ${locale} ${zone}`);
      }
    }
    assert.equal(fullDate("2026-12-18T14:30:00Z", "en-US", "UTC").replace(/\u202f/g, " "), "Dec 18, 2026, 2:30 PM");
  });

  it("names a receipts month in words, whatever the zone", () => {
    const cases: [string, string | undefined, string][] = [
      ["2026-12", "en-US", "December 2026"],
      ["2027-01", "en-US", "January 2027"],
      ["2026-12", "de-DE", "Dezember 2026"],
      ["2026-13", "en-US", "2026-13"],
      ["", "en-US", ""],
    ];
    for (const [month, locale, want] of cases) assert.equal(monthTitle(month, locale), want, month);
  });
});

describe("appending a page", () => {
  const r = (id: string, n = 0) => ({ id, n });
  const cases: { what: string; list: { id: string; n: number }[]; page: { id: string; n: number }[]; want: string[] }[] = [
    { what: "all new", list: [r("a"), r("b")], page: [r("c"), r("d")], want: ["a", "b", "c", "d"] },
    { what: "rows already held are skipped", list: [r("a"), r("b")], page: [r("b", 1), r("c")], want: ["a", "b", "c"] },
    { what: "a page repeating itself adds each id once", list: [r("a")], page: [r("c"), r("c", 1), r("d")], want: ["a", "c", "d"] },
    { what: "into an empty list", list: [], page: [r("a")], want: ["a"] },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const got = appendNew(c.list, c.page);
      assert.deepEqual(got.map((x) => x.id), c.want);
      // The rows held keep their identity, and the page's first copy wins.
      assert.equal(got[0], c.list[0] ?? c.page[0]);
      assert.ok(got.every((x) => x.n === 0));
    });
  }

  it("answers the same list when nothing is new, so nothing renders again", () => {
    const list = [r("a"), r("b")];
    assert.equal(appendNew(list, [r("b", 1), r("a", 1)]), list);
    assert.equal(appendNew(list, []), list);
  });
});

describe("query errors", () => {
  const cases: { what: string; text: string; query: string; message: string; index: number | null }[] = [
    { what: "column in ASCII", text: "query: unbalanced parenthesis (at col 6)", query: "from:(a", message: "unbalanced parenthesis", index: 5 },
    { what: "column after a two-byte letter", text: "query: unexpected ) (at col 4)", query: "é )", message: "unexpected )", index: 2 },
    { what: "column after an emoji", text: "query: unexpected ) (at col 6)", query: "😀 )", message: "unexpected )", index: 3 },
    { what: "column inside a multi-byte letter", text: "query: x (at col 2)", query: "éa", message: "x", index: 0 },
    { what: "column past the end", text: "query: unterminated quote (at col 40)", query: '"abc', message: "unterminated quote", index: 4 },
    { what: "no column", text: "query: too deeply nested", query: "((((", message: "too deeply nested", index: null },
  ];
  for (const c of cases) {
    it(c.what, () => assert.deepEqual(parseQueryError(c.text, c.query), { message: c.message, index: c.index }));
  }
  it("treats a nonsense column as the start", () => {
    assert.equal(byteColumnToIndex("abc", 0), 0);
    assert.equal(byteColumnToIndex("abc", Number.NaN), 0);
  });
});

describe("search highlights", () => {
  it("keeps the marks and shows everything else as text", () => {
    assert.deepEqual(markedPieces("a &lt;b&gt; <mark>c&amp;d</mark> e"), [
      { text: "a <b> ", marked: false },
      { text: "c&d", marked: true },
      { text: " e", marked: false },
    ]);
    // An escaped tag in the mail is text, not a mark.
    assert.deepEqual(markedPieces("&lt;mark&gt;x&lt;/mark&gt;"), [{ text: "<mark>x</mark>", marked: false }]);
    assert.deepEqual(markedPieces(""), []);
  });
});

describe("shortcuts", () => {
  const cases: [Parameters<typeof shortcutFor>[0], ReturnType<typeof shortcutFor>][] = [
    [{ key: "j" }, "next"],
    [{ key: "k" }, "previous"],
    [{ key: "Enter" }, "open"],
    [{ key: "e" }, "archive"],
    [{ key: "#" }, "trash"],
    [{ key: "!" }, "spam"],
    [{ key: "s" }, "important"],
    [{ key: "/" }, "search"],
    [{ key: "Escape" }, "close"],
    [{ key: "Escape", inField: true }, "close"],
    [{ key: "e", inField: true }, null],
    [{ key: "j", ctrlKey: true }, null],
    [{ key: "s", metaKey: true }, null],
    [{ key: "x" }, null],
    [{ key: "c" }, "compose"],
    [{ key: "r" }, "reply"],
    [{ key: "a" }, "replyAll"],
    [{ key: "f" }, "forward"],
    [{ key: "r", inField: true }, null],
    [{ key: "n", ctrlKey: true }, "compose"],
    [{ key: "n", ctrlKey: true, inField: true }, "compose"],
    [{ key: "n", ctrlKey: true, altKey: true }, null],
  ];
  for (const [press, want] of cases) it(JSON.stringify(press), () => assert.equal(shortcutFor(press), want));
});

describe("task list", () => {
  const t = (id: string, status: string) => ({ id, kind: "k", title: id, status, progress: 0 });
  it("replaces a task by id and drops malformed updates", () => {
    let list = applyTask([], t("a", "running"));
    list = applyTask(list, t("a", "success"));
    list = applyTask(list, null);
    list = applyTask(list, { title: "no id" });
    assert.deepEqual(list.map((x) => [x.id, x.status]), [["a", "success"]]);
  });
  it("keeps every open task and only the last finished ones", () => {
    let list = applyTask([], t("open", "running"));
    for (let i = 0; i < keepFinished + 3; i++) list = applyTask(list, t(`done${i}`, "error"));
    assert.equal(list[0].id, "open");
    assert.equal(list.length, keepFinished + 1);
    assert.equal(list[1].id, "done3");
  });
});

describe("server errors", () => {
  const names = { imap: "mail.example.org", smtp: "smtp.example.org" };
  // form: the first-run form's first try; window: an account that has
  // connected before, as the status line and the sign-in prompt say it.
  const cases: {
    what: string;
    raw: string;
    where?: "form" | "window";
    has: string[];
    lacks?: string[];
    field?: string | null;
    kind?: string;
  }[] = [
    {
      what: "a self-signed IMAP certificate names the server and the way out, not the port",
      raw: "imap: dial mail.example.org:993: tls handshake: certificate verify failed: self-signed certificate",
      has: ["The IMAP server mail.example.org showed a security certificate that this computer does not trust (it is self-signed)", "update-ca-certificates", "without restarting"],
      lacks: ["changed"],
      field: null,
    },
    {
      what: "an unknown issuer on SMTP",
      raw: "smtp: tls: certificate verify failed: unable to get local issuer certificate",
      has: ["The SMTP server smtp.example.org", "signed by an authority this computer does not know"],
      field: null,
    },
    {
      what: "a certificate for another name points at the server name",
      raw: "imap: tls handshake: certificate verify failed: hostname mismatch",
      has: ["made out for another server name", "Check the IMAP server name"],
      field: "imap_host",
    },
    {
      what: "an expired one is the server's to renew, never to be trusted here",
      raw: "imap: tls handshake: certificate verify failed: certificate has expired",
      has: ["certificate that has expired", "renew"],
      lacks: ["trusted", "update-ca-certificates"],
      field: null,
    },
    {
      what: "a plain-text port still names the port",
      raw: "imap: tls handshake: error:0A00010B:SSL routines::wrong version number",
      has: ["Check the port (IMAP uses 993, SMTP 465 or 587)"],
      field: "imap_port",
    },
    {
      what: "a refused password in the form",
      raw: "failed to login: imap: NO [AUTHENTICATIONFAILED] Authentication failed.",
      has: ["did not accept this address and password"],
      field: "password",
      kind: "password",
    },
    {
      what: "a server's temporary sign-in fault in the form is not a wrong password",
      raw: "imap connect: failed to login: imap: NO [UNAVAILABLE] Temporary authentication failure. [host:2026-12-31]",
      has: ["temporary fault", "This is not a wrong password"],
      lacks: ["did not accept"],
      field: null,
      kind: "auth_temporary",
    },
    // The running window.
    {
      what: "a certificate of a known account that is now self-signed changed, and may be someone in between",
      raw: "imap connect: failed to connect to IMAP server: tls handshake: certificate verify failed: self-signed certificate",
      where: "window",
      has: ["The IMAP server mail.example.org showed a security certificate that changed since the last connection", "(it is self-signed)", "someone in between", "Ask your provider", "tries again by itself"],
      lacks: ["without restarting"],
      kind: "certificate",
    },
    {
      what: "a certificate of a known account made out for another name points at the server name, not at trusting it",
      raw: "imap connect: failed to connect to IMAP server: tls handshake: certificate verify failed: hostname mismatch",
      where: "window",
      has: ["made out for another server name", "Check the IMAP server name in the account's settings", "someone in between", "tries again by itself"],
      lacks: ["trusted certificates", "update-ca-certificates", "changed since", "does not trust"],
      kind: "certificate",
    },
    {
      what: "a changed SMTP certificate",
      raw: "send: smtp starttls: tls: certificate verify failed: unable to get local issuer certificate",
      where: "window",
      has: ["The SMTP server smtp.example.org showed a security certificate that changed since the last connection", "someone in between"],
      kind: "certificate",
    },
    {
      what: "an expired certificate of a known account is not a change, and not for trusting",
      raw: "imap connect: failed to connect to IMAP server: tls handshake: certificate verify failed: certificate has expired",
      where: "window",
      has: ["certificate that has expired", "renew"],
      lacks: ["changed", "trusted", "update-ca-certificates"],
      kind: "certificate",
    },
    {
      what: "a password the server no longer accepts",
      raw: "imap connect: failed to login: imap: NO [AUTHENTICATIONFAILED] Authentication failed.",
      where: "window",
      has: ["The IMAP server no longer accepts the password", "sign in again"],
      lacks: ["certificate", "AUTHENTICATIONFAILED"],
      kind: "password",
    },
    {
      what: "an SMTP password no longer accepted",
      raw: "send: smtp auth: 535 5.7.8 Authentication credentials invalid",
      where: "window",
      has: ["The SMTP server no longer accepts the password"],
      kind: "password",
    },
    {
      what: "the sign-in service's own temporary failure",
      raw: "imap connect: failed to login: imap: NO auth service reported temporary failure",
      where: "window",
      has: ["temporary fault", "This is not a wrong password", "tries again by itself"],
      lacks: ["no longer accepts"],
      kind: "auth_temporary",
    },
    {
      what: "SMTP's temporary authentication failure",
      raw: "send: smtp auth: 454 4.7.0 Temporary authentication failure",
      where: "window",
      has: ["The SMTP server could not check the password just now"],
      lacks: ["no longer accepts"],
      kind: "auth_temporary",
    },
    {
      what: "a call cut off after no answer",
      raw: "session[3] connect: imap operation stalled (timeout after 1m0s — connection force-closed)",
      where: "window",
      has: ["The IMAP server is not answering"],
      kind: "no_answer",
    },
    {
      what: "a connect that timed out",
      raw: "imap connect: dial 192.0.2.1:993: i/o timeout",
      where: "window",
      has: ["The IMAP server is not answering"],
      kind: "no_answer",
    },
    {
      what: "a connection a front took and closed, in its TLS handshake, is no security fault",
      raw: "imap connect: failed to connect to IMAP server: tls handshake: connection closed by the peer during the handshake",
      where: "window",
      has: ["The IMAP server closed the connection before it answered", "tries again by itself"],
      lacks: ["secure"],
      kind: "closed",
    },
    {
      what: "a name lookup that fails in name resolution is not a sign-in fault",
      raw: "imap connect: dial: lookup mail.example.org: Temporary failure in name resolution",
      where: "window",
      has: ["could not be looked up"],
      kind: "not_found",
    },
    {
      what: "a server busy at its greeting asked for a later try: no connection fault",
      raw: "imap connect: failed to connect to IMAP server: greeting: imap: BYE Server is busy, try again later",
      where: "window",
      has: ["The IMAP server is busy and asked to try again later", "Kestiva tries again by itself"],
      lacks: ["could not connect", "Server is busy"],
      kind: "busy",
    },
    {
      what: "a server short of its resources is busy too",
      raw: "failed to connect to IMAP server: imap: NO [UNAVAILABLE] Connection refused by the backend",
      where: "window",
      has: ["The IMAP server is busy and asked to try again later"],
      lacks: ["Nothing answers"],
      kind: "busy",
    },
    {
      what: "an SMTP server that puts a message off asks for a later try",
      raw: "smtp new client: 421 4.3.2 Service not available, closing transmission channel",
      where: "form",
      has: ["The SMTP server asked to try again later", "Try again in a few minutes"],
      kind: "busy",
    },
    {
      what: "a network's sign-in page answering for Gmail is no fault of the account, and trusting it no way out",
      raw: 'gmailapi: modify: Post "https://gmail.googleapis.com/gmail/v1/users/me/messages/batchModify": tls: SSL certificate problem: self-signed certificate',
      where: "window",
      has: ["What answered for Gmail showed a security certificate that is not Gmail's", "sign in on a web page", "Kestiva tries again by itself"],
      lacks: ["IMAP", "update-ca-certificates", "SSL certificate problem"],
      field: null,
      kind: "certificate",
    },
    {
      what: "a certificate for another name answering for Microsoft's service",
      raw: "graph: move: Post \"https://graph.microsoft.com/v1.0/me/messages/AAk/move\": tls: SSL: certificate subject name 'portal.example' does not match target host name 'graph.microsoft.com'",
      where: "window",
      has: ["What answered for Microsoft showed a security certificate that is not Microsoft's", "sign in on a web page"],
      lacks: ["IMAP", "server name"],
      kind: "certificate",
    },
    {
      what: "an alert in Gmail's handshake is the network's, not a port to check",
      raw: 'gmailapi: list labels: Get "https://gmail.googleapis.com/gmail/v1/users/me/labels": tls: OpenSSL/3.0.19: error:0A000410:SSL routines::sslv3 alert handshake failure',
      where: "window",
      has: ["A secure connection to Gmail could not be made", "sign in on a web page"],
      lacks: ["IMAP", "alert"],
      kind: "insecure",
    },
    {
      what: "a plain HTTP server answering the handshake of an account that worked is not the server",
      raw: "lease imap conn (bg): imap_pool: connect: imap connect: failed to connect to IMAP server: tls handshake: not a TLS server: error:0A00010B:SSL routines::wrong version number",
      where: "window",
      has: ["What answers at the IMAP server's address is not the IMAP server", "sign in on a web page"],
      lacks: ["secure", "port"],
      kind: "not_server",
    },
    {
      what: "lines that are not IMAP after the handshake are not the server",
      raw: "imap connect: failed to connect to IMAP server: imap: protocol error: tagged response without status",
      where: "window",
      has: ["What answers at the IMAP server's address is not the IMAP server"],
      lacks: ["protocol error"],
      kind: "not_server",
    },
    {
      what: "text no rule knows stays under Details",
      raw: "imap: BAD [PARSE] something odd",
      where: "window",
      has: ["Kestiva could not connect to the IMAP server"],
      lacks: ["PARSE"],
      kind: "other",
    },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const got = explainServerError(c.raw, names, { connectedBefore: c.where === "window" });
      for (const h of c.has) assert.ok(got.text.includes(h), `${got.text} lacks ${h}`);
      for (const l of c.lacks ?? []) assert.ok(!got.text.includes(l), `${got.text} has ${l}`);
      assert.ok(!/port/i.test(got.text) || c.field === "imap_port", got.text);
      if (c.field !== undefined) assert.equal(got.field, c.field);
      if (c.kind !== undefined) assert.equal(got.kind, c.kind);
      assert.equal(got.raw, c.raw);
    });
  }
  it("words a certificate without a known server name", () => {
    const got = explainServerError("tls handshake: certificate verify failed: self-signed certificate");
    assert.ok(got.text.startsWith("The IMAP server showed a security certificate"), got.text);
  });
  it("says on the sync server's line that the certificate changed, with its words under Details", () => {
    const raw = "imap connect: tls handshake: certificate verify failed: self-signed certificate";
    const line = hubProblemLine({ email: "me@example.com", state: "degraded", error: raw });
    assert.ok(line.text.startsWith("Your sync server can't get the mail of me@example.com. The IMAP server showed a security certificate that changed since the last connection"), line.text);
    assert.ok(!line.text.includes("certificate verify failed"), line.text);
    assert.equal(line.raw, raw);
  });
  it("words what the sync server met as the sync server's", () => {
    const got = explainServerError("tls handshake: certificate verify failed: self-signed certificate", {}, { bySyncServer: true });
    assert.ok(got.text.includes("changed since the last connection"), got.text);
    assert.ok(got.text.includes("your sync server's computer does not trust"), got.text);
    assert.ok(!got.text.includes("tries again"), got.text);
  });
});

describe("focus order", () => {
  // title bar (2), sidebar of three with the second current, list, reader (1)
  const c = (group: string, current = false) => ({ group, current });
  const window = [c(""), c(""), c("sidebar"), c("sidebar", true), c("sidebar"), c(""), c("")];
  it("makes a group one stop, at its current entry", () => {
    assert.deepEqual(tabStops(window), [0, 1, 3, 5, 6]);
    assert.deepEqual(tabStops([c("sidebar"), c("sidebar")]), [0]);
    assert.deepEqual(tabStops([]), []);
  });
  const cases: { what: string; at: number; dir: 1 | -1; want: number }[] = [
    { what: "into the group at its current entry", at: 1, dir: 1, want: 3 },
    { what: "out of the group from any of its entries", at: 2, dir: 1, want: 5 },
    { what: "back out of the group", at: 4, dir: -1, want: 1 },
    { what: "back into the group", at: 5, dir: -1, want: 3 },
    { what: "wraps past the end", at: 6, dir: 1, want: 0 },
    { what: "wraps before the start", at: 0, dir: -1, want: 6 },
    { what: "from nowhere to the first", at: -1, dir: 1, want: 0 },
    { what: "from nowhere back to the last", at: -1, dir: -1, want: 6 },
  ];
  for (const k of cases) it(k.what, () => assert.equal(nextTabStop(window, k.at, k.dir), k.want));
  it("has nowhere to go without controls", () => assert.equal(nextTabStop([], -1, 1), -1));
  it("goes round the regions", () => {
    assert.equal(nextRegion(4, 3, 1), 0);
    assert.equal(nextRegion(4, 0, -1), 3);
    assert.equal(nextRegion(4, -1, 1), 0);
    assert.equal(nextRegion(0, -1, 1), -1);
  });
});
