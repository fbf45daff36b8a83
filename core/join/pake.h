// The typed one-time code: the code mail, and the password-authenticated
// exchange (balanced SPAKE2 in the shape of RFC 9382 on edwards25519) that
// proves to the device that the hub of the verified notice knows the same
// code and hands it, sealed under the exchange's key, the hub's identity
// and a pairing code bound to the device. The code itself never travels.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/join/notice.h"
#include "core/keys/bytes.h"

namespace kestiva::join {

using keys::Secret;

// Six random digits, leading zeros kept.
std::string NewCode();

// The pairing-code mail from the account to itself (text and HTML), or
// "join: build code mail: bad input". A zero `requested` is now, a zero
// `expires` is requested + 10 minutes; times show in `zone` (UTC when
// empty or unknown).
Result<BuiltMail> BuildCodeMail(std::string_view address, std::string_view device_name, std::string_view code,
                                TimePoint requested, const std::string& zone, TimePoint expires);

// Shows the hub that the code runner read the notice: HMAC under the
// notice key K, as key text.
std::string CodeRunProof(std::string_view key, std::string_view request_id, std::string_view device_pub,
                         std::string_view x);
bool CheckCodeRunProof(std::string_view key, std::string_view request_id, std::string_view device_pub,
                       std::string_view x, std::string_view proof);

// The group constants M and N (each computed once per process).
std::string PakeM();
std::string PakeN();

struct PakeResult {
  std::string HubID;
  std::string HubPK;  // 32 bytes
  std::string PairCode;
  Secret BindKey;  // 32 bytes
};

// One code run on the device. The scalars are wiped with it.
class PakeClient {
 public:
  // Only the ASCII digits of `code` count.
  static PakeClient New(std::string_view code, std::string_view request_id, std::string_view device_pub);
  const std::string& Message() const { return X_; }
  // Every failure is ErrCodeMismatch.
  Result<PakeResult> Finish(std::string_view y, std::string_view confirm, std::string_view box) const;

 private:
  friend PakeClient PakeClientWithScalar(std::string_view, std::string_view, std::string_view, std::string_view);
  std::string request_id_;
  std::string device_pub_;
  Secret w_, x_;
  std::string X_;
};

struct PakeServerReply {
  std::string Y;
  std::string Confirm;
  std::string Box;
  Secret BindKey;
};

// The hub's side; "join: bad pake message" for an X that is not a point
// of the prime-order group or makes the shared point the identity; the
// mint hook's error is returned unchanged.
Result<PakeServerReply> PakeServe(std::string_view code, std::string_view request_id, std::string_view device_pub,
                                  std::string_view hub_id, std::string_view x, std::string_view hub_pk,
                                  const std::function<Result<std::string>(const Secret& bind_key)>& mint);

// AES-256-GCM with a random nonce and "ks-join-pake-1" | request id as
// associated data: nonce | ciphertext | tag.
Result<std::string> PakeSeal(std::string_view key, std::string_view plaintext, std::string_view request_id);
// "short box" under 12 bytes, else the cipher's authentication error.
Result<std::string> PakeOpen(std::string_view key, std::string_view box, std::string_view request_id);

struct CodeRequest {
  std::string RequestID, X, Proof;
};
std::string CodeRequestJSON(const CodeRequest& r);
Result<CodeRequest> ParseCodeRequest(std::string_view body);

struct CodeReply {
  std::string Y, Confirm, Box;
  int TriesLeft = 0;
  std::string Error;  // "rate_limited", "not_found" or "too_many"
};
std::string CodeReplyJSON(const CodeReply& r);
// Fields that do not decode stay empty.
CodeReply ParseCodeReply(std::string_view body);

// Internal steps, exposed for the published-transcript check.
Secret PakePassword(std::string_view code, std::string_view request_id, std::string_view device_pub);
struct PakeKeys {
  Secret enc, confirm, bind, tt;
};
PakeKeys DerivePakeKeys(std::string_view request_id, std::string_view device_pub, std::string_view x,
                        std::string_view w, std::string_view y, std::string_view z);
// A client with a given scalar, for the same check.
PakeClient PakeClientWithScalar(std::string_view code, std::string_view request_id, std::string_view device_pub,
                                std::string_view scalar);

}  // namespace kestiva::join
