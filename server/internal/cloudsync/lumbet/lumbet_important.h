// Which new mail is worth waking the phone for: one-time security codes,
// VIP mail, what the glance puts first, and what an AI watch caught. The
// candidates go to the engine's important-mail hook (the push sender),
// which decides whether and when each is announced; with Web Push off
// nothing here runs at all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/sqlite/database.h"
#include "core/wire/lumbet.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"

namespace kestiva::server::cloudsync {

inline constexpr Duration kSecurityMaxAge = std::chrono::minutes(30);
inline constexpr Duration kImportantMaxAge = std::chrono::hours(24);
inline constexpr int kSecurityScan = 50;

// The columns a candidate is judged by.
struct importantRow {
  std::string threadID, splitInbox, listUnsub, precedence, senderEmail, senderName, subject, messageID, timestamp;
  int64_t accountID = 0;
  bool isRead = false, isDeleted = false;
};
std::optional<importantRow> lookupImportantRow(db::Database& db, const std::string& email_id);
// List mail, bulk precedence, the feed tab, or a sender with a bundle rule.
bool isBulk(db::Database& db, const importantRow& row);

// The own addresses of each account, read once per report.
using IdentityCache = std::map<int64_t, db::SelfIdentity>;

class lumbetTasks;

class ImportantChoice {
 public:
  ImportantChoice(Lumbet& lumbet, lumbetTasks& tasks) : lumbet_(lumbet), tasks_(tasks) {}

  // After a build: the glance's candidates as "glance", the security codes
  // as "security" (a code is never also in "glance"); both lists are handed
  // over, empty or not.
  void reportGlanceImportant(const LumbetUser& user, const wire::LumbetSnapshot& snap);
  // After a watch sweep of a group: its caught mail as "watch:<group>".
  void reportWatchImportant(const LumbetUser& user, int64_t group_id, const std::vector<std::string>& email_ids);
  // Hands one list to the hook on a task of its own.
  void reportImportant(const std::string& user_id, const std::string& source,
                       std::vector<LumbetImportantMail> mails);

  std::optional<LumbetImportantMail> candidateFor(db::Database& db, const std::string& kind,
                                                  const std::string& email_id, TimePoint now, IdentityCache& ids);
  std::vector<LumbetImportantMail> glanceCandidates(db::Database& db, TimePoint now,
                                                    const wire::LumbetSnapshot& snap, IdentityCache& ids);
  std::vector<LumbetImportantMail> securityCandidates(db::Database& db, TimePoint now, IdentityCache& ids);

 private:
  Lumbet& lumbet_;
  lumbetTasks& tasks_;
};

}  // namespace kestiva::server::cloudsync
