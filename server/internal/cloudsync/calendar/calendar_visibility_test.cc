// A calendar switched on or off through the engine: which switches are
// taken, the synced record the hub writes (sealed under the user's data
// key), the hub's own list following, and the grid errors devices see.
#include "server/internal/cloudsync/calendar/calendar_visibility.h"

#include <gtest/gtest.h>

#include "core/db/calendar/lists.h"
#include "core/metasync/metasync.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/hubcalendar/calendar_grid.h"

namespace kestiva::server::cloudsync {
namespace {

// 32 bytes, the length setCalendarVisible demands of a data key.
const std::string kKey(32, 'k');

// Runs the switch on an account with one primary and one other calendar. PutUserRecord is replaced
// by a lambda that seals each record and keeps it in puts_, so tests can check what would be
// stored.
class CalendarVisibilityTest : public EngineTest {
 protected:
  void SetUp() override {
    MakeEngine(true);
    auto sealed = sealer_.Seal(UserKeyPlace("u1"), kKey);
    ASSERT_OK(sealed);
    store_.SetUserKey("u1", *sealed);
    ASSERT_NO_FATAL_FAILURE(UserWithAccount("u1", "a@example.com", &us_, &id_));
    db::CalendarListEntry primary, team;
    primary.AccountID = team.AccountID = id_;
    primary.Provider = team.Provider = "google";
    primary.CalendarID = "a@example.com";
    primary.Primary = true;
    primary.AccessRole = "owner";
    team.CalendarID = "team";
    team.AccessRole = "writer";
    team.Position = 1;
    ASSERT_OK(db::ReplaceCalendarList(*us_->db, id_, {primary, team}));
    engine_->PutUserRecord = [this](const std::string& user, const std::vector<uint8_t>& dek, const std::string& ns,
                                    const std::string& key, bool deleted, const std::string& payload,
                                    const std::string&) -> Result<std::string> {
      // Fails before anything is recorded, so puts_ holds successful writes only.
      if (failPut_) return Fail(Error::New("store down"));
      metasync::SyncRecord r;
      r.Namespace = ns;
      r.LogicalKey = key;
      r.HLC = "1";
      r.Deleted = deleted;
      // The record's other fields are set before SealPayload is given it. Only the sealed payload
      // is kept, so a test has to open it to read it.
      auto sealed = metasync::SealPayload(std::string(dek.begin(), dek.end()), r, payload);
      if (!sealed) return Fail(sealed.error());
      r.Payload = *sealed;
      puts_.push_back({user, r});
      return r.HLC;
    };
  }
  // Reads the hub's own list, not the written record; a failed read counts as not hidden.
  bool Hidden(const std::string& calendar) {
    auto hidden = db::HiddenCalendars(*us_->db, db::AccountScope::Only({id_}));
    return hidden && (*hidden)[id_].count(calendar) > 0;
  }

  std::shared_ptr<userSync> us_;
  int64_t id_ = 0;
  bool failPut_ = false;
  std::vector<std::pair<std::string, metasync::SyncRecord>> puts_;
};

TEST_F(CalendarVisibilityTest, SwitchesTakenAndRefused) {
  ASSERT_OK(CalendarSetVisible(*engine_, "u1", "a@example.com", " team ", false));
  ASSERT_EQ(puts_.size(), 1u);
  const auto& [user, r] = puts_[0];
  EXPECT_EQ(user, "u1");
  EXPECT_EQ(r.Namespace, "calendar_visibility");
  EXPECT_EQ(r.LogicalKey, "a@example.com|team");
  EXPECT_FALSE(r.Deleted);  // a live record: hidden
  // Opening with kKey shows that the payload was sealed under this user's data key.
  auto plain = metasync::OpenPayload(kKey, r);
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, "{}");
  EXPECT_TRUE(Hidden("team"));

  ASSERT_OK(CalendarSetVisible(*engine_, "u1", "a@example.com", "team", true));
  EXPECT_TRUE(puts_.back().second.Deleted);
  EXPECT_FALSE(Hidden("team"));
  // This id is not in the list set up for the account, yet it is taken. The primary on the next
  // line may be switched on, just not off.
  ASSERT_OK(CalendarSetVisible(*engine_, "u1", "a@example.com", "invitations", false));
  ASSERT_OK(CalendarSetVisible(*engine_, "u1", "a@example.com", "a@example.com", true));
  // Four writes by now, one per accepted switch; the refused cases below must leave this count
  // alone.
  const size_t written = puts_.size();

  struct Case {
    const char* what;
    std::string account, calendar;
    bool visible;
    int status;
    std::string code;
  };
  // Each case is refused before the store is reached. The blank one asks to show, so the id itself
  // fails and not the primary rule.
  const Case cases[] = {
      {"an unknown account", "b@example.com", "team", false, 404, "not_found"},
      {"a calendar not in the list", "a@example.com", "elsewhere", false, 404, "not_found"},
      {"a blank calendar", "a@example.com", "  ", true, 404, "not_found"},
      {"hiding the primary", "a@example.com", "a@example.com", false, 400, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = CalendarSetVisible(*engine_, "u1", c.account, c.calendar, c.visible);
    const auto* g = hubcalendar::FindGridError(err);
    ASSERT_TRUE(g) << err.Message();
    EXPECT_EQ(g->Status, c.status);
    EXPECT_EQ(g->Code, c.code);
  }
  EXPECT_EQ(puts_.size(), written);
  EXPECT_FALSE(Hidden("a@example.com"));
}

TEST_F(CalendarVisibilityTest, WithoutTheDataKeyOrTheStoreNothingChanges) {
  // The store fails while the key is good. The hub's list stays as it was because it is updated
  // only after a successful write.
  failPut_ = true;
  Error err = CalendarSetVisible(*engine_, "u1", "a@example.com", "team", false);
  const auto* g = hubcalendar::FindGridError(err);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Status, 503);
  EXPECT_EQ(g->Code, "not_now");
  EXPECT_FALSE(Hidden("team"));

  // The store works again, so the refusal now comes from the key. The inner function is called
  // directly to see its error before it becomes a grid error.
  failPut_ = false;
  store_.SetUserKey("u1", "");
  auto account = db::GetAccountByEmail(*us_->db, "a@example.com");
  ASSERT_OK(account);
  EXPECT_TRUE(Is(setCalendarVisible(us_, *account, "team", false), ErrCalendarSwitchNotNow));
  EXPECT_TRUE(puts_.empty());
  EXPECT_FALSE(Hidden("team"));
}

}  // namespace
}  // namespace kestiva::server::cloudsync
