// The phone companion's routes of the fake hub, in the hub's wire shapes:
//   POST /lumbet/lease    {"deviceId", "ttlMs", "force"} -> {"granted",
//                         "ownerDeviceId", "expiresAt"}: granted when
//                         forced, when none is held, when the held one has
//                         expired or when the caller holds it
//   POST /lumbet/snapshot {"blob", "updatedAt"}; bodies over 2 MiB get 413
//   GET  /lumbet/snapshot {"blob", "updatedAt"}, 204 while none is stored
//   GET  /lumbet/commands {"commands": [{"id", "blob"}]}, handed out once
//   POST /lumbet/result   {"id", "blob"}
//   POST /lumbet/rpc      404 unless the hub runs the phone work itself
//   GET  /devices         {"devices": [...]} as set
// Blobs are kept as the bytes they encode.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_hub/fake_hub.h"

namespace kestiva::testing {

class FakeHubLumbet {
 public:
  static constexpr size_t kBodyLimit = 2097152;
  static std::shared_ptr<FakeHubLumbet> Attach(FakeHub& hub);

  // The hub's time in Unix ms; the real clock unless set.
  void SetNow(std::function<int64_t()> now);
  // Another device holds the lease until `expires_at` (Unix ms).
  void SetHolder(const std::string& device, int64_t expires_at);
  std::string Holder();
  int64_t HolderUntil();

  struct Upload {
    std::string blob;  // the sealed bytes
    int64_t updated_at = 0;
  };
  std::vector<Upload> Uploads();
  // Stores a snapshot as if another device (or the hub) had uploaded it.
  void StoreSnapshot(const std::string& blob);
  // Runs inside each upload before it is answered (a test holds it there).
  void OnUpload(std::function<void()> fn);

  int64_t QueueCommand(const std::string& blob);
  std::map<int64_t, std::string> Results();
  // Whether "/lumbet/rpc" exists (the hub runs the phone work itself).
  void SetHubExecution(bool on);
  void SetDevices(nlohmann::json devices);

 private:
  FakeHubLumbet() = default;
  void Routes(FakeHub& hub);
  int64_t Now();

  std::mutex mu_;  // guards every field below
  std::function<int64_t()> now_;
  std::string holder_;
  int64_t holder_until_ = 0;
  std::vector<Upload> uploads_;
  std::string stored_;
  int64_t stored_at_ = 0;
  std::function<void()> on_upload_;
  int64_t next_id_ = 1;
  std::vector<std::pair<int64_t, std::string>> queue_;
  std::map<int64_t, std::string> results_;
  bool hub_execution_ = false;
  nlohmann::json devices_ = nlohmann::json::array();
};

}  // namespace kestiva::testing
