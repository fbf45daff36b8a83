// Which mail wakes the phone: the age limits, own and muted senders, read
// and deleted mail, the bulk marks, a security code reported once as such,
// an id tried once across groups, and nothing at all with Web Push off.
#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/db/testing/mail_fixture_test.h"
#include "server/internal/cloudsync/lumbet/lumbet_important.h"
#include "server/internal/cloudsync/lumbet/lumbet_schedule.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"

namespace kestiva::server::cloudsync {
namespace lumbet_important_test {
namespace {

using namespace std::chrono_literals;

// Records what the hook receives, in order of arrival. User can return nothing because the report
// methods are handed their LumbetUser directly. The hook is called from tasks, hence the mutex.
class RecordingUsers : public LumbetUsers {
 public:
  std::mutex mu;  // guards reports
  std::vector<std::pair<std::string, std::vector<LumbetImportantMail>>> reports;
  bool wired = true;
  std::optional<LumbetUser> User(const std::string&, bool) override { return std::nullopt; }
  std::vector<std::string> LiveUserIDs() override { return {}; }
  void OnActivity(const std::string&) override {}
  void OnLumbetSnapshot(const std::string&) override {}
  void OnImportantMail(const std::string&, const std::string& source,
                       const std::vector<LumbetImportantMail>& mails) override {
    std::lock_guard lock(mu);
    reports.emplace_back(source, mails);
  }
  bool ImportantMailWired() override { return wired; }
};

class ImportantMailTest : public db::MailStoreTest {
 protected:
  // Stores one mail whose time is the fake clock's minus age, so ages are exact. Thread and
  // message ids follow from the id: "fresh" gets "t-fresh" and "<fresh@x>". The default tab is not
  // empty, which the scan for security codes requires.
  void Msg(const std::string& id, Duration age, const std::string& subject = "Lunch?",
           const std::string& sender = "ann@example.com", bool read = false, const std::string& tab = "imbox") {
    db::TestMsg m;
    m.id = id;
    m.subject = subject;
    m.sender = sender;
    m.read = read;
    m.split_inbox_id = tab;
    m.thread_id = "t-" + id;
    m.message_id = "<" + id + "@x>";
    m.timestamp = FormatRFC3339(clock_.Now() - age);
    Insert(m);
  }
  // The order of these members matters: lumbet_ takes pointers to the clock, the store and the
  // users, and choice_ keeps references to lumbet_ and tasks_. Each must be built after what it
  // refers to and destroyed before it.
  FakeClock clock_{*ParseRFC3339("2026-12-19T12:00:00Z")};
  testing::MemoryLumbetStore store_{&clock_};
  RecordingUsers users_;
  Lumbet lumbet_{&store_, &users_, &clock_};
  lumbetTasks tasks_;
  ImportantChoice choice_{lumbet_, tasks_};
};

TEST_F(ImportantMailTest, WhatQualifiesAsACandidate) {
  Msg("fresh", 1h);
  Msg("vip23h", 23h);
  Msg("old", 25h);
  // The two codes lie on either side of the 30-minute limit for "security". Under another kind
  // both would be young enough.
  Msg("code31m", 31min, "Your verification code is 482913");
  Msg("code29m", 29min, "Your verification code is 482913");
  Msg("read", 1h, "Lunch?", "ann@example.com", true);
  Msg("mine", 1h, "Lunch?", "Me+lists@Example.com");
  Msg("muted", 1h, "Lunch?", "noisy@example.com");
  Msg("undated", 1h);
  // Text that does not parse as a time skips the age check, so this mail is expected to qualify.
  ASSERT_OK(db().Exec("UPDATE emails SET timestamp = 'last week' WHERE id = 'undated'", {}));
  ASSERT_OK(db().Exec("INSERT INTO sender_rules (account_id, pattern, action, created_at) VALUES (?, 'noisy@example.com', 'mute', '')",
                      {account_}));
  ASSERT_OK(db().Exec("UPDATE emails SET is_deleted = 1 WHERE id = 'old'", {}));
  struct Case {
    std::string kind, id;
    bool want;
  } cases[] = {
      {"vip", "fresh", true},       {"vip", "vip23h", true},      {"security", "code31m", false},
      {"security", "code29m", true}, {"pick", "read", false},     {"pick", "mine", false},
      {"pick", "muted", false},     {"pick", "undated", true},    {"pick", "old", false},
      {"pick", "no-such", false},   {"pick", " ", false},
  };
  IdentityCache ids;
  for (const auto& c : cases) {
    auto m = choice_.candidateFor(db(), c.kind, c.id, clock_.Now(), ids);
    EXPECT_EQ(m.has_value(), c.want) << c.kind << " " << c.id;
  }
  auto m = choice_.candidateFor(db(), "vip", "fresh", clock_.Now(), ids);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Account, "me@example.com");
  EXPECT_EQ(m->ThreadID, "t-fresh");
  EXPECT_EQ(m->MessageID, "<fresh@x>");
  // Msg sets no display name, so Sender falls back to the address.
  EXPECT_EQ(m->Sender, "ann@example.com");
  EXPECT_FALSE(m->Bulk);
}

// Each row carries a single mark, or a near miss such as a blank header, so a failure points to
// one rule of isBulk.
TEST_F(ImportantMailTest, BulkMail) {
  struct Case {
    const char* name;
    std::string column, value, tab;
    bool rule;
    bool want;
  } cases[] = {
      {"plain", "", "", "imbox", false, false},
      {"list-unsubscribe", "list_unsubscribe", "<https://x.example/u>", "imbox", false, true},
      {"blank list-unsubscribe", "list_unsubscribe", "  ", "imbox", false, false},
      {"precedence", "precedence", " Bulk ", "imbox", false, true},
      {"precedence list", "precedence", "LIST", "imbox", false, true},
      {"precedence first-class", "precedence", "first-class", "imbox", false, false},
      {"feed tab", "", "", "feed", false, true},
      {"bundle rule", "", "", "imbox", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "b" + std::to_string(n);
    // Every case has a sender of its own. Otherwise the bundle rule inserted for one case could
    // mark the mail of another.
    const std::string sender = "s" + std::to_string(n++) + "@example.com";
    Msg(id, 1h, "News", sender, false, c.tab);
    if (!c.column.empty()) {
      // A column name cannot be bound as a parameter, so it is joined into the statement from the
      // table above; the value is bound.
      ASSERT_OK(db().Exec("UPDATE emails SET " + c.column + " = ? WHERE id = ?", {c.value, id}));
    }
    if (c.rule) {
      ASSERT_OK(db().Exec("INSERT INTO bundle_rules (account_id, sender_email, mode) VALUES (?, ?, 'sender')",
                          {account_, sender}));
    }
    auto row = lookupImportantRow(db(), id);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(isBulk(db(), *row), c.want) << c.name;
  }
}

TEST_F(ImportantMailTest, TheGlanceReportNamesEachMailOnceUnderItsFirstSource) {
  Msg("code", 5min, "Your verification code is 482913");
  Msg("vip", 1h);
  Msg("pick", 1h);
  Msg("vipread", 1h, "Hi", "ann@example.com", true);
  wire::LumbetSnapshot snap;
  snap.Groups.resize(2);
  wire::LumbetTab vip;
  vip.ID = "vip";
  // Four VIP items with four outcomes. "code" moves to the security list, "vip" stays although
  // Priorities names it again, and "vipread" is dropped as read. "pick" is skipped here as the
  // user's own, but comes back as a pick through NeedsYou.
  vip.Items.resize(4);
  vip.Items[0].ID = "code";
  vip.Items[1].ID = "vip";
  vip.Items[2].ID = "vipread";
  vip.Items[2].Read = true;
  vip.Items[3].ID = "pick";
  vip.Items[3].Mine = true;
  snap.Groups[0].Tabs.push_back(vip);
  wire::LumbetItem first, second;
  first.EmailID = "vip";
  second.EmailID = "pick";
  snap.Groups[1].Priorities.push_back(first);
  snap.Groups[1].NeedsYou.push_back(second);
  LumbetUser user;
  user.ID = "u1";
  user.DB = db_;
  choice_.reportGlanceImportant(user, snap);
  // The hook runs on tasks. Waiting for them makes the reports complete and lets the test read
  // them without the mutex.
  tasks_.Wait();
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [source, mails] : users_.reports) {
    auto& ids = got[source];
    for (const auto& m : mails) ids.push_back(m.Kind + ":" + m.EmailID);
  }
  EXPECT_EQ(got["glance"], (std::vector<std::string>{"vip:vip", "pick:pick"}));
  EXPECT_EQ(got["security"], (std::vector<std::string>{"security:code"}));

  users_.reports.clear();
  // Of these four ids one is left: the second "pick" is a repeat, the third is empty, and
  // "vipread" is read in the database.
  choice_.reportWatchImportant(user, 7, {"pick", "pick", "", "vipread"});
  tasks_.Wait();
  ASSERT_EQ(users_.reports.size(), 1u);
  EXPECT_EQ(users_.reports[0].first, "watch:7");
  ASSERT_EQ(users_.reports[0].second.size(), 1u);
  EXPECT_EQ(users_.reports[0].second[0].Kind, "watch");

  users_.reports.clear();
  users_.wired = false;  // Web Push off
  choice_.reportGlanceImportant(user, snap);
  choice_.reportWatchImportant(user, 7, {"pick"});
  tasks_.Wait();
  // With the hook wired, even an empty list would leave an entry in reports. No entry at all shows
  // that both methods returned before starting a task.
  EXPECT_TRUE(users_.reports.empty());
}

}  // namespace
}  // namespace lumbet_important_test
}  // namespace kestiva::server::cloudsync
