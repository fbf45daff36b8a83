/*
 * Runs a TLS push endpoint on loopback and an in-memory subscription store to go with it.
 * Subscribe keeps a key set per path, and Handle later uses it to open the message posted to that
 * path. Handle runs on the server's side while tests call the other methods, so they share the
 * maps, the hold state and the delivery list under one mutex. One condition variable serves both
 * directions: it wakes held requests on release, and it wakes tests waiting for requests or
 * deliveries.
 */
#include "testing/fake_push/fake_push.h"

#include <algorithm>

#include "core/keys/bytes.h"
#include "core/net/http_server.h"
#include "server/internal/webpush/crypto.h"

namespace kestiva::testing {

namespace webpush = server::webpush;

Result<std::unique_ptr<FakePush>> FakePush::Start(const TestCert& cert) {
  std::unique_ptr<FakePush> p(new FakePush());
  net::HttpServerOptions o;
  o.host = "127.0.0.1";
  o.io_threads = 4;
  o.tls_cert_file = cert.cert_file;
  o.tls_key_file = cert.key_file;
  // The handler keeps a plain pointer, so the object must outlive the server's last request; the
  // destructor sees to that by stopping the server first.
  FakePush* self = p.get();
  auto server = net::HttpServer::Start(o, [self](net::ServerRequest& req, net::ResponseWriter& w) { self->Handle(req, w); });
  if (!server) return Fail(server.error());
  p->server_ = std::move(*server);
  return p;
}

FakePush::~FakePush() {
  // Release comes before Stop because a held handler would otherwise still be waiting while the
  // server tries to finish. The mutex and maps are destroyed before server_, so requests must end
  // here. server_ is null when Start failed.
  Release();
  if (server_) Ignore(server_->Stop(std::chrono::seconds(5)));
}

std::string FakePush::Origin() const {
  return std::string("https://") + kFakePushHost + ":" + std::to_string(server_->port());
}

// The key is compared as text with the header's k= value, so it must be in the same encoding.
void FakePush::ExpectVAPIDKey(const std::string& public_key) {
  std::lock_guard lk(mu_);
  vapid_ = public_key;
}

Result<webpush::Subscription> FakePush::Subscribe(const std::string& path, const std::string& user_id,
                                                  const std::string& device_id) {
  auto kp = webpush::NewKeyPair();
  if (!kp) return Fail(kp.error());
  auto auth = encryption::RandomSecret(16);
  if (!auth) return Fail(auth.error());
  subKeys k{kp->first, kp->second, std::string(std::string_view(*auth))};
  webpush::Subscription s{Origin() + path, user_id, device_id, keys::Base64URL(k.pub), keys::Base64URL(k.auth)};
  std::lock_guard lk(mu_);
  // Subscribing again at the same path replaces the keys, so messages encrypted for the earlier
  // subscription no longer open.
  subs_[path] = std::move(k);
  return s;
}

// The status stays in force for later requests to the path until it is set again.
void FakePush::Answer(const std::string& path, int status) {
  std::lock_guard lk(mu_);
  answers_[path] = status;
}

void FakePush::Hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void FakePush::Release() {
  std::lock_guard lk(mu_);
  held_ = false;
  cv_.notify_all();
}

Error FakePush::WaitForHeld(int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (cv_.wait_for(lk, limit, [&] { return waiting_ >= n; })) return {};
  return Errorf("waited %lld ms for %d held requests: %d were held", static_cast<long long>(limit.count()), n,
                waiting_);
}

std::vector<PushDelivery> FakePush::Deliveries() const {
  std::lock_guard lk(mu_);
  return deliveries_;
}

std::vector<PushDelivery> FakePush::DeliveriesTo(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<PushDelivery> out;
  std::copy_if(deliveries_.begin(), deliveries_.end(), std::back_inserter(out),
               [&](const PushDelivery& d) { return d.path == path; });
  return out;
}

bool FakePush::WaitForDeliveries(size_t n, Duration limit) {
  // The count covers deliveries since the start, to every path, because the list is never cleared.
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return deliveries_.size() >= n; });
}

void FakePush::Handle(net::ServerRequest& req, net::ResponseWriter& w) {
  PushDelivery d;
  d.path = req.path;
  d.ttl = req.headers.Get("TTL");
  d.urgency = req.headers.Get("Urgency");
  d.encoding = req.headers.Get("Content-Encoding");
  d.content_type = req.headers.Get("Content-Type");
  std::unique_lock lk(mu_);
  ++waiting_;
  cv_.notify_all();
  // The wait gives up the mutex, so other requests can queue and tests can call in meanwhile.
  cv_.wait(lk, [&] { return !held_ || req.ctx.Done(); });
  --waiting_;
  // A failed check is only recorded in the delivery; the answer still comes from the scripted
  // status.
  if (req.method != "POST") {
    d.open_error = "method " + req.method;
  } else if (auto it = subs_.find(req.path); it == subs_.end()) {
    d.open_error = "no subscription at this path";
  } else if (auto plain = webpush::Decrypt(it->second.priv, it->second.pub, it->second.auth, req.body); !plain) {
    d.open_error = plain.error().Message();
  } else {
    d.payload = *plain;
  }
  // "vapid t=<jwt>, k=<public key>"
  const std::string auth = req.headers.Get("Authorization");
  // For "vapid t=abc, k=XYZ", k is 11: the key starts at 15 and the token is the 3 characters from
  // 8. Anything after the key would count as part of it.
  const size_t k = auth.find(", k=");
  if (!auth.starts_with("vapid t=") || k == std::string::npos) {
    d.token_error = "no VAPID authorization";
  } else if (auth.substr(k + 4) != vapid_) {
    d.token_error = "signed with another key";
  } else if (auto token = webpush::VerifyToken(auth.substr(8, k - 8), vapid_); !token) {
    d.token_error = token.error().Message();
  } else {
    d.token_aud = token->aud;
    d.token_sub = token->sub;
    d.token_exp = token->exp;
  }
  // Looked up after the hold, so a status set while the request waits still applies to it.
  auto a = answers_.find(req.path);
  d.status = a == answers_.end() ? 201 : a->second;
  // Recorded before the response is set, so a woken test may run before the client has its answer.
  deliveries_.push_back(d);
  cv_.notify_all();
  lk.unlock();
  if (d.status >= 300 && d.status < 400) w.SetHeader("Location", "/");
  w.SetStatus(d.status);
}

MemoryPushStore::MemoryPushStore() {
  auto kp = webpush::NewKeyPair();
  if (!kp) return;  // every later send then fails on the missing key
  priv_ = keys::Base64URL(std::string_view(kp->first));
  pub_ = keys::Base64URL(kp->second);
}

Result<std::vector<webpush::Subscription>> MemoryPushStore::ListPushSubscriptions(const std::string& user_id) {
  std::lock_guard lk(mu_);
  std::vector<webpush::Subscription> out;
  std::copy_if(subs_.begin(), subs_.end(), std::back_inserter(out),
               [&](const webpush::Subscription& s) { return s.UserID == user_id; });
  return out;
}

// Removes every entry with this endpoint, and succeeds when there is none.
Error MemoryPushStore::DeletePushEndpoint(const std::string& endpoint) {
  std::lock_guard lk(mu_);
  std::erase_if(subs_, [&](const webpush::Subscription& s) { return s.Endpoint == endpoint; });
  return {};
}

// Reads the pair without the lock, since only the constructor writes it.
Result<std::pair<std::string, encryption::SecretString>> MemoryPushStore::VAPIDKeys() {
  if (pub_.empty()) return Fail(Error::New("fake push: no VAPID pair"));
  return std::make_pair(pub_, encryption::SecretString(priv_));
}

void MemoryPushStore::Add(const webpush::Subscription& s) {
  std::lock_guard lk(mu_);
  subs_.push_back(s);
}

std::vector<std::string> MemoryPushStore::Endpoints() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& s : subs_) out.push_back(s.Endpoint);
  return out;
}

}  // namespace kestiva::testing
