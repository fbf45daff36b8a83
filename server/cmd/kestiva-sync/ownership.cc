#include "server/cmd/kestiva-sync/ownership.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "core/base/log.h"
#include "core/base/random.h"
#include "server/internal/store/shared.h"

namespace kestiva::server::cli {

namespace {

// "<pid>-<random>": a restarted process with the same pid is another one.
std::string NewProcessID() { return std::to_string(::getpid()) + "-" + RandomHex(4); }

int64_t PidOf(const std::string& process) {
  return std::strtoll(process.substr(0, process.find('-')).c_str(), nullptr, 10);
}

TimePoint Now() { return RealClock().Now(); }

}  // namespace

EngineOwnership::EngineOwnership(store::Store* store) : store_(store), process_(NewProcessID()) {}

void EngineOwnership::SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

void EngineOwnership::SetAddress(const std::string& address) {
  std::lock_guard lk(mu_);
  address_ = address;
}

bool EngineOwnership::Owns(const std::string& user_id) {
  std::lock_guard lk(mu_);
  return owned_.contains(user_id);
}

EngineOwnership::Owner EngineOwnership::Route(const std::string& user_id) {
  bool may_take = true, releasing = false;
  {
    std::lock_guard lk(mu_);
    if (owned_.contains(user_id)) {
      last_used_[user_id] = Now();
      return {true, ""};
    }
    releasing = releasing_.contains(user_id);
    if (auto it = paused_.find(user_id); it != paused_.end()) {
      if (Now() < it->second) {
        may_take = false;
      } else {
        paused_.erase(it);
      }
    }
    if (auto it = cache_.find(user_id); it != cache_.end()) {
      if (Now() < it->second.until) return {false, it->second.address};
      cache_.erase(it);
    }
  }
  if (releasing) {
    unserved(user_id, "this process is handing it over to another one (its engine is stopping here)");
    return {};
  }
  store::SharedState* sh = store_->Shared();
  if (sh == nullptr) {
    adoptOnRequest(user_id);
    return {true, ""};
  }
  if (may_take) {
    auto got = sh->TryOwnUser(user_id);
    if (!got) {
      unserved(user_id, "this process could not take its lock: " + got.error().Message());
      return {};
    }
    if (*got) {
      adoptOnRequest(user_id);
      return {true, ""};
    }
  }
  auto row = store_->GetEngineOwner(user_id);
  if (!row) {
    unserved(user_id, "its owner could not be looked up: " + row.error().Message());
    return {};
  }
  // Our own row with the lock elsewhere: the new owner has not written its
  // own yet.
  if (!*row || (*row)->Process == process_ || (*row)->Address.empty()) {
    unserved(user_id, may_take ? "" : "this process gave it back moments ago so that another one takes it", sh);
    return {};
  }
  std::lock_guard lk(mu_);
  cache_[user_id] = Cached{(*row)->Address, Now() + kOwnerCacheFor};
  return {false, (*row)->Address};
}

void EngineOwnership::Unreachable(const std::string& user_id, const std::string& why) {
  {
    std::lock_guard lk(mu_);
    cache_.erase(user_id);
  }
  if (!why.empty()) unserved(user_id, why);
}

namespace {

std::string SecondsText(int64_t ms) { return std::to_string((ms + 500) / 1000) + " s"; }

// The words for who holds a user's lock, when this process could not take
// it and no process says it runs the user.
std::string HolderText(const store::SharedState::LockHolder& h) {
  if (h.pid == 0) return "nobody holds its lock now (it was let go a moment ago); the next request takes it";
  std::string who = "its lock is held by database session pid " + std::to_string(h.pid) + " (" +
                    (h.client.empty() ? "local socket" : "client " + h.client) +
                    (h.state.empty() ? "" : ", " + h.state + " for " + SecondsText(h.in_state_ms)) + ")";
  if (h.self) return who + ", this process's own lock session, whose record of the user is being rewritten";
  if (!h.leased) {
    return who + ", which holds no hub process's lease (not a lock session of a running hub process): end it with "
                 "SELECT pg_terminate_backend(" +
           std::to_string(h.pid) + ") if no hub process uses it";
  }
  if (h.lease_left_ms > 0) {
    return who + ", a hub process whose lease stands for " + SecondsText(h.lease_left_ms) +
           " more but which has not recorded where it listens yet";
  }
  return who + ", a hub process that has not renewed its lease for " + SecondsText(-h.lease_left_ms) +
         " past its end (cut off from the database, or gone): the next sweep of any process ends that session and "
         "takes the user";
}

}  // namespace

void EngineOwnership::unserved(const std::string& user_id, std::string why, store::SharedState* ask) {
  const TimePoint now = Now();
  {
    std::lock_guard lk(mu_);
    auto it = unserved_said_.find(user_id);
    if (it != unserved_said_.end() && now - it->second < kUnservedReportEvery) return;
    if (unserved_said_.size() >= 4096) {
      std::erase_if(unserved_said_, [&](const auto& e) { return now - e.second >= kUnservedReportEvery; });
    }
    unserved_said_[user_id] = now;
  }
  if (ask != nullptr) {
    auto holder = ask->UserLockHolder(user_id);
    const std::string held = holder ? HolderText(*holder) : "who holds its lock could not be asked: " + holder.error().Message();
    why = why.empty() ? held : why + "; " + held;
  }
  Logf("engine owners: user %s cannot be served now (its requests are answered 503 and retried): %s", user_id.c_str(),
       why.c_str());
}

std::vector<std::string> EngineOwnership::Peers() {
  {
    std::lock_guard lk(mu_);
    if (Now() < peers_until_) return peers_;
  }
  std::set<std::string> found;
  std::string self;
  {
    std::lock_guard lk(mu_);
    self = address_;
  }
  if (auto rows = store_->ListEngineOwners()) {
    for (const auto& r : *rows) {
      if (r.Process != process_ && !r.Address.empty() && r.Address != self) found.insert(r.Address);
    }
  } else {
    Logf("engine owners: list owners: %s", rows.error().Message().c_str());
  }
  std::lock_guard lk(mu_);
  peers_.assign(found.begin(), found.end());
  peers_until_ = Now() + kOwnerCacheFor;
  return peers_;
}

bool EngineOwnership::adopt(const std::string& user_id) {
  std::string address;
  {
    std::lock_guard lk(mu_);
    if (!owned_.insert(user_id).second) return false;
    cache_.erase(user_id);
    last_used_[user_id] = Now();
    to_start_.push_back(user_id);
    address = address_;
  }
  const store::EngineOwner row{user_id, process_, address, UnixMillis(Now())};
  if (Error e = store_->PutEngineOwner(row)) Logf("engine owners: record %s: %s", user_id.c_str(), e.Message().c_str());
  return true;
}

void EngineOwnership::adoptOnRequest(const std::string& user_id) {
  if (!adopt(user_id)) return;
  std::lock_guard lk(mu_);
  ++taken_on_request_;
}

size_t EngineOwnership::running() {
  std::lock_guard lk(mu_);
  return owned_.size();
}

void EngineOwnership::giveBack(const std::string& user_id) {
  {
    std::lock_guard lk(mu_);
    if (!owned_.erase(user_id)) return;
    last_used_.erase(user_id);
    releasing_.insert(user_id);
  }
  // Stopped here before the lock goes: the next owner never runs it beside
  // this one.
  if (hooks_.stop) hooks_.stop(user_id);
  if (store::SharedState* sh = store_->Shared()) {
    if (Error e = sh->ReleaseUser(user_id)) Logf("engine owners: release %s: %s", user_id.c_str(), e.Message().c_str());
  }
  if (Error e = store_->DropEngineOwner(user_id, process_)) {
    Logf("engine owners: drop %s: %s", user_id.c_str(), e.Message().c_str());
  }
  std::lock_guard lk(mu_);
  releasing_.erase(user_id);
  paused_[user_id] = Now() + kGiveBackPause;
}

void EngineOwnership::startQueued() {
  for (;;) {
    std::string user;
    {
      std::lock_guard lk(mu_);
      if (to_start_.empty()) return;
      user = std::move(to_start_.front());
      to_start_.pop_front();
      if (!owned_.contains(user)) continue;
    }
    if (hooks_.start) hooks_.start(user);
    // Its hold was lost while it started: the stop may have come first.
    if (!Owns(user) && hooks_.stop) hooks_.stop(user);
  }
}

void EngineOwnership::checkHold() {
  store::SharedState* sh = store_->Shared();
  if (sh == nullptr || sh->UserLocksHeld()) return;
  std::vector<std::string> lost;
  {
    std::lock_guard lk(mu_);
    lost.assign(owned_.begin(), owned_.end());
    owned_.clear();
    last_used_.clear();
    to_start_.clear();
    cache_.clear();
    // Taken on requests since the last sweep said so: lost with the rest.
    taken_on_request_ = 0;
  }
  if (lost.empty()) return;
  // Another process may take them once the hold lapses at the database too,
  // half a lease from now at the earliest: they stop here first.
  Logf("engine owners: the store session holding the user locks was lost, or its hold was not renewed in time; "
       "stopping %zu user(s) here",
       lost.size());
  for (const auto& u : lost) {
    if (hooks_.stop) hooks_.stop(u);
  }
  Logf("engine owners: stopped %zu user(s) here", lost.size());
  // Only once they are stopped may the next sweep run them here again.
  std::lock_guard lk(mu_);
  stopped_on_loss_.insert(lost.begin(), lost.end());
}

size_t EngineOwnership::reclaim(store::SharedState& sh, const std::set<std::string>& present) {
  std::vector<std::string> stopped;
  {
    std::lock_guard lk(mu_);
    stopped.assign(stopped_on_loss_.begin(), stopped_on_loss_.end());
  }
  size_t took = 0;
  for (const auto& u : stopped) {
    {
      std::lock_guard lk(mu_);
      if (!present.contains(u) || owned_.contains(u) || releasing_.contains(u)) {
        stopped_on_loss_.erase(u);
        continue;
      }
    }
    auto got = sh.TryOwnUser(u);
    if (!got) {
      Logf("engine owners: take %s: %s", u.c_str(), got.error().Message().c_str());
      return took;  // asked again next sweep
    }
    {
      std::lock_guard lk(mu_);
      stopped_on_loss_.erase(u);
    }
    if (*got && adopt(u)) ++took;
  }
  return took;
}

void EngineOwnership::Sweep() {
  store::SharedState* sh = store_->Shared();
  checkHold();
  // Only what ran here before the users were listed can be missing from
  // the list for being deleted: a user taken on a request since then may
  // be newer than the list.
  std::set<std::string> ran_before_listing;
  {
    std::lock_guard lk(mu_);
    ran_before_listing = owned_;
  }
  auto users = store_->AllUserIDs();
  if (!users) {
    Logf("engine owners: list users: %s", users.error().Message().c_str());
    return;
  }
  int64_t processes = 1;
  if (sh != nullptr) {
    auto n = sh->OwnerProcesses();
    if (!n) {
      Logf("engine owners: count processes: %s", n.error().Message().c_str());
      return;
    }
    processes = std::max<int64_t>(*n, 1);
  }
  auto rows = store_->ListEngineOwners();
  if (!rows) {
    Logf("engine owners: list owners: %s", rows.error().Message().c_str());
    return;
  }
  std::map<std::string, store::EngineOwner> by_user;
  for (auto& r : *rows) by_user[r.UserID] = std::move(r);
  const std::set<std::string> present(users->begin(), users->end());
  const size_t share = (users->size() + static_cast<size_t>(processes) - 1) / static_cast<size_t>(processes);

  std::vector<std::string> gone, rewrite;
  std::string address;
  {
    std::lock_guard lk(mu_);
    address = address_;
    for (const auto& u : owned_) {
      if (!present.contains(u)) {
        if (ran_before_listing.contains(u)) gone.push_back(u);
        continue;
      }
      auto it = by_user.find(u);
      if (it == by_user.end() || it->second.Process != process_ || it->second.Address != address) rewrite.push_back(u);
    }
  }
  for (const auto& u : gone) giveBack(u);  // deleted users
  for (const auto& u : rewrite) {
    if (Error e = store_->PutEngineOwner({u, process_, address, UnixMillis(Now())})) {
      Logf("engine owners: record %s: %s", u.c_str(), e.Message().c_str());
    }
  }

  // The users stopped on a reported loss whose locks this process holds
  // all the same run here again, whatever the share: a lock that outlived
  // the engine it guards would keep its user from every process. What is
  // over the share is handed over as usual.
  const size_t again = sh != nullptr ? reclaim(*sh, present) : 0;

  // Take the users no live process holds, up to this process's share (all
  // of them on a store of one process). How many run here is counted
  // afresh each time: the hold may be lost, and requests may take users,
  // while the sweep goes on.
  size_t took = 0;
  const TimePoint now = Now();
  for (const auto& u : *users) {
    if (sh != nullptr && running() >= share) break;
    {
      std::lock_guard lk(mu_);
      if (owned_.contains(u) || releasing_.contains(u)) continue;
      if (auto it = paused_.find(u); it != paused_.end() && now < it->second) continue;
    }
    if (sh != nullptr) {
      auto got = sh->TryOwnUser(u);
      if (!got) {
        Logf("engine owners: take %s: %s", u.c_str(), got.error().Message().c_str());
        break;
      }
      if (!*got) continue;
    }
    if (adopt(u)) ++took;
  }
  size_t on_request = 0, owned = 0;
  {
    std::lock_guard lk(mu_);
    on_request = std::exchange(taken_on_request_, 0);
    owned = owned_.size();
  }
  if (again + took + on_request > 0) {
    // The operator reads this beside the lines of a loss: where each user
    // came from, and what runs here now, counted after the takes.
    std::string from;
    auto part = [&](size_t n, const char* what) {
      if (n == 0) return;
      from += (from.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    part(again, "it had stopped when its hold on them was lost");
    part(took, "that no process ran");
    part(on_request, "on their devices' requests");
    Logf("engine owners: this process took %zu user(s): %s; it runs %zu", again + took + on_request, from.c_str(),
         owned);
  }

  // Over the share twice running (a process joined): hand one idle user
  // over per round, so that the others take them over one at a time.
  if (sh != nullptr && owned > share && processes > 1) {
    if (++over_share_sweeps_ >= 2) {
      std::string last;
      {
        std::lock_guard lk(mu_);
        for (auto it = owned_.rbegin(); it != owned_.rend() && last.empty(); ++it) {
          auto used = last_used_.find(*it);
          if (used == last_used_.end() || Now() - used->second >= kIdleBeforeHandOver) last = *it;
        }
      }
      if (!last.empty()) {
        Logf("engine owners: %lld process(es) share %zu user(s); handing %s over", static_cast<long long>(processes),
             users->size(), last.c_str());
        giveBack(last);
      }
    }
  } else {
    over_share_sweeps_ = 0;
  }
  startQueued();
}

void EngineOwnership::Run(const Context& ctx, Duration every) {
  // A sweep asks the store and may wait on it as long as a statement may
  // go unanswered (a database cut off answers nothing); the hold is
  // watched apart from it, so that the users of a hold that lapsed stop
  // here while the sweep still waits.
  std::thread sweeper([&] {
    TimePoint next = Now();
    while (!ctx.Done()) {
      if (Now() >= next) {
        Sweep();
        next = Now() + every;
      }
      startQueued();
      if (ctx.WaitFor(std::chrono::milliseconds(200))) return;
    }
  });
  while (!ctx.WaitFor(std::chrono::milliseconds(200))) checkHold();
  sweeper.join();
}

void EngineOwnership::Forget() {
  std::vector<std::string> owned;
  {
    std::lock_guard lk(mu_);
    owned.assign(owned_.begin(), owned_.end());
  }
  for (const auto& u : owned) Ignore(store_->DropEngineOwner(u, process_));
}

OrderedJson EngineOwnership::Status() {
  OrderedJson j;
  j["process"] = process_;
  std::string address;
  {
    std::lock_guard lk(mu_);
    j["users"] = static_cast<int64_t>(owned_.size());
    address = address_;
  }
  struct Proc {
    std::string address;
    int64_t users = 0;
  };
  std::map<std::string, Proc> procs;
  procs[process_];
  if (auto rows = store_->ListEngineOwners()) {
    for (const auto& r : *rows) {
      Proc& p = procs[r.Process];
      p.address = r.Address;
      ++p.users;
    }
  }
  j["engines"] = OrderedJson::array();
  for (const auto& [process, p] : procs) {
    OrderedJson e;
    e["process"] = process;
    e["pid"] = PidOf(process);
    e["address"] = process == process_ ? address : p.address;
    e["users"] = p.users;
    e["self"] = process == process_;
    j["engines"].push_back(std::move(e));
  }
  return j;
}

}  // namespace kestiva::server::cli
