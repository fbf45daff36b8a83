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
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/operations/payloads.h"
#include "core/db/operations/sends.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/compose/attachments.h"
#include "core/services/compose/records.h"
#include "core/services/operations/service.h"
#include "core/smtp/message_builder.h"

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
};

struct SendResult {
  std::string MessageID;  // as the builder wrote it, without brackets
};

struct SendStateInfo {
  std::string MessageID;
  std::string State;  // "sending" or "failed"
  std::string Message;
  std::string Detail;
  int Attempts = 0;
};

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

struct Options {
  std::shared_ptr<db::Database> db;                    // required
  std::shared_ptr<operations::OperationsService> ops;  // required: the queue
  events::Emitter* events = nullptr;
  Clock* clock = nullptr;  // the database's clock when null
  // The hub's service: no cross-device client, owns the providers.
  bool server_primary = false;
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
  // Sets the follow-up reminder on the local copy.
  std::function<Error(const std::string& email_id, const std::string& remind_at, const std::string& condition)>
      set_reminder;
};

class SendService {
 public:
  explicit SendService(Options opts);

  // ---- Bound to the frontend.
  Result<SendResult> SendReply(const SendReplyRequest* req, Origin origin = Origin::kThisMachine);
  Result<SendResult> SendCompose(const SendComposeRequest* req, Origin origin = Origin::kThisMachine);
  Result<std::vector<SendStateInfo>> SendStates(const std::vector<std::string>& message_ids);
  Error RetrySend(const std::string& message_id);
  Error DiscardSend(const std::string& message_id);

  // ---- Hub and other packages.
  // "queued" or "duplicate".
  Result<std::string> EnqueueRawSend(int64_t account_id, const std::vector<std::string>& recipients,
                                     const std::string& raw, const std::string& message_id,
                                     const std::string& sent_folder);
  Error enqueueSend(int64_t account_id, const std::vector<std::string>& recipients, const std::string& raw,
                    const std::optional<db::StructuredSend>& structured, const std::string& message_id,
                    const std::string& sent_folder);
  Error enqueueSentCopyWithRef(int64_t account_id, const std::string& sent_folder, const std::string& raw_ref,
                               const std::string& message_id);
  std::string findSentFolder(int64_t account_id);

  // The guard: a release function to call on every way out, or an error
  // (kErrAlreadyAccepted for a repeat).
  Result<std::function<void()>> beginIdempotentSend(int64_t account_id, const std::string& message_id);
  // After a discard removed a failed send (also the queue's dismissals).
  void afterSendDiscarded(const std::string& message_id, const db::DiscardedSend& removed);

 private:
  Error checkMessageSize(std::string_view raw, const db::Account& account) const;
  std::string sentFolderFor(const db::Account& account);
  void emit(const std::string& name, const nlohmann::json& payload);
  std::string insertCopy(const LocalSentCopy& copy);
  void remind(const std::string& copy_id, const std::string& remind_at, const std::string& condition,
              const char* log_prefix);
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
bool sendRecordAccepted(const std::string& state, const std::string& last_error, bool has_copy);
std::string sendFailureMessage(const std::string& last_error);
bool isSentFolderType(const std::optional<std::string>& folder_type);
std::vector<std::string> decodeToAddrs(const std::optional<std::string>& json_text);
std::vector<std::string> dedupe(const std::vector<std::string>& list);
std::string buildSubject(const std::string& mode, const std::string& parent_subject);
// The size check on its own: limit <= 0 means 25 MiB.
Error checkMessageSize(size_t bytes, int64_t limit);

// The name the user gave a folder, cleaned, or an error wrapping "invalid
// folder name".
Result<std::string> ValidateFolderName(std::string_view name);

}  // namespace kestiva::services::send
