#include "core/db/views/lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/db/views/internal.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PlainListsTest : public ListsTest {};

TEST_F(PlainListsTest, VisibilityOfSnoozesRemindersAndFolders) {
  Put({.id = "plain", .ts = "2024-01-05T00:00:00Z"});
  Put({.id = "snoozed", .ts = "2024-01-04T00:00:00Z"});
  Snooze("snoozed", "2099-01-01T00:00:00Z");
  Put({.id = "woken", .ts = "2024-01-03T00:00:00Z"});
  Snooze("woken", "2024-01-06T00:00:00Z", "snooze", "2024-01-06T00:00:00Z");
  Put({.id = "reminder-in-sent", .folder = F("sent"), .ts = "2024-01-02T00:00:00Z"});
  Snooze("reminder-in-sent", "2024-01-01T12:00:00Z", "reminder", "2024-01-01T12:00:00Z");
  Put({.id = "archived", .folder = F("archive"), .ts = "2024-01-07T00:00:00Z"});
  Put({.id = "deleted", .ts = "2024-01-08T00:00:00Z", .deleted = true});

  auto all = ListEmails(db(), {}, 0, 0);
  ASSERT_OK(all);
  // A fired snooze sorts at its wake time; the unfired one is hidden.
  EXPECT_THAT(Ids(*all), ElementsAre("archived", "woken", "plain", "reminder-in-sent"));

  auto tab = ListEmailsByCategory(db(), "imbox", {}, 0, 0);
  ASSERT_TRUE(tab);
  EXPECT_THAT(Ids(*tab), ElementsAre("woken", "plain", "reminder-in-sent"));
  for (const Email& e : *tab) {
    EXPECT_EQ(e.Content, "");
    EXPECT_EQ(e.ContentHTML, "");
  }
}

TEST_F(PlainListsTest, OrderPagingAndAccounts) {
  int64_t other = AddAccount("other@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  Put({.id = "low", .uid = 5, .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "high", .uid = 9, .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "other", .account = other, .folder = other_inbox, .ts = "2024-01-02T00:00:00Z"});

  struct Case {
    std::vector<int64_t> accounts;
    int64_t limit, offset;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 0, 0, {"other", "high", "low"}},
           {{account_}, 0, 0, {"high", "low"}},
           {{account_, other}, 2, 0, {"other", "high"}},
           {{}, 1, 1, {"high"}},
           {{}, 0, 2, {"low"}},  // an offset without a limit still pages
       }) {
    auto got = ListEmails(db(), c.accounts, c.limit, c.offset);
    ASSERT_OK(got);
    EXPECT_EQ(Ids(*got), c.want) << c.limit << "/" << c.offset;
  }
  SqlCond one = accountFilterClause({7});
  EXPECT_EQ(one.sql, "emails.account_id IN (SELECT value FROM json_each(?))");
  ASSERT_EQ(one.args.size(), 1u);
  EXPECT_EQ(one.args[0].AsText(), "[7]");
  EXPECT_TRUE(accountFilterClause({}).sql.empty());
}

TEST_F(PlainListsTest, SpecialLists) {
  Put({.id = "done-snoozed", .ts = "2024-01-05T00:00:00Z"});
  Done("done-snoozed");
  Snooze("done-snoozed", "2099-01-01T00:00:00Z");
  Put({.id = "noted", .ts = "2024-01-04T00:00:00Z"});
  Put({.id = "blank-note", .ts = "2024-01-04T00:00:00Z"});
  Exec(nullptr, "INSERT INTO email_notes (email_id, note) VALUES ('noted', 'call back'), ('blank-note', '')", {});
  Put({.id = "attach", .ts = "2024-01-03T00:00:00Z", .attach = true});
  Put({.id = "attach-trash", .folder = F("trash"), .ts = "2024-01-03T00:00:00Z", .attach = true});
  Put({.id = "in-archive", .folder = F("archive"), .ts = "2024-01-02T00:00:00Z"});
  Put({.id = "in-all-mail", .folder = F("all_mail"), .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "in-spam", .folder = F("spam"), .ts = "2024-01-01T00:00:00Z"});

  auto done = ListDoneEmails(db(), {}, 0, 0);
  ASSERT_TRUE(done);
  EXPECT_THAT(Ids(*done), ElementsAre("done-snoozed"));
  auto notes = ListEmailsWithNotes(db(), {}, 0, 0);
  ASSERT_TRUE(notes);
  EXPECT_THAT(Ids(*notes), ElementsAre("noted"));
  auto att = ListEmailsWithAttachments(db(), {}, 0, 0);
  ASSERT_TRUE(att);
  EXPECT_THAT(Ids(*att), ElementsAre("attach"));
  auto archive = ListEmailsByFolderType(db(), "archive", {account_}, 0, 0);
  ASSERT_TRUE(archive);
  EXPECT_THAT(Ids(*archive), ElementsAre("in-archive", "in-all-mail"));
  auto spam = ListEmailsByFolderType(db(), "spam", {}, 0, 0);
  ASSERT_TRUE(spam);
  EXPECT_THAT(Ids(*spam), ElementsAre("in-spam"));
  auto none = ListEmailsByFolderType(db(), "archive", {account_ + 100}, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(PlainListsTest, DisplaySender) {
  ASSERT_FALSE(UpdateAccountDisplayName(db(), account_, "Me Myself"));
  Exec(nullptr, "INSERT INTO account_aliases (account_id, address, created_at) VALUES (?, '@corp.example', 'x')",
       {account_});
  Profile("bob@example.com", "Robert");
  Profile("carol@example.com", "Carol P", R"({"name":"Caz"})");
  Profile("dan@example.com", "Daniel", "not json");
  struct Case {
    std::string sender, stored, want;
  };
  std::vector<Case> cases = {
      {"me@example.com", "me", "Me Myself"},           // own address
      {"ME@corp.example", "", "Me Myself"},            // domain alias, any case
      {"bob@example.com", "BOB@example.com", "Robert"},  // stored name is only the address
      {"bob@example.com", "Bobby", "Bobby"},
      {"carol@example.com", "Carol", "Caz"},           // the user's chosen name wins
      {"dan@example.com", "dan@example.com", "Daniel"},  // broken overrides are ignored
      {"eve@example.com", "eve@example.com", "eve@example.com"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Put({.id = "m" + std::to_string(i), .sender = cases[i].sender, .sender_name = cases[i].stored,
         .ts = "2024-01-0" + std::to_string(9 - i) + "T00:00:00Z"});
  }
  auto got = ListEmails(db(), {}, 0, 0);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*got)[i].Sender.Name, cases[i].want) << cases[i].sender;
}

TEST_F(PlainListsTest, CountsAndTabStats) {
  int64_t other_group_account = 0;
  {
    NewAccountGroup ng;
    ng.Name = "Work";
    auto g = CreateAccountGroup(db(), ng);
    ASSERT_TRUE(g);
    other_group_account = AddAccount("work@example.com", g->ID);
  }
  int64_t work_inbox = AddFolder(other_group_account, "INBOX", "inbox");
  // Thread t1: two unread messages, one done; thread t2: one read message.
  Put({.id = "a", .thread_id = "t1", .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "b", .thread_id = "t1", .ts = "2024-01-02T00:00:00Z"});
  Done("b");
  Put({.id = "c", .thread_id = "t2", .tab = "feed", .read = true});
  Put({.id = "d", .thread_id = "t3", .tab = "feed"});
  Done("d");
  Put({.id = "cal", .tab = "calendar"});
  Put({.id = "cal-trash", .folder = F("trash"), .tab = "calendar"});
  Put({.id = "blocked", .folder = F("blocked"), .tab = std::nullopt});
  Put({.id = "snoozed", .thread_id = "t4"});
  Snooze("snoozed", "2099-01-01T00:00:00Z");
  Put({.id = "gone", .thread_id = "t5", .deleted = true});
  Done("gone");
  Put({.id = "work", .account = other_group_account, .folder = work_inbox});
  // "other": a fired reminder lying in Sent counts for its tab, a sent
  // message without one does not; a fired snooze is awake; an unread
  // message without a thread sets the unread flag but counts no thread.
  Put({.id = "reminded", .folder = F("sent"), .thread_id = "t6", .tab = "other", .read = true});
  Snooze("reminded", "2024-01-03T00:00:00Z", "reminder", "2024-01-03T00:00:00Z");
  Put({.id = "sent-only", .folder = F("sent"), .thread_id = "t7", .tab = "other"});
  Put({.id = "woke", .thread_id = "t8", .tab = "other", .read = true});
  Snooze("woke", "2024-01-04T00:00:00Z", "snooze", "2024-01-04T00:00:00Z");
  Put({.id = "no-thread", .tab = "other"});

  auto stats = TabStats(db(), {account_});
  ASSERT_OK(stats);
  ASSERT_EQ(stats->size(), 4u);
  EXPECT_EQ(stats->at("imbox").Threads, 1);
  EXPECT_TRUE(stats->at("imbox").HasUnread);
  EXPECT_EQ(stats->at("imbox").UnreadThreads, 1);
  EXPECT_EQ(stats->at("feed").Threads, 2);
  EXPECT_FALSE(stats->at("feed").HasUnread);  // the only unread one is done
  EXPECT_EQ(stats->at("feed").UnreadThreads, 0);
  EXPECT_EQ(stats->at("other").Threads, 2);
  EXPECT_TRUE(stats->at("other").HasUnread);
  EXPECT_EQ(stats->at("other").UnreadThreads, 0);

  EXPECT_EQ(*CountDoneByGroup(db(), group_), 2);
  EXPECT_EQ(*CountSnoozedByGroup(db(), group_), 1);
  EXPECT_EQ(*CountBlockedByGroup(db(), group_), 1);
  EXPECT_EQ(*CountUnreadCalendarByGroup(db(), group_), 1);
  EXPECT_EQ(*GetEmailCountByCategory(db(), "imbox", {account_}), 2);

  auto unread = UnreadCountsByAccount(db());
  ASSERT_TRUE(unread);
  // a, cal, no-thread and work are unread, awake and not done; "work" is
  // another account.
  EXPECT_EQ(unread->at(account_), 3);
  EXPECT_EQ(unread->at(other_group_account), 1);
  Exec(nullptr, "UPDATE emails SET is_read = 1 WHERE id = 'work'", {});
  EXPECT_EQ(UnreadCountsByAccount(db())->count(other_group_account), 0u);

  auto states = ReadStatesByIDs(db(), {"c", "a", "nope"});
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, (std::map<std::string, bool>{{"a", false}, {"c", true}}));
  EXPECT_THAT(*ReadStatesByIDs(db(), {}), IsEmpty());
}

TEST_F(PlainListsTest, MarkCalendarReadByGroup) {
  Put({.id = "cal", .tab = "calendar"});
  Put({.id = "cal-spam", .folder = F("spam"), .tab = "calendar"});
  auto ids = MarkCalendarReadByGroup(db(), group_);
  ASSERT_TRUE(ids);
  EXPECT_THAT(*ids, ElementsAre("cal"));
  EXPECT_EQ(Col("cal", "is_read"), "1");
  EXPECT_EQ(Col("cal-spam", "is_read"), "0");
  uint64_t gen = db().WriteGeneration();
  auto again = MarkCalendarReadByGroup(db(), group_);
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, IsEmpty());
  EXPECT_EQ(db().WriteGeneration(), gen);  // nothing was written
}

TEST_F(PlainListsTest, FiredReminders) {
  Put({.id = "fired", .folder = F("sent"), .tab = std::nullopt});
  Snooze("fired", "2024-01-01T00:00:00Z", "reminder", "2024-01-01T00:00:00Z");
  Put({.id = "pending", .folder = F("sent"), .tab = std::nullopt});
  Snooze("pending", "2099-01-01T00:00:00Z", "reminder");
  Put({.id = "tabbed", .tab = "feed"});
  Snooze("tabbed", "2024-01-01T00:00:00Z", "reminder", "2024-01-01T00:00:00Z");

  for (const char* id : {"fired", "pending", "tabbed"}) ASSERT_FALSE(SurfaceFiredReminder(db(), id));
  EXPECT_EQ(Col("fired", "split_inbox_id"), "imbox");
  EXPECT_EQ(Col("pending", "split_inbox_id"), "<null>");
  EXPECT_EQ(Col("tabbed", "split_inbox_id"), "feed");

  EXPECT_TRUE(*IsFiredReminderInNonTabFolder(db(), "fired"));
  EXPECT_FALSE(*IsFiredReminderInNonTabFolder(db(), "pending"));
  EXPECT_FALSE(*IsFiredReminderInNonTabFolder(db(), "tabbed"));

  ASSERT_FALSE(DismissFiredReminder(db(), "fired"));
  ASSERT_FALSE(DismissFiredReminder(db(), "tabbed"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze WHERE email_id IN ('fired', 'tabbed')"), 0);
  EXPECT_EQ(Col("fired", "split_inbox_id"), "<null>");  // back out of the tab: it lies in Sent
  EXPECT_EQ(Col("tabbed", "split_inbox_id"), "feed");
}

}  // namespace
}  // namespace kestiva::db
