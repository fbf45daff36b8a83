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

// The servers the form tried, so that a sentence can name the one that
// failed.
export interface ServerNames {
  imap?: string;
  smtp?: string;
}

interface Rule {
  test: RegExp;
  text: (server: string, host: string, raw: string) => string;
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
    test: untrustedCertificate,
    text: (server, host, raw) => {
      const reason = certificateReason(raw);
      const which = host ? `The ${server} server ${host}` : `The ${server} server`;
      const mismatch = /another server name/.test(reason);
      return (
        `${which} showed a security certificate that this computer does not trust${reason ? ` (${reason})` : ""}, so Kestiva did not connect. ` +
        (mismatch
          ? `Check the ${server} server name: use the name your provider gives, which its certificate is made out for.`
          : `If this is your provider's server, ask them for the right server name, or add the server's certificate to this computer's trusted certificates (on Debian: copy it to /usr/local/share/ca-certificates and run "sudo update-ca-certificates"); then try again, without restarting Kestiva.`)
      );
    },
    field: (smtp, raw) => (/hostname mismatch|ip address mismatch|does not match/i.test(raw) ? (smtp ? "smtp_host" : "imap_host") : null),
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

export function explainServerError(raw: string, names: ServerNames = {}): ExplainedError {
  const smtp = /\bsmtp\b/i.test(raw) && !/\bimap\b/i.test(raw);
  const server = smtp ? "SMTP" : "IMAP";
  const host = ((smtp ? names.smtp : names.imap) ?? "").trim();
  for (const r of rules) {
    if (r.test.test(raw)) return { text: r.text(server, host, raw), field: r.field(smtp, raw), raw };
  }
  return { text: raw, field: null, raw };
}
