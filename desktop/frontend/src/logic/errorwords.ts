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
import { type AttemptRecord, readAttemptRecord } from "./attempt";
import { explainServerError, type ProblemKind, type ServerField, type ServerNames } from "./errors";

export type ErrorKind =
  | ProblemKind
  // The back end's own sentence for the user, shown as it is.
  | "worded"
  // Stopped on purpose (the user left, the program is closing).
  | "cancelled"
  // What it was about has gone: moved or deleted meanwhile.
  | "gone"
  // The message lacks what it needs to be sent (a recipient, a subject):
  // only the user can add it.
  | "incomplete"
  // The sync server can no longer sign in to the account.
  | "reauth"
  // The account's mail is here, but another device removed the account
  // from the sync server and this computer has no sign-in for it: nothing
  // changes its mail until the user signs in here or removes it.
  | "removed_elsewhere"
  | "sync_unreachable"
  | "sync_busy"
  | "sync_lacks"
  | "database_busy"
  | "disk_full"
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

// The record of the try a failed call ended with, when the back end kept
// one: it rides beside the error's text (the bridge's rejection carries it
// as `outcome`).
export function errorOutcome(e: unknown): AttemptRecord | undefined {
  if (!e || typeof e !== "object") return undefined;
  return readAttemptRecord((e as { outcome?: unknown }).outcome);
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

// Whether a failure may pass once the account connects again or the
// account's next pass ends well (the server was away, the account signed
// out, a database or a server was busy, a folder the server was re-making
// refused), so that whatever waits on it may be asked for again then: all
// but what has gone, what was stopped on purpose, the back end's own
// sentence and a full disk.
const lasting = new Set<ErrorKind>(["gone", "cancelled", "worded", "disk_full", "incomplete", "removed_elsewhere"]);

export function passesWhenConnected(kind: ErrorKind): boolean {
  return !lasting.has(kind);
}

// A reason a server gave, as a quotation: one line, bounded, since it comes
// from outside.
const reasonLimit = 200;

function quoted(reason: string): string {
  let r = reason.replace(/\s+/g, " ").trim();
  if (r.length > reasonLimit) r = r.slice(0, reasonLimit).trimEnd() + "…";
  return `“${r.replace(/[.\s]+$/, "")}”`;
}

// The back end's words for the user that arrive at the end of a chain or
// begin in lower case, each made a sentence.
const userSentences: [RegExp, (m: RegExpExecArray) => string][] = [
  [/the message is no longer here: [^\n]*$/, (m) => m[0]],
  // The rules of folder names, as the back end says them.
  [/invalid folder name: ([^\n]+)$/, (m) => `A folder can't be named that: ${m[1]}`],
];

// What a message lacks before it can be sent, as the back end refuses it
// (a compose, a reply or forward, the queue, or the sync server's check),
// and what the user adds.
const incomplete: [RegExp, string][] = [
  [
    /at least one recipient required|\bno recipients?\b|requires explicit to recipients|to required for forward|has no recipient/i,
    "It has no recipient: add at least one address in To, Cc or Bcc, then send it.",
  ],
  [/\bsubject required\b/i, "It has no subject: add one, then send it."],
  [/\bbody required\b/i, "It has no text and no attachment: write something or attach a file, then send it."],
];

// A whole text that is one or more sentences for a person: it starts with
// a capital and a small letter (not "NO …" or "EOF"), ends as a sentence
// does and holds nothing of a client's chain.
const sentence = /^[A-Z][a-z'’ ][^\n]*[.!?]["”)]?$/;
const chainWords = /dial tcp|imap_pool|\bimap:|\bsmtp:|\bsql:|x509|\bEOF\b|errno|->\s*\d{3}\b|\bhttp-\d{3}\b/i;

function backendSentence(raw: string): string | null {
  const t = raw.trim();
  if (sentence.test(t) && !chainWords.test(t)) return t;
  for (const [re, say] of userSentences) {
    const m = re.exec(t);
    if (m) {
      const s = say(m).trim();
      return s.charAt(0).toUpperCase() + s.slice(1) + (/[.!?]$/.test(s) ? "" : ".");
    }
  }
  return null;
}

const userCue =
  /\b(you|your|this|these|please|needs?|can't|cannot|isn't|doesn't|don't|won't|does not|do not|not allowed|turned off|type|check|choose|sign in|try|first)\b/i;

// The last part of a chain when it is words for the user ("no sync server:
// calendar changes go through your sync server"), as a sentence: a phrase
// that speaks to the user about their things, not a client's report.
function userReason(raw: string): string | null {
  const last = raw.slice(raw.lastIndexOf(": ") + 1).trim();
  if (last.length > 300 || last.split(/\s+/).length < 3 || chainWords.test(last)) return null;
  if (!/^[a-z]/i.test(last) || /[_{}[\]<>=\\|]/.test(last) || !userCue.test(last)) return null;
  return last.charAt(0).toUpperCase() + last.slice(1) + (/[.!?]$/.test(last) ? "" : ".");
}

// An IMAP answer with a response code ("NO [AUTHENTICATIONFAILED] …") is the
// mail server's even where the chain does not name it.
const mailServer = /\b(imap|smtp)\b|imap_pool|mailprovider|mail server|\b(?:NO|BAD) \[[A-Z-]+\]/i;
const syncServer = /sync server|\bhub\b|metasync|crossdevice|cloud ?sync|cloudpull/i;
const connectionTrouble =
  /connection refused|ECONNREFUSED|no route to host|network is unreachable|host is down|connection reset|broken pipe|(could not|couldn't|can't|cannot) (reach|connect)|out of reach|failed to connect|unreachable|\btransport\b|\bEOF\b/i;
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
// description), in words; `outcome`, the record of its try where one came
// with it, says what kind of trouble it can be.
export function wordError(
  raw: string,
  doing: FailedDoing | string = "Kestiva couldn't do that.",
  outcome?: AttemptRecord,
): WordedError {
  const d: FailedDoing = typeof doing === "string" ? { failed: doing } : doing;
  const said = (kind: ErrorKind, ...why: string[]): WordedError => ({ text: join(d.failed, ...why) || "Something went wrong.", raw, kind });
  const t = raw.trim();
  if (!t) return said("other", closing(d, "Try again."));

  if (/^(context )?cancel+ed$|\bcontext cancel+ed\b|\boperation cancel+ed\b/i.test(t)) {
    return said("cancelled", "It was stopped before it finished.");
  }
  const reauth = /reauth_required: sign in to (\S+) again/.exec(t);
  if (reauth) {
    return said("reauth", `Your sync server can no longer sign in to ${reauth[1]}. Sign in to it again; Kestiva then goes on by itself.`);
  }
  const removed = /([^\s:()]+): account removed from the sync server on another device/.exec(t);
  if (removed) {
    return said(
      "removed_elsewhere",
      `${removed[1]} was removed from your sync server on another device, and this computer has no sign-in for it, so nothing was changed.`,
      "To change its mail here, sign in to it on this computer or remove it from this computer: see the account's banner.",
    );
  }
  const own = backendSentence(t);
  if (own !== null) return { text: own, raw, kind: "worded" };
  for (const [re, what] of incomplete) {
    if (re.test(t)) return said("incomplete", what);
  }

  if (/database is locked|database table is locked|SQLITE_BUSY|database is busy/i.test(t)) {
    return said("database_busy", "Kestiva's database was busy with other work.", closing(d, "Try again in a moment."));
  }
  if (/disk is full|no space left on device|SQLITE_FULL/i.test(t)) {
    return said("disk_full", "This computer's disk is full.", "Make room on it, then try again.");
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
  if (mailServer.test(t) || (outcome && (outcome.protocol === "imap" || outcome.protocol === "smtp"))) {
    const e = explainServerError(t, {}, { connectedBefore: true, again: closing(d, "Try again once it answers."), outcome });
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
  const reasonForUser = userReason(t);
  if (reasonForUser) return said("worded", reasonForUser);
  if (noHost.test(t) || connectionTrouble.test(t)) {
    return said("unreachable", "The server it needs can't be reached.", closing(d, "Check this computer's network connection, then try again."));
  }
  if (noAnswer.test(t)) {
    return said("no_answer_other", "The server it needs did not answer in time.", closing(d, "Try again in a moment."));
  }
  if (mailServer.test(t)) return said("mail_other", "Something went wrong talking to the mail server.", closing(d, "Try again later."));
  return said("other", closing(d, "Try again later."));
}

// The same for whatever a failed call threw.
export function worded(e: unknown, doing?: FailedDoing | string): WordedError {
  return wordError(errorText(e), doing, errorOutcome(e));
}

// A failure of the servers a form names (adding an account, a new password,
// other servers): the form's words, which name the field to fix; what no
// rule of theirs knows is said as any other failure.
export interface FormError extends WordedError {
  field: ServerField | null;
}

export function wordFormError(raw: string, names: ServerNames, failed: string, outcome?: AttemptRecord): FormError {
  const e = explainServerError(raw, names, { outcome });
  if (e.kind && e.kind !== "other") return { text: e.text, raw, kind: e.kind, field: e.field };
  return { ...wordError(raw, failed, outcome), field: null };
}
