// Key custody (device-to-device grants and the hub's escrow of the data
// key), the device list and the erasure of a user's hub account.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/keys/keys.h"
#include "server/internal/api/internal.h"
#include "server/internal/transport/transport.h"

namespace kestiva::server::api {

namespace {

// Where the escrowed key is sealed: bound to its user, so a row copied to
// another user does not open.
vault::Place UserKeyPlace(const std::string& user_id) { return vault::Place{"user_key", user_id, user_id}; }

// Detail text for events about one device. The value need not be a real device id:
// EnsureEscrowedUserKey passes "hub", which gives {"deviceId":"hub"}.
std::string DeviceDetail(const std::string& device_id) {
  OrderedJson j;
  j["deviceId"] = device_id;
  return DumpJSON(j);
}

// Scans the user's own device list for the id. A store error counts as "not this user's device",
// so keysGrant and keysFor answer 404 on it rather than act on an unproven id.
bool DeviceOfUser(store::Store& s, const std::string& user_id, const std::string& device_id) {
  auto list = s.ListDevices(user_id, "");
  if (!list) return false;
  for (const auto& d : *list) {
    if (d.ID == device_id) return true;
  }
  return false;
}

// Least time between two key_unseal_failed events. It is measured from one timestamp for the whole
// server, not one per user.
constexpr int64_t kUnsealReportMs = 15LL * 60 * 1000;
// Least time between two audit events for the same user and device.
constexpr int64_t kServedReportMs = 24LL * 3600 * 1000;
constexpr int64_t kSeenWriteMs = 60LL * 1000;
// Size at which key_served_at_ and seen_at_ drop their expired entries before an insert. It is not
// a hard cap: if no entry has expired, the map goes on growing.
constexpr size_t kAuditMapTrim = 10000;

}  // namespace

// Mints a key for a user who has none in escrow. True means that this call stored a new key; false
// means that there was nothing to do, either because no Sealer is set or because a key already
// exists. Repeated calls therefore leave the first key in place.
Result<bool> Server::EnsureEscrowedUserKey(const std::string& user_id) {
  if (Sealer == nullptr) return false;
  auto stored = Store->UserKey(user_id);
  // A failed read must not pass for "no key yet": the code below would then mint a new key and put
  // it over the one already stored.
  if (!stored) return Fail(stored.error());
  if (*stored) return false;
  auto dek = keys::NewDEK();
  if (!dek) return Fail(dek.error());
  auto sealed = Sealer->SealAt(UserKeyPlace(user_id), *dek);
  if (!sealed) return Fail(sealed.error());
  if (Error e = Store->PutUserKey(user_id, *sealed)) return Fail(e);
  Emit("key_escrowed", "info", user_id, "hub minted + escrowed its sync key", DeviceDetail("hub"));
  return true;
}

// Opens the user's escrowed key and returns it as base64. A missing Sealer, an empty user, a store
// error, an absent row and a key that does not open all give nullopt, so keysFor has one fallback
// for all of them. Only the failed open is logged and reported.
std::optional<std::string> Server::escrowedDEK(const std::string& user_id) {
  if (Sealer == nullptr || user_id.empty()) return std::nullopt;
  auto stored = Store->UserKey(user_id);
  if (!stored || !*stored) return std::nullopt;
  auto plain = Sealer->OpenAt(UserKeyPlace(user_id), **stored);
  if (plain) return encryption::Base64Encode(std::string_view(*plain));
  Logf("keys: escrowed key for user=%s cannot be opened: %s", user_id.c_str(), plain.error().Message().c_str());
  bool report = false;
  const int64_t now = UnixMillis(clock->Now());
  {
    std::lock_guard lock(key_audit_mu_);
    // Zero means that nothing has been reported yet, so the first failure is reported whatever the
    // clock says. After a report at 1,000,000 ms, a failure at 1,899,999 is only logged, and one
    // at 1,900,000 is reported again, even if the two concern different users.
    if (now - unseal_fail_at_ >= kUnsealReportMs || unseal_fail_at_ == 0) {
      unseal_fail_at_ = now;
      report = true;
    }
  }
  // The decision is made under key_audit_mu_ and carried out in a flag, so the lock is not held
  // while the event is built and emitted.
  if (report) {
    OrderedJson d;
    d["error"] = plain.error().Message();
    Emit("key_unseal_failed", "warn", user_id,
         "escrowed sync key cannot be opened — check the vault master key; new devices fall back to the "
         "device-grant relay",
         DumpJSON(d));
  }
  return std::nullopt;
}

// Emits an audit event unless the same user and device had one within the last 24 hours. It limits
// only the events, not the serving: keysFor returns the key each time. The kind is not part of the
// map's key, so events of different kinds for one device would share the window.
void Server::auditKeyServed(const std::string& kind, const std::string& user_id, const std::string& device_id,
                            const std::string& message) {
  const int64_t now = UnixMillis(clock->Now());
  {
    std::lock_guard lock(key_audit_mu_);
    const std::string key = user_id + "|" + device_id;
    auto it = key_served_at_.find(key);
    if (it != key_served_at_.end() && now - it->second < kServedReportMs) return;
    // Entries past the window no longer suppress anything, so dropping them changes no later
    // decision.
    if (key_served_at_.size() >= kAuditMapTrim) {
      std::erase_if(key_served_at_, [&](const auto& e) { return now - e.second >= kServedReportMs; });
    }
    // Stamped under the same lock as the check, so of two simultaneous requests for one device
    // only one goes on to emit.
    key_served_at_[key] = now;
  }
  Emit(kind, "info", user_id, message, DeviceDetail(device_id));
}

// Records device activity in the store at most once a minute per user and device, to spare a write
// on each request. A suppressed call does not move the stamp, so a device that keeps calling is
// still written once the minute is over. Sessions without a device are ignored.
void Server::noteSeen(const std::string& user_id, const std::string& device_id) {
  if (device_id.empty()) return;
  const int64_t now = UnixMillis(clock->Now());
  {
    std::lock_guard lock(seen_mu_);
    const std::string key = user_id + "|" + device_id;
    auto it = seen_at_.find(key);
    if (it != seen_at_.end() && now - it->second < kSeenWriteMs) return;
    if (seen_at_.size() >= kAuditMapTrim) {
      std::erase_if(seen_at_, [&](const auto& e) { return now - e.second >= kSeenWriteMs; });
    }
    seen_at_[key] = now;
  }
  // A failed write is only logged, so it does not fail the caller's request.
  if (Error e = Store->TouchDeviceSeen(user_id, device_id)) Logf("auth: note device seen: %s", e.Message().c_str());
}

// Asks the store to remove the user's idle Lumbet devices, with a cutoff 14 days (1,209,600,000
// ms) before now. It returns nothing and only logs errors, so the caller cannot be stopped by a
// failed cleanup.
void Server::pruneOldLumbets(const std::string& user_id, const std::string& device_id) {
  if (user_id.empty()) return;
  const int64_t cutoff = UnixMillis(clock->Now()) - 14LL * 24 * 3600 * 1000;
  auto [removed, err] = Store->PruneIdleLumbetDevices(user_id, device_id, cutoff);
  if (err) Logf("pair/claim: prune old lumbet devices: %s", err.Message().c_str());
  // Runs after an error too, so any removal returned along with it still gets its event.
  for (const std::string& id : removed) {
    Emit("device_revoked", "warn", user_id, "idle Lumbet device removed after a new Lumbet paired", DeviceDetail(id));
  }
}

// Takes the data key from a device and stores it sealed. The user comes from the session, never
// from the body, and the key is sealed at that user's place, the same one escrowedDEK opens.
void Server::keysEscrow(net::ServerRequest& r, net::ResponseWriter& w) {
  if (Sealer == nullptr) return Plain(w, 501, "key escrow not configured on this server");
  auto body = DecodeObject(r.body, 4096);
  std::string text;
  // GetString yields true on failure, so a body that does not parse and an unusable "dek" end in
  // the same 400.
  if (!body || GetString(*body, "dek", text)) return Plain(w, 400, "bad request");
  // Whitespace around the text is tolerated, but the decoded key must have the exact length: 31 or
  // 33 bytes are refused with the same message as text that is not base64.
  auto dek = encryption::Base64DecodeSecret(TrimSpace(text));
  if (!dek || dek->size() != keys::kDEKSize) return Plain(w, 400, "dek must be base64 of a 32-byte key");
  const std::string uid = UserOf(r);
  auto sealed = Sealer->SealAt(UserKeyPlace(uid), *dek);
  if (!sealed) return Plain(w, 500, "seal failed");
  // Has to be read before the put, after which a row is there in any case. The result only chooses
  // between the key_replaced and key_escrowed events.
  auto existing = Store->UserKey(uid);
  const bool had = existing && *existing;
  if (Error err = Store->PutUserKey(uid, *sealed)) return StoreFailure(w, err);
  if (had) {
    Emit("key_replaced", "info", uid, "sync key replaced in escrow", DeviceDetail(DeviceOf(r)));
  } else {
    Emit("key_escrowed", "info", uid, "sync key escrowed", DeviceDetail(DeviceOf(r)));
  }
  w.SetStatus(204);
}

// Tells whether a key is stored without opening it, so a row that cannot be unsealed still counts
// as escrowed. Without a Sealer the answer is 404 even if a row exists, since the key could not be
// served.
void Server::keysEscrowStatus(net::ServerRequest& r, net::ResponseWriter& w) {
  auto stored = Store->UserKey(UserOf(r));
  if (!stored) return StoreFailure(w, stored.error());
  if (!*stored || Sealer == nullptr) return Plain(w, 404, "no escrowed key");
  WriteJSON(w, 200, R"({"escrowed":true})");
}

void Server::keysPending(net::ServerRequest& r, net::ResponseWriter& w) {
  auto pending = Store->PendingKeyDevices(UserOf(r));
  if (!pending) return StoreFailure(w, pending.error());
  OrderedJson j;
  // Set before the loop, so a user with no pending devices gets an empty array rather than an
  // answer without the field.
  j["devices"] = OrderedJson::array();
  for (const auto& d : *pending) {
    OrderedJson e;
    e["deviceId"] = d.DeviceID;
    e["publicKey"] = d.PublicKey;
    j["devices"].push_back(std::move(e));
  }
  WriteJSON(w, 200, DumpJSON(j));
}

// Stores a key that another device has wrapped for the named one. The hub neither opens nor checks
// the wrapped text; keysFor hands it out as it was received.
void Server::keysGrant(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body);
  std::string device_id, wrapped;
  if (!body || GetString(*body, "deviceId", device_id) || GetString(*body, "wrappedDek", wrapped) || device_id.empty()) {
    return Plain(w, 400, "bad request");
  }
  const std::string uid = UserOf(r);
  // The id comes from the body, so it is checked against the caller's own devices before a grant
  // is stored.
  if (!DeviceOfUser(*Store, uid, device_id)) return Plain(w, 404, "device not found");
  if (Error err = Store->GrantKey(uid, device_id, wrapped)) return StoreFailure(w, err);
  w.SetStatus(204);
}

// Answers from two sources in order: the grant made for the device, then the escrow. A wrapped key
// thus goes out whenever there is one, and the plain key is only the fallback.
void Server::keysFor(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string uid = UserOf(r);
  const std::string device_id = r.query.Get("deviceId");
  auto grant = Store->WrappedKeyFor(uid, device_id);
  if (!grant) return StoreFailure(w, grant.error());
  if (*grant) {
    OrderedJson j;
    j["wrappedDek"] = **grant;
    return WriteJSON(w, 200, DumpJSON(j));
  }
  // The escrowed key in plain only over loopback or the sealed channel,
  // and only for a device of this user.
  if (transport::Private(transport::Classify(r)) && DeviceOfUser(*Store, uid, device_id)) {
    if (auto dek = escrowedDEK(uid)) {
      auditKeyServed("key_served_fallback", uid, device_id, "sync key served to a device from the escrow");
      OrderedJson j;
      j["dek"] = *dek;
      return WriteJSON(w, 200, DumpJSON(j));
    }
  }
  // One answer for several causes: no grant, a path that is not private, a device of another user,
  // or an escrow that is absent or does not open.
  Plain(w, 404, "not granted yet");
}

void Server::devicesRevoke(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body, 4096);
  std::string device_id;
  if (!body || GetString(*body, "deviceId", device_id) || device_id.empty()) return Plain(w, 400, "bad request");
  const std::string uid = UserOf(r);
  auto removed = Store->RevokeDevice(uid, device_id);
  if (!removed) return StoreFailure(w, removed.error());
  // Nothing was removed, so no event is emitted: revoking the same device twice gives 204, then
  // 404, and one event.
  if (!*removed) return Plain(w, 404, "device not found");
  Emit("device_revoked", "warn", uid, "device unlinked — sessions and key grant removed", DeviceDetail(device_id));
  w.SetStatus(204);
}

// Unlinks the session's own device. Unlike devicesRevoke it answers 204 even if the device was
// already gone, as the caller's aim is met either way; the event is emitted only for a real
// removal.
void Server::devicesLeave(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string uid = UserOf(r), did = DeviceOf(r);
  if (uid.empty() || did.empty()) return Plain(w, 400, "this session belongs to no device");
  auto removed = Store->RevokeDevice(uid, did);
  if (!removed) return StoreFailure(w, removed.error());
  if (*removed) {
    OrderedJson d;
    d["deviceId"] = did;
    d["self"] = true;
    Emit("device_revoked", "warn", uid, "device unlinked itself — sessions and key grant removed", DumpJSON(d));
  }
  w.SetStatus(204);
}

void Server::devicesRename(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body, 4096);
  std::string device_id, name;
  if (!body || GetString(*body, "deviceId", device_id) || GetString(*body, "name", name) || device_id.empty()) {
    return Plain(w, 400, "bad request");
  }
  // The name is stored as DeviceName returns it, not as it was sent.
  auto changed = Store->RenameDevice(UserOf(r), device_id, DeviceName(name));
  if (!changed) return StoreFailure(w, changed.error());
  if (!*changed) return Plain(w, 404, "device not found");
  w.SetStatus(204);
}

void Server::devicesCount(net::ServerRequest& r, net::ResponseWriter& w) {
  auto count = Store->DeviceCount(UserOf(r), DeviceOf(r));
  if (!count) return StoreFailure(w, count.error());
  OrderedJson j;
  j["count"] = count->count;
  j["thisDevice"] = count->this_device;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::devicesList(net::ServerRequest& r, net::ResponseWriter& w) {
  auto list = Store->ListDevices(UserOf(r), DeviceOf(r));
  if (!list) return StoreFailure(w, list.error());
  OrderedJson j;
  j["devices"] = OrderedJson::array();
  for (const auto& d : *list) {
    OrderedJson e;
    e["id"] = d.ID;
    e["name"] = d.Name;
    e["enrolledAt"] = d.EnrolledAt;
    e["lastSeen"] = d.LastSeen;
    e["current"] = d.Current;
    e["lumbet"] = d.Lumbet;
    j["devices"].push_back(std::move(e));
  }
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::localUserID(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string uid = UserOf(r);
  if (uid.empty()) return Plain(w, 401, "unauthorized");
  OrderedJson j;
  j["userId"] = uid;
  WriteJSON(w, 200, DumpJSON(j));
}

// Erases the user, but only from the last linked device. The order matters: the mail store is
// purged before the user is deleted, so a failed purge leaves the user in place and the request
// can be repeated.
void Server::deleteAccount(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string uid = UserOf(r), did = DeviceOf(r);
  auto count = Store->DeviceCount(uid, did);
  if (!count) return StoreFailure(w, count.error());
  // The session's own device does not block the erase. With two devices including this one, others
  // is 1 and the answer is 409; with this one alone it is 0. A session without a device subtracts
  // nothing, so one linked device is enough to refuse it.
  const int64_t others = count->count - (count->this_device ? 1 : 0);
  if (others > 0) {
    OrderedJson j;
    j["error"] = "other devices are still linked — unlink them first";
    j["devices"] = others;
    return WriteJSON(w, 409, DumpJSON(j));
  }
  // Counted before anything is erased, because the number goes into the erasure record, the event
  // and the answer. A failed read counts as 0 and does not stop the erase.
  auto accounts = Store->StandinAccounts(uid);
  const int64_t n = accounts ? static_cast<int64_t>(accounts->size()) : 0;
  if (Engine != nullptr) {
    if (Error e = Engine->PurgeUser(uid)) return Plain(w, 500, Wrap("purge mail store", e).Message());
  }
  // Named by the session that asked, so that its retry finds it; the
  // machine's own token is no session and outlives the user.
  const std::string token = Bearer(r);
  // An empty LocalAuthToken means that none is set; without the first test, a request with no
  // token would compare equal to it.
  const bool machine = !LocalAuthToken.empty() && keys::ConstantTimeEqual(token, LocalAuthToken);
  const store::Erasure by{machine ? "user:" + uid : store::HashToken(token), uid, did, n};
  // The event is written with the erasure, or the erase does not happen:
  // a write that failed after the erase committed could not be made again.
  const store::Event told = erasedEvent(by);
  if (Error e = Store->DeleteUser(uid, &by, &told)) return StoreFailure(w, e, [&] { Plain(w, 500, e.Message()); });
  // Whether anything of the user is still being deleted; unknown, the
  // device is told to ask again.
  auto kept = Store->ErasureBy(by.token_hash);
  store::Erasure told_of = by;
  told_of.finished = false;
  answerErased(w, kept && *kept ? **kept : told_of);
}

// Builds the event from the erasure record alone, so the one stored by deleteAccount and the alert
// sent by answerErased, possibly on a later retry, say the same.
store::Event Server::erasedEvent(const store::Erasure& by) {
  OrderedJson d;
  d["accounts"] = by.accounts;
  d["deviceId"] = by.device_id;
  d["self"] = true;
  store::Event e;
  e.UserID = by.user_id;
  e.Kind = "user_deleted";
  e.Severity = "warn";
  e.Message = "user erased their sync account — the last device unlinked";
  e.Detail = DumpJSON(d);
  return e;
}

void Server::answerErased(net::ResponseWriter& w, const store::Erasure& by) {
  // Whoever learns first that the erase committed tells of it, once, in
  // the log and to the user's alerts (the event went with the erasure):
  // the erase's own request, or the device's retry after that request's
  // answer was lost. A claim that fails is answered as the store's
  // absence, and the retry claims it.
  auto first = Store->ClaimErasureNotice(by.token_hash);
  if (!first) return StoreFailure(w, first.error());
  if (*first) {
    Logf("account: user %s erased their own cloud data (device=%s accounts=%lld)", by.user_id.c_str(),
         by.device_id.c_str(), static_cast<long long>(by.accounts));
    const store::Event e = erasedEvent(by);
    if (Sealer != nullptr && NotifyUserAlert) {
      // The hook and the event are captured by value, as the work may run after this call has
      // returned.
      Background([hook = NotifyUserAlert, e] { hook(e.UserID, e.Severity, e.Kind, e.Message, e.Detail); });
    }
  }
  // The user is erased either way (no session, key or device of it is
  // left); "finished" false says that its stored records are still being
  // deleted, and the device may ask again with the same session.
  OrderedJson j;
  j["deleted"] = by.user_id;
  j["accounts"] = by.accounts;
  j["finished"] = by.finished;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::presence(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body);
  std::string device_id, name;
  if (!body || GetString(*body, "deviceId", device_id) || GetString(*body, "deviceName", name) || device_id.empty()) {
    return Plain(w, 400, "bad request");
  }
  if (Error err = Store->TouchDeviceNamed(UserOf(r), device_id, DeviceName(name))) return StoreFailure(w, err);
  w.SetStatus(204);
}

}  // namespace kestiva::server::api
