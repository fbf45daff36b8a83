// The relay's pieces, for its own files and tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/sqlite.h"
#include "server/internal/relay/relay.h"

namespace kestiva::server::relay {

inline constexpr auto kDirectoryLife = std::chrono::hours(24 * 7);
inline constexpr auto kJoinLife = std::chrono::hours(24);
// A registration whose hub never connects lasts this long.
inline constexpr auto kUnconnectedLife = std::chrono::hours(24);
// A second request for an address this soon after the first is refused
// busy; later it replaces the first.
inline constexpr auto kJoinBusy = std::chrono::minutes(2);
inline constexpr size_t kMaxAddresses = 1000;
inline constexpr size_t kMaxAnswersPerRequest = 16;

struct HubAuth {
  std::string token_sha256;
  std::string label;
};

struct JoinSlot {
  std::string tag, rid, cancel_hash, state;  // state: "live", "released", "superseded", "cancelled"
  int64_t created_ms = 0, expires_ms = 0;
};

struct QueuedForward {
  std::string rid, body;
};

// SQLite store of one relay, one connection behind a lock: every statement
// is small and the relay is a single process.
class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& data_dir, Clock& clock);

  Error AddHub(const std::string& id, const std::string& token_sha256, const std::string& env);
  // Restores a registration from its certificate; refused for a revoked id.
  Result<bool> ReclaimHub(const std::string& id, const std::string& token_sha256);
  std::optional<HubAuth> Hub(const std::string& id);
  int64_t HubCount();
  Error TouchHub(const std::string& id);
  Error SetLabel(const std::string& id, const std::string& label);
  // Deletes the hub (and its entries); marks it revoked when asked.
  Error DeleteHub(const std::string& id, bool revoke);
  Result<std::vector<HubRow>> Hubs();

  // Replaces the hub's entries.
  Error SetAddresses(const std::string& hub_id, const std::vector<std::string>& tags);
  Result<int64_t> DropAddresses(const std::string& hub_id);
  // The hubs whose report names the address; a join goes only to those
  // that serve joins (a doorbell's identity, env "push", does not).
  Result<std::vector<std::string>> HubsFor(const std::string& tag, bool joins = true);

  std::optional<JoinSlot> SlotByTag(const std::string& tag);
  std::optional<JoinSlot> SlotByRID(const std::string& rid);
  // Puts a new slot in place of the address's old one (marked superseded).
  Error PutSlot(const JoinSlot& slot, const std::string& superseded_rid);
  Error SetSlotState(const std::string& rid, const std::string& state);
  Error AddTarget(const std::string& rid, const std::string& hub_id);
  bool IsTarget(const std::string& rid, const std::string& hub_id);
  Error Release(const std::string& rid, const std::string& hub_id);
  Error AddAnswer(const std::string& rid, const std::string& blob_b64);
  Result<std::vector<std::string>> Answers(const std::string& rid);
  int64_t AnswerCount(const std::string& rid);
  Error Queue(const std::string& hub_id, const std::string& rid, const std::string& body);
  Result<std::vector<QueuedForward>> Queued(const std::string& hub_id);
  Error Unqueue(const std::string& hub_id, const std::string& rid);

  // Drops expired directory entries, slots, answers and queued forwards.
  Error Sweep();

 private:
  Store(std::unique_ptr<db::Conn> conn, Clock& clock) : conn_(std::move(conn)), clock_(clock) {}
  int64_t Now() const;
  std::mutex mu_;  // guards conn_
  std::unique_ptr<db::Conn> conn_;
  Clock& clock_;
};

// Reads a hub's answer post ({"rid", "status", "headers", "body"}) as it
// arrives, so that it is never held whole as text, as a parsed document and
// decoded at once: the members before the body are read into their values
// (at most kHead bytes of them), and the body's base64 is decoded a piece at
// a time. on_rid hears the rid as soon as it has come, and may refuse the
// answer; a hub names it before the body, which until then may hold no more
// than the head's bytes.
class AnswerReader {
 public:
  enum class Fault { kNone, kBadRequest, kBadBody, kTooLarge, kRefused };
  static constexpr size_t kHead = 256 * 1024;

  AnswerReader(size_t max_body, std::function<bool(const std::string& rid)> on_rid)
      : max_body_(max_body), on_rid_(std::move(on_rid)) {}
  // Room for a body of about n bytes, taken now and filled as it comes.
  void Reserve(size_t n);
  // False once the bytes can no longer make an answer (fault() says why).
  bool Feed(std::string_view bytes);
  // After the last byte: whether a whole answer came.
  bool Finish();
  Fault fault() const { return fault_; }
  // The memory it holds now.
  size_t held() const;

  const std::string& rid() const { return rid_; }
  int status() const { return status_; }
  std::vector<std::pair<std::string, std::string>>& headers() { return headers_; }
  std::string& body() { return body_; }

 private:
  enum class St {
    kStart, kFirstKey, kNextKey, kKey, kColon, kValueStart, kValue, kAfter, kBody, kBodyEsc, kBodyHex, kDone
  };
  bool Fail(Fault f) {
    if (fault_ == Fault::kNone) fault_ = f;
    return false;
  }
  bool Keep(char c);
  bool EndKey();
  bool EndValue();
  bool BodyChar(char c);
  bool Decode(size_t n);

  const size_t max_body_;
  const std::function<bool(const std::string&)> on_rid_;
  St st_ = St::kStart;
  Fault fault_ = Fault::kNone;
  std::string raw_;  // the key or value being read
  std::string key_;
  size_t head_ = 0;  // bytes read outside the body
  bool esc_ = false, in_str_ = false, scalar_ = false, body_seen_ = false, reserved_ = false;
  size_t depth_ = 0;
  unsigned hex_ = 0, nhex_ = 0;
  std::string b64_;  // base64 not yet decoded
  std::string rid_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  size_t headers_bytes_ = 0;
  std::string body_;
};

// Token buckets per source; the oldest sources are forgotten first.
class RateLimiter {
 public:
  RateLimiter(int per_period, std::chrono::seconds period, Clock& clock)
      : per_period_(per_period), period_(period), clock_(clock) {}
  bool Allow(const std::string& source);

 private:
  struct Bucket {
    double tokens;
    TimePoint at;
  };
  static constexpr size_t kMaxSources = 100000;
  const int per_period_;
  const std::chrono::seconds period_;
  Clock& clock_;
  std::mutex mu_;  // guards buckets_, order_
  std::map<std::string, Bucket> buckets_;
  std::multimap<TimePoint, std::string> order_;
};

// The address part of "ip:port" / "[v6]:port".
std::string HostOfAddr(std::string_view addr);
// The client's network for ipTag: the /24 of an IPv4 address, the /64 of
// an IPv6 one.
std::string NetworkOf(std::string_view ip);
// Whether a hub id has the relay's form (the label of a public host).
bool ValidHubID(std::string_view id);

// The Gmail notice inside a publish-subscribe push body
// ({"message": {"data": <base64 of the notice>, ...}, "subscription": ...}).
Result<std::pair<std::string, uint64_t>> DecodePubSubGmailPush(std::string_view body);

}  // namespace kestiva::server::relay
