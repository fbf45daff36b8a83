// The phone companion's routes: the hub relays sealed snapshots, commands
// and results between the phone and whatever executes its commands (a
// desktop holding the lease, or the hub's own executor), and never looks
// inside them.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "server/internal/api/internal.h"

namespace kestiva::server::api {

const Error ErrLumbetHubExecutionOff = Error::New("lumbet rpc: hub execution is off");
const Error ErrLumbetUploadTooLarge = Error::New("lumbet upload too large");
const Error ErrLumbetUploadsFull = Error::New("lumbet uploads: too many staged");

namespace {

// The "blob" member, base64-decoded; nullopt with the answer written.
std::optional<std::string> Blob(const Json& body, net::ResponseWriter& w) {
  std::string text;
  if (GetString(body, "blob", text)) {
    Plain(w, 400, "bad request");
    return std::nullopt;
  }
  auto bytes = encryption::Base64Decode(TrimSpace(text));
  if (!bytes) {
    Plain(w, 400, "blob must be base64");
    return std::nullopt;
  }
  // Every blob is sealed, so never empty: an empty one is a request that
  // carries none.
  if (bytes->empty()) {
    Plain(w, 400, "blob required");
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace

bool Server::LongPollLimiter::acquire(const std::string& user_id) {
  std::lock_guard lock(mu);
  int& mine = per_user[user_id];
  if (total >= kTotal || mine >= kPerUser) {
    if (mine == 0) per_user.erase(user_id);
    return false;
  }
  ++total;
  ++mine;
  return true;
}

void Server::LongPollLimiter::release(const std::string& user_id) {
  std::lock_guard lock(mu);
  --total;
  auto it = per_user.find(user_id);
  if (it != per_user.end() && --it->second < 1) per_user.erase(it);
}

void Server::putLumbetSnapshot(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body, kLumbetBodyLimit);
  int64_t updated_at = 0;
  if (!body || GetInt64(*body, "updatedAt", updated_at)) return Plain(w, 400, "bad request");
  auto blob = Blob(*body, w);
  if (!blob) return;
  if (updated_at <= 0) updated_at = UnixMillis(clock->Now());
  if (Error e = Store->PutLumbetSnapshot(UserOf(r), *blob, updated_at)) return StoreFailure(w, e);
  WriteJSON(w, 200, "{\"ok\":true}");
}

void Server::getLumbetSnapshot(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string uid = UserOf(r);
  int64_t since = 0;
  if (!ParseInt64(r.query.Get("since"), since)) since = 0;
  if (since > 0) {
    auto at = Store->GetLumbetSnapshotUpdatedAt(uid);
    if (!at) return StoreFailure(w, at.error());
    if (!at->has_value()) return w.SetStatus(204);
    if (since >= **at) return w.SetStatus(304);
  }
  auto snap = Store->GetLumbetSnapshot(uid);
  if (!snap) return StoreFailure(w, snap.error());
  if (!snap->has_value()) return w.SetStatus(204);
  OrderedJson j;
  j["blob"] = encryption::Base64Encode((*snap)->Ciphertext);
  j["updatedAt"] = (*snap)->UpdatedAt;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::postLumbetCommand(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body, kLumbetBodyLimit);
  if (!body) return Plain(w, 400, "bad request");
  auto blob = Blob(*body, w);
  if (!blob) return;
  const std::string uid = UserOf(r);
  auto id = Store->EnqueueLumbetCommand(uid, *blob);
  if (!id) {
    if (Is(id.error(), store::ErrLumbetQueueFull)) {
      w.SetHeader("Retry-After", "30");
      return Plain(w, 429, "too many queued commands");
    }
    return StoreFailure(w, id.error());
  }
  PublishNotify(uid);
  if (Engine != nullptr) Engine->KickLumbetExecute(uid);
  OrderedJson j;
  j["id"] = *id;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::getLumbetCommands(net::ServerRequest& r, net::ResponseWriter& w) {
  auto cmds = Store->DrainLumbetCommands(UserOf(r), 0);
  if (!cmds) return StoreFailure(w, cmds.error());
  OrderedJson j;
  j["commands"] = OrderedJson::array();
  for (const store::LumbetCommand& c : *cmds) {
    OrderedJson o;
    o["id"] = c.ID;
    o["blob"] = encryption::Base64Encode(c.Ciphertext);
    j["commands"].push_back(std::move(o));
  }
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::postLumbetResult(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body, kLumbetBodyLimit);
  int64_t id = 0;
  if (!body || GetInt64(*body, "id", id)) return Plain(w, 400, "bad request");
  if (id == 0) return Plain(w, 400, "id required");
  auto blob = Blob(*body, w);
  if (!blob) return;
  const std::string uid = UserOf(r);
  if (Error e = Store->PutLumbetResult(uid, id, *blob, UnixMillis(clock->Now()))) {
    return StoreFailure(w, e);
  }
  PublishNotify(uid);
  WriteJSON(w, 200, "{\"ok\":true}");
}

void Server::postLumbetLease(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body, kLumbetBodyLimit);
  std::string device;
  int64_t ttl = 0;
  bool force = false;
  if (!body || GetString(*body, "deviceId", device) || GetInt64(*body, "ttlMs", ttl) || GetBool(*body, "force", force)) {
    return Plain(w, 400, "bad request");
  }
  device = std::string(TrimSpace(device));
  if (device.empty()) return Plain(w, 400, "deviceId required");
  // A device claims the lease for itself only.
  if (const std::string caller = DeviceOf(r); !caller.empty() && caller != device) {
    return Plain(w, 403, "deviceId is not this device");
  }
  auto lease = Store->ClaimLumbetLease(UserOf(r), device, ttl, force);
  if (!lease) return StoreFailure(w, lease.error());
  OrderedJson j;
  j["granted"] = lease->Granted;
  j["ownerDeviceId"] = lease->Owner;
  j["expiresAt"] = lease->ExpiresAt;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::getLumbetResult(net::ServerRequest& r, net::ResponseWriter& w) {
  int64_t id = 0;
  if (!ParseInt64(TrimSpace(r.query.Get("id")), id) || id == 0) return Plain(w, 400, "id required");
  const std::string uid = UserOf(r);
  const bool wait = r.query.Get("wait") == "1";
  // Subscribed before the first read, so a result stored between the read
  // and the wait still wakes this request.
  std::shared_ptr<Signal> sig;
  if (wait) sig = notify_->Subscribe(uid);
  struct Unsub {
    Server* s;
    const std::string& uid;
    std::shared_ptr<Signal>& sig;
    ~Unsub() {
      if (sig) s->notify_->Unsubscribe(uid, sig);
    }
  } unsub{this, uid, sig};
  auto answer = [&]() -> bool {
    auto res = Store->GetLumbetResult(uid, id);
    if (!res) {
      StoreFailure(w, res.error());
      return true;
    }
    if (!res->has_value()) return false;
    OrderedJson j;
    j["blob"] = encryption::Base64Encode(**res);
    WriteJSON(w, 200, DumpJSON(j));
    return true;
  };
  if (answer()) return;
  if (!wait) return w.SetStatus(204);
  const bool slot = long_polls_.acquire(uid);
  struct Release {
    Server* s;
    const std::string& uid;
    bool slot;
    ~Release() {
      if (slot) s->long_polls_.release(uid);
    }
  } release{this, uid, slot};
  const Duration limit = slot ? Duration(std::chrono::seconds(25)) : Duration(std::chrono::seconds(1));
  auto [ctx, cancel] = WithTimeout(WithClock(r.ctx, *clock), limit);
  struct Ends {
    CancelFunc& fn;
    ~Ends() { fn(); }
  } ends{cancel};
  while (sig->Wait(ctx)) {
    if (answer()) return;
  }
  if (r.ctx.Done()) return;  // the phone went away
  w.SetStatus(204);
}

void Server::postLumbetRPC(net::ServerRequest& r, net::ResponseWriter& w) {
  if (Engine == nullptr) return Plain(w, 404, "not available");
  auto body = DecodeObject(r.body, kLumbetBodyLimit);
  if (!body) return Plain(w, 400, "bad request");
  auto blob = Blob(*body, w);
  if (!blob) return;
  const std::string uid = UserOf(r);
  auto out = Engine->LumbetRPC(r.ctx, uid, *blob);
  if (!out) {
    if (Is(out.error(), ErrLumbetHubExecutionOff)) return Plain(w, 404, "not available");
    Logf("lumbet/rpc: user=%s: %s", uid.c_str(), out.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  OrderedJson j;
  j["blob"] = encryption::Base64Encode(*out);
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::postLumbetUpload(net::ServerRequest& r, net::ResponseWriter& w) {
  if (Engine == nullptr) return Plain(w, 501, "cloud sync engine not configured on this server");
  const std::string uid = UserOf(r);
  if (uid.empty()) return Plain(w, 401, "unauthorized");
  auto body = DecodeObject(r.body, kLumbetUploadLimit);
  std::string meta_text, blob_text;
  if (!body || GetString(*body, "meta", meta_text) || GetString(*body, "blob", blob_text)) {
    return Plain(w, 400, "bad request body");
  }
  if (TrimSpace(blob_text).empty()) return Plain(w, 400, "blob required");
  auto blob = encryption::Base64Decode(blob_text);
  if (!blob) return Plain(w, 400, "bad blob");
  std::string meta;
  if (!TrimSpace(meta_text).empty()) {
    auto m = encryption::Base64Decode(meta_text);
    if (!m) return Plain(w, 400, "bad meta");
    meta = std::move(*m);
  }
  auto id = Engine->StageLumbetUpload(uid, meta, *blob);
  if (!id) {
    if (Is(id.error(), ErrLumbetUploadTooLarge)) return Plain(w, 413, "file too large");
    if (Is(id.error(), ErrLumbetUploadsFull)) return Plain(w, 429, "too many uploads, try again shortly");
    Logf("lumbet/upload: user=%s: %s", uid.c_str(), id.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  OrderedJson j;
  j["uploadId"] = *id;
  WriteJSON(w, 200, DumpJSON(j));
}

}  // namespace kestiva::server::api
