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

// Every spelling of each image with a data URL, as written and with "&"
// escaped, becomes that data URL; longer spellings first, so that one
// spelling inside another is not cut apart.
export function withHubImages(html: string, refs: ImageRef[], dataByKey: Record<string, string>): string {
  const pairs: [string, string][] = [];
  for (const r of refs) {
    const data = dataByKey[r.key];
    if (!data || !/^data:image\//i.test(data)) continue;
    for (const s of [...(r.sources ?? []), r.url]) {
      if (!s) continue;
      pairs.push([s, data]);
      if (s.includes("&")) pairs.push([escapeAmp(s), data]);
    }
  }
  pairs.sort((a, b) => b[0].length - a[0].length);
  let out = html;
  for (const [spelling, data] of pairs) out = out.split(spelling).join(data);
  return out;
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
