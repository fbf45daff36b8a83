// The body cache: devices write through the bodies they fetch and read
// each other's before a cold fetch from the provider.
#include "server/internal/api/internal.h"

namespace kestiva::server::api {

void Server::cacheBodyPut(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body);
  std::string account, message_id, plain, html;
  if (!body || GetString(*body, "accountEmail", account) || GetString(*body, "messageId", message_id) ||
      GetString(*body, "bodyPlain", plain) || GetString(*body, "bodyHtml", html)) {
    return Plain(w, 400, "bad request");
  }
  if (!plain.empty() || !html.empty()) {
    if (Error err = Store->PutBody(UserOf(r), account, message_id, plain, html)) return StoreFailure(w, err);
  }
  w.SetStatus(204);
}

void Server::cacheBodyGet(net::ServerRequest& r, net::ResponseWriter& w) {
  auto got = Store->GetBody(UserOf(r), RequestAccount(r), r.query.Get("messageId"));
  if (!got) return StoreFailure(w, got.error());
  if (!*got) return Plain(w, 404, "not cached");
  OrderedJson j;
  j["bodyPlain"] = (*got)->plain;
  j["bodyHtml"] = (*got)->html;
  WriteJSON(w, 200, DumpJSON(j));
}

}  // namespace kestiva::server::api
