import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { passesWhenConnected, wordError } from "../src/logic/errorwords";

// What the client's own chains may never put in front of the user.
const chainWords = /dial tcp|imap_pool|imap:|smtp:|sql:|fetch message body|no rows in result set|\(0\.\d+ \+/;

describe("a failure in words", () => {
  const archive = "Kestiva couldn't archive this message.";
  const cases: { raw: string; kind: string; says: RegExp }[] = [
    {
      raw: "imap_pool: connect: imap connect: failed to connect to IMAP server: dial tcp 127.0.0.1:40123: connect: connection refused",
      kind: "refused",
      says: /^Kestiva couldn't archive this message\. Nothing answers at the IMAP server and port\. Try again once it answers\.$/,
    },
    { raw: "imap connect: failed to login: imap: NO [AUTHENTICATIONFAILED] Authentication failed.", kind: "password", says: /no longer accepts the password/ },
    { raw: "imap connect: tls handshake: certificate verify failed: self-signed certificate", kind: "certificate", says: /security certificate that changed/ },
    { raw: "fetch body: imap op stalled (connection force-closed)", kind: "no_answer", says: /IMAP server is not answering/ },
    { raw: "imap_pool: timed out waiting for a connection slot", kind: "connections_busy", says: /connections to the mail server are in use/ },
    {
      raw: "could not reach your sync server at https://hub.example: dial tcp 10.0.0.2:443: connect: no route to host",
      kind: "sync_unreachable",
      says: /Your sync server can't be reached\. Check that the computer it runs on is on and online/,
    },
    { raw: "sync server busy: body prefetch deferred (retry after 12s)", kind: "sync_busy", says: /Your sync server is busy/ },
    { raw: "fetch message body: email no longer on server", kind: "gone", says: /no longer on the mail server: it was moved or deleted there/ },
    { raw: "get email: sql: no rows in result set", kind: "gone", says: /can't find it any more/ },
    { raw: "set aside: database is locked", kind: "database_busy", says: /database was busy.*Try again in a moment\./ },
    { raw: "mark read: database or disk is full", kind: "disk_full", says: /disk is full\. Make room on it, then try again\.$/ },
    {
      raw: "fetch message body: fetch body: select folder: imap: NO Mailbox was deleted under us (0.001 + 0.000 secs).",
      kind: "server_refused",
      says: /The mail server turned it down: “Mailbox was deleted under us”\./,
    },
    { raw: "imap append: imap: NO [OVERQUOTA] Quota exceeded (mailbox full)", kind: "server_refused", says: /“Quota exceeded \(mailbox full\)”/ },
    { raw: "reauth_required: sign in to bea@kestiva.test again", kind: "reauth", says: /sign in to bea@kestiva\.test\. Sign in to it again/ },
    // Within a bulk's or a queued action's chain as well as alone.
    ...[
      "ann@kestiva.test: account removed from the sync server on another device; this computer has no sign-in for it",
      "archive: 1 of 2 failed (first: ann@kestiva.test: account removed from the sync server on another device; this computer has no sign-in for it)",
    ].map((raw) => ({
      raw,
      kind: "removed_elsewhere",
      says: /archive this message\. ann@kestiva\.test was removed from your sync server on another device, and this computer has no sign-in for it, so nothing was changed\. To change its mail here, sign in to it on this computer or remove it from this computer: see the account's banner\.$/,
    })),
    { raw: "model: dial tcp 203.0.113.9:443: i/o timeout", kind: "no_answer_other", says: /did not answer in time/ },
    { raw: "unexpected end of JSON input", kind: "other", says: /^Kestiva couldn't archive this message\. Try again later\.$/ },
    { raw: "", kind: "other", says: /^Kestiva couldn't archive this message\. Try again\.$/ },
  ];
  for (const c of cases) {
    it(`${c.kind}: ${c.raw || "(nothing)"}`, () => {
      const got = wordError(c.raw, archive);
      assert.equal(got.kind, c.kind);
      assert.match(got.text, c.says);
      assert.ok(got.text.startsWith(archive), got.text);
      assert.doesNotMatch(got.text, chainWords);
      assert.equal(got.raw, c.raw);
    });
  }

  it("passes the back end's own sentences for the user as they are", () => {
    const cases: [string, string][] = [
      ["Kestiva cannot find this calendar.", "Kestiva cannot find this calendar."],
      [
        "archive: the message is no longer here: it was moved or deleted meanwhile, perhaps on another device",
        "The message is no longer here: it was moved or deleted meanwhile, perhaps on another device.",
      ],
    ];
    for (const [raw, want] of cases) {
      const got = wordError(raw, archive);
      assert.equal(got.kind, "worded", raw);
      assert.equal(got.text, want);
    }
    // Words for the user at the end of a chain, as the reason.
    assert.equal(
      wordError("calendar: you can't change this event", "Kestiva couldn't save the event.").text,
      "Kestiva couldn't save the event. You can't change this event.",
    );
    assert.equal(
      wordError('confirmation does not match — type "DELETE" or the account email (me@example.com) to confirm', "Kestiva couldn't remove the account.").text,
      'Kestiva couldn\'t remove the account. Confirmation does not match — type "DELETE" or the account email (me@example.com) to confirm.',
    );
    assert.equal(wordError("parse: unexpected end of JSON input", archive).kind, "other");
    assert.equal(wordError("actions: no handler for move_folder", archive).kind, "other");
    // A server's answer is not the back end's sentence, capital or not.
    assert.notEqual(wordError("NO Mailbox is locked.", archive).kind, "worded");
    assert.notEqual(wordError("EOF.", archive).kind, "worded");
  });

  it("says Kestiva tries again where it does, and never for what will not come back", () => {
    const body = { failed: "Kestiva couldn't load this message.", again: "It shows here by itself once the server answers again." };
    const away = wordError("imap_pool: connect: imap connect: dial tcp 127.0.0.1:1: connect: connection refused", body);
    assert.match(away.text, /Nothing answers at the IMAP server and port\. It shows here by itself once the server answers again\.$/);
    assert.ok(passesWhenConnected(away.kind));
    const gone = wordError("fetch message body: email no longer on server", body);
    assert.doesNotMatch(gone.text, /by itself/);
    assert.ok(!passesWhenConnected(gone.kind));
    // Only the user's choice ends it: connecting again changes nothing.
    const removed = wordError("a@kestiva.test: account removed from the sync server on another device; this computer has no sign-in for it", body);
    assert.doesNotMatch(removed.text, /by itself/);
    assert.ok(!passesWhenConnected(removed.kind));
    // A refusal is asked again after the next good pass, but not promised.
    const refused = wordError("fetch body: select folder: imap: NO Mailbox was deleted under us (0.001 + 0.000 secs).", body);
    assert.doesNotMatch(refused.text, /by itself/);
    assert.ok(passesWhenConnected(refused.kind));
  });

  it("says what a message lacks before it can be sent, never to try again later", () => {
    const sending = "Kestiva couldn't send this message.";
    const cases: [string, RegExp][] = [
      ["compose: at least one recipient required", /It has no recipient: add at least one address in To, Cc or Bcc/],
      ["send: forward requires explicit To recipients", /It has no recipient/],
      ["enqueue send: no recipients", /It has no recipient/],
      ["compose: subject required", /It has no subject: add one/],
      ["compose: body required", /It has no text and no attachment/],
    ];
    for (const [raw, says] of cases) {
      const got = wordError(raw, sending);
      assert.equal(got.kind, "incomplete", raw);
      assert.match(got.text, says);
      assert.ok(got.text.startsWith(sending), got.text);
      assert.doesNotMatch(got.text, /later/i);
      assert.ok(!passesWhenConnected(got.kind));
    }
  });

  it("quotes a server's reason on one bounded line", () => {
    const got = wordError("imap: NO " + "x ".repeat(50_000), archive);
    assert.equal(got.kind, "server_refused");
    assert.ok(got.text.length < 400, String(got.text.length));
    assert.equal(got.raw.length, 100_009);
  });
});
