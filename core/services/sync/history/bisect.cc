// Fetching a page of older mail around a message the server cannot
// deliver.
//
// Some servers drop the connection whenever one particular message is
// fetched (a corrupt file, a body the server chokes on). Retrying the page
// would drop it forever; instead the page is retried once after a
// reconnect and then halved, again and again, until the one id that drops
// the connection stands alone and is skipped. Everything else of the page
// is still fetched. Five skips end the page: a server that drops on that
// many single ids is failing as a whole.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;

namespace {

Attempted<Messages> fetchOnce(const Context& ctx, const ProviderPtr& provider, const std::string& folder,
                              int64_t account_id, const std::vector<std::string>& ids, const Sleeper& snooze) {
  auto out = std::make_shared<Attempted<Messages>>();
  auto list = std::make_shared<std::vector<std::string>>(ids);
  Error err = runIMAPWithDeadline(
      ctx, provider, std::chrono::seconds(120), "extend fetch " + Quote(folder),
      [ctx, provider, folder, account_id, list, out, snooze]() -> Error {
        *out = seedFolderFetchWithRetry(ctx, provider, folder, *list, account_id, snooze);
        return out->err;
      },
      errIMAPOpStalled);
  if (err && !out->err) {
    // Cut off by the deadline or the context: the task's slot stays its own.
    Attempted<Messages> cut;
    cut.err = err;
    return cut;
  }
  return std::move(*out);
}

bool settled(const Context& ctx, const Attempted<Messages>& r) { return !r.err || ctx.Done() || !isStallOrDead(r.err); }

Attempted<Messages> bisect(const Context& ctx, const ProviderPtr& provider, const std::string& folder,
                           int64_t account_id, int* skips, const std::vector<std::string>& ids, const Sleeper& snooze) {
  Attempted<Messages> first = fetchOnce(ctx, provider, folder, account_id, ids, snooze);
  if (settled(ctx, first)) return first;
  Ignore(provider->Close());
  if (connectBounded(ctx, *provider)) return first;
  Attempted<Messages> second = fetchOnce(ctx, provider, folder, account_id, ids, snooze);
  if (settled(ctx, second)) return second;
  if (ids.size() == 1) {
    ++*skips;
    Logf("extend %lld: %s UID %s drops the connection on fetch — skipping it as unfetchable (skip %d/%d)",
         ll(account_id), Quote(folder).c_str(), ids[0].c_str(), *skips, kMaxUnfetchableSkips);
    Ignore(provider->Close());
    Ignore(connectBounded(ctx, *provider));
    return {};
  }
  if (*skips >= kMaxUnfetchableSkips) return second;
  Ignore(provider->Close());
  if (connectBounded(ctx, *provider)) return second;
  const size_t half = ids.size() / 2;
  std::vector<std::string> lo(ids.begin(), ids.begin() + half), hi(ids.begin() + half, ids.end());
  Attempted<Messages> a = bisect(ctx, provider, folder, account_id, skips, lo, snooze);
  if (a.err) return a;
  Attempted<Messages> b = bisect(ctx, provider, folder, account_id, skips, hi, snooze);
  a.value.insert(a.value.end(), std::make_move_iterator(b.value.begin()), std::make_move_iterator(b.value.end()));
  a.attempts += b.attempts;
  a.err = b.err;
  return a;
}

}  // namespace

Attempted<Messages> extendFetchPage(const Context& ctx, const ProviderPtr& provider, const std::string& folder,
                                    int64_t account_id, const std::vector<std::string>& ids, const Sleeper& sleep) {
  int skips = 0;
  return bisect(ctx, provider, folder, account_id, &skips, ids, sleep);
}

}  // namespace kestiva::services::sync::history
