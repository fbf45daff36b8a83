// Remote images of a message as the hub serves them: the reader asks for
// each image by its key and puts the data URL in place of every spelling
// the HTML used for it, before the HTML enters the mail frame (whose
// policy loads nothing remote, so a spelling missed stays blank).

export interface ImageRef {
  key: string;
  url: string;
  kind: string;
  tracker?: boolean;
  service?: string;
  sources: string[];
  // The message shows it as a picture (not a cursor, a list marker or
  // another use of a remote file): the only ones asked for.
  picture?: boolean;
}

export interface PrivacyInfo {
  images: ImageRef[];
  trackers: ImageRef[];
  privacy: { trackers: number; services: string[]; images: number; v: number };
  show: boolean;
  globalEnabled: boolean;
  senderAlwaysShow: boolean;
  senderEmail: string;
  senderName: string;
  accountId: number;
  trackersAllowed: boolean;
}

export interface HubImage {
  status: number;
  dataUrl?: string;
  retryAfter?: number;
  reason?: string;
}

function escapeAmp(s: string): string {
  return s.replace(/&/g, "&amp;");
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// Every spelling of each image with a data URL, as written and with "&"
// escaped, becomes that data URL; at each place the longest spelling wins,
// so that one spelling inside another is not cut apart. One pass over the
// HTML: forty images of 200 KB replaced one after the other made a new copy
// of the whole text each time (hundreds of MB of strings).
export function withHubImages(html: string, refs: ImageRef[], dataByKey: Record<string, string>): string {
  const bySpelling = new Map<string, string>();
  for (const r of refs) {
    const data = dataByKey[r.key];
    if (!data || !/^data:image\//i.test(data)) continue;
    for (const s of [...(r.sources ?? []), r.url]) {
      if (!s) continue;
      if (!bySpelling.has(s)) bySpelling.set(s, data);
      if (s.includes("&") && !bySpelling.has(escapeAmp(s))) bySpelling.set(escapeAmp(s), data);
    }
  }
  if (bySpelling.size === 0) return html;
  const spellings = [...bySpelling.keys()].sort((a, b) => b.length - a.length);
  const re = new RegExp(spellings.map(escapeRegExp).join("|"), "g");
  return html.replace(re, (m) => bySpelling.get(m) ?? m);
}

// "2 trackers blocked (Mailchimp, HubSpot)"; "" without trackers.
export function trackerBanner(info: Pick<PrivacyInfo, "trackers" | "privacy">): string {
  const n = Math.max(info.trackers.length, info.privacy?.trackers ?? 0);
  if (n === 0) return "";
  const services = [...new Set([...(info.privacy?.services ?? []), ...info.trackers.map((t) => t.service ?? "")])].filter(
    (s) => s,
  );
  const head = `${n} ${n === 1 ? "tracker" : "trackers"} blocked`;
  return services.length ? `${head} (${services.join(", ")})` : head;
}
