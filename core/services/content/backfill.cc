// Background body backfill: bodies of the mail a user is most likely to
// open are fetched ahead of time, in a bounded pass that steps aside for
// anything the user does.
#include <map>
#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/bodies.h"
#include "core/db/sqlite/database.h"
#include "core/services/content/content_service.h"

namespace kestiva::services::content {
namespace {

constexpr int kWindowDays = 90;
constexpr int kPageSize = 100;
constexpr int kMostPerPass = 200;
constexpr int kSpiral = 3;
constexpr Duration kPressure = std::chrono::seconds(60);
constexpr auto kYieldPoll = std::chrono::milliseconds(200);

// Must read the same clock as the code that stores fg_last_finish_nano_, since the two are
// subtracted.
int64_t NanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The order of the reads matters: a foreground fetch stores its finish time before it lowers the
// counter, so once the counter reads zero the time read below is already set. A time of 0 means
// none has finished yet.
bool ContentService::backfillShouldYield() {
  if (fg_body_fetches_.load() > 0) return true;
  if (Pool && Pool->BackfillSuppressed()) return true;
  if (Pool && Pool->UserForegroundActive(BackfillQuiet)) return true;
  int64_t last = fg_last_finish_nano_.load();
  return last != 0 && NanosNow() - last < std::chrono::duration_cast<std::chrono::nanoseconds>(BackfillQuiet).count();
}

void ContentService::waitForForegroundIdle(const Context& ctx) {
  while (!ctx.Done() && backfillShouldYield()) ctx.WaitFor(kYieldPoll);
}

// One account gives its address; several give the name of the group they all share, else a count.
// Two of three accounts without a common group become "2 accounts", all three "all accounts".
std::string ContentService::backfillScopeLabel(const std::vector<int64_t>& ids) {
  if (!DB || ids.empty()) return "";
  if (ids.size() == 1) {
    auto acc = db::GetAccount(*DB, ids[0]);
    return acc ? acc->Email : "";
  }
  auto all = db::ListAccounts(*DB);
  if (!all) return "";
  std::set<int64_t> wanted(ids.begin(), ids.end());
  std::vector<db::Account> kept;
  for (const auto& a : *all) {
    if (wanted.count(a.ID)) kept.push_back(a);
  }
  if (kept.empty()) return "";
  if (kept.size() == 1) return kept[0].Email;
  std::string label = kept.size() >= all->size() ? "all accounts" : std::to_string(kept.size()) + " accounts";
  int64_t group = kept[0].GroupID;
  // Zero stands for no common group and sticks: groups 4, 7, 4 end at 0, because 4 differs from 0
  // too.
  for (const auto& a : kept) {
    if (a.GroupID != group) group = 0;
  }
  if (group != 0) {
    auto g = db::GetAccountGroup(*DB, group);
    if (g && !g->Name.empty()) return g->Name;
  }
  return label;
}

Error ContentService::runBackfillPass(const Context& ctx, BackfillProgress& progress,
                                      const std::vector<int64_t>& account_ids) {
  return runBackfillPass(ctx, progress, account_ids, nullptr);
}

// Lists candidates afresh for each page; those skipped or failed can turn up again and are
// filtered out by taken. come_back, when given, receives per account how long to wait before
// another pass. It is filled at the normal ends, not on cancellation or a listing error.
Error ContentService::runBackfillPass(const Context& ctx, BackfillProgress& progress,
                                      const std::vector<int64_t>& account_ids,
                                      std::map<int64_t, Duration>* come_back) {
  progress.Note("scanning for emails missing bodies");
  auto total = db::CountEmailsNeedingBodyBackfill(*DB, account_ids, kWindowDays);
  int64_t denominator = 0;
  if (!total) {
    Logf("body-backfill: count for progress failed (bar stays indeterminate): %s", total.error().Message().c_str());
  } else {
    denominator = std::min<int64_t>(*total, kMostPerPass);
  }
  std::map<int64_t, int> slow;
  std::set<std::string> taken;
  // What the pass leaves behind, per account: the candidates it skipped
  // while the account was under pressure, and those whose fetch failed.
  // Nothing but new mail would start another pass for them, and a quiet
  // mailbox brings none.
  std::map<int64_t, int> stored;
  std::set<int64_t> pressed, failed;
  bool capped = false;
  auto left_behind = [&] {
    if (!come_back) return;
    for (int64_t id : pressed) {
      // An account whose pressure has already run out still waits at least BackfillPause.
      const Duration left = Pool ? Pool->AccountPressureLeft(id) : Duration::zero();
      (*come_back)[id] = std::max(left, BackfillPause);
    }
    std::set<int64_t> more = failed;
    if (capped) more.insert(account_ids.begin(), account_ids.end());
    for (int64_t id : more) {
      // Requires a stored body, so an account where every fetch failed is not retried in a loop;
      // an entry made for pressure above is kept.
      if (stored[id] > 0 && !come_back->count(id)) (*come_back)[id] = BackfillResume;
    }
  };
  int processed = 0;
  while (!ctx.Done()) {
    if (processed >= kMostPerPass) {
      capped = true;
      left_behind();
      return {};
    }
    auto page = db::ListEmailsNeedingBodyBackfill(*DB, account_ids, kWindowDays, kPageSize);
    if (!page) return Wrap("list emails needing body backfill", page.error());
    std::vector<db::BodyBackfillRef> fresh;
    for (const auto& ref : *page) {
      if (taken.insert(ref.ID).second) fresh.push_back(ref);
    }
    // The whole page was already tried in this pass, and listing again could repeat it without
    // end.
    if (fresh.empty()) {
      left_behind();
      return {};
    }
    for (const auto& ref : fresh) {
      if (ctx.Done()) return ctx.Err();
      if (processed >= kMostPerPass) {
        // Leaves only the inner loop; left_behind then runs at the short-page return or at the cap
        // check on the next round.
        capped = true;
        break;
      }
      // Skipped and failed candidates use up the limit too, which bounds the pass however many go
      // wrong.
      ++processed;
      if (denominator > 0) {
        // Mail that arrives during the pass can lift the count past the total; 51 of 50 becomes 51
        // of 51, so the fraction stays at 1.
        if (processed > denominator) denominator = processed;
        progress.Set(static_cast<double>(processed) / static_cast<double>(denominator));
        progress.Note("cached " + std::to_string(processed) + " of " + std::to_string(denominator) + " email bodies");
      } else {
        progress.Note("cached " + std::to_string(processed) + " email bodies");
      }
      if (Pool && Pool->AccountUnderPressure(ref.AccountID)) {
        pressed.insert(ref.AccountID);
        continue;
      }
      waitForForegroundIdle(ctx);
      if (ctx.Done()) return ctx.Err();
      DB->YieldToForegroundWrites();
      auto start = std::chrono::steady_clock::now();
      // A message that another fetch is already getting fails here with errBodyOnItsWay and marks
      // its account as failed.
      auto body = prefetchBodyNoLinks(ref.ID);
      if (!body) {
        Logf("body-backfill: skip %s: %s", ref.ID.c_str(), body.error().Message().c_str());
        // A message the server no longer has is no candidate any more.
        if (!Is(body.error(), errEmailGone)) failed.insert(ref.AccountID);
        continue;
      }
      ++stored[ref.AccountID];
      if (Pool) {
        // Only consecutive slow fetches count: slow, slow, fast returns to 0, while a third slow
        // one puts the account under pressure for 60 s. A failed fetch leaves the streak as it
        // was.
        if (std::chrono::steady_clock::now() - start < BackfillSlowFetch) {
          slow[ref.AccountID] = 0;
        } else if (++slow[ref.AccountID] >= kSpiral) {
          Logf(
              "body-backfill: acct=%lld slow-fetch spiral (%d consecutive ≥%s) — pausing backfill %s to let the "
              "account recover",
              static_cast<long long>(ref.AccountID), slow[ref.AccountID], FormatDuration(BackfillSlowFetch).c_str(),
              FormatDuration(kPressure).c_str());
          Pool->MarkAccountPressure(ref.AccountID, kPressure);
          slow[ref.AccountID] = 0;
        }
      }
      if (ctx.WaitFor(BackfillPause)) return ctx.Err();
    }
    if (static_cast<int>(page->size()) < kPageSize) {
      left_behind();
      return {};
    }
  }
  return ctx.Err();
}

// Takes the open path, not the prefetch one: for accounts outside cloud mode a provider fetch
// counts as foreground work, so a running backfill steps aside. Errors are ignored, so one failing
// message does not stop the rest.
void ContentService::WarmRecentBodies(const Context& ctx, int64_t account_id, int n) {
  if (n <= 0) return;
  auto refs = db::ListEmailsNeedingBodyBackfill(*DB, {account_id}, kWindowDays, n);
  if (!refs) return;
  for (const auto& ref : *refs) {
    if (ctx.Done()) return;
    Ignore(fetchFullBodyNoLinks(ref.ID));
  }
}

}  // namespace kestiva::services::content
