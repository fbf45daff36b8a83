// The unit of cross-device sync, its hybrid logical clock, the client of
// the hub's records endpoint "/sync/changes" and the drainer that empties a
// device's outbox through it.
//
// A record's clock is "<wall ms>-<counter>-<device>"; the later clock wins
// (last writer wins) and equal clocks never do, so a record pushed twice
// changes nothing the second time. Payloads are opaque here: devices seal
// them with the group data key before they reach this client, so the hub
// stores ciphertext (SealPayload binds each payload to its record).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/net/http_client.h"
#include "core/net/round_tripper.h"

namespace kestiva::metasync {

struct SyncRecord {
  std::string Namespace;   // "ns"
  std::string LogicalKey;  // "k"
  std::string Payload;     // "p"
  std::string HLC;         // "h"
  bool Deleted = false;    // "d"
  std::string Origin;      // "o"

  // Namespace, 0x00, LogicalKey: two records with one key are versions of
  // one thing.
  std::string Key() const;
  bool operator==(const SyncRecord&) const = default;
};

// The JSON object with all six keys in order, and its text.
OrderedJson RecordObject(const SyncRecord& r);
std::string RecordJSON(const SyncRecord& r);

struct HLC {
  int64_t WallMillis = 0;
  uint32_t Counter = 0;
  std::string Device;

  std::string String() const;
};

// "metasync: bad HLC %q", "metasync: HLC wall %q: %w" or
// "metasync: HLC counter %q: %w".
Result<HLC> ParseHLC(std::string_view text);
// By wall (signed), counter (unsigned), then device bytes.
int Compare(const HLC& a, const HLC& b);

// How far ahead of this device's clock a received clock may carry it.
inline constexpr int64_t kMaxFutureMillis = 10 * 60 * 1000;

// The receive rule: the wall is the largest of the local wall, the remote
// wall and now; the counter follows the wall it came from, +1; the device
// is the receiver's own. Two guards: a remote wall more than 10 minutes
// past `now` counts only as now + 10 minutes (a peer with a wild clock
// cannot drag every later change into the future), and a counter at
// 4294967295 moves the wall on by 1 ms with counter 0 instead of wrapping.
HLC Receive(const HLC& local, const HLC& remote, int64_t now_ms, std::string_view device);
int64_t NowMillis();

// The kinds of a sender's decision, one per decision ("sender_vip",
// "sender_block", "sender_allow", "sender_feed"), each keyed
// "<account>|<sender>": a sender holds at most one of them live, and the
// newest by clock is the sender's decision on every device and at the hub.
inline constexpr std::string_view kSenderDecisionKinds[] = {"sender_vip", "sender_block", "sender_allow",
                                                            "sender_feed"};
bool IsSenderDecisionKind(std::string_view ns);

// Last writer wins: true when the incoming record's clock is later. A
// clock that parses always beats one that does not (a record stamped "zz"
// must not stay for ever); two unparsable clocks compare as bytes.
bool Wins(const SyncRecord& incoming, const SyncRecord& stored);
// The same order for two clock texts.
bool ClockWins(std::string_view incoming, std::string_view stored);

// How far past the hub's own clock a change's clock may lie: a later wall
// is taken as the hub's own time, for records and triage changes alike, so
// that both keep the same winner.
inline constexpr int64_t kMaxLeadMillis = 5LL * 60 * 1000;
// The clock the hub keeps of a change stamped `clock` when its own time is
// `now_ms`: a wall more than kMaxLeadMillis ahead becomes `now_ms` (held
// at the bound instead, a device whose clock ran ahead would still beat
// every change made after its own until real time caught up with the
// bound), counter and device unchanged.
HLC HeldClock(HLC clock, int64_t now_ms);

// An answer outside 200..299: "metasync: %s %s -> %d: %s".
struct StatusError {
  int Code = 0;
  std::string Method;
  std::string Path;
  std::string Body;  // at most the first 2048 bytes, trimmed
};
const StatusError* FindStatusError(const Error& err);
// A status 400..499 other than 401, 403, 408 and 429: the hub refused the
// records themselves.
bool IsRejection(const Error& err);

struct OutboxEntry {
  std::string ID;
  SyncRecord Record;
  int Attempts = 0;
};

class SyncClient {
 public:
  virtual ~SyncClient() = default;
  struct Page {
    std::vector<SyncRecord> records;
    std::string cursor;
    bool more = false;
  };
  virtual Result<Page> Pull(const Context& ctx, const std::string& since) = 0;
  virtual Result<std::string> Push(const Context& ctx, const std::vector<SyncRecord>& records) = 0;
};

// An optional capability of a SyncClient.
class PagedPuller {
 public:
  virtual ~PagedPuller() = default;
  virtual Result<SyncClient::Page> PullPage(const Context& ctx, const std::string& since, int limit) = 0;
};

// The client's own PullPage when it has one, else Pull with more = false.
Result<SyncClient::Page> PullPage(const Context& ctx, SyncClient& client, const std::string& since, int limit);

class OutboxStore {
 public:
  virtual ~OutboxStore() = default;
  // At most `limit` entries in state "pending" or "failed", oldest first.
  virtual Result<std::vector<OutboxEntry>> PendingRecords(int limit) = 0;
  // "failed" also counts one more attempt.
  virtual Error MarkState(const std::string& id, const std::string& state) = 0;
  // Deletes the entry only while it still holds the pushed version (the
  // same record clock): an entry rewritten while its push was in flight
  // stays for the next drain.
  virtual Error Remove(const OutboxEntry& pushed) = 0;
};

class HTTPClient : public SyncClient, public PagedPuller {
 public:
  using TokenFunc = std::function<std::string()>;
  // Trailing "/" of the base URL are dropped; requests run under 30 s.
  HTTPClient(std::string base_url, TokenFunc token);
  // Sends every request through `transport` (the desktop's router through
  // the sealed channel); null changes nothing.
  HTTPClient& WithTransport(std::shared_ptr<net::RoundTripper> transport);
  // Given the refused token; true when a fresh one is available. Set by
  // the owner before use; called from several threads.
  std::function<bool(const std::string& refused)> Reauth;

  Result<Page> Pull(const Context& ctx, const std::string& since) override;
  Result<std::string> Push(const Context& ctx, const std::vector<SyncRecord>& records) override;
  Result<Page> PullPage(const Context& ctx, const std::string& since, int limit) override;

  const std::string& base_url() const { return base_; }

 private:
  Result<std::string> Do(const Context& ctx, const std::string& method, const std::string& path,
                         const std::string* body);
  Result<std::string> Once(const Context& ctx, const std::string& method, const std::string& path,
                           const std::string* body, const std::string& token);
  std::string base_;
  TokenFunc token_;
  std::shared_ptr<net::RoundTripper> transport_;
};

struct DrainResult {
  int pushed = 0;
  Error error;
};

// Empties an outbox through a SyncClient. One drain of one outbox at a time.
class Drainer {
 public:
  Drainer(OutboxStore& store, SyncClient& client, int batch) : store_(store), client_(client), batch_(batch) {}
  // The number of records pushed and the failure, if any (a failure in
  // the middle of a one-by-one push keeps the count so far). A rejected
  // batch is pushed one by one; an entry is dropped (and logged) when its
  // fifth failed push is rejected.
  DrainResult DrainOnce(const Context& ctx);

 private:
  DrainResult PushOneByOne(const Context& ctx, const std::vector<OutboxEntry>& entries);
  OutboxStore& store_;
  SyncClient& client_;
  int batch_;
};

// A record's payload is sealed with the group data key (keys::
// EncryptStringBound, purpose kRecords) bound to what the hub never
// changes: the namespace and the key. The hub may lower a clock that runs
// more than a day ahead of its own, so the clock is not part of the
// binding; it travels inside the seal instead, and a payload served under
// a later clock than the one it was sealed with (an older value replayed
// as the newest) does not open. A lower clock of the same device and
// counter is the hub's clamp and opens.
std::string PayloadBinding(const SyncRecord& r);
Result<std::string> SealPayload(std::string_view data_key, const SyncRecord& r, std::string_view plain);
// Opens a payload of this record sealed as above, one bound to its
// namespace, key and clock by earlier builds, or a plain one written before
// either.
Result<std::string> OpenPayload(std::string_view data_key, const SyncRecord& r);

}  // namespace kestiva::metasync
