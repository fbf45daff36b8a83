// What went wrong when an account's servers were tried, in the user's words.
// The back end's errors carry the protocol's own text ("failed to login:
// imap: NO [AUTHENTICATIONFAILED] …", "dial tcp …: connection refused");
// the form shows a sentence for the kind of failure, names the field to
// fix, and keeps the raw text for "Details".

export type ServerField = "password" | "imap_host" | "imap_port" | "smtp_host" | "smtp_port";

export interface ExplainedError {
  text: string;
  field: ServerField | null;
  raw: string;
}

interface Rule {
  test: RegExp;
  text: (server: string) => string;
  field: (smtp: boolean) => ServerField | null;
}

const rules: Rule[] = [
  {
    // Passed through as the back end worded it: already a sentence for the
    // user.
    test: /^Kestiva only connects to public (mail )?servers\.$/,
    text: () => "Kestiva only connects to public mail servers.",
    field: (smtp) => (smtp ? "smtp_host" : "imap_host"),
  },
  {
    test: /AUTHENTICATIONFAILED|invalid credentials|authentication failed|\b53[345]\b|login failed|failed to login|LOGIN\b.*\bNO\b|bad password|password required/i,
    text: (server) =>
      `The ${server} server did not accept this address and password. Check the password; some providers want an app password instead.`,
    field: () => "password",
  },
  {
    test: /no such host|name or service not known|could not resolve|resolve host|name resolution|getaddrinfo|EAI_/i,
    text: (server) => `No ${server} server of that name could be found. Check the ${server} server name.`,
    field: (smtp) => (smtp ? "smtp_host" : "imap_host"),
  },
  {
    test: /connection refused|ECONNREFUSED|no route to host|network is unreachable|host is down/i,
    text: (server) => `Nothing answers at that ${server} server and port. Check the ${server} server and port.`,
    field: (smtp) => (smtp ? "smtp_port" : "imap_port"),
  },
  {
    test: /certificate|\btls\b|\bssl\b|handshake|starttls/i,
    text: (server) =>
      `A secure connection to the ${server} server could not be made. Check the port (IMAP uses 993, SMTP 465 or 587).`,
    field: (smtp) => (smtp ? "smtp_port" : "imap_port"),
  },
  {
    test: /timed out|timeout|deadline exceeded|operation timed/i,
    text: (server) => `The ${server} server did not answer in time. Check the ${server} server and port, or try again later.`,
    field: (smtp) => (smtp ? "smtp_host" : "imap_host"),
  },
];

export function explainServerError(raw: string): ExplainedError {
  const smtp = /\bsmtp\b/i.test(raw) && !/\bimap\b/i.test(raw);
  const server = smtp ? "SMTP" : "IMAP";
  for (const r of rules) {
    if (r.test.test(raw)) return { text: r.text(server), field: r.field(smtp), raw };
  }
  return { text: raw, field: null, raw };
}
