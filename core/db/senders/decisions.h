// Per-sender decisions of an account ("vip", "allow", "block", "feed"), the
// strict main-tab allow-list, with the three ways of writing that give
// them their precedence:
//  - the replacing write (the user, another device, an approved learning)
//    always wins and replaces decision, source and time;
//  - the insert when absent (seeded feed list, automatic blocks) never
//    changes an existing row;
//  - the promotion (Sent-folder evidence) inserts "allow", and lifts an
//    existing row to "allow" only out of the seeded feed list.
// The subject-threading switch of the row belongs to the message store and
// survives every write here.
//
// Senders are normalised (trimmed, lower-cased) on every write and lookup.
// Reads that find nothing give an empty result and no error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/base/sync.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

using SenderSet = std::unordered_set<std::string>;

struct SenderPreference {
  int64_t AccountID = 0;
  std::string SenderEmail;
  std::string Decision;
  std::string Source;
  std::string DecidedAt;
};

struct VIPSenderInfo {
  std::string SenderEmail;
  std::string DisplayName;
  int64_t EmailCount = 0;
};

struct AutoVIPSenderInfo {
  std::string SenderEmail;
  std::string DisplayName;
  int64_t EmailCount = 0;
  bool Important = false;
};

struct RecentEmailRef {
  std::string ID;
  int64_t AccountID = 0;
};

// One sender's decision in one database is changed by one writer at a time:
// a decision made here (its row and its record's clock) and one taken from
// another device (weighed against the decision held) each run whole, so
// that neither is weighed against the other half made.
KeyedMutex::Held SenderDecisionTurn(Database& db, int64_t account_id, const std::string& sender);

// Point-read pool. No row gives nullopt and no error.
Result<std::optional<SenderPreference>> GetSenderPreference(Database& db, int64_t account_id,
                                                            const std::string& sender);
// The replacing write. Fails with "sender_preferences: empty sender_email"
// or "sender_preferences: invalid decision %q" (decision compared exactly).
Error UpsertSenderPreference(Database& db, int64_t account_id, const std::string& sender, const std::string& decision,
                             const std::string& source);
// Inserts unless the account already has any row for the sender.
Error UpsertSenderPreferenceIfAbsent(Database& db, int64_t account_id, const std::string& sender,
                                     const std::string& decision, const std::string& source);
// Inserts "allow", or lifts an "auto_received" row that is not already
// "allow"/"vip"; true when a row was written.
Result<bool> PromoteSenderPreferenceToAllow(Database& db, int64_t account_id, const std::string& sender,
                                            const std::string& source);
Error DeleteSenderPreference(Database& db, int64_t account_id, const std::string& sender);

// Messages an allow-list growth moves back to the main tab: live, in a
// routable folder, filed in a tab other than "imbox"/"vip", with no manual
// tab choice; newest first per chunk of 300 senders, at most `limit`. A
// failure keeps the ids found before it beside the error.
struct PartialIDs {
  std::vector<std::string> ids;
  Error err;
};
PartialIDs ListRefilableEmailIDsBySenders(Database& db, int64_t account_id, const std::vector<std::string>& senders,
                                          int64_t limit);

// True when the name is only repetitions of "null"/"undefined" once all
// but ASCII letters are dropped.
bool IsJunkPersonName(std::string_view name);

Result<SenderSet> ListAllowedSenders(Database& db, int64_t account_id);  // "allow" or "vip"
Result<SenderSet> ListBlockedSenders(Database& db, int64_t account_id);
Result<SenderSet> ListVIPSenders(Database& db, int64_t account_id);
Result<SenderSet> ListAllowedSendersForGroup(Database& db, int64_t group_id);
Result<SenderSet> ListVIPSendersForGroup(Database& db, int64_t group_id);
Result<std::unordered_map<std::string, std::string>> ListSenderDecisions(Database& db, int64_t account_id);
// Ordered by display name (case-insensitive), then address.
Result<std::vector<VIPSenderInfo>> ListVIPSenderDetails(Database& db, int64_t account_id);
Result<std::vector<AutoVIPSenderInfo>> ListAutoVIPSenders(Database& db, int64_t account_id);

// `since` is RFC 3339 text compared as text; newest first.
Result<std::vector<std::string>> ListRecentEmailIDsBySender(Database& db, int64_t account_id, const std::string& sender,
                                                            const std::string& since);
Result<std::vector<std::string>> ListRecentEmailIDs(Database& db, int64_t account_id, const std::string& since);
Result<std::vector<RecentEmailRef>> ListRecentEmailRefsForGroup(Database& db, int64_t group_id,
                                                                const std::string& since);
Result<std::vector<std::string>> ListEmailIDsBySender(Database& db, int64_t account_id, const std::string& sender);
// Exact stored sender text; deleted messages count.
Result<bool> HasEmailFromSender(Database& db, int64_t account_id, const std::string& sender);
// Whether a live message of the sender (normalised) lies in a folder of
// type "blocked", or is on its way there (a move into it still queued,
// its row held where the server has the message until the move lands).
Result<bool> HasBlockedEmailFromSender(Database& db, int64_t account_id, const std::string& sender);

}  // namespace kestiva::db
