// The operators' routes: the server event log, the engine's status, the
// deletion of a user with all the user's data, and the debug dashboard on
// the hub's own machine.
#include "core/base/log.h"
#include "core/base/text.h"
#include "server/internal/api/internal.h"

namespace kestiva::server::api {

namespace {

Json StatusJSON(EngineAPI* engine) {
  if (engine == nullptr) return nullptr;
  Json users = Json::array();
  for (const UserStatus& u : engine->Status()) {
    auto accounts = ParseJSON(u.AccountsJSON);
    users.push_back({{"userId", u.UserID}, {"accounts", accounts && accounts->is_array() ? *accounts : Json::array()}});
  }
  return Json{{"users", users}};
}

}  // namespace

Error Server::purgeUserData(const std::string& user_id) {
  auto elsewhere = callEngineOwner(user_id, "/internal/user/purge", "{}");
  if (!elsewhere) return Wrap("purge mail store", elsewhere.error());
  if (!*elsewhere && Engine != nullptr) {
    if (Error e = Engine->PurgeUser(user_id)) return Wrap("purge mail store", e);
  }
  return Store->DeleteUser(user_id);
}

void Server::adminEvents(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!adminAuthed(r)) return Plain(w, 401, "unauthorized");
  WriteEventPage(r, w, UnixMillis(clock->Now()), [&](int64_t since, const std::string& severity, int64_t limit) {
    return Store->EventsSince(since, severity, limit);
  });
}

void Server::adminStatus(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!adminAuthed(r)) return Plain(w, 401, "unauthorized");
  Json j = {{"status", StatusJSON(Engine)}, {"now", UnixMillis(clock->Now())}, {"e2e", {{"enabled", E2E != nullptr}}}};
  WriteJSON(w, 200, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Server::adminDeleteUser(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!adminAuthed(r)) return Plain(w, 401, "unauthorized");
  const std::string uid(TrimSpace(r.PathValue("id")));
  if (uid.empty()) return Plain(w, 400, "user id required");
  auto exists = Store->UserExists(uid);
  if (!exists) return StoreFailure(w, exists.error(), [&] { Plain(w, 500, exists.error().Message()); });
  if (!*exists) return Plain(w, 404, "no such user");
  const std::string f = r.query.Get("force");
  const bool force = f == "1" || f == "true";
  auto accounts = Store->StandinAccounts(uid);
  if (!accounts) return StoreFailure(w, accounts.error(), [&] { Plain(w, 500, accounts.error().Message()); });
  const int64_t n = static_cast<int64_t>(accounts->size());
  if (n > 0 && !force) {
    OrderedJson j;
    j["error"] = "user still has cloud-synced accounts — pass ?force=1 to delete anyway";
    j["accounts"] = n;
    return WriteJSON(w, 409, DumpJSON(j));
  }
  if (Error e = purgeUserData(uid)) return StoreFailure(w, e, [&] { Plain(w, 500, e.Message()); });
  Logf("admin: deleted user %s (accounts=%lld force=%s)", uid.c_str(), static_cast<long long>(n),
       force ? "true" : "false");
  OrderedJson d;
  d["accounts"] = n;
  d["force"] = force;
  Emit("user_deleted", "warn", uid, "user deleted by an administrator", DumpJSON(d));
  OrderedJson j;
  j["deleted"] = uid;
  j["accounts"] = n;
  j["force"] = force;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::debugStatus(net::ServerRequest&, net::ResponseWriter& w) {
  OrderedJson clients = OrderedJson::array();
  {
    std::lock_guard lock(debug_mu_);
    for (const auto& [key, c] : debug_clients_) clients.push_back(c);
  }
  OrderedJson j;
  j["server"] = OrderedJson::parse(StatusJSON(Engine).dump(-1, ' ', false, Json::error_handler_t::replace));
  j["clients"] = std::move(clients);
  j["now"] = UnixMillis(clock->Now());
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::debugClient(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body, 65536);
  std::string device;
  if (!body || GetString(*body, "deviceId", device) || device.empty()) return Plain(w, 400, "bad request");
  const Json* accounts = Member(*body, "accounts");
  if (accounts != nullptr && !accounts->is_null() && !accounts->is_array()) return Plain(w, 400, "bad request");
  const int64_t now = UnixMillis(clock->Now());
  std::vector<std::pair<std::string, OrderedJson>> reports;
  if (accounts != nullptr && accounts->is_array()) {
    for (const Json& a : *accounts) {
      std::string email;
      if (!a.is_object() || GetString(a, "email", email)) return Plain(w, 400, "bad request");
      const Json* cursor = Member(a, "cursor");
      const Json* ingest = Member(a, "lastIngest");
      auto num = [](const Json* v) -> int64_t { return v && v->is_number_integer() ? v->get<int64_t>() : 0; };
      OrderedJson o;
      o["deviceId"] = device;
      o["account"] = email;
      o["cursor"] = num(cursor);
      o["lastIngest"] = num(ingest);
      o["updatedAt"] = now;
      reports.emplace_back(device + "|" + email, std::move(o));
    }
  }
  {
    std::lock_guard lock(debug_mu_);
    for (auto& [key, j] : reports) debug_clients_[key] = std::move(j);
  }
  w.SetStatus(204);
}

}  // namespace kestiva::server::api
