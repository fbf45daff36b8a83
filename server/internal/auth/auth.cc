/*
 * Signs users and devices in and keeps their sessions going, with the store holding the lasting
 * state. Each way in (mailed challenge, first device, pairing code, direct enrolment) makes an
 * access and refresh token pair through NewTokens and hands it out only after the store has saved
 * it. Pairing codes go to the caller in clear, but the store gets a keyed digest. A refresh
 * replaces the pair and remembers the new one for a short grace time, so a retry with the spent
 * token gets the same answer. Later reuse ends that device's sessions.
 */
#include "server/internal/auth/auth.h"

#include <chrono>
#include <thread>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/sqlite/sqlite.h"
#include "core/keys/bytes.h"
#include "core/keys/keys.h"
#include "server/internal/store/shared.h"

namespace kestiva::server::auth {

// CheckDeviceID also returns this for an id that is too long or holds a character it does not
// accept.
const Error ErrDeviceIDRequired = Error::New("device id required");

namespace {

// Leaves out I, L, O, 0 and 1, which are easily misread. The cutoff of 248 in PairingCode depends
// on the 31 characters here, so a change of length must change both.
constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// The grace map and the shared table are keyed by this hash, so neither holds the spent token
// itself.
std::string GraceKey(std::string_view token) { return keys::Hex(keys::SHA256({token})); }
// Derived from the token, not from GraceKey, so knowing an entry's lookup key is not enough to
// open it.
keys::Secret GraceSealKey(std::string_view token) { return keys::HKDF(token, "kestiva refresh grace", "pair", 32); }

}  // namespace

// Reports success although nothing is sent, so StartChallenge still returns an id.
Error LogSender::Send(const std::string&, const std::string&) {
  Logf("[auth] challenge created (no email sender configured; the token is not logged)");
  return {};
}

// Accepts 1 to 128 bytes of visible ASCII, 0x21 to 0x7e. Spaces, control characters and the bytes
// of non-ASCII letters are refused.
Error CheckDeviceID(const std::string& device_id) {
  if (device_id.empty() || device_id.size() > 128) return ErrDeviceIDRequired;
  for (unsigned char c : device_id) {
    if (c < 0x21 || c > 0x7e) return ErrDeviceIDRequired;
  }
  return {};
}

Result<std::string> PairingCode() {
  // Rejection sampling: 248 = 8 * 31, so every accepted byte maps onto the
  // alphabet evenly.
  std::string out;
  while (out.size() < 8) {
    auto bytes = TryRandomBytes(16);
    if (!bytes) return Fail(bytes.error());
    for (unsigned char b : *bytes) {
      // One draw of 16 bytes usually gives more than the 8 letters needed, so the surplus is
      // skipped; if too many bytes were rejected, the outer loop draws again. Byte 35 gives index
      // 4, "E", and 247 gives index 30, "9".
      if (b >= 248 || out.size() == 8) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out.substr(0, 4) + "-" + out.substr(4);
}

// The argument counts random bytes, not characters: 24 bytes become 32 characters of base64url.
// That alphabet has no newline, which SharedGrace relies on to split a pair.
Result<std::string> RandomToken(size_t n) {
  auto bytes = TryRandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return keys::Base64URL(*bytes);
}

std::string NormEmail(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

// Forgives case and outer spaces, so " abcd-efgh" becomes "ABCD-EFGH". A dash left out is not put
// back.
std::string NormCode(std::string_view s) {
  std::string out(TrimSpace(s));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The key for pairing codes starts out random, and a code stored under a different key will not
// match.
Service::Service(store::Store& store, std::shared_ptr<EmailSender> sender)
    : store_(store), sender_(sender ? std::move(sender) : std::make_shared<LogSender>()), code_key_(RandomBytes(32)) {}

// Hashes the two halves separately, each with its position mixed in, so equal halves still give
// different text. A half becomes 8 bytes of the MAC, shown as 16 hex digits, and the dash stays
// between them. With no dash, the whole code counts as the first half and the second is empty.
std::string Service::StoredCode(std::string_view code) const {
  const size_t dash = code.find('-');
  const std::string_view first = code.substr(0, dash);
  const std::string_view second = dash == std::string_view::npos ? std::string_view() : code.substr(dash + 1);
  auto half = [&](std::string_view which, std::string_view part) {
    std::string h = keys::Hex(keys::HMACSHA256(code_key_, {"kestiva pairing code", which, part}).substr(0, 8));
    for (char& c : h) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return h;
  };
  return half("1", first) + "-" + half("2", second);
}

Error Service::NotePairingFailure(const std::string& claimed) {
  const std::string code = NormCode(claimed);
  const size_t dash = code.find('-');
  // A claim not shaped like XXXX-XXXX cannot be a mistyped form of a real code, so it is ignored
  // without an error.
  if (dash != 4 || code.size() != 9) return {};
  return store_.NotePairingFailure(StoredCode(code));
}

Result<Tokens> Service::NewTokens() {
  auto access = RandomToken(32);
  if (!access) return Fail(access.error());
  auto refresh = RandomToken(32);
  if (!refresh) return Fail(refresh.error());
  return Tokens{std::move(*access), std::move(*refresh)};
}

Result<std::string> Service::StartChallenge(const std::string& email) {
  const std::string addr = NormEmail(email);
  if (addr.empty() || addr.find('@') == std::string::npos) return Fail(Error::New("invalid email"));
  auto token = RandomToken(24);
  if (!token) return Fail(token.error());
  // Saved before it is sent, so a mail cannot carry a token the store does not know. The caller
  // gets just the id; the token goes to the sender, and VerifyChallenge needs both.
  auto id = store_.CreateChallenge(addr, *token, store::kChallengeTTLMs);
  if (!id) return Fail(id.error());
  if (Error e = sender_->Send(addr, *token)) return Fail(e);
  return id;
}

Result<Tokens> Service::VerifyChallenge(const std::string& id, const std::string& token, bool e2e) {
  auto email = store_.ConsumeChallenge(id, token);
  if (!email) return Fail(email.error());
  auto user = store_.UserForEmail(*email);
  if (!user) return Fail(user.error());
  // An empty id means that no user has this address yet, so the first verified sign-in creates
  // one.
  if (user->empty()) {
    user = store_.CreateUserWithIdentity(*email);
    if (!user) return Fail(user.error());
  }
  auto toks = NewTokens();
  if (!toks) return Fail(toks.error());
  if (Error e = store_.CreateSessionPair(store::SessionPair{*user, "", toks->accessToken, toks->refreshToken, "", e2e})) {
    return Fail(e);
  }
  return toks;
}

Result<Service::Started> Service::StartDeviceNamed(const std::string& device_id, const std::string& public_key,
                                                   const std::string& name, bool e2e) {
  if (Error e = CheckDeviceID(device_id)) return Fail(e);
  auto toks = NewTokens();
  if (!toks) return Fail(toks.error());
  // The store makes the user, device and session in one call. The user id does not exist yet, so
  // it is left empty in the pair and comes back as the result.
  auto user = store_.StartUserWithDevice(
      device_id, public_key, name, store::SessionPair{"", device_id, toks->accessToken, toks->refreshToken, "", e2e});
  if (!user) return Fail(user.error());
  return Started{std::move(*toks), std::move(*user)};
}

Result<std::string> Service::MintPairingCode(const std::string& user_id, const std::string& kind) {
  auto code = PairingCode();
  if (!code) return Fail(code.error());
  // The store receives the digest only, so the readable code exists just in this return value and
  // cannot be looked up later.
  if (Error e = store_.CreatePairingCode(user_id, StoredCode(*code), kind, store::kPairingTTLMs)) return Fail(e);
  return code;
}

Result<std::string> Service::MintBoundPairingCode(const std::string& user_id, const std::string& bind_tag) {
  if (bind_tag.empty()) return Fail(Error::New("auth: empty bind tag"));
  auto code = PairingCode();
  if (!code) return Fail(code.error());
  if (Error e = store_.CreateBoundPairingCode(user_id, StoredCode(*code), "", bind_tag, store::kPairingTTLMs)) {
    return Fail(e);
  }
  return code;
}

Result<Service::Claimed> Service::ClaimPairingCodeBoundAs(const std::string& code, const std::string& device_id,
                                                          const std::string& public_key, const std::string& name,
                                                          bool phone, const std::string& bind_tag, bool e2e) {
  if (Error e = CheckDeviceID(device_id)) return Fail(e);
  auto toks = NewTokens();
  if (!toks) return Fail(toks.error());
  // The typed code must go through NormCode and the same StoredCode as when it was minted, or the
  // lookup finds nothing. Kind and scope come from the store's answer, not from the claiming
  // device.
  auto out = store_.ClaimPairingCodeAndEnroll(store::ClaimRequest{
      StoredCode(NormCode(code)), bind_tag, device_id, public_key, name, phone, e2e, toks->accessToken,
      toks->refreshToken});
  if (!out) return Fail(out.error());
  return Claimed{std::move(*toks), out->user_id, out->kind, out->scope};
}

Result<Tokens> Service::EnrollDeviceNamed(const std::string& user_id, const std::string& device_id,
                                          const std::string& public_key, const std::string& name,
                                          const std::string& scope, bool e2e) {
  if (Error e = CheckDeviceID(device_id)) return Fail(e);
  // The device and its session are saved by separate calls, so an error from a later step can come
  // back with the device already enrolled.
  if (Error e = store_.EnrollDeviceNamed(user_id, device_id, public_key, name)) return Fail(e);
  auto toks = NewTokens();
  if (!toks) return Fail(toks.error());
  if (Error e = store_.CreateSessionPair(
          store::SessionPair{user_id, device_id, toks->accessToken, toks->refreshToken, scope, e2e})) {
    return Fail(e);
  }
  return toks;
}

Result<Service::Refreshed> Service::RefreshSessionReplay(const std::string& refresh_token, bool e2e) {
  const std::string token(TrimSpace(refresh_token));
  // Held from the rotation until the new pair is in refresh_grace_. Otherwise a second request
  // with the same token could find it spent but see no entry, and be treated as reuse.
  std::unique_lock lock(refresh_mu_);
  const int64_t now = store_.NowMillis();
  auto toks = NewTokens();
  if (!toks) return Fail(toks.error());
  store::RefreshOutcome out = store_.RotateRefresh(token, toks->accessToken, toks->refreshToken, e2e);
  store::SharedState* shared = store_.Shared();
  if (Is(out.err, ErrRefreshAlreadyUsed)) {
    auto it = refresh_grace_.find(GraceKey(token));
    if (it != refresh_grace_.end() && now - it->second.at <= kRefreshGraceMs) {
      return Refreshed{it->second.toks, true};
    }
    if (shared) {
      // SharedGrace may sleep for almost two seconds, so the lock is released first to let other
      // refreshes go on.
      lock.unlock();
      if (auto pair = SharedGrace(*shared, token, now)) return Refreshed{std::move(*pair), true};
    }
    // The token was spent and no grace entry answers for it, so all sessions of that device are
    // removed, including the pair from the earlier rotation.
    auto deleted = store_.DeleteDeviceSessions(out.user_id, out.device_id);
    if (!deleted) return Fail(deleted.error());
    return Fail(ErrRefreshReused);
  }
  // A rotation whose commit went unconfirmed may have been saved: the
  // device's retry with the same token then finds it spent, and must get
  // this pair, as a retry after a lost answer does, not be taken for a
  // thief and signed out.
  const bool unconfirmed = Is(out.err, db::kErrCommitUnknown);
  if (out.err && !unconfirmed) return Fail(out.err);
  // Expired entries are dropped at each successful rotation, which keeps the map from growing. An
  // entry exactly at the limit stays, matching the <= in the lookup above.
  for (auto it = refresh_grace_.begin(); it != refresh_grace_.end();) {
    it = now - it->second.at > kRefreshGraceMs ? refresh_grace_.erase(it) : std::next(it);
  }
  refresh_grace_[GraceKey(token)] = GraceEntry{*toks, now};
  if (shared) {
    // Sealed under a key only the spent token gives: the table never holds
    // a usable pair for anyone who does not already hold that token.
    auto sealed = keys::EncryptWithKey(GraceSealKey(token), toks->accessToken + "\n" + toks->refreshToken);
    // The rotation is already done, so a failure here is only logged; this process can still
    // answer a retry from its own map.
    Error e = sealed ? shared->PutGrace(GraceKey(token), *sealed, now, kRefreshGraceMs) : sealed.error();
    if (e) Logf("auth: refresh grace not shared: %s", e.Message().c_str());
  }
  // Comes after the pair has been remembered, so the caller sees the error but its retry can still
  // receive this pair.
  if (unconfirmed) return Fail(out.err);
  return Refreshed{std::move(*toks), false};
}

// Tries 40 times with 39 pauses of 50 ms, about 1.95 seconds at most. Only an absent entry is
// waited for; a failed lookup or an entry that does not open ends the search. With no pair
// returned, the caller ends the device's sessions.
std::optional<Tokens> Service::SharedGrace(store::SharedState& shared, const std::string& token, int64_t now) {
  // The process that rotated the token commits the rotation and then
  // stores the pair; a retry that lands in between waits a moment for it.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto got = shared.GetGrace(GraceKey(token), now - kRefreshGraceMs);
    if (!got) {
      Logf("auth: refresh grace lookup failed: %s", got.error().Message().c_str());
      return std::nullopt;
    }
    if (!*got) continue;
    auto plain = keys::DecryptWithKey(GraceSealKey(token), **got);
    if (!plain) return std::nullopt;
    const size_t nl = plain->find('\n');
    if (nl == std::string::npos) return std::nullopt;
    return Tokens{plain->substr(0, nl), plain->substr(nl + 1)};
  }
  return std::nullopt;
}

}  // namespace kestiva::server::auth
