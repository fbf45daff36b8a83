// A stand-in for a browser's push service (Web Push: RFC 8030 delivery,
// RFC 8291 message encryption, RFC 8292 VAPID), over TLS on loopback under
// the name "push.localhost". It hands out subscriptions whose private keys
// it keeps, opens every message it receives with its subscription's key,
// checks the VAPID token against the hub's public key, and answers as the
// test scripts it (201 by default; 404/410 for a gone subscription,
// 429/500, a redirect, or a held answer).
//
// MemoryPushStore is the hub's side: the subscriptions the pusher reads
// and drops, and one VAPID pair.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/encryption/secret.h"
#include "core/net/http_handler.h"
#include "server/internal/webpush/pusher.h"
#include "testing/tls.h"

namespace kestiva::net {
class HttpServer;
}

namespace kestiva::testing {

// The host name push endpoints carry: loopback for the HTTP client, and a
// push service for the hub's endpoint rule while its test switch is on.
inline constexpr char kFakePushHost[] = "push.localhost";

// One POST as the service received it.
struct PushDelivery {
  std::string path;
  std::string ttl, urgency, encoding, content_type;
  int status = 0;  // what the service answered
  // The plaintext opened with the subscription's key; open_error says why
  // it would not open (unknown path included).
  std::string payload, open_error;
  // The VAPID token's claims when its signature holds under the expected
  // key and the header's k= is that key; token_error otherwise.
  std::string token_aud, token_sub, token_error;
  int64_t token_exp = 0;
};

class FakePush {
 public:
  // cert must name kFakePushHost (MakeTestCert(dir, {kFakePushHost})).
  static Result<std::unique_ptr<FakePush>> Start(const TestCert& cert);
  ~FakePush();

  // "https://push.localhost:<port>": the tokens' audience.
  std::string Origin() const;
  // The hub's VAPID public key (unpadded base64url) tokens must verify
  // under.
  void ExpectVAPIDKey(const std::string& public_key);
  // A new subscription at path ("/a"), with fresh browser keys, as the
  // phone's subscribe request would carry it.
  Result<server::webpush::Subscription> Subscribe(const std::string& path, const std::string& user_id,
                                                  const std::string& device_id);
  // The status answered for path; a 3xx also sends "Location: /".
  void Answer(const std::string& path, int status);
  // While held, every request waits (until Release) before its answer.
  void Hold();
  void Release();
  // Waits until n requests are waiting under Hold, at most `limit`; the
  // error says how many were.
  Error WaitForHeld(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::vector<PushDelivery> Deliveries() const;
  std::vector<PushDelivery> DeliveriesTo(const std::string& path) const;
  // Waits (at most `limit`) until n deliveries were answered in all.
  bool WaitForDeliveries(size_t n, Duration limit = std::chrono::seconds(30));

 private:
  FakePush() = default;
  void Handle(net::ServerRequest& req, net::ResponseWriter& w);

  struct subKeys {
    encryption::SecretString priv;
    std::string pub, auth;
  };
  std::unique_ptr<net::HttpServer> server_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::string vapid_;
  std::map<std::string, subKeys> subs_;
  std::map<std::string, int> answers_;
  std::vector<PushDelivery> deliveries_;
  bool held_ = false;
  int waiting_ = 0;
};

// The hub's subscriptions and VAPID pair as the pusher sees them.
class MemoryPushStore : public server::webpush::Store {
 public:
  // Makes the VAPID pair.
  MemoryPushStore();
  Result<std::vector<server::webpush::Subscription>> ListPushSubscriptions(const std::string& user_id) override;
  Error DeletePushEndpoint(const std::string& endpoint) override;
  Result<std::pair<std::string, encryption::SecretString>> VAPIDKeys() override;

  void Add(const server::webpush::Subscription& s);
  // Every endpoint still stored, oldest first.
  std::vector<std::string> Endpoints() const;
  const std::string& PublicKey() const { return pub_; }

 private:
  mutable std::mutex mu_;  // guards subs_
  std::vector<server::webpush::Subscription> subs_;
  std::string pub_, priv_;
};

}  // namespace kestiva::testing
