// Moving a blocked sender's mail into the account's Blocked folder, and
// bringing what is still there back when the sender is unblocked.
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/operations/operations.h"
#include "core/db/senders/decisions.h"
#include "core/services/mailbox/internal.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/service.h"

namespace kestiva::services::mailbox {

namespace {
constexpr auto kRecentWindow = std::chrono::hours(24 * 30);
}  // namespace

void MailboxActions::MoveEmailsToBlocked(const std::vector<std::string>& ids, const std::string& clock) {
  if (ids.empty()) return;
  std::string batch = NewUUID();
  int moved = 0;
  for (const auto& id : ids) {
    auto e = db::GetEmail(DB(), id);
    if (!e) continue;
    if (auto f = db::GetFolderByID(DB(), e->FolderID); f && f->FolderType) {
      if (IsOneOf(*f->FolderType, {"sent", "spam", "trash", "drafts", "archive", "blocked", "snoozed", "starred",
                                   "all_mail", "important"}))
        continue;
    }
    ActionClock decision{clock};
    if (Error err = moveEmailToFolderTypeBatch(id, "blocked", false, batch, clock.empty() ? nullptr : &decision)) {
      Warnf("MoveEmailsToBlocked %s: %s", C(id), C(err));
      continue;
    }
    ++moved;
  }
  wakeDrainer();
  if (moved > 0) emitRefresh();
}

Result<std::vector<std::string>> MailboxActions::recentIDsBySender(int64_t account_id, const std::string& sender) {
  std::string cutoff = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now() - kRecentWindow));
  return db::ListRecentEmailIDsBySender(DB(), account_id, sender, cutoff);
}

void MailboxActions::BlockSenderMail(int64_t account_id, const std::string& sender) {
  BlockSenderMailAt(account_id, sender, "");
}

void MailboxActions::BlockSenderMailAt(int64_t account_id, const std::string& sender, const std::string& clock) {
  auto ids = db::ListEmailIDsBySender(DB(), account_id, sender);
  if (!ids) return Warnf("BlockSenderMail list %s: %s", C(sender), C(ids.error()));
  MoveEmailsToBlocked(*ids, clock);
}

void MailboxActions::BlockSenderMailRecent(int64_t account_id, const std::string& sender) {
  auto ids = recentIDsBySender(account_id, sender);
  if (!ids) return Warnf("BlockSenderMailRecent list %s: %s", C(sender), C(ids.error()));
  MoveEmailsToBlocked(*ids);
}

void MailboxActions::UnblockSenderMail(int64_t account_id, const std::string& sender) {
  auto ids = db::ListEmailIDsBySender(DB(), account_id, sender);
  if (!ids) return Warnf("UnblockSenderMail list %s: %s", C(sender), C(ids.error()));
  restoreBlockedIDs(*ids);
}

void MailboxActions::UnblockSenderMailRecent(int64_t account_id, const std::string& sender) {
  auto ids = recentIDsBySender(account_id, sender);
  if (!ids) return Warnf("UnblockSenderMailRecent list %s: %s", C(sender), C(ids.error()));
  restoreBlockedIDs(*ids);
}

void MailboxActions::restoreBlockedIDs(const std::vector<std::string>& ids) {
  int restored = 0;
  for (const auto& id : ids) {
    auto e = db::GetEmail(DB(), id);
    if (!e) continue;
    auto f = db::GetFolderByID(DB(), e->FolderID);
    if (!f) continue;
    Error err;
    if (f->FolderType.value_or("") == "blocked") {
      err = RestoreToInbox(id);
    } else {
      // A block's move that waits for the server (to make the Blocked
      // folder, or to answer at all) leaves the row where the server still
      // has the message; it is on its way into Blocked all the same, and
      // would land there after this unblock. The way back is queued behind
      // it (and takes its place while it has not started).
      auto bound = db::HasOpenMoveInto(DB(), id, "blocked");
      if (!bound || !*bound) continue;
      auto inbox = operations::resolveFolderByType(DB(), e->AccountID, "inbox");
      if (!inbox) continue;
      err = restoreInto(*e, *inbox, "inbox", "");
    }
    if (err) {
      Warnf("UnblockSenderMail restore %s: %s", C(id), C(err));
      continue;
    }
    ++restored;
  }
  if (restored > 0) emitRefresh();
}

void MailboxActions::ReconcileBlockedSenders(int64_t account_id) {
  auto senders = db::ListBlockedSenders(DB(), account_id);
  if (!senders) return Warnf("ReconcileBlockedSenders list %lld: %s", (long long)account_id, C(senders.error()));
  for (const auto& s : *senders) BlockSenderMail(account_id, s);
}

}  // namespace kestiva::services::mailbox
