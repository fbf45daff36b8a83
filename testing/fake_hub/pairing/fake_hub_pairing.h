// The pairing and key routes of the fake hub, one sync user with several
// devices, in the hub's wire shapes:
//   POST /pair/new       {"deviceId", "publicKey", "deviceName"} ->
//                        {"accessToken", "refreshToken", "code"} (public)
//   POST /pair/code      {"lumbet"?} -> {"code"}
//   POST /pair/claim     {"code", "deviceId", "publicKey", "deviceName",
//                        "joinBind"?} -> {"accessToken", "refreshToken",
//                        "dek"?}; 401 for an unknown or used code, 409
//                        {"error": "device_id_in_use"}, 410 {"error":
//                        "superseded"} for a stale join binding (public)
//   POST /session/refresh {"refreshToken"} -> a rotated pair (public)
//   POST /keys/escrow    {"dek"}; GET /keys/escrow -> {"escrowed": true},
//                        404 while none is held
//   GET  /keys/pending   {"devices": [{"deviceId", "publicKey"}]}: devices
//                        without a granted key
//   POST /keys/grant     {"deviceId", "wrappedDek"}
//   GET  /keys/for       ?deviceId= -> {"wrappedDek"} or, when serving the
//                        escrow, {"dek"}; 404 when neither
//   GET  /devices/count  {"count", "thisDevice"}
//   POST /presence       {"deviceId", "deviceName"}
//   DELETE /account      409 {"error", "devices"} while other devices remain
//   POST /cache/body     {"accountEmail", "messageId", "bodyPlain",
//                        "bodyHtml"}; GET /cache/body ?messageId= with the
//                        account header -> the stored fields, 404 when none
// Attach after FakeHubRecords: its session and count routes are replaced.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <set>

#include <nlohmann/json.hpp>

#include "testing/fake_hub/fake_hub.h"

namespace kestiva::testing {

class FakeHubPairing {
 public:
  static std::shared_ptr<FakeHubPairing> Attach(FakeHub& hub);

  struct Device {
    std::string id, public_key, name, access, refresh, wrapped_dek;
    int64_t presence = 0;  // presence reports received
  };
  std::vector<Device> Devices();
  std::string Escrowed();  // the escrowed key as sent (base64), "" when none
  // Hands the escrowed key out at claims and from /keys/for.
  void ServeEscrow(bool on);
  // The binding a claim must carry when it names one ("" accepts any).
  void SetJoinBind(const std::string& bind);
  // Forgets the escrowed key (a hub whose data was reset).
  void DropEscrow();
  bool Erased();
  // The next `n` answers about an erase say that the hub is still deleting
  // the user's stored data ("finished": false), as the real hub answers an
  // erase of a large account; later ones that it is finished.
  void HoldEraseFinish(int n);
  // Answers about an erase given so far (the erase and asks again).
  int EraseAnswers();
  // Forgets a device (as the hub's devices list does when one is removed).
  void RemoveDevice(const std::string& id);
  // The last code minted and whether it was for the phone companion.
  std::string LastCode();
  bool LastCodeForCompanion();

 private:
  FakeHubPairing() = default;
  void Routes(FakeHub& hub);
  FakeHub::Response Issue(const std::string& device_id, const std::string& pub, const std::string& name,
                          bool with_code);
  Device* ByToken(const FakeHub::Request& req);

  std::mutex mu_;  // guards every field below
  FakeHub* hub_ = nullptr;
  std::vector<Device> devices_;
  std::map<std::string, bool> codes_;  // unused codes, and whether for the companion
  std::string last_code_;
  bool last_companion_ = false;
  std::string escrow_;
  bool serve_escrow_ = false;
  std::string join_bind_;
  bool erased_ = false;
  std::set<std::string> erased_tokens_;  // the sessions ended by the erase, which it answers
  int erase_unfinished_ = 0;
  int erase_answers_ = 0;
  std::map<std::string, nlohmann::json> bodies_;  // lower(account) "|" Message-ID
  int64_t serial_ = 0;
};

}  // namespace kestiva::testing
