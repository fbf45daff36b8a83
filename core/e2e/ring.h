// The hub's ring of short-lived X25519 epoch keys, to which requests are
// sealed instead of the long-term identity key.
//
// A new key is made once the newest is 24 hours old; every key is
// advertised with a not-after 48 hours after it was made and erased
// (overwritten, synced, removed) once it is 48 h 15 min old. Keys live in
// "<kid>.key" files of the ring's directory, sealed when a sealer is given;
// an empty directory keeps them in memory only. Unreadable or invalid files
// are logged and erased, never fatal.
//
// Processes that serve one address share one ring through a KeyTable
// instead: whichever of them finds a key due makes it, one at a time, and
// the others reload the table when they hear of the change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/e2e/config.h"

namespace kestiva::e2e {

// Where a ring that several processes share keeps its keys: the same rows
// for all of them, changed by one of them at a time.
class KeyTable {
 public:
  struct Row {
    uint32_t kid = 0;
    std::string key;      // the private key as the ring's sealer sealed it
    int64_t created = 0;  // Unix seconds
  };
  struct Change {
    std::vector<Row> put;
    std::vector<uint32_t> erase;
  };
  using Edit = std::function<Result<Change>(const std::vector<Row>&)>;
  virtual ~KeyTable() = default;
  virtual Result<std::vector<Row>> Rows() = 0;
  // Under a lock that every process of the table honours: reads the rows,
  // runs `edit` on them and applies the change it returns, all of it or
  // nothing (an edit's error changes nothing). The other processes hear of
  // a change once it is in place.
  virtual Error Update(const Edit& edit) = 0;
};

class Ring {
 public:
  // Loads the directory's keys and runs Maintain once. A failure to create
  // or list the directory, or of that first maintenance, is returned.
  static Result<std::unique_ptr<Ring>> Open(const std::string& dir, Sealer* sealer, Clock* clock = nullptr);
  // A ring kept in `table` (which must outlive it), with one Maintain run.
  // A table that holds no key yet first takes in the key files of
  // `files_dir`, so devices keep sealing to the keys they fetched; once the
  // table holds keys, that directory's key files are erased.
  static Result<std::unique_ptr<Ring>> OpenShared(KeyTable* table, const std::string& files_dir, Sealer* sealer,
                                                  Clock* clock = nullptr);

  // Erases expired keys and makes a new key when due.
  Error Maintain();
  // Runs Maintain every `interval` on ctx's clock until ctx ends; logs
  // failures as "e2e: epoch key maintenance: %v".
  void Run(const Context& ctx, Duration interval);

  // For a process that shares the directory or table with others that
  // maintain it: takes the stored keys as they are now (new keys in,
  // erased keys out), making and erasing nothing. A key that does not read
  // is skipped, not erased: that is maintenance's business. On a listing
  // failure the held keys stay.
  Error Reload();

  // Every key held, newest first, with not-after = made + 48 h.
  std::vector<Key> Public() const;
  // The private key of the first key with this id.
  std::optional<Secret> Lookup(uint32_t kid) const;

 private:
  struct EpochKey {
    uint32_t kid = 0;
    Secret priv;
    std::string pub;
    TimePoint created;
  };
  Ring(std::string dir, Sealer* sealer, Clock* clock, KeyTable* table = nullptr)
      : dir_(std::move(dir)), sealer_(sealer), clock_(clock), table_(table) {}
  // The directory's keys, newest first; with `erase_bad`, files that do
  // not read are erased.
  Result<std::vector<EpochKey>> LoadKeys(bool erase_bad) const;
  // The table's rows as keys, newest first; rows that do not read are
  // logged and listed in `bad` when it is given, else skipped.
  std::vector<EpochKey> FromRows(const std::vector<KeyTable::Row>& rows, std::vector<uint32_t>* bad) const;
  Result<EpochKey> NewKey(uint32_t after, bool first, TimePoint now) const;
  Error MakeKeyLocked(TimePoint now);
  void EraseLocked(const EpochKey& k);
  Error MaintainShared(bool take_files);
  std::string PathOf(uint32_t kid) const;

  const std::string dir_;
  Sealer* const sealer_;
  Clock* const clock_;
  KeyTable* const table_;
  std::mutex shared_mu_;          // orders this process's table reads and writes, so an older read never lands last
  mutable std::shared_mutex mu_;  // guards keys_
  std::vector<EpochKey> keys_;    // newest first
};

}  // namespace kestiva::e2e
