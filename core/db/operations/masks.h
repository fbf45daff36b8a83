// Which messages have an open (pending or in-flight) operation, and of which
// sort, so that sync, ingest and the cloud mirror leave the local change
// alone until the provider has it: a server view that predates a move,
// delete or flag change must not undo it here.
//
// Read-only. The key queries run one statement per account and return sets
// for constant-time membership; the per-message query binds at most 800 ids
// per statement.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/db/operations/operations.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct OpKey {
  int64_t AccountID = 0;
  std::string ProviderMessageID;
};

// "<account>:<provider id>": the text callers test membership with.
std::string OutboundKey(int64_t account_id, const std::string& provider_message_id);

// The distinct non-empty provider ids of the account's open moves and
// deletes. Read pool; the Tx form runs inside the caller's transaction.
Result<std::unordered_set<std::string>> OpenOutboundProviderMsgIDs(Database& db, int64_t account_id);
Result<std::unordered_set<std::string>> openOutboundProviderMsgIDsTx(Tx& tx, int64_t account_id);

// The outbound keys of the pairs whose provider id has an open move or
// delete in their own account; one query per distinct account.
Result<std::unordered_set<std::string>> OpenOutboundKeys(Database& db, const std::vector<OpKey>& keys);
Result<std::unordered_set<std::string>> OpenOutboundKeysTx(Tx& tx, const std::vector<OpKey>& keys);

// The open operations of the given messages by message id; a message
// without any has no entry. A failure discards what earlier slices found.
Result<std::unordered_map<std::string, std::vector<Operation>>> OpenOpsForEmails(
    Database& db, const std::vector<std::string>& email_ids);

// A live copy of the account's message outside `folder_id`, and not in a
// Sent folder, whose own move or delete is still open and takes it
// somewhere other than `folder_id` (named `folder_name`, of kind
// `folder_type`): its id, "" when there is none. Such a copy's move has
// not reached the hub, or lost there to another device's change, so the
// hub's row in `folder_id` is not yet the answer to it; a move into
// `folder_id` is, and holds nothing back. Read pool.
Result<std::string> MovingCopyOutside(Database& db, int64_t account_id, const std::string& message_id,
                                      int64_t folder_id, const std::string& folder_type,
                                      const std::string& folder_name);

// A live copy of the account's message outside `folder_id`, not in a Sent
// or Drafts folder, that this device moved (its move settled, or is open
// and takes it into `folder_id`), that no other open move or delete takes
// elsewhere and that this device never copied keeping its source (the
// hub's row there is then the new copy): its id, "" when there is none. The hub's row in
// `folder_id` is the answer to such a copy's move: the hub applied it, or
// answered it as done while it kept another device's later change, and
// then sent its row where that change put it. Read pool.
Result<std::string> MovedCopyOutside(Database& db, int64_t account_id, const std::string& message_id,
                                     int64_t folder_id, const std::string& folder_type,
                                     const std::string& folder_name);

struct OpMask {
  bool MoveOrDelete = false;
  bool Seen = false;
  bool Flagged = false;
};
// The highest modification sequences the server gave this device's
// confirmed changes of a message's marks (0: none kept). A report of the
// message's marks with a lower one was made before that change.
struct MarkModSeqs {
  uint64_t Seen = 0;
  uint64_t Flagged = 0;
};
Result<MarkModSeqs> ConfirmedMarkModSeqs(Database& db, const std::string& email_id);

// The mask of a message's operations; rows that are not open count nothing,
// and a flag change whose payload does not parse masks nothing.
OpMask MaskForOps(const std::vector<Operation>& ops);

}  // namespace kestiva::db
