// The in-memory state of joining by mailbox: requests the relay forwarded
// and this hub accepted, the notices counted against each address, and the
// devices that joined. Everything here is lost when the hub restarts; the
// held records (which may still hold the relay's slot) are in the store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/sync.h"
#include "server/internal/api/server.h"

namespace kestiva::server::api {

struct JoinPending {
  // Set before the request enters the book and never changed.
  std::string RequestID;
  std::string UserID;
  std::string Account;
  std::string DeviceName;
  std::string DevicePub;  // 32 bytes
  std::string Nonce;      // 16 bytes
  std::string IPTag;
  std::string Key;  // K, 32 bytes
  std::string SAS;
  TimePoint Created{};
  TimePoint Expires{};
  // Changed only under the book's lock.
  bool done = false;
  bool released = false;
  bool placing = false;
  std::string Code;
  int codeTries = 0;
  std::vector<std::string> binds;
  bool superseded = false;
};

struct JoinNoticeMark {
  TimePoint at{};
  std::string tag;
  std::string rid;
  bool superseded = false;
};

struct JoinedNotice {
  std::string RequestID;
  std::string DeviceID;
  std::string DeviceName;
  std::string Account;
  TimePoint At{};
  int64_t JoinedAt = 0;
  std::string How;  // "email" or "code"
};

struct Server::JoinBook {
  JoinBook() { std::tie(life, cancel) = WithCancel(Context::Background()); }
  // Stops the background work and waits for it.
  ~JoinBook() {
    cancel();
    tasks.Wait();
  }

  std::mutex mu;  // guards the maps and the mutable fields of their requests
  std::map<std::string, std::shared_ptr<JoinPending>> reqs;
  std::map<std::string, std::vector<JoinNoticeMark>> notices;  // lower-cased address
  std::map<std::string, std::vector<std::shared_ptr<JoinedNotice>>> joined;  // user id

  // Forgets expired requests and joined notices older than 7 days.
  void sweepLocked(TimePoint now);

  // The processing tasks of forwards and the relay releases run under
  // `life` and are waited for when the book goes.
  Context life;
  CancelFunc cancel;
  WaitGroup tasks;
};

// Limits of joining.
inline constexpr auto kJoinLiveLife = std::chrono::minutes(10);
inline constexpr auto kJoinQueuedLife = std::chrono::hours(24);
inline constexpr auto kJoinFirstAnswerWindow = std::chrono::seconds(3);
inline constexpr int kJoinMaxLivePerUser = 5;
inline constexpr int kJoinMaxLivePerAddress = 2;
inline constexpr size_t kJoinNoticesPerDay = 5;
inline constexpr size_t kJoinNoticesPerNetwork = 3;
inline constexpr size_t kJoinedKept = 20;
inline constexpr int kJoinCodeTries = 5;

}  // namespace kestiva::server::api
