// Sign-in, session refresh and pairing: how devices get their sessions.
// Every pair is issued with its tags (phone scope, issued over a private
// path) in the store transaction that makes it.
#include "core/base/log.h"
#include "core/base/text.h"
#include "server/internal/api/internal.h"
#include "server/internal/transport/transport.h"

namespace kestiva::server::api {

namespace {

// Writes the refusal itself, so a caller that gets false has to return without answering again.
bool ChallengeAllowed(const net::ServerRequest& r, net::ResponseWriter& w) {
  if (transport::Classify(r) == transport::Class::kLoopback) return true;
  WriteError(w, 403, "loopback_only");
  return false;
}

std::string TokensJSON(const auth::Tokens& t) {
  OrderedJson j;
  j["accessToken"] = t.accessToken;
  j["refreshToken"] = t.refreshToken;
  return DumpJSON(j);
}

std::string DetailDevice(const std::string& device_id) {
  OrderedJson j;
  j["deviceId"] = device_id;
  return DumpJSON(j);
}

}  // namespace

void Server::startChallenge(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!ChallengeAllowed(r, w)) return;
  auto body = DecodeObject(r.body);
  std::string email;
  if (!body || GetString(*body, "email", email)) return Plain(w, 400, "bad request");
  auto id = Auth->StartChallenge(email);
  if (!id) return Plain(w, 400, id.error().Message());
  OrderedJson j;
  j["challengeId"] = *id;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::verifyChallenge(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!ChallengeAllowed(r, w)) return;
  auto body = DecodeObject(r.body);
  std::string id, token;
  if (!body || GetString(*body, "challengeId", id) || GetString(*body, "token", token)) {
    return Plain(w, 400, "bad request");
  }
  auto toks = Auth->VerifyChallenge(id, token, true);
  if (!toks) return Plain(w, 401, "verification failed");
  WriteJSON(w, 200, TokensJSON(*toks));
}

void Server::sessionRefresh(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body);
  std::string token;
  if (!body || GetString(*body, "refreshToken", token)) return Plain(w, 400, "bad request");
  const std::string trimmed(TrimSpace(token));
  if (trimmed.empty()) return Plain(w, 401, "unauthorized");
  const transport::Class cls = transport::Classify(r);
  // A known refresh token without the E2E tag is turned away here, before the rotation below, so
  // it is not spent. An unknown token has an empty UserID and goes on, to be refused and counted
  // like the rest.
  if (cls == transport::Class::kSealed) {
    auto info = Store->RefreshSessionInfo(trimmed);
    if (!info) return StoreFailure(w, info.error());
    if (!info->UserID.empty() && !info->E2E) return WriteError(w, 401, "legacy_session");
  }
  // The new pair is tagged by the path of this request, not by that of the pairing.
  auto out = Auth->RefreshSessionReplay(token, transport::Private(cls));
  if (out) return WriteJSON(w, 200, TokensJSON(out->tokens));
  // There is no return here: a reused token matches ErrSessionInvalid too, so it also gets the
  // plain 401 and is counted as a rejection.
  if (Is(out.error(), auth::ErrRefreshReused)) {
    Emit("session_refresh_reused", "warn", "",
         "a rotated refresh token was used again — that device's sessions were revoked; the device must pair again");
  }
  if (Is(out.error(), auth::ErrSessionInvalid)) {
    noteRefreshRejected();
    return Plain(w, 401, "unauthorized");
  }
  Logf("session/refresh: %s", out.error().Message().c_str());
  StoreFailure(w, out.error());
}

// Reports at most once in fifteen minutes, with the number of rejections since the last report,
// this one included. A rejection at minute 0 reports 1; three more at minutes 1, 2 and 3 are only
// counted; the next, at minute 16, reports 4. No timer runs, so a count waits for the next
// rejection.
void Server::noteRefreshRejected() {
  int64_t count = 0;
  bool report = false;
  const int64_t now = UnixMillis(clock->Now());
  {
    std::lock_guard lock(refresh_reject_mu_);
    count = ++refresh_rejects_;
    // The flag lets the first rejection since the start report at once, whatever the clock reads.
    if (!refresh_reported_ || now - refresh_reject_at_ >= 15 * 60 * 1000) {
      refresh_reported_ = true;
      refresh_rejects_ = 0;
      refresh_reject_at_ = now;
      report = true;
    }
  }
  // The event is emitted after the lock is released, so other rejected refreshes do not wait for
  // it.
  if (!report) return;
  OrderedJson d;
  d["count"] = count;
  Emit("session_refresh_rejected", "warn", "",
       std::to_string(count) + " session refresh(es) rejected — unknown, expired, or already-used token", DumpJSON(d));
}

void Server::pairNew(net::ServerRequest& r, net::ResponseWriter& w) {
  // This route makes a user for a caller who shows no credential, so it answers on loopback alone.
  if (transport::Classify(r) != transport::Class::kLoopback) return WriteError(w, 403, "loopback_only");
  std::string device_id, public_key, name;
  // A missing or malformed body is not refused here. The id stays empty, and StartDeviceNamed
  // turns that into invalid_device_id.
  if (auto body = DecodeObject(r.body)) {
    Ignore(GetString(*body, "deviceId", device_id));
    Ignore(GetString(*body, "publicKey", public_key));
    Ignore(GetString(*body, "deviceName", name));
  }
  name = DeviceName(name);
  auto started = Auth->StartDeviceNamed(device_id, public_key, name, true);
  if (!started) {
    if (Is(started.error(), auth::ErrDeviceIDRequired)) return WriteError(w, 400, "invalid_device_id");
    if (Is(started.error(), auth::ErrDeviceIDInUse)) return WriteError(w, 409, "device_id_in_use");
    Logf("pair/new: %s", started.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  // The code belongs to the user just made, so that a second device can join it.
  auto code = Auth->MintPairingCode(started->user_id, "");
  if (!code) return Plain(w, 500, "server error");
  Emit("device_enrolled", "info", started->user_id, "first device established a sync user", DetailDevice(device_id));
  OrderedJson j;
  j["accessToken"] = started->tokens.accessToken;
  j["refreshToken"] = started->tokens.refreshToken;
  j["code"] = *code;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::pairCode(net::ServerRequest& r, net::ResponseWriter& w) {
  bool lumbet = false;
  // The body is optional: if it cannot be read, the code is minted for an ordinary device.
  if (auto body = DecodeObject(r.body, 4096)) Ignore(GetBool(*body, "lumbet", lumbet));
  // The scope is bound to the code at minting, and the claim gets it from there.
  auto code = Auth->MintPairingCode(UserOf(r), lumbet ? "lumbet" : "");
  if (!code) return Plain(w, 500, "server error");
  OrderedJson j;
  j["code"] = *code;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::pairClaim(net::ServerRequest& r, net::ResponseWriter& w) {
  // The attempt is counted before the body is read, so malformed claims use up the allowance as
  // well.
  if (!allowPairClaim(SourceOf(r))) {
    noteRefusal(SourceOf(r), 429, "(pairing claims and join codes over 30 in ten minutes)");
    return Plain(w, 429, "too many requests, try again shortly");
  }
  auto body = DecodeObject(r.body, 16384);
  std::string code, device_id, public_key, name, join_bind;
  bool lumbet = false;
  if (!body || GetString(*body, "code", code) || GetString(*body, "deviceId", device_id) ||
      GetString(*body, "publicKey", public_key) || GetString(*body, "deviceName", name) ||
      GetBool(*body, "lumbet", lumbet) || GetString(*body, "joinBind", join_bind)) {
    return Plain(w, 400, "bad request");
  }
  // This comes before the claim, so a superseded binding does not spend the code.
  if (!join_bind.empty() && JoinBindSuperseded && JoinBindSuperseded(join_bind)) {
    return WriteError(w, 410, "superseded");
  }
  name = DeviceName(name);
  // The path decides three things: how the new session is tagged, whether the device's legacy
  // sessions are deleted, and whether the sync key goes out with the answer.
  const bool private_path = transport::Private(transport::Classify(r));
  auto claimed = Auth->ClaimPairingCodeBoundAs(code, device_id, public_key, name, lumbet, join_bind, private_path);
  if (!claimed) {
    const Error& err = claimed.error();
    if (Is(err, auth::ErrDeviceIDRequired)) return WriteError(w, 400, "invalid_device_id");
    if (Is(err, auth::ErrDeviceIDInUse)) return WriteError(w, 409, "device_id_in_use");
    // Only a bad code is noted as a failure; a missing or taken device id is not held against the
    // code.
    if (Is(err, auth::ErrPairingInvalid)) {
      if (Error e = Auth->NotePairingFailure(code)) Logf("pair/claim: note failure: %s", e.Message().c_str());
      return Plain(w, 401, "pairing failed");
    }
    // A store failure spent nothing: the device may try the same code again.
    Logf("pair/claim: %s", err.Message().c_str());
    return Plain(w, 500, "server error");
  }
  if (claimed->scope == "lumbet") pruneOldLumbets(claimed->user_id, device_id);
  OrderedJson j;
  j["accessToken"] = claimed->tokens.accessToken;
  j["refreshToken"] = claimed->tokens.refreshToken;
  Emit("device_enrolled", "info", claimed->user_id, "device joined via a pairing code", DetailDevice(device_id));
  if (!join_bind.empty() && JoinClaimed) JoinClaimed(claimed->user_id, join_bind, device_id, name);
  if (private_path) {
    // The code is spent by now and the device needs its tokens, so a failed cleanup is logged and
    // the claim still succeeds.
    if (Error e = Store->DeleteLegacySessions(claimed->user_id, device_id)) {
      Logf("pair/claim: delete legacy sessions: %s", e.Message().c_str());
    }
    // A user without an escrowed key still pairs; the answer then has no "dek", and no key event
    // is recorded.
    if (auto dek = escrowedDEK(claimed->user_id)) {
      j["dek"] = *dek;
      auditKeyServed("key_served_pairing", claimed->user_id, device_id, "sync key handed to a device at pairing");
    }
  }
  WriteJSON(w, 200, DumpJSON(j));
}

}  // namespace kestiva::server::api
