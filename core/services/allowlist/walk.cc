// The Sent walk: one date window below a Sent folder's floor per pass, its
// envelopes read, its recipients allowed, the floor moved down; and the
// idle driver that runs one such pass at a time while the user is away.
#include <algorithm>
#include <ctime>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/sqlite/sqlite.h"
#include "core/services/allowlist/allowlist.h"
#include "core/services/allowlist/internal.h"
#include "core/services/sync/folders/folders.h"

namespace kestiva::services::allowlist {

using internal::LL;

namespace {

constexpr Duration kDay = std::chrono::hours(24);

// "2006-01-02" of t in UTC, or in local time.
std::string DateOf(TimePoint t, bool local) {
  // The reentrant localtime_r and gmtime_r fill the caller's own tm, so calls on several threads
  // share no buffer. The two branches can name different days for one moment: 23:30 UTC is already
  // the next day two hours east.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The same calendar moment `years` earlier (UTC).
TimePoint YearsBefore(TimePoint t, int years) {
  // Only the year field is changed, and timegm normalises a day that does not exist there:
  // 2024-02-29 less one year becomes 2023-03-01. The remainder lost in the conversion to whole
  // seconds is added back at the end.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  tm.tm_year -= years;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + (t - std::chrono::system_clock::from_time_t(secs));
}

// A default TimePoint leaves that side of the range open: the march passes one as `to` when it
// starts at the present, and one as `from` when it probes for older mail. The lambda holds copies
// of its arguments, so it does not depend on references into the caller's frame.
Result<std::vector<std::string>> ListRange(const Context& ctx, const ProviderPtr& provider, const std::string& folder,
                                           TimePoint from, TimePoint to, const std::string& label) {
  return sync::runIMAPWithDeadline<std::vector<std::string>>(
      ctx, provider, std::chrono::seconds(60), label,
      [ctx, provider, folder, from, to]() { return provider->ListMessageIDsRange(ctx, folder, from, to); },
      sync::errIMAPOpStalled);
}

}  // namespace

// Both numbers are needed by the callers. count covers each sent folder that is not excluded,
// finished or not, while walkable holds those with walking left. With two sent folders, one of
// them finished, count is 2 and walkable has one entry; count 0 means no folder to walk, which is
// different from all walked.
Result<AllowList::WalkFolders> AllowList::sentWalkFolders(int64_t account_id) {
  auto folders = db::ListFoldersByAccount(*DB, account_id);
  if (!folders) return Fail(folders.error());
  WalkFolders out;
  for (const db::Folder& f : *folders) {
    if (f.IsExcluded || !f.FolderType || *f.FolderType != "sent") continue;
    ++out.count;
    auto cursor = db::AllowListScanCursor(*DB, account_id, f.ID);
    if (!cursor) {
      Logf("sent-walk[%lld]: read cursor %s: %s", LL(account_id), Quote(f.RemoteName).c_str(),
           cursor.error().Message().c_str());
      // A folder whose cursor cannot be read stays walkable, so a failed read is not mistaken for
      // a finished walk.
      out.walkable.push_back(f);
      continue;
    }
    if (!cursor->Complete) out.walkable.push_back(f);
  }
  return out;
}

// Builds text for the log only, as type:name entries joined by commas. A folder without a type
// shows as nil, which tells an unrecognised Sent folder from an absent one. Errors become text
// too, so the caller has nothing to handle.
std::string AllowList::sentWalkFolderInventory(int64_t account_id) {
  auto folders = db::ListFoldersByAccount(*DB, account_id);
  if (!folders) return "unreadable: " + folders.error().Message();
  if (folders->empty()) return "none";
  std::string out;
  for (const db::Folder& f : *folders) {
    if (!out.empty()) out += ", ";
    out += (f.FolderType ? *f.FolderType : std::string("nil")) + ":" + Quote(f.RemoteName) +
           (f.IsExcluded ? " excluded" : "");
  }
  return out;
}

// A failed write is logged and not reported to the caller. The next pass reads whatever floor is
// stored, so it may list the same window again.
void AllowList::advanceSentWalk(int64_t account_id, TimePoint floor, const db::Folder& folder) {
  if (Error err = db::SetAllowListScanFloor(*DB, account_id, folder.ID, floor)) {
    Logf("sent-walk[%lld]: persist floor for %s: %s", LL(account_id), Quote(folder.RemoteName).c_str(),
         err.Message().c_str());
  }
}

void AllowList::latchSentWalk(int64_t account_id, const db::Folder& folder) {
  if (Error err = db::MarkAllowListScanComplete(*DB, account_id, folder.ID)) {
    Logf("sent-walk[%lld]: mark %s complete: %s", LL(account_id), Quote(folder.RemoteName).c_str(),
         err.Message().c_str());
    // Returning here keeps the completion line below out of the log unless the mark was stored.
    return;
  }
  Logf("sent-walk[%lld]: %s holds no older sent mail — allow-list walk complete", LL(account_id),
       Quote(folder.RemoteName).c_str());
}

// Walks one window, from start up to floor, and reports how it ended through result rather than as
// an error. Each early exit still returns what was collected so far, and the caller commits it.
// The floor moves only when the window was read, found empty with older mail below it, or cut to a
// slice that was read in full; otherwise it is held for another try.
AllowList::Collected AllowList::marchSentAllowList(const Context& ctx, const ProviderPtr& provider,
                                                   const db::Account* account, const db::Folder& folder,
                                                   SentAllowListResult& result) {
  Collected got;
  result.Folder = folder.RemoteName;
  result.Reason = "not started";
  if (!provider || !account || ctx.Done()) {
    result.Reason = "context ended before the march started";
    return got;
  }
  const int64_t id = account->ID;
  const std::string& name = folder.RemoteName;

  const TimePoint now = clockRef().Now();
  TimePoint floor = now;
  bool from_present = true;  // not started: the present is the floor, its dates local
  auto cursor = db::AllowListScanCursor(*DB, id, folder.ID);
  if (!cursor) {
    Logf("sent-walk[%lld]: read cursor %s: %s", LL(id), Quote(name).c_str(), cursor.error().Message().c_str());
  } else if (cursor->HasFloor) {
    floor = cursor->Floor;
    from_present = false;
  }
  const TimePoint limit = YearsBefore(now, kWalkFloorYears);
  auto date = [&](TimePoint t) { return DateOf(t, from_present); };
  result.Window = date(floor) + "→";

  // The limit is computed from the present in each pass, so it creeps forward. A floor that an
  // earlier pass clamped to the limit is therefore at or below today's limit, and the folder is
  // latched without asking the server.
  if (floor <= limit) {
    latchSentWalk(id, folder);
    result.Advanced = true;
    result.Reason = "reached the " + std::to_string(kWalkFloorYears) + "-year floor - latched";
    return got;
  }

  // Busy periods shrink the window until it holds at most one slice.
  int64_t step = kWalkFirstStepDays;
  // Counts the repeated listings, which bounds the loop together with the minimum step. If either
  // bound is reached while the list is still too long, the loop ends and the list is cut to a
  // slice further down.
  int relistings = 0;
  TimePoint start;
  std::vector<std::string> ids;
  for (;;) {
    // Clamping to the limit makes the last window shorter than a full step instead of reaching
    // past the limit.
    start = std::max(floor - kDay * step, limit);
    // A walk that starts at the present leaves the window open above:
    // IMAP compares whole dates, so "before now" would miss today's mail.
    TimePoint upper = from_present ? TimePoint{} : floor;
    auto listed = ListRange(ctx, provider, name, start, upper, "sent-walk list " + Quote(name));
    if (!listed) {
      result.Window = date(floor) + "→" + date(start);
      result.Reason = "list failed: " + listed.error().Message();
      Logf("sent-walk[%lld]: list %s [%s, %s): %s", LL(id), Quote(name).c_str(), date(start).c_str(),
           date(floor).c_str(), listed.error().Message().c_str());
      return got;
    }
    ids = std::move(*listed);
    if (ids.size() > kWalkSliceCap && step > kWalkMinStepDays && relistings < kWalkMaxRelistings) {
      // Integer halving with a lower bound: were the minimum 2, a step of 9 days would go to 4,
      // then 2, and stay there. Only start moves up; floor is the same in each listing, so the
      // window shrinks from its old end.
      step = std::max<int64_t>(step / 2, kWalkMinStepDays);
      ++relistings;
      continue;
    }
    break;
  }
  result.Window = date(floor) + "→" + date(start);
  result.Listed = static_cast<int64_t>(ids.size());

  // An empty window does not prove that the folder is exhausted, since the account may just have
  // been quiet. The probe lists everything before start: older mail moves the floor over the gap,
  // none latches the folder, and a failed probe leaves the floor alone so that a lost connection
  // cannot end the walk.
  if (ids.empty()) {
    auto older = ListRange(ctx, provider, name, TimePoint{}, start, "sent-walk probe " + Quote(name));
    if (!older) {
      result.Reason = "exhaustion probe failed: " + older.error().Message();
      Logf("sent-walk[%lld]: exhaustion probe %s: %s", LL(id), Quote(name).c_str(), older.error().Message().c_str());
    } else if (!older->empty()) {
      advanceSentWalk(id, start, folder);
      result.Advanced = true;
      result.Reason =
          "empty window, " + std::to_string(older->size()) + " older message(s) remain - stepped over the gap";
    } else {
      latchSentWalk(id, folder);
      result.Advanced = true;
      result.Reason = "no sent mail older than the window - latched exhausted";
    }
    return got;
  }

  const bool sliced = ids.size() > kWalkSliceCap;
  if (sliced) {
    // The oldest messages first, so that the floor moving down past them
    // loses the newer rest of the window rather than leaving a hole below.
    std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
      // UIDs grow as messages are added to a mailbox, so ascending UID stands for oldest first.
      // The ids are compared by parsed number because as text "10" would sort before "9".
      return sync::folders::parseUIDFromProviderID(a) < sync::folders::parseUIDFromProviderID(b);
    });
    ids.resize(kWalkSliceCap);
  }

  // The budget starts after the listings, so their time does not count against it. It is checked
  // between fetches, which means a fetch already running can carry the march past the budget.
  const TimePoint envelope_start = clockRef().Now();
  for (size_t from = 0; from < ids.size(); from += kEnvelopesPerFetch) {
    if (ctx.Done() || clockRef().Now() - envelope_start > kWalkEnvelopeBudget) {
      result.Reason = "spent the " + FormatDuration(kWalkEnvelopeBudget) + " pass budget at " +
                      std::to_string(result.Scanned) + "/" + std::to_string(ids.size()) + " envelope(s) - floor held";
      Logf("sent-walk[%lld]: %s spent its %s budget at %lld envelope(s) — floor held", LL(id), Quote(name).c_str(),
           FormatDuration(kWalkEnvelopeBudget).c_str(), LL(result.Scanned));
      return got;
    }
    // The last chunk may be short: with 120 ids and 50 per fetch the spans would be [0:50],
    // [50:100] and [100:120], the end being exclusive.
    size_t to = std::min(ids.size(), from + kEnvelopesPerFetch);
    std::vector<std::string> chunk(ids.begin() + from, ids.begin() + to);
    char span[64];
    std::snprintf(span, sizeof span, " [%zu:%zu]", from, to);
    auto envs = internal::FetchEnvelopes(ctx, provider, name, chunk, "sent-walk envelopes " + Quote(name) + span);
    if (!envs) {
      result.Reason = "envelope fetch failed: " + envs.error().Message();
      Logf("sent-walk[%lld]: envelopes %s%s: %s", LL(id), Quote(name).c_str(), span, envs.error().Message().c_str());
      return got;
    }
    for (const auto& m : *envs) {
      internal::CollectEnvelope(m, got.set, got.names, got.tally);
      // Counts envelopes received, not ids asked for, so it can stay below Listed when the server
      // returns fewer or the list was sliced.
      ++result.Scanned;
    }
  }

  // Reached only after each chunk was fetched. Moving the floor earlier would skip the unread part
  // of the window for good, because later passes look only below the floor.
  advanceSentWalk(id, start, folder);
  result.Advanced = true;
  result.Reason = sliced ? "walked a " + std::to_string(kWalkSliceCap) +
                               "-envelope slice - the window exceeded the cap at the " +
                               std::to_string(kWalkMinStepDays) + "d minimum step"
                         : "walked";
  return got;
}

// Runs one march on the first walkable folder, then stores its findings. Failures before the march
// come back as errors; failures inside it come back as a normal result with the cause in Reason,
// so callers must not read success as progress but look at Advanced.
Result<SentAllowListResult> AllowList::BackfillSentAllowListPass(const Context& ctx, int64_t account_id) {
  SentAllowListResult result;
  if (!DB) {
    result.Complete = result.Skipped = true;
    return result;
  }
  auto folders = sentWalkFolders(account_id);
  if (!folders) return Fail(Wrap("sent allow-list walk: list folders", folders.error()));
  if (folders->count == 0) {
    Logf("sent-walk[%lld]: no sent folder to walk — skipping for this session (folders present: %s)", LL(account_id),
         sentWalkFolderInventory(account_id).c_str());
    result.Complete = result.Skipped = true;
    result.Reason = "no sent folder";
    return result;
  }
  if (folders->walkable.empty()) {
    Logf("sent-walk[%lld]: all %lld sent folder(s) already exhausted — nothing to walk", LL(account_id),
         LL(folders->count));
    result.Complete = true;
    result.Reason = "already exhausted";
    return result;
  }

  auto [pass_ctx, cancel] = WithTimeout(ctx, kWalkPassBound);
  struct CancelAtEnd {
    CancelFunc& fn;
    // Releases the timeout on each return below. It holds a reference to cancel, which is declared
    // earlier and so outlives it.
    ~CancelAtEnd() { fn(); }
  } cancel_at_end{cancel};

  auto account = db::GetAccount(*DB, account_id);
  if (!account) {
    if (Is(account.error(), db::kErrNoRows)) {
      return Fail(Errorf("sent allow-list walk: account %lld not found", LL(account_id)));
    }
    return Fail(Wrap("sent allow-list walk: get account", account.error()));
  }
  if (!AcquireProvider) return Fail(Errorf("sent allow-list walk: no background connection is wired"));
  auto bp = AcquireProvider(pass_ctx, account_id);
  if (!bp) return Fail(Wrap("sent allow-list walk", bp.error()));

  Collected got = marchSentAllowList(pass_ctx, bp->provider, &*account, folders->walkable.front(), result);
  // A march that got nothing while its time was not up points at a broken
  // connection: it is not handed back for reuse.
  bool healthy = result.Advanced || result.Scanned > 0 || pass_ctx.Done();
  // The connection goes back before the store work, which does not use it. No return lies between
  // acquiring it and this call, so it is handed back however the march ended. A listing that fails
  // at once gives healthy false; an empty window that was stepped over gives true.
  if (bp->Done) bp->Done(healthy);

  // The allows must be written before the re-filing below, which sorts the stored mail of exactly
  // the senders promoted here.
  auto [promoted, named] = commitAllowList(*account, got.set, got.names);
  (void)named;
  result.Promoted = static_cast<int64_t>(promoted.size());
  setDisplayNameFromScan(*account, got.tally);
  result.Refiled = refileForAllowlistGrowth(&*account, promoted);

  // The folders are read again because the march may have latched the last one. With a second
  // folder still open, Complete stays false, as it does when this read fails.
  if (auto after = sentWalkFolders(account_id); after && after->walkable.empty()) result.Complete = true;

  Logf(
      "sent-walk[%lld]: pass %s window=%s listed=%lld fetched=%lld promoted=%lld refiled=%lld advanced=%s "
      "complete=%s — %s",
      LL(account_id), result.Folder.c_str(), result.Window.c_str(), LL(result.Listed), LL(result.Scanned),
      LL(result.Promoted), LL(result.Refiled), result.Advanced ? "true" : "false", result.Complete ? "true" : "false",
      result.Reason.c_str());
  return result;
}

// Takes sentWalkMu_ itself, so it must not be called with that lock held. The idle pass meets this
// by closing its locked block before Rearm is created.
void AllowList::rearmIdle() {
  std::lock_guard lk(sentWalkMu_);
  sentWalkNextAt_ = clockRef().Now() + kWalkIdleSpacing;
}

// Returns the number of senders promoted. Zero has several meanings: not due yet, app in focus, an
// error that was logged, nothing to walk, or a pass that found no one new.
int64_t AllowList::SentAllowListIdlePass() {
  if (!DB) return 0;
  int64_t start_pos = 0;
  {
    std::lock_guard lk(sentWalkMu_);
    TimePoint now = clockRef().Now();
    if (sentWalkNextAt_ != TimePoint{} && now < sentWalkNextAt_) return 0;
    // The slot is claimed under the lock before any work, so a second caller within the spacing
    // returns 0 instead of starting a pass alongside. Rearm later replaces this time with one
    // counted from the end.
    sentWalkNextAt_ = now + kWalkIdleSpacing;
    start_pos = sentWalkCursor_++;
  }
  // The next idle pass is due 10 minutes after this one ends, however it ends.
  struct Rearm {
    AllowList* self;
    ~Rearm() { self->rearmIdle(); }
  } rearm{this};

  // A focused app still uses up the turn: Rearm fires on this return as well, so the next try
  // waits the full spacing. Focus is not looked at again once a pass has begun.
  if (IsAppFocused && IsAppFocused()) return 0;
  auto accounts = db::ListAccounts(*DB);
  if (!accounts) {
    Logf("sent-walk idle: list accounts: %s", accounts.error().Message().c_str());
    return 0;
  }
  std::vector<db::Account> active;
  for (const db::Account& a : *accounts) {
    if (a.IsActive) active.push_back(a);
  }
  if (active.empty()) return 0;
  const int64_t n = static_cast<int64_t>(active.size());
  for (int64_t i = 0; i < n; ++i) {
    // The start moves on by one each turn so that accounts take turns. With 3 active accounts and
    // start_pos 4 the order is 1, 2, 0. Finished accounts are passed over, and the first one with
    // a walkable folder ends the loop.
    const db::Account& a = active[static_cast<size_t>((start_pos + i) % n)];
    auto folders = sentWalkFolders(a.ID);
    if (!folders || folders->walkable.empty()) continue;
    // The pass bounds itself; the idle loop's own context never ends.
    auto r = BackfillSentAllowListPass(Context::Background(), a.ID);
    if (!r) {
      Logf("sent-walk idle: account %lld: %s", LL(a.ID), r.error().Message().c_str());
      // An error ends the turn rather than trying the next account. The start position has already
      // moved on, so with several accounts one that keeps failing does not block the others.
      return 0;
    }
    if (r->Promoted > 0) {
      Logf("sent-walk idle: account %lld promoted %lld sender(s), re-filed %lld message(s)", LL(a.ID), LL(r->Promoted),
           LL(r->Refiled));
    }
    return r->Promoted;
  }
  return 0;
}

}  // namespace kestiva::services::allowlist
