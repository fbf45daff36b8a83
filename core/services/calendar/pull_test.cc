// The pull of provider calendars from the hub: paging by revision, the
// cursor, the pacing and holds, and the calendar list it keeps beside.
#include "core/services/calendar/pull.h"

#include <gtest/gtest.h>

#include "core/db/accounts/settings.h"
#include "core/services/calendar/fixture_test.h"

namespace kestiva::services::calendar {
namespace {

using db::Provider;
using db::Timed;
using namespace std::chrono;

class PullTest : public testing::HubCalendarTest {
 protected:
  void SetUp() override {
    testing::HubCalendarTest::SetUp();
    HubCalendars({{"me@example.com", "owner"}});
    puller_ = std::make_unique<CalendarPuller>(db_, client_, nullptr, &clock_);
    auto a = db::GetAccount(db(), account_);
    ASSERT_OK(a);
    account_row_ = *a;
  }
  // n hub rows on the primary calendar, a few minutes apart.
  void HubRows(int n, const std::string& calendar = "me@example.com", const std::string& prefix = "r") {
    std::vector<db::APICalendarRow> rows;
    for (int i = 0; i < n; ++i) {
      auto start = FormatRFC3339(*ParseRFC3339("2025-03-01T00:00:00Z") + minutes(10 * i));
      auto end = FormatRFC3339(*ParseRFC3339("2025-03-01T00:05:00Z") + minutes(10 * i));
      std::string id = prefix + std::to_string(i);
      rows.push_back(Provider(Timed(id, start, end, hub_account_), calendar, "ev-" + id));
    }
    routes_->PutRows(hub_account_, rows);
  }
  int64_t Pull() { return puller_->pullCloudCalendar(Context::Background(), account_row_); }
  int64_t LocalRows() { return Count("SELECT COUNT(*) FROM calendar_events WHERE account_id = ?", {account_}); }

  FakeClock clock_{*ParseRFC3339("2025-03-01T12:00:00Z")};
  std::unique_ptr<CalendarPuller> puller_;
  db::Account account_row_;
};

TEST_F(PullTest, TiedRevisionsArriveWholeInThreePages) {
  HubRows(1203);
  // Three rows to a revision: 499-501 and 1000-1002 straddle the page
  // boundaries, which must not split them.
  ASSERT_OK(routes_->store().Exec("UPDATE calendar_events SET api_rev = (api_rev + 2) / 3 * 3"));
  EXPECT_EQ(Pull(), 1203);
  EXPECT_EQ(LocalRows(), 1203);
  EXPECT_EQ(hub_->Count("/calendar/api-events"), 3u);
  EXPECT_EQ(puller_->Cursor(account_), 1203);
  for (const auto& r : hub_->Requests()) {
    if (r.path == "/calendar/api-events") {
      EXPECT_EQ(r.query.at("limit"), "500");
    }
  }
  // The rows are the desktop's own: its account, no message behind them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM calendar_events WHERE source_email_id IS NOT NULL"), 0);

  // Nothing new: the next due pull asks once from the cursor and stores
  // nothing.
  hub_->ClearRequests();
  clock_.Advance(minutes(2));
  EXPECT_EQ(Pull(), 0);
  ASSERT_EQ(hub_->Count("/calendar/api-events"), 1u);
  EXPECT_EQ(hub_->Requests().back().query.at("since"), "1203");
}

TEST_F(PullTest, PacingHoldsAndTheHead) {
  HubRows(2);
  ASSERT_EQ(Pull(), 2);
  hub_->ClearRequests();
  // Not due again within 2 minutes...
  clock_.Advance(seconds(10));
  EXPECT_EQ(Pull(), 0);
  EXPECT_EQ(hub_->Count("/calendar/api-events"), 0u);
  // ...unless the mail feed names a newer head (5 s after the last pull).
  HubRows(1, "me@example.com", "late");
  puller_->SetCalendarHead(account_, puller_->Cursor(account_) + 1);
  EXPECT_EQ(Pull(), 1);
  EXPECT_EQ(hub_->Count("/calendar/api-events"), 1u);
  // The same head does not pull twice.
  clock_.Advance(seconds(10));
  EXPECT_EQ(Pull(), 0);
  EXPECT_EQ(hub_->Count("/calendar/api-events"), 1u);

  // A hub without the feed holds pulls for an hour, head or not.
  hub_->SetMode("/calendar/api-events", Missing());
  clock_.Advance(minutes(2));
  EXPECT_EQ(Pull(), 0);
  EXPECT_EQ(hub_->Count("/calendar/api-events"), 2u);
  hub_->ClearModes();
  HubRows(1, "me@example.com", "after");
  puller_->SetCalendarHead(account_, puller_->Cursor(account_) + 5);
  clock_.Advance(minutes(59));
  EXPECT_EQ(Pull(), 0);
  EXPECT_EQ(hub_->Count("/calendar/api-events"), 2u);
  clock_.Advance(minutes(2));
  EXPECT_EQ(Pull(), 1);

  // Any other failure holds for 10 minutes; a refresh ends the hold.
  hub_->SetMode("/calendar/api-events", Refusing("server_error", "down", 500));
  clock_.Advance(minutes(2));
  EXPECT_EQ(Pull(), 0);
  const size_t asked = hub_->Count("/calendar/api-events");
  clock_.Advance(minutes(5));
  EXPECT_EQ(Pull(), 0);
  EXPECT_EQ(hub_->Count("/calendar/api-events"), asked);
  hub_->ClearModes();
  puller_->calendarRefreshSoon(account_);
  EXPECT_EQ(Pull(), 0);
  EXPECT_EQ(hub_->Count("/calendar/api-events"), asked + 1);
}

TEST_F(PullTest, ARowOfAnUnknownCalendarPullsTheList) {
  HubRows(1);
  ASSERT_EQ(Pull(), 1);
  EXPECT_EQ(hub_->Count("/calendar/calendars"), 1u);
  auto lists = db::ListCalendarLists(db(), db::AccountScope::Only({account_}));
  ASSERT_OK(lists);
  ASSERT_EQ(lists->size(), 1u);

  // The hub gained a calendar and a row on it; the list is not due for
  // another 8 minutes, but the row makes the pull fetch it.
  HubCalendars({{"me@example.com", "owner"}, {"side", "writer"}});
  HubRows(1, "side", "s");
  clock_.Advance(minutes(2));
  ASSERT_EQ(Pull(), 1);
  EXPECT_EQ(hub_->Count("/calendar/calendars"), 2u);
  lists = db::ListCalendarLists(db(), db::AccountScope::Only({account_}));
  ASSERT_OK(lists);
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ((*lists)[1].CalendarID, "side");
  EXPECT_EQ((*lists)[1].AccountID, account_);

  // A list the hub does not have (an old hub) waits 10 minutes.
  hub_->SetMode("/calendar/calendars", Missing());
  puller_->calendarRefreshSoon(account_);
  EXPECT_FALSE(puller_->pullCloudCalendarList(Context::Background(), account_row_));
  EXPECT_FALSE(puller_->calendarListDue(account_, clock_.Now() + minutes(9)));
  EXPECT_TRUE(puller_->calendarListDue(account_, clock_.Now() + minutes(11)));
}

TEST_F(PullTest, NoHubNoRequests) {
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", "", false));
  HubRows(1);
  EXPECT_EQ(Pull(), 0);
  puller_->PullCloudAccounts(Context::Background());
  EXPECT_TRUE(hub_->Requests().empty());
}

}  // namespace
}  // namespace kestiva::services::calendar
