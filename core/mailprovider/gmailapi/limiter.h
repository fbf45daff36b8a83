// The per-mailbox quota of the Gmail API, enforced on our side before each
// request: a token bucket of 250 units refilled at 225 units a second, and
// the cost of every call kind in units. Background work leaves a reserve
// for the user's own actions. One limiter per address lives for the whole
// process and is shared by every provider of that address, so the quota
// and the throttle state survive provider rebuilds.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::mailprovider::gmailapi {

inline constexpr double kBucketUnits = 250;
inline constexpr double kRefillUnitsPerSecond = 225;
// Units a background call leaves in the bucket for foreground calls.
inline constexpr double kBackgroundReserve = 75;

// Quota units per API call; a retry is charged again.
namespace cost {
inline constexpr double kGetProfile = 1;
inline constexpr double kLabelsList = 1;
inline constexpr double kLabelsGet = 1;
inline constexpr double kSendAsList = 1;
inline constexpr double kHistoryList = 2;
inline constexpr double kLabelsCreate = 5;
inline constexpr double kLabelsPatch = 5;
inline constexpr double kMessagesListPage = 5;
inline constexpr double kMessagesGet = 5;
inline constexpr double kAttachmentsGet = 5;
inline constexpr double kMessagesModify = 5;
inline constexpr double kMessagesTrash = 5;
inline constexpr double kDraftsList = 5;
inline constexpr double kThreadsGet = 5;
inline constexpr double kDraftsDelete = 10;
inline constexpr double kDraftsCreate = 10;
inline constexpr double kMessagesInsert = 25;
inline constexpr double kMessagesBatchModify = 50;
inline constexpr double kStop = 50;
inline constexpr double kMessagesSend = 100;
inline constexpr double kWatch = 100;
}  // namespace cost

class limiter {
 public:
  // Starts full. Time is read from `clock`; waits sleep on the waiting
  // call's context clock, which tests set to the same FakeClock.
  explicit limiter(Clock& clock = RealClock());

  // Takes `cost` units once the bucket holds cost + reserve; sleeps for the
  // computed shortfall meanwhile. A cost above the bucket counts as the
  // bucket and the reserve shrinks to what the cost leaves, so no call
  // waits for ever. The context's error when it ends first.
  Error wait(const Context& ctx, double cost, double reserve);
  // Marks the mailbox throttled for `delay`, clamped to 2 s .. 120 s; never
  // shortens a throttle already in force.
  void noteThrottle(Duration delay);
  bool throttled() const;

  // Units in the bucket now (refilled to the present).
  double Available() const;

 private:
  void RefillLocked(TimePoint now) const;

  Clock& clock_;
  mutable std::mutex mu_;  // guards the fields below
  mutable double tokens_;
  const double max_ = kBucketUnits;
  const double rate_ = kRefillUnitsPerSecond;
  mutable TimePoint last_;
  TimePoint throttledUntil_{};
};

// The process-wide limiter of `address` (exactly as given), created on
// first use and never dropped.
std::shared_ptr<limiter> limiterFor(const std::string& address);
// Whether the mailbox is held back by its quota now. Finds the limiter by
// the exact address, else by the address trimmed and lower-cased; false
// when there is none.
bool Throttled(const std::string& address);

}  // namespace kestiva::mailprovider::gmailapi
