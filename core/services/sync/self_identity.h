// The account's own addresses beyond its main one: the send-as and alias
// addresses the provider reports, and the addresses the user sends from,
// so mail from an alias counts as the user's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/db/accounts/self_identity.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::sync {

class SyncService;

// For an OAuth Gmail or Outlook account, asks a pooled background
// provider (30 s for the whole step) for the account's own addresses and
// stores them under the provider's source; then, for every account,
// relearns the "sent" source from the account's Sent mail. Failures are
// logged. The hub runs it per account it syncs.
void RefreshSelfIdentity(SyncService& svc, int64_t account_id);

// Relearns the "sent" source of every account of the database, at most
// once in 6 hours per database (the stamp is taken before the work, so
// concurrent callers skip).
void LearnSentAliasesAll(db::Database& db);

// Stores what the hub reports of an account's own addresses: the "gmail"
// and "graph" entries replace what is stored for those sources (an empty
// group clears its source); other sources are ignored. The account is
// found by address, ignoring case; none: nothing happens.
void ApplyHubSelfAliases(db::Database& db, const std::string& address, const std::vector<db::SelfAddress>& list);

}  // namespace kestiva::services::sync
