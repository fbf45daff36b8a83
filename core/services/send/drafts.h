// Drafts of the composer and their scheduled sends. A draft keeps one
// Message-ID from its first save; a scheduled send goes out under it, so a
// tick and an immediate send that race over one draft meet the
// duplicate-send guard instead of delivering twice.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/messages/drafts_store.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/send/send.h"

namespace kestiva::services::send {

// The domain of the Message-IDs made for drafts.
inline constexpr const char* kDraftMessageIDDomain = "draft.kestiva.local";

class DraftService {
 public:
  // `sender` may be null (no sends from drafts).
  DraftService(std::shared_ptr<db::Database> db, SendService* sender);

  Error SaveDraft(const db::Draft& d);
  Result<std::optional<db::Draft>> GetDraft(const std::string& id);
  // The server copy of the draft is the mailbox package's (its
  // delete_draft_server_copy hook); this removes the row.
  Error DeleteDraft(const std::string& id);
  // An RFC 3339 time, or empty to unschedule.
  Error ScheduleSend(const std::string& id, const std::string& send_at);
  Result<std::vector<db::Draft>> ListDrafts();
  Result<std::vector<db::Draft>> ListDraftsForGroup(int64_t group_id);

  // The mailbox actions' send_draft hook: sends a due draft that the
  // caller has claimed, under the draft's own Message-ID.
  mailbox::DraftSendOutcome SendScheduledDraft(const mailbox::ScheduledDraft& draft);

 private:
  std::shared_ptr<db::Database> db_;
  SendService* sender_;
};

// Requests made from a stored draft; none when the draft cannot make a
// valid send. They carry the draft's Message-ID (see the file comment).
std::optional<SendComposeRequest> composeRequestFromDraft(const db::Draft& d);
std::optional<SendReplyRequest> replyRequestFromDraft(const db::Draft& d);

// The mailbox actions' send_compose hook (plain-text mail such as
// unsubscribe requests).
Error SendPlainCompose(SendService& sender, const mailbox::ComposeRequest& req);

}  // namespace kestiva::services::send
