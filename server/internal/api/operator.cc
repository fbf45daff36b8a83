// The operator's routes on this machine: what the process asked is and
// does (the "status" and "stats" sub-commands), and a new user with the
// pairing code of its first device (the "users add" sub-command). They
// answer loopback callers holding the operator token, which a hub whose
// processes share one store derives from the vault key and leaves in the
// data directory; the status also takes the local-auth token.
#include <unistd.h>

#include "core/base/log.h"
#include "core/keys/bytes.h"
#include "server/internal/api/internal.h"

namespace kestiva::server::api {

namespace {

bool Holds(const std::string& token, const std::string& expected) {
  return !expected.empty() && keys::ConstantTimeEqual(token, expected);
}

}  // namespace

OrderedJson Server::processStatus() const {
  OrderedJson st;
  st["backend"] = std::string(Store->Kind());
  OrderedJson owners = EngineOwners ? EngineOwners() : OrderedJson();
  if (Store->Shared() != nullptr) {
    st["role"] = owners.is_object() && owners.value("relay", false) ? "primary" : "secondary";
  }
  st["pid"] = static_cast<int64_t>(::getpid());
  if (owners.is_object()) st["owners"] = std::move(owners);
  return st;
}

void Server::operatorStatus(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string token = Bearer(r);
  if (!Holds(token, OperatorToken) && !Holds(token, LocalAuthToken)) return Plain(w, 401, "unauthorized");
  OrderedJson j;
  j["store"] = processStatus();
  if (auto users = Store->AllUserIDs()) {
    j["users"] = static_cast<int64_t>(users->size());
  } else {
    Logf("operator: list users: %s", users.error().Message().c_str());
  }
  if (PhoneStatus) j["lumbet"] = PhoneStatus();
  j["now"] = UnixMillis(clock->Now());
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::operatorAddUser(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!Holds(Bearer(r), OperatorToken)) return Plain(w, 401, "unauthorized");
  if (E2E == nullptr) return Plain(w, 503, "the sealed channel is off on this hub: devices cannot pair");
  auto user = Store->CreateUser();
  if (!user) {
    Logf("operator: create user: %s", user.error().Message().c_str());
    return StoreFailure(w, user.error());
  }
  auto code = Auth->MintPairingCode(*user, "");
  if (!code) {
    Logf("operator: pairing code: %s", code.error().Message().c_str());
    return StoreFailure(w, code.error());
  }
  Emit("user_created", "info", *user, "user created by the operator", "");
  OrderedJson j;
  j["userId"] = *user;
  j["code"] = *code;
  j["pk"] = keys::Base64URL(E2E->Identity.Public());
  WriteJSON(w, 200, DumpJSON(j));
}

}  // namespace kestiva::server::api
