// Sync state, calendar lists with their switches, and day labels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db/calendar/day_labels.h"
#include "core/db/calendar/fixture_test.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/sync_state.h"

namespace kestiva::db {
namespace {

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class CalendarStateTest : public CalendarStoreTest {};

// Covers the two kinds of sync record: one row per account and calendar, and one per account that
// also carries the write grant.
TEST_F(CalendarStateTest, SyncStateRows) {
  CalendarAPISync s;
  s.AccountID = account_;
  s.CalendarID = "primary";
  s.Provider = "google";
  s.SyncToken = "t1";
  // 599 bytes plus a two-byte character make 601, over the 500 that are kept.
  s.LastError = std::string(599, 'e') + "\xC3\xA9";
  ASSERT_OK(PutCalendarAPISync(db(), s));
  s.SyncToken = "t2";
  // The second write has the same account and calendar, so it replaces the first row and the list
  // below holds one entry with token t2.
  ASSERT_OK(PutCalendarAPISync(db(), s));
  auto listed = ListCalendarAPISyncs(db(), account_);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].SyncToken, "t2");
  EXPECT_EQ((*listed)[0].LastError.size(), 500u);
  ASSERT_OK(DeleteCalendarAPISync(db(), account_, "primary"));
  // Deleting a row that is already gone is not an error.
  ASSERT_OK(DeleteCalendarAPISync(db(), account_, "primary"));
  EXPECT_TRUE(ListCalendarAPISyncs(db(), account_)->empty());

  auto none = GetCalendarAPIAccount(db(), account_);
  ASSERT_OK(none);
  EXPECT_FALSE(none->found);
  // The account id is filled in even when there is no row, so a caller can complete the record and
  // store it.
  EXPECT_EQ(none->account.AccountID, account_);
  // Setting the grant creates the row when the account has none, which leaves the state empty.
  ASSERT_OK(SetCalendarAPIWriteGranted(db(), account_, "google", true));
  auto granted = GetCalendarAPIAccount(db(), account_);
  EXPECT_TRUE(granted->found);
  EXPECT_TRUE(granted->account.WriteGranted);
  EXPECT_EQ(granted->account.State, "");
  CalendarAPIAccount a;
  a.AccountID = account_;
  a.Provider = "google";
  a.State = "error";
  a.Failures = 3;
  a.LastError = std::string(600, 'x');
  a.WriteGranted = false;  // ignored
  ASSERT_OK(PutCalendarAPIAccount(db(), a));
  auto got = GetCalendarAPIAccount(db(), account_);
  // Still true although false was just passed in: the general write does not touch the grant.
  EXPECT_TRUE(got->account.WriteGranted);
  EXPECT_EQ(got->account.Failures, 3);
  EXPECT_EQ(got->account.LastError.size(), 500u);
  // The grant alone changes neither provider nor update time.
  ASSERT_OK(db().Exec("UPDATE calendar_api_accounts SET updated_at = 'then'"));
  // The different provider name must not take effect, since the row already exists. The marker
  // 'then' shows whether the update time was rewritten.
  ASSERT_OK(SetCalendarAPIWriteGranted(db(), account_, "graph", false));
  Row after = db().QueryRow("SELECT provider, updated_at, write_granted FROM calendar_api_accounts");
  EXPECT_EQ(after.Text(0), "google");
  EXPECT_EQ(after.Text(1), "then");
  EXPECT_EQ(after.Int64(2), 0);

  // Deleting an account removes both kinds of row.
  int64_t gone = AddAccount("gone@example.com");
  s.AccountID = gone;
  a.AccountID = gone;
  ASSERT_OK(PutCalendarAPISync(db(), s));
  ASSERT_OK(PutCalendarAPIAccount(db(), a));
  // Nothing but the account row is deleted here; the sync rows have to disappear along with it.
  ASSERT_OK(db().Exec("DELETE FROM accounts WHERE id = ?", {gone}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM calendar_api_sync WHERE account_id = ?", {gone}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM calendar_api_accounts WHERE account_id = ?", {gone}), 0);
}

// Opening the database clears stored sync tokens as long as no provider row has reminders, and
// stops doing so once one has.
TEST_F(CalendarStateTest, TokensResetWhileNoProviderRowHasReminders) {
  CalendarAPISync s;
  s.AccountID = account_;
  s.CalendarID = "primary";
  s.SyncToken = "t1";
  ASSERT_OK(PutCalendarAPISync(db(), s));
  // Close comes first because the same directory is opened again, and db_ is replaced last so that
  // db() returns the new handle.
  auto reopen = [&] {
    ASSERT_OK(db_->Close());
    auto r = OpenMailDatabase(dir_.path());
    ASSERT_OK(r);
    db_ = *r;
  };
  reopen();
  // The row itself survives the reopening; just its token is emptied.
  EXPECT_EQ(ListCalendarAPISyncs(db(), account_)->at(0).SyncToken, "");
  APICalendarRow p = Provider(Timed("r", "2024-03-05T09:00:00Z", std::nullopt, account_), "primary", "ev");
  p.Reminders = "10";
  PutAPI({p});
  // The token has to be written again, as the first reopening cleared it. With a row that has
  // reminders in place, the second must leave it alone.
  ASSERT_OK(PutCalendarAPISync(db(), s));
  reopen();
  EXPECT_EQ(ListCalendarAPISyncs(db(), account_)->at(0).SyncToken, "t1");
}

// Covers the stored list from the provider and the user's own show and hide switches, which are
// kept apart from it.
TEST_F(CalendarStateTest, ListsAndSwitches) {
  auto entry = [](const std::string& id, bool primary = false, bool unselected = false) {
    CalendarListEntry e;
    e.CalendarID = id;
    e.Provider = "google";
    e.Name = id;
    e.Primary = primary;
    e.Unselected = unselected;
    e.Position = 99;  // ignored: the place in the list counts
    return e;
  };
  CalendarListEntry err = entry("b", false, true);
  err.SyncError = std::string(600, 'x');
  // Positions come from the place in this argument: "a" gets 1 and "b" gets 3. The empty id at
  // place 2 is dropped without closing the gap.
  ASSERT_OK(ReplaceCalendarList(db(), account_, {entry(" "), entry("a", true), entry(""), err}));
  ASSERT_OK(ReplaceCalendarList(db(), other_, {entry("z")}));
  // Account 0 is accepted without an error but stores nothing, as the count of 4 below shows.
  ASSERT_OK(ReplaceCalendarList(db(), 0, {entry("never")}));
  auto all = ListCalendarLists(db(), AccountScope::All());
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 4u);  // " " is an id of its own here: the store does not trim
  EXPECT_EQ((*all)[1].CalendarID, "a");
  EXPECT_EQ((*all)[1].Position, 1);
  EXPECT_EQ((*all)[2].Position, 3);
  EXPECT_TRUE((*all)[2].Unselected);
  EXPECT_EQ((*all)[2].SyncError.size(), 500u);
  EXPECT_TRUE(ListCalendarLists(db(), AccountScope::Only({}))->empty());

  // want is the returned flag, true when the call changed something. The steps run in order on the
  // same rows, so a step relies on the switches left by those before it.
  struct Step {
    const char* name;
    const char* calendar;
    bool hidden;
    bool want;
  };
  // "b" is off at the provider, so showing it is a change even though it was never hidden by the
  // user. " c " is not in the stored list and is still accepted, with its blanks trimmed.
  const Step steps[] = {
      {"hide", "a", true, true},
      {"hide again", "a", true, false},
      {"show the hidden", "a", false, true},
      {"show what is on", "a", false, false},
      {"show what the provider keeps off", "b", false, true},
      {"hide a shown one", "b", true, true},
      {"hide an unselected one", " c ", true, true},
  };
  for (const Step& s : steps) {
    auto r = SetCalendarHidden(db(), account_, s.calendar, s.hidden);
    ASSERT_OK(r) << s.name;
    EXPECT_EQ(*r, s.want) << s.name;
  }
  auto hidden = HiddenCalendars(db(), Mine());
  auto shown = ShownCalendars(db(), Mine());
  // The last step for a calendar decides: "b" was shown and then hidden, so it is in the hidden
  // set alone, while "a" ended as shown.
  EXPECT_EQ((*hidden)[account_], (std::set<std::string>{"b", "c"}));
  EXPECT_EQ((*shown)[account_], std::set<std::string>{"a"});
  // A blank calendar id changes nothing and is not an error.
  EXPECT_EQ(*SetCalendarHidden(db(), account_, "  ", true), false);
  // Replacing the list keeps the switches.
  ASSERT_OK(ReplaceCalendarList(db(), account_, {}));
  EXPECT_TRUE(ListCalendarLists(db(), Mine())->empty());
  EXPECT_EQ(HiddenCalendars(db(), Mine())->at(account_).size(), 2u);

  ASSERT_OK(ReplaceCalendarList(db(), account_, {entry("a", true)}));
  // The id is trimmed here, unlike in ReplaceCalendarList, which stores " " as it is.
  EXPECT_TRUE(*IsPrimaryCalendar(db(), account_, " a "));
  EXPECT_FALSE(*IsPrimaryCalendar(db(), account_, "unknown"));

  CalendarListAccount la;
  la.AccountID = account_;
  la.State = "needs_reconsent";
  la.LastError = std::string(600, 'y');
  ASSERT_OK(PutCalendarListAccount(db(), la));
  auto got = GetCalendarListAccount(db(), account_);
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->account.LastError.size(), 500u);
  EXPECT_FALSE(GetCalendarListAccount(db(), other_)->found);
}

// The flag returned tells whether the stored label changed; an empty label removes the day's row.
TEST_F(CalendarStateTest, DayLabels) {
  EXPECT_EQ(*SetCalendarDayLabel(db(), "2024-03-05", "Offsite"), true);
  // The marker replaces the real update time, so the check after the repeated write can tell that
  // an unchanged label leaves the row untouched.
  ASSERT_OK(db().Exec("UPDATE calendar_day_labels SET updated_at = 'then'"));
  EXPECT_EQ(*SetCalendarDayLabel(db(), "2024-03-05", "Offsite"), false);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM calendar_day_labels WHERE updated_at = 'then'"), 1);
  EXPECT_EQ(*SetCalendarDayLabel(db(), "2024-03-05", "Trip"), true);
  EXPECT_EQ(*SetCalendarDayLabel(db(), "2024-03-07", "Dentist"), true);
  EXPECT_EQ(*SetCalendarDayLabel(db(), "", "Nothing"), false);
  auto days = [&](const char* first, const char* last) {
    std::vector<std::string> out;
    auto labels = ListCalendarDayLabels(db(), first, last);
    EXPECT_OK(labels);
    // EXPECT_OK records a failure but goes on, so the result is tested before it is read.
    if (labels) {
      for (const auto& l : *labels) out.push_back(l.Day + "=" + l.Label);
    }
    return out;
  };
  // An empty bound leaves that side open; given bounds include their own day.
  EXPECT_EQ(days("", ""), (std::vector<std::string>{"2024-03-05=Trip", "2024-03-07=Dentist"}));
  EXPECT_EQ(days("2024-03-06", ""), std::vector<std::string>{"2024-03-07=Dentist"});
  EXPECT_EQ(days("", "2024-03-05"), std::vector<std::string>{"2024-03-05=Trip"});
  EXPECT_EQ(days("2024-03-05", "2024-03-07").size(), 2u);
  EXPECT_EQ(*SetCalendarDayLabel(db(), "2024-03-05", ""), true);
  // The label is already gone, so clearing it again reports no change.
  EXPECT_EQ(*SetCalendarDayLabel(db(), "2024-03-05", ""), false);
  EXPECT_TRUE(days("2024-03-01", "2024-03-06").empty());
}

}  // namespace
}  // namespace kestiva::db
