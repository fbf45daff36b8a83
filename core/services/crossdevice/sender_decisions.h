// Sender decisions from other devices: the decision stored or removed, the
// marks that asked the user to decide cleared, and the sender's recent mail
// re-sorted with its conversations. The desktop's dispatcher and the hub's
// replay share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::crossdevice {

// The decision a record kind carries ("sender_vip" -> "vip", ...); nullopt
// for another kind.
std::optional<std::string> senderDecisionFor(const std::string& ns);

// A sender has one decision however many kinds carry it: whether a live
// decision of kind `ns` for `key` stamped `hlc` is older than the decision
// the sender holds here under another kind, by the clock it was applied or
// made with on this device. Such a record changes nothing (the hub takes
// it as withdrawn).
bool SenderDecisionOutranked(db::Database& db, int64_t account_id, const std::string& sender, const std::string& ns,
                             const std::string& key, const std::string& hlc);

// Stores (present) or removes the decision; a removal only takes away the
// decision it names, so an old decision's tombstone arriving after a newer
// decision leaves the newer one. The number of messages that changed tab.
Result<int64_t> ApplySyncedSenderDecision(db::Database* db, int64_t account_id, const std::string& sender,
                                          const std::string& decision, bool present);

// ApplySyncedSenderDecision of a decision pulled from another device, as
// kind `ns` for `key` stamped `hlc`: weighed (SenderDecisionOutranked) and
// stored in the sender's turn (db::SenderDecisionTurn), so that a decision
// being made here is not weighed half made. nullopt when it was outranked.
Result<std::optional<int64_t>> ApplyPulledSenderDecision(db::Database& db, int64_t account_id,
                                                         const std::string& sender, const std::string& ns,
                                                         const std::string& key, const std::string& hlc,
                                                         const std::string& decision, bool present);

// The decision's part of ApplySyncedSenderDecision without re-sorting any
// mail: true when the stored decisions changed (a tombstone of a decision
// the sender no longer holds changes nothing).
Result<bool> StoreSyncedSenderDecision(db::Database* db, int64_t account_id, const std::string& sender,
                                       const std::string& decision, bool present);

// Re-sorts the sender's mail of the last 30 days and the conversations it
// belongs to; the number of messages that changed tab.
Result<int64_t> recategorizeRecentSenderEmails(db::Database& db, int64_t account_id, const std::string& sender);
// The same for several senders at once, under one read of the tab rules
// and decisions (senders lower-cased and trimmed).
Result<int64_t> recategorizeRecentSendersEmails(db::Database& db, int64_t account_id,
                                                const std::vector<std::string>& senders);

}  // namespace kestiva::services::crossdevice
