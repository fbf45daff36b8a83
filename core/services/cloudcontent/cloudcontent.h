// The content of cloud-mode accounts on demand: a message body or an
// attachment asked of the hub one at a time ("GET /mail/body",
// "GET /mail/attachment"), the background warm-up of missing bodies, and
// the search of an account by the hub ("POST /mail/search").
//
// Body requests end in a short outcome text that callers switch on (empty
// on success). Background requests of an account back off when the hub
// says it is busy (503): 5 to 30 s by its Retry-After; a Retry-After above
// 5 s also holds the account's priority warm-ups. A body the hub reports
// gone ("404 body not available") is not asked for again by the warm-up
// for 6 hours.
//
// The warm-up runs one sweep every 2 minutes, soon after new mail, and
// back to back while work remains (sweeps at least 2 s apart). Each sweep
// runs a pass per cloud-mode account: at most 300 candidates, the last
// 48 hours first, 3 workers of which only the first keeps fetching while
// the user opens a message (and for 1.5 s after), each store yielding to
// the database's foreground writes. A pass ends after 3 failures or 4
// busy answers in a row, counted over its workers. A message the hub
// answered with an error for, or with no text, is left out of the sweeps
// for 10 minutes, twice as long after each failure in a row, at most
// 6 hours: one that fails every time costs its own tries and never keeps
// the others from being fetched.
//
// Nothing here is persisted: a restart forgets every back-off and every
// gone body.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sync.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/bodies.h"
#include "core/db/sqlite/database.h"
#include "core/services/cloudpull/body_gone.h"
#include "core/services/content/content_service.h"
#include "core/services/hubclient/cloud_host.h"
#include "core/services/search/search.h"

namespace kestiva::services::cloudpull {
class CloudPuller;
}

namespace kestiva::services::cloudcontent {

// Per-account tables are keyed by the address trimmed and lower-cased, as
// the puller's gone set is.
using cloudpull::goneAccountKey;
// Messages whose body the hub reported as not available, per account, for
// 6 hours (the puller's set, one class for both).
using cloudpull::cloudBodyGoneSet;

// Messages whose body the warm-up could not get for a reason of their own,
// per account: each is left out of the sweeps for a while that doubles
// with its failures in a row. In memory only, like the gone set.
class cloudBodyFailures {
 public:
  static constexpr Duration kFirstHold = std::chrono::minutes(10);
  static constexpr Duration kLongestHold = std::chrono::hours(6);
  static constexpr size_t kMaxPerAccount = 5000;

  // Unset: the real clock.
  Clock* clock = nullptr;

  // The fetch failed once more: the hold starts again, longer.
  void failed(std::string_view address, const std::string& message_id);
  // The body came: the message starts again from no failures.
  void forget(std::string_view address, const std::string& message_id);
  // Held now.
  bool held(std::string_view address, const std::string& message_id);
  // The account's messages remembered, held now or not.
  size_t count(std::string_view address);

  // The refs (anything with a MessageID) without those held now, in order.
  template <class Ref>
  std::vector<Ref> dropHeld(std::string_view address, std::vector<Ref> refs) {
    if (count(address) == 0) return refs;
    std::vector<Ref> out;
    out.reserve(refs.size());
    for (auto& r : refs) {
      if (!held(address, r.MessageID)) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  struct entry {
    int failures = 0;
    TimePoint until{};
  };
  TimePoint now() const { return (clock ? *clock : RealClock()).Now(); }
  std::mutex mu_;  // guards failed_
  std::map<std::string, std::map<std::string, entry>> failed_;
};

// The candidates of one pass, shared by its workers: the recent ones first.
class cloudBodyWarmQueue {
 public:
  cloudBodyWarmQueue(std::vector<db::CloudBodyBackfillRef> refs, size_t recent)
      : refs_(std::move(refs)), recent_(recent) {}
  // The next candidate; none when all are handed out, or when only older
  // ones are left and `allow_older` is false.
  std::optional<db::CloudBodyBackfillRef> take(bool allow_older);
  // Puts a refused candidate back at the end (behind the recent ones).
  void requeue(const std::string& id, const std::string& message_id, bool recent);

 private:
  std::mutex mu_;  // guards refs_, next_
  std::vector<db::CloudBodyBackfillRef> refs_;
  size_t recent_ = 0;
  size_t next_ = 0;
};

// What the hub's search of one account gave.
struct HubSearchOutcome {
  int64_t matched = 0;
  int64_t stored = 0;                   // rows newly stored here
  std::vector<std::string> messageIDs;  // every returned row's Message-ID, in answer order
  bool partial = false;
  std::vector<std::string> errors;
};

// The hub searches for up to 40 s and then builds its rows: its answer may
// take this long.
inline constexpr Duration kHubSearchLimit = std::chrono::seconds(150);
inline constexpr char kErrNarrowerSearch[] = "your sync server took too long to search (try a narrower search)";

class CloudContent final : public content::HubClient {
 public:
  // `host` and `puller` must outlive this object (the cross-device service
  // owns all three).
  CloudContent(std::shared_ptr<db::Database> db, std::shared_ptr<hubclient::CloudHost> host,
               std::shared_ptr<cloudpull::CloudPuller> puller);
  CloudContent(const CloudContent&) = delete;
  CloudContent& operator=(const CloudContent&) = delete;

  const std::shared_ptr<db::Database> DB;
  const std::shared_ptr<hubclient::CloudHost> Host;
  const std::shared_ptr<cloudpull::CloudPuller> Puller;

  // Time for back-offs, the gone set and every wait of the warm-up.
  void SetClock(Clock* clock);
  Clock& clock() const { return *clock_; }
  // The requester of the search, whose answer may take up to 150 s; unset:
  // one over Host's session with that limit. Set before the first search.
  std::shared_ptr<hubclient::HubRequester> SearchRequester;

  // ---- Bodies and attachments.
  CloudBody FetchCloudBody(const Context& ctx, const std::string& account, const std::string& message_id,
                           bool prefetch, bool priority) override;
  // The one body request: the flags are the background (prefetch) and the
  // about-to-be-read (priority) marks.
  CloudBody fetchCloudBodyReq(const Context& ctx, const std::string& account, const std::string& message_id,
                              bool prefetch, bool priority);
  // The background form; ok exactly when the outcome is empty.
  CloudBody fetchCloudBodyPrefetch(const Context& ctx, const std::string& account, const std::string& message_id);
  CloudAttachment FetchCloudAttachment(const std::string& account, const std::string& message_id,
                                       const std::string& part_num) override;
  // The outcome of an attachment request (Cause of FetchCloudAttachment).
  CloudAttachment fetchCloudAttachment(const Context& ctx, const std::string& account, const std::string& message_id,
                                       const std::string& part_num);

  // ---- Back-off.
  void noteCloudPrefetchBusyFor(const std::string& account, Duration retry_after);
  bool cloudPrefetchBackedOffFor(const std::string& account);
  bool cloudPrefetchHubHoldFor(const std::string& account);
  Duration cloudPrefetchBackoffRemaining(const std::string& account);
  Duration PrefetchBackoffRemaining(const std::string& account) override { return cloudPrefetchBackoffRemaining(account); }
  // Some account is backed off now.
  bool cloudPrefetchBackedOff();

  cloudBodyGoneSet bodyGone;
  cloudBodyFailures bodyFailing;

  // ---- User opens and priority warm-ups.
  void BeginUserCloudBodyOpen() override;
  void EndUserCloudBodyOpen() override;
  void BeginPriorityWarm() override { priorityWarmActive.fetch_add(1); }
  void EndPriorityWarm() override { priorityWarmActive.fetch_sub(1); }
  // A user open or a priority warm-up runs, or a user open ended less than
  // 1.5 s ago.
  bool userCloudBodyOpenBusy();
  // Returns once userCloudBodyOpenBusy is false; false when ctx ended.
  bool waitForCloudBodyIdle(const Context& ctx);
  // Returns once no user open runs, or `limit` has passed.
  void WaitForUserCloudOpen(Duration limit) override;

  // The body cache belongs to accounts this device syncs itself; a
  // cloud-mode account has none.
  std::optional<CloudBody> GetCachedBody(const std::string&, const std::string&) override { return std::nullopt; }
  void PushBody(const std::string&, const std::string&, const std::string&, const std::string&) override {}

  std::atomic<int64_t> userBodyOpenActive{0};
  std::atomic<int64_t> userBodyOpenLastNano{0};
  std::atomic<int64_t> priorityWarmActive{0};

  // ---- The body warm-up.
  // New mail arrived: look for bodies now (a kick while one is pending is
  // dropped). Never blocks.
  void Kick() { kick_.Notify(); }
  // The loop, until ctx ends.
  void runCloudBodyBackfillLoop(const Context& ctx);
  // One sweep over the cloud-mode accounts; true when some account has more
  // work right away.
  bool cloudBodyBackfillOnce(const Context& ctx);
  using BodyFetch = std::function<CloudBody(const Context& ctx, const std::string& account,
                                            const std::string& message_id)>;
  struct PassResult {
    int64_t stored = 0;
    bool more = false;
  };
  // One pass for one account; `pace` is the pause after a stored body while
  // foreground writes are recent (50 ms otherwise).
  PassResult cloudBodyBackfillPass(const Context& ctx, const BodyFetch& fetch, Duration pace, int workers,
                                   int older_workers, const db::Account& account);

  // ---- Search.
  // The hub searches the account (its provider and its own store); the
  // rows it returns are stored like feed rows. A blank query sends nothing.
  Result<HubSearchOutcome> searchHubMailOutcome(const Context& ctx, const std::string& account,
                                                const std::string& query, int limit);

 private:
  bool usable();
  Context clocked(const Context& ctx) const;
  int64_t nowNanos() const;

  Clock* clock_ = &RealClock();
  std::mutex backoff_mu_;  // guards busy_until_, hold_until_
  std::map<std::string, int64_t> busy_until_, hold_until_;
  std::atomic<int64_t> prefetchBusyUntilNano{0};
  Signal kick_;
};

// The search service's hub search of a cloud-mode account, through
// `bodies` (which must outlive it).
decltype(search::Options::hub_search) HubSearchFor(std::shared_ptr<CloudContent> bodies);

}  // namespace kestiva::services::cloudcontent
