// The "already stored" filter of one walk over a Gmail all-mail folder.
// Nearly every message there is stored already from another label; the
// filter drops those by UID before any fetch (where ids are unique across
// the mailbox) and by Message-ID after it (where they are per folder, as
// on IMAP), so the walk stores only mail the account does not hold.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/sqlite/database.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;

archiveDedup newArchiveDedup(db::Database& db, const ProviderPtr& provider, int64_t accountID, int64_t folderID,
                             const std::string& folderName) {
  archiveDedup d;
  d.db = &db;
  d.accountID = accountID;
  auto* g = dynamic_cast<mailprovider::globalIDProvider*>(provider.get());
  d.global = g && g->GlobalMessageIDs();
  auto uids = d.global ? db::AccountLocalUIDs(db, accountID) : db::FolderLocalUIDs(db, accountID, folderID);
  if (uids) {
    d.uids = std::move(*uids);
  } else {
    Logf("archive backfill %lld: local uids %s: %s", ll(accountID), Quote(folderName).c_str(),
         uids.error().Message().c_str());
  }
  return d;
}

std::vector<std::string> archiveDedup::unseenIDs(const std::vector<std::string>& ids) const {
  if (!uids) return ids;
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (!uids->count(folders::parseUIDFromProviderID(id))) out.push_back(id);
  }
  return out;
}

void archiveDedup::observe(const std::vector<std::string>& ids) {
  if (!uids) return;
  for (const auto& id : ids) {
    if (int64_t uid = folders::parseUIDFromProviderID(id); uid > 0) uids->insert(uid);
  }
}

Messages archiveDedup::dropAlreadyStored(Messages messages) const {
  std::vector<std::string> ids;
  for (const auto& m : messages) {
    if (!m.RFCMessageID.empty()) ids.push_back(m.RFCMessageID);
  }
  if (ids.empty()) return messages;
  auto held = db::ExistingRFCMessageIDs(*db, accountID, ids);
  if (!held) {
    Logf("archive backfill %lld: existing message-ids: %s", ll(accountID), held.error().Message().c_str());
    return messages;
  }
  if (held->empty()) return messages;
  Messages out;
  for (auto& m : messages) {
    if (m.RFCMessageID.empty() || !held->count(std::string(TrimSpace(m.RFCMessageID)))) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kestiva::services::sync::history
