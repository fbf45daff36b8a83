// Any failure the window shows, in words. The back end answers a failed
// call with its error chain ("imap_pool: connect: imap connect: … dial tcp
// …: connection refused"), which tells an engineer where it broke and the
// user nothing. Every place that shows a failure says instead what did not
// happen (the caller's sentence: "Kestiva couldn't archive this
// message."), why, in the kind of words the account problems use (this
// module hands the mail server's failures to explainServerError), whether
// Kestiva tries again by itself, and what the user can do; the chain itself
// is kept for "Details". Sentences the back end wrote for the user pass as
// they are.
import { explainServerError, type ProblemKind } from "./errors";

export type ErrorKind =
  | ProblemKind
  // The back end's own sentence for the user, shown as it is.
  | "worded"
  // Stopped on purpose (the user left, the program is closing).
  | "cancelled"
  // What it was about has gone: moved or deleted meanwhile.
  | "gone"
  // The sync server can no longer sign in to the account.
  | "reauth"
  | "sync_unreachable"
  | "sync_busy"
  | "sync_lacks"
  | "database_busy"
  | "connections_busy"
  | "not_connected"
  // The connection to the mail server broke off, or something else went
  // wrong on it.
  | "connection_lost"
  | "mail_other"
  // A server turned the request down and said why.
  | "server_refused"
  // A server other than the account's own cannot be reached or does not
  // answer.
  | "unreachable"
  | "no_answer_other";

export interface WordedError {
  text: string;
  raw: string;
  kind: ErrorKind;
}

// What a failure was met doing.
export interface FailedDoing {
  // What did not happen, as a whole sentence.
  failed: string;
  // The closing sentence when the cause passes by itself and Kestiva then
  // tries again without the user ("It shows here by itself once the server
  // answers again."); without it the user is told to try again.
  again?: string;
}

// The text of whatever a failed call threw.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// The kinds a failure of connection is: they pass once the server answers
// again (or the account signs in again), so whatever waits on them may be
// asked for again then.
const passing = new Set<ErrorKind>([
  "auth_temporary",
  "password",
  "certificate",
  "not_found",
  "refused",
  "insecure",
  "no_answer",
  "reauth",
  "sync_unreachable",
  "sync_busy",
  "sync_lacks",
  "database_busy",
  "connections_busy",
  "not_connected",
  "connection_lost",
  "mail_other",
  "unreachable",
  "no_answer_other",
]);

export function passesWhenConnected(kind: ErrorKind): boolean {
  return passing.has(kind);
}

// A reason a server gave, as a quotation: one line, bounded, since it comes
// from outside.
const reasonLimit = 200;

function quoted(reason: string): string {
  let r = reason.replace(/\s+/g, " ").trim();
  if (r.length > reasonLimit) r = r.slice(0, reasonLimit).trimEnd() + "…";
  return `“${r.replace(/[.\s]+$/, "")}”`;
}

// The back end's sentences for the user that arrive at the end of a chain
// or begin in lower case; each is shown from its start, as a sentence.
const userSentences: RegExp[] = [/the message is no longer here: [^\n]*$/];

// A whole text that is one or more sentences for a person: it starts with
// a capital and a small letter (not "NO …" or "EOF"), ends as a sentence
// does and holds nothing of a client's chain.
const sentence = /^[A-Z][a-z'’ ][^\n]*[.!?]["”)]?$/;
const chainWords = /dial tcp|imap_pool|\bimap:|\bsmtp:|\bsql:|x509|\bEOF\b|errno|->\s*\d{3}\b|\bhttp-\d{3}\b/i;

function backendSentence(raw: string): string | null {
  const t = raw.trim();
  if (sentence.test(t) && !chainWords.test(t)) return t;
  for (const re of userSentences) {
    const m = re.exec(t);
    if (m) {
      const s = m[0].trim();
      return s.charAt(0).toUpperCase() + s.slice(1) + (/[.!?]$/.test(s) ? "" : ".");
    }
  }
  return null;
}

const mailServer = /\b(imap|smtp)\b|imap_pool|mailprovider|mail server/i;
const syncServer = /sync server|\bhub\b|metasync|crossdevice|cloud ?sync|cloudpull|\brelay\b/i;
const connectionTrouble =
  /connection refused|ECONNREFUSED|no route to host|network is unreachable|host is down|connection reset|broken pipe|could not reach|couldn't connect|failed to connect|unreachable|\btransport\b|\bEOF\b/i;
const noHost = /no such host|name or service not known|could not resolve|resolve host|name resolution|getaddrinfo|EAI_/i;
const noAnswer = /timed out|timeout|deadline exceeded|not answering|stalled|force-closed/i;

// "imap: NO [OVERQUOTA] Quota exceeded (0.001 + 0.000 secs)." → the reason.
function imapRefusal(raw: string): string | null {
  const m = /(?:^|[:\s])(?:NO|BAD) (?:\[[^\]\n]{0,80}\] ?)?([^\n]+)$/.exec(raw);
  if (!m) return null;
  return m[1].replace(/\s*\(\d+(?:\.\d+)?(?: \+ \d+(?:\.\d+)?)* secs\)\.?\s*$/, "");
}

// "smtp: 550 5.1.1 <x@y>: Recipient address rejected" → the reason.
function smtpRefusal(raw: string): string | null {
  if (!/\bsmtp\b/i.test(raw)) return null;
  const m = /(?:^|: )[45]\d\d[ -](?:[45]\.\d{1,3}\.\d{1,3} )?([^\n]+)$/.exec(raw);
  return m ? m[1] : null;
}

// "POST /sync/changes -> 403: not allowed" → the reason.
function httpRefusal(raw: string): string | null {
  const m = /->\s*(4\d\d): ([^\n]+)$/.exec(raw);
  return m ? m[2] : null;
}

function closing(doing: FailedDoing, otherwise: string): string {
  return doing.again ?? otherwise;
}

function join(...parts: string[]): string {
  return parts.filter((p) => p).join(" ");
}

// The failure `raw` met while doing `doing` (a sentence, or the whole
// description), in words.
export function wordError(raw: string, doing: FailedDoing | string = "Kestiva couldn't do that."): WordedError {
  const d: FailedDoing = typeof doing === "string" ? { failed: doing } : doing;
  const said = (kind: ErrorKind, ...why: string[]): WordedError => ({ text: join(d.failed, ...why), raw, kind });
  const t = raw.trim();
  if (!t) return said("other", "Try again.");

  if (/^(context )?cancel+ed$|\bcontext cancel+ed\b|\boperation cancel+ed\b/i.test(t)) {
    return said("cancelled", "It was stopped before it finished.");
  }
  const reauth = /reauth_required: sign in to (\S+) again/.exec(t);
  if (reauth) {
    return said("reauth", `Your sync server can no longer sign in to ${reauth[1]}. Sign in to it again; Kestiva then goes on by itself.`);
  }
  const own = backendSentence(t);
  if (own !== null) return { text: own, raw, kind: "worded" };

  if (/database is locked|database table is locked|SQLITE_BUSY|database is busy/i.test(t)) {
    return said("database_busy", "Kestiva's database was busy with other work.", closing(d, "Try again in a moment."));
  }
  if (/email no longer on server|message not found at given pointer/i.test(t)) {
    return said("gone", "The message is no longer on the mail server: it was moved or deleted there, perhaps on another device.");
  }
  if (/no IMAP connection slot free|no background slot free|waiting for a connection slot/i.test(t)) {
    return said(
      "connections_busy",
      "All of this account's connections to the mail server are in use just now.",
      closing(d, "Try again in a moment."),
    );
  }
  if (/mailprovider: not connected/i.test(t)) {
    return said("not_connected", "Kestiva is not connected to the mail server just now.", closing(d, "Try again once it is."));
  }
  if (/sync server busy|\{"error":"busy"\}|->\s*503\b|http-503|retry-after/i.test(t)) {
    return said("sync_busy", "Your sync server is busy just now.", closing(d, "Try again in a moment."));
  }
  if (/not available from the sync server/i.test(t)) {
    return said("sync_lacks", "Your sync server could not give it just now.", closing(d, "Try again in a moment."));
  }
  if (syncServer.test(t) && (connectionTrouble.test(t) || noHost.test(t) || noAnswer.test(t))) {
    return said(
      "sync_unreachable",
      "Your sync server can't be reached.",
      closing(d, "Check that the computer it runs on is on and online, then try again."),
    );
  }
  if (mailServer.test(t)) {
    const e = explainServerError(t, {}, { connectedBefore: true, again: closing(d, "Try again once it answers.") });
    if (e.kind && e.kind !== "other") return said(e.kind, e.text);
  }
  const reason = imapRefusal(t) ?? smtpRefusal(t) ?? httpRefusal(t);
  if (reason) {
    const who = mailServer.test(t) ? "The mail server" : syncServer.test(t) ? "Your sync server" : "The server";
    return said("server_refused", `${who} turned it down: ${quoted(reason)}.`, "Try again later; if it keeps saying no, ask whoever runs it.");
  }
  if (mailServer.test(t) && connectionTrouble.test(t)) {
    return said("connection_lost", "The connection to the mail server broke off.", closing(d, "Try again in a moment."));
  }
  if (/\bnot found\b|no rows in result set|\bno such (message|email|thread|account|folder)\b/i.test(t)) {
    return said("gone", "Kestiva can't find it any more: it was moved or deleted meanwhile, perhaps on another device.");
  }
  if (noHost.test(t) || connectionTrouble.test(t)) {
    return said("unreachable", "The server it needs can't be reached.", closing(d, "Check this computer's network connection, then try again."));
  }
  if (noAnswer.test(t)) {
    return said("no_answer_other", "The server it needs did not answer in time.", closing(d, "Try again in a moment."));
  }
  if (mailServer.test(t)) return said("mail_other", "Something went wrong talking to the mail server.", closing(d, "Try again later."));
  return said("other", "Try again later.");
}

// The same for whatever a failed call threw.
export function worded(e: unknown, doing?: FailedDoing | string): WordedError {
  return wordError(errorText(e), doing);
}
