// The glance's reads over a small mailbox: which messages each unread read
// takes (tab, folder rule, fired reminders, snoozes, done marks, the age
// window), the set-aside count's own folder rule, and the notes marker.
#include "core/db/lumbet/lumbet.h"

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/db/views/tab_summary.h"

namespace kestiva::db {
namespace {

const TimePoint kNow = *ParseRFC3339("2026-12-19T12:00:00Z");

std::string Ago(std::chrono::minutes m) { return FormatRFC3339(kNow - m); }
constexpr std::chrono::minutes kDay{24 * 60};

class LumbetQueriesTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    archive_ = AddFolder(account_, "Archive", "archive");
    trash_ = AddFolder(account_, "Trash", "trash");
  }
  void Exec(const std::string& sql, const Args& args) { ASSERT_OK(db().Exec(sql, args)); }
  void Snooze(const std::string& id, const std::string& kind, bool fired) {
    Exec("INSERT INTO email_snooze (email_id, snooze_until, created_at, kind, fired_at) VALUES (?, ?, ?, ?, ?)",
         {id, Ago(-kDay), Ago(kDay), kind, fired ? Value(Ago(std::chrono::minutes(5))) : Value(nullptr)});
  }
  std::vector<std::string> Recent(int64_t group) {
    auto r = RecentUnread(db(), group, 30, 50, kNow);
    EXPECT_OK(r);
    std::vector<std::string> ids;
    if (r) {
      for (const auto& e : *r) ids.push_back(e.ID);
    }
    return ids;
  }
  int64_t archive_ = 0, trash_ = 0;
};

TEST_F(LumbetQueriesTest, UnreadReadsTakeOnlyAwakeUndoneTabMailByTheFolderRule) {
  std::optional<std::string> tab = "imbox";
  struct Case {
    const char* id;
    int64_t folder;  // 0: inbox
    std::optional<std::string> tab;
    std::chrono::minutes age;
    bool read, deleted;
    bool listed, counted;  // by RecentUnread, by CountUnreadByGroup
  } cases[] = {
      {"plain", 0, tab, std::chrono::minutes(10), false, false, true, true},
      {"read", 0, tab, std::chrono::minutes(20), true, false, false, false},
      {"no-tab", 0, std::nullopt, std::chrono::minutes(30), false, false, false, false},
      {"deleted", 0, tab, std::chrono::minutes(40), false, true, false, false},
      {"archived", archive_, tab, std::chrono::minutes(50), false, false, false, false},
      {"fired-reminder-archived", archive_, tab, std::chrono::minutes(60), false, false, true, true},
      {"fired-snooze", 0, tab, std::chrono::minutes(70), false, false, true, true},
      {"snoozed", 0, tab, std::chrono::minutes(80), false, false, false, false},
      {"done", 0, tab, std::chrono::minutes(90), false, false, false, false},
      {"inside-window", 0, tab, 30 * kDay - std::chrono::minutes(1), false, false, true, true},
      {"outside-window", 0, tab, 30 * kDay + std::chrono::minutes(1), false, false, false, true},
  };
  for (const auto& c : cases) {
    TestMsg m;
    m.id = c.id;
    m.folder = c.folder;
    m.split_inbox_id = c.tab;
    m.timestamp = Ago(c.age);
    m.read = c.read;
    m.deleted = c.deleted;
    Insert(m);
  }
  Snooze("fired-reminder-archived", "reminder", true);
  Snooze("fired-snooze", "snooze", true);
  Snooze("snoozed", "snooze", false);
  Exec("INSERT INTO email_marks_done (email_id, done_at) VALUES ('done', ?)", {Ago(kDay)});

  std::set<std::string> listed;
  int64_t counted = 0;
  for (const auto& c : cases) {
    if (c.listed) listed.insert(c.id);
    counted += c.counted;
  }
  auto recent = Recent(group_);
  EXPECT_EQ(std::set<std::string>(recent.begin(), recent.end()), listed);
  // Newest first by the lists' time: a fired snooze sorts at its firing.
  EXPECT_EQ(recent, (std::vector<std::string>{"fired-snooze", "fired-reminder-archived", "plain", "inside-window"}));
  auto n = CountUnreadByGroup(db(), group_);
  ASSERT_OK(n);
  EXPECT_EQ(*n, counted);
  // The count comes from the tab summary; counted from the messages (as
  // while the summary is stale) it is the same.
  ASSERT_OK(db().WithReadConn(Context::Background(), [&](Conn& c) -> Error {
    auto scanned = CountUnreadTabMailByScan(c, {account_});
    if (!scanned) return scanned.error();
    EXPECT_EQ(*scanned, counted);
    return Error();
  }));

  auto two = RecentUnread(db(), group_, 30, 2, kNow);
  ASSERT_OK(two);
  EXPECT_EQ(two->size(), 2u);
}

TEST_F(LumbetQueriesTest, InactiveAccountsHaveNoUnreadButTheirSetAsideMailCounts) {
  NewAccountGroup ng;
  ng.Name = "Old";
  auto g = CreateAccountGroup(db(), ng);
  ASSERT_OK(g);
  const int64_t old = AddAccount("old@example.com", g->ID);
  Exec("UPDATE accounts SET is_active = 0 WHERE id = ?", {old});
  const int64_t old_inbox = AddFolder(old, "INBOX", "inbox");
  const int64_t old_trash = AddFolder(old, "Trash", "trash");
  const int64_t old_archive = AddFolder(old, "Archive", "archive");
  struct Msg {
    const char* id;
    int64_t folder;
    bool deleted;
  } msgs[] = {{"in-inbox", old_inbox, false}, {"in-archive", old_archive, false}, {"in-trash", old_trash, false},
              {"gone", old_inbox, true},       {"not-set-aside", old_inbox, false}};
  for (const auto& m : msgs) {
    TestMsg t;
    t.id = m.id;
    t.account = old;
    t.folder = m.folder;
    t.split_inbox_id = "imbox";
    t.timestamp = Ago(std::chrono::minutes(5));
    t.deleted = m.deleted;
    Insert(t);
    if (std::string(m.id) != "not-set-aside") {
      Exec("INSERT INTO email_set_aside (email_id, set_aside_at) VALUES (?, ?)", {m.id, Ago(kDay)});
    }
  }
  EXPECT_TRUE(Recent(g->ID).empty());
  auto unread = CountUnreadByGroup(db(), g->ID);
  ASSERT_OK(unread);
  EXPECT_EQ(*unread, 0);
  auto aside = CountSetAsideByGroup(db(), g->ID);
  ASSERT_OK(aside);
  EXPECT_EQ(*aside, 2);  // inbox and archive; not trash, not deleted

  auto at = GetEmailSetAsideAt(db(), "in-archive");
  ASSERT_OK(at);
  EXPECT_EQ(*at, std::make_pair(Ago(kDay), true));
  auto never = GetEmailSetAsideAt(db(), "not-set-aside");
  ASSERT_OK(never);
  EXPECT_EQ(*never, std::make_pair(std::string(), false));
}

TEST_F(LumbetQueriesTest, NotesMarkerSkipsEmptyNotes) {
  for (const char* id : {"a", "b", "c"}) {
    TestMsg m;
    m.id = id;
    Insert(m);
  }
  Exec("INSERT INTO email_notes (email_id, note) VALUES ('a', 'call back'), ('b', '')", {});
  auto noted = NotedEmailIDs(db(), {"a", "b", "c", "unknown"});
  ASSERT_OK(noted);
  EXPECT_EQ(*noted, (std::set<std::string>{"a"}));
  auto none = NotedEmailIDs(db(), {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kestiva::db
