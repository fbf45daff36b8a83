// The session and records routes of the fake hub, with the hub's wire
// shapes:
//   POST /session/refresh  {"refreshToken"} -> {"accessToken", "refreshToken"},
//                          both rotated; a refresh token that is not the
//                          current one gets 401 (public: the caller's
//                          access token has expired)
//   GET  /healthz          {"ok": true} (public)
//   GET  /devices/count    {"count", "thisDevice"}
//   POST /sync/changes     {"records": [...]} -> {"cursor"}: each record is
//                          kept under the next sequence number
//   GET  /sync/changes     ?since=<cursor>&limit=<n> -> {"records", "cursor",
//                          "more"}: the records after the cursor in order
// Faults come from FakeHub's route modes (401 through RefuseTokenOnce, any
// status, latency, dropped connections).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_hub/fake_hub.h"

namespace kestiva::testing {

class FakeHubRecords {
 public:
  // The session starts with the hub's current token and `refresh_token`.
  static std::shared_ptr<FakeHubRecords> Attach(FakeHub& hub, std::string refresh_token = "hub-refresh-token");

  std::string refresh_token();
  // The number of devices /devices/count reports, and whether the asking
  // device is among them.
  void SetDevices(int64_t count, bool this_device);
  // Every record pushed so far, in sequence order (as the JSON objects
  // devices sent).
  std::vector<nlohmann::json> Records();
  // Called after each accepted push (the live signal of a test's hub).
  void SetOnPush(std::function<void()> fn);
  // The page size when a pull names none.
  static constexpr int kDefaultLimit = 500;

 private:
  FakeHubRecords() = default;
  void Routes(FakeHub& hub);

  std::mutex mu_;  // guards every field below
  FakeHub* hub_ = nullptr;
  std::string refresh_;
  int64_t rotation_ = 0;
  int64_t devices_ = 1;
  bool this_device_ = true;
  std::vector<nlohmann::json> records_;  // index + 1 is the sequence number
  std::function<void()> on_push_;
};

}  // namespace kestiva::testing
