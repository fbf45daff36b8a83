// Pure helpers of the sender panel: what carrying out an accepted tidy-up
// offer calls, how the panel's numbers read, and which links it may open.

export interface SenderSuggestion {
  kind: string;
  target: string;
  evidence: string;
  headline: string;
  notForLabel: string;
  notForHint: string;
  stopLabel: string;
  subject?: string;
  splitQuery?: string;
  splitName?: string;
  emailId?: string;
  tabId?: string;
  tabName?: string;
  ai?: boolean;
}

// One back-end call: the qualified method and its arguments.
export interface Step {
  method: string;
  args: unknown[];
}

// What "Yes" on an offer does, before its answer is recorded; null when
// the offer lacks what its kind needs (then nothing is done or recorded).
export function acceptSteps(s: SenderSuggestion, groupId: number, accountId: number, sender: string): Step | null {
  const decide = (decision: string): Step => ({
    method: "services.SenderPreferenceService.SetSenderPreference",
    args: [{ accountId, senderEmail: sender, decision }],
  });
  const bundle = (mode: string): Step => ({
    method: "services.BundlesService.SetBundleRule",
    args: [{ accountId, senderEmail: sender, mode }],
  });
  switch (s.kind) {
    case "make_vip":
      return decide("vip");
    case "move_to_feed":
      return decide("feed");
    case "move_to_tab":
      return s.tabId ? { method: "services.SplitInboxService.AddSenderToSplitInbox", args: [groupId, s.tabId, sender] } : null;
    case "unsubscribe":
      return s.emailId ? { method: "services.EmailService.Unsubscribe", args: [s.emailId] } : null;
    case "bundle_sender":
      return bundle("sender");
    case "bundle_subject":
      return bundle("sender_subject");
    case "split_domain":
      if (!s.splitName || !s.splitQuery) return null;
      return {
        method: "services.SplitInboxService.CreateSplitInbox",
        args: [
          {
            groupId,
            name: s.splitName,
            description: null,
            query: s.splitQuery,
            icon: null,
            color: null,
            hideWhenEmpty: false,
            showInOther: false,
          },
        ],
      };
    default:
      return null;
  }
}

// "1 message", "12 messages in 3 conversations".
export function mailCount(messages: number, threads: number): string {
  const m = messages === 1 ? "1 message" : `${messages} messages`;
  if (threads <= 0 || threads === messages) return m;
  return `${m} in ${threads === 1 ? "1 conversation" : `${threads} conversations`}`;
}

// How fast the user usually answers, in words; "" without a figure.
export function replyTime(minutes: number, known: boolean): string {
  if (!known || !(minutes > 0)) return "";
  if (minutes < 60) return `You usually reply within ${Math.round(minutes)} min`;
  const hours = minutes / 60;
  if (hours < 48) {
    const h = Math.round(hours);
    return `You usually reply within ${h} hour${h === 1 ? "" : "s"}`;
  }
  const d = Math.round(hours / 24);
  return `You usually reply within ${d} days`;
}

const relationshipNames: Record<string, string> = {
  brand: "Brand or marketing sender",
  vendor: "Vendor",
  personal: "Personal contact",
  colleague: "Colleague",
  recruiter: "Recruiter",
};

export function relationshipName(type: string): string {
  return Object.prototype.hasOwnProperty.call(relationshipNames, type) ? relationshipNames[type] : "";
}

// Links the panel shows: web links with a host, nothing else.
export function webLink(url: string | undefined): string | null {
  if (!url) return null;
  try {
    const u = new URL(url);
    return (u.protocol === "https:" || u.protocol === "http:") && u.host ? u.href : null;
  } catch {
    return null;
  }
}

// Tags as typed: comma separated, trimmed, blanks and repeats dropped.
export function parseTags(text: string): string[] {
  const out: string[] = [];
  for (const t of text.split(",")) {
    const tag = t.trim();
    if (tag && !out.some((x) => x.toLowerCase() === tag.toLowerCase())) out.push(tag);
  }
  return out;
}

const kindNames: Record<string, string> = {
  make_vip: "Make a sender VIP",
  unsubscribe: "Unsubscribe",
  move_to_tab: "Move a sender to a tab",
  move_to_feed: "Move a sender to the feed",
  bundle_sender: "Bundle a sender's mail",
  bundle_subject: "Bundle mail by subject",
  split_domain: "A tab for a company",
  follow_up: "Follow up",
  remove_vip: "Remove a VIP",
  list_tab: "A tab for a mailing list",
  mute_thread: "Mute a conversation",
  arrive_as_read: "Mark a tab's mail read on arrival",
};

// The name of a kind of suggestion in the settings' list of stopped ones.
export function suggestionKindName(kind: string): string {
  return Object.prototype.hasOwnProperty.call(kindNames, kind) ? kindNames[kind] : kind;
}
