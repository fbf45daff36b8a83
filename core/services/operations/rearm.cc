// Failed sends of accounts that send through the hub, re-armed while the
// cause may have passed (nothing answered the try: the hub or the network
// was down). Four re-arms at most, each after a longer wait. What the row's
// record of its last try says decides, never its words: anything that was
// answered (the name service saying the hub's name does not exist, the
// hub's refusal, the mail server's reply the hub reported) stays failed for
// the user, and so does a send that may have gone.
//
// Failed Sent copies of delivered messages, re-armed for one more try each
// time their wait is over, for as long as their failure may pass; a copy
// that can never be made (its folder or file gone) stays failed.
#include <array>

#include <nlohmann/json.hpp>

#include "core/base/attempt.h"
#include "core/base/log.h"
#include "core/db/accounts/accounts.h"
#include "core/db/operations/sends.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/settle.h"

namespace kestiva::services::operations {

namespace {

// Indexed by the re-arms already made.
constexpr std::array<Duration, 4> kRearmDelays = {std::chrono::minutes(2), std::chrono::minutes(10),
                                                   std::chrono::minutes(30), std::chrono::hours(2)};

}  // namespace

bool sentCopyFailureMayPass(const std::string& outcome, const std::string& last_error) {
  // An answer that stays the same (the Sent folder gone from the server)
  // does not pass; a full mailbox, a lock, the server's own fault or a
  // server that did not answer may, whatever their words.
  if (auto o = DecodeAttemptOutcome(outcome)) return !FinalAnswer(*o);
  // A try no transport recorded: this program's own (the copy's file gone)
  // or an older build's row, of which the words are all there is.
  return !terminalOpError(Error::New(last_error));
}

bool rearmableSendFailure(std::string_view outcome) {
  // A row without a record (an older build's, or an older hub's report)
  // is the user's to send again.
  const std::optional<AttemptOutcome> o = DecodeAttemptOutcome(outcome);
  return o && EndOf(*o) == AttemptEnd::kAway && !OutcomeUnknown(*o);
}

void OperationDrainer::announceRearmed(int rearmed) {
  if (rearmed <= 0) return;
  Wake();
  if (events::Emitter* ev = svc_->Events()) ev->Emit("operations:changed", nlohmann::json{{"rearmed", rearmed}});
}

int OperationDrainer::rearmTransientSends(TimePoint now) {
  db::Database& db = svc_->DB();
  auto candidates = db::FailedSendsForRearm(db);
  if (!candidates) {
    Logf("drainer: list failed sends for re-arm: %s", candidates.error().Message().c_str());
    return 0;
  }
  int rearmed = 0;
  for (const auto& c : *candidates) {
    if (c.Rearms < 0 || c.Rearms >= static_cast<int>(kRearmDelays.size())) continue;
    if (!rearmableSendFailure(c.Outcome)) continue;
    if (now - c.UpdatedAt < kRearmDelays[static_cast<size_t>(c.Rearms)]) continue;
    auto account = db::GetAccount(db, c.AccountID);
    if (!account || !account->CloudMode) continue;
    auto changed = db::RearmFailedSend(db, c.OpID);
    if (!changed) {
      Logf("drainer: re-arm send %s: %s", c.OpID.c_str(), changed.error().Message().c_str());
      continue;
    }
    if (!*changed) continue;
    ++rearmed;
    Logf("drainer: re-armed failed send %s (re-arm %d of %d): %s", c.OpID.c_str(), c.Rearms + 1,
         static_cast<int>(kRearmDelays.size()), c.LastError.c_str());
  }
  announceRearmed(rearmed);
  return rearmed;
}

int OperationDrainer::rearmSentCopies(TimePoint now) {
  db::Database& db = svc_->DB();
  auto candidates = db::FailedSentCopiesForRearm(db);
  if (!candidates) {
    Logf("drainer: list failed Sent copies for re-arm: %s", candidates.error().Message().c_str());
    return 0;
  }
  int rearmed = 0;
  std::optional<TimePoint> next_due;
  for (const auto& c : *candidates) {
    if (!sentCopyFailureMayPass(c.Outcome, c.LastError)) continue;
    const TimePoint due = c.UpdatedAt + Paced(sentCopyRetryDelay(c.Rearms), RetryPace());
    if (now < due) {
      if (!next_due || due < *next_due) next_due = due;
      continue;
    }
    // One try per wait: a copy that fails again waits for the next step.
    auto changed = db::RearmFailedSentCopy(db, c.OpID, kQuickAttempts - 1);
    if (!changed) {
      Logf("drainer: re-arm Sent copy %s: %s", c.OpID.c_str(), changed.error().Message().c_str());
      continue;
    }
    if (!*changed) continue;
    ++rearmed;
    Logf("drainer: trying a failed Sent copy again %s (re-arm %d): %s", c.OpID.c_str(), c.Rearms + 1,
         c.LastError.c_str());
  }
  {
    std::lock_guard lk(copy_timer_mu_);
    if (copy_timer_) copy_timer_->Stop();
    copy_timer_.reset();
    if (next_due && !stopping()) {
      std::weak_ptr<OperationDrainer> weak = weak_from_this();
      copy_timer_ = ctx_.clock().AfterFunc(*next_due - now, [weak] {
        if (auto self = weak.lock(); self && !self->stopping()) self->rearmSentCopies(self->now());
      });
    }
  }
  announceRearmed(rearmed);
  return rearmed;
}

}  // namespace kestiva::services::operations
