import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { decodedSize } from "../src/logic/attachments";
import { explainServerError } from "../src/logic/errors";
import { failedChanges, failedMailboxChanges } from "../src/logic/outbox";
import { mergeResults } from "../src/logic/listrows";
import { declaresDarkScheme, frameHTML, remoteImageURLs, withImages } from "../src/logic/mailframe";
import { menuItems } from "../src/logic/menu";
import { recipientSummary, sentTo } from "../src/logic/people";

describe("the mail frame's document", () => {
  it("knows a message made for dark backgrounds by its declared colour scheme", () => {
    const cases: [string, boolean][] = [
      ['<meta name="color-scheme" content="light dark">', true],
      ["<style>:root { color-scheme: dark; }</style>", true],
      ['<meta name="supported-color-schemes" content="light dark">', true],
      ["<style>:root { color-scheme: light; }</style>", false],
      ["<p>A dark and stormy night</p>", false],
      ["<style>@media (prefers-color-scheme: dark) { p { color: #ccc } }</style>", false],
    ];
    for (const [html, want] of cases) assert.equal(declaresDarkScheme(html), want, html);
  });

  it("gives other mail a light canvas that its own styles still override", () => {
    const doc = frameHTML('<body style="background:#000">x</body>', true);
    assert.match(doc, /^<style>:root\{color-scheme:light;background:#ffffff;color:#1d1f23\}/);
    assert.ok(doc.endsWith('<body style="background:#000">x</body>'));
    assert.match(frameHTML('<meta name="color-scheme" content="light dark">', true), /^<style>:root\{color-scheme:dark\}/);
  });

  it("lists remote images once each and leaves inline parts and links alone", () => {
    const html =
      '<img src="https://a.example/1.png?x=1&amp;y=2"><img src="cid:logo@x"><a href="https://a.example/page">p</a>' +
      "<div style=\"background: url('//cdn.example/bg.jpg')\"></div><img srcset=\"https://a.example/2.png 2x, https://a.example/1.png?x=1&amp;y=2 1x\">";
    assert.deepEqual(remoteImageURLs(html), ["https://a.example/1.png?x=1&y=2", "https://a.example/2.png", "//cdn.example/bg.jpg"]);
  });

  it("puts fetched pictures in place of every form of their address, and nothing else", () => {
    const html = '<img src="https://a.example/1.png?x=1&amp;y=2"><img src="https://a.example/3.png">';
    const out = withImages(html, {
      "https://a.example/1.png?x=1&y=2": "data:image/png;base64,AAA",
      "https://a.example/3.png": "javascript:alert(1)",
    });
    assert.equal(out, '<img src="data:image/png;base64,AAA"><img src="https://a.example/3.png">');
  });
});

describe("who a message went to", () => {
  const own = ["alice@kestiva.test"];
  it("says it in one line, with the user as me", () => {
    const cases: { to: unknown; cc: unknown; want: string }[] = [
      { to: ["Alice <alice@kestiva.test>"], cc: [], want: "to me" },
      { to: ["Bea <bea@x.org>", "ALICE@kestiva.test"], cc: ["carl@x.org", "dan@x.org"], want: "to me and 3 others" },
      { to: ["Bea <bea@x.org>", "carl@x.org"], cc: ["bea@x.org"], want: "to Bea and one other" },
      { to: [], cc: [], want: "" },
      { to: "not a list", cc: [42, "not an address"], want: "" },
    ];
    for (const c of cases) assert.equal(recipientSummary(c.to, c.cc, own), c.want, JSON.stringify(c));
  });

  it("names the recipients in the Sent list", () => {
    assert.equal(sentTo(["Bea Brook <bea@x.org>"], ["carl@x.org"]), "To: Bea Brook, carl@x.org");
    assert.equal(sentTo([], []), "To: (no recipients)");
  });
});

describe("attachment sizes", () => {
  it("shows the size of the file, not of its base64 form", () => {
    // 120 KB of file travel as 168,152 bytes of base64 lines.
    assert.equal(Math.round(decodedSize(168152, "base64") / 1024), 120);
    assert.equal(decodedSize(168152, "BASE64"), decodedSize(168152, "base64"));
    assert.equal(decodedSize(5000, "7bit"), 5000);
    assert.equal(decodedSize(5000, ""), 5000);
  });
});

describe("the menu in Trash", () => {
  it("offers Restore and Delete forever in place of Move to Trash", () => {
    const inTrash = menuItems({}, "folder", "trash").map((i) => i.action);
    assert.ok(inTrash.includes("restore") && inTrash.includes("deleteforever"));
    assert.ok(!inTrash.includes("trash"));
    const elsewhere = menuItems({}, "folder", "archive").map((i) => i.action);
    assert.ok(elsewhere.includes("trash") && !elsewhere.includes("deleteforever"));
  });
});

describe("server errors in the user's words", () => {
  it("names the kind of failure and the field to fix, keeping the raw text", () => {
    const cases: [string, string, string | null][] = [
      ["failed to login: imap: NO [AUTHENTICATIONFAILED] Authentication failed.", "The IMAP server did not accept", "password"],
      ["smtp auth: 535 5.7.8 Error: authentication failed", "The SMTP server did not accept", "password"],
      ["failed to connect to IMAP server: dial tcp 127.0.0.1:44127: connect: connection refused", "Nothing answers at that IMAP", "imap_port"],
      ["smtp dial: dial tcp 127.0.0.1:2525: connect: connection refused", "Nothing answers at that SMTP", "smtp_port"],
      ["failed to connect to IMAP server: lookup mail.nowhere.example: no such host", "No IMAP server of that name", "imap_host"],
      ["Kestiva only connects to public mail servers.", "Kestiva only connects to public mail servers.", "imap_host"],
      ["account a@x.org is already added — remove it first if you want to re-onboard", "account a@x.org is already added", null],
    ];
    for (const [raw, starts, field] of cases) {
      const e = explainServerError(raw);
      assert.ok(e.text.startsWith(starts), `${raw} → ${e.text}`);
      assert.equal(e.field, field, raw);
      assert.equal(e.raw, raw);
    }
  });
});

describe("search and outbox lists", () => {
  const r = (id: string) => ({ email: { id, account_id: 1 } });
  it("merges the server's hits after the local ones, each once", () => {
    assert.deepEqual(mergeResults([r("a"), r("b")], [r("b"), r("c")]).map((x) => x.email.id), ["a", "b", "c"]);
  });
  it("lists a followed failed send once, among the sends", () => {
    const op = (id: string, messageId: string) => ({ id, kind: "Send", summary: "", detail: "", subject: "", attempts: 3, messageId });
    const shown = failedChanges([op("1", "m@x"), op("2", ""), op("3", "other@x")], new Set(["m@x"]));
    assert.deepEqual(shown.map((o) => o.id), ["2", "3"]);
  });
  it("lists as failed changes only what Retry all tries again: no send, followed or not", () => {
    const op = (id: string, messageId: string) => ({ id, kind: "Move", summary: "", detail: "", subject: "", attempts: 1, messageId });
    assert.deepEqual(failedMailboxChanges([op("1", "m@x"), op("2", ""), op("3", "other@x")]).map((o) => o.id), ["2"]);
  });
});
