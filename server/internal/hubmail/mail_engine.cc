#include "server/internal/hubmail/mail_engine.h"

#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/receipts/receipts.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/calendar/calendar_visibility.h"
#include "server/internal/cloudsync/device/device.h"
#include "server/internal/cloudsync/lumbet/lumbet_receipts.h"
#include "server/internal/cloudsync/user_sync.h"
#include "server/internal/hubpasses/readers.h"

namespace kestiva::server::hubmail {

const Error ErrNotOffered = Error::New("not offered by this sync server yet");

namespace {

Error notOffered(const char* what) { return Wrap(what, ErrNotOffered); }

class mailEngine final : public api::HubMailEngine {
 public:
  mailEngine(cloudsync::Engine& e, std::shared_ptr<hubai::HubAI> ai) : e_(e), ai_(std::move(ai)) {}
  ~mailEngine() override {
    if (ai_) ai_->Stop();
  }

  // ---- The feed and its side channels.
  Result<db::CloudPage> MailChanges(const std::string& user, const std::string& account, int64_t since, int limit,
                                    const db::CloudPullOptions& opts) override {
    return cloudsync::MailChanges(e_, user, account, since, limit, opts);
  }
  Result<std::vector<db::FeedTombstonePrune>> MailTombstonePrunes(const std::string& user, const std::string& account,
                                                                 int64_t since) override {
    return cloudsync::MailTombstonePrunes(e_, user, account, since);
  }
  std::vector<store::TriageFailure> TriageFailures(const std::string& user, const std::string& account,
                                                   int64_t since) override {
    std::vector<store::TriageFailure> out;
    for (auto& f : cloudsync::TriageFailures(e_, user, account, since)) {
      out.push_back({f.ID, std::move(f.Account), std::move(f.MessageID), std::move(f.Subject), std::move(f.Kind),
                     std::move(f.Detail), f.CreatedAt, std::move(f.Outcome)});
    }
    return out;
  }
  std::vector<api::AgentOutputNotice> AgentOutputs(const std::string& user, const std::string& account,
                                                   int64_t since) override {
    return cloudsync::AgentOutputs(e_, user, account, since);
  }
  bool BackfillComplete(const std::string& user, const std::string& account) override {
    return cloudsync::BackfillComplete(e_, user, account);
  }
  std::optional<api::AccountConnection> AccountLiveHealth(const std::string& user,
                                                          const std::string& account) override {
    return cloudsync::AccountLiveHealth(e_, user, account);
  }
  std::optional<api::AccountSyncHealthRecord> AccountSyncHealth(const std::string& user,
                                                                const std::string& account) override {
    auto h = e_.AccountSyncHealth(user, account);
    if (!h) return std::nullopt;
    return api::AccountSyncHealthRecord{h->State,    h->Since, h->LastError, h->Provider, h->RetryAfterSeconds,
                                        h->FailedPasses};
  }
  int64_t MailTagHead(const std::string& user, const std::string& account) override {
    return hubpasses::MailTagHead(&e_, user, account);
  }
  std::optional<int64_t> MailFeedHead(const std::string& user) override { return hubpasses::MailFeedHead(&e_, user); }
  api::ReceiptFeedHead MailReceiptFeed(const std::string& user, const std::string& account) override {
    api::ReceiptFeedHead out;
    auto found = hubpasses::tagAccount(&e_, user, account);
    if (!found) return out;
    db::Database& d = *found->first->db;
    if (auto id = db::ReceiptFeedID(d)) out.FeedID = *id;
    if (auto head = db::ReceiptFeedHead(d, found->second.ID)) out.Head = *head;
    return out;
  }
  int64_t CalendarAPIHead(const std::string& user, const std::string& account) override {
    return cloudsync::CalendarAPIHead(e_, user, account);
  }
  Result<api::BodyPrefetch> MailBodyPrefetch(const Context&, const std::string& user, const std::string& account,
                                             const std::string& message_id) override {
    return cloudsync::MailBodyPrefetch(e_, user, account, message_id);
  }

  // ---- History, rows, search and folders.
  Result<db::CloudPage> MailOlder(const std::string& user, const std::string& account, int64_t before,
                                  int limit) override {
    return cloudsync::MailOlder(e_, user, account, before, limit);
  }
  Result<std::optional<db::CloudMailRow>> MailRow(const std::string& user, const std::string& account,
                                                  const std::string& message_id) override {
    return cloudsync::MailRow(e_, user, account, message_id);
  }
  Result<api::MailSearchResult> MailSearch(const Context& ctx, const std::string& user, const std::string& account,
                                           const std::string& query, int limit) override {
    return cloudsync::MailSearch(e_, ctx, user, account, query, limit);
  }
  Result<std::map<std::string, std::vector<api::FolderSettingsRow>>> FolderCatalog(const std::string& user) override {
    return cloudsync::FolderCatalog(e_, user);
  }
  Error SetFolderExcluded(const std::string& user, const std::string& account, const std::string& remote_name,
                          bool excluded, bool delete_local) override {
    return cloudsync::SetFolderExcluded(e_, user, account, remote_name, excluded, delete_local);
  }
  Result<std::optional<std::vector<std::string>>> MailFolderMembers(const std::string& user,
                                                                    const std::string& account,
                                                                    const std::string& folder,
                                                                    const std::string& after, int limit) override {
    return cloudsync::MailFolderMembers(e_, user, account, folder, after, limit);
  }

  // ---- Bodies, attachments, calendar parts and progress.
  api::MailBodyAnswer MailBodyOpenWith(const Context&, const std::string& user, const std::string& account,
                                       const std::string& message_id, bool prefetch, bool priority,
                                       bool extras) override {
    // The request's cancellation is not passed: a fetch the device gave up
    // on still stores the body for its next ask, within the budget.
    return cloudsync::MailBodyOpenWith(e_, user, account, message_id, prefetch, priority, extras);
  }
  Result<std::optional<api::AttachmentBytes>> MailAttachment(const Context& ctx, const std::string& user,
                                                             const std::string& account, const std::string& message_id,
                                                             const std::string& part) override {
    return cloudsync::MailAttachment(e_, ctx, user, account, message_id, part);
  }
  Result<std::optional<std::vector<std::string>>> MailCalendarParts(const Context& ctx, const std::string& user,
                                                                    const std::string& account,
                                                                    const std::string& message_id) override {
    return cloudsync::MailCalendarParts(e_, ctx, user, account, message_id);
  }
  std::vector<api::AccountDownloadProgress> DownloadStatus(const std::string& user) override {
    return cloudsync::DownloadStatus(e_, user);
  }
  Result<api::CountEstimate> EstimateCounts(const Context&, const std::string& user, const std::string& account,
                                            const std::vector<int64_t>& windows) override {
    return cloudsync::EstimateCounts(e_, user, account, windows);
  }
  Error SetBackfillCeiling(const std::string& user, const std::string& account, int64_t days) override {
    return e_.SetBackfillCeiling(user, account, days);
  }
  Error DeepenBackfillCeiling(const std::string& user, const std::string& account) override {
    return e_.DeepenBackfillCeiling(user, account);
  }

  // ---- Triage and sends.
  Error ApplyTriage(const Context& ctx, const std::string& user, const std::string& account,
                    const wire::CloudTriageRequest& req) override {
    return cloudsync::ApplyTriage(e_, ctx, user, account, req);
  }
  Result<std::string> SendMail(const std::string& user, const std::string& account,
                               const wire::MailSendRequest& req) override {
    return cloudsync::SendMail(e_, user, account, req);
  }
  Result<std::string> SendRawMail(const std::string& user, const std::string& account,
                                  const wire::MailSendRawRequest& req) override {
    return cloudsync::SendRawMail(e_, user, account, req.Raw, req.RFCMessageID, req.Recipients, req.SentFolder,
                                  req.RSVP);
  }

  // ---- Remote images through the hub's image proxy.
  Result<std::optional<imageproxy::Served>> MailImage(const Context& ctx, const std::string& user,
                                                      const std::string& account, const std::string& message_id,
                                                      const std::string& key_or_url) override {
    return e_.MailImage(ctx, user, account, message_id, key_or_url);
  }
  Result<std::optional<imageproxy::FireResult>> FireTrackers(const Context& ctx, const std::string& user,
                                                             const std::string& account,
                                                             const std::string& message_id) override {
    return e_.FireTrackers(ctx, user, account, message_id);
  }

  // ---- Provider calendars.
  Result<std::optional<services::hubclient::CalendarAPIPage>> CalendarAPIChanges(const std::string& user,
                                                                                const std::string& account,
                                                                                int64_t since,
                                                                                int64_t limit) override {
    auto page = cloudsync::CalendarAPIChanges(e_, user, account, since, static_cast<int>(limit));
    if (!page) return Fail(page.error());
    if (!page->found) return std::optional<services::hubclient::CalendarAPIPage>();
    return std::optional<services::hubclient::CalendarAPIPage>(
        services::hubclient::CalendarAPIPage{std::move(page->rows), page->next, page->more});
  }
  Result<std::optional<services::hubclient::CalendarListWire>> CalendarList(const std::string& user,
                                                                           const std::string& account) override {
    services::hubclient::CalendarListWire out;
    auto found = cloudsync::CalendarList(e_, user, account, &out);
    if (!found) return Fail(found.error());
    if (!*found) return std::optional<services::hubclient::CalendarListWire>();
    return std::optional<services::hubclient::CalendarListWire>(std::move(out));
  }
  Result<std::vector<services::hubclient::FreeBusyResult>> CalendarFreeBusy(const Context& ctx,
                                                                           const std::string& user,
                                                                           const std::string& account,
                                                                           const std::vector<std::string>& emails,
                                                                           const std::string& from,
                                                                           const std::string& to) override {
    return cloudsync::CalendarFreeBusy(e_, ctx, user, account, emails, from, to);
  }
  Error CalendarSetVisible(const std::string& user, const std::string& account, const std::string& calendar_id,
                           bool visible) override {
    return cloudsync::CalendarSetVisible(e_, user, account, calendar_id, visible);
  }
  Result<std::optional<db::APICalendarRow>> CalendarWriteEvent(
      const Context& ctx, const std::string& user, const std::string& account, const std::string& op,
      const std::string& calendar_id, const std::string& event_id,
      const std::optional<services::hubclient::CalendarEventIn>& event) override {
    return cloudsync::CalendarWriteEvent(e_, ctx, user, account, op, calendar_id, event_id, event);
  }
  Result<std::vector<db::APICalendarRow>> CalendarRSVP(const Context& ctx, const std::string& user,
                                                       const std::string& account, const std::string& ical_uid,
                                                       const std::string& recurrence_id,
                                                       const std::string& answer) override {
    return cloudsync::CalendarRSVP(e_, ctx, user, account, ical_uid, recurrence_id, answer);
  }

  // ---- AI on the hub (the routes answer 503 for every failure).
  Result<OrderedJson> CommandIntent(const std::string& user, const std::string& account, const std::string& sentence,
                                    const std::vector<api::CommandOption>& options) override {
    if (!ai_) return Fail(notOffered("command intent"));
    return ai_->CommandIntent(user, account, sentence, options);
  }
  Result<OrderedJson> ReplyDraft(const std::string& user, const std::string& account, const std::string& message_id,
                                 const std::string& instruction) override {
    if (!ai_) return Fail(notOffered("reply draft"));
    return ai_->ReplyDraft(user, account, message_id, instruction);
  }
  Result<OrderedJson> ThreadSummary(const std::string& user, const std::string& account,
                                    const std::string& thread_key, bool refresh) override {
    if (!ai_) return Fail(notOffered("thread summary"));
    return ai_->ThreadSummary(user, account, thread_key, refresh);
  }
  Result<OrderedJson> EmailFacts(const std::string& user, const std::string& account,
                                 const std::string& message_id) override {
    if (!ai_) return Fail(notOffered("email facts"));
    return ai_->EmailFacts(user, account, message_id);
  }
  Result<OrderedJson> EditionAI(const std::string& user, const std::string& account, const std::string& day,
                                const std::string& zone, const std::vector<std::string>& scope) override {
    if (!ai_) return Fail(notOffered("edition"));
    return ai_->EditionAI(user, account, day, zone, scope);
  }
  Result<OrderedJson> AskInbox(const std::string& user, const std::string& account, const std::string& question,
                               const std::string& focus) override {
    if (!ai_) return Fail(notOffered("ask inbox"));
    return ai_->AskInbox(user, account, question, focus);
  }
  Result<OrderedJson> AskThread(const std::string& user, const std::string& account, const std::string& message_id,
                                const std::string& question) override {
    if (!ai_) return Fail(notOffered("ask thread"));
    return ai_->AskThread(user, account, message_id, question);
  }
  Error RecordDeviceSignal(const std::string& user, const api::HubSignal& signal) override {
    if (!ai_) return notOffered("signal");
    return ai_->RecordDeviceSignal(user, signal);
  }
  Result<OrderedJson> SummarizeInbox(const std::string& user, const std::string& account, bool refresh) override {
    if (!ai_) return Fail(notOffered("inbox summary"));
    return ai_->SummarizeInbox(user, account, refresh);
  }
  Result<OrderedJson> InboxHighlights(const std::string& user, const std::string& account, bool refresh) override {
    if (!ai_) return Fail(notOffered("highlights"));
    return ai_->InboxHighlights(user, account, refresh);
  }
  Result<OrderedJson> SweepWatches(const std::string& user, const std::string& account) override {
    if (!ai_) return Fail(notOffered("watches"));
    return ai_->SweepWatches(user, account);
  }
  Result<int64_t> CreateWork(const std::string& user, const std::string& account, const std::string& title,
                             const std::string& prompt, const std::string& message_id) override {
    if (!ai_) return Fail(notOffered("work"));
    return ai_->CreateWork(user, account, title, prompt, message_id);
  }
  Result<OrderedJson> ListWork(const std::string& user, const std::string& account, bool active) override {
    if (!ai_) return Fail(notOffered("work"));
    return ai_->ListWork(user, account, active);
  }
  Result<OrderedJson> GetWork(const std::string& user, const std::string& account, int64_t id) override {
    if (!ai_) return Fail(notOffered("work"));
    return ai_->GetWork(user, account, id);
  }
  Error DeleteWork(const std::string& user, const std::string& account, int64_t id) override {
    if (!ai_) return notOffered("work");
    return ai_->DeleteWork(user, account, id);
  }

  // ---- Tag and receipt feeds.
  Result<api::TagPage> MailTags(const std::string& user, const std::string& account, int64_t since,
                                int limit) override {
    auto page = hubpasses::MailTags(&e_, user, account, since, limit);
    if (!page) return Fail(page.error());
    return api::TagPage{std::move(page->records), page->next, page->more};
  }
  Result<api::ReceiptPage> MailReceipts(const std::string& user, const std::string& account, int64_t since,
                                        int limit) override {
    api::ReceiptPage out;
    out.Cursor = since;
    auto found = hubpasses::tagAccount(&e_, user, account);
    if (!found) return out;
    db::Database& d = *found->first->db;
    const int64_t id = found->second.ID;
    if (auto c = db::ReceiptCoverageFor(Context::Background(), d, {id}); c && c->count(id)) out.Coverage = c->at(id);
    if (limit < 1 || limit > 1000) limit = 1000;
    auto rows = db::ReceiptFeedAfter(d, id, since, limit);
    if (!rows) return Fail(rows.error());
    out.Rows = std::move(*rows);
    if (!out.Rows.empty()) out.Cursor = out.Rows.back().Seq;
    out.More = static_cast<int>(out.Rows.size()) == limit;
    if (!out.More && out.Coverage) out.Cursor = std::max(out.Cursor, out.Coverage->Seq);
    return out;
  }
  std::string MailReceiptFeedID(const std::string& user, const std::string& account) override {
    auto found = hubpasses::tagAccount(&e_, user, account);
    if (!found) return "";
    auto id = db::ReceiptFeedID(*found->first->db);
    return id ? *id : "";
  }
  void NoteReceiptZone(const std::string& user, const std::string& zone) override {
    auto us = e_.loadedUser(user);
    if (us) cloudsync::NoteReceiptZone(us->db.get(), zone);
  }

  // ---- Provider pushes.
  int OnGmailPush(const std::string& address, uint64_t history_id) override {
    return e_.Push.gmail ? e_.Push.gmail(address, history_id) : 0;
  }
  bool OnGraphNotification(const api::GraphNotification& n) override {
    return e_.Push.graph ? e_.Push.graph(n) : false;
  }
  bool OnGoogleCalendarNotification(const std::string& channel_id, const std::string& token,
                                    const std::string& resource_id, const std::string& state) override {
    return e_.Push.calendar ? e_.Push.calendar(channel_id, token, resource_id, state) : false;
  }
  bool KnownPushID(const std::string& id) override { return e_.Push.known ? e_.Push.known(id) : false; }

 private:
  cloudsync::Engine& e_;
  std::shared_ptr<hubai::HubAI> ai_;
};

}  // namespace

std::unique_ptr<api::HubMailEngine> New(cloudsync::Engine& engine, std::shared_ptr<hubai::HubAI> ai) {
  return std::make_unique<mailEngine>(engine, std::move(ai));
}

}  // namespace kestiva::server::hubmail
