import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { type AttemptRecord, readAttemptRecord, signInRefused } from "../src/logic/attempt";
import { hubProblemLine } from "../src/logic/cloudhealth";
import { accountStatus, explainAccountProblem, explainServerError } from "../src/logic/errors";
import { errorOutcome, wordError, worded } from "../src/logic/errorwords";
import ends from "../../../testing/fixtures/attempt_ends.json";

const record = (r: Partial<AttemptRecord> & Pick<AttemptRecord, "said">): AttemptRecord => ({
  protocol: "imap",
  stage: "request",
  code: 0,
  status: "",
  reason: "",
  ...r,
});

const closedAtSignIn = "lease imap conn (bg): imap_pool: connect: imap connect: failed to login: imap: connection closed";
const refusedAtSignIn = "imap connect: failed to login: imap: NO [AUTHENTICATIONFAILED] Authentication failed.";

describe("a cause is told only when the server said it", () => {
  it("reads the record the back end sends, and nothing that is not one", () => {
    assert.deepEqual(readAttemptRecord({ said: "nothing", protocol: "imap", stage: "sign-in" }), record({ said: "nothing", stage: "sign-in" }));
    assert.deepEqual(
      readAttemptRecord({ said: "answer", protocol: "smtp", stage: "sign-in", code: 535, words: "5.7.8 invalid" }),
      record({ said: "answer", protocol: "smtp", stage: "sign-in", code: 535 }),
    );
    for (const junk of [null, "nothing", [], { said: "refused" }, { said: "answer", stage: "login" }, { stage: "sign-in" }]) {
      assert.equal(readAttemptRecord(junk), undefined, JSON.stringify(junk));
    }
  });

  // Every shape the back end's queues are tested with, worded with its
  // record as the status line words it.
  it("words a shape of the shared table as a refused password only when the server refused the sign-in", () => {
    let refused = 0;
    for (const c of ends.shapes as { shape: string; text: string; outcome?: unknown }[]) {
      const o = readAttemptRecord(c.outcome);
      if (c.outcome !== undefined) assert.ok(o, `${c.shape}: the record does not read`);
      if (!o) continue;
      const got = explainServerError(c.text, {}, { connectedBefore: true, outcome: o });
      assert.equal(got.kind === "password", signInRefused(o), `${c.shape}: ${got.kind}: ${got.text}`);
      if (got.kind === "not_server") assert.equal(o.said, "foreign", c.shape);
      if (got.kind === "busy") assert.equal(o.said, "later", c.shape);
      refused += got.kind === "password" ? 1 : 0;
    }
    assert.ok(refused > 0, "no refused sign-in among the shapes");
  });

  const cases: { what: string; raw: string; outcome?: AttemptRecord; kind: string; has: string[]; lacks?: string[] }[] = [
    {
      what: "a connection closed before the server answered the sign-in",
      raw: closedAtSignIn,
      outcome: record({ said: "nothing", stage: "sign-in" }),
      kind: "closed",
      has: ["The IMAP server closed the connection before it answered"],
      lacks: ["password"],
    },
    {
      what: "the same words without their record",
      raw: closedAtSignIn,
      kind: "closed",
      has: ["The IMAP server closed the connection before it answered"],
      lacks: ["password"],
    },
    {
      what: "a sign-in that met no route, without its record",
      raw: "imap connect: failed to login: write: no route to host",
      kind: "refused",
      has: ["Nothing answers at the IMAP server"],
      lacks: ["password"],
    },
    {
      what: "the server's refusal of the password",
      raw: refusedAtSignIn,
      outcome: record({ said: "answer", stage: "sign-in", status: "NO", reason: "AUTHENTICATIONFAILED" }),
      kind: "password",
      has: ["The IMAP server no longer accepts the password"],
    },
    {
      what: "a refusal in words no rule knows is still the server's refusal",
      raw: "imap connect: failed to login: imap: NO Access for this account is turned off",
      outcome: record({ said: "answer", stage: "sign-in", status: "NO" }),
      kind: "password",
      has: ["no longer accepts the password"],
    },
    {
      what: "refusal words in what nothing answered",
      raw: "imap connect: failed to login: imap: connection closed (AUTHENTICATIONFAILED invalid credentials)",
      outcome: record({ said: "nothing", stage: "sign-in" }),
      kind: "closed",
      has: ["closed the connection before it answered"],
      lacks: ["password"],
    },
    {
      what: "a sign-in service failing for now",
      raw: "lease imap conn (bg): failed to login: imap: NO [UNAVAILABLE] Temporary authentication failure.",
      outcome: record({ said: "later", stage: "sign-in", status: "NO", reason: "UNAVAILABLE" }),
      kind: "auth_temporary",
      has: ["This is not a wrong password"],
    },
    {
      what: "something else at the address, in words no rule knows",
      raw: "imap connect: failed to connect to IMAP server: greeting: SSH-2.0-OpenSSH_9.2p1",
      outcome: record({ said: "foreign", stage: "greeting" }),
      kind: "not_server",
      has: ["What answers at the IMAP server's address is not the IMAP server"],
    },
    {
      what: "an SSH server at the SMTP port, named by its record",
      raw: 'send message: smtp new client: invalid reply: "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3"',
      outcome: record({ said: "foreign", protocol: "smtp", stage: "greeting" }),
      kind: "not_server",
      has: ["What answers at the SMTP server's address is not the SMTP server"],
      lacks: ["IMAP", "SSH"],
    },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const got = explainServerError(c.raw, {}, { connectedBefore: true, outcome: c.outcome });
      assert.equal(got.kind, c.kind, got.text);
      for (const h of c.has) assert.ok(got.text.includes(h), `${got.text} lacks ${h}`);
      for (const l of c.lacks ?? []) assert.ok(!got.text.includes(l), `${got.text} has ${l}`);
    });
  }

  it("says in the reader that the connection closed, not that the password is wrong", () => {
    const got = wordError(`fetch message body: ${closedAtSignIn}`, "Kestiva couldn't load this message.");
    assert.equal(got.kind, "closed", got.text);
    assert.ok(!/password/i.test(got.text), got.text);
  });
});

describe("the status line says one cause of an account", () => {
  const account = { imap_host: "imap.example.org", smtp_host: "smtp.example.org" };
  const foreign = {
    error: "imap connect: failed to connect to IMAP server: imap: protocol error: tagged response without status",
    outcome: record({ said: "foreign", stage: "greeting" }),
  };
  const closed = { error: closedAtSignIn, outcome: record({ said: "nothing", stage: "sign-in" }) };
  const busy = {
    error: "imap connect: failed to connect to IMAP server: greeting: imap: BYE Server is busy",
    outcome: record({ said: "later", stage: "greeting", status: "BYE" }),
  };
  const ssh = {
    error: 'send message: smtp new client: invalid reply: "SSH-2.0-OpenSSH_9.2p1"',
    outcome: record({ said: "foreign", protocol: "smtp", stage: "greeting" }),
  };
  const cases: {
    what: string;
    incoming?: typeof foreign;
    silent: boolean;
    outgoing?: typeof foreign;
    want: { incoming: string | null; silent: boolean; outgoing: string | null };
  }[] = [
    {
      what: "something else answering is said instead of the silence it makes",
      incoming: foreign,
      silent: true,
      want: { incoming: "not_server", silent: false, outgoing: null },
    },
    {
      what: "a server that closes before it answers is not answering, said once",
      incoming: closed,
      silent: true,
      want: { incoming: null, silent: true, outgoing: null },
    },
    {
      what: "what a server said before it fell silent gives way to the silence",
      incoming: busy,
      silent: true,
      want: { incoming: null, silent: true, outgoing: null },
    },
    { what: "a problem while calls are answered", incoming: busy, silent: false, want: { incoming: "busy", silent: false, outgoing: null } },
    {
      what: "something else at the SMTP address while the IMAP server works",
      silent: false,
      outgoing: ssh,
      want: { incoming: null, silent: false, outgoing: "not_server" },
    },
    {
      what: "two servers, two causes",
      silent: true,
      outgoing: ssh,
      want: { incoming: null, silent: true, outgoing: "not_server" },
    },
    {
      what: "something else at both addresses, said once",
      incoming: foreign,
      silent: true,
      outgoing: ssh,
      want: { incoming: "not_server", silent: false, outgoing: null },
    },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const got = accountStatus(account, c.incoming, c.silent, c.outgoing);
      assert.deepEqual(
        { incoming: got.incoming?.kind ?? null, silent: got.silent, outgoing: got.outgoing?.kind ?? null },
        c.want,
      );
      if (got.outgoing) assert.ok(got.outgoing.text.includes("SMTP server"), got.outgoing.text);
    });
  }
});

describe("every place that says a cause reads the record", () => {
  const stalled = 'folder "INBOX" chunk [501,535]: sync stalled (no progress for 2m0s)';
  it("takes no number in the text for the SMTP server's answer to the sign-in", () => {
    const got = explainServerError(stalled, {}, { connectedBefore: true });
    assert.notEqual(got.kind, "password", got.text);
    assert.ok(!/password/i.test(got.text), got.text);
    // The SMTP client's own words of the server's answer to AUTH still are.
    const refused = explainServerError("send: smtp auth: 535 5.7.8 Authentication credentials invalid", {}, { connectedBefore: true });
    assert.equal(refused.kind, "password", refused.text);
  });

  it("words a failed call by the record that came with it", () => {
    const raw = "fetch message body: lease imap conn (bg): imap_pool: connect: imap connect: failed to login: imap: NO [AUTHENTICATIONFAILED] Authentication failed.";
    const failed = (outcome?: unknown) => Object.assign(new Error(raw), outcome === undefined ? {} : { outcome });
    const refused = worded(failed({ said: "answer", protocol: "imap", stage: "sign-in", status: "NO", reason: "AUTHENTICATIONFAILED" }), "Kestiva couldn't load this message.");
    assert.equal(refused.kind, "password", refused.text);
    const cut = worded(failed({ said: "nothing", protocol: "imap", stage: "sign-in" }), "Kestiva couldn't load this message.");
    assert.notEqual(cut.kind, "password", cut.text);
    assert.ok(!/password/i.test(cut.text), cut.text);
    assert.equal(cut.raw, raw, "the back end's words stay under Details");
    assert.equal(errorOutcome(failed("nothing")), undefined, "what is not a record is none");
  });

  it("says no refused password where the sync health's class, read from the record, says otherwise", () => {
    const raw = "imap connect: failed to login: imap: connection closed (AUTHENTICATIONFAILED)";
    const line = hubProblemLine({ email: "me@example.com", state: "degraded", error: raw });
    assert.ok(!/password/i.test(line.text), line.text);
    const health = explainAccountProblem(raw, {}, undefined, ["password"]);
    assert.notEqual(health.kind, "password", health.text);
    assert.equal(explainAccountProblem(raw, {}).kind, "password", "the words alone would have said it");
  });
});
