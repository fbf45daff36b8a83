// Bundle rules: per account and sender, whether the sender's conversations
// in a tab collapse into one list row ("sender") or one row per subject
// ("sender_subject"). The list queries read the table directly; this is
// its write path and the look-ups of the services.
//
// Senders are stored trimmed and lower-cased and every operation takes
// them in any case and with surrounding blanks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct BundleRule {
  int64_t AccountID = 0;
  std::string SenderEmail;
  std::string Mode;       // "sender" or "sender_subject"
  std::string CreatedAt;  // "" when NULL
};

inline constexpr const char* kBundleModeSender = "sender";
inline constexpr const char* kBundleModeSenderSubject = "sender_subject";

// Writes the rule with created_at now, replacing the sender's rule of that
// account (so the time is renewed even when the mode is unchanged). An
// empty sender or an unknown mode writes nothing and fails.
Error UpsertBundleRule(Database& db, int64_t account_id, const std::string& sender, const std::string& mode);
// No rule is no error.
Error RemoveBundleRule(Database& db, int64_t account_id, const std::string& sender);
// The rules of those accounts (every account for an empty list), in no
// defined order.
Result<std::vector<BundleRule>> ListBundleRules(Database& db, const std::vector<int64_t>& account_ids);
// "" for account 0, a blank sender or no rule.
Result<std::string> BundleRuleMode(Database& db, int64_t account_id, const std::string& sender);
// A rule of any account of the group; any one when several have one.
Result<std::string> BundleRuleModeInGroup(Database& db, int64_t group_id, const std::string& sender);
// Whether those accounts (any account for an empty list) have a rule.
Result<bool> HasBundleRules(Database& db, const std::vector<int64_t>& account_ids);

}  // namespace kestiva::db
