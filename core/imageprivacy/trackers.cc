#include "core/imageprivacy/trackers.h"

namespace kestiva::imageprivacy {

namespace {

constexpr const char* kAny = nullptr;

// Walked in order; the first rule whose host and path both match names the
// service, so a narrower row of a service goes before its catch-all row.
constexpr HostRule kHostRules[] = {
    // Mailchimp: open pixels on the list-manage hosts only; the rest is
    // campaign images.
    {"Mailchimp", "list-manage.com", "(?i)^/track/open\\.php"},
    {"Mailchimp", "mailchimp.com", "(?i)^/track/open\\.php"},
    // HubSpot: the main domain tracks only through its e2t/e3t redirects;
    // its dedicated tracking domains track on every path.
    {"HubSpot", "hubspot.com", "(?i)/(e2t|e3t)/to/"},
    {"HubSpot", "hubspotemail.net", kAny},
    {"HubSpot", "hubspotfree.net", kAny},
    {"HubSpot", "hubspotstarter.net", kAny},
    {"HubSpot", "hubspotlinks.com", kAny},
    {"HubSpot", "hubspotlinksfree.com", kAny},
    {"HubSpot", "hubspotlinksstarter.com", kAny},
    {"HubSpot", "hs-analytics.net", kAny},
    {"HubSpot", "hsms06.com", kAny},
    // SendGrid: the open endpoint of its click-tracking hosts.
    {"SendGrid", "sendgrid.net", "(?i)^/wf/open"},
    {"SendGrid", "sendgrid.com", "(?i)^/wf/open"},
    // Mailgun: open pixels under /o/.
    {"Mailgun", "mailgun.org", "(?i)^/o/"},
    {"Mailgun", "mailgun.net", "(?i)^/o/"},
    // Superhuman: a mail client that tracks reads of the mail it sends.
    {"Superhuman", "r.superhuman.com", kAny},
    {"Superhuman", "superhuman.com", "(?i)\\.(gif|png)$"},
    // Mixmax: sales mail tracking.
    {"Mixmax", "track.mixmax.com", kAny},
    {"Mixmax", "email.mixmax.com", kAny},
    // Yesware: sales mail tracking.
    {"Yesware", "t.yesware.com", kAny},
    {"Yesware", "yesware.com", "(?i)^/t/"},
    // Streak: CRM inside the mailbox; its pixel host is an app-hosting name.
    {"Streak", "mailfoogae.appspot.com", kAny},
    {"Streak", "streak.com", "(?i)^/(t|track)\\b"},
    // Mailtrack: read receipts for personal mail.
    {"Mailtrack", "mailtrack.io", "(?i)^/trace/"},
    {"Mailtrack", "mltrk.io", kAny},
    // Polymail: read receipts.
    {"Polymail", "polymail.io", "(?i)/(t|track|o)/"},
    // Bananatag: internal-communications tracking.
    {"Bananatag", "bl-1.com", kAny},
    // ContactMonkey: internal-communications tracking.
    {"ContactMonkey", "contactmonkey.com", "(?i)/tracker"},
    // Cirrus Insight: CRM mail tracking.
    {"Cirrus Insight", "tracking.cirrusinsight.com", kAny},
    // Outreach: sales engagement.
    {"Outreach", "outreach.io", kAny},
    // Salesloft: sales engagement.
    {"Salesloft", "salesloft.com", "(?i)/t/"},
    // Gmass: bulk mail from a personal mailbox.
    {"Gmass", "gmtrack.net", kAny},
    {"Gmass", "gmass.co", "(?i)/(gm|open)"},
    // Pardot: marketing automation.
    {"Pardot", "pi.pardot.com", kAny},
    {"Pardot", "pardot.com", "(?i)^/r/"},
    // Salesforce: marketing-cloud open counters.
    {"Salesforce", "exct.net", "(?i)open\\.aspx"},
    {"Salesforce", "salesforce.com", "(?i)open\\.aspx"},
    // Marketo: marketing automation.
    {"Marketo", "mktdns.com", kAny},
    {"Marketo", "marketo.com", "(?i)^/trk"},
    // Constant Contact: open counter on its redirect host.
    {"Constant Contact", "rs6.net", "(?i)^/on\\.jsp"},
    // Klaviyo: its mail tracking hosts, and opens under /o/ on the main one.
    {"Klaviyo", "trk.klaviyomail.com", kAny},
    {"Klaviyo", "klaviyomail.com", kAny},
    {"Klaviyo", "klaviyo.com", "(?i)^/o/"},
    // Customer.io: messaging automation; opens under /e/o/.
    {"Customer.io", "customer.io", "(?i)^/e/o/"},
    {"Customer.io", "customeriomail.com", "(?i)^/e/o/"},
    // Intercom: in-app and mail messaging.
    {"Intercom", "via.intercom.io", kAny},
    {"Intercom", "intercom.io", "(?i)/via/o"},
    // Amazon SES: the open pixel of its tracking domain.
    {"Amazon SES", "awstrack.me", "(?i)^/I0/"},
    // Litmus: mail analytics.
    {"Litmus", "emltrk.com", kAny},
    // Campaign Monitor: tracking under /t/ on its sending hosts.
    {"Campaign Monitor", "createsend.com", "(?i)^/t/"},
    {"Campaign Monitor", "cmail19.com", "(?i)^/t/"},
    {"Campaign Monitor", "cmail20.com", "(?i)^/t/"},
    // Mailjet: opens under /oo/.
    {"Mailjet", "mjt.lu", "(?i)^/oo/"},
    // Brevo: opens under /tr/op/.
    {"Brevo", "sendibt2.com", "(?i)/tr/op/"},
    {"Brevo", "sendibt3.com", "(?i)/tr/op/"},
    {"Brevo", "sendibm.com", "(?i)/tr/op/"},
    // Postmark: its link host counts opens.
    {"Postmark", "pstmrk.it", "(?i)/open"},
    // SparkPost: opens under /q/.
    {"SparkPost", "sparkpostmail.com", "(?i)^/q/"},
    {"SparkPost", "spgo.io", "(?i)^/q/"},
    // ActiveCampaign: the lt.php counter.
    {"ActiveCampaign", "acemlna.com", "(?i)lt\\.php"},
    {"ActiveCampaign", "acemlnb.com", "(?i)lt\\.php"},
    {"ActiveCampaign", "activehosted.com", "(?i)lt\\.php"},
    // Iterable: opens under /e/eo.
    {"Iterable", "iterable.com", "(?i)^/e/eo"},
    // Braze: customer engagement.
    {"Braze", "braze.com", "(?i)/(o|open)/"},
    // Drip: e-commerce mail.
    {"Drip", "getdrip.com", "(?i)/o/"},
    // ConvertKit: newsletter hosts that track everything they serve.
    {"ConvertKit", "convertkit-mail.com", kAny},
    {"ConvertKit", "convertkit-mail2.com", kAny},
    // MailerLite: newsletters.
    {"MailerLite", "mailerlite.com", "(?i)/(o|open)/"},
    // Google Analytics: measurement-protocol hits.
    {"Google Analytics", "google-analytics.com", "(?i)^/(collect|r/collect|g/collect|__utm\\.gif)"},
    // Google: the advertising counter host.
    {"Google", "doubleclick.net", kAny},
    // LinkedIn: notification mail opens.
    {"LinkedIn", "linkedin.com", "(?i)^/emimp/"},
    // Facebook: notification mail opens.
    {"Facebook", "facebook.com", "(?i)email_open_log_pic\\.php"},
    // GitHub: notification read beacons.
    {"GitHub", "github.com", "(?i)^/notifications/beacon/"},
    // X (Twitter): notification mail logging.
    {"X (Twitter)", "twitter.com", "(?i)^/scribe/ibis"},
    {"X (Twitter)", "x.com", "(?i)^/scribe/ibis"},
    // Zendesk: support mail.
    {"Zendesk", "zendesk.com", "(?i)/(tracking|track)/"},
    // Substack: newsletter opens.
    {"Substack", "substack.com", "(?i)^/o/"},
};

// Paths that name the service on any host, as on a sender's own tracking
// domain.
constexpr PathSignature kPathSignatures[] = {
    {"SendGrid", "(?i)^/wf/open\\?"},
    {"Mailchimp", "(?i)^/track/open\\.php\\?u="},
    {"Customer.io", "(?i)^/e/o/[A-Za-z0-9_\\-=]{16,}"},
    {"Marketo", "(?i)^/trk\\?t="},
    {"Salesforce", "(?i)/open\\.aspx\\?"},
};

static_assert(sizeof(kHostRules) / sizeof(kHostRules[0]) == 77);

}  // namespace

std::span<const HostRule> HostRules() { return kHostRules; }
std::span<const PathSignature> PathSignatures() { return kPathSignatures; }

}  // namespace kestiva::imageprivacy
