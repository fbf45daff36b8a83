// The sealed request and response envelopes: every request a device sends
// to its hub (except the key configuration fetch) travels as one sealed
// POST to "/e2e/v1", and the answer as one sealed body.
//
//   request   0x01 | key id (u32 BE) | HPKE enc (32) | records
//   response  0x01 | response nonce (32)             | records
//   records   (u32 BE length | AEAD ciphertext)+; every record but the last
//             holds 65,536 plaintext bytes; the last has associated data
//             0x01, the others 0x00; nonces from sequence number 0
//   plaintext head length (u32 BE, at most 1 MiB) | head JSON | body,
//             at most 64 MiB in all
//
// Requests use HPKE base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-256-GCM, to the hub's epoch key, with the info
// "ks-e2e-1 req" | u16 len | hub id | u32 key id. The response key and base
// nonce come from HKDF over the request context's export "ks-e2e-1 resp",
// salted with the encapsulated key and the response nonce.
//
// Every malformed, cut, extended, reordered or forged envelope fails with
// ErrBadEnvelope and nothing else comes out; only an unknown key id is
// told apart (ErrUnknownEpochKey), and a plaintext over 64 MiB gives
// ErrMessageTooLarge. All functions may run on many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/e2e/config.h"
#include "core/net/http_client.h"

namespace kestiva::e2e {

class Ring;

extern const Error ErrBadEnvelope;      // "e2e: bad envelope"
extern const Error ErrMessageTooLarge;  // "e2e: message too large"
extern const Error ErrUnknownEpochKey;  // "e2e: unknown epoch key id"

inline constexpr std::string_view kMediaType = "application/ks-e2e-1";
inline constexpr std::string_view kSealedPath = "/e2e/v1";
inline constexpr std::string_view kConfigPath = "/e2e/v1/config";
inline constexpr size_t kRecordPlaintext = 65536;
inline constexpr size_t kRecordTag = 16;
inline constexpr size_t kMaxHead = 1048576;
inline constexpr size_t kMaxPlaintext = 67108864;
inline constexpr size_t kRequestHeader = 37;
inline constexpr size_t kResponseHeader = 33;

// Header name -> values, as the request holds them.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The inner head of a request: {"m","p","q"?,"h"?,"ts","rid"}.
struct Head {
  std::string M;
  std::string P;
  std::string Q;
  HeaderMap H;
  int64_t TS = 0;
  std::string RID;
};

// The inner head of an answer: {"s","h"?}.
struct RespHead {
  int S = 0;
  HeaderMap H;
};

// 16 random bytes in base64url (22 characters).
std::string NewRID();
// The head of an outgoing request: method ("GET" when empty), the URL's
// path ("/" when empty) and raw query, every header but the hop-by-hop ones
// and Host and Content-Length, `now` and a new request id.
Head HeadFromRequest(const net::Request& req, TimePoint now);

// What a client keeps to open the answer to its request. Opening does not
// change it, so it may open an answer again and from several threads.
class ClientContext {
 public:
  ClientContext() = default;
  // Made by SealRequestFunc from the request's encapsulated key and
  // exported response secret.
  ClientContext(std::string enc, Secret secret) : enc_(std::move(enc)), secret_(std::move(secret)) {}
  const std::string& Enc() const { return enc_; }
  struct Opened {
    RespHead head;
    std::string body;
  };
  Result<Opened> OpenResponse(std::string_view sealed) const;

 private:
  std::string enc_;
  Secret secret_;
};

struct SealedRequest {
  std::string envelope;
  ClientContext ctx;
};

// Seals `head` and the body that `body` returns (it is given the
// encapsulated key) to `key` for `hub_id`.
Result<SealedRequest> SealRequestFunc(std::string_view hub_id, const Key& key, const Head& head,
                                      const std::function<Result<std::string>(std::string_view enc)>& body);
// The same with the body given at once; it is read in place, never copied,
// so a 64 MiB request costs the body and its envelope.
Result<SealedRequest> SealRequestBody(std::string_view hub_id, const Key& key, const Head& head, std::string_view body);
Result<SealedRequest> SealRequest(std::string_view hub_id, const Key& key, const Head& head, std::string body);

// What the hub holds after opening a request.
struct OpenedRequest {
  uint32_t Kid = 0;
  std::string Enc;
  Head head;
  std::string Body;
  Secret secret;  // the exported response secret; only SealResponse reads it
};

// The hub side: opens with the ring's key of the envelope's key id. Checks
// no time, replay or idempotency.
Result<OpenedRequest> OpenRequest(std::string_view sealed, std::string_view hub_id, const Ring& ring);

// Supplies the 32-byte response nonce; the default reads the system's
// secure random source.
using RandomSource = std::function<Result<std::string>(size_t n)>;
Result<std::string> SealResponse(const OpenedRequest& req, const RespHead& head, std::string_view body,
                                 const RandomSource& random = {});
Result<std::string> SealResponseWith(const Secret& secret, std::string_view enc, const RespHead& head,
                                     const RandomSource& random, std::string_view body);

}  // namespace kestiva::e2e
