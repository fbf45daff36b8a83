// The hosted store: every table of the control and content databases in
// one PostgreSQL database, the content tables keyed by user first, so that
// several hub processes can serve one address from the same data. The
// schema is versioned (kestiva_schema) and migrated under an advisory lock
// by whichever process starts first.
//
// A user's pushes serialise on that user's row of user_seq (SELECT ... FOR
// UPDATE inside the push transaction), so the feed's sequence order is its
// commit order and a pull never skips a write that commits late.
#pragma once

#include <memory>
#include <string>

#include "core/db/pg/pg.h"
#include "server/internal/store/pg/db_clock.h"
#include "server/internal/store/pg/shared.h"
#include "server/internal/store/sql_store.h"

namespace kestiva::server::store {

struct PgOptions {
  std::string conninfo;  // a libpq connection string or URI
  size_t pool_size = 8;
  // When set, Open waits for a server that cannot be reached yet, pausing
  // through this between attempts (db::pg::Pool::WaitUntilReached).
  db::pg::Pool::Pause wait_for_server = {};
  // How long this process's hold on its users outlives its last renewal
  // (PgShared): tests shorten it.
  std::chrono::milliseconds owner_lease = PgShared::kOwnerLease;
};

// Admissions, and the making of the Web Push pair, take an advisory lock,
// so two processes never decide on the same rows at once.
struct PgAccess {
  using Conn = db::pg::Conn;
  using Tx = db::pg::Tx;
  db::pg::Pool* pool;
  template <class F>
  auto With(F&& fn) {
    return pool->With(std::forward<F>(fn));
  }
  static Error Serialise(Tx& tx, SqlLock what);
  static constexpr const char* kForUpdate = " FOR UPDATE";
};

// The shared statements are made once, in pg_sql.cc.
extern template class SqlStore<PgAccess>;

class PgStore final : public SqlStore<PgAccess> {
 public:
  // Connects (waiting for the server when the options say so), migrates
  // the schema to this build's version and returns the store. `clock` is
  // the database's (DatabaseClock, read at once and kept read) when null:
  // every process on the database then stamps and judges by one clock.
  static Result<std::unique_ptr<PgStore>> Open(const PgOptions& opts, Clock* clock = nullptr);
  ~PgStore() override;
  Error Close() override;
  std::string_view Kind() const override { return "postgres"; }
  SharedState* Shared() override { return shared_.get(); }
  db::pg::Pool& pool() { return pool_; }
  const std::string& conninfo() const { return pool_.conninfo(); }
  // The schema version this build migrates to.
  static int SchemaVersion();


  Error DeleteUser(const std::string& user_id, const Erasure* by = nullptr, const Event* told = nullptr) override;
  Result<int64_t> FinishErasures() override;
  Result<PutResult> PutRecordsAccepted(const std::string& user_id, const std::vector<metasync::SyncRecord>& records) override;
  Result<PutResult> PushRecords(const std::string& user_id, const std::vector<metasync::SyncRecord>& records) override;
  Result<bool> PutRecordIfAbsent(const std::string& user_id, const metasync::SyncRecord& record) override;
  Result<std::optional<std::string>> RecordHLC(const std::string& user_id, const std::string& ns,
                                               const std::string& key) override;
  Result<RecordsPage> RecordsSincePage(const std::string& user_id, const std::string& since, int64_t limit) override;
  Result<std::vector<metasync::SyncRecord>> RecordsInNamespace(const std::string& user_id, const std::string& ns) override;
  Result<int64_t> RecordsHead(const std::string& user_id, const std::string& ns) override;
  Result<std::vector<std::string>> StandinAccounts(const std::string& user_id) override;
  Error PutStandinCredential(const std::string& user_id, const StandinCredential& c) override;
  Result<std::optional<StandinCredential>> GetStandinCredential(const std::string& user_id, const std::string& email) override;
  Result<bool> UpdateStandinCredentialGroup(const std::string& user_id, const std::string& email,
                                            const std::string& group_uuid, const std::string& group_name) override;
  Result<bool> UpdateStandinCredentialSMTP(const std::string& user_id, const std::string& email,
                                           const std::string& smtp_host, int smtp_port) override;
  Error DeleteStandinCredential(const std::string& user_id, const std::string& email) override;
  Error PutUserSecret(const std::string& user_id, const std::string& key, std::string_view sealed) override;
  Result<std::optional<std::string>> GetUserSecret(const std::string& user_id, const std::string& key) override;
  Error DeleteUserSecret(const std::string& user_id, const std::string& key) override;
  Error PutLumbetSnapshot(const std::string& user_id, std::string_view ciphertext, int64_t updated_at) override;
  Result<std::optional<int64_t>> GetLumbetSnapshotUpdatedAt(const std::string& user_id) override;
  Result<std::optional<LumbetSnapshot>> GetLumbetSnapshot(const std::string& user_id) override;
  Result<int64_t> EnqueueLumbetCommand(const std::string& user_id, std::string_view ciphertext) override;
  Result<std::vector<LumbetCommand>> DrainLumbetCommands(const std::string& user_id, int n) override;
  Error PutLumbetResult(const std::string& user_id, int64_t id, std::string_view ciphertext, int64_t created_at) override;
  Result<std::optional<std::string>> GetLumbetResult(const std::string& user_id, int64_t id) override;
  Result<LumbetLease> ClaimLumbetLease(const std::string& user_id, const std::string& device_id, int64_t ttl_ms,
                                       bool force) override;
  Result<std::optional<LumbetLease>> GetLumbetLease(const std::string& user_id) override;
  Error RecordTriageFailure(const std::string& user_id, const TriageFailure& f) override;
  Result<std::vector<TriageFailure>> TriageFailuresSince(const std::string& user_id, const std::string& account,
                                                         int64_t after, int64_t limit) override;
  Error PutBody(const std::string& user_id, const std::string& account, const std::string& message_id,
                const std::string& plain, const std::string& html) override;
  Result<std::optional<Body>> GetBody(const std::string& user_id, const std::string& account,
                                      const std::string& message_id) override;
 private:
  // Deletes an erased user's records and kept bodies a batch at a time,
  // then marks its erasure finished; false when another session is at it.
  // Deletes what is left of an erased user, a batch at a time, until
  // nothing is (true) or, with a budget, until it ran out (false); false
  // too when another session is at it.
  Result<bool> finishErasure(const std::string& user_id,
                             std::chrono::steady_clock::duration budget = std::chrono::steady_clock::duration::max());
  PgStore(const PgOptions& opts, std::unique_ptr<DatabaseClock> own_clock, Clock& clock);
  // With `publish`, the push's news to every process goes with its commit.
  Result<PutResult> putRecords(const std::string& user_id, const std::vector<metasync::SyncRecord>& records,
                               bool publish);
  db::pg::Pool pool_;
  std::unique_ptr<DatabaseClock> db_clock_;  // the store's clock, unless Open was given one
  std::unique_ptr<PgShared> shared_;
};

}  // namespace kestiva::server::store
