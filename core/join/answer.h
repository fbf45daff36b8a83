// The hub's answers to a joining device, carried by the relay: a "pending"
// answer naming the hub, then an "approved" one whose pairing code is
// sealed under the notice key K, so only a device that read the notice in
// Sent can use it. Each answer is signed with the hub identity and sealed
// to the device's own join key (single-shot HPKE), padded to 1024 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/e2e/config.h"
#include "core/keys/bytes.h"

namespace kestiva::join {

inline constexpr size_t kAnswerSize = 1024;

struct Answer {
  int V = 0;
  std::string Kind;  // "pending", "approved", or (version 1) "denied"
  std::string RequestID;
  std::string HubID;
  std::string HubURL;
  std::string HubPK;  // key text
  std::string SAS;
  std::string PairCode;    // version 1 only
  std::string SealedCode;  // version 2 approved answers
  int64_t TS = 0;

  bool operator==(const Answer&) const = default;
};
// {"v","kind","rid","hubId","hubUrl"?,"hubPk","sas","code"?,"sc"?,"ts"}.
std::string AnswerJSON(const Answer& a);
Result<Answer> ParseAnswerJSON(std::string_view text);

// The joining device's X25519 key for one request (not its long-lived
// device key).
class DeviceKey {
 public:
  static Result<DeviceKey> New();
  static Result<DeviceKey> FromPrivate(std::string_view priv);
  const std::string& Public() const { return pub_; }
  const keys::Secret& Private() const { return priv_; }

  // Every failure is ErrAnswerDoesNotOpen. The returned hub key is only
  // self-certified: the caller compares it with the verified notice's.
  Result<std::pair<Answer, std::string>> OpenAnswerV2(std::string_view sealed, std::string_view request_id) const;
  Result<Answer> OpenAnswer(std::string_view sealed, std::string_view request_id, std::string_view notice_key,
                            std::string_view notice_hub_pk) const;

 private:
  keys::Secret priv_;
  std::string pub_;
};

// Fills V, HubPK and SealedCode, empties PairCode, signs and seals.
Result<std::string> SealAnswerV2(const e2e::Identity* identity, std::string_view device_pub, std::string_view notice_key,
                                 Answer answer);
// The pairing code of an approved version 2 answer, or ErrAnswerDoesNotOpen.
Result<std::string> OpenSealedCode(const Answer* answer, std::string_view notice_key);

}  // namespace kestiva::join
