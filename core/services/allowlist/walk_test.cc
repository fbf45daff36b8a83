// The provider-side readers of Sent mail: the first-sync and extension scan
// and the Sent walk with its windows, slices, latches and idle rotation,
// over a scripted provider and a real store file, on a fake clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/db/accounts/folders.h"
#include "core/services/allowlist/fake_sent_provider_test.h"
#include "core/services/allowlist/fixture_test.h"

namespace kestiva::services::allowlist {
namespace {

using testing::FakeSentProvider;
using testing::LogCapture;

constexpr Duration kDay = std::chrono::hours(24);

class SentWalkTest : public testing::AllowListTest {
 protected:
  void SetUp() override {
    AllowListTest::SetUp();
    al_.clock = &clk_;
    al_.AcquireProvider = [this](const Context&, int64_t account_id) -> Result<sync::BackgroundProvider> {
      acquired_.push_back(account_id);
      return sync::BackgroundProvider{provider_, [this](bool keep) { released_.push_back(keep); }};
    };
  }

  SentAllowListResult Pass(int64_t account = 0) {
    auto r = al_.BackfillSentAllowListPass(Context::Background(), account ? account : account_);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : SentAllowListResult{};
  }

  db::AllowListCursor Cursor(int64_t folder) {
    auto c = db::AllowListScanCursor(db(), account_, folder);
    EXPECT_TRUE(c);
    return c ? *c : db::AllowListCursor{};
  }

  Duration FloorAge(int64_t folder) { return clk_.Now() - Cursor(folder).Floor; }

  FakeClock clk_{TimePoint(std::chrono::seconds(1780000000))};  // 2026-05-28
  std::shared_ptr<FakeSentProvider> provider_ = std::make_shared<FakeSentProvider>();
  std::vector<int64_t> acquired_;
  std::vector<bool> released_;
};

// How a busy Sent history shrinks the window: halving while a window holds
// more than 400 messages, at most four times, down to 7 days; the 400 with
// the lowest UIDs of a window that is still too full.
TEST_F(SentWalkTest, WindowHalvingAndSlice) {
  struct Case {
    const char* name;
    Duration spacing;
    int messages;
    size_t listings;
    int64_t fetched;
    int64_t step_days;
    const char* reason;
  };
  const Case cases[] = {
      {"quiet", kDay, 30, 1, 30, 90, "walked"},
      // 90 days hold 1,000, 45 days 500, 22 days 245.
      {"busy", std::chrono::seconds(90 * 86400 / 1000), 1000, 3, 245, 22, "walked"},
      // 7 days hold 900: 90, 45, 22, 11, 7 all overflow.
      {"flooded", std::chrono::seconds(7 * 86400 / 900), 900, 5, 400, 7,
       "walked a 400-envelope slice - the window exceeded the cap at the 7d minimum step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().Exec("UPDATE folders SET allowlist_scan_floor = NULL, allowlist_scan_complete = 0"));
    provider_ = std::make_shared<FakeSentProvider>();
    provider_->AddRun("Sent", clk_.Now() - std::chrono::minutes(1), c.spacing, c.messages, 100000);

    SentAllowListResult r = Pass();
    EXPECT_EQ(provider_->ranges.size(), c.listings);
    EXPECT_EQ(r.Scanned, c.fetched);
    EXPECT_EQ(r.Listed, c.messages >= 400 && c.listings == 5 ? c.messages : c.fetched);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_TRUE(r.Advanced);
    EXPECT_FALSE(r.Complete);
    EXPECT_EQ(r.Folder, "Sent");
    EXPECT_EQ(FloorAge(sent_), kDay * c.step_days);
    for (size_t n : provider_->fetch_sizes) EXPECT_LE(n, 200u);
    if (c.fetched == 400) {
      // The slice is the oldest part of the window.
      EXPECT_EQ(*provider_->fetched_uids.begin(), 100000 - c.messages + 1);
      EXPECT_EQ(*provider_->fetched_uids.rbegin(), 100000 - c.messages + 400);
    }
  }
}

TEST_F(SentWalkTest, GapsAreSteppedOverAndAnEmptyHistoryLatches) {
  provider_->AddRun("Sent", clk_.Now() - kDay * 200, kDay, 1, 7, /*distinct=*/0, "old");

  SentAllowListResult r = Pass();
  EXPECT_EQ(r.Reason, "empty window, 1 older message(s) remain - stepped over the gap");
  EXPECT_TRUE(r.Advanced);
  EXPECT_EQ(r.Scanned, 0);
  EXPECT_EQ(provider_->fetch_calls, 0);
  EXPECT_EQ(FloorAge(sent_), kDay * 90);
  // The probe asks for everything older, with no lower bound.
  EXPECT_EQ(provider_->ranges.back().first, TimePoint{});

  // A walk starting at the present lists with no upper bound (IMAP
  // compares whole dates, so "before now" would miss today); later windows
  // end at the stored floor.
  EXPECT_EQ(provider_->ranges.front().second, TimePoint{});
  TimePoint floor = Cursor(sent_).Floor;
  r = Pass();  // 90..180 days back: still empty
  EXPECT_EQ(provider_->ranges[2].second, floor);
  EXPECT_EQ(FloorAge(sent_), kDay * 180);
  r = Pass();  // 180..270 days back holds it
  EXPECT_EQ(r.Reason, "walked");
  EXPECT_EQ(r.Scanned, 1);
  EXPECT_EQ(Pref("old7@example.com"), "allow/auto_sent");
  EXPECT_EQ(FloorAge(sent_), kDay * 270);

  r = Pass();
  EXPECT_EQ(r.Reason, "no sent mail older than the window - latched exhausted");
  EXPECT_TRUE(r.Complete);
  EXPECT_TRUE(Cursor(sent_).Complete);
  EXPECT_EQ(Pass().Reason, "already exhausted");
}

TEST_F(SentWalkTest, TheTwentyFiveYearFloorLatchesWithoutListing) {
  ASSERT_OK(db::SetAllowListScanFloor(db(), account_, sent_, clk_.Now() - kDay * 366 * 25));
  SentAllowListResult r = Pass();
  EXPECT_EQ(r.Reason, "reached the 25-year floor - latched");
  EXPECT_TRUE(r.Advanced);
  EXPECT_TRUE(r.Complete);
  EXPECT_TRUE(provider_->ranges.empty());
  EXPECT_EQ(acquired_.size(), 1u);  // the connection was still taken
  EXPECT_EQ(released_, std::vector<bool>{true});
}

TEST_F(SentWalkTest, FailuresHoldTheFloorAndKeepWhatWasFetched) {
  provider_->AddRun("Sent", clk_.Now() - kDay, std::chrono::hours(6), 300, 5000);
  provider_->fail_fetch = {2};
  SentAllowListResult r = Pass();
  EXPECT_EQ(r.Reason, "envelope fetch failed: fetch refused");
  EXPECT_FALSE(r.Advanced);
  EXPECT_EQ(r.Scanned, 200);
  EXPECT_FALSE(Cursor(sent_).HasFloor);
  // The first chunk's recipients are committed; the account's own address too.
  EXPECT_EQ(r.Promoted, 201);
  EXPECT_EQ(Pref("p4701@example.com"), "allow/auto_sent");  // ids come in UID order
  EXPECT_EQ(Pref("p5000@example.com"), "");
  EXPECT_EQ(released_, std::vector<bool>{true});
  EXPECT_EQ(Account().DisplayName.value_or(""), "Me Myself");

  // A listing failure fetches nothing, so the connection is not reused.
  provider_->fail_list = true;
  r = Pass();
  EXPECT_EQ(r.Reason, "list failed: list refused");
  EXPECT_FALSE(Cursor(sent_).HasFloor);
  EXPECT_EQ(released_, (std::vector<bool>{true, false}));
}

TEST_F(SentWalkTest, FoldersAreWalkedInTurnUntilNoneIsLeft) {
  int64_t second = AddFolder(account_, "Sent Items", "sent");
  SentAllowListResult r = Pass();
  EXPECT_EQ(r.Folder, "Sent");
  EXPECT_FALSE(r.Complete);
  r = Pass();
  EXPECT_EQ(r.Folder, "Sent Items");
  EXPECT_TRUE(r.Complete);
  EXPECT_TRUE(Cursor(second).Complete);
  auto json = ToJSON(r);
  EXPECT_EQ(json.begin().key(), "promoted");
  EXPECT_EQ(json["folder"], "Sent Items");
  EXPECT_EQ(json["complete"], true);
}

TEST_F(SentWalkTest, AnAccountWithoutSentFolderIsSkipped) {
  ASSERT_OK(db::UpdateFolderExcluded(db(), sent_, true));
  LogCapture log;
  SentAllowListResult r = Pass();
  EXPECT_TRUE(r.Skipped);
  EXPECT_TRUE(r.Complete);
  EXPECT_EQ(r.Reason, "no sent folder");
  EXPECT_TRUE(acquired_.empty());
  EXPECT_TRUE(log.Has(R"(folders present: inbox:"INBOX", sent:"Sent" excluded)")) << log.All();

  auto missing = al_.BackfillSentAllowListPass(Context::Background(), 999);
  ASSERT_OK(missing);  // no folders at all is no Sent folder, not an error
  EXPECT_TRUE(missing->Skipped);
}

TEST_F(SentWalkTest, IdlePassSpacingFocusAndRotation) {
  ASSERT_TRUE(db().Exec("UPDATE accounts SET is_active = 1"));
  int64_t second = AddAccount("two@example.com");
  int64_t third = AddAccount("three@example.com");
  ASSERT_TRUE(db().Exec("UPDATE accounts SET is_active = 1"));
  AddFolder(second, "Sent2", "sent");
  AddFolder(third, "Sent3", "sent");
  // The first account has nothing left to walk; the others hold older mail
  // far back, so every pass steps over a gap and stays walkable.
  ASSERT_OK(db::MarkAllowListScanComplete(db(), account_, sent_));
  provider_->AddRun("Sent2", clk_.Now() - kDay * 3000, kDay, 1, 1);
  provider_->AddRun("Sent3", clk_.Now() - kDay * 3000, kDay, 1, 1);

  bool focused = true;
  al_.IsAppFocused = [&] { return focused; };
  EXPECT_EQ(al_.SentAllowListIdlePass(), 0);
  EXPECT_TRUE(acquired_.empty());
  focused = false;
  EXPECT_EQ(al_.SentAllowListIdlePass(), 0);  // not due yet
  EXPECT_TRUE(acquired_.empty());

  std::vector<int64_t> walked;
  for (int i = 0; i < 3; ++i) {
    clk_.Advance(std::chrono::minutes(10));
    acquired_.clear();
    al_.SentAllowListIdlePass();
    ASSERT_EQ(acquired_.size(), 1u);
    walked.push_back(acquired_[0]);
  }
  // The rotation moved on after the focused attempt took the first turn.
  EXPECT_EQ(walked, (std::vector<int64_t>{second, third, second}));
}

TEST_F(SentWalkTest, IdleRotationStartsOnePositionLaterEachTime) {
  int64_t second = AddAccount("two@example.com");
  int64_t third = AddAccount("three@example.com");
  ASSERT_TRUE(db().Exec("UPDATE accounts SET is_active = 1"));
  AddFolder(second, "Sent2", "sent");
  AddFolder(third, "Sent3", "sent");
  ASSERT_OK(db::MarkAllowListScanComplete(db(), account_, sent_));
  provider_->AddRun("Sent2", clk_.Now() - kDay * 3000, kDay, 1, 1);
  provider_->AddRun("Sent3", clk_.Now() - kDay * 3000, kDay, 1, 1);

  std::vector<int64_t> walked;
  for (int i = 0; i < 3; ++i) {
    acquired_.clear();
    al_.SentAllowListIdlePass();
    ASSERT_EQ(acquired_.size(), 1u);
    walked.push_back(acquired_[0]);
    clk_.Advance(std::chrono::minutes(10));
  }
  EXPECT_EQ(walked, (std::vector<int64_t>{second, second, third}));
}

// ---- The scan of Sent folders at first sync and at an extension.

class SentScanTest : public SentWalkTest {
 protected:
  std::vector<db::Folder> Folders() {
    auto f = db::ListFoldersByAccount(db(), account_);
    EXPECT_TRUE(f);
    return f ? *f : std::vector<db::Folder>{};
  }
  void Scan(const ScanParams& p) {
    db::Account me = Account();
    al_.bootstrapAllowListFromSentScan(Context::Background(), provider_, &me, Folders(), p);
  }
};

TEST_F(SentScanTest, CapKeepsTheNewestAtFirstSyncAndTheOldestAtAnExtension) {
  struct Case {
    const char* name;
    ScanParams params;
    int messages;
    int64_t lowest, highest;  // UIDs fetched
    size_t fetches;
  };
  const Case cases[] = {
      {"first sync", kFirstSyncScan, 5000, 3001, 5000, 10},
      {"extension", ExtensionScan(600), 12000, 1, 10000, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_ = std::make_shared<FakeSentProvider>();
    provider_->AddRun("Sent", clk_.Now() - std::chrono::minutes(5), std::chrono::hours(1), c.messages, c.messages,
                      /*distinct=*/5);
    int64_t progress = 0;
    al_.NoteProgress = [&](const Context&, int64_t n) { progress += n; };
    LogCapture log;
    Scan(c.params);
    EXPECT_EQ(*provider_->fetched_uids.begin(), c.lowest);
    EXPECT_EQ(*provider_->fetched_uids.rbegin(), c.highest);
    EXPECT_EQ(provider_->fetch_sizes.size(), c.fetches);
    EXPECT_EQ(progress, c.messages + 1 + (c.highest - c.lowest + 1) + static_cast<int64_t>(c.fetches));
    EXPECT_TRUE(log.Has("outcome=ok, 5 recipients from")) << log.All();
    EXPECT_EQ(Pref("p0@example.com"), "allow/auto_sent");
  }
}

TEST_F(SentScanTest, Outcomes) {
  struct Case {
    const char* name;
    bool sent_folder;
    bool fail_list;
    std::set<int> fail_fetch;
    const char* outcome;
  };
  const Case cases[] = {
      {"no sent folder", false, false, {}, "outcome=no-sent-folder"},
      {"every listing fails", true, true, {}, "outcome=failed"},
      {"one of two chunks fails", true, false, {2}, "outcome=partial"},
      {"every chunk fails", true, false, {1, 2}, "outcome=failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().Exec("DELETE FROM sender_preferences"));
    ASSERT_OK(db::UpdateFolderExcluded(db(), sent_, !c.sent_folder));
    provider_ = std::make_shared<FakeSentProvider>();
    provider_->AddRun("Sent", clk_.Now() - kDay, std::chrono::hours(1), 300, 300);
    provider_->fail_list = c.fail_list;
    provider_->fail_fetch = c.fail_fetch;
    LogCapture log;
    Scan(kFirstSyncScan);
    EXPECT_TRUE(log.Has(c.outcome)) << log.All();
    // The account's own address is allowed whatever the provider did.
    EXPECT_EQ(Pref("me@example.com"), "allow/auto_self");
  }
}

TEST_F(SentScanTest, TransientListingIsRetriedAndADeadConnectionReopened) {
  provider_->AddRun("Sent", clk_.Now() - kDay, std::chrono::hours(1), 300, 300);
  provider_->list_errors = {Error::New("NO [UNAVAILABLE] try again later")};
  provider_->fetch_err = Error::New("read: connection reset by peer");
  provider_->fail_fetch = {1};
  LogCapture log;
  Scan(kFirstSyncScan);
  EXPECT_TRUE(log.Has("seed \"Sent\" transient error (attempt 1/4, retry in 1s)")) << log.All();
  EXPECT_TRUE(log.Has("seed \"Sent\" recovered on attempt 2")) << log.All();
  // The first chunk's connection died: closed, connected again, and the
  // second chunk read on it.
  EXPECT_EQ(provider_->closes, 1);
  EXPECT_EQ(provider_->connects, 1);
  EXPECT_EQ(provider_->fetch_calls, 2);
  EXPECT_TRUE(log.Has("outcome=partial, 100 recipients from 100 Sent messages")) << log.All();
}

TEST_F(SentScanTest, BudgetSpentInTheFirstOfTwoFolders) {
  AddFolder(account_, "Sent Items", "sent");
  provider_->AddRun("Sent", clk_.Now() - kDay, std::chrono::minutes(10), 500, 500);
  provider_->AddRun("Sent Items", clk_.Now() - kDay, std::chrono::minutes(10), 500, 9500);
  // Each envelope fetch takes 20 s of the 25 s budget.
  provider_->on_fetch = [this] { clk_.Advance(std::chrono::seconds(20)); };
  LogCapture log;
  Scan(kFirstSyncScan);
  EXPECT_EQ(provider_->fetch_calls, 2);
  EXPECT_EQ(provider_->ranges.size(), 1u);  // the second folder is counted, not listed
  EXPECT_TRUE(log.Has("budget mid-\"Sent\" at 400 msgs")) << log.All();
  EXPECT_TRUE(log.Has("outcome=budget, 400 recipients from 400 Sent messages in 2 Sent folder(s)")) << log.All();
}

}  // namespace
}  // namespace kestiva::services::allowlist
