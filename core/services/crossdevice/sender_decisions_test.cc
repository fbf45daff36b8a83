// Sender decisions arriving from another device: what is stored or removed,
// which marks are cleared, and which mail changes tab (the sender's last 30
// days with their conversations; tabs chosen by hand stay).
#include <gtest/gtest.h>

#include <chrono>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/senders/decisions.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/sender_decisions.h"
#include "core/services/crossdevice/service.h"
#include "core/services/senders/preferences.h"

namespace kestiva::services::crossdevice {
namespace {

class Events final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    seen.push_back(name + " " + payload.dump());
  }
  bool IsAppFocused() const override { return false; }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(seen, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen;
};

class SenderDecisionTest : public db::MailStoreTest {
 protected:
  // A message in the inbox filed under `tab`, `days` ago.
  void Message(const std::string& id, const std::string& sender, int days, const std::string& thread,
               const std::string& tab = "other") {
    const std::string when = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(
        std::chrono::system_clock::now() - std::chrono::hours(24 * days)));
    Insert({.id = id,
            .message_id = "<" + id + "@example.com>",
            .thread_id = thread,
            .split_inbox_id = tab,
            .sender = sender,
            .timestamp = when});
  }

  std::string Tab(const std::string& id) {
    db::Row r = db_->QueryRow("SELECT COALESCE(split_inbox_id, '') FROM emails WHERE id = ?", {id});
    return r.ok() ? r.Text(0) : "?";
  }
  std::string Decision(const std::string& sender) {
    auto p = db::GetSenderPreference(*db_, account_, sender);
    return p && *p ? (*p)->Decision + "/" + (*p)->Source : "";
  }
  int64_t Apply(const std::string& sender, const std::string& decision, bool present) {
    auto n = ApplySyncedSenderDecision(db_.get(), account_, sender, decision, present);
    EXPECT_OK(n);
    return n ? *n : -1;
  }
};

TEST_F(SenderDecisionTest, AVIPDecisionMovesRecentMailWithItsConversationsAndClearsTheMarks) {
  Message("recent", "Bea@Example.com", 2, "t1");
  Message("old-same-thread", "carl@example.com", 60, "t1");
  Message("old-alone", "bea@example.com", 60, "t2");
  Message("by-hand", "bea@example.com", 1, "t3", "news");
  ASSERT_OK(db_->Exec("INSERT INTO email_manual_split_inbox (email_id, split_inbox_id, set_at) VALUES "
                      "('by-hand', 'news', '')"));
  ASSERT_OK(db_->Exec("INSERT INTO email_needs_sender_decision (email_id, detected_at) VALUES ('recent', '')"));
  ASSERT_OK(db_->Exec("INSERT INTO email_first_contact_prompt (email_id, prompted_at) VALUES ('old-alone', '')"));

  // The key's sender part as received, in upper case.
  EXPECT_EQ(Apply("BEA@example.com", "vip", true), 2);
  EXPECT_EQ(Decision("bea@example.com"), "vip/user");
  EXPECT_EQ(Tab("recent"), "vip");
  EXPECT_EQ(Tab("old-same-thread"), "vip");  // with its conversation
  EXPECT_EQ(Tab("old-alone"), "other");      // older than 30 days, alone
  EXPECT_EQ(Tab("by-hand"), "news");
  db::Row marks = db_->QueryRow(
      "SELECT (SELECT COUNT(*) FROM email_needs_sender_decision), (SELECT COUNT(*) FROM email_first_contact_prompt)");
  EXPECT_EQ(marks.Int64(0), 0);
  EXPECT_EQ(marks.Int64(1), 0);

  // Again: nothing more to move.
  EXPECT_EQ(Apply("bea@example.com", "vip", true), 0);
}

TEST_F(SenderDecisionTest, ATombstoneRemovesOnlyTheDecisionItNames) {
  Message("m1", "bea@example.com", 1, "t1");
  struct Case {
    const char* name;
    const char* stored;  // "" for none
    const char* decision;
    bool present;
    const char* want;  // decision/source after
    int64_t moved;
  };
  const Case cases[] = {
      {"an old decision's tombstone after a newer one", "block", "vip", false, "block/user", 0},
      {"a tombstone without a decision", "", "vip", false, "", 0},
      {"a kind that is no decision", "", "maybe", true, "", 0},
      {"a sender without recent mail", "", "allow", true, "allow/user", 0},
      {"the tombstone of the stored decision", "vip", "vip", false, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db_->Exec("DELETE FROM sender_preferences"));
    ASSERT_OK(db_->Exec("UPDATE emails SET split_inbox_id = ?", {std::string(*c.stored ? c.stored : "other")}));
    if (*c.stored) { ASSERT_OK(db::UpsertSenderPreference(*db_, account_, "bea@example.com", c.stored, "user")); }
    const std::string sender = std::string(c.name) == "a sender without recent mail" ? "dan@example.com"
                                                                                      : "bea@example.com";
    EXPECT_EQ(Apply(sender, c.decision, c.present), c.moved);
    EXPECT_EQ(Decision(sender), c.want);
  }
}

TEST_F(SenderDecisionTest, TheDispatcherHoldsARecordUntilItsAccountIsHereAndTellsThePageWhenMailMoved) {
  Message("m1", "bea@example.com", 1, "t1");
  auto events = std::make_shared<Events>();
  auto metasync = std::make_shared<MetasyncService>(db_);
  CrossDeviceSyncService engine(db_, metasync, events);
  auto record = [](const std::string& ns, const std::string& key, bool deleted, const std::string& hlc) {
    return metasync::SyncRecord{ns, key, "{}", hlc, deleted, "other"};
  };
  const std::string clock = std::to_string(UnixMillis(std::chrono::system_clock::now()));

  EXPECT_FALSE(engine.applyOrPark(record("sender_block", "new@example.com|bea@example.com", false, clock + "-0-b")));
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM pending_config WHERE namespace = 'sender_block'").Int64(0), 1);

  EXPECT_TRUE(engine.applyOrPark(record("sender_vip", "me@example.com|bea@example.com", false, clock + "-1-b")));
  EXPECT_EQ(Decision("bea@example.com"), "vip/user");
  EXPECT_EQ(events->Take(), std::vector<std::string>{
                                R"(emails:new {"accountId":)" + std::to_string(account_) +
                                R"(,"reason":"sender_decision_sync","senderEmail":"bea@example.com"})"});
  // The same decision again moves nothing and tells nothing.
  EXPECT_TRUE(engine.applyOrPark(record("sender_vip", "me@example.com|bea@example.com", false, clock + "-2-b")));
  EXPECT_TRUE(events->Take().empty());
  // A key without a sender is consumed.
  EXPECT_TRUE(engine.applyOrPark(record("sender_vip", "me@example.com|", false, clock + "-3-b")));
}

// A block's moves are the block's: the decision hands them the clock of
// its own record, which a move's record then carries as it is (the same
// moment, not the next tick), so that another device's decision taken
// between the block and its moves weighs against both alike.
TEST_F(SenderDecisionTest, ABlockHandsItsMovesTheClockOfItsOwnRecord) {
  ASSERT_OK(db::SetUserSetting(*db_, "global", "crossdevice_sync.enabled", "1"));
  ASSERT_OK(db::SetAccountCrossDeviceSync(*db_, account_, true));
  auto metasync = std::make_shared<MetasyncService>(db_);
  senders::SenderPreferenceService prefs;
  prefs.DB = db_;
  prefs.Metasync = metasync;
  std::string handed = "none";
  prefs.OnBlock = [&](int64_t, const std::string&, const std::string& clock) { handed = clock; };
  senders::SetSenderPreferenceRequest req{account_, "bea@example.com", "block"};
  ASSERT_FALSE(prefs.SetSenderPreference(&req));
  db::Row r = db_->QueryRow("SELECT hlc FROM metasync_outbox WHERE namespace = 'sender_block' AND deleted = 0");
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r.Text(0).empty());
  EXPECT_EQ(handed, r.Text(0));
  auto moved = metasync->Enqueue("email_folder", "me@example.com|<m1@example.com>", "{}", false, handed);
  ASSERT_OK(moved);
  EXPECT_EQ(*moved, handed) << "a tick after the block";
}

// Two devices decide about one sender moments apart: the decisions travel
// under two kinds, and whichever comes first, the newest by clock is the
// sender's decision here, also against this device's own.
TEST_F(SenderDecisionTest, OfTwoDecisionsAboutOneSenderTheNewestStandsWhateverTheOrder) {
  Message("m1", "bea@example.com", 1, "t1");
  auto metasync = std::make_shared<MetasyncService>(db_);
  CrossDeviceSyncService engine(db_, metasync, std::make_shared<Events>());
  const std::string key = "me@example.com|bea@example.com";
  const int64_t now = UnixMillis(std::chrono::system_clock::now());
  auto at = [&](int64_t ms, const char* device) { return std::to_string(now + ms) + "-0-" + device; };
  auto record = [&](const char* ns, const std::string& hlc, bool deleted = false) {
    return metasync::SyncRecord{ns, key, "{}", hlc, deleted, "other"};
  };
  struct Case {
    const char* name;
    const char* own;  // this device's own decision first, "" for none
    int64_t own_ms;
    std::vector<metasync::SyncRecord> arriving;
    const char* want;
  };
  const Case cases[] = {
      {"block, then the newer VIP", "", 0, {record("sender_block", at(0, "a")), record("sender_vip", at(2000, "b"))},
       "vip/user"},
      {"the newer VIP, then the older block", "", 0,
       {record("sender_vip", at(2000, "b")), record("sender_block", at(0, "a"))}, "vip/user"},
      {"VIP, then the newer block", "", 0, {record("sender_vip", at(0, "b")), record("sender_block", at(2000, "a"))},
       "block/user"},
      {"the newer block, then the older VIP", "", 0,
       {record("sender_block", at(2000, "a")), record("sender_vip", at(0, "b"))}, "block/user"},
      {"an older decision from elsewhere after this device's own", "block", 2000, {record("sender_vip", at(0, "b"))},
       "block/user"},
      {"a newer decision from elsewhere after this device's own", "block", -2000, {record("sender_vip", at(0, "b"))},
       "vip/user"},
      {"the older decision's withdrawal from the hub after the newer", "", 0,
       {record("sender_vip", at(2000, "b")), record("sender_block", at(0, "a")),
        record("sender_block", at(2000, "b"), true)},
       "vip/user"},
      {"the withdrawal first, then the newer decision", "", 0,
       {record("sender_block", at(0, "a")), record("sender_block", at(2000, "b"), true),
        record("sender_vip", at(2000, "b"))},
       "vip/user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db_->Exec("DELETE FROM sender_preferences"));
    ASSERT_OK(db_->Exec("DELETE FROM metasync_applied_hlc"));
    if (*c.own) {
      ASSERT_OK(db::UpsertSenderPreference(*db_, account_, "bea@example.com", c.own, "user"));
      ASSERT_OK(db::RecordAppliedHLC(*db_, std::string("sender_") + c.own, key, at(c.own_ms, "self")));
    }
    for (const auto& r : c.arriving) EXPECT_TRUE(engine.applyOrPark(r));
    EXPECT_EQ(Decision("bea@example.com"), c.want);
  }
}

}  // namespace
}  // namespace kestiva::services::crossdevice
