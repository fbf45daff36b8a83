/*
 * Ties the mail engine's per-user sync state to background pass loops and gives those loops what
 * they need from it. Install puts two hooks on the engine that share one registry. Account events
 * arrive through the first hook and create, start or kick a user's loops; retag requests arrive
 * through the second. The loops reach the sync state through a host that holds it weakly, so calls
 * can come back empty once the sync has ended. Records the loops publish are sealed under the
 * user's data key and stamped with a clock that moves past the stored one.
 */
#include "server/internal/hubpasses/engine_host.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/services/tagpass/tagpass.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::hubpasses {

namespace {

std::string lower(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The engine's userSync as the loops see it.
class engineHost : public UserPassHost {
 public:
  engineHost(cloudsync::Engine* engine, std::weak_ptr<cloudsync::userSync> us, std::string user, RecordStore records)
      : engine_(engine), us_(std::move(us)), user_(std::move(user)), records_(std::move(records)) {}

  std::string userID() override { return user_; }

  std::shared_ptr<db::Database> database() override {
    auto us = us_.lock();
    if (!us) return nullptr;
    std::lock_guard lk(us->mu);
    // A stopped sync gives null like a vanished one, so callers must check on each use. The flag
    // and the pointer are read under the same lock.
    return us->stopped ? nullptr : us->db;
  }

  bool seeding() override {
    auto us = us_.lock();
    return us && us->anySeeding();
  }

  void activity() override {
    if (engine_->OnActivity) engine_->OnActivity(user_);
  }

  void kickLumbetSnapshot() override {
    if (engine_->OnLumbetSnapshot) engine_->OnLumbetSnapshot(user_);
    engine_->kickLumbetSnapshot(user_);
  }

  std::vector<uint8_t> dataKey() override {
    auto us = us_.lock();
    return us ? us->dek() : std::vector<uint8_t>{};
  }

  std::string deviceGroupUUID(const std::vector<uint8_t>& dek, int64_t group_id) override {
    auto db = database();
    if (!db || !engine_->store()) return "";
    auto accounts = db::ListAccounts(*db);
    if (!accounts) return "";
    std::set<std::string> addresses;
    for (const auto& a : *accounts) {
      if (a.GroupID == group_id) addresses.insert(lower(a.Email));
    }
    // With no addresses no record could match, so the store is not read.
    if (addresses.empty()) return "";
    auto recs = engine_->store()->RecordsInNamespace(user_, "cloud_account");
    if (!recs) return "";
    return DeviceGroupUUID(*recs, dek, addresses);
  }

  Error putHubRecord(const std::vector<uint8_t>& dek, const std::string& ns, const std::string& key, bool deleted,
                     const std::string& payload, TimePoint at) override {
    auto put = PutHubRecord(records_, user_, dek, ns, key, deleted, payload, at);
    return put ? Error() : put.error();
  }

 private:
  cloudsync::Engine* engine_;
  // Weak, so the loops do not prolong the life of a sync state the engine has let go; methods that
  // need it lock it for one call.
  std::weak_ptr<cloudsync::userSync> us_;
  std::string user_;
  RecordStore records_;
};

}  // namespace

std::string DeviceGroupUUID(const std::vector<metasync::SyncRecord>& cloud_accounts, const std::vector<uint8_t>& dek,
                            const std::set<std::string>& group_addresses) {
  const std::string_view k(reinterpret_cast<const char*>(dek.data()), dek.size());
  for (const auto& r : cloud_accounts) {
    if (r.Deleted) continue;
    auto plain = metasync::OpenPayload(k, r);
    if (!plain) continue;
    // Exceptions are off: malformed JSON yields a discarded value, which the object check then
    // skips.
    auto j = nlohmann::json::parse(*plain, nullptr, false);
    if (!j.is_object()) continue;
    auto text = [&](const char* name) {
      auto it = j.find(name);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string address = lower(text("email"));
    if (address.empty()) address = lower(r.LogicalKey);
    const std::string uuid = text("group_uuid");
    // A matching record without a uuid does not end the search; a later one may carry it.
    if (!uuid.empty() && group_addresses.count(address)) return uuid;
  }
  return "";
}

Result<std::string> PutHubRecord(const RecordStore& records, const std::string& user_id,
                                 const std::vector<uint8_t>& dek, const std::string& ns, const std::string& key,
                                 bool deleted, const std::string& payload, TimePoint at, const std::string& after) {
  if (!records.put || !records.stamp) return Fail(Error::New("no record store"));
  auto stored = records.stamp(user_id, ns, key);
  if (!stored) return Fail(Wrap("put " + ns, stored.error()));
  std::optional<std::string> last = *stored;
  // An empty or malformed `after` is ignored; a valid one replaces the stored clock only when it
  // wins over it or nothing is stored.
  if (metasync::ParseHLC(after) && (!last || metasync::ClockWins(after, *last))) last = after;
  metasync::SyncRecord r;
  r.Namespace = ns;
  r.LogicalKey = key;
  r.Deleted = deleted;
  r.HLC = HubRecordClock(at, last);
  const std::string_view k(reinterpret_cast<const char*>(dek.data()), dek.size());
  // The record goes into sealing, so its namespace, key, deletion mark and clock are filled in
  // first. An empty payload is sealed as an empty JSON object.
  auto sealed = metasync::SealPayload(k, r, payload.empty() ? "{}" : payload);
  if (!sealed) return Fail(Wrap("put " + ns, sealed.error()));
  r.Payload = *sealed;
  if (Error err = records.put(user_id, r)) return Fail(Wrap("put " + ns, err));
  return r.HLC;
}

// With `at` at 1000 ms, a stored clock of 900 gives 1000 with counter 0, a stored 1000 with
// counter 0 gives counter 1, and a stored 1500 with counter 4 gives 1500 with counter 5. A stored
// text that does not parse counts as none.
std::string HubRecordClock(TimePoint at, const std::optional<std::string>& stored) {
  metasync::HLC h{unixMillis(at), 0, "hub"};
  if (stored) {
    if (auto prev = metasync::ParseHLC(*stored); prev) {
      if (prev->WallMillis > h.WallMillis) {
        h.WallMillis = prev->WallMillis;
      }
      if (prev->WallMillis == h.WallMillis) {
        if (prev->Counter == UINT32_MAX) {
          // The counter cannot grow further, so the time moves on one millisecond and the counter
          // stays 0.
          h.WallMillis++;
        } else {
          h.Counter = prev->Counter + 1;
        }
      }
    }
  }
  return h.String();
}

std::shared_ptr<Passes> Install(cloudsync::Engine& engine, RecordStore records,
                                std::function<void(UserPasses&)> configure) {
  auto p = std::make_shared<Passes>();
  // The registry keeps a plain pointer, so the engine must outlive its use. The fields are set
  // before the hooks, which may read them as soon as an event comes.
  p->engine_ = &engine;
  p->records_ = std::move(records);
  p->configure_ = std::move(configure);
  engine.OnUserPasses = [p](const std::shared_ptr<cloudsync::userSync>& us, cloudsync::Engine::PassEvent ev) {
    p->onEvent(us, ev);
  };
  engine.RequestRetag = [p](const std::string& user_id, int64_t group_id) { p->RequestRetag(user_id, group_id); };
  return p;
}

void Passes::onEvent(const std::shared_ptr<cloudsync::userSync>& us, cloudsync::Engine::PassEvent ev) {
  if (!us) return;
  std::shared_ptr<UserPasses> passes;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    entry& e = users_[us->userID];
    if (e.us.lock() != us || !e.passes) {
      // A user started again has a new sync state, and new loops.
      if (e.passes) e.passes->Stop();
      // Only an account start creates loops. Other events drop the entry, which may be the blank
      // one the lookup above just inserted.
      if (ev != cloudsync::Engine::PassEvent::kAccountStarted) {
        users_.erase(us->userID);
        return;
      }
      e.us = us;
      e.passes = std::make_shared<UserPasses>(std::make_shared<engineHost>(engine_, us, us->userID, records_));
      e.passes->clock = &engine_->clock();
      // Runs before the loops start and with mu_ held, so the callback must not call back into
      // this registry.
      if (configure_) configure_(*e.passes);
      fresh = true;
    }
    passes = e.passes;
  }
  if (ev == cloudsync::Engine::PassEvent::kMailChanged) {
    passes->Kick();
    return;
  }
  // A further account of the same user finds the loops already there; they are started once per
  // sync state.
  if (!fresh) return;
  Context life;
  {
    std::lock_guard lk(us->mu);
    if (us->stopped) return;
    life = us->life;
  }
  cloudsync::Engine* engine = engine_;
  passes->Start(life, [engine, passes](std::function<void()> fn) {
    // The task keeps the loops alive until it ends.
    engine->spawn([passes, fn = std::move(fn)] { fn(); });
  });
}

std::shared_ptr<UserPasses> Passes::user(const std::string& user_id) {
  std::lock_guard lk(mu_);
  auto it = users_.find(user_id);
  // The entry outlives its sync state until a later event replaces or erases it, so expiry is
  // checked here.
  if (it == users_.end() || it->second.us.expired()) return nullptr;
  return it->second.passes;
}

void Passes::RequestRetag(const std::string& user_id, int64_t group_id) {
  if (auto p = user(user_id)) return p->RequestRetag(group_id);
  // An account's replay runs before the user's passes start: the marks go
  // all the same, and the passes read the group again once they run.
  auto us = engine_ ? engine_->loadedUser(user_id) : nullptr;
  if (!us || !us->db || group_id <= 0) return;
  if (auto n = services::tagpass::RequestRetag(us->db.get(), group_id); !n) {
    Logf("cloudsync: user=%s re-tag group %lld: %s", user_id.c_str(), static_cast<long long>(group_id),
         n.error().Message().c_str());
  }
}

}  // namespace kestiva::server::hubpasses
