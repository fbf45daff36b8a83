// What the sync server reports about an account whose mail it cannot get,
// in the user's words: a sentence for the kind of failure, and the
// server's own words kept for "Details".
import { explainServerError, type ProblemKind } from "./errors";

export interface HubProblem {
  email: string;
  // The hub's class of the failure ("network", "rate_limited",
  // "provider_outage", "degraded"), "error", or "backfill" when its fetch
  // of older mail stopped short.
  state: string;
  error: string;
}

// The hub's class of an account's trouble is its reading of the record of
// the try where it met the error: a class other than a refused sign-in
// (which has its own prompt) says the password was not refused, whatever
// the words.
const notRefused: ProblemKind[] = ["password"];

export interface HubProblemLine {
  text: string;
  raw: string;
}

function reasonFor(p: HubProblem): string {
  switch (p.state) {
    case "rate_limited":
      return "The mail provider is limiting requests, so the sync server slows down.";
    case "provider_outage":
      return "The mail provider is having problems on its side.";
  }
  const explained = p.error ? explainServerError(p.error, {}, { bySyncServer: true, not: notRefused }) : null;
  if (explained && explained.kind !== "other") return explained.text;
  return p.state === "network" ? "It cannot reach the mail server." : "Its connections to the mail server fail.";
}

export function hubProblemLine(p: HubProblem): HubProblemLine {
  if (p.state === "backfill") {
    return {
      text:
        `Your sync server stopped fetching older mail of ${p.email}: it made no progress after several tries. ` +
        "New mail still arrives; it tries the older mail again when it restarts.",
      raw: p.error,
    };
  }
  return {
    text: `Your sync server can't get the mail of ${p.email}. ${reasonFor(p)} It keeps trying.`,
    raw: p.error,
  };
}

export function readHubProblems(v: unknown): HubProblem[] {
  if (!Array.isArray(v)) return [];
  const out: HubProblem[] = [];
  for (const x of v) {
    if (!x || typeof x !== "object") continue;
    const r = x as Record<string, unknown>;
    if (typeof r.email !== "string" || !r.email) continue;
    out.push({ email: r.email, state: typeof r.state === "string" ? r.state : "", error: typeof r.error === "string" ? r.error : "" });
  }
  return out;
}
