// Standin credentials and user secrets: a device parks an account's
// sign-in (for server-side sync) or another secret here; the hub seals it
// with the vault at rest and hands it back only wrapped to the asking
// device's own key.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/keys/keys.h"
#include "core/oauth/oauth.h"
#include "server/internal/api/internal.h"

namespace kestiva::server::api {

namespace {

// Reads an optional integer. A missing or null member counts as 0 and leaves `ok` alone; another
// type, such as the text "993", clears it. `ok` is never set to true here, so several calls can
// share one flag and a later good value cannot hide an earlier bad one.
int IntMember(const Json& obj, std::string_view key, bool& ok) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return 0;
  if (!v->is_number_integer()) {
    ok = false;
    return 0;
  }
  return v->get<int>();
}

// The header wins over the query parameter, which is read when the header is missing or blank.
// Both are trimmed, as putUserSecret trims the key it stores under, so the two sides agree on the
// name.
std::string RequestSecretKey(const net::ServerRequest& r) {
  if (auto v = std::string(TrimSpace(r.headers.Get("X-Kestiva-Secret-Key"))); !v.empty()) return v;
  return std::string(TrimSpace(r.query.Get("key")));
}

void JSONPresent(net::ResponseWriter& w, bool present) {
  OrderedJson j;
  j["present"] = present;
  WriteJSON(w, 200, DumpJSON(j));
}

}  // namespace

// Seals `plain` to the public key in the device's row. Status 0 means success, with the base64 box
// filled in. A failed key lookup also carries the store's error, so callers test store_error
// first, to let StoreFailure answer, and the status after it.
Server::Wrapped Server::wrapToDevice(const std::string& user_id, const std::string& device_id,
                                     std::string_view plain) {
  auto pub = Store->DevicePublicKey(user_id, device_id);
  if (!pub) return {"", 500, "server error", pub.error()};
  const std::string_view hex = TrimSpace(*pub);
  // An empty key is turned into an error by hand, so that a device without a key and one whose key
  // is not hex end in the same 404.
  auto key = hex.empty() ? Result<std::string>(Fail(Error::New("no key"))) : keys::DecodeHex(hex);
  if (!key || key->empty()) return {"", 404, "requesting device has no key to wrap to"};
  auto box = keys::SealTo(*key, plain);
  if (!box) return {"", 500, "server error"};
  return {encryption::Base64Encode(*box), 0, ""};
}

void Server::putStandinCredential(net::ServerRequest& r, net::ResponseWriter& w) {
  if (Sealer == nullptr) return Plain(w, 501, "cloud sync not configured on this server");
  auto body = DecodeObject(r.body, 65536);
  store::StandinCredential c;
  std::string secret;
  // From here on `ok` gathers every reason to refuse the body, and the one check after the wipe
  // answers for them all.
  bool ok = static_cast<bool>(body);
  if (ok) {
    // A true result from GetString means the member could not be taken, and the chain stops at the
    // first one.
    ok = !GetString(*body, "accountEmail", c.AccountEmail) && !GetString(*body, "provider", c.Provider) &&
         !GetString(*body, "authType", c.AuthType) && !GetString(*body, "imapHost", c.IMAPHost) &&
         !GetString(*body, "smtpHost", c.SMTPHost) && !GetString(*body, "credential", secret) &&
         !GetString(*body, "syncTransport", c.Transport) && !GetString(*body, "groupUuid", c.GroupUUID) &&
         !GetString(*body, "groupName", c.GroupName);
    // The ports are read after the assignment above, which would otherwise overwrite a refusal
    // that IntMember puts in `ok`.
    c.IMAPPort = IntMember(*body, "imapPort", ok);
    c.SMTPPort = IntMember(*body, "smtpPort", ok);
  }
  encryption::SecretString plain(secret);
  // The local string is overwritten before the first return that follows, so refused uploads wipe
  // it as well.
  encryption::WipeBytes(secret.data(), secret.size());
  if (!ok || c.AccountEmail.empty() || plain.empty()) return Plain(w, 400, "bad request");
  // Just the OAuth sign-in depends on the server's own client id; an Outlook account with a
  // password goes through. The error code in the body lets a device tell this case from a
  // malformed request.
  if (c.Provider == "outlook" && c.AuthType == "oauth2" && !oauth::MicrosoftClientCredentials()) {
    OrderedJson j;
    j["error"] = "microsoft_not_configured";
    j["message"] = "this sync server has no Microsoft client id configured, so it cannot sign in to Outlook";
    return WriteJSON(w, 422, DumpJSON(j));
  }
  const std::string uid = UserOf(r);
  // The sealed bytes are bound to this user and address. Sealing uses the address as sent, while
  // fetchStandinCredential opens with the one in the stored row, so StandinPlace has to give the
  // same place for both spellings.
  auto sealed = Sealer->SealAt(vault::StandinPlace(uid, c.AccountEmail), plain);
  if (!sealed) return Plain(w, 500, "seal failed");
  c.Sealed = std::move(*sealed);
  if (Error e = Store->PutStandinCredential(uid, c)) {
    Logf("standin: store credential: %s", e.Message().c_str());
    return StoreFailure(w, e);
  }
  if (Engine != nullptr) {
    // The engine is told after the row is stored, so it can read the new sign-in. The task
    // captures copies, since the request and `c` may be gone when it runs.
    Background([engine = Engine, uid, account = c.AccountEmail] { engine->CredentialUpdated(uid, account); });
  }
  if (MailboxesChanged) MailboxesChanged();
  w.SetStatus(204);
}

// Changes the group and SMTP settings of a credential already held. The secret is not touched, so
// this works without a vault.
void Server::putStandinCredentialMeta(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body, 16384);
  std::string email, group_uuid, group_name, smtp_host;
  bool ok = static_cast<bool>(body);
  int smtp_port = 0;
  if (ok) {
    ok = !GetString(*body, "accountEmail", email) && !GetString(*body, "groupUuid", group_uuid) &&
         !GetString(*body, "groupName", group_name) && !GetString(*body, "smtpHost", smtp_host);
    smtp_port = IntMember(*body, "smtpPort", ok);
  }
  if (!ok || email.empty()) return Plain(w, 400, "bad request");
  const std::string uid = UserOf(r);
  // The group update doubles as the check that the credential exists; the SMTP step and the 404
  // below both rest on its answer.
  auto exists = Store->UpdateStandinCredentialGroup(uid, email, group_uuid, group_name);
  if (!exists) return StoreFailure(w, exists.error());
  // An empty host means "leave SMTP as it is", and a port sent without a host is ignored. The
  // engine is told just when SMTP was written: a change of group alone does not reach it.
  if (*exists && !smtp_host.empty()) {
    if (auto s = Store->UpdateStandinCredentialSMTP(uid, email, smtp_host, smtp_port); !s) {
      return StoreFailure(w, s.error());
    }
    if (Engine != nullptr) {
      Background([engine = Engine, uid, email] { engine->CredentialUpdated(uid, email); });
    }
  }
  if (!*exists) return Plain(w, 404, "no credential held for this account");
  w.SetStatus(204);
}

void Server::deleteStandinCredential(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string account = RequestAccount(r);
  if (account.empty()) return Plain(w, 400, "bad request");
  const std::string uid = UserOf(r);
  // The row goes first: if the store fails, the handler returns here and the account, still held,
  // keeps running.
  if (Error e = Store->DeleteStandinCredential(uid, account)) return StoreFailure(w, e);
  // The account must not keep syncing on a sign-in its owner withdrew, and
  // the engine must not keep the opened secret.
  if (Engine != nullptr) Engine->StopAccount(uid, account);
  if (MailboxesChanged) MailboxesChanged();
  w.SetStatus(204);
}

void Server::standinCredentialPresent(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string account = RequestAccount(r);
  if (account.empty()) return Plain(w, 400, "account required");
  auto c = Store->GetStandinCredential(UserOf(r), account);
  if (!c) return StoreFailure(w, c.error());
  JSONPresent(w, c->has_value());
}

void Server::fetchStandinCredential(net::ServerRequest& r, net::ResponseWriter& w) {
  if (Sealer == nullptr) return Plain(w, 501, "credential store not configured");
  const std::string account = RequestAccount(r);
  if (account.empty()) return Plain(w, 400, "account required");
  const std::string uid = UserOf(r);
  auto c = Store->GetStandinCredential(uid, account);
  if (!c) return StoreFailure(w, c.error());
  if (!c->has_value()) return Plain(w, 404, "no credential held for this account");
  // The place is built from the address in the row and not from the request, whose spelling may
  // differ. A row that does not open answers 500, since the credential is held but cannot be read.
  auto plain = Sealer->OpenAt(vault::StandinPlace(uid, (*c)->AccountEmail), (*c)->Sealed);
  if (!plain) return Plain(w, 500, "server error");
  Wrapped wrapped = wrapToDevice(uid, DeviceOf(r), *plain);
  if (wrapped.store_error) return StoreFailure(w, wrapped.store_error);
  if (wrapped.status != 0) return Plain(w, wrapped.status, wrapped.message);
  // The device gets the sign-in settings and the wrapped secret; the SMTP and group fields are
  // left out of the answer.
  OrderedJson j;
  j["authType"] = (*c)->AuthType;
  j["provider"] = (*c)->Provider;
  j["imapHost"] = (*c)->IMAPHost;
  j["imapPort"] = (*c)->IMAPPort;
  j["syncTransport"] = (*c)->Transport;
  j["wrappedSecret"] = wrapped.box;
  WriteJSON(w, 200, DumpJSON(j));
}

// Lists the addresses held, without opening anything, so no vault is needed. A user with none gets
// an empty array and a 200.
void Server::standinAccounts(net::ServerRequest& r, net::ResponseWriter& w) {
  auto accounts = Store->StandinAccounts(UserOf(r));
  if (!accounts) return StoreFailure(w, accounts.error());
  OrderedJson j;
  j["accounts"] = *accounts;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::syncStandin(net::ServerRequest& r, net::ResponseWriter& w) {
  if (Engine == nullptr) return Plain(w, 501, "cloud sync engine not configured on this server");
  const std::string uid = UserOf(r);
  std::vector<std::string> list;
  // A named account is passed to the engine without a look in the store; with no name, the
  // accounts the store holds for the user are started.
  if (std::string account = RequestAccount(r); !account.empty()) {
    list.push_back(account);
  } else {
    auto all = Store->StandinAccounts(uid);
    if (!all) return StoreFailure(w, all.error());
    list = std::move(*all);
  }
  if (list.empty()) return Plain(w, 400, "no accounts opted into cloud sync");
  std::vector<std::string> started;
  for (const std::string& account : list) {
    // The start runs under a background context and not the request's. One account that fails is
    // logged and skipped, so the others still start. The answer is 202 even if `started` ends up
    // empty, and the device must compare the list with what it asked for.
    if (Error e = Engine->StartAccount(Context::Background(), uid, account)) {
      Logf("cloudsync: user=%s account=%s start error: %s", uid.c_str(), account.c_str(), e.Message().c_str());
      continue;
    }
    started.push_back(account);
  }
  OrderedJson j;
  j["started"] = started;
  WriteJSON(w, 202, DumpJSON(j));
}

void Server::putUserSecret(net::ServerRequest& r, net::ResponseWriter& w) {
  if (Sealer == nullptr) return Plain(w, 501, "secret store not configured on this server");
  auto body = DecodeObject(r.body, 65536);
  std::string key, value;
  if (!body || GetString(*body, "key", key) || GetString(*body, "value", value)) {
    return Plain(w, 400, "bad request");
  }
  encryption::SecretString plain(value);
  encryption::WipeBytes(value.data(), value.size());
  // Trimming comes before the empty check and before sealing: a key of three spaces is refused,
  // and the place and the row use the same trimmed name. The value is kept as sent, spaces
  // included.
  key = std::string(TrimSpace(key));
  if (key.empty() || plain.empty()) return Plain(w, 400, "bad request");
  const std::string uid = UserOf(r);
  auto sealed = Sealer->SealAt(vault::SecretPlace(uid, key), plain);
  if (!sealed) return Plain(w, 500, "seal failed");
  if (Error e = Store->PutUserSecret(uid, key, *sealed)) return StoreFailure(w, e);
  w.SetStatus(204);
}

void Server::userSecretPresent(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string key = RequestSecretKey(r);
  if (key.empty()) return Plain(w, 400, "key required");
  auto v = Store->GetUserSecret(UserOf(r), key);
  if (!v) return StoreFailure(w, v.error());
  JSONPresent(w, v->has_value());
}

void Server::fetchUserSecret(net::ServerRequest& r, net::ResponseWriter& w) {
  if (Sealer == nullptr) return Plain(w, 501, "secret store not configured");
  const std::string key = RequestSecretKey(r);
  if (key.empty()) return Plain(w, 400, "key required");
  const std::string uid = UserOf(r);
  auto v = Store->GetUserSecret(uid, key);
  if (!v) return StoreFailure(w, v.error());
  if (!v->has_value()) return Plain(w, 404, "no secret held for this key");
  // User and key must be the pair putUserSecret sealed under, or the secret does not open.
  auto plain = Sealer->OpenAt(vault::SecretPlace(uid, key), **v);
  if (!plain) return Plain(w, 500, "server error");
  Wrapped wrapped = wrapToDevice(uid, DeviceOf(r), *plain);
  if (wrapped.store_error) return StoreFailure(w, wrapped.store_error);
  if (wrapped.status != 0) return Plain(w, wrapped.status, wrapped.message);
  OrderedJson j;
  j["wrappedSecret"] = wrapped.box;
  WriteJSON(w, 200, DumpJSON(j));
}

// Needs no vault, so secrets can still be deleted on a hub that can no longer open them.
void Server::deleteUserSecret(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string key = RequestSecretKey(r);
  if (key.empty()) return Plain(w, 400, "key required");
  if (Error e = Store->DeleteUserSecret(UserOf(r), key)) return StoreFailure(w, e);
  w.SetStatus(204);
}

}  // namespace kestiva::server::api
