// Retries of the seeding's server operations and the first sync's progress
// counter.
//
// A server that throttles or holds the mailbox for another client answers
// with a temporary refusal; such an operation is tried four times with
// waits of 1, 3 and 10 s, so it gives up after 14 s of waiting. Anything
// else (a missing mailbox, a refused login) is returned after one try.
#include <algorithm>
#include <any>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;

namespace {

// The address is the context key, not the value, so it cannot collide with another key that also
// holds 0.
const int kProgressKey = 0;

using Counter = std::shared_ptr<std::atomic<int64_t>>;

// Marks a temporary refusal that outlasted every try, so it reads differently in the log from an
// error returned at once. The chunked fetch does not use it and reports the last error as it came.
Error exhausted(const Error& last) { return Wrap("exhausted " + std::to_string(kSeedAttempts) + " retries", last); }

}  // namespace

// Looks for the markers anywhere in the message text, case-sensitively: "NO [LIMIT] slow down" is
// temporary, "limit reached" is not. Adding a marker makes all three retry loops below wait on it.
bool isTransientIMAPError(const Error& err) {
  if (!err) return false;
  static const char* const kMarkers[] = {
      "UNAVAILABLE",          "SERVERBUG", "INUSE", "TRYAGAIN", "LIMIT", "Server Busy", "Please try again",
      "Too many simultaneous"};
  const std::string text = err.Message();
  return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                     [&](const char* m) { return text.find(m) != std::string::npos; });
}

// False means the context has ended. With a zero or negative pause nothing is slept, but the
// context is still checked, so a loop without pacing can stop too.
bool pacingSleep(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.Done();
  return SleepFor(ctx, d);
}

Context WithFirstPassProgress(const Context& ctx, std::shared_ptr<std::atomic<int64_t>> counter) {
  // The value must be stored as exactly Counter, because any_cast in noteFirstPassProgress matches
  // the exact type and gives null for any other.
  return WithValue(ctx, &kProgressKey, std::any(Counter(std::move(counter))));
}

// Does nothing when the context carries no counter, so callers outside a first sync need no check
// of their own. The addition is atomic, so other threads may read the counter meanwhile.
void noteFirstPassProgress(const Context& ctx, int64_t n) {
  if (n <= 0) return;
  const std::any* v = ctx.Value(&kProgressKey);
  if (!v) return;
  if (const Counter* c = std::any_cast<Counter>(v); c && *c) c->get()->fetch_add(n);
}

// Fetches the ids in chunks, each with its own tries. A chunk that fails for good does not stop
// the later ones, so value and err can both be set: the messages that were fetched, and the first
// chunk's error. Callers must look at both.
Attempted<Messages> seedFolderFetchWithRetry(const Context& ctx, const ProviderPtr& provider, const std::string& folder,
                                             const std::vector<std::string>& ids, int64_t account_id,
                                             const Sleeper& sleep) {
  Attempted<Messages> out;
  for (size_t start = 0; start < ids.size(); start += kSeedFetchChunk) {
    if (ctx.Done()) {
      out.err = ctx.Err();
      return out;
    }
    const size_t end = std::min(ids.size(), start + kSeedFetchChunk);
    // Shared, like partial below, because the task can outlive this call after a deadline. The
    // lambda copies everything it uses, so no reference to this stack frame is left behind.
    auto chunk = std::make_shared<std::vector<std::string>>(ids.begin() + start, ids.begin() + end);
    const std::string range = "[" + std::to_string(start) + ":" + std::to_string(end) + ")";
    const std::string label = "seed fetch " + Quote(folder) + " chunk " + range;
    Messages got;
    Error err;
    for (int attempt = 0; attempt < kSeedAttempts; ++attempt) {
      ++out.attempts;
      // A fresh list for each try, so a task left over from an earlier try cannot write into the
      // list of the current one.
      auto partial = std::make_shared<Messages>();
      Error call = runIMAPWithDeadline(
          ctx, provider, std::chrono::seconds(90), label,
          [provider, ctx, folder, chunk, partial]() -> Error {
            Error e;
            *partial = provider->FetchByMessageIDs(ctx, folder, *chunk, &e);
            return e;
          },
          errSyncStalled);
      // A call cut off by its deadline leaves its task running: only a
      // finished call's messages are read.
      got = call && (Is(call, errSyncStalled) || ctx.Done()) ? Messages{} : std::move(*partial);
      err = call;
      if (!err || !isTransientIMAPError(err) || attempt + 1 == kSeedAttempts) break;
      // Tries 0, 1 and 2 wait 1, 3 and 10 s. The last try has left the loop above, so three delays
      // are enough for four tries.
      Duration wait = kSeedRetryDelays[attempt];
      Logf("sync[%lld]: seed fetch %s chunk %s transient error (retry in %s): %s", ll(account_id),
           Quote(folder).c_str(), range.c_str(), FormatDuration(wait).c_str(), err.Message().c_str());
      if (!sleep(ctx, wait)) {
        out.err = ctx.Err() ? ctx.Err() : err;
        return out;
      }
    }
    // A call that finished with an error may still have delivered some messages; these are kept
    // along with the error.
    std::move(got.begin(), got.end(), std::back_inserter(out.value));
    if (err && !out.err) {
      Logf("sync[%lld]: seed fetch %s chunk %s failed after retries: %s", ll(account_id), Quote(folder).c_str(),
           range.c_str(), err.Message().c_str());
      out.err = err;
    }
  }
  return out;
}

Attempted<std::vector<std::string>> seedFolderListRecentLimitedWithRetry(const Context& ctx,
                                                                         const ProviderPtr& provider,
                                                                         const std::string& folder, int days, int limit,
                                                                         int64_t account_id, const Sleeper& sleep) {
  Attempted<std::vector<std::string>> out;
  // Computed once, so each try asks for the same window: 30 days means 720 hours back from the
  // context's clock.
  const TimePoint since = ctx.clock().Now() - std::chrono::hours(24) * days;
  // The limit holds only for a provider that implements limitedSinceLister. Any other gets the
  // plain listing, so the result can then be longer than limit.
  auto* limited = limit > 0 ? dynamic_cast<mailprovider::limitedSinceLister*>(provider.get()) : nullptr;
  for (int attempt = 0; attempt < kSeedAttempts; ++attempt) {
    ++out.attempts;
    auto r = limited ? limited->ListMessageIDsSinceLimit(ctx, folder, since, limit)
                     : provider->ListMessageIDsSince(ctx, folder, since);
    if (r) {
      if (attempt > 0) {
        Logf("sync[%lld]: seed %s recovered on attempt %d", ll(account_id), Quote(folder).c_str(), attempt + 1);
      }
      out.value = std::move(*r);
      return out;
    }
    if (!isTransientIMAPError(r.error())) {
      out.err = r.error();
      return out;
    }
    if (attempt + 1 == kSeedAttempts) {
      out.err = exhausted(r.error());
      return out;
    }
    Duration wait = kSeedRetryDelays[attempt];
    Logf("sync[%lld]: seed %s transient error (attempt %d/%d, retry in %s): %s", ll(account_id), Quote(folder).c_str(),
         attempt + 1, kSeedAttempts, FormatDuration(wait).c_str(), r.error().Message().c_str());
    if (!sleep(ctx, wait)) {
      out.err = ctx.Err() ? ctx.Err() : r.error();
      return out;
    }
  }
  return out;
}

// Follows the same retry rules as the listing above, but waits without logging each refusal; only
// a recovery is logged.
Attempted<int64_t> estimateFolderCountRecentWithRetry(const Context& ctx, const ProviderPtr& provider,
                                                      const std::string& folder, int days, int64_t account_id,
                                                      const Sleeper& sleep) {
  Attempted<int64_t> out;
  const TimePoint since = ctx.clock().Now() - std::chrono::hours(24) * days;
  for (int attempt = 0; attempt < kSeedAttempts; ++attempt) {
    ++out.attempts;
    auto r = provider->CountMessagesSince(ctx, folder, since);
    if (r) {
      if (attempt > 0) {
        Logf("estimate[%lld]: count %s recovered on attempt %d", ll(account_id), Quote(folder).c_str(), attempt + 1);
      }
      out.value = *r;
      return out;
    }
    if (!isTransientIMAPError(r.error())) {
      out.err = r.error();
      return out;
    }
    if (attempt + 1 == kSeedAttempts) {
      out.err = exhausted(r.error());
      return out;
    }
    if (!sleep(ctx, kSeedRetryDelays[attempt])) {
      // A wait cut short reports the context's error if there is one, otherwise the refusal that
      // led to the wait, so err is set either way.
      out.err = ctx.Err() ? ctx.Err() : r.error();
      return out;
    }
  }
  return out;
}

}  // namespace kestiva::services::sync::history
