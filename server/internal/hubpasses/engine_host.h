// The users' background passes on the hub's mail engine: one UserPasses per
// user sync state, started when an account of the user starts, kicked after
// sync passes and arrivals, ending with the user's sync (its life context).
// The host over the engine's userSync publishes through the hub's record
// store, which the hub program hands in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/metasync/metasync.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/hubpasses/loops.h"

namespace kestiva::server::hubpasses {

// The slice of the hub's record store that publishing needs.
struct RecordStore {
  // The stored clock of a record, or nullopt when there is none.
  std::function<Result<std::optional<std::string>>(const std::string& user_id, const std::string& ns,
                                                   const std::string& key)>
      stamp;
  std::function<Error(const std::string& user_id, const metasync::SyncRecord& record)> put;
};

class Passes;

// Installs the passes on the engine (before it starts accounts); the
// returned registry lives as long as the engine's hook holds it.
std::shared_ptr<Passes> Install(cloudsync::Engine& engine, RecordStore records,
                                std::function<void(UserPasses&)> configure = nullptr);

class Passes {
 public:
  // The user's running passes, or null.
  std::shared_ptr<UserPasses> user(const std::string& user_id);
  // The group's tab rules changed: see UserPasses::RequestRetag.
  void RequestRetag(const std::string& user_id, int64_t group_id);

 private:
  friend std::shared_ptr<Passes> Install(cloudsync::Engine&, RecordStore, std::function<void(UserPasses&)>);
  void onEvent(const std::shared_ptr<cloudsync::userSync>& us, cloudsync::Engine::PassEvent ev);

  cloudsync::Engine* engine_ = nullptr;
  RecordStore records_;
  std::function<void(UserPasses&)> configure_;
  struct entry {
    std::weak_ptr<cloudsync::userSync> us;
    std::shared_ptr<UserPasses> passes;
  };
  std::mutex mu_;  // guards users_
  std::map<std::string, entry> users_;
};

// The group's id on the devices from their "cloud_account" records: the
// "group_uuid" of the first readable, live one whose address (or, when it
// has none, key) is one of the group's accounts.
std::string DeviceGroupUUID(const std::vector<metasync::SyncRecord>& cloud_accounts,
                            const std::vector<uint8_t>& dek, const std::set<std::string>& group_addresses);
// Seals the payload under the user's data key and stores the record with
// a clock later than the stored one's and than `after` (a clock text, or
// empty); the clock it was stored with.
Result<std::string> PutHubRecord(const RecordStore& records, const std::string& user_id,
                                 const std::vector<uint8_t>& dek, const std::string& ns, const std::string& key,
                                 bool deleted, const std::string& payload, TimePoint at, const std::string& after = "");
// The clock of a hub-written record: later than `at` and than the stored one.
std::string HubRecordClock(TimePoint at, const std::optional<std::string>& stored);

}  // namespace kestiva::server::hubpasses
