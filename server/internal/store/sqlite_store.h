// The embedded store: SQLite files in a data directory (or in-memory
// databases for tests). Only the store's own files see this class; every
// other component holds a Store.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "server/internal/store/sql_store.h"

namespace kestiva::server::store {

// The control database's one connection runs one transaction at a time,
// so nothing else needs holding off.
struct SqliteAccess {
  using Conn = db::Conn;
  using Tx = db::Tx;
  // Borrowed, not owned: this struct neither makes nor deletes the Backend, which must outlive
  // each use of the handle.
  Backend* be;
  template <class F>
  auto With(F&& fn) {
    // DB::With holds the control database's mutex while fn runs. That mutex is not recursive, so
    // an fn that calls With on the control database again would block on itself. After the
    // database is closed fn is skipped, and its return type decides the answer: an Error or a
    // Result carries ErrDatabaseClosed, while a plain bool comes back false.
    return be->Control().With(std::forward<F>(fn));
  }
  // Takes no lock and reports success whichever SqlLock is asked for. The exclusion comes from
  // With, whose mutex stays held until fn returns, so a transaction must begin and end inside one
  // With call.
  static Error Serialise(Tx&, SqlLock) { return {}; }
  // SQLite's SELECT has no FOR UPDATE clause, so rows cannot be locked from within a statement;
  // the connection's mutex does that work.
  static constexpr const char* kForUpdate = "";
};

// The shared statements are made once, in sqlite_sql.cc.
extern template class SqlStore<SqliteAccess>;

// The embedded store: one control database and one content database per
// user, each a SQLite file (or a shared in-memory database).
class SqliteStore final : public SqlStore<SqliteAccess> {
 public:
  // The constructor is private, so code outside the class gets a store only through here, and a
  // failed opening can come back as an error.
  static Result<std::unique_ptr<SqliteStore>> Open(const std::string& dir, Clock* clock = nullptr);
  ~SqliteStore() override;
  Error Close() override;
  std::string_view Kind() const override { return "sqlite"; }

  Error DeleteUser(const std::string& user_id, const Erasure* by = nullptr, const Event* told = nullptr) override;
  Result<PutResult> PutRecordsAccepted(const std::string& user_id, const std::vector<metasync::SyncRecord>& records) override;
  Result<bool> PutRecordIfAbsent(const std::string& user_id, const metasync::SyncRecord& record) override;
  Result<std::optional<std::string>> RecordHLC(const std::string& user_id, const std::string& ns,
                                               const std::string& key) override;
  Result<RecordsPage> RecordsSincePage(const std::string& user_id, const std::string& since, int64_t limit) override;
  Result<std::vector<metasync::SyncRecord>> RecordsInNamespace(const std::string& user_id, const std::string& ns) override;
  Result<int64_t> RecordsHead(const std::string& user_id, const std::string& ns) override;
  Result<std::vector<std::string>> StandinAccounts(const std::string& user_id) override;
  // The standin credential and user secret writers each run a single statement per call, which
  // SQLite applies whole or not at all, so they need no explicit transaction.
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
 protected:
  // Replaces the null that Store answers by default. The pointer is lent: be_ keeps ownership, so
  // it is good only while this store lives.
  Backend* sqliteBackend() override { return be_.get(); }

 private:
  // The base part is built before be_, so a base that needs the Backend must be given it from the
  // parameter before that is moved into the member. The clock is held by reference and must
  // outlive the store.
  SqliteStore(std::unique_ptr<Backend> be, Clock& clock);
  // The shared_ptr keeps the DB object alive for the whole call even if the user is erased
  // meanwhile; With then answers ErrDatabaseClosed instead of touching a freed connection. As
  // UserContent creates what is missing, even a read can make a user's database.
  Result<std::shared_ptr<DB>> Content(const std::string& user_id) { return be_->UserContent(user_id); }
  Result<std::shared_ptr<DB>> ensureLumbet(const std::string& user_id);
  std::mutex lumbet_mu_;  // guards lumbet_ids_ok_
  // Kept in memory only, so it starts empty with each store object.
  std::set<std::string> lumbet_ids_ok_;
  // The last member, so it is destroyed first, and before the base part. The base destructor must
  // therefore not follow a Backend pointer it still holds.
  std::unique_ptr<Backend> be_;
};


}  // namespace kestiva::server::store
