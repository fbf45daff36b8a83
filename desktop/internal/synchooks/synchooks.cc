#include "desktop/internal/synchooks/synchooks.h"

#include "core/base/log.h"

namespace kestiva::synchooks {

namespace {

template <class F, class... Args>
void Call(const F& f, Args&&... args) {
  if (f) f(std::forward<Args>(args)...);
}

// The group's watch sweep and the handle sweep, both throttled by their
// owners. An account that cannot be read, or has no group, gets no watch
// sweep; the handle sweep is global and always submitted.
void Sweeps(const Deps& d, const Result<db::Account>& account) {
  if (account && account->GroupID > 0) Call(d.SubmitWatchSweepThrottled, account->GroupID);
  Call(d.SubmitHandleSweepThrottled);
}

Result<db::Account> Read(const Deps& d, int64_t account_id) {
  if (!d.GetAccount) return Fail(Error::New("no account reader"));
  return d.GetAccount(account_id);
}

}  // namespace

std::function<void(int64_t)> PostSyncHook(Deps deps) {
  return [d = std::move(deps)](int64_t account_id) {
    auto account = Read(d, account_id);
    // An account that cannot be read may have just been deleted: no work
    // that would reach for its server.
    if (account && !account->CloudMode) {
      Call(d.SubmitPrefetchAttachments, account_id);
      Call(d.SubmitGmailAttachmentIndex, account_id);
      Call(d.SubmitCalendarIngest, std::vector<int64_t>{account_id});
    }
    Call(d.SubmitBackfillBodies, account_id);
    Call(d.MaybeRethreadByReferences, account_id);
    Sweeps(d, account);
  };
}

std::function<void(int64_t, int64_t)> ArrivalHook(Deps deps) {
  return [d = std::move(deps)](int64_t account_id, int64_t count) {
    Call(d.KickBackfillForArrival, account_id, count);
    auto account = Read(d, account_id);
    if (account && !account->CloudMode) Call(d.SubmitCalendarIngestOnArrival, account_id);
    Sweeps(d, account);
  };
}

std::function<void(const std::vector<int64_t>&)> CloudIngestHook(Deps deps) {
  return [d = std::move(deps)](const std::vector<int64_t>& account_ids) {
    Call(d.SubmitCalendarIngest, account_ids);
    Call(d.SubmitHandleSweepThrottled);
  };
}

void StartResends(const std::vector<Resend>& resends,
                  const std::function<void(std::function<void(const Context&)>)>& submit) {
  for (const auto& r : resends) {
    if (!r.run) continue;
    submit([r](const Context& ctx) {
      auto queued = r.run(ctx);
      if (!queued) {
        Logf("%s: %s", r.label.c_str(), queued.error().Message().c_str());
      } else if (*queued) {
        Logf("%s: queued", r.label.c_str());
      }
    });
  }
}

}  // namespace kestiva::synchooks
