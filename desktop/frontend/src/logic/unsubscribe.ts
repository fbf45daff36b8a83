// Wording of leaving a mailing list: what the user is asked before, and what
// happened after. The result is the back end's answer, read defensively.

export const unsubscribePlan =
  "Kestiva will leave this mailing list for you: at once when the list allows it, " +
  "otherwise by opening the list's own page in your browser or by sending an unsubscribe e-mail from your account.";

export interface UnsubscribeOutcome {
  text: string;
  // A page the user still has to visit; only http and https links are offered.
  url?: string;
  done: boolean;
}

function webLink(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  try {
    const u = new URL(v.trim());
    return u.protocol === "https:" || u.protocol === "http:" ? u.href : undefined;
  } catch {
    return undefined;
  }
}

export function unsubscribeOutcome(v: unknown): UnsubscribeOutcome {
  const r = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  switch (r.method) {
    case "one-click":
      return { text: "You have left the list. The sender confirmed it at once.", done: true };
    case "mailto":
      return { text: "An unsubscribe e-mail is on its way from your account.", done: true };
    case "url": {
      const url = webLink(r.url);
      if (url) return { text: "This list asks you to finish on its own page.", url, done: false };
      return { text: "This list gave a page to unsubscribe on that Kestiva will not open.", done: false };
    }
    default:
      return { text: "This message offers no way to unsubscribe.", done: false };
  }
}
