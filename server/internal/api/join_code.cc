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
  if (!allowPairClaim(SourceOf(r))) return CodeRefusal(w, 429, "rate_limited");
  if (r.body.size() > 4096) return Plain(w, 400, "bad request");
  auto req = join::ParseCodeRequest(r.body);
  if (!req || !join::ValidRequestID(req->RequestID)) return Plain(w, 400, "bad request");
  auto x = join::DecodeKey(req->X, 32);
  if (!x) return Plain(w, 400, "bad request");
  if (E2E == nullptr || Auth == nullptr) return CodeRefusal(w, 404, "not_found");

  JoinBook& book = joinBook();
  std::string device_pub, code, user;
  int tries_left = 0;
  std::shared_ptr<JoinPending> p;
  {
    std::lock_guard lock(book.mu);
    const TimePoint now = joinNow();
    book.sweepLocked(now);
    auto it = book.reqs.find(req->RequestID);
    if (it == book.reqs.end()) return CodeRefusal(w, 404, "not_found");
    p = it->second;
    if (p->done || p->placing || p->Code.empty() || now > p->Expires ||
        !join::CheckCodeRunProof(p->Key, p->RequestID, p->DevicePub, *x, req->Proof)) {
      return CodeRefusal(w, 404, "not_found");
    }
    tries_left = kJoinCodeTries - 1 - p->codeTries;
    p->codeTries++;
    device_pub = p->DevicePub;
    code = p->Code;
    user = p->UserID;
    if (tries_left == 0) p->Code.clear();
  }
  std::string bind;
  auto reply = join::PakeServe(code, req->RequestID, device_pub, E2E->HubID(), *x, E2E->Identity.Public(),
                               [&](const join::Secret& bind_key) -> Result<std::string> {
                                 bind = join::BindTag(std::string_view(bind_key), device_pub);
                                 return Auth->MintBoundPairingCode(user, bind);
                               });
  if (!reply) return Plain(w, 400, "bad request");
  {
    std::lock_guard lock(book.mu);
    p->binds.push_back(bind);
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
  if (bind_tag.empty()) return;
  JoinBook& book = joinBook();
  std::string rid, how, name;
  bool was_released = false;
  {
    std::lock_guard lock(book.mu);
    const TimePoint now = joinNow();
    std::shared_ptr<JoinPending> p;
    for (const auto& [id, candidate] : book.reqs) {
      if (candidate->UserID != user_id) continue;
      if (std::find(candidate->binds.begin(), candidate->binds.end(), bind_tag) != candidate->binds.end()) {
        p = candidate;
        break;
      }
    }
    if (!p) return;
    rid = p->RequestID;
    how = bind_tag == join::BindTag(p->Key, p->DevicePub) ? "email" : "code";
    p->done = true;
    was_released = p->released;
    p->released = true;
    name = p->DeviceName.empty() ? device_name : p->DeviceName;
    auto entry = std::make_shared<JoinedNotice>(
        JoinedNotice{rid, device_id, name, p->Account, now, UnixMillis(now), how});
    auto& list = book.joined[user_id];
    list.push_back(std::move(entry));
    if (list.size() > kJoinedKept) list.erase(list.begin(), list.end() - kJoinedKept);
    // A completed join does not count against the address's daily notices.
    auto& marks = book.notices[ToLowerASCII(p->Account)];
    for (auto it = marks.begin(); it != marks.end(); ++it) {
      if (it->rid == rid) {
        marks.erase(it);
        break;
      }
    }
  }
  if (!was_released) releaseJoinSlot(rid);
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

std::vector<std::shared_ptr<JoinedNotice>> JoinedListLocked(Server::JoinBook& book, const std::string& user_id,
                                                            const std::string& device_id) {
  std::vector<std::shared_ptr<JoinedNotice>> out;
  auto it = book.joined.find(user_id);
  if (it == book.joined.end()) return out;
  for (const auto& j : it->second) {
    if (!device_id.empty() && j->DeviceID == device_id) continue;
    out.push_back(std::make_shared<JoinedNotice>(*j));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->JoinedAt > b->JoinedAt; });
  return out;
}

}  // namespace

void Server::joinList(net::ServerRequest& r, net::ResponseWriter& w) {
  JoinBook& book = joinBook();
  std::vector<std::shared_ptr<JoinedNotice>> list;
  {
    std::lock_guard lock(book.mu);
    book.sweepLocked(joinNow());
    list = JoinedListLocked(book, UserOf(r), DeviceOf(r));
  }
  OrderedJson j;
  j["requests"] = OrderedJson::array();
  j["joined"] = OrderedJson::array();
  for (const auto& e : list) {
    OrderedJson o;
    o["requestId"] = e->RequestID;
    o["deviceId"] = e->DeviceID;
    o["deviceName"] = e->DeviceName;
    o["account"] = e->Account;
    o["joinedAt"] = e->JoinedAt;
    o["how"] = e->How;
    j["joined"].push_back(std::move(o));
  }
  w.SetHeader("Cache-Control", "no-store");
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::joinDismiss(net::ServerRequest& r, net::ResponseWriter& w) {
  auto rid = RequestIDOf(r);
  if (!rid) return Plain(w, 400, "bad request");
  JoinBook& book = joinBook();
  {
    std::lock_guard lock(book.mu);
    auto it = book.joined.find(UserOf(r));
    if (it != book.joined.end()) {
      auto& list = it->second;
      auto e = std::find_if(list.begin(), list.end(), [&](const auto& j) { return j->RequestID == *rid; });
      if (e != list.end()) list.erase(e);
    }
  }
  OK(w);
}

void Server::joinRemove(net::ServerRequest& r, net::ResponseWriter& w) {
  auto rid = RequestIDOf(r);
  if (!rid) return Plain(w, 400, "bad request");
  const std::string uid = UserOf(r);
  const std::string caller = DeviceOf(r);
  JoinBook& book = joinBook();
  std::optional<std::pair<std::string, std::string>> entry;  // device id, name
  {
    std::lock_guard lock(book.mu);
    auto it = book.joined.find(uid);
    if (it != book.joined.end()) {
      for (const auto& j : it->second) {
        if (j->RequestID == *rid) {
          entry = {j->DeviceID, j->DeviceName};
          break;
        }
      }
    }
  }
  if (!entry) return WriteError(w, 404, "not_found");
  if (!caller.empty() && caller == entry->first) return WriteError(w, 409, "self");
  if (!entry->first.empty() && Store != nullptr) {
    if (auto revoked = Store->RevokeDevice(uid, entry->first); !revoked) return WriteError(w, 500, "server_error");
  }
  {
    std::lock_guard lock(book.mu);
    auto it = book.joined.find(uid);
    if (it != book.joined.end()) {
      auto& list = it->second;
      auto e = std::find_if(list.begin(), list.end(), [&](const auto& j) { return j->RequestID == *rid; });
      if (e != list.end()) list.erase(e);
    }
  }
  OrderedJson d;
  d["deviceId"] = entry->first;
  d["requestId"] = *rid;
  Emit("device_revoked", "warn", uid, entry->second + " was removed from your Kestiva", DumpJSON(d));
  PublishNotify(uid);
  OK(w);
}

bool Server::joinLiveCardLocked(const std::string& user_id, const std::string& rid, TimePoint now) {
  auto it = join_->reqs.find(rid);
  if (it == join_->reqs.end()) return false;
  const JoinPending& p = *it->second;
  return p.UserID == user_id && !p.done && now <= p.Expires;
}

void Server::joinHeldList(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string uid = UserOf(r);
  const TimePoint now = joinNow();
  std::vector<store::JoinHeld> held;
  if (Store != nullptr) {
    auto rows = Store->ListJoinHeld(uid, UnixMillis(now));
    if (!rows) return WriteError(w, 500, "server_error");
    held = std::move(*rows);
  }
  JoinBook& book = joinBook();
  OrderedJson j;
  j["held"] = OrderedJson::array();
  {
    std::lock_guard lock(book.mu);
    book.sweepLocked(now);
    for (const store::JoinHeld& h : held) {
      if (joinLiveCardLocked(uid, h.RequestID, now)) continue;
      OrderedJson o;
      o["requestId"] = h.RequestID;
      o["account"] = h.Account;
      o["deviceName"] = h.DeviceName;
      o["createdAt"] = h.CreatedAt;
      o["holdUntil"] = h.HoldUntil;
      j["held"].push_back(std::move(o));
    }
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
  if (!held) return WriteError(w, 500, "server_error");
  if (!held->has_value()) return WriteError(w, 404, "not_found");
  JoinBook& book = joinBook();
  {
    std::lock_guard lock(book.mu);
    book.sweepLocked(now);
    if (joinLiveCardLocked(uid, *rid, now)) return WriteError(w, 404, "not_found");
  }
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
