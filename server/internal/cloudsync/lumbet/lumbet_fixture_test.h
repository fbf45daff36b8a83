// A stand-in for the engine's users in the phone work's tests: loaded
// users with the test's database and data key, and the hooks recorded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/cloudsync/lumbet/lumbet.h"

namespace kestiva::server::cloudsync::lumbet_fixture {

using namespace std::chrono_literals;

// Polls every 2 ms for up to 30 seconds, on the calling thread. The condition runs many times and
// must bear that. The last call after the deadline counts a condition that came true during the
// final sleep.
inline bool Eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// The engine's users: loaded ones with the test's database and key.
class FakeUsers : public LumbetUsers {
 public:
  std::mutex mu;  // guards everything below
  std::map<std::string, std::shared_ptr<db::Database>> dbs;
  std::map<std::string, std::string> keys;
  LumbetStore* records = nullptr;
  std::vector<std::string> live;
  std::vector<std::string> notified;
  std::vector<std::pair<std::string, std::vector<LumbetImportantMail>>> important;
  bool pushOn = false;

  // Knows only the ids in dbs and ignores the second argument, so nothing is loaded on demand.
  std::optional<LumbetUser> User(const std::string& id, bool) override {
    std::lock_guard lock(mu);
    auto it = dbs.find(id);
    if (it == dbs.end()) return std::nullopt;
    LumbetUser u;
    u.ID = id;
    u.DB = it->second;
    u.Records = records;
    // Looks the key up on each call, so a test can add or remove it after handing out the user.
    // Without a key, fn does not run and the result is false. It captures this, so the fixture
    // must outlive the users it gives out.
    u.WithDEK = [this, id](const std::function<void(std::string_view)>& fn) {
      std::string key;
      {
        std::lock_guard lock(mu);
        auto k = keys.find(id);
        if (k == keys.end()) return false;
        key = k->second;
      }
      // Runs on a copy of the key with the mutex released: fn may call back into this object, and
      // std::mutex cannot be locked twice by one thread.
      fn(key);
      return true;
    };
    u.Seeding = [] { return false; };
    return u;
  }
  std::vector<std::string> LiveUserIDs() override {
    std::lock_guard lock(mu);
    return live;
  }
  void OnActivity(const std::string&) override {}
  void OnLumbetSnapshot(const std::string& id) override {
    std::lock_guard lock(mu);
    notified.push_back(id);
  }
  void OnImportantMail(const std::string& id, const std::string& source,
                       const std::vector<LumbetImportantMail>& mails) override {
    std::lock_guard lock(mu);
    // Keeps the source and the mails but not the user, so reports of two users cannot be told
    // apart here.
    important.emplace_back(source, mails);
    (void)id;
  }
  bool ImportantMailWired() override { return pushOn; }
  size_t Notified() {
    std::lock_guard lock(mu);
    return notified.size();
  }
};

}  // namespace kestiva::server::cloudsync::lumbet_fixture
