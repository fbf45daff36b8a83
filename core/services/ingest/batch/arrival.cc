// The two rules that act on mail the moment it is stored: mail from a
// blocked sender goes to the Blocked folder, and mail that should arrive
// read is queued as one bulk "seen" change for the provider. The local rows
// turn read only after the provider accepted the change (the drainer's
// work), so a rule never shows mail read that the server still has unread.
#include <unordered_set>

#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/operations/operations.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/sender_rules.h"
#include "core/db/tabs/tabs.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/ingest/batch/internal.h"

namespace kestiva::services::ingest {

bool skipsArrivalRules(const db::Folder& folder) {
  static const std::unordered_set<std::string> kSkipped = {"sent",    "spam",    "trash",   "drafts",
                                                           "archive", "blocked", "all_mail"};
  return folder.FolderType && kSkipped.count(*folder.FolderType) > 0;
}

namespace {

// Sent by the user to someone else: the sender is an own address and some
// recipient is not. A note to oneself is not an outgoing copy.
bool IsOwnOutgoingCopy(const db::SelfIdentity& self, const db::EmailDB& row) {
  if (!self.IsSelf(row.SenderEmail)) return false;
  for (const auto* list : {&row.ToAddrs, &row.CcAddrs}) {
    if (!*list) continue;
    auto addrs = ParseJSONTexts(**list);
    if (!addrs) continue;
    for (const auto& a : *addrs) {
      if (!TrimSpace(a).empty() && !self.IsSelf(a)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> arriveAsReadSelection(db::Database& db, int64_t account_id, int64_t group_id,
                                               const Rows& rows) {
  std::vector<std::string> out;
  if (rows.empty() || account_id == 0) return out;
  std::set<std::string> tabs;
  if (auto t = db::ListSplitInboxArriveRead(db, group_id)) {
    tabs = std::move(*t);
  } else {
    Logf("arrive-as-read[%lld]: list tabs: %s", ll(account_id), t.error().Message().c_str());
  }
  db::PatternSet muted = db::MutedSenderSet(db, account_id);  // a failed read mutes no one
  db::SelfIdentity self = db::AccountSelfIdentity(db, account_id);
  for (const auto& r : rows) {
    if (r.IsRead || r.ID.empty() || !r.SplitInboxID || r.SplitInboxID->empty()) continue;
    if (tabs.count(*r.SplitInboxID) || muted.set.count(NormSender(r.SenderEmail)) || IsOwnOutgoingCopy(self, r)) {
      out.push_back(r.ID);
    }
  }
  return out;
}

void EnqueueArriveAsRead(const ArriveAsReadQueue& q, int64_t account_id, const std::vector<std::string>& email_ids) {
  if (!q.db || account_id == 0 || email_ids.empty()) return;
  if (!q.server_primary) {
    // A cloud-mode account's mail is the hub's to change.
    auto acc = db::GetAccount(*q.db, account_id);
    if (acc && acc->CloudMode) return;
  }
  auto merged = db::MergeBulkFlagOperation(*q.db, account_id, "seen", true, email_ids, kArriveAsReadGather,
                                           kArriveAsReadBulkLimit);
  if (!merged) {
    Logf("arrive-as-read[%lld]: enqueue %zu intent(s): %s", ll(account_id), email_ids.size(),
         merged.error().Message().c_str());
    return;
  }
  if (merged->Count > 0 && merged->Ready && q.wake_drainer) q.wake_drainer();
}

std::function<void(int64_t, const std::vector<std::string>&)> MakeArriveAsReadEnqueuer(ArriveAsReadQueue q) {
  return [q = std::move(q)](int64_t account_id, const std::vector<std::string>& ids) {
    EnqueueArriveAsRead(q, account_id, ids);
  };
}

void IngestService::enforceBlockedArrivalsFor(int64_t account_id, const Rows& rows, const db::Folder& folder) {
  if (!opts_.hooks.enforce_blocked_sender || rows.empty() || skipsArrivalRules(folder)) return;
  auto blocked = db::ListBlockedSenders(*opts_.db, account_id);
  if (!blocked) {
    Logf("sync[%lld]: list blocked senders: %s", ll(account_id), blocked.error().Message().c_str());
    return;
  }
  if (blocked->empty()) return;
  std::unordered_set<std::string> handled;
  for (const auto& r : rows) {
    std::string sender = NormSender(r.SenderEmail);
    if (sender.empty() || !blocked->count(sender) || !handled.insert(sender).second) continue;
    opts_.hooks.enforce_blocked_sender(account_id, sender);
  }
}

void IngestService::enforceArriveAsReadArrivals(const db::Account& account, const Rows& rows,
                                                const db::Folder& folder) {
  if (!opts_.hooks.arrive_as_read || skipsArrivalRules(folder)) return;
  std::vector<std::string> ids = arriveAsReadSelection(*opts_.db, account.ID, account.GroupID, rows);
  if (!ids.empty()) opts_.hooks.arrive_as_read(account.ID, ids);
}

}  // namespace kestiva::services::ingest
