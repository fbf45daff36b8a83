// The cross-device engine's durable tables of clocks: the outbox of changes
// waiting to be pushed to the hub (one row per change; several rows may
// hold one namespace and key, the hub keeps the latest clock), and the
// applied clock of every record key (the clock last applied or written
// locally, the local half of last-writer-wins).
//
// The store compares no clocks: the engine decides with its clock order
// and only then writes. Times are Unix milliseconds of the handle's clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// One outbox row.
struct MetasyncRecord {
  std::string ID;
  std::string Namespace;
  std::string LogicalKey;
  std::string Payload;
  std::string HLC;
  bool Deleted = false;
  std::string OriginDevice;
  std::string State;  // "pending" or "failed"
  int64_t Attempts = 0;
};

// Inserts the change ("pending" when State is empty); an existing id keeps
// its row and takes the new payload, clock, deleted flag and state.
Error EnqueueOutbox(Database& db, const MetasyncRecord& r);
// The same inside the caller's transaction; `db` gives the time.
Error EnqueueOutboxTx(Tx& tx, Database& db, const MetasyncRecord& r);
// Rows in state "pending" or "failed", oldest first; limit <= 0 means 200.
Result<std::vector<MetasyncRecord>> ListOutboxPending(Database& db, int limit);
Result<int64_t> CountOutboxPending(Database& db);
// "failed" also counts one more attempt.
Error SetOutboxState(Database& db, const std::string& id, const std::string& state);
Error DeleteOutbox(Database& db, const std::string& id);
// Deletes the row only while it still carries `hlc`: a row rewritten while
// its push was in flight stays for the next push.
Error DeleteOutboxVersion(Database& db, const std::string& id, const std::string& hlc);
Error ClearOutbox(Database& db);
// The clocks of every outbox row of the key, in any state.
Result<std::vector<std::string>> OutboxClocks(Database& db, const std::string& ns, const std::string& key);

// "" and no error when nothing is stored.
Result<std::string> AppliedHLC(Database& db, const std::string& ns, const std::string& key);
// Replaces the stored clock without comparing.
Error RecordAppliedHLC(Database& db, const std::string& ns, const std::string& key, const std::string& hlc);
// The two above inside the caller's transaction.
Result<std::string> AppliedHLCTx(Tx& tx, const std::string& ns, const std::string& key);
Error RecordAppliedHLCTx(Tx& tx, const std::string& ns, const std::string& key, const std::string& hlc);

}  // namespace kestiva::db
