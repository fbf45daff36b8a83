// What follows a sync pass and the arrival of new mail: the background work
// that fills in bodies, attachments and the reference handles. The hooks
// only submit work to the task runner and return; they hold no state, so the
// sync engines may call them from any number of tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"

namespace kestiva::synchooks {

// Each submit function hands one piece of work to the task runner; an unset
// one is work this program does not do (yet).
struct Deps {
  std::function<Result<db::Account>(int64_t account_id)> GetAccount;
  std::function<void(int64_t account_id)> SubmitPrefetchAttachments;
  std::function<void(int64_t account_id)> SubmitGmailAttachmentIndex;
  std::function<void(const std::vector<int64_t>& account_ids)> SubmitCalendarIngest;
  // After new mail: an ingest pass when the account has calendar mail that
  // was never read, so a pushed invitation need not wait for a full pass.
  std::function<void(int64_t account_id)> SubmitCalendarIngestOnArrival;
  std::function<void(int64_t account_id)> SubmitBackfillBodies;
  std::function<void(int64_t account_id)> MaybeRethreadByReferences;
  std::function<void(int64_t account_id, int64_t count)> KickBackfillForArrival;
  std::function<void(int64_t group_id)> SubmitWatchSweepThrottled;
  std::function<void()> SubmitHandleSweepThrottled;
};

// After a full pass of one account. A cloud-mode account gets its mail from
// the hub, so nothing that reads its server is submitted for it.
std::function<void(int64_t account_id)> PostSyncHook(Deps deps);
// After new mail of one account was stored.
std::function<void(int64_t account_id, int64_t count)> ArrivalHook(Deps deps);
// After mail the hub synced was ingested for these accounts.
std::function<void(const std::vector<int64_t>& account_ids)> CloudIngestHook(Deps deps);

// One republishing of a kind of the user's settings to the other devices,
// once per installation. `run` answers whether it queued anything.
struct Resend {
  std::string label;  // "split inbox setup resend", ...
  std::function<Result<bool>(const Context&)> run;
};
// Runs each resend through `submit` (its own background task each); logs
// "<label>: <error>" on failure and "<label>: queued" when records were
// queued, nothing otherwise.
void StartResends(const std::vector<Resend>& resends,
                  const std::function<void(std::function<void(const Context&)>)>& submit);

}  // namespace kestiva::synchooks
