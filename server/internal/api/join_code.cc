// Joining by mailbox, the part the devices drive: the typed-code exchange,
// the completion of a join when its pairing code is claimed, the list of
// devices that joined, and the held requests an owner can free.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/join/join.h"
#include "core/join/pake.h"
#include "server/internal/api/internal.h"
#include "server/internal/api/join_book.h"

namespace kestiva::server::api {

namespace {

void CodeRefusal(net::ResponseWriter& w, int status, const char* error) {
  join::CodeReply reply;
  reply.TriesLeft = 0;
  reply.Error = error;
  WriteJSON(w, status, join::CodeReplyJSON(reply));
}

// The "requestId" of a small JSON body.
std::optional<std::string> RequestIDOf(const net::ServerRequest& r) {
  auto body = DecodeObject(r.body, 4096);
  std::string rid;
  if (!body || GetString(*body, "requestId", rid)) return std::nullopt;
  return rid;
}

void OK(net::ResponseWriter& w) { WriteJSON(w, 200, "{\"ok\":true}"); }

}  // namespace

void Server::joinCode(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!allowPairClaim(SourceOf(r))) {
    noteRefusal(SourceOf(r), 429, "rate_limited (join codes and pairing claims over 30 in ten minutes)");
    return CodeRefusal(w, 429, "rate_limited");
  }
  if (r.body.size() > 4096) return Plain(w, 400, "bad request");
  auto req = join::ParseCodeRequest(r.body);
  if (!req || !join::ValidRequestID(req->RequestID)) return Plain(w, 400, "bad request");
  auto x = join::DecodeKey(req->X, 32);
  if (!x) return Plain(w, 400, "bad request");
  if (E2E == nullptr || Auth == nullptr || Store == nullptr || Sealer == nullptr) {
    return CodeRefusal(w, 404, "not_found");
  }

  // The request may have been accepted by another process of this
  // address: it is read from the book, and the try is taken only if no
  // other run took one since it was read.
  const int64_t now = UnixMillis(joinNow());
  std::string device_pub, code, user;
  int tries_left = -1;
  for (int attempt = 0; attempt < kJoinCodeTries + 2 && tries_left < 0; ++attempt) {
    auto row = Store->Joins().Get(req->RequestID, now);
    if (!row) {
      Logf("join: read the request: %s", row.error().Message().c_str());
      return StoreFailure(w, row.error(), [&] { CodeRefusal(w, 500, "server_error"); });
    }
    if (!*row) return CodeRefusal(w, 404, "not_found");
    const store::JoinPending& p = **row;
    if (p.Done || p.Placing || p.SealedCode.empty() || now > p.ExpiresAt) return CodeRefusal(w, 404, "not_found");
    auto key = Sealer->OpenAt(JoinKeyPlace(p.UserID, p.RequestID), p.SealedKey);
    auto typed = Sealer->OpenAt(JoinCodePlace(p.UserID, p.RequestID), p.SealedCode);
    if (!key || !typed) {
      Logf("join: rid=%s open the request's key: %s", req->RequestID.substr(0, 8).c_str(),
           (!key ? key.error() : typed.error()).Message().c_str());
      return CodeRefusal(w, 404, "not_found");
    }
    if (!join::CheckCodeRunProof(std::string_view(*key), p.RequestID, p.DevicePub, *x, req->Proof)) {
      return CodeRefusal(w, 404, "not_found");
    }
    auto took = Store->Joins().TakeCodeTry(p.RequestID, p.CodeTries, kJoinCodeTries, now);
    if (!took) {
      Logf("join: count the code try: %s", took.error().Message().c_str());
      return StoreFailure(w, took.error(), [&] { CodeRefusal(w, 500, "server_error"); });
    }
    if (!*took) continue;  // another run counted a try first: look again
    tries_left = kJoinCodeTries - 1 - p.CodeTries;
    device_pub = p.DevicePub;
    code = std::string(std::string_view(*typed));
    user = p.UserID;
  }
  if (tries_left < 0) return CodeRefusal(w, 404, "not_found");
  std::string bind;
  auto reply = join::PakeServe(code, req->RequestID, device_pub, E2E->HubID(), *x, E2E->Identity.Public(),
                               [&](const join::Secret& bind_key) -> Result<std::string> {
                                 bind = join::BindTag(std::string_view(bind_key), device_pub);
                                 return Auth->MintBoundPairingCode(user, bind);
                               });
  if (!reply) return Plain(w, 400, "bad request");
  if (Error e = Store->Joins().AddBind(req->RequestID, bind, UnixMillis(joinNow()))) {
    Logf("join: note the pairing code: %s", e.Message().c_str());
  }
  if (tries_left == 0) {
    OrderedJson d;
    d["requestId"] = req->RequestID;
    Emit("join_code_tries_used", "warn", user, "a join request used all its code tries and ended", DumpJSON(d));
  }
  join::CodeReply out;
  out.Y = join::KeyText(reply->Y);
  out.Confirm = join::KeyText(reply->Confirm);
  out.Box = join::KeyText(reply->Box);
  out.TriesLeft = tries_left;
  WriteJSON(w, 200, join::CodeReplyJSON(out));
}

void Server::joinClaimed(const std::string& user_id, const std::string& bind_tag, const std::string& device_id,
                         const std::string& device_name) {
  if (bind_tag.empty() || Store == nullptr) return;
  const int64_t now = UnixMillis(joinNow());
  auto found = Store->Joins().ByBind(user_id, bind_tag, now);
  if (!found) Logf("join: look the claimed request up: %s", found.error().Message().c_str());
  if (!found || !*found) return;
  const store::JoinPending& p = **found;
  const std::string& rid = p.RequestID;
  // The approved answer's tag is made from K: a device that read the
  // notice; any other tag came from a code run.
  std::string how = "code";
  if (Sealer != nullptr) {
    if (auto key = Sealer->OpenAt(JoinKeyPlace(p.UserID, rid), p.SealedKey)) {
      if (bind_tag == join::BindTag(std::string_view(*key), p.DevicePub)) how = "email";
    }
  }
  const std::string name = p.DeviceName.empty() ? device_name : p.DeviceName;
  auto released_here = Store->Joins().Complete(rid, user_id, store::JoinedDevice{rid, device_id, name, p.Account, now, how});
  if (!released_here) {
    Logf("join: rid=%s record the join: %s", rid.substr(0, 8).c_str(), released_here.error().Message().c_str());
    return;
  }
  if (*released_here) releaseJoinSlot(rid);
  joinHeldDrop(rid);
  Logf("join: rid=%s a device joined (%s)", rid.substr(0, 8).c_str(), how.c_str());
  OrderedJson d;
  d["device"] = "name sent by the new device: " + name;
  d["deviceId"] = device_id;
  d["requestId"] = rid;
  d["how"] = how;
  Emit("join_completed", "warn", user_id, name + " joined your Kestiva", DumpJSON(d));
  PublishNotify(user_id);
  if (JoinPush) {
    joinTask([hook = JoinPush, user_id, rid, name, how](const Context&) { hook(user_id, rid, name, how); });
  }
}

namespace {

// The user's joined devices, newest first, without the calling device's
// own join.
Result<std::vector<store::JoinedDevice>> JoinedList(store::Store& st, const std::string& user_id,
                                                   const std::string& device_id, int64_t now) {
  auto all = st.Joins().Joined(user_id, now);
  if (!all) return Fail(all.error());
  std::vector<store::JoinedDevice> out;
  for (auto& j : *all) {
    if (!device_id.empty() && j.DeviceID == device_id) continue;
    out.push_back(std::move(j));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.JoinedAt > b.JoinedAt; });
  return out;
}

}  // namespace

void Server::joinList(net::ServerRequest& r, net::ResponseWriter& w) {
  std::vector<store::JoinedDevice> list;
  if (Store != nullptr) {
    auto got = JoinedList(*Store, UserOf(r), DeviceOf(r), UnixMillis(joinNow()));
    if (!got) return StoreFailure(w, got.error(), [&] { WriteError(w, 500, "server_error"); });
    list = std::move(*got);
  }
  OrderedJson j;
  j["requests"] = OrderedJson::array();
  j["joined"] = OrderedJson::array();
  for (const auto& e : list) {
    OrderedJson o;
    o["requestId"] = e.RequestID;
    o["deviceId"] = e.DeviceID;
    o["deviceName"] = e.DeviceName;
    o["account"] = e.Account;
    o["joinedAt"] = e.JoinedAt;
    o["how"] = e.How;
    j["joined"].push_back(std::move(o));
  }
  w.SetHeader("Cache-Control", "no-store");
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::joinDismiss(net::ServerRequest& r, net::ResponseWriter& w) {
  auto rid = RequestIDOf(r);
  if (!rid) return Plain(w, 400, "bad request");
  if (Store != nullptr) {
    if (Error e = Store->Joins().DeleteJoined(UserOf(r), *rid)) Logf("join: dismiss: %s", e.Message().c_str());
  }
  OK(w);
}

void Server::joinRemove(net::ServerRequest& r, net::ResponseWriter& w) {
  auto rid = RequestIDOf(r);
  if (!rid) return Plain(w, 400, "bad request");
  const std::string uid = UserOf(r);
  const std::string caller = DeviceOf(r);
  if (Store == nullptr) return WriteError(w, 404, "not_found");
  auto all = Store->Joins().Joined(uid, UnixMillis(joinNow()));
  if (!all) return StoreFailure(w, all.error(), [&] { WriteError(w, 500, "server_error"); });
  auto entry = std::find_if(all->begin(), all->end(), [&](const auto& j) { return j.RequestID == *rid; });
  if (entry == all->end()) return WriteError(w, 404, "not_found");
  if (!caller.empty() && caller == entry->DeviceID) return WriteError(w, 409, "self");
  if (!entry->DeviceID.empty()) {
    if (auto revoked = Store->RevokeDevice(uid, entry->DeviceID); !revoked) {
      return StoreFailure(w, revoked.error(), [&] { WriteError(w, 500, "server_error"); });
    }
  }
  if (Error e = Store->Joins().DeleteJoined(uid, *rid)) Logf("join: remove: %s", e.Message().c_str());
  OrderedJson d;
  d["deviceId"] = entry->DeviceID;
  d["requestId"] = *rid;
  Emit("device_revoked", "warn", uid, entry->DeviceName + " was removed from your Kestiva", DumpJSON(d));
  PublishNotify(uid);
  OK(w);
}

Result<bool> Server::joinLive(const std::string& user_id, const std::string& rid, TimePoint now) {
  auto row = Store->Joins().Get(rid, UnixMillis(now));
  if (!row) return Fail(row.error());
  return *row && (*row)->UserID == user_id && !(*row)->Done && UnixMillis(now) <= (*row)->ExpiresAt;
}

void Server::joinHeldList(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string uid = UserOf(r);
  const TimePoint now = joinNow();
  std::vector<store::JoinHeld> held;
  if (Store != nullptr) {
    auto rows = Store->ListJoinHeld(uid, UnixMillis(now));
    if (!rows) return StoreFailure(w, rows.error(), [&] { WriteError(w, 500, "server_error"); });
    held = std::move(*rows);
  }
  std::set<std::string> live;
  if (Store != nullptr) {
    auto ids = Store->Joins().LiveIDs(uid, UnixMillis(now));
    if (!ids) return StoreFailure(w, ids.error(), [&] { WriteError(w, 500, "server_error"); });
    live.insert(ids->begin(), ids->end());
  }
  OrderedJson j;
  j["held"] = OrderedJson::array();
  for (const store::JoinHeld& h : held) {
    if (live.count(h.RequestID)) continue;
    OrderedJson o;
    o["requestId"] = h.RequestID;
    o["account"] = h.Account;
    o["deviceName"] = h.DeviceName;
    o["createdAt"] = h.CreatedAt;
    o["holdUntil"] = h.HoldUntil;
    j["held"].push_back(std::move(o));
  }
  w.SetHeader("Cache-Control", "no-store");
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::joinFree(net::ServerRequest& r, net::ResponseWriter& w) {
  auto rid = RequestIDOf(r);
  if (!rid || rid->empty()) return Plain(w, 400, "bad request");
  if (Store == nullptr || !JoinRelease) return WriteError(w, 501, "join_unavailable");
  const std::string uid = UserOf(r);
  const TimePoint now = joinNow();
  auto held = Store->GetJoinHeld(uid, *rid, UnixMillis(now));
  if (!held) return StoreFailure(w, held.error(), [&] { WriteError(w, 500, "server_error"); });
  if (!held->has_value()) return WriteError(w, 404, "not_found");
  auto live = joinLive(uid, *rid, now);
  if (!live) return StoreFailure(w, live.error(), [&] { WriteError(w, 500, "server_error"); });
  if (*live) return WriteError(w, 404, "not_found");
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::seconds(15));
  Error e = JoinRelease(ctx, *rid);
  cancel();
  if (e) {
    Logf("join: free the relay slot: %s", e.Message().c_str());
    return WriteError(w, 502, "relay_unreachable");
  }
  joinHeldDrop(*rid);
  OrderedJson d;
  d["requestId"] = *rid;
  d["account"] = (*held)->Account;
  Emit("join_freed", "info", uid, "a join request no longer holds " + (*held)->Account, DumpJSON(d));
  OK(w);
}

}  // namespace kestiva::server::api
