// The device clock, the applied clocks and the publishers' gates, over a
// real mail database.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/base/log_capture.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/email/email_service.h"
#include "core/services/tabs/manage/split_inbox_service.h"

namespace kestiva::services::crossdevice {
namespace {

using std::chrono::milliseconds;

// A wall clock the test sets, forwards and back.
class SetClock final : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  std::shared_ptr<Timer> AfterFunc(Duration, std::function<void()>) override { return nullptr; }
  void SetMs(int64_t ms) { now_ = FromUnixMillis(ms); }

 private:
  TimePoint now_ = FromUnixMillis(1'700'000'000'000);
};

class MetasyncTest : public db::MailStoreTest {
 protected:
  std::unique_ptr<MetasyncService> Service() { return std::make_unique<MetasyncService>(db_, &clock_); }
  void Setting(const std::string& scope, const std::string& key, const std::string& value) {
    ASSERT_OK(db::SetUserSetting(db(), scope, key, value));
  }
  std::vector<db::MetasyncRecord> Outbox() {
    auto rows = db::ListOutboxPending(db(), 1000);
    EXPECT_OK(rows);
    return rows ? *rows : std::vector<db::MetasyncRecord>{};
  }
  SetClock clock_;
};

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

metasync::HLC Parse(const std::string& s) {
  auto h = metasync::ParseHLC(s);
  EXPECT_TRUE(h) << s;
  return h ? *h : metasync::HLC{};
}

TEST_F(MetasyncTest, ClockAlwaysMovesForward) {
  constexpr int64_t T = 1'700'000'000'000;
  constexpr int64_t kMin = 60'000;
  // Each step: set the wall clock, then either tick (enqueue) or observe a
  // peer clock; the expected clock after the step.
  struct Step {
    const char* what;
    int64_t wall;
    std::string observe;  // empty: tick
    int64_t want_wall;
    uint32_t want_counter;
  } steps[] = {
      {"first tick after a quiet spell", T, "", T, 0},
      {"second tick in the same millisecond", T, "", T, 1},
      {"the wall clock steps back", T - 5000, "", T, 2},
      {"a later wall starts the counter again", T + 10, "", T + 10, 0},
      {"a peer 10 minutes ahead is followed", T + 10, std::to_string(T + 10 + 10 * kMin) + "-7-peer",
       T + 10 + 10 * kMin, 8},
      {"the next tick keeps the peer's wall", T + 20, "", T + 10 + 10 * kMin, 9},
      {"a peer further ahead is ignored", T + 20, std::to_string(T + 20 + 10 * kMin + 1) + "-0-peer",
       T + 10 + 10 * kMin, 9},
      {"an unreadable clock is ignored", T + 20, "soon-ish", T + 10 + 10 * kMin, 9},
  };
  LogCapture logs;
  auto svc = Service();
  std::string last;
  for (const auto& s : steps) {
    clock_.SetMs(s.wall);
    if (s.observe.empty()) {
      ASSERT_OK(svc->Enqueue("ns", "k", "{}", false));
    } else {
      svc->Observe(s.observe);
    }
    metasync::HLC got = Parse(svc->LastClock());
    EXPECT_EQ(got.WallMillis, s.want_wall) << s.what;
    EXPECT_EQ(got.Counter, s.want_counter) << s.what;
    if (!last.empty()) {
      EXPECT_GE(metasync::Compare(got, Parse(last)), 0) << s.what;
    }
    last = svc->LastClock();
  }
  EXPECT_EQ(Occurrences(logs.Text(), "ignoring a far-future peer clock"), 1);

  // A restart continues from the stored clock, even with the wall clock
  // behind it.
  clock_.SetMs(T);
  auto restarted = Service();
  ASSERT_OK(restarted->Enqueue("ns", "k", "{}", false));
  metasync::HLC after = Parse(restarted->LastClock());
  EXPECT_EQ(after.WallMillis, T + 10 + 10 * kMin);
  EXPECT_EQ(after.Counter, 10u);

  // Every queued change carries its own, increasing clock.
  auto rows = Outbox();
  ASSERT_EQ(rows.size(), 6u);
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_TRUE(ClockLater(rows[i].HLC, rows[i - 1].HLC)) << rows[i].HLC << " after " << rows[i - 1].HLC;
  }
}

TEST_F(MetasyncTest, ConcurrentEnqueuesGetDistinctClocks) {
  auto svc = Service();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 10; ++j) ASSERT_OK(svc->Enqueue("ns", "k", "", true));
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> clocks;
  for (const auto& r : Outbox()) clocks.insert(r.HLC);
  EXPECT_EQ(clocks.size(), 80u);
}

// The changes of one action (the messages of one conversation) stamped at
// the clock its first change got: each record carries that clock and counts
// as applied for its own key, unless the key holds a later one (another
// device's change of that message, applied meanwhile), and the device's
// clock stays where the first change left it. A clock this device did not
// issue, or not yet, is no action's of its own: it gets a fresh one.
TEST_F(MetasyncTest, TheChangesOfOneActionShareTheClockOfItsFirst) {
  auto svc = Service();
  auto first = svc->Enqueue("email_folder", "me@example.com|<a@x>", "{}", false);
  ASSERT_OK(first);
  metasync::HLC meanwhile = Parse(*first);
  meanwhile.WallMillis += 5;
  meanwhile.Device = "peer";
  ASSERT_OK(db::RecordAppliedHLC(db(), "email_folder", "me@example.com|<c@x>", meanwhile.String()));
  for (const char* key : {"me@example.com|<b@x>", "me@example.com|<c@x>"}) {
    auto got = svc->Enqueue("email_folder", key, "{}", false, *first);
    ASSERT_OK(got);
    EXPECT_EQ(*got, *first) << key;
  }
  EXPECT_EQ(svc->LastClock(), *first);
  EXPECT_EQ(*db::AppliedHLC(db(), "email_folder", "me@example.com|<b@x>"), *first);
  EXPECT_EQ(*db::AppliedHLC(db(), "email_folder", "me@example.com|<c@x>"), meanwhile.String());
  auto rows = Outbox();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_EQ(r.HLC, *first) << r.LogicalKey;

  metasync::HLC ahead = Parse(*first);
  ahead.Counter += 3;
  for (const std::string& at : {meanwhile.String(), ahead.String(), std::string("not a clock")}) {
    SCOPED_TRACE(at);
    const std::string before = svc->LastClock();
    auto got = svc->Enqueue("email_folder", "me@example.com|<d@x>", "{}", false, at);
    ASSERT_OK(got);
    EXPECT_TRUE(ClockLater(*got, before)) << *got;
    EXPECT_EQ(svc->LastClock(), *got);
  }
}

// A change that takes back the key's last one is stamped right after it:
// later than the change it takes back, earlier than anything made since,
// and the device's clock never hands that stamp out again.
TEST_F(MetasyncTest, ATakingBackIsOrderedRightAfterTheChangeItTakesBack) {
  auto svc = Service();
  const std::string key = "me@example.com|inv-1|";
  auto given = svc->Enqueue("calendar_answer", key, "{}", false);
  ASSERT_OK(given);
  svc->EnqueueChangeAfterApplied("calendar_answer", key, "{}", false);
  auto rows = Outbox();
  ASSERT_EQ(rows.size(), 2u);
  metasync::HLC after = Parse(*given);
  after.Counter++;
  EXPECT_EQ(rows[1].HLC, after.String());
  EXPECT_EQ(*db::AppliedHLC(db(), "calendar_answer", key), after.String());
  EXPECT_EQ(svc->LastClock(), after.String());
  auto next = svc->Enqueue("email_read", "me@example.com|<a@x>", "{}", false);
  ASSERT_OK(next);
  EXPECT_TRUE(ClockLater(*next, after.String()));

  // A later change from another device is held: the taking back of an
  // earlier one is stamped after that earlier one and loses to it.
  metasync::HLC peer = Parse(*next);
  peer.WallMillis += 1000;
  peer.Device = "peer";
  ASSERT_OK(db::RecordAppliedHLC(db(), "calendar_answer", key, peer.String()));
  auto back = svc->EnqueueAfter("calendar_answer", key, "{}", false, *given);
  ASSERT_OK(back);
  EXPECT_EQ(*back, after.String());
  EXPECT_TRUE(ClockLater(peer.String(), *back));
  EXPECT_EQ(*db::AppliedHLC(db(), "calendar_answer", key), peer.String());
  // Nothing to follow: a fresh clock.
  svc->EnqueueChangeAfterApplied("calendar_answer", "me@example.com|inv-2|", "{}", false);
  EXPECT_TRUE(ClockLater(Outbox().back().HLC, *next));
}

TEST_F(MetasyncTest, AppliedClockDecidesWhatMayApply) {
  auto svc = Service();
  // A deletion with an empty payload counts as applied locally too.
  ASSERT_OK(svc->Enqueue("email_notes", "me@example.com|<m@x>", "", true));
  auto rows = Outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Payload, "");
  EXPECT_TRUE(rows[0].Deleted);
  const std::string own = rows[0].HLC;
  EXPECT_FALSE(AppliedHLCWins(db(), "email_notes", "me@example.com|<m@x>", own));  // our own record coming back
  metasync::HLC h = Parse(own);
  h.Counter++;
  EXPECT_TRUE(AppliedHLCWins(db(), "email_notes", "me@example.com|<m@x>", h.String()));
  EXPECT_TRUE(AppliedHLCWins(db(), "email_notes", "never|seen", "1-0-x"));
  // A stored clock that does not parse compares as text.
  ASSERT_OK(db::RecordAppliedHLC(db(), "ns", "odd", "m-clock"));
  EXPECT_TRUE(AppliedHLCWins(db(), "ns", "odd", "z"));
  EXPECT_FALSE(AppliedHLCWins(db(), "ns", "odd", "a"));

  EXPECT_TRUE(OutboxHoldsNewer(db(), "email_notes", "me@example.com|<m@x>", "1-0-x"));
  EXPECT_FALSE(OutboxHoldsNewer(db(), "email_notes", "me@example.com|<m@x>", own));

  EXPECT_EQ(LogicalKey("  Me@Example.COM ", " <AbC@x> "), "me@example.com|<AbC@x>");
}

// A record pulled from the hub against what this device wrote itself: its
// own change, once pushed, gives way to what the hub serves for the key
// (the hub may have kept it under its own time, or kept another over it).
TEST_F(MetasyncTest, APulledRecordOverridesOwnChangeOnlyOnceThatChangeHasReachedTheHub) {
  constexpr int64_t T = 1'700'000'000'000;
  constexpr int64_t kAhead = 10 * 60 * 1000;
  auto svc = Service();
  auto me = db::GetOrCreateDeviceID(db());
  ASSERT_OK(me);
  // This device's clock runs ten minutes ahead when it writes the key.
  clock_.SetMs(T + kAhead);
  ASSERT_OK(svc->Enqueue("account_signature", "me@example.com", R"({"text":"mine"})", false));
  const std::string own = Outbox().at(0).HLC;
  ASSERT_EQ(Parse(own).WallMillis, T + kAhead);
  const std::string held_echo = std::to_string(T) + "-0-" + *me;
  const std::string other_later = std::to_string(T + 60 * 1000) + "-0-other-device";
  const std::string other_earlier = std::to_string(T - 60 * 1000) + "-0-other-device";
  const std::string key = "me@example.com";

  struct Case {
    const char* name;
    std::string pulled;
    bool want;
  };
  // Not pushed yet: the hub has not weighed it, so only a later clock wins.
  const Case waiting[] = {
      {"the hub's copy of our change, before we pushed it", held_echo, false},
      {"another device's change a minute after ours by the right time", other_later, false},
      {"our own change coming back unchanged", own, false},
  };
  for (const Case& c : waiting) {
    EXPECT_EQ(PulledHLCWins(db(), "account_signature", key, c.pulled), c.want) << c.name;
  }
  ASSERT_OK(db::DeleteOutbox(db(), Outbox().at(0).ID));
  // Pushed: what the hub serves is what won there.
  const Case pushed[] = {
      {"our change as the hub kept it, under its time", held_echo, true},
      {"another device's change that won at the hub", other_later, true},
      {"another device's change the hub kept over ours", other_earlier, true},
      {"our own change coming back unchanged", own, false},
  };
  for (const Case& c : pushed) {
    EXPECT_EQ(PulledHLCWins(db(), "account_signature", key, c.pulled), c.want) << c.name;
  }
  // A key last applied from another device keeps the plain clock rule.
  ASSERT_OK(db::RecordAppliedHLC(db(), "account_signature", "you@example.com", other_later));
  EXPECT_FALSE(PulledHLCWins(db(), "account_signature", "you@example.com", other_earlier));
  EXPECT_FALSE(PulledHLCWins(db(), "account_signature", "you@example.com", other_later));
  EXPECT_TRUE(PulledHLCWins(db(), "account_signature", "you@example.com", std::to_string(T + kAhead) + "-0-x"));
  EXPECT_TRUE(PulledHLCWins(db(), "account_signature", "never@example.com", other_earlier));
}

// What the landed features publish, and when they must not.
TEST_F(MetasyncTest, LandedFeaturesPublishOnlyThroughTheGates) {
  auto svc = std::shared_ptr<MetasyncService>(Service());
  auto uuid = db::GetOrCreateGroupUUID(db(), group_);
  ASSERT_OK(uuid);
  Insert({.id = "e1", .message_id = "<Note@x>"});
  ASSERT_OK(db().Exec("INSERT INTO split_inboxes (id, name, is_default) VALUES ('imbox', 'Important', 1)"));

  auto tabs = std::make_shared<tabs::SplitInboxService>();
  tabs->DB = db_;
  tabs->Metasync = svc;
  email::EmailService mail;
  mail.DB = db_;
  mail.Metasync = svc;
  auto act = [&](const std::string& name) {
    tabs::RenameRequest rename{group_, "imbox", name};
    ASSERT_OK(tabs->Rename(&rename));
    ASSERT_OK(mail.SetEmailNote("e1", "note " + name));
  };

  struct Case {
    const char* what;
    std::string global, group_marker;
    bool account_on;
    std::vector<std::string> want;  // namespaces queued
  } cases[] = {
      {"sync off", "", "1", true, {}},
      {"switch holding something other than 1", "1 ", "1", true, {}},
      {"account switch off: its notes stay, the group's tab travels", "1", "1", false, {"split_inbox_arrangement"}},
      {"group marker off: its tab stays", "1", "", true, {"email_notes"}},
      {"all on", "1", "1", true, {"split_inbox_arrangement", "email_notes"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_OK(db::ClearOutbox(db()));
    Setting("global", "crossdevice_sync.enabled", c.global);
    Setting("cloud_group", *uuid, c.group_marker);
    ASSERT_OK(db::SetAccountCrossDeviceSync(db(), account_, c.account_on));
    act("Main " + std::to_string(++n));
    std::vector<std::string> got;
    for (const auto& r : Outbox()) got.push_back(r.Namespace);
    EXPECT_EQ(got, c.want) << c.what;
  }
  auto rows = Outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].LogicalKey, *uuid + "|imbox");
  EXPECT_NE(rows[0].Payload.find("\"custom_name\":\"Main 5\""), std::string::npos) << rows[0].Payload;
  EXPECT_EQ(rows[1].LogicalKey, "me@example.com|<Note@x>");
  EXPECT_EQ(rows[1].Payload, R"({"note":"note Main 5"})");
  EXPECT_FALSE(rows[1].Deleted);
}

}  // namespace
}  // namespace kestiva::services::crossdevice
