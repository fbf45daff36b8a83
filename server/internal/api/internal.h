// Helpers shared by the files of the API.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/json.h"
#include "core/net/http_handler.h"
#include "server/internal/api/server.h"
#include "server/internal/store/shared.h"

namespace kestiva::server::api {

// The ring of a shared store (see LoadE2E) and the table it is kept in.
Result<std::pair<std::unique_ptr<e2e::KeyTable>, std::unique_ptr<e2e::Ring>>> OpenSharedRing(
    store::SharedState& shared, const std::string& files_dir, e2e::Sealer* sealer, Clock* clock);

// The identity of a shared store (see LoadE2E), with the rotation
// statement that vouches for it.
Result<std::pair<e2e::Identity, std::optional<e2e::Rotation>>> LoadSharedIdentity(store::SharedState& shared,
                                                                                  const std::string& dir,
                                                                                  e2e::Sealer* sealer, TimePoint now);

// The keys of the context values "uid", "did" and "srcip".
extern const char kUIDKey;
extern const char kDIDKey;
extern const char kSrcIPKey;

// A request body decoded as a JSON object the way the hub's decoder reads
// it: member names match ignoring letter case, unknown members are
// ignored, JSON null counts as an empty object. Fails on anything else
// and on bodies longer than `limit` (0: no limit of its own).
Result<Json> DecodeObject(std::string_view body, size_t limit = 0);
// A member by name (letter case ignored) or null.
const Json* Member(const Json& obj, std::string_view key);
// Reads a string or bool member; absent or null leaves `out` as it is; a
// value of another type fails.
Error GetString(const Json& obj, std::string_view key, std::string& out);
Error GetBool(const Json& obj, std::string_view key, bool& out);
Error GetInt64(const Json& obj, std::string_view key, int64_t& out);

// A value for an "application/x-www-form-urlencoded" body: unreserved
// bytes stay, everything else is %XX.
std::string FormEscape(std::string_view s);
// A whole decimal integer (sign allowed); false for anything else.
bool ParseInt64(std::string_view s, int64_t& out);

void WriteEventPage(net::ServerRequest& r, net::ResponseWriter& w, int64_t now_ms,
                    const std::function<Result<std::vector<store::Event>>(int64_t since, const std::string& severity,
                                                                          int64_t limit)>& read);

// JSON text of an ordered object.
inline std::string Dump(const OrderedJson& j) { return DumpJSON(j); }
// {"error": code}.
std::string ErrorJSON(std::string_view code);
// An HTTP method token.
bool ValidMethod(std::string_view m);
void WriteError(net::ResponseWriter& w, int status, std::string_view code);
void Plain(net::ResponseWriter& w, int status, std::string_view message);
// The answer to a request whose store call failed: while the database
// cannot be reached (or is cut away under the call, or has no room left),
// 503 with Retry-After, so that the device tries again later instead of
// taking it for a fault, in words that say whether a change may have been
// saved all the same (its commit's answer lost); otherwise 500 "server
// error", or what `otherwise` answers for a route that words its errors
// itself.
void StoreFailure(net::ResponseWriter& w, const Error& err);
void StoreFailure(net::ResponseWriter& w, const Error& err, const std::function<void()>& otherwise);

}  // namespace kestiva::server::api

namespace kestiva::server::api {

// The idempotency slot the sealed dispatcher hands a write to: the stage
// that authenticates the inner request opens the entry (only then, so
// unauthenticated envelopes cannot fill the cache) and the dispatcher
// closes it with the answer.
struct IdemSlot {
  std::string rid;
  std::string method;
  std::string path;
  std::string key;  // set once an entry was opened
  std::vector<e2e::IdemShare> shares;  // what the entry is charged to
  // Keep only a success (an open route's: anyone may send those, but only
  // a holder of a valid code or token gets one), and forget the rest.
  bool success_only = false;
  // The route's repeat leaves the same state (Route::repeat_safe).
  bool repeat_safe = false;
};
extern const char kIdemKey;
IdemSlot* IdemSlotOf(const net::ServerRequest& r);

// The session a sealed envelope's token resolved to when the dispatcher
// chose the replay share for it; the authentication stage takes it
// instead of asking the store a second time.
struct SealedSession {
  std::string token;
  store::SessionInfo info;
};
extern const char kSealedSessionKey;
// The token of an "Authorization" value: what follows "Bearer "
// (case-sensitive), untrimmed; empty otherwise.
std::string BearerToken(std::string_view authorization);

// The phone companion's sealed blobs, and a file staged for a send.
inline constexpr size_t kLumbetBodyLimit = 2097152;
inline constexpr size_t kLumbetUploadLimit = 41943040;

// Sets the body limit of the route added last.
inline void LimitBody(std::vector<Route>& routes, size_t bytes) { routes.back().max_body = bytes; }

// Runs `next` into memory and sends its answer gzip-compressed when the
// client accepts it and the body is 1,024 bytes or more.
net::Handler GzipJSON(net::Handler next);

}  // namespace kestiva::server::api

namespace kestiva::server::api {

// Keys and their hits, forgetting the least recently used key when full
// (a flood of new addresses ages out old ones instead of clearing them all).
template <class V>
class LRUMap {
 public:
  explicit LRUMap(size_t cap) : cap_(cap) {}
  V& Get(const std::string& key) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    if (index_.size() >= cap_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, V{});
    index_[key] = order_.begin();
    return order_.front().second;
  }
  size_t size() const { return index_.size(); }

 private:
  size_t cap_;
  std::list<std::pair<std::string, V>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

struct Bucket {
  double tokens = -1;  // unset: full
  int64_t at = 0;
};


// When a source's refusals were last logged, and how many came since.
struct RefusalNote {
  int64_t logged_at = -1;  // Unix ms; -1: never
  int64_t since = 0;
};

// Request-rate bookkeeping per source address.
struct Server::Throttles {
  std::mutex mu;  // guards pair_hits, sealed, beta_hits, refusals
  LRUMap<std::vector<int64_t>> pair_hits{4096};
  LRUMap<std::vector<int64_t>> beta_hits{4096};
  LRUMap<Bucket> sealed{4096};
  LRUMap<RefusalNote> refusals{4096};
};

// The in-process live-signal fan-out: one one-slot signal per open stream
// or long poll, so a publish never blocks and signals coalesce.
struct Server::NotifyHub {
  std::mutex mu;  // guards subs
  std::map<std::string, std::set<std::shared_ptr<Signal>>> subs;

  std::shared_ptr<Signal> Subscribe(const std::string& user_id);
  void Unsubscribe(const std::string& user_id, const std::shared_ptr<Signal>& s);
  void Publish(const std::string& user_id);
  void PublishAll();
};

}  // namespace kestiva::server::api
