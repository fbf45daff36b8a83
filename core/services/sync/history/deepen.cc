// Deepening: reaching older mail of a folder that already holds its newest
// by walking its UID space downwards from a floor, one range at a time.
//
// The floor is the lowest UID from which everything upwards is stored. It
// moves down only after a range was fetched and stored without error, so a
// walk cut short by a budget, an error or a cancel resumes where the last
// stored range ended and never skips a range it did not store.
//
// Mail older than the account's history ceiling stays on the server. Once a
// range held such mail the floor stops above it, so a later walk under a
// deeper ceiling still finds it.
#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/sqlite/database.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/monitoring/monitoring.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;

namespace {

constexpr int kFirstStep = 200;
constexpr int kMaxStep = 1000;

}  // namespace

DeepenBudgets deepenBudgets(bool unattended) {
  return unattended ? DeepenBudgets{60, 5000} : DeepenBudgets{120, 10000};
}

int nextDeepenStep(int step, bool range_had_mail) {
  if (range_had_mail) return kFirstStep;
  if (step >= kMaxStep) return step;
  return std::min(step * 2, kMaxStep);
}

std::optional<TimePoint> newestProviderTime(const Messages& messages) {
  std::optional<TimePoint> best;
  for (const auto& m : messages) {
    TimePoint t = ingest::providerMessageTime(m);
    if (t == TimePoint{}) continue;
    if (!best || t > *best) best = t;
  }
  return best;
}

Result<HistoryService::SealFloor> HistoryService::deepenSealFloor(const Context& ctx, const ProviderPtr& provider,
                                                                  const db::Account& account, int windowDays,
                                                                  const std::set<int64_t>& localUIDs,
                                                                  const db::Folder& folder) {
  if (folder.OldestUID.value_or(0) > 0) return SealFloor{*folder.OldestUID, true};
  const int64_t id = account.ID;
  auto listed = runIMAPWithDeadline<std::vector<std::string>>(
      ctx, provider, std::chrono::seconds(60), "deepen seal " + Quote(folder.RemoteName),
      [snooze = sleeper(), ctx, provider, name = folder.RemoteName, windowDays,
       id]() -> Result<std::vector<std::string>> {
        auto r = seedFolderListRecentLimitedWithRetry(ctx, provider, name, windowDays, 0, id, snooze);
        if (r.err) return Fail(r.err);
        return std::move(r.value);
      },
      errIMAPOpStalled);
  if (!listed) return Fail(listed.error());
  std::vector<int64_t> uids;
  for (const auto& pid : *listed) {
    if (int64_t uid = folders::parseUIDFromProviderID(pid); uid > 0) uids.push_back(uid);
  }
  if (uids.empty()) return SealFloor{};
  std::sort(uids.rbegin(), uids.rend());
  // Seal the unbroken run of local mail at the top; everything below the
  // first gap is deepened.
  int64_t floor = uids.back();
  for (int64_t uid : uids) {
    if (!localUIDs.count(uid)) {
      floor = uid + 1;
      break;
    }
  }
  if (Error err = db::LowerFolderOldestUID(db(), folder.ID, floor)) {
    Logf("sync[%lld]: seal deepen floor %s: %s", ll(id), Quote(folder.RemoteName).c_str(), err.Message().c_str());
  }
  Logf("sync[%lld]: %s deepening from UID %lld (%zu listed, %zu already local)", ll(id),
       Quote(folder.RemoteName).c_str(), ll(floor), uids.size(), localUIDs.size());
  return SealFloor{floor, true};
}

Attempted<Messages> HistoryService::deepenFetchRange(const Context& ctx, const ProviderPtr& provider,
                                                     const db::Account& account, uint32_t low,
                                                     const std::string& folder, uint32_t high, uint32_t next_low,
                                                     uint32_t next_high) {
  auto out = std::make_shared<Attempted<Messages>>();
  auto* ranged = dynamic_cast<mailprovider::rangeFetcher*>(provider.get());
  auto* pipelined = next_low > 0 ? dynamic_cast<mailprovider::pipelinedRangeFetcher*>(provider.get()) : nullptr;
  if (!ranged) {
    out->err = Error::New("deepen: provider cannot fetch UID ranges");
    return *out;
  }
  const std::string span = "[" + std::to_string(low) + "-" + std::to_string(high) + "]";
  const int64_t id = account.ID;
  Error err = runIMAPWithDeadline(
      ctx, provider, std::chrono::seconds(120), "deepen fetch " + Quote(folder) + " " + span,
      [snooze = sleeper(), ctx, provider, ranged, pipelined, folder, low, high, next_low, next_high, out, span,
       id]() -> Error {
        for (int attempt = 0; attempt < kSeedAttempts; ++attempt) {
          ++out->attempts;
          auto r = pipelined ? pipelined->ListNewMessagesRangeThen(ctx, folder, low, high, next_low, next_high)
                             : ranged->ListNewMessagesRange(ctx, folder, low, high);
          if (r) {
            out->value = std::move(*r);
            return {};
          }
          if (!isTransientIMAPError(r.error()) || attempt + 1 == kSeedAttempts) return r.error();
          Duration wait = kSeedRetryDelays[attempt];
          Logf("sync[%lld]: deepen %s %s transient error (retry in %s): %s", ll(id), Quote(folder).c_str(),
               span.c_str(), FormatDuration(wait).c_str(), r.error().Message().c_str());
          if (!snooze(ctx, wait)) return ctx.Err() ? ctx.Err() : r.error();
        }
        return {};
      },
      errIMAPOpStalled);
  if (err) {
    Attempted<Messages> failed;
    failed.attempts = std::max(1, out->attempts);
    failed.err = err;
    return failed;
  }
  return std::move(*out);
}

DeepenOutcome HistoryService::deepenFolder(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                           int windowDays, const db::Folder& folder, int64_t floor, size_t chunk,
                                           Duration chunkPause, monitoring::Recorder* rec,
                                           const std::function<bool(const Error&)>& recover,
                                           const std::function<void(int64_t)>& progress) {
  DeepenOutcome out;
  const int64_t id = account.ID;
  const TimePoint now = sync_.clockRef().Now();
  const TimePoint windowStart = now - std::chrono::hours(24) * windowDays;
  std::optional<TimePoint> ceilingStart;
  if (account.BackfillCeilingDays > 0) ceilingStart = now - std::chrono::hours(24) * account.BackfillCeilingDays;
  // Above the highest UID left out for the ceiling; 0 while none was.
  int64_t heldFloor = 0;
  const DeepenBudgets budgets = deepenBudgetsOverride ? deepenBudgetsOverride() : deepenBudgets(sync_.UnattendedSeed);
  int step = kFirstStep;
  int ranges = 0, oldRanges = 0;
  int64_t current = floor;
  auto rangeBelow = [](int64_t top, int width) { return width < top - 1 ? top - width : int64_t{1}; };
  // The next range is guessed from the last one (mail stays dense or sparse
  // from one range to the next); a wrong guess only costs the server the
  // range sent ahead.
  bool lastHadMail = true;
  while (true) {
    if (ranges >= budgets.rangeFetches || out.stored >= budgets.messages || ctx.Done() || current <= 1) return out;
    const int64_t high = current - 1;
    const int64_t low = rangeBelow(current, step);
    int64_t nextLow = 0, nextHigh = 0;
    if (low > 1 && ranges + 1 < budgets.rangeFetches) {
      nextHigh = low - 1;
      nextLow = rangeBelow(low, nextDeepenStep(step, lastHadMail));
    }
    Attempted<Messages> got =
        deepenFetchRange(ctx, provider, account, static_cast<uint32_t>(low), folder.RemoteName,
                         static_cast<uint32_t>(high), static_cast<uint32_t>(nextLow), static_cast<uint32_t>(nextHigh));
    if (rec) rec->Attempts += got.attempts;
    if (got.err) {
      Logf("sync[%lld]: deepen %s [%lld-%lld]: %s", ll(id), Quote(folder.RemoteName).c_str(), ll(low), ll(high),
           got.err.Message().c_str());
      if (recover) recover(got.err);
      out.ok = false;
      out.err = got.err;
      return out;
    }
    const bool hadMail = !got.value.empty();
    lastHadMail = hadMail;
    std::optional<TimePoint> newest = newestProviderTime(got.value);
    if (hadMail && ceilingStart) {
      Messages kept;
      int64_t highestLeft = 0;
      for (auto& m : got.value) {
        const TimePoint t = ingest::providerMessageTime(m);
        if (t == TimePoint{} || t >= *ceilingStart) {
          kept.push_back(std::move(m));
          continue;
        }
        const int64_t uid = folders::parseUIDFromProviderID(m.MessageID);
        // Without a UID nothing says where the kept part ends: hold the
        // floor at this range's top.
        highestLeft = std::max(highestLeft, uid > 0 ? uid : high);
      }
      if (highestLeft > 0 && heldFloor == 0) heldFloor = highestLeft + 1;
      got.value = std::move(kept);
    }
    if (!got.value.empty()) {
      PersistOutcome p = seedPersistChunked(ctx, provider, account, std::move(got.value), folder, chunk, chunkPause);
      if (p.stored > 0 && progress) progress(p.stored);
      out.stored += p.stored;
      if (p.err) {
        Logf("sync[%lld]: deepen upsert %s [%lld-%lld]: %s", ll(id), Quote(folder.RemoteName).c_str(), ll(low),
             ll(high), p.err.Message().c_str());
        out.ok = false;
        out.err = p.err;
        return out;
      }
    }
    step = nextDeepenStep(step, hadMail);
    if (Error err = db::LowerFolderOldestUID(db(), folder.ID, heldFloor > 0 ? heldFloor : low)) {
      Logf("sync[%lld]: lower deepen floor %s: %s", ll(id), Quote(folder.RemoteName).c_str(), err.Message().c_str());
    }
    current = low;
    if (low <= 1 && heldFloor > 0) {
      // Only the ceiling ended it: older mail is still on the server.
      out.finished = true;
      return out;
    }
    if (low <= 1) {
      if (Error err = db::MarkFolderHistoryComplete(db(), id, folder.ID)) {
        Logf("sync[%lld]: mark history complete %s: %s", ll(id), Quote(folder.RemoteName).c_str(),
             err.Message().c_str());
      }
      Logf("sync[%lld]: %s walked to the bottom of its UID space — history complete", ll(id),
           Quote(folder.RemoteName).c_str());
      out.finished = true;
      return out;
    }
    if (newest) {
      oldRanges = *newest < windowStart ? oldRanges + 1 : 0;
      if (oldRanges >= 2) {
        out.finished = true;
        return out;
      }
    }
    ++ranges;
  }
}

}  // namespace kestiva::services::sync::history
