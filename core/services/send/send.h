// The send pipeline: a reply, reply-all, forward or new message becomes a
// queued send. The pipeline validates the request, resolves recipients,
// subject, threading headers and attachments, has the message builder make
// the raw message, checks its size, stores it in the outbox and appends one
// "send" operation; delivery, retries and the copy into Sent belong to the
// operations drainer.
//
// Every send passes the duplicate-send guard first: one send per
// (database, account, Message-ID). A repeat from the phone or the hub with
// the same Message-ID, with or without angle brackets, is refused with
// kErrAlreadyAccepted instead of being delivered twice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/operations/payloads.h"
#include "core/db/operations/sends.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/compose/attachments.h"
#include "core/services/compose/conversation.h"
#include "core/services/compose/pickers.h"
#include "core/services/compose/records.h"
#include "core/services/operations/service.h"
#include "core/smtp/message_builder.h"

namespace kestiva::services::mailbox {
struct MoveToFolderRequest;
struct ActionClock;
}

namespace kestiva::services::send {

using compose::SendAttachmentRef;

// "send: a message with this Message-ID was already accepted"; compared by
// identity (the hub answers "duplicate").
extern const Error kErrAlreadyAccepted;

struct SendReplyRequest {
  std::string ParentEmailID;
  std::string Mode;  // "reply", "reply-all", "forward"
  std::string Body;
  std::string BodyHtml;
  std::vector<std::string> To, Cc, Bcc;
  std::string MessageID;
  std::vector<SendAttachmentRef> Attachments;
  std::string RemindAt;
  std::string RemindCondition;
  // The composer's draft the message was written in: a cancelled send
  // goes back to Drafts under this id when it is free.
  std::string DraftID;
};

struct SendComposeRequest {
  int64_t AccountID = 0;
  std::string Subject;
  std::string Body;
  std::string BodyHtml;
  std::vector<std::string> To, Cc, Bcc;
  std::vector<SendAttachmentRef> Attachments;
  std::string MessageID;
  std::string RemindAt;
  std::string RemindCondition;
  std::string DraftID;  // as for a reply
};

struct SendResult {
  std::string MessageID;  // as the builder wrote it, without brackets
};

struct SendStateInfo {
  std::string MessageID;
  std::string State;  // "sending" or "failed"
  // For a failed send, and for one waiting after a failed try: what went
  // wrong in words, and the error as it came.
  std::string Message;
  std::string Detail;
  int Attempts = 0;
  // A waiting send's next try; unset when it is not waiting.
  std::optional<TimePoint> RetryAt;
  // A failed send that may have been delivered: sending it again may
  // deliver a second copy.
  bool OutcomeUnknown = false;
  // A failed send another device made, which holds the message: only that
  // device can retry it or put it back in Drafts.
  bool HeldElsewhere = false;
};

// What a cancel of a send did, in words for the window.
struct CancelSendResult {
  // "cancelled": it was not sent and is back in Drafts (DraftID names the
  // draft; empty for an invitation's answer, which has none);
  // "sent": the server took it, so no draft was made;
  // "maybe_sent": it may have gone out, so nothing was changed (the caller
  // may go ahead knowing that);
  // "sending": a try was still under way when the wait for it ended, so
  // nothing was changed.
  std::string Outcome;
  std::string Message;
  std::string Detail;  // the send's last error, as it came
  std::string DraftID;
};

// How long a cancel waits for a try under way to end: as long as the
// drainer lets a send run (its hard deadline and the grace after it), so
// that the answer is known, with a margin for the settling write.
inline constexpr Duration kCancelWait = std::chrono::seconds(170);

// Where a request came from. A path to a local file is only ever one the
// user picked on this machine; another device cannot name one.
enum class Origin { kThisMachine, kOtherDevice };

// What a forward quotes: the bodies that replace the user's and the
// attachments of the forwarded messages to carry along.
struct ForwardBodies {
  std::string Text;
  std::string HTML;
  std::vector<compose::ForwardExtra> Extras;
};

// What the local Sent copy is made of.
struct LocalSentCopy {
  int64_t AccountID = 0;
  std::string MessageID;
  std::string Subject;
  std::string Text;
  std::string HTML;
  std::vector<std::string> To, Cc;
  std::string ThreadID;
  std::string InReplyTo;
  const std::vector<smtp::Attachment>* Attachments = nullptr;
};

// A move to a named folder that a cloud-mode desktop asked the hub for.
struct CloudMoveRequest {
  std::string RFCMessageID;
  std::string TargetFolder;
  bool CreateTarget = false;
  bool KeepSource = false;
};

struct Options {
  std::shared_ptr<db::Database> db;                    // required
  std::shared_ptr<operations::OperationsService> ops;  // required: the queue
  events::Emitter* events = nullptr;
  Clock* clock = nullptr;  // the database's clock when null
  // The hub's service: no cross-device client, owns the providers.
  bool server_primary = false;
  // The desktop, which holds a hub client: each send also carries its
  // structured form, which the hub builds from when the account is in
  // cloud mode.
  bool cross_device = false;
  compose::AttachmentSources attachment_sources;
  // Directory of the pictures pasted into the composer; empty: pasted
  // data-URL pictures stay in the HTML as they are.
  std::string inline_image_dir;
  // Build options of the message builder (tests fix time and randomness).
  smtp::BuildOptions build;

  // ---- Hooks set at wiring; each may be empty.
  // The quoted conversation of a forward; empty: the bodies are sent as
  // the user wrote them.
  std::function<Result<ForwardBodies>(const db::EmailDB& parent, const std::string& text, const std::string& html)>
      forward_bodies;
  // Replaces the local Sent copy of insertLocalSentCopy; returns its id or
  // empty when none was made.
  std::function<std::string(const LocalSentCopy&)> insert_local_sent_copy;
  // The To recipients of a queued message of the user's, told at once: a
  // reply from someone the user just wrote to (or forwarded to) is from a
  // known sender before the server's Sent copy is fetched. Empty: nothing.
  std::function<void(int64_t account_id, const std::vector<std::string>& to)> recipients_written_to;
  // Sets the follow-up reminder on the local copy; empty: the copy is
  // snoozed as a reminder in this database and the reminder is recorded
  // for other devices through the queue's synced changes.
  std::function<Error(const std::string& email_id, const std::string& remind_at, const std::string& condition)>
      set_reminder;
  // The window's open dialog for several files; empty: no picker (the
  // hub, a program without a window).
  compose::PickFiles pick_files;
  // Hands a link to the desktop's opener (refusing anything but http and
  // https links with a host).
  std::function<Error(const std::string& url)> open_url;
  // Re-lists a stored message's parts from its server, for quoted images
  // whose parts were stored without content ids; empty: no re-listing.
  compose::RelistParts relist_parts;
  // The account's cached lists are rebuilt (a local copy came into Sent,
  // or a cancelled send's copy left it); empty: nothing to rebuild.
  std::function<void(int64_t account_id)> mark_views_dirty;
  // Where the attachments of a cancelled send's draft are kept (each
  // draft in a folder of its own, 0700, files 0600), taken out of the
  // outbox message; empty: a cancelled send with attachments is refused.
  std::string draft_files_dir;
  // How long a cancel waits for a try under way.
  Duration cancel_wait = kCancelWait;
  // Called each time a cancel starts to wait for a try under way; for
  // tests.
  std::function<void()> on_cancel_wait;
};

// What the message content service lends the pipeline. It is built after
// the send service, so these are set once at wiring, before the first send.
struct ContentHooks {
  compose::BodyLoader load_body;  // a stored message's full body
  compose::AttachmentSources attachment_sources;
  compose::RelistParts relist_parts;
};

class SendService {
 public:
  explicit SendService(Options opts);

  // Installs the content service's hooks; a forward_bodies hook already
  // set is kept. Call before the first send.
  void SetContentHooks(ContentHooks hooks);

  // ---- Bound to the frontend.
  Result<SendResult> SendReply(const SendReplyRequest* req, Origin origin = Origin::kThisMachine);
  Result<SendResult> SendCompose(const SendComposeRequest* req, Origin origin = Origin::kThisMachine);
  Result<std::vector<SendStateInfo>> SendStates(const std::vector<std::string>& message_ids);
  Error RetrySend(const std::string& message_id);
  Error DiscardSend(const std::string& message_id);
  // Takes a waiting send (pending, waiting for its server, failed) back
  // into Drafts as the user left it; it is never sent afterwards. A try
  // under way is waited for (cancel_wait at most) and the answer says
  // whether the message went. A send that may have gone out already (its
  // hand-over was cut) is left alone unless `even_if_maybe_sent`. The end
  // of ctx (the program's stop) ends a wait as the bound does.
  Result<CancelSendResult> CancelSend(const Context& ctx, const std::string& message_id,
                                      bool even_if_maybe_sent = false);
  // The folder of the restored drafts' files ("" when none is set).
  const std::string& DraftFilesDir() const { return opts_.draft_files_dir; }
  // Earlier messages a forward of the message would quote (0 to 49).
  Result<int> ForwardEarlierCount(const std::string& email_id);
  Result<std::vector<compose::PickedFile>> PickAttachmentFiles();
  Result<std::vector<std::string>> PickComposeImages();
  Error OpenExternalURL(const std::string& url);
  // The queue under the pipeline: outbox counts and failed operations.
  operations::OperationsService& Queue() { return *opts_.ops; }

  // Files the messages (or their conversations) into the named folder and
  // queues one server move each; one summary error when any failed. Also
  // the mailbox actions' move_emails_to_folder hook.
  Error MoveEmailsToFolder(const mailbox::MoveToFolderRequest& req);

  // The draft's copy in the provider's Drafts folder: replaced by a flush
  // (nothing to do is no error; a cloud-mode account is left alone), and
  // removed when the draft goes (failures are logged, never returned).
  Error FlushDraftToServer(const Context& ctx, const std::string& draft_id);
  void deleteDraftServerCopy(const Context& ctx, int64_t account_id, const std::string& message_id);

  // ---- Hub and other packages.
  // The hub's side of a cloud-mode desktop's "move_folder" triage: the
  // message's row and its current folder's remote name.
  Error applyCloudMoveToFolder(int64_t account_id, const db::EmailDB& email, const std::string& current_folder,
                               const CloudMoveRequest& req);
  // "queued" or "duplicate". `handed`: the answer of an invitation's reply
  // that another device made and handed over (see SendPayload.HandedReply).
  Result<std::string> EnqueueRawSend(int64_t account_id, const std::vector<std::string>& recipients,
                                     const std::string& raw, const std::string& message_id,
                                     const std::string& sent_folder,
                                     const std::optional<db::SendRSVPRef>& handed = std::nullopt);
  // `draft`: what the user left in the composer, for a cancel.
  Error enqueueSend(int64_t account_id, const std::vector<std::string>& recipients, const std::string& raw,
                    const std::optional<db::StructuredSend>& structured, const std::string& message_id,
                    const std::string& sent_folder, const std::optional<db::SendDraft>& draft = std::nullopt,
                    const std::optional<db::SendRSVPRef>& handed = std::nullopt);
  // The references that can travel as fields (a local file, or a part of a
  // stored message that has a Message-ID), in order; the caller compares
  // the counts to see whether a structured form is possible.
  std::vector<db::StructuredAttachment> structuredAttachments(const std::vector<SendAttachmentRef>& refs);
  Error enqueueSentCopyWithRef(int64_t account_id, const std::string& sent_folder, const std::string& raw_ref,
                               const std::string& message_id);
  std::string findSentFolder(int64_t account_id);

  // The guard: a release function to call on every way out, or an error
  // (kErrAlreadyAccepted for a repeat).
  Result<std::function<void()>> beginIdempotentSend(int64_t account_id, const std::string& message_id);
  // After a discard removed a failed send (also the queue's dismissals).
  void afterSendDiscarded(const std::string& message_id, const db::DiscardedSend& removed);

 private:
  // A failed send of a message that went after all: another send of it
  // carried it (confirmed), or, for one whose outcome is unknown, its copy
  // is in Sent. The row is confirmed then, so that every reader of the
  // queue (the Outbox's counts and lists, the tray, the phone) agrees.
  bool deliveredAfterAll(const db::SendOpState& failed);
  std::vector<std::string> expandMoveSelection(const mailbox::MoveToFolderRequest& req);
  // `action`: the clock shared by the records of one move of whole
  // conversations.
  Error moveEmailToNamedFolder(const std::string& email_id, const mailbox::MoveToFolderRequest& req,
                               const std::string& folder, const std::string& batch_id, mailbox::ActionClock* action);
  Error checkMessageSize(std::string_view raw, const db::Account& account) const;
  std::string sentFolderFor(const db::Account& account);
  void emit(const std::string& name, const nlohmann::json& payload);
  std::string insertCopy(const LocalSentCopy& copy);
  void remind(const std::string& copy_id, const std::string& remind_at, const std::string& condition,
              const char* log_prefix);
  // One carried reference resolved alone (forward extras, quoted images).
  compose::ExtraFetcher fetchOne(const db::Account& account, Origin origin);
  // The reminder of the default set_reminder: the snooze row and its
  // record for other devices.
  Error setReminder(const std::string& email_id, const std::string& remind_at, const std::string& condition);
  Result<std::vector<smtp::Attachment>> resolveAttachments(const std::vector<SendAttachmentRef>& refs,
                                                           const db::Account& account, Origin origin);
  void inlineDataImages(std::string& html, std::vector<SendAttachmentRef>& refs);
  TimePoint now() const;

  Options opts_;
};

// ---- Plain helpers shared with neighbouring code.
// The Message-ID exactly as the message builder writes it (brackets and
// surrounding blanks off, line breaks folded), so the guard and the stored
// record agree on one key.
std::string GuardMessageID(std::string_view message_id);
bool sendRecordAccepted(const std::string& state, const std::string& last_error, bool has_copy,
                        const std::string& outcome = "");
// `outcome` is the stored record of the send's last try ("" for none: a
// row of an older build, the sync server's report).
std::string sendFailureMessage(const std::string& last_error, const std::string& outcome = "");
// What a send waiting for its next try tells the user about the last one;
// "" when no try failed yet.
std::string sendWaitingMessage(const std::string& last_error, const std::string& outcome = "");
bool isSentFolderType(const std::optional<std::string>& folder_type);
std::vector<std::string> decodeToAddrs(const std::optional<std::string>& json_text);
std::vector<std::string> dedupe(const std::vector<std::string>& list);
std::string buildSubject(const std::string& mode, const std::string& parent_subject);
// The size check on its own: limit <= 0 means 25 MiB.
Error checkMessageSize(size_t bytes, int64_t limit);

// The forward_bodies hook over the store: the conversation of the
// forwarded message, quoted within the budget, with bodies from `load`.
std::function<Result<ForwardBodies>(const db::EmailDB&, const std::string&, const std::string&)> ForwardBodiesFrom(
    std::shared_ptr<db::Database> db, compose::BodyLoader load);

// The name the user gave a folder, cleaned, or an error wrapping "invalid
// folder name".
Result<std::string> ValidateFolderName(std::string_view name);

}  // namespace kestiva::services::send
