// One user's background passes on the hub: the sender enrichment loop
// (profiles built from the user's mail, published to the user's devices as
// "sender_enrichment" records) and the tag and receipt loop (rule tags,
// ask tags and receipts kept up to date). Both are paced: a wait after
// start, a debounce after new mail, a step back while the user's mail is
// busy, and a quick return when a pass stopped with work left.
//
// The loops see the user's sync state only through UserPassHost, so that
// they run against a recording host in tests and against the engine's
// userSync in the hub (engine_host.h). Each loop runs on its own task; the
// two never run two passes at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/services/receiptpass/receiptpass.h"

namespace kestiva::server::hubpasses {

using namespace std::chrono_literals;
using services::receiptpass::TagPassReport;

// What the loops need of the user's hub sync state.
class UserPassHost {
 public:
  virtual ~UserPassHost() = default;
  virtual std::string userID() = 0;
  // The user's mail database; null once the user has stopped.
  virtual std::shared_ptr<db::Database> database() = 0;
  // An account of the user runs its first pass or extends its window.
  virtual bool seeding() = 0;
  // Tells the user's devices that something changed.
  virtual void activity() = 0;
  virtual void kickLumbetSnapshot() = 0;
  // The user's 32-byte data key; empty when the hub does not hold it.
  virtual std::vector<uint8_t> dataKey() = 0;
  // The group's id on the devices; empty when no device told it.
  virtual std::string deviceGroupUUID(const std::vector<uint8_t>& dek, int64_t group_id) = 0;
  // Seals the payload with the key and stores a hub-originated record
  // stamped later than `at` and than the key's stored record.
  virtual Error putHubRecord(const std::vector<uint8_t>& dek, const std::string& ns, const std::string& key,
                             bool deleted, const std::string& payload, TimePoint at) = 0;
};

// The enrichment loop's waits; all zero: the defaults.
struct EnrichPacing {
  Duration start{0}, debounce{0}, idle{0}, more{0}, busy{0};
  static EnrichPacing Defaults() { return {180s, 90s, 30min, 20s, 120s}; }
};

// The tag loop's waits; all zero: the defaults.
struct TagPacing {
  Duration start{0}, debounce{0}, idle{0}, more{0}, busy{0}, askGap{0};
  static TagPacing Defaults() { return {45s, 25s, 30min, 15s, 90s, 120s}; }
};

// What the enrichment loop reads of a pass.
struct EnrichReport {
  int64_t enriched = 0, skipped = 0, batches = 0;
  bool interrupted = false, more = false;
  Duration elapsed{0};
};

// A group's pending profiles handed to `publish` (address, payload, deleted):
// what the store says about publishing it.
using PublishFunc = std::function<Error(const std::string& address, const std::string& payload, bool deleted)>;

// A one-slot signal: a post never waits, a post while one is pending is
// dropped.
class KickSlot {
 public:
  void post();
  // Takes a pending kick without waiting.
  bool take();
  enum class Woke { kTimer, kKick, kStopped };
  // Waits for the first of a kick (taken), `d` on ctx's clock, or ctx's end;
  // `armed` runs once the timer is set.
  Woke wait(const Context& ctx, Duration d, const std::function<void()>& armed = nullptr);

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
    uint64_t waiter = 0;    // which wait a timer belongs to
    uint64_t fired = ~0ull;  // the wait whose timer fired
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

class UserPasses {
 public:
  explicit UserPasses(std::shared_ptr<UserPassHost> host);
  ~UserPasses();
  UserPasses(const UserPasses&) = delete;
  UserPasses& operator=(const UserPasses&) = delete;

  // ---- The passes; unset ones are the real ones (tests replace them).
  std::function<Result<EnrichReport>(const Context& ctx, db::Database& db, std::function<bool()> busy)> enrichPass;
  // The number published and the error that stopped it.
  std::function<std::pair<int, Error>(db::Database& db, int64_t group_id, int limit, const PublishFunc& publish)>
      publishGroup;
  std::function<Result<TagPassReport>(const Context& ctx, db::Database& db, std::function<bool()> busy)> tagPass;
  std::function<int64_t(db::Database& db)> askTags;
  std::function<Result<int64_t>(db::Database& db, int64_t group_id)> retag;
  // The user's receipts job: its progress lasts from pass to pass.
  services::receiptpass::ReceiptJob receipts;
  // Replaces the built-in busy test when set.
  std::function<bool()> busyHook;
  EnrichPacing enrichPacing;
  TagPacing tagPacing;
  // The loops' clock; the start context's when unset.
  Clock* clock = nullptr;
  // Told each time a loop starts to wait ("wait" or "debounce"), when all
  // it did before is done (tests).
  std::function<void(const char* what, Duration d)> onWait;

  // Starts both loops once, each through `spawn`, ending with ctx.
  void Start(const Context& ctx, const std::function<void(std::function<void()>)>& spawn);
  // Cancels both loops (idempotent); a stopped UserPasses never starts again.
  void Stop();
  // New mail arrived or a sync pass ended: the user is busy for 20 s and
  // both loops are kicked.
  void Kick();
  // The group's tab rules changed: the tag and receipt passes read its
  // mail again.
  void RequestRetag(int64_t group_id);
  // Busy within 20 s of new mail and while an account is seeding.
  bool Busy();

  // Publishes every group's pending profiles while the data key is at hand;
  // the number published.
  int PublishSenderEnrichments();
  // The ask and outcome tags, at most once per `gap`; changed sets.
  int64_t RefreshAskTags(Duration gap);

  // Counters (tests, status).
  int64_t enrichPasses() const { return enrich_passes_.load(); }
  int64_t tagPasses() const { return tag_passes_.load(); }
  int64_t receiptPasses() const { return receipt_passes_.load(); }

  // The two loops (tests drive them on a fake clock).
  void runSenderEnricher(const Context& ctx);
  void runTagger(const Context& ctx);

 private:
  Result<TagPassReport> runReceiptPassSafely(const Context& ctx);
  bool awaitTurn(const Context& ctx, KickSlot& kick, KickSlot& quiet, Duration wait, Duration debounce);
  TimePoint now();

  std::shared_ptr<UserPassHost> host_;
  KickSlot enrich_kick_, tag_kick_;
  KickSlot debounce_enrich_, debounce_tag_;  // never posted: the debounce waits
  std::atomic<int64_t> last_arrival_{0};  // Unix ns; 0 before the first kick
  std::atomic<int64_t> last_ask_{0};
  std::atomic<int64_t> enrich_passes_{0}, tag_passes_{0}, receipt_passes_{0};
  std::mutex mu_;  // guards started_, stopped_, cancel_
  bool started_ = false, stopped_ = false;
  CancelFunc cancel_;
};

}  // namespace kestiva::server::hubpasses
