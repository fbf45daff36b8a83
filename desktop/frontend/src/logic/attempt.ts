// How one try at a server ended, as the transport that ended it recorded
// it (the back end's attempt record, core/base/attempt.h): the server
// answered in its own protocol, answered for now only, nothing answered,
// or something that does not speak the protocol answered where the server
// should be. An account's problem reaches the page with this record beside
// the error's text; the window says what the record says, and the words
// only pick the sentence within it. The record comes from the back end's
// events and is read defensively all the same.

export type Said = "answer" | "later" | "nothing" | "foreign";
export type Stage = "connect" | "greeting" | "sign-in" | "request";

export interface AttemptRecord {
  said: Said;
  // "imap", "smtp", "http", "hub", "dns", or "" for none.
  protocol: string;
  stage: Stage;
  // An SMTP reply code or an HTTP status; 0 for none.
  code: number;
  // IMAP's "NO", "BAD" or "BYE"; "" otherwise.
  status: string;
  // An IMAP response code ("AUTHENTICATIONFAILED"), an API's reason.
  reason: string;
}

const saids = new Set<string>(["answer", "later", "nothing", "foreign"]);
const stages = new Set<string>(["connect", "greeting", "sign-in", "request"]);

function text(v: unknown, limit = 64): string {
  return typeof v === "string" ? v.slice(0, limit) : "";
}

// The record an event carries, or undefined for none (an older back end,
// an end no transport recorded) or for anything that is not one.
export function readAttemptRecord(v: unknown): AttemptRecord | undefined {
  if (!v || typeof v !== "object" || Array.isArray(v)) return undefined;
  const r = v as Record<string, unknown>;
  if (typeof r.said !== "string" || !saids.has(r.said)) return undefined;
  const stage = r.stage === undefined || r.stage === "" ? "request" : r.stage;
  if (typeof stage !== "string" || !stages.has(stage)) return undefined;
  const code = typeof r.code === "number" && Number.isInteger(r.code) && r.code > 0 && r.code < 1000 ? r.code : 0;
  return {
    said: r.said as Said,
    protocol: text(r.protocol, 8),
    stage: stage as Stage,
    code,
    status: text(r.status, 8),
    reason: text(r.reason),
  };
}

// IMAP codes of a sign-in that failed for passing trouble, not for the
// password.
const passingSignInCodes = new Set(["UNAVAILABLE", "SERVERBUG", "INUSE", "LIMIT"]);

// The server refused the sign-in itself (the password or the token): its
// NO to LOGIN or AUTHENTICATE but for passing trouble, or an SMTP 5xx to
// AUTH. Nothing else is a refused password: not a connection closed before
// the server answered the sign-in, whatever the error's words.
export function signInRefused(o: AttemptRecord): boolean {
  if (o.said !== "answer" || o.stage !== "sign-in") return false;
  if (o.protocol === "imap") return o.status === "NO" && !passingSignInCodes.has(o.reason.toUpperCase());
  if (o.protocol === "smtp") return o.code >= 500 && o.code <= 599;
  return false;
}
