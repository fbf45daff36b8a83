// Pairing and custody of the group data key: the first device creates the
// sync user and its key, further devices claim a code and receive the key
// sealed to their own public key by a device that holds it, or from the
// hub's escrow. Every exchange here is best effort but never stores a key
// of the wrong size or a key without its session.
#include <algorithm>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/keys/keys.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {

const Error kErrSecuringKey = Error::New("securing your sync key \xE2\x80\x94 one moment, then try again");

namespace {

// A refused claim in words the user can act on: the hub's own sentence
// where it gives one, never a bare status.
Error ClaimRefusal(const Error& err) {
  const int status = hubclient::StatusCode(err);
  if (status == 0) return err;  // unreachable, or the sealed channel's own sentence
  if (status == 401) {
    return Error::WithCause(
        "the sync server did not accept this code: it was used already or has expired. Get a fresh link "
        "(kestiva-sync connect-link) and paste it again",
        err);
  }
  if (std::string reason = hubclient::HubReason(err); !reason.empty()) return Error::WithCause(reason, err);
  return Error::WithCause("the sync server could not pair this device. Get a fresh link and try again", err);
}

}  // namespace

Result<CrossDeviceSyncService::DeviceIdentity> CrossDeviceSyncService::deviceIdentity() {
  if (!DB) return Fail(Error::New("crossdevice: no database"));
  auto id = db::GetOrCreateDeviceID(*DB);
  if (!id) return Fail(id.error());
  auto kp = db::GetOrCreateDeviceKeypair(*DB);
  if (!kp) return Fail(kp.error());
  return DeviceIdentity{*id, keys::Hex(kp->pub), kp->priv};
}

std::optional<std::string> CrossDeviceSyncService::dek() {
  const std::string hex(TrimSpace(Setting("crossdevice.dek")));
  if (hex.empty()) return std::nullopt;
  auto raw = keys::DecodeHex(hex);
  if (!raw || raw->size() != keys::kDEKSize) return std::nullopt;
  return *raw;
}

Error CrossDeviceSyncService::storeDEK(std::string_view key) {
  if (!DB) return Error::New("crossdevice: no database");
  if (key.size() != keys::kDEKSize) return Error::New("crossdevice: a sync key must be 32 bytes");
  return db::SetAppSetting(*DB, "crossdevice.dek", keys::Hex(key), true);
}

Error CrossDeviceSyncService::guardSilentFork() {
  const std::string evidence = pairingEvidence();
  if (evidence.empty()) return {};
  if (!fork_warned_.exchange(true)) {
    Logf("crossdevice: refusing to create a NEW sync user \xE2\x80\x94 %s; link this device again instead",
         evidence.c_str());
  }
  // A computer the hub unlinked says so, until it is linked again.
  const Error& why = unlinked() ? kErrUnlinked : kErrSessionLost;
  setReachErr(why);
  return why;
}

Result<std::string> CrossDeviceSyncService::PairNew(const Context& ctx) {
  if (Error e = guardSilentFork()) return Fail(e);
  if (BaseURL().empty()) return Fail(Error::New("set the sync server address first"));
  auto me = deviceIdentity();
  if (!me) return Fail(me.error());
  auto body = EncodeBody(Json{{"deviceId", me->id}, {"publicKey", me->pub_hex}, {"deviceName", defaultDeviceName()}});
  if (!body) return Fail(body.error());
  auto got = Requester()->Post(ctx, "/pair/new", "", *body);
  if (!got) return Fail(got.error());
  auto j = ParseJSON(*got);
  const Json answer = j ? *j : Json();
  const std::string access = FoldedText(answer, "accessToken");
  if (access.empty()) return Fail(Error::New("the sync server issued no session"));
  auto key = keys::NewDEK();
  if (!key) return Fail(key.error());
  if (Error e = storeDEK(std::string_view(*key))) return Fail(e);
  if (Error e = storeTokens(access, FoldedText(answer, "refreshToken"))) {
    Ignore(db::DeleteAppSetting(*DB, "crossdevice.dek"));
    return Fail(e);
  }
  escrowDEKNow(ctx);
  return FoldedText(answer, "code");
}

Result<std::string> CrossDeviceSyncService::GeneratePairingCode(const Context& ctx) {
  return mintPairingCode(ctx, false);
}

Result<std::string> CrossDeviceSyncService::mintPairingCode(const Context& ctx, bool companion) {
  if (Bearer().empty()) {
    auto code = PairNew(ctx);
    if (!code || !companion) return code;
  }
  const Json req = companion ? Json{{"lumbet", true}} : Json::object();
  auto got = Requester()->Post(ctx, "/pair/code", "", DumpJSON(req));
  if (!got) return Fail(got.error());
  auto j = ParseJSON(*got);
  const std::string code = j ? FoldedText(*j, "code") : "";
  if (code.empty()) return Fail(Error::New("could not generate a pairing code"));
  return code;
}

Error CrossDeviceSyncService::PairClaim(const Context& ctx, const std::string& code) {
  const std::string base = BaseURL();
  if (base.empty()) return Error::New("set the sync server address first");
  auto me = deviceIdentity();
  if (!me) return me.error();
  Json req{{"code", std::string(TrimSpace(code))},
           {"deviceId", me->id},
           {"publicKey", me->pub_hex},
           {"deviceName", defaultDeviceName()}};
  std::string bind = currentJoinBind();
  if (bind.empty() && JoinBinding) bind = JoinBinding();
  if (!bind.empty()) req["joinBind"] = bind;
  auto body = EncodeBody(req);
  if (!body) return body.error();
  // A claim presents no session: the hub may be a new one, and whatever
  // this device held belongs to its issuer alone.
  auto got = postWithoutSession(ctx, base, "/pair/claim", *body);
  if (!got) return ClaimRefusal(got.error());
  auto j = ParseJSON(*got);
  const Json answer = j ? *j : Json();
  const std::string access = FoldedText(answer, "accessToken");
  if (access.empty()) return Error::New("pairing failed");
  return storeJoinedSession(access, FoldedText(answer, "refreshToken"), FoldedText(answer, "dek"));
}

Error CrossDeviceSyncService::storeJoinedSession(const std::string& access, const std::string& refresh,
                                                 const std::string& dek_b64) {
  if (!DB) return Error::New("crossdevice: no database");
  Ignore(db::SetAppSetting(*DB, "crossdevice.cursor", "", false));
  Ignore(db::DeleteAppSetting(*DB, "crossdevice.dek"));
  Ignore(db::DeleteAppSetting(*DB, "crossdevice.dek_escrowed"));
  Ignore(db::SetUserSetting(*DB, "global", "crossdevice.setup_manifest", ""));
  resetRefreshLatch();
  if (!dek_b64.empty()) {
    auto raw = encryption::Base64Decode(TrimSpace(dek_b64));
    if (raw && raw->size() == keys::kDEKSize && !storeDEK(*raw)) {
      Ignore(db::SetAppSetting(*DB, "crossdevice.dek_escrowed", "1", false));
    }
  }
  return storeTokens(access, refresh);
}

// ---- Escrow.

void CrossDeviceSyncService::escrowDEK(const Context& ctx) {
  auto key = dek();
  if (!key || BaseURL().empty() || Bearer().empty()) return;
  {
    std::lock_guard lk(escrow_mu_);
    if (escrow_unsupported_) return;
  }
  if (Setting("crossdevice.dek_escrowed") == "1") {
    if (!escrowLost(ctx)) return;
    Ignore(db::DeleteAppSetting(*DB, "crossdevice.dek_escrowed"));
  }
  auto got = Requester()->Post(ctx, "/keys/escrow", "", DumpJSON(Json{{"dek", encryption::Base64Encode(*key)}}));
  if (got) {
    Ignore(db::SetAppSetting(*DB, "crossdevice.dek_escrowed", "1", false));
    return;
  }
  const int status = hubclient::StatusCode(got.error());
  if (status == 404 || status == 501) {
    std::lock_guard lk(escrow_mu_);
    escrow_unsupported_ = true;
  }
}

bool CrossDeviceSyncService::escrowLost(const Context& ctx) {
  {
    std::lock_guard lk(escrow_mu_);
    if (escrow_checked_) return false;
    escrow_checked_ = true;
  }
  auto got = Requester()->Get(ctx, "/keys/escrow", "");
  return !got && hubclient::StatusCode(got.error()) == 404;
}

void CrossDeviceSyncService::escrowDEKNow(const Context& ctx) {
  escrowDEK(ctx);
  if (!escrowRecorded()) escrowDEK(ctx);
}

bool CrossDeviceSyncService::escrowRecorded() {
  {
    std::lock_guard lk(escrow_mu_);
    if (escrow_unsupported_) return true;
  }
  return Setting("crossdevice.dek_escrowed") == "1";
}

bool CrossDeviceSyncService::escrowSettled(const Context& ctx) {
  if (!dek() || BaseURL().empty() || Bearer().empty()) return false;
  {
    std::lock_guard lk(escrow_mu_);
    if (escrow_unsupported_) return true;
  }
  auto got = Requester()->Get(ctx, "/keys/escrow", "");
  if (!got) return hubclient::StatusCode(got.error()) == 501;
  auto j = ParseJSON(*got);
  return j && j->is_object() && j->value("escrowed", false);
}

Error CrossDeviceSyncService::ensureEscrowed(const Context& ctx) {
  const Duration waits[] = {std::chrono::milliseconds(300), std::chrono::milliseconds(600)};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (ctx.Done()) return ctx.Err();
    escrowDEK(ctx);
    if (escrowSettled(ctx)) return {};
    if (attempt < 2 && !SleepFor(ctx, waits[attempt])) return ctx.Err();
  }
  return kErrSecuringKey;
}

// ---- The key exchange of each cycle.

void CrossDeviceSyncService::ensureOwnDEK(const Context& ctx) {
  if (dek() || BaseURL().empty() || Bearer().empty()) return;
  if (DeviceSyncMode().mode != "local_server") return;
  auto key = keys::NewDEK();
  if (!key) {
    Logf("crossdevice: minting the local hub key failed: %s", key.error().Message().c_str());
    return;
  }
  if (Error e = storeDEK(std::string_view(*key))) {
    Logf("crossdevice: storing the local hub key failed: %s", e.Message().c_str());
    return;
  }
  Logf("crossdevice: minted the local hub sync key (local_server had none)");
  escrowDEKNow(ctx);
}

void CrossDeviceSyncService::syncKeys(const Context& ctx) {
  if (BaseURL().empty() || Bearer().empty()) return;
  auto me = deviceIdentity();
  if (!me) return;
  escrowDEK(ctx);
  if (auto key = dek()) {
    auto got = Requester()->Get(ctx, "/keys/pending", "");
    if (!got) return;
    auto j = ParseJSON(*got);
    if (!j || !j->is_object() || !j->contains("devices") || !(*j)["devices"].is_array()) return;
    for (const auto& d : (*j)["devices"]) {
      const std::string id = FoldedText(d, "deviceId");
      if (id.empty() || id == me->id) continue;
      auto pub = keys::DecodeHex(FoldedText(d, "publicKey"));
      if (!pub) continue;
      auto box = keys::SealTo(*pub, *key);
      if (!box) continue;
      auto sent = Requester()->Post(
          ctx, "/keys/grant", "", DumpJSON(Json{{"deviceId", id}, {"wrappedDek", encryption::Base64Encode(*box)}}));
      if (sent) {
        Logf("crossdevice: sealed the sync key to device %s", id.c_str());
      } else {
        Logf("crossdevice: key grant to device %s failed: %s", id.c_str(), sent.error().Message().c_str());
      }
    }
    return;
  }
  auto got = Requester()->Get(ctx, "/keys/for?deviceId=" + hubclient::QueryEscape(me->id), "");
  if (!got) {
    if (hubclient::StatusCode(got.error()) == 404) ensureOwnDEK(ctx);
    return;
  }
  auto j = ParseJSON(*got);
  if (!j) return;
  if (std::string raw_b64 = FoldedText(*j, "dek"); !raw_b64.empty()) {
    auto raw = encryption::Base64Decode(raw_b64);
    if (raw && raw->size() == keys::kDEKSize && !storeDEK(*raw)) {
      Ignore(db::SetAppSetting(*DB, "crossdevice.dek_escrowed", "1", false));
    }
    return;
  }
  auto box = encryption::Base64Decode(FoldedText(*j, "wrappedDek"));
  if (!box) return;
  auto opened = keys::OpenSealed(me->priv, *box);
  if (!opened) return;
  if (storeDEK(*opened)) return;
  Logf("crossdevice: received the sync key \xE2\x80\x94 device is now sync-capable");
}

}  // namespace kestiva::services::crossdevice
