// What went wrong when an account's servers were tried, in the user's words.
// The back end's errors carry the protocol's own text ("failed to login:
// imap: NO [AUTHENTICATIONFAILED] …", "dial tcp …: connection refused");
// the form shows a sentence for the kind of failure, names the field to
// fix, and keeps the raw text for "Details". The running window says an
// account's problems with the same rules (status line, sign-in prompt, the
// sync server's lines), told that the account has connected before: a
// certificate refused now is one that changed, a password refused now is
// one the server no longer takes. Where the back end sends the record of
// how the try ended (logic/attempt.ts), the record decides what kind of
// problem it is and the words only which sentence: a cause is told only
// when the server (or what answered in its place) said it.

import { type AttemptRecord, signInRefused } from "./attempt";

export type ServerField = "password" | "imap_host" | "imap_port" | "smtp_host" | "smtp_port";

// The kind of problem, for the window to decide what to offer (a sign-in
// prompt only for a refused password).
export type ProblemKind =
  | "public_only"
  | "auth_temporary"
  | "busy"
  | "password"
  | "certificate"
  | "not_found"
  | "refused"
  | "closed"
  | "not_server"
  | "insecure"
  | "no_answer"
  | "other";

export interface ExplainedError {
  text: string;
  field: ServerField | null;
  raw: string;
  kind?: ProblemKind;
}

// Where the error was met. An account in the running window has connected
// before (the form proved its servers); the form's first try has not.
export interface ProblemContext {
  connectedBefore?: boolean;
  // The sync server met it (it connects in this computer's place, and its
  // own line says that it keeps trying).
  bySyncServer?: boolean;
  // What happens next, as the closing sentence, where the one about the
  // account's own connection does not fit (a failed action is not tried
  // again by itself).
  again?: string;
  // How the try ended, as its transport recorded it: it decides what the
  // problem can be (only the server's refusal of the sign-in is a refused
  // password, only something else answering is "not the server"), and the
  // words which sentence of that.
  outcome?: AttemptRecord;
  // What the caller knows it is not, where no record came with the text
  // but a judgement of it did (the sync health's class, read from the
  // record where the error was met: a class other than a refused sign-in
  // says the password was not refused).
  not?: ProblemKind[];
}

interface Said {
  known: boolean;
  // Whose trust store decides: this computer's or the sync server's.
  machine: string;
  // What happens next, as a closing sentence (none where the line says it).
  again: string;
}

// The servers the form tried, so that a sentence can name the one that
// failed.
export interface ServerNames {
  imap?: string;
  smtp?: string;
}

interface Rule {
  kind: ProblemKind;
  test: { test(raw: string): boolean };
  text: (server: string, host: string, raw: string, c: Said & { bySyncServer: boolean }) => string;
  field: (smtp: boolean, raw: string) => ServerField | null;
}

// The certificate check's reason (OpenSSL's words after "certificate verify
// failed: "), said as a clause about the certificate.
const certificateReasons: [RegExp, string][] = [
  [/self[- ]signed/i, "it is self-signed"],
  [/unable to get (local )?issuer|unknown ca|unable to verify the first certificate/i, "it is signed by an authority this computer does not know"],
  [/has expired|expired/i, "it has expired"],
  [/not yet valid/i, "it is not valid yet"],
  [/hostname mismatch|ip address mismatch|does not match/i, "it is made out for another server name"],
  [/revoked/i, "it has been revoked"],
];

function certificateReason(raw: string): string {
  for (const [test, words] of certificateReasons) if (test.test(raw)) return words;
  return "";
}

// A certificate the system's trust store does not vouch for is refused,
// never accepted on the user's say-so here: the way out is to trust it on
// the computer (which the program picks up at the next try) or to use the
// server name the certificate is made out for.
const untrustedCertificate =
  /certificate verify failed|self[- ]signed certificate|unable to get (local )?issuer certificate|certificate has expired|certificate is not yet valid|hostname mismatch|ip address mismatch|unknown ca\b|unable to verify the first certificate/i;

function trustOnDebian(machine: string): string {
  return `add the server's certificate to ${machine}'s trusted certificates (on Debian: copy it to /usr/local/share/ca-certificates and run "sudo update-ca-certificates")`;
}

function certificateText(server: string, host: string, raw: string, c: Said): string {
  const known = c.known;
  const reason = certificateReason(raw);
  const which = host ? `The ${server} server ${host}` : `The ${server} server`;
  // An expired certificate is the server's to renew: trusting it here
  // would be no way out.
  if (reason === "it has expired") {
    return (
      `${which} showed a security certificate that has expired, so Kestiva did not connect. ` +
      `Only the server's operator can renew it: tell your provider, and ${known ? "Kestiva connects again once it is renewed." : "try again once it is renewed."}`
    );
  }
  // A certificate for another name is no matter of trust: trusting it
  // would not make it name this server. The name is what to check.
  if (/another server name/.test(reason)) {
    return (
      `${which} showed a security certificate made out for another server name, so Kestiva did not connect. ` +
      `Check the ${server} server name${known ? " in the account's settings" : ""}: use the name your provider gives, which its certificate is made out for.` +
      (known ? ` If it is that name already, this may be someone in between you and the server trying to read your mail: ask your provider.${c.again}` : "")
    );
  }
  if (known) {
    return (
      `${which} showed a security certificate that changed since the last connection, and ${c.machine} does not trust the new one${reason ? ` (${reason})` : ""}, so Kestiva did not connect. ` +
      `This may be someone in between you and the server trying to read your mail. ` +
      `Ask your provider whether they changed the certificate; only if they did, ${trustOnDebian(c.machine)}.${c.again}`
    );
  }
  return (
    `${which} showed a security certificate that ${c.machine} does not trust${reason ? ` (${reason})` : ""}, so Kestiva did not connect. ` +
    `If this is your provider's server, ask them for the right server name, or ${trustOnDebian(c.machine)}; then try again, without restarting Kestiva.`
  );
}

// Gmail's or Microsoft's services, reached over HTTPS: their errors name
// the service's address or the client's prefix.
const gmailSaid = String.raw`googleapis\.com|gmailapi|googleapi:`;
const microsoftSaid = String.raw`graph\.microsoft\.com|login\.microsoftonline\.com|\bgraph: `;
const services: [RegExp, string][] = [
  [new RegExp(gmailSaid, "i"), "Gmail"],
  [new RegExp(microsoftSaid, "i"), "Microsoft"],
];
function webService(raw: string): string {
  return services.find(([said]) => said.test(raw))?.[1] ?? "";
}
// An error of one of those services that also says `words`.
const webServiceSays = (words: string) => new RegExp(String.raw`^(?=[\s\S]*(?:${gmailSaid}|${microsoftSaid}))(?=[\s\S]*(?:${words}))`, "i");

// A network that answers in the service's place (a hotel's or a café's
// sign-in page) shows a certificate that is not the service's, or breaks
// the secure connection off. No setting of the account is at fault, and
// trusting that certificate would be no way out.
const networkSignIn = (c: Said) =>
  ` This network may want you to sign in on a web page first, as a hotel's or a café's Wi-Fi does: open any web page in your browser.${c.again}`;

const rules: Rule[] = [
  {
    // Passed through as the back end worded it: already a sentence for the
    // user.
    kind: "public_only",
    test: /^Kestiva only connects to public (mail )?servers\.$/,
    text: () => "Kestiva only connects to public mail servers.",
    field: (smtp) => (smtp ? "smtp_host" : "imap_host"),
  },
  {
    kind: "certificate",
    test: webServiceSays("certificate verify failed|ssl certificate problem|target host name"),
    text: (_server, _host, raw, c) =>
      `What answered for ${webService(raw)} showed a security certificate that is not ${webService(raw)}'s, so Kestiva did not connect.` +
      networkSignIn(c),
    field: () => null,
  },
  {
    kind: "insecure",
    test: webServiceSays(String.raw`\btls: |ssl_error_syscall|\b(?:sslv3|tlsv1|tlsv13) alert`),
    text: (_server, _host, raw, c) =>
      `A secure connection to ${webService(raw)} could not be made: something on the way broke it off.` + networkSignIn(c),
    field: () => null,
  },
  {
    // The server's sign-in service failed: the password was never checked,
    // so it is not to blame (IMAP's [UNAVAILABLE], SMTP's 454 4.7.0).
    kind: "auth_temporary",
    test: /temporary authentication failure|auth\w* service reported temporary failure|failed to login:.*\[UNAVAILABLE\]|\b454[ -]4\.7\.0\b/i,
    text: (server, _host, _raw, c) =>
      `The ${server} server could not check the password just now: its sign-in service has a temporary fault. This is not a wrong password.` +
      (c.known ? c.again : " Try again in a few minutes."),
    field: () => null,
  },
  {
    // The server answered and asked for a later try: busy at its greeting,
    // short of its resources, or putting a message off (an SMTP 4xx).
    // Nothing is wrong with the settings, the password or the network.
    kind: "busy",
    test: /imap: BYE |imap: NO \[UNAVAILABLE\]|\bsmtp\b[^:\n]*: 4\d\d(?:[ -]|$)/,
    text: (server, _host, raw, c) =>
      (/imap: BYE |\[UNAVAILABLE\]/.test(raw) ? `The ${server} server is busy and asked to try again later.` : `The ${server} server asked to try again later.`) +
      (c.known ? c.again : " Try again in a few minutes."),
    field: () => null,
  },
  {
    // Something that does not speak the protocol answered where the server
    // should be: bytes that are no TLS in answer to the handshake (a plain
    // server, a network's web server on every port), or lines that are no
    // IMAP or SMTP after it. In the form that is most often a port of the
    // protocol in the clear; for an account that worked, the network.
    kind: "not_server",
    test: /not a TLS server|wrong version number|imap: protocol error|\binvalid (?:multi-line )?reply: /i,
    text: (server, _host, _raw, c) =>
      c.known
        ? `What answers at the ${server} server's address is not the ${server} server, so Kestiva waits for the server.` +
          networkSignIn(c)
        : `A secure connection to the ${server} server could not be made. Check the port (IMAP uses 993, SMTP 465 or 587).`,
    field: (smtp, _raw) => (smtp ? "smtp_port" : "imap_port"),
  },
  {
    // The server's own refusal of the sign-in. "failed to login" alone is
    // this client's account of where the try ended, also of a connection
    // closed before the server said anything to the sign-in: only the
    // server's NO after it (but for passing trouble) refuses the password,
    // and only the SMTP server's reply to AUTH is a code of that (a number
    // elsewhere in the text is none).
    kind: "password",
    test: {
      test: (raw: string) =>
        /AUTHENTICATIONFAILED|invalid credentials|authentication failed|\bsmtp auth: 53[345][ -]|login failed|bad password|password required|keeps refusing the password/i.test(raw) ||
        /failed to login: imap: NO (?!\[(?:UNAVAILABLE|SERVERBUG|INUSE|LIMIT)\])|\bLOGIN\b[^\n]*\bNO\b/.test(raw),
    },
    text: (server, _host, _raw, c) =>
      c.known
        ? `The ${server} server no longer accepts the password of this account. If it was changed, sign in again with the new one.`
        : `The ${server} server did not accept this address and password. Check the password; some providers want an app password instead.`,
    field: () => "password",
  },
  {
    kind: "certificate",
    test: untrustedCertificate,
    text: certificateText,
    field: (smtp, raw) => (/hostname mismatch|ip address mismatch|does not match/i.test(raw) ? (smtp ? "smtp_host" : "imap_host") : null),
  },
  {
    kind: "not_found",
    test: /no such host|name or service not known|could not resolve|resolve host|name resolution|getaddrinfo|EAI_/i,
    text: (server, _host, _raw, c) =>
      c.known
        ? `The ${server} server's name could not be looked up. Check ${c.machine}'s network connection.${c.again}`
        : `No ${server} server of that name could be found. Check the ${server} server name.`,
    field: (smtp) => (smtp ? "smtp_host" : "imap_host"),
  },
  {
    kind: "refused",
    test: /connection refused|ECONNREFUSED|no route to host|network is unreachable|host is down/i,
    text: (server, _host, _raw, c) =>
      c.known
        ? `Nothing answers at the ${server} server and port.${c.again}`
        : `Nothing answers at that ${server} server and port. Check the ${server} server and port.`,
    field: (smtp) => (smtp ? "smtp_port" : "imap_port"),
  },
  {
    // Taken and closed before the server said a word (a front whose server
    // is down): no fault of the settings or of security, and no refusal.
    kind: "closed",
    test: /connection closed|connection reset|broken pipe|unexpected eof/i,
    text: (server, _host, _raw, c) =>
      c.known
        ? `The ${server} server closed the connection before it answered.${c.again}`
        : `The ${server} server closed the connection before it answered. Check the ${server} server and port, or try again later.`,
    field: (smtp) => (smtp ? "smtp_host" : "imap_host"),
  },
  {
    kind: "insecure",
    test: /certificate|\btls\b|\bssl\b|handshake|starttls/i,
    text: (server) =>
      `A secure connection to the ${server} server could not be made. Check the port (IMAP uses 993, SMTP 465 or 587).`,
    field: (smtp) => (smtp ? "smtp_port" : "imap_port"),
  },
  {
    kind: "no_answer",
    test: /timed out|timeout|deadline exceeded|operation timed|stalled|force-closed|not answering/i,
    text: (server, _host, _raw, c) =>
      c.known
        ? `The ${server} server is not answering.${c.bySyncServer ? "" : " Kestiva is waiting for it and will connect again."}`
        : `The ${server} server did not answer in time. Check the ${server} server and port, or try again later.`,
    field: (smtp) => (smtp ? "smtp_host" : "imap_host"),
  },
];

// The kinds of problem a recorded end can be: what the server answered
// (a refused or failing sign-in, a name the name service does not know),
// what it answered for now only, what nothing answered (refused, closed,
// silent, a handshake broken off, a resolver failing), and what something
// else answered in its place.
function recordedKinds(o: AttemptRecord): Set<ProblemKind> {
  switch (o.said) {
    case "answer": {
      const kinds = new Set<ProblemKind>();
      if (signInRefused(o)) kinds.add("password");
      if (o.stage === "sign-in") kinds.add("auth_temporary");
      if (o.protocol === "dns") kinds.add("not_found");
      return kinds;
    }
    case "later":
      return new Set<ProblemKind>(["busy", "auth_temporary"]);
    case "nothing":
      return new Set<ProblemKind>(["refused", "closed", "no_answer", "insecure", "not_found"]);
    case "foreign":
      return new Set<ProblemKind>(["not_server", "certificate", "insecure"]);
  }
}

// What a recorded end is said as when no rule's words fit it.
function recordedFallback(o: AttemptRecord): ProblemKind | null {
  switch (o.said) {
    case "answer":
      return signInRefused(o) ? "password" : null;
    case "later":
      return "busy";
    case "nothing":
      return "no_answer";
    case "foreign":
      return "not_server";
  }
}

export function explainServerError(raw: string, names: ServerNames = {}, context: ProblemContext = {}): ExplainedError {
  const o = context.outcome;
  const smtp = o?.protocol === "smtp" || (o?.protocol !== "imap" && /\bsmtp\b/i.test(raw) && !/\bimap\b/i.test(raw));
  const server = smtp ? "SMTP" : "IMAP";
  const host = ((smtp ? names.smtp : names.imap) ?? "").trim();
  const said: Said & { bySyncServer: boolean } = {
    known: context.connectedBefore === true || context.bySyncServer === true,
    machine: context.bySyncServer ? "your sync server's computer" : "this computer",
    again:
      context.again !== undefined
        ? context.again && ` ${context.again}`
        : context.bySyncServer
          ? ""
          : " Kestiva tries again by itself.",
    bySyncServer: context.bySyncServer === true,
  };
  const allowed = o ? recordedKinds(o) : null;
  const ruledOut = new Set(context.not ?? []);
  for (const r of rules) {
    if ((allowed && !allowed.has(r.kind)) || ruledOut.has(r.kind)) continue;
    if (r.test.test(raw)) return { text: r.text(server, host, raw, said), field: r.field(smtp, raw), raw, kind: r.kind };
  }
  const fallback = o ? recordedFallback(o) : null;
  const r = fallback ? rules.find((x) => x.kind === fallback) : undefined;
  if (r) return { text: r.text(server, host, raw, said), field: r.field(smtp, raw), raw, kind: r.kind };
  // The running window never shows a client's words as the sentence; the
  // form, where the user just typed the settings, shows them as they are.
  if (said.known) {
    return { text: `Kestiva could not connect to the ${server} server.${said.again}`, field: null, raw, kind: "other" };
  }
  return { text: raw, field: null, raw, kind: "other" };
}

// An account's problem as the running window shows it: the account has
// connected before, and its own servers are the ones named.
export function explainAccountProblem(
  raw: string,
  account: { imap_host?: string; smtp_host?: string },
  outcome?: AttemptRecord,
  not?: ProblemKind[],
): ExplainedError {
  return explainServerError(raw, { imap: account.imap_host, smtp: account.smtp_host }, { connectedBefore: true, outcome, not });
}

// An account's trouble as the back end told it: the error's text, for
// "Details", and the record of how its try ended.
export interface AccountTrouble {
  error: string;
  outcome?: AttemptRecord;
}

// Problems that tell more than that the server is away: something else
// answering at its address (a certificate not the server's among it), a
// name that cannot be looked up. While the account's calls go unanswered
// one of these is said instead of "not answering"; any other problem says
// the same as the silence, or is what the server said before it fell
// silent, and the silence is what holds now.
const toldOverSilence = new Set<ProblemKind>(["not_server", "certificate", "not_found", "public_only"]);

// How an account's mail server keeps it waiting, as the back end's watch
// of its calls tells it ("sync:stalled"): nothing answers, or it took the
// sign-in and has not answered it yet (a server slow to check a password
// is answering, only slowly).
export type ServerStall = "silent" | "signin";

export function readServerStall(p: { stalled?: boolean; signin?: boolean }): ServerStall | null {
  if (!p.stalled) return null;
  return p.signin ? "signin" : "silent";
}

// The status line's words for it (after the account's address).
export function stallWords(stall: ServerStall): string {
  return stall === "signin"
    ? "the mail server has not answered the sign-in yet. Kestiva is waiting for its answer."
    : "the mail server is not answering. Kestiva is waiting for it and will connect again.";
}

export interface AccountStatus {
  // The incoming server's problem in words; null when there is none, or
  // when the silence says it.
  incoming: ExplainedError | null;
  // Nothing has answered the account's calls for a while: "the mail server
  // is not answering".
  silent: boolean;
  // Something else answers at the outgoing server's address, unless the
  // line about the incoming server already says that.
  outgoing: ExplainedError | null;
}

// What the status line says of one account: one cause, one sentence. The
// incoming server's problem (its session's last failure), the silence of
// its calls, and what answers at the outgoing server's address.
export function accountStatus(
  account: { imap_host?: string; smtp_host?: string },
  incoming: AccountTrouble | undefined,
  silent: boolean,
  outgoing?: AccountTrouble,
): AccountStatus {
  let said = incoming ? explainAccountProblem(incoming.error, account, incoming.outcome) : null;
  if (silent && said && !toldOverSilence.has(said.kind ?? "other")) said = null;
  const out = outgoing ? explainAccountProblem(outgoing.error, account, outgoing.outcome) : null;
  const shownKind = said ? said.kind : silent ? "no_answer" : null;
  return { incoming: said, silent: silent && !said, outgoing: out && out.kind !== shownKind ? out : null };
}
