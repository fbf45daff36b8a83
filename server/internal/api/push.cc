// Web Push: the hub's key pair for signing pushes (ECDSA P-256, its
// private half sealed with the vault) and the phones' subscriptions, which
// may point only at the browsers' own push services.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <atomic>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "server/internal/api/internal.h"

namespace kestiva::server::api {

namespace {

constexpr size_t kPushBodyLimit = 8192;
constexpr std::string_view kSealedPrefix = "sealed:";

// The push services of the browsers a phone may use.
constexpr std::string_view kPushDomains[] = {
    "push.apple.com",             // Safari
    "fcm.googleapis.com",         // Chrome and other Chromium browsers
    "android.googleapis.com",     // the older Android push service
    "push.services.mozilla.com",  // Firefox
    "notify.windows.com",         // Edge on Windows
};

constexpr std::string_view kTestPushHost = "push.localhost";
std::atomic<bool> testPushHost{false};

vault::Place VAPIDPlace() { return {"vapid", "", "private"}; }

// A new P-256 pair: the private scalar and the uncompressed public point,
// each as unpadded base64url.
Result<std::pair<keys::Secret, std::string>> NewP256() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  if (pkey == nullptr) return Fail(Error::New("vapid: generate key"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> hold(pkey, EVP_PKEY_free);
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &bn) != 1) return Fail(Error::New("vapid: private key"));
  keys::Secret priv(32, '\0');
  const int n = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(priv.data()), 32);
  BN_clear_free(bn);
  if (n != 32) return Fail(Error::New("vapid: private key"));
  unsigned char pub[65];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len) != 1 || len != 65 ||
      pub[0] != 4) {
    return Fail(Error::New("vapid: public key"));
  }
  return std::make_pair(keys::Secret(keys::Base64URL(std::string_view(priv))),
                        keys::Base64URL(std::string_view(reinterpret_cast<char*>(pub), len)));
}

}  // namespace

Result<WebPushKeys::Pair> WebPushKeys::Keys() {
  auto stored = store_->VAPIDKeys([this]() -> Result<std::pair<std::string, std::string>> {
    auto made = NewP256();
    if (!made) return Fail(made.error());
    auto sealed = sealer_->SealAt(VAPIDPlace(), made->first);
    if (!sealed) return Fail(sealed.error());
    return std::make_pair(std::string(kSealedPrefix) + encryption::Base64Encode(*sealed), made->second);
  });
  if (!stored) return Fail(stored.error());
  const std::string& priv = stored->second;
  if (!priv.starts_with(kSealedPrefix)) return Fail(Error::New("vapid: private key stored unsealed"));
  auto sealed = encryption::Base64Decode(std::string_view(priv).substr(kSealedPrefix.size()));
  if (!sealed) return Fail(Error::New("vapid: private key unreadable"));
  auto opened = sealer_->OpenAt(VAPIDPlace(), *sealed);
  if (!opened) return Fail(opened.error());
  return Pair{stored->first, std::move(*opened)};
}

bool ValidPushEndpoint(std::string_view url) {
  if (url.empty() || url.size() > 2048) return false;
  if (url.size() < 8 || !EqualFoldASCII(url.substr(0, 8), "https://")) return false;
  std::string_view rest = url.substr(8);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.front() == '[') return false;  // no push service is reached by address
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.empty()) return false;
  const std::string lower = ToLowerASCII(host);
  if (lower == kTestPushHost) return testPushHost.load();
  for (std::string_view d : kPushDomains) {
    if (lower == d || (lower.size() > d.size() && lower.ends_with(d) && lower[lower.size() - d.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

void AllowTestPushHostForTesting(bool on) { testPushHost.store(on); }

bool ValidPushKey(std::string_view text, size_t n) {
  std::string_view t = TrimSpace(text);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  if (auto b = keys::DecodeBase64URL(t); b && b->size() == n) return true;
  std::string padded(t);
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto b = encryption::Base64Decode(padded);
  return b && b->size() == n;
}

void Server::pushKey(net::ServerRequest&, net::ResponseWriter& w) {
  if (!Push) return Plain(w, 501, "notifications not available on this server");
  auto k = Push->Keys();
  if (!k) {
    Logf("push: vapid keys: %s", k.error().Message().c_str());
    return StoreFailure(w, k.error());
  }
  OrderedJson j;
  j["publicKey"] = k->public_key;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::pushSubscribe(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!Push) return Plain(w, 501, "notifications not available on this server");
  auto body = DecodeObject(r.body, kPushBodyLimit);
  std::string endpoint, p256dh, auth;
  if (!body || GetString(*body, "endpoint", endpoint)) return Plain(w, 400, "bad request");
  if (const Json* k = Member(*body, "keys"); k != nullptr && !k->is_null()) {
    if (!k->is_object() || GetString(*k, "p256dh", p256dh) || GetString(*k, "auth", auth)) {
      return Plain(w, 400, "bad request");
    }
  }
  endpoint = std::string(TrimSpace(endpoint));
  if (!ValidPushEndpoint(endpoint)) return Plain(w, 400, "unsupported push endpoint");
  if (!ValidPushKey(p256dh, 65) || !ValidPushKey(auth, 16)) return Plain(w, 400, "bad subscription keys");
  const std::string uid = UserOf(r);
  const std::string did = DeviceOf(r);
  if (Error e = Store->PutPushSubscription(endpoint, uid, did, std::string(TrimSpace(p256dh)),
                                           std::string(TrimSpace(auth)))) {
    return StoreFailure(w, e);
  }
  OrderedJson d;
  d["device"] = did;
  Emit("push_subscribed", "info", uid, "Lumbet notifications turned on", DumpJSON(d));
  w.SetStatus(204);
}

void Server::pushUnsubscribe(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body, kPushBodyLimit);
  std::string endpoint;
  if (!body || GetString(*body, "endpoint", endpoint) || TrimSpace(endpoint).empty()) {
    return Plain(w, 400, "bad request");
  }
  if (Error e = Store->DeletePushSubscription(UserOf(r), endpoint)) return StoreFailure(w, e);
  w.SetStatus(204);
}

void Server::pushStatus(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body, kPushBodyLimit);
  std::string endpoint;
  if (!body || GetString(*body, "endpoint", endpoint)) return Plain(w, 400, "bad request");
  bool subscribed = false;
  if (!TrimSpace(endpoint).empty()) {
    auto has = Store->HasPushSubscription(UserOf(r), endpoint);
    if (!has) return StoreFailure(w, has.error());
    subscribed = *has;
  }
  OrderedJson j;
  j["subscribed"] = subscribed;
  j["available"] = Push != nullptr;
  WriteJSON(w, 200, DumpJSON(j));
}

}  // namespace kestiva::server::api
