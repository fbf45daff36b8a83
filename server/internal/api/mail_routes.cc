// The route table's share of the mail, calendar and AI routes and the
// provider push receivers.
#include "server/internal/api/mail_routes.h"

#include "server/internal/api/internal.h"

namespace kestiva::server::api {

namespace {

Route M(std::string pattern, Access access, void (*fn)(Server&, net::ServerRequest&, net::ResponseWriter&),
        bool plaintext = false, bool lumbet = false) {
  Route r;
  r.pattern = std::move(pattern);
  r.access = access;
  r.plaintext = plaintext;
  r.lumbet = lumbet;
  r.serve = fn;
  return r;
}

constexpr bool kUnsealed = true;
// The phone reads bodies, attachments and images, fires trackers, sends
// and triages through these itself; every other mail route is the desktops'.
constexpr bool kPhone = true;

}  // namespace

void MailRoutes(std::vector<Route>& r) {
  r.push_back(M("GET /mail/changes", Access::kAuthGzip, MailChanges));
  r.push_back(M("GET /mail/older", Access::kAuthGzip, MailOlder));
  r.push_back(M("GET /mail/row", Access::kAuthGzip, MailRow));
  r.push_back(M("POST /mail/search", Access::kAuthGzip, MailSearch));
  LimitBody(r, kSmallBody);
  r.push_back(M("GET /mail/folders", Access::kAuth, MailFolders));
  r.push_back(M("POST /mail/folder-excluded", Access::kAuth, MailFolderExcluded));
  LimitBody(r, 16384);
  r.push_back(M("POST /mail/folder-members", Access::kAuthGzip, MailFolderMembers));
  r.push_back(M("GET /mail/body", Access::kAuthGzip, MailBody, false, kPhone));
  r.push_back(M("GET /mail/attachment", Access::kAuth, MailAttachment, false, kPhone));
  r.push_back(M("GET /mail/calendar-parts", Access::kAuth, MailCalendarParts));
  r.push_back(M("GET /mail/download-status", Access::kAuth, MailDownloadStatus));
  r.push_back(M("POST /mail/estimate-counts", Access::kAuth, MailEstimateCounts));
  LimitBody(r, kSmallBody);
  r.push_back(M("POST /mail/set-backfill-ceiling", Access::kAuth, MailSetBackfillCeiling));
  LimitBody(r, kSmallBody);
  r.push_back(M("POST /mail/triage", Access::kAuth, MailTriage, false, kPhone));
  LimitBody(r, kSmallBody);
  r.push_back(M("POST /mail/triage/batch", Access::kAuth, MailTriageBatch));
  // A message's text and HTML (files go as uploads), and a whole message
  // in base64.
  r.push_back(M("POST /mail/send", Access::kAuth, MailSend, false, kPhone));
  LimitBody(r, 16u << 20);
  r.push_back(M("POST /mail/send-raw", Access::kAuth, MailSendRaw));
  LimitBody(r, 64u << 20);
  r.push_back(M("GET /mail/tags", Access::kAuthGzip, MailTags));
  r.push_back(M("GET /mail/receipts", Access::kAuthGzip, MailReceipts));
  r.push_back(M("GET /mail/image", Access::kAuth, MailImage, false, kPhone));
  r.push_back(M("POST /mail/trackers/fire", Access::kAuth, MailTrackersFire, false, kPhone));
  LimitBody(r, kSmallBody);

  // The calendar grid.
  r.push_back(M("GET /calendar/api-events", Access::kAuthGzip, CalendarAPIEvents));
  r.push_back(M("GET /calendar/calendars", Access::kAuth, CalendarCalendars));
  // The calendar handlers read a window of their bodies and answer past
  // it in their own words.
  r.push_back(M("POST /calendar/freebusy", Access::kAuth, CalendarFreeBusy));
  LimitBody(r, 2 * kSmallBody);
  r.push_back(M("POST /calendar/visibility", Access::kAuth, CalendarVisibility));
  LimitBody(r, kSmallBody);
  r.push_back(M("POST /calendar/event", Access::kAuth, CalendarEvent));
  LimitBody(r, 2 * kSmallBody);

  // The hub AI; no phone session may call these.
  r.push_back(M("POST /agent/command-intent", Access::kAuth, AgentCommandIntent));
  r.push_back(M("POST /agent/reply-draft", Access::kAuth, AgentReplyDraft));
  r.push_back(M("POST /agent/thread-summary", Access::kAuth, AgentThreadSummary));
  r.push_back(M("POST /agent/email-facts", Access::kAuth, AgentEmailFacts));
  r.push_back(M("POST /agent/edition-ai", Access::kAuth, AgentEditionAI));
  r.push_back(M("POST /agent/ask-inbox", Access::kAuth, AgentAskInbox));
  r.push_back(M("POST /agent/ask-thread", Access::kAuth, AgentAskThread));
  r.push_back(M("POST /agent/signal", Access::kAuth, AgentSignal));
  r.push_back(M("POST /agent/summarize-inbox", Access::kAuth, AgentSummarizeInbox));
  r.push_back(M("POST /agent/inbox-highlights", Access::kAuth, AgentInboxHighlights));
  r.push_back(M("POST /agent/watch-sweep", Access::kAuth, AgentWatchSweep));
  r.push_back(M("POST /agent/work-create", Access::kAuth, AgentWorkCreate));
  r.push_back(M("POST /agent/work-list", Access::kAuth, AgentWorkList));
  r.push_back(M("POST /agent/work-get", Access::kAuth, AgentWorkGet));
  r.push_back(M("POST /agent/work-delete", Access::kAuth, AgentWorkDelete));

  // Providers and the relay cannot use the sealed channel; the receivers
  // check what they receive themselves.
  auto engine = [](const Server& s) { return s.Mail != nullptr; };
  r.push_back(M("POST /gmail/push", Access::kOpen, GmailPush, kUnsealed));
  LimitBody(r, 2 * kSmallBody);
  r.back().when = [](const Server& s) { return s.Mail != nullptr && !s.LocalAuthToken.empty(); };
  // Graph's subscription validation comes as a GET or a POST.
  r.push_back(M("/graph/notify", Access::kOpen, GraphNotify, kUnsealed));
  LimitBody(r, 2 * kDefaultBody);
  r.back().when = engine;
  r.push_back(M("POST /gcal/notify", Access::kOpen, GcalNotify, kUnsealed));
  LimitBody(r, kSmallBody);
  r.back().when = engine;
}

}  // namespace kestiva::server::api
