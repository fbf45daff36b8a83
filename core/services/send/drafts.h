// Drafts of the composer and their scheduled sends. A draft keeps one
// Message-ID from its first save; a scheduled send goes out under it, so a
// tick and an immediate send that race over one draft meet the
// duplicate-send guard instead of delivering twice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/messages/drafts_store.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/send/send.h"

namespace kestiva::services::send {

// The domain of the Message-IDs made for drafts.
inline constexpr const char* kDraftMessageIDDomain = "draft.kestiva.local";

// Starts background work under a scope and a name (the process's detached
// registry: services::GoDetached).
using BackgroundRunner =
    std::function<void(const std::string& scope, const std::string& name, std::function<void(const Context&)> fn)>;

class DraftService {
 public:
  // `sender` may be null (no sends from drafts, no server copies).
  DraftService(std::shared_ptr<db::Database> db, SendService* sender);

  // Where the server-copy work runs; unset: on the caller's thread. Set
  // once at wiring.
  void SetBackground(BackgroundRunner run) { run_ = std::move(run); }

  Error SaveDraft(const db::Draft& d);
  // Mirrors the draft into the provider's Drafts folder in the background;
  // a failure is logged, never returned.
  Error FlushDraftToServer(const std::string& id);
  Result<std::optional<db::Draft>> GetDraft(const std::string& id);
  // Removes the row, and the draft's server copy in the background.
  Error DeleteDraft(const std::string& id);
  // Removes the files of the drafts' folder that nothing refers to (see
  // send::SweepDraftFiles): once at start, before a composer can open.
  Result<int> SweepDraftFiles();
  // An RFC 3339 time, or empty to unschedule.
  Error ScheduleSend(const std::string& id, const std::string& send_at);
  Result<std::vector<db::Draft>> ListDrafts();
  Result<std::vector<db::Draft>> ListDraftsForGroup(int64_t group_id);
  Result<int64_t> CountDraftsForGroup(int64_t group_id);

  // The mailbox actions' send_draft hook: sends a due draft that the
  // caller has claimed, under the draft's own Message-ID.
  mailbox::DraftSendOutcome SendScheduledDraft(const mailbox::ScheduledDraft& draft);

 private:
  void runBackground(const std::string& scope, const std::string& name, std::function<void(const Context&)> fn);

  std::shared_ptr<db::Database> db_;
  SendService* sender_;
  BackgroundRunner run_;
};

// The picked files of a draft's attachments text ({"name", "path"}
// objects; entries without a path and text that does not parse give none).
std::vector<SendAttachmentRef> parseDraftAttachmentRefs(const std::string& text);

// Requests made from a stored draft; none when the draft cannot make a
// valid send. They carry the draft's Message-ID (see the file comment).
std::optional<SendComposeRequest> composeRequestFromDraft(const db::Draft& d);
std::optional<SendReplyRequest> replyRequestFromDraft(const db::Draft& d);

// The mailbox actions' send_compose hook (plain-text mail such as
// unsubscribe requests).
Error SendPlainCompose(SendService& sender, const mailbox::ComposeRequest& req);

}  // namespace kestiva::services::send
