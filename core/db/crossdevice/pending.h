// Where pulled records wait when they cannot be applied yet:
//   - pending_metadata: per-message records whose message is not stored
//     yet (one per message and kind), applied by the engine's drain once
//     the message arrives;
//   - pending_config: records whose account or group is not here yet, or
//     whose kind this build does not know (one per namespace and key);
//   - pending_retry: records whose application failed, or whose payload
//     did not open with this device's key, tried again up to a limit.
//
// A newer waiting record is never replaced by an older one: every put is
// given the engine's clock order and replaces a row only with a later
// clock (the same clock only refreshes the row's time).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// True when clock `incoming` is later than `stored`.
using ClockLater = std::function<bool(std::string_view incoming, std::string_view stored)>;

// ---- pending_metadata.

// Buffers one record (account lower-cased as in its key) and raises the
// drain's buffering counter, also when the write failed.
Error PutPendingMetadata(Database& db, const std::string& account, const std::string& message_id,
                         const std::string& ns, const std::string& payload, const std::string& hlc, bool deleted,
                         const ClockLater& later);
// Every buffered record of exactly that account and Message-ID, removed
// from the buffer; a read error removes nothing.
Result<std::vector<MetasyncRecord>> TakePendingMetadata(Database& db, const std::string& account,
                                                        const std::string& message_id);
Result<bool> PendingMetadataEmpty(Database& db);
// The marks of pendingDrainMarks except pendingGen, in one statement.
Result<pendingDrainMarks> ReadPendingDrainCounts(Database& db);

// A buffered record whose message is stored now.
struct ReadyPending {
  std::string acct, mid, ns, payload, hlc, emailID;
  bool deleted = false;
};
// Each buffered record once, with the local message it applies to (exact
// Message-ID before an alias, a message with a body first, then the lowest
// id), oldest buffering first.
Result<std::vector<ReadyPending>> ListReadyPendingMetadata(Database& db);
Error DeletePendingMetadata(Database& db, const std::string& account, const std::string& message_id,
                            const std::string& ns);
// Raises the record's failed applications by one; the new count (0 when
// the row is gone).
Result<int64_t> BumpPendingMetadataAttempts(Database& db, const std::string& account, const std::string& message_id,
                                            const std::string& ns);
// The two above inside the caller's transaction (the drain's batches).
Error DeletePendingMetadataTx(Tx& tx, const std::string& account, const std::string& message_id,
                              const std::string& ns);
Result<int64_t> BumpPendingMetadataAttemptsTx(Tx& tx, const std::string& account, const std::string& message_id,
                                              const std::string& ns);
// Drops read, flag and folder records older than 30 days whose account is
// here and whose message never came; other kinds never expire.
Result<int64_t> ExpireUnmatchedPendingMetadata(Database& db, const Context& ctx, TimePoint now);

// ---- pending_config (held) and pending_retry (parked).

Error PutPendingConfig(Database& db, const std::string& ns, const std::string& key, const std::string& payload,
                       const std::string& hlc, bool deleted, const ClockLater& later);
// At most `limit` held records, oldest first, leaving out `skip_namespaces`
// (kinds this build keeps for a newer one).
Result<std::vector<MetasyncRecord>> ListPendingConfig(Database& db, int limit,
                                                      const std::set<std::string>& skip_namespaces = {});
Error DeletePendingConfig(Database& db, const std::string& ns, const std::string& key);

struct PendingRetry {
  std::string Namespace, LogicalKey, Payload, HLC;
  bool Deleted = false;
  bool Sealed = false;  // Payload is the sealed text as pulled
  int64_t Attempts = 0;
};
// Attempts start at 0 and are kept when the same clock is parked again.
Error PutPendingRetry(Database& db, const PendingRetry& r, const ClockLater& later);
// At most `limit` parked records, oldest first.
Result<std::vector<PendingRetry>> ListPendingRetry(Database& db, int limit);
Result<int64_t> BumpPendingRetry(Database& db, const std::string& ns, const std::string& key);
Error DeletePendingRetry(Database& db, const std::string& ns, const std::string& key);

// Whether the record with exactly this clock waits in pending_config, or
// (for a key "account|Message-ID") in pending_metadata.
bool RecordWaitsInBuffer(Database& db, const std::string& ns, const std::string& key, const std::string& hlc);

// Empties the three waiting tables (the device left its hub).
Error ClearPendingRecords(Database& db);

}  // namespace kestiva::db
