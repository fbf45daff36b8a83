/*
 * Keeps a constant table of ready-made tabs and turns it into tab records on request.
 * PresetLibrary walks the table from top to bottom and copies each entry into a new
 * db::SplitInbox, with the entry's rule text as the record's Query. Nothing here reads a database,
 * parses a rule or keeps state between calls, so a caller may change or store the records without
 * touching the table. A preset takes part in tab choice only once it is stored and linked to an
 * account group, as the resolve tests do with preset.github; from then on it is walked like a
 * user's own tab.
 */
#include "core/services/tabs/resolve/presets.h"

namespace kestiva::services::tabs {

namespace {

// One table entry. Plain C string pointers let the whole table be constexpr, which std::string
// members would not allow so simply. The initialisers are positional, so swapping two fields here
// would still compile and silently mix up the texts of every entry.
struct Preset {
  // Copied unchanged into the record's ID, the value that a group link names and that a message
  // gets as its tab when the rule matches. Renaming an id here makes a different tab of it, while
  // stored rows and links keep the old id. The "preset." prefix keeps these ids apart from
  // built-in ones such as "feed" and from "custom." ids.
  const char* id;
  const char* name;
  // Either a lower-case icon name such as "github" or the emoji itself, as in the Slack entry, so
  // code that shows icons has to handle both forms.
  const char* icon;
  const char* description;
  // Text in the tab rule language: from:, domain:, subject: and is: terms joined by AND and OR,
  // with parentheses wherever the two operators mix. It is held unparsed, so a typing mistake here
  // still compiles. In the Bitbucket entry the parentheses tie the subject to the shared
  // atlassian.net domain, so mail from there without that word in the subject does not match.
  const char* rule;
};

// Rules name each service's own mail domains and no-reply senders. Jira,
// Confluence and Bitbucket share the vendor's cloud domain and are told
// apart by subject; QuickBooks and Intuit share the parent's domain.
constexpr Preset kPresets[] = {
    {"preset.github", "GitHub", "github", "Pull requests, issues, code-review notifications.",
     "from:notifications@github.com OR domain:github.com"},
    {"preset.linear", "Linear", "linear", "Linear project updates and issue notifications.", "domain:linear.app"},
    {"preset.jira", "Jira", "jira", "Atlassian Jira ticket updates and mentions.",
     "domain:atlassian.net AND subject:\"Jira\""},
    {"preset.confluence", "Confluence", "confluence", "Confluence wiki page edits, comments, and notifications.",
     "domain:atlassian.net AND subject:\"Confluence\""},
    {"preset.notion", "Notion", "notion", "Notion page mentions, comments, and updates.", "domain:notion.so"},
    {"preset.coda", "Coda", "coda", "Coda document mentions and notifications.", "domain:coda.io"},
    {"preset.google_docs", "Google Drive", "googledrive",
     "Google Docs, Sheets, and Slides share + comment notifications.",
     "from:drive-shares-dm-noreply@google.com AND (subject:\"shared\" OR subject:\"comment\")"},
    {"preset.slack", "Slack", "💬", "Slack mentions, direct messages, and channel summaries.", "domain:slack.com"},
    {"preset.zoom", "Zoom", "zoom", "Zoom meeting invites, recordings, and chat transcripts.", "domain:zoom.us"},
    {"preset.loom", "Loom", "loom", "Loom video shares, comments, and view notifications.", "domain:loom.com"},
    {"preset.docusign", "DocuSign", "✒️", "DocuSign signature requests and completed agreements.",
     "domain:docusign.net OR domain:docusign.com"},
    {"preset.dropbox_sign", "Dropbox Sign", "dropbox",
     "Dropbox Sign (HelloSign) signature requests and completed agreements.",
     "domain:hellosign.com OR domain:dropboxsign.com"},
    {"preset.calendly", "Calendly", "calendly", "Calendly meeting confirmations and cancellations.",
     "domain:calendly.com"},
    {"preset.stripe", "Stripe", "stripe", "Stripe payment notifications, payouts, and dashboard alerts.",
     "domain:stripe.com"},
    {"preset.linkedin", "LinkedIn", "linkedin", "LinkedIn messages, connection requests, and feed digests.",
     "domain:linkedin.com"},
    {"preset.twitter", "X / Twitter", "x", "X (Twitter) notifications, DMs, and digests.",
     "domain:x.com OR domain:twitter.com"},
    {"preset.substack", "Substack", "substack", "Newsletters delivered via Substack.", "domain:substack.com"},
    {"preset.medium", "Medium", "medium", "Medium digests and follow notifications.", "domain:medium.com"},
    {"preset.apple_dev", "Apple Developer", "apple",
     "App Store Connect, TestFlight, and developer account notifications.",
     "from:no_reply@email.apple.com OR from:developer@insideapple.apple.com"},
    {"preset.aws", "AWS", "☁️", "AWS account, billing, security, and service notifications.",
     "domain:aws.amazon.com OR from:no-reply-aws@amazon.com"},
    {"preset.news_digests", "News & Digests", "📜", "Bulk newsletters and recurring news digests.",
     "is:list AND (subject:\"digest\" OR subject:\"newsletter\")"},
    {"preset.gitlab", "GitLab", "gitlab", "GitLab merge requests, CI runs, and issue notifications.",
     "domain:gitlab.com"},
    {"preset.bitbucket", "Bitbucket", "bitbucket", "Bitbucket pull requests, pipelines, and mentions.",
     "domain:bitbucket.org OR (domain:atlassian.net AND subject:\"Bitbucket\")"},
    {"preset.grafana", "Grafana", "grafana", "Grafana alerts and dashboard share notifications.",
     "domain:grafana.com OR domain:grafana.net"},
    {"preset.datadog", "Datadog", "datadog", "Datadog alerts, monitor events, and digest reports.",
     "domain:datadoghq.com OR domain:datadoghq.eu"},
    {"preset.sentry", "Sentry", "sentry", "Sentry error reports, regressions, and digest notifications.",
     "domain:sentry.io OR from:noreply@md.getsentry.com"},
    {"preset.vercel", "Vercel", "vercel", "Vercel deployment notifications and team updates.",
     "domain:vercel.com OR from:notifications@vercel.com"},
    {"preset.npm", "npm", "npm", "npm package security advisories and ownership notifications.",
     "domain:npmjs.com OR from:support@npmjs.com"},
    {"preset.pypi", "PyPI", "pypi", "PyPI release confirmations and security notifications.",
     "domain:pypi.org OR from:noreply@pypi.org"},
    {"preset.digitalocean", "DigitalOcean", "digitalocean", "DigitalOcean droplet, billing, and security alerts.",
     "domain:digitalocean.com"},
    {"preset.cloudflare", "Cloudflare", "cloudflare", "Cloudflare zone events, billing, and security notifications.",
     "domain:cloudflare.com"},
    {"preset.render", "Render", "render", "Render service deploys and health notifications.", "domain:render.com"},
    {"preset.flydotio", "Fly.io", "flydotio", "Fly.io deploys, billing, and platform notifications.", "domain:fly.io"},
    {"preset.microsoft", "Microsoft", "🪟", "Outlook, Teams, Azure, and Microsoft 365 admin notifications.",
     "domain:microsoft.com OR domain:microsoftonline.com OR domain:azure.com OR domain:office.com"},
    {"preset.quickbooks", "QuickBooks", "quickbooks", "QuickBooks invoices, payments, and reminders.",
     "domain:quickbooks.com OR domain:qemailserver.com OR (domain:intuit.com AND subject:\"QuickBooks\")"},
    {"preset.intuit", "Intuit", "intuit", "Intuit account, billing, and product notifications.", "domain:intuit.com"},
    {"preset.xero", "Xero", "xero", "Xero invoices, bank-feed alerts, and accounting updates.", "domain:xero.com"},
    {"preset.paypal", "PayPal", "paypal", "PayPal payments, requests, and account notifications.", "domain:paypal.com"},
    {"preset.square", "Square", "square", "Square POS, payouts, and seller dashboard notifications.",
     "domain:squareup.com OR domain:square.com"},
    {"preset.shopify", "Shopify", "shopify", "Shopify store orders, fulfillment, and merchant updates.",
     "domain:shopify.com OR domain:myshopify.com"},
    {"preset.etsy", "Etsy", "etsy", "Etsy sales, messages, and seller notifications.", "domain:etsy.com"},
    {"preset.mailchimp", "Mailchimp", "mailchimp", "Mailchimp campaign reports, audience, and billing notifications.",
     "domain:mailchimp.com OR domain:mcsv.net"},
    {"preset.mailgun", "Mailgun", "mailgun", "Mailgun delivery, bounce, and account notifications.",
     "domain:mailgun.com OR domain:mailgun.net"},
    {"preset.hubspot", "HubSpot", "hubspot", "HubSpot CRM activity, marketing reports, and notifications.",
     "domain:hubspot.com OR domain:hubspotemail.net"},
    {"preset.intercom", "Intercom", "intercom", "Intercom conversations, mentions, and product updates.",
     "domain:intercom.io OR domain:intercom.com"},
    {"preset.zendesk", "Zendesk", "zendesk", "Zendesk tickets, mentions, and admin notifications.",
     "domain:zendesk.com"},
    {"preset.zoho", "Zoho", "zoho", "Zoho Mail, CRM, Books, and product notifications.",
     "domain:zoho.com OR domain:zohomail.com"},
    {"preset.asana", "Asana", "asana", "Asana tasks, mentions, and project updates.", "domain:asana.com"},
    {"preset.basecamp", "Basecamp", "basecamp", "Basecamp project notifications, mentions, and digest emails.",
     "domain:basecamp.com OR domain:3.basecamp.com OR domain:37signals.com"},
    {"preset.trello", "Trello", "trello", "Trello board notifications and mentions.", "domain:trello.com"},
    {"preset.clickup", "ClickUp", "clickup", "ClickUp task assignments, mentions, and digest notifications.",
     "domain:clickup.com"},
};

}  // namespace

// Returns by value, so the caller owns the list. The table order does not settle overlaps: mail
// from intuit.com with "QuickBooks" in the subject fits two presets, and the one that comes first
// among the group's active tabs gets it.
std::vector<db::SplitInbox> PresetLibrary() {
  std::vector<db::SplitInbox> out;
  // The final count is known, so one allocation holds every record and growing the list never
  // moves earlier ones.
  out.reserve(std::size(kPresets));
  for (const Preset& p : kPresets) {
    // A new record for each entry; fields not set below keep the defaults of db::SplitInbox.
    db::SplitInbox s;
    s.ID = p.id;
    s.Name = p.name;
    s.Description = p.description;
    s.Icon = p.icon;
    // The rule changes its name here: Query is the same field in which user-made tabs carry their
    // rule text.
    s.Query = p.rule;
    // The walk skips a stored tab whose IsActive is false. Setting it here switches nothing on for
    // an account by itself, because the record still has to be stored and linked to the group.
    s.IsActive = true;
    // The record is not used again in this pass, so its strings can be moved instead of copied.
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kestiva::services::tabs
