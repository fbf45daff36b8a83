// What the hub's mail, calendar and AI routes and the provider push
// receivers need of the hub's engine. The engine implements it beside
// EngineAPI; a hub without it leaves Server::Mail null, the routes answer
// 501 and the push receivers are not registered.
//
// Every operation is keyed by the authenticated user: an account address
// the user's own hub database does not hold reads as empty, never as
// another user's account.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/messages/feed.h"
#include "core/db/receipts/receipts.h"
#include "core/db/senders/tag_feed.h"
#include "core/services/hubclient/calendar.h"
#include "core/wire/cloudmail.h"
#include "server/internal/imageproxy/image_service.h"
#include "server/internal/store/store.h"

namespace kestiva::server::api {

// Fixed errors the engine answers with, compared by identity.
// "cloud triage: message not yet on server" (the operations queue's own
// value, shared with the devices): the device retries later.
extern const Error& ErrTriageNotYetOnServer;
// "cloud triage: rejected" (the operations queue's own value): final.
extern const Error& ErrTriageRejected;
// A change or a send of an account the hub no longer serves (withdrawn
// from it, or without a sign-in here): refused in the error's own words
// (the triage and send routes answer 410), so that the device keeps it
// instead of hearing it was made (the operations queue's
// errCloudTriageNotServed).
extern const Error& ErrTriageNotServed;
// "cloudsync: body prefetch declined (busy)": a background body fetch the
// engine declined while the account's first pass runs or its provider
// backs off.
extern const Error ErrBodyPrefetchBusy;
// The same declined for a moment only (no fetch or connection slot free);
// its cause is ErrBodyPrefetchBusy.
extern const Error ErrBodyPrefetchBrief;
// "not found": the AI routes answer 404 (a thread with no message in the
// account's group).
extern const Error ErrAgentNotFound;
// "cloud send: source message not yet on server".
extern const Error ErrSendSourceNotYet;
// "account not found": the request names an account the user does not
// have at this hub (the routes answer 404).
extern const Error ErrAccountNotFound;
// A send whose earlier attempt under the same Message-ID ended with its
// outcome unknown (handed to the mail server, no answer): it may have been
// delivered, so the hub neither sends it again nor calls it sent. The
// routes answer 409 with this text.
extern const Error ErrSendOutcomeUnknown;
// "raw is not base64": a raw send whose message does not decode (the
// device's mistake: the routes answer 400).
extern const Error ErrRawNotBase64;
// The sentences a send failure answers with.
inline constexpr const char kUploadGone[] =
    "An attachment is no longer on your sync server. Remove it and attach it again, then send.";
inline constexpr const char kForwardOriginalUnloadable[] =
    "Kestiva could not load the original message to forward. Try again.";

// One agent output of an account's group, as the mail feed announces it.
struct AgentOutputNotice {
  int64_t ID = 0;
  std::string Kind;
  std::string SubjectKey;
  std::string SourceMessageIDs;
  std::string Payload;
  std::string Model;
  int64_t PromptVersion = 0;
  std::string CreatedAt;
  std::string ExpiresAt;  // left out of the wire form when empty
};

// The live session's connection state of an account.
struct AccountConnection {
  std::string State;
  std::string LastError;
};

// An account's sync-health record.
struct AccountSyncHealthRecord {
  std::string State;
  std::optional<TimePoint> Since;
  std::string LastError;
  std::string Provider;
  int64_t RetryAfterSeconds = 0;
  int64_t FailedPasses = 0;
};

struct BodyPrefetch {
  std::string Plain;
  std::string HTML;
  std::string Subject;
  bool Found = false;
};

struct MailSearchResult {
  std::vector<db::CloudMailRow> Rows;
  int64_t Matched = 0;
  int64_t Hydrated = 0;
  bool Partial = false;
  std::vector<std::string> Errors;  // at most one user-facing text
};

// One folder of the hub's folder catalogue.
struct FolderSettingsRow {
  int64_t ID = 0;
  std::string RemoteName;
  std::string FolderType;
  bool IsExcluded = false;
  int64_t TotalMessages = 0;
  int64_t LocalEmailCount = 0;
};

struct TagPage {
  std::vector<db::TagFeedRecord> Records;
  int64_t Cursor = 0;
  bool More = false;
};

struct ReceiptPage {
  std::vector<db::ReceiptRow> Rows;
  int64_t Cursor = 0;
  bool More = false;
  std::optional<db::ReceiptCoverage> Coverage;
};

struct ReceiptFeedHead {
  int64_t Head = 0;
  std::string FeedID;  // "" when the account is unknown
};

// A message body as the body route serves it. The privacy extras (the
// image-privacy summary and references and the sender's switches) come as
// one object with the keys "privacy", "images", "trackers", "remoteImages"
// and "trackersAllowed", built by the image-privacy analysis.
struct InlinePartRef {
  std::string CID;
  std::string Part;
  std::string MimeType;
  int64_t Size = 0;
};
struct DriveLinkRef {
  std::string URL;
  std::string FileID;
  std::string Kind;
  std::string Title;
};
struct MailBodyAnswer {
  std::string Plain;
  std::string HTML;
  std::string Subject;
  bool Found = false;
  // "store", "provider", "neg", "busy", "gone", "error" or "unknown".
  std::string Source = "unknown";
  std::optional<Json> PrivacyExtras;
  std::vector<InlinePartRef> Inline;
  std::vector<DriveLinkRef> DriveLinks;
  Error Err;
};

struct AttachmentBytes {
  std::string Bytes;
  std::string Filename;
  std::string MimeType;
};

struct AccountDownloadProgress {
  std::string Email;
  int64_t WindowDays = 0;
  int64_t TargetDays = 0;
  int64_t ServerMessageCount = 0;
  bool Complete = false;
  std::string LastActivity;
  std::string FirstPass;
  bool FirstPassComplete = false;
  int64_t FirstPassAttempts = 0;
  std::string FirstPassError;
  std::string FirstPassNextRetryAt;
  std::string FirstPassCompletedAt;
  // Why the fetch of older mail stopped short of its window ("" while it
  // runs or once it reached it).
  std::string BackfillError;
};

struct CountEstimate {
  std::map<int64_t, int64_t> Counts;  // by window in days
  std::map<int64_t, int64_t> TrashSpamCounts;
  bool GmailLabelOverlap = false;
};

// A calendar failure a device is meant to see: the engine returns it as an
// error payload (Error::WithPayload) whose text is the code, ": " and the
// message.
struct CalendarGridError {
  int Status = 0;
  std::string Code;
  std::string Message;
};

// One command a device offers the command resolver.
struct CommandOption {
  std::string ID;
  std::string Label;
  std::string Hint;
};

// A device's signal for the learning loop.
struct HubSignal {
  std::string Account;
  std::string MessageID;
  std::string Sender;
  std::string Action;
  std::string Detail;
};

// One Microsoft Graph change notification.
struct GraphNotification {
  std::string SubscriptionID;
  std::string ClientState;
  std::string ChangeType;
  std::string LifecycleEvent;
};

class HubMailEngine {
 public:
  virtual ~HubMailEngine() = default;

  // ---- The mail feed and its side channels.
  // The account's feed page after `since`; an unknown account is an empty
  // page with the cursor at `since`.
  virtual Result<db::CloudPage> MailChanges(const std::string& user, const std::string& account, int64_t since,
                                            int limit, const db::CloudPullOptions& opts) = 0;
  virtual Result<std::vector<db::FeedTombstonePrune>> MailTombstonePrunes(const std::string& user,
                                                                         const std::string& account,
                                                                         int64_t since) = 0;
  // Never fail: a failed read is the engine's to log and reads as empty.
  virtual std::vector<store::TriageFailure> TriageFailures(const std::string& user, const std::string& account,
                                                           int64_t since) = 0;
  virtual std::vector<AgentOutputNotice> AgentOutputs(const std::string& user, const std::string& account,
                                                      int64_t since) = 0;
  virtual bool BackfillComplete(const std::string& user, const std::string& account) = 0;
  virtual std::optional<AccountConnection> AccountLiveHealth(const std::string& user, const std::string& account) = 0;
  virtual std::optional<AccountSyncHealthRecord> AccountSyncHealth(const std::string& user,
                                                                   const std::string& account) = 0;
  virtual int64_t MailTagHead(const std::string& user, const std::string& account) = 0;
  // nullopt when the user's hub database did not answer.
  virtual std::optional<int64_t> MailFeedHead(const std::string& user) = 0;
  virtual ReceiptFeedHead MailReceiptFeed(const std::string& user, const std::string& account) = 0;
  virtual int64_t CalendarAPIHead(const std::string& user, const std::string& account) = 0;
  // The stored body, or the provider's under the engine's prefetch limit.
  virtual Result<BodyPrefetch> MailBodyPrefetch(const Context& ctx, const std::string& user,
                                                const std::string& account, const std::string& message_id) = 0;

  // ---- History, rows, search and folders.
  virtual Result<db::CloudPage> MailOlder(const std::string& user, const std::string& account, int64_t before,
                                          int limit) = 0;
  virtual Result<std::optional<db::CloudMailRow>> MailRow(const std::string& user, const std::string& account,
                                                          const std::string& message_id) = 0;
  virtual Result<MailSearchResult> MailSearch(const Context& ctx, const std::string& user,
                                              const std::string& account, const std::string& query,
                                              int limit) = 0;
  virtual Result<std::map<std::string, std::vector<FolderSettingsRow>>> FolderCatalog(const std::string& user) = 0;
  virtual Error SetFolderExcluded(const std::string& user, const std::string& account, const std::string& remote_name,
                                  bool excluded, bool delete_local) = 0;
  // nullopt: the user's hub database does not hold the account.
  virtual Result<std::optional<std::vector<std::string>>> MailFolderMembers(const std::string& user,
                                                                            const std::string& account,
                                                                            const std::string& folder,
                                                                            const std::string& after, int limit) = 0;

  // ---- Bodies, attachments, calendar parts and progress.
  virtual MailBodyAnswer MailBodyOpenWith(const Context& ctx, const std::string& user, const std::string& account,
                                          const std::string& message_id, bool prefetch, bool priority,
                                          bool extras) = 0;
  // nullopt: nothing to serve (unknown message or part).
  virtual Result<std::optional<AttachmentBytes>> MailAttachment(const Context& ctx, const std::string& user,
                                                                const std::string& account,
                                                                const std::string& message_id,
                                                                const std::string& part) = 0;
  // nullopt: the message could not be looked at (unknown here, or not on
  // its server yet); an empty list: it holds no calendar part.
  virtual Result<std::optional<std::vector<std::string>>> MailCalendarParts(const Context& ctx,
                                                                            const std::string& user,
                                                                            const std::string& account,
                                                                            const std::string& message_id) = 0;
  virtual std::vector<AccountDownloadProgress> DownloadStatus(const std::string& user) = 0;
  virtual Result<CountEstimate> EstimateCounts(const Context& ctx, const std::string& user, const std::string& account,
                                               const std::vector<int64_t>& windows) = 0;
  virtual Error SetBackfillCeiling(const std::string& user, const std::string& account, int64_t days) = 0;
  virtual Error DeepenBackfillCeiling(const std::string& user, const std::string& account) = 0;

  // ---- Triage and sends.
  // A message the hub does not hold is looked up at the provider while ctx
  // lasts.
  virtual Error ApplyTriage(const Context& ctx, const std::string& user, const std::string& account,
                            const wire::CloudTriageRequest& req) = 0;
  // "queued" or "duplicate".
  virtual Result<std::string> SendMail(const std::string& user, const std::string& account,
                                       const wire::MailSendRequest& req) = 0;
  virtual Result<std::string> SendRawMail(const std::string& user, const std::string& account,
                                          const wire::MailSendRawRequest& req) = 0;

  // ---- Remote images through the hub's image proxy. nullopt: the message
  // (or its stored HTML body) is not there. Without a proxy both fail with
  // imageproxy::ErrImagePrivacyOff; a sender whose trackers the user did
  // not allow fails FireTrackers with imageproxy::ErrTrackingNotAllowed.
  virtual Result<std::optional<imageproxy::Served>> MailImage(const Context& ctx, const std::string& user,
                                                              const std::string& account,
                                                              const std::string& message_id,
                                                              const std::string& key_or_url) {
    (void)ctx, (void)user, (void)account, (void)message_id, (void)key_or_url;
    return Fail(imageproxy::ErrImagePrivacyOff);
  }
  virtual Result<std::optional<imageproxy::FireResult>> FireTrackers(const Context& ctx, const std::string& user,
                                                                     const std::string& account,
                                                                     const std::string& message_id) {
    (void)ctx, (void)user, (void)account, (void)message_id;
    return Fail(imageproxy::ErrImagePrivacyOff);
  }

  // ---- Provider calendars. nullopt: the account is not one of the user's.
  virtual Result<std::optional<services::hubclient::CalendarAPIPage>> CalendarAPIChanges(const std::string& user,
                                                                                        const std::string& account,
                                                                                        int64_t since,
                                                                                        int64_t limit) = 0;
  virtual Result<std::optional<services::hubclient::CalendarListWire>> CalendarList(const std::string& user,
                                                                                   const std::string& account) = 0;
  // The writing operations fail with a CalendarGridError where a device can
  // act on the failure.
  virtual Result<std::vector<services::hubclient::FreeBusyResult>> CalendarFreeBusy(
      const Context& ctx, const std::string& user, const std::string& account, const std::vector<std::string>& emails,
      const std::string& from, const std::string& to) = 0;
  virtual Error CalendarSetVisible(const std::string& user, const std::string& account,
                                   const std::string& calendar_id, bool visible) = 0;
  virtual Result<std::optional<db::APICalendarRow>> CalendarWriteEvent(
      const Context& ctx, const std::string& user, const std::string& account, const std::string& op,
      const std::string& calendar_id, const std::string& event_id,
      const std::optional<services::hubclient::CalendarEventIn>& event) = 0;
  virtual Result<std::vector<db::APICalendarRow>> CalendarRSVP(const Context& ctx, const std::string& user,
                                                               const std::string& account, const std::string& ical_uid,
                                                               const std::string& recurrence_id,
                                                               const std::string& answer) = 0;

  // ---- AI on the hub. Each model-backed operation bounds itself (55 s;
  // the edition 15 s) and answers the route's record in its wire form, as
  // the AI services write it; the request's cancellation is not passed.
  virtual Result<OrderedJson> CommandIntent(const std::string& user, const std::string& account,
                                            const std::string& sentence, const std::vector<CommandOption>& options) = 0;
  virtual Result<OrderedJson> ReplyDraft(const std::string& user, const std::string& account,
                                         const std::string& message_id, const std::string& instruction) = 0;
  // The stored summary payload; JSON null when it is not an object.
  virtual Result<OrderedJson> ThreadSummary(const std::string& user, const std::string& account,
                                            const std::string& thread_key, bool refresh) = 0;
  virtual Result<OrderedJson> EmailFacts(const std::string& user, const std::string& account,
                                         const std::string& message_id) = 0;
  virtual Result<OrderedJson> EditionAI(const std::string& user, const std::string& account, const std::string& day,
                                        const std::string& time_zone, const std::vector<std::string>& scope) = 0;
  virtual Result<OrderedJson> AskInbox(const std::string& user, const std::string& account,
                                       const std::string& question, const std::string& focus_message_id) = 0;
  virtual Result<OrderedJson> AskThread(const std::string& user, const std::string& account,
                                        const std::string& message_id, const std::string& question) = 0;
  virtual Error RecordDeviceSignal(const std::string& user, const HubSignal& signal) = 0;
  virtual Result<OrderedJson> SummarizeInbox(const std::string& user, const std::string& account, bool refresh) = 0;
  virtual Result<OrderedJson> InboxHighlights(const std::string& user, const std::string& account, bool refresh) = 0;
  // A list of watch findings.
  virtual Result<OrderedJson> SweepWatches(const std::string& user, const std::string& account) = 0;
  virtual Result<int64_t> CreateWork(const std::string& user, const std::string& account, const std::string& title,
                                     const std::string& prompt, const std::string& message_id) = 0;
  // A list of work items.
  virtual Result<OrderedJson> ListWork(const std::string& user, const std::string& account, bool active) = 0;
  // An id the group does not have is a record with id 0, not an error.
  virtual Result<OrderedJson> GetWork(const std::string& user, const std::string& account, int64_t id) = 0;
  virtual Error DeleteWork(const std::string& user, const std::string& account, int64_t id) = 0;

  // ---- Tag and receipt feeds.
  virtual Result<TagPage> MailTags(const std::string& user, const std::string& account, int64_t since,
                                   int limit) = 0;
  virtual Result<ReceiptPage> MailReceipts(const std::string& user, const std::string& account, int64_t since,
                                           int limit) = 0;
  virtual std::string MailReceiptFeedID(const std::string& user, const std::string& account) = 0;
  virtual void NoteReceiptZone(const std::string& user, const std::string& zone) = 0;

  // ---- Provider pushes. Non-blocking kicks; the results are not answered.
  virtual int OnGmailPush(const std::string& address, uint64_t history_id) = 0;
  virtual bool OnGraphNotification(const GraphNotification& n) = 0;
  virtual bool OnGoogleCalendarNotification(const std::string& channel_id, const std::string& token,
                                            const std::string& resource_id, const std::string& state) = 0;
  // Whether the id names a push the engine is waiting for: a Graph
  // subscription, a Google Calendar channel or a Gmail mailbox address.
  // Only unknown ids are charged to the receivers' shared rate limit, so
  // a flood of made-up notices cannot starve real ones.
  virtual bool KnownPushID(const std::string& id) = 0;
};

}  // namespace kestiva::server::api
