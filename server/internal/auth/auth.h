// The hub's authentication service: how devices get their sessions.
//
// A session is a short-lived access token (24 h) that authenticates each
// request and a long-lived refresh token (90 days) that buys a new pair.
// A device gets its first pair as the first device of a new user (pairing
// on the hub's own machine), by claiming a one-time pairing code that a
// signed-in device minted, or through an e-mail challenge on the hub's
// machine. Every pair is stored with its tags (the phone scope and whether
// it was issued over a private path) in the same transaction that issues
// it, so a pair is never handed out that the sealed channel would refuse.
//
// Refreshes are serialised: a rotated refresh token presented again within
// 60 s gets the same new pair back (two racing refreshes of one device);
// later it counts as theft and revokes every session of that device.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "server/internal/store/store.h"

namespace kestiva::server::auth {

using store::ErrChallengeInvalid;
using store::ErrDeviceIDInUse;
using store::ErrPairingInvalid;
using store::ErrRefreshAlreadyUsed;
using store::ErrRefreshReused;
using store::ErrSessionInvalid;
extern const Error ErrDeviceIDRequired;  // "device id required"

class EmailSender {
 public:
  virtual ~EmailSender() = default;
  virtual Error Send(const std::string& address, const std::string& token) = 0;
};

// Sends nothing: logs that a challenge was made (never the token).
class LogSender : public EmailSender {
 public:
  Error Send(const std::string& address, const std::string& token) override;
};

// {"accessToken","refreshToken"}.
struct Tokens {
  std::string accessToken;
  std::string refreshToken;
};

inline constexpr int64_t kRefreshGraceMs = 60'000;

class Service {
 public:
  Service(store::Store& store, std::shared_ptr<EmailSender> sender);

  // "invalid email" for an address without "@"; the challenge id.
  Result<std::string> StartChallenge(const std::string& email);
  Result<Tokens> VerifyChallenge(const std::string& id, const std::string& token, bool e2e);

  struct Started {
    Tokens tokens;
    std::string user_id;
  };
  // A new user with this device as its first.
  Result<Started> StartDeviceNamed(const std::string& device_id, const std::string& public_key,
                                   const std::string& name, bool e2e);

  // "kind" is "" or "lumbet".
  Result<std::string> MintPairingCode(const std::string& user_id, const std::string& kind);
  // "auth: empty bind tag" for an empty tag.
  Result<std::string> MintBoundPairingCode(const std::string& user_id, const std::string& bind_tag);

  struct Claimed {
    Tokens tokens;
    std::string user_id;
    std::string kind;   // the code's kind
    std::string scope;  // the sessions' scope
  };
  // A failed claim of `claimed`: it counts against the live codes that
  // share one of its halves (of four characters each), which are spent
  // after five such misses.
  Error NotePairingFailure(const std::string& claimed);
  // The key of the stored form of pairing codes, before any is minted or
  // claimed: every process serving one address needs the same one (the
  // hub derives it from the vault key); until then each process has a
  // random one of its own.
  void SetCodeKey(std::string key) { code_key_ = std::move(key); }
  // How a code is stored: a keyed hash of each half around its first "-",
  // joined by "-". A reader of the store learns nothing of the codes,
  // and a near miss still finds the codes that share a half.
  std::string StoredCode(std::string_view code) const;

  Result<Claimed> ClaimPairingCodeBoundAs(const std::string& code, const std::string& device_id,
                                          const std::string& public_key, const std::string& name, bool phone,
                                          const std::string& bind_tag, bool e2e);
  // Enrols a device of an existing user and issues its pair.
  Result<Tokens> EnrollDeviceNamed(const std::string& user_id, const std::string& device_id,
                                   const std::string& public_key, const std::string& name, const std::string& scope,
                                   bool e2e);

  struct Refreshed {
    Tokens tokens;
    bool replayed = false;
  };
  // `e2e`: the refresh came over a private path (tags the new pair).
  Result<Refreshed> RefreshSessionReplay(const std::string& refresh_token, bool e2e);

  store::Store& store() { return store_; }

 private:
  struct GraceEntry {
    Tokens toks;
    int64_t at = 0;
  };
  Result<Tokens> NewTokens();
  // The pair another process handed out for `token` within the grace.
  std::optional<Tokens> SharedGrace(store::SharedState& shared, const std::string& token, int64_t now);

  store::Store& store_;
  std::shared_ptr<EmailSender> sender_;
  std::string code_key_;
  std::mutex refresh_mu_;  // held for the whole of every refresh; guards refresh_grace_
  std::map<std::string, GraceEntry> refresh_grace_;
};

// Helpers (exposed for tests).
Error CheckDeviceID(const std::string& device_id);
// Two groups of four from "ABCDEFGHJKMNPQRSTUVWXYZ23456789", drawn without
// bias, joined by "-".
Result<std::string> PairingCode();
// n random bytes as unpadded base64url.
Result<std::string> RandomToken(size_t n);
std::string NormEmail(std::string_view s);
std::string NormCode(std::string_view s);

}  // namespace kestiva::server::auth
