/*
 * Checks tab choices, set-aside pins, snoozes and reply detection against the mail store that the
 * MailStoreTest fixture provides. A test inserts messages, calls the triage functions, and then
 * reads either the functions' own results or the raw side rows by SQL, so stored text is checked
 * as well as returned values. Messages that name no account belong to the fixture's default one,
 * whose group is group_. Where a state is easier to write than to reach, such as a snooze that has
 * already fired, the test puts the row into email_snooze directly.
 */
#include "core/db/triage/triage.h"

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class TriageTest : public MailStoreTest {
 protected:
  std::string Snooze(const std::string& id, const std::string& column) {
    Row r = db().QueryRow("SELECT " + column + " FROM email_snooze WHERE email_id = ?", {id});
    if (Is(r.Err(), kErrNoRows)) return "<none>";
    if (!r.ok()) return "<" + r.Err().Message() + ">";
    return r.IsNull(0) ? "<null>" : r.Text(0);
  }
  // A fatal assertion leaves just this helper, so the calling test still runs on after a failed
  // statement.
  void Exec(const std::string& sql, const Args& args = {}) { ASSERT_OK(db().Exec(sql, args)); }
  // A failed result gives an empty list, so comparing it with a non-empty expectation fails the
  // test instead of reading a value that is not there.
  std::vector<std::string> IDs(const Result<std::vector<Email>>& list) {
    std::vector<std::string> out;
    if (list) {
      for (const Email& e : *list) out.push_back(e.ID);
    }
    return out;
  }
};

TEST_F(TriageTest, ManualChoiceReplacesAndClears) {
  Insert({.id = "a"});
  ASSERT_OK(UpdateEmailManualSplitInbox(db(), "a", "feed"));
  // A second choice for the same message has to overwrite the first: the count of 1 below would be
  // 2 if it were added beside it.
  ASSERT_OK(UpdateEmailManualSplitInbox(db(), "a", "custom.0123456789abcdef"));
  auto got = GetEmailManualSplitInbox(db(), "a");
  ASSERT_OK(got);
  EXPECT_EQ(got->value_or(""), "custom.0123456789abcdef");
  EXPECT_EQ(Count("SELECT count(*) FROM email_manual_split_inbox"), 1);
  // set_at is the database's own text: date, blank, time, no zone letter.
  Row r = db().QueryRow("SELECT set_at FROM email_manual_split_inbox WHERE email_id = 'a'");
  ASSERT_TRUE(r.ok());
  // A text such as "2024-01-01 00:00:00" has 10 characters of date, a blank at index 10 and 8 of
  // time, 19 in all.
  EXPECT_EQ(r.Text(0).size(), 19u);
  EXPECT_EQ(r.Text(0)[10], ' ');
  // An empty string and nullopt both mean no choice and delete the row. The "feed" choice between
  // the two calls makes sure that the second one also has a row to delete.
  ASSERT_OK(UpdateEmailManualSplitInbox(db(), "a", std::string()));
  EXPECT_EQ(Count("SELECT count(*) FROM email_manual_split_inbox"), 0);
  ASSERT_OK(UpdateEmailManualSplitInbox(db(), "a", "feed"));
  ASSERT_OK(UpdateEmailManualSplitInbox(db(), "a", std::nullopt));
  EXPECT_EQ(Count("SELECT count(*) FROM email_manual_split_inbox"), 0);
  // The choice never files the message itself.
  EXPECT_EQ(Col("a", "split_inbox_id"), "<null>");
}

TEST_F(TriageTest, DeletingChoicesOfATabAndFindingItsGroups) {
  NewAccountGroup ng;
  ng.Name = "Work";
  auto work = CreateAccountGroup(db(), ng);
  ASSERT_OK(work);
  int64_t work_acc = AddAccount("me@work.example", work->ID);
  int64_t work_inbox = AddFolder(work_acc, "INBOX", "inbox");
  NewAccountGroup ng3;
  ng3.Name = "Other";
  auto other = CreateAccountGroup(db(), ng3);
  ASSERT_OK(other);
  int64_t other_acc = AddAccount("me@other.example", other->ID);

  Insert({.id = "chosen", .account = work_acc, .folder = work_inbox});
  // This one uses the default account and carries the tab in its own column, so it brings group_
  // into the result without any manual choice.
  Insert({.id = "filed", .split_inbox_id = "custom.aa"});
  Insert({.id = "dead",
          .account = other_acc,
          .folder = AddFolder(other_acc, "INBOX", "inbox"),
          .split_inbox_id = "custom.aa",
          .deleted = true});
  Insert({.id = "keep"});
  // "chosen" has no tab in its own column, so this choice alone makes the Work group a user of
  // custom.aa.
  ASSERT_OK(UpdateEmailManualSplitInbox(db(), "chosen", "custom.aa"));
  ASSERT_OK(UpdateEmailManualSplitInbox(db(), "keep", "custom.bb"));

  auto groups = GroupsUsingSplitInbox(db(), "custom.aa");
  ASSERT_OK(groups);
  // A deleted message does not make its group a user of the tab.
  EXPECT_EQ(*groups, (std::vector<int64_t>{group_, work->ID}));

  auto n = DeleteManualSplitInboxChoices(db(), "custom.aa");
  ASSERT_OK(n);
  // The count covers rows of the choice table: "chosen" is the one manual choice of custom.aa,
  // although "filed" and "dead" carry the same tab in their own column.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM email_manual_split_inbox WHERE email_id = 'keep'"), 1);
}

TEST_F(TriageTest, SetAsideTimesAndStack) {
  int64_t trash = AddFolder(account_, "Trash", "trash");
  Insert({.id = "old"});
  Insert({.id = "new"});
  Insert({.id = "binned", .folder = trash});
  Insert({.id = "gone", .deleted = true});
  ASSERT_OK(SetEmailSetAsideAt(db(), "old", true, "2024-01-01T00:00:00Z"));
  ASSERT_OK(SetEmailSetAsideAt(db(), "new", true, "2024-02-01T00:00:00Z"));
  ASSERT_OK(SetEmailSetAsideAt(db(), "binned", true, "2024-03-01T00:00:00Z"));
  ASSERT_OK(SetEmailSetAsideAt(db(), "gone", true, "2024-03-01T00:00:00Z"));
  // The pins of "binned" and "gone" are later than the other two, so they would head this list if
  // messages in trash or deleted ones were let in.
  EXPECT_EQ(IDs(ListSetAsideByGroup(db(), group_)), (std::vector<std::string>{"new", "old"}));

  // Re-pinning with only blanks takes the current time, which tops the stack.
  ASSERT_OK(SetEmailSetAsideAt(db(), "old", true, " \t "));
  Row r = db().QueryRow("SELECT set_aside_at FROM email_set_aside WHERE email_id = 'old'");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(ParseRFC3339(r.Text(0)).has_value()) << r.Text(0);
  auto stack = ListSetAsideByGroup(db(), group_);
  ASSERT_OK(stack);
  // Still two rows, so pinning again moved "old" rather than adding a second pin. The assertion is
  // fatal because the next lines index into the list.
  ASSERT_EQ(stack->size(), 2u);
  EXPECT_EQ((*stack)[0].ID, "old");
  EXPECT_TRUE((*stack)[0].IsSetAside);

  ASSERT_OK(SetEmailSetAside(db(), "old", false));
  ASSERT_OK(SetEmailSetAside(db(), "old", false));  // not pinned: still fine
  EXPECT_EQ(IDs(ListSetAsideByGroup(db(), group_)), (std::vector<std::string>{"new"}));
}

TEST_F(TriageTest, SnoozeWriteRearmsAndDefaults) {
  Insert({.id = "a"});
  // Empty condition and kind are stored as the defaults "always" and "snooze".
  ASSERT_OK(SetEmailSnooze(db(), "a", "2024-05-01T09:00:00Z", "", ""));
  EXPECT_EQ(Snooze("a", "condition"), "always");
  EXPECT_EQ(Snooze("a", "kind"), "snooze");
  ASSERT_OK(MarkSnoozeFired(db(), "a", "2024-05-01T09:00:05Z"));
  ASSERT_OK(MarkSnoozeFired(db(), "a", "2024-05-02T00:00:00Z"));  // keeps its first time
  EXPECT_EQ(Snooze("a", "fired_at"), "2024-05-01T09:00:05Z");
  // A fired row sorts at its wake time.
  EXPECT_EQ(Col("a", "effective_ts"), "2024-05-01T09:00:00Z");

  // Writing over a fired row has to clear fired_at, or the new wake time would never come due.
  // GetEmailSnoozeRow shows the cleared NULL as an empty string.
  ASSERT_OK(SetEmailSnooze(db(), "a", "2024-06-01T09:00:00Z", "if_no_reply", "reminder"));
  auto got = GetEmailSnoozeRow(db(), "a");
  ASSERT_OK(got);
  ASSERT_TRUE(got->found);
  EXPECT_EQ(got->row.FiredAt, "");
  EXPECT_EQ(got->row.Condition, "if_no_reply");
  EXPECT_EQ(got->row.Kind, "reminder");
  EXPECT_EQ(got->row.SnoozeUntil, "2024-06-01T09:00:00Z");

  ASSERT_OK(ClearEmailSnooze(db(), "a"));
  auto none = GetEmailSnoozeRow(db(), "a");
  ASSERT_OK(none);
  // A missing row is a successful lookup with found unset, not an error, so callers have to test
  // both.
  EXPECT_FALSE(none->found);
}

TEST_F(TriageTest, SnoozeThreadSkipsFoldersWithoutTabsAndKeepsReminders) {
  const char* kTypes[] = {"sent", "drafts", "archive", "trash", "spam"};
  for (const char* t : kTypes)
    Insert({.id = std::string("in-") + t, .folder = AddFolder(account_, t, std::string(t)), .thread_id = "t1"});
  Insert({.id = "inbox", .thread_id = "t1"});
  Insert({.id = "reminded", .thread_id = "t1"});
  Insert({.id = "deleted", .thread_id = "t1", .deleted = true});
  Insert({.id = "elsewhere", .thread_id = "t2"});
  // The reminder has already fired before the thread is snoozed, so the call has to re-arm the row
  // and still keep its kind.
  ASSERT_OK(SetEmailSnooze(db(), "reminded", "2024-01-01T00:00:00Z", "", "reminder"));
  ASSERT_OK(MarkSnoozeFired(db(), "reminded", "2024-01-01T00:00:00Z"));

  auto n = SnoozeThreadAt(db(), "t1", group_, "2024-09-01T08:00:00Z", "", "2024-08-01T00:00:00Z");
  ASSERT_OK(n);
  // Thread t1 has eight messages. Five lie in the folder types listed above and one is deleted,
  // which leaves "inbox" and "reminded".
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Count("SELECT count(*) FROM email_snooze"), 2);
  EXPECT_EQ(Snooze("inbox", "kind"), "snooze");
  EXPECT_EQ(Snooze("reminded", "kind"), "reminder");
  EXPECT_EQ(Snooze("reminded", "fired_at"), "<null>");
  EXPECT_EQ(Snooze("reminded", "snooze_until"), "2024-09-01T08:00:00Z");
  EXPECT_EQ(Snooze("reminded", "created_at"), "2024-08-01T00:00:00Z");

  // An empty thread id snoozes nothing, rather than matching the messages that have no thread.
  auto none = SnoozeThreadAt(db(), "", group_, "2024-09-01T08:00:00Z", "", "x");
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
}

// The merge of a snooze from another device against the stored row.
TEST_F(TriageTest, SyncedSnoozeMerge) {
  struct Case {
    const char* name;
    // stored row (empty until: none)
    const char* until;
    const char* created;
    // Empty stands for NULL, a row that has not fired yet.
    const char* fired;
    // incoming record
    const char* in_until;
    const char* in_created;
    const char* in_fired;
    // the row afterwards
    const char* want_created;
    // Compared with what Snooze() returns, so a pending row is written "<null>" here.
    const char* want_fired;
  };
  // A different wake time takes over the record's creation and wake. With the same wake time the
  // earlier creation and the first known wake survive. In the third case both sides wake on
  // 2024-05-01: creation 04-01 beats the incoming 04-03, and the stored wake at 00:00:01 stays
  // although the record has none.
  const Case kCases[] = {
      {"new row takes the record", "", "", "", "2024-05-01T00:00:00Z", "2024-04-01T00:00:00Z", "",
       "2024-04-01T00:00:00Z", "<null>"},
      {"other wake time re-arms a fired row", "2024-05-01T00:00:00Z", "2024-04-01T00:00:00Z", "2024-05-01T00:00:01Z",
       "2024-06-01T00:00:00Z", "2024-04-02T00:00:00Z", "", "2024-04-02T00:00:00Z", "<null>"},
      {"same wake time without a wake keeps the local wake", "2024-05-01T00:00:00Z", "2024-04-01T00:00:00Z",
       "2024-05-01T00:00:01Z", "2024-05-01T00:00:00Z", "2024-04-03T00:00:00Z", "", "2024-04-01T00:00:00Z",
       "2024-05-01T00:00:01Z"},
      {"an incoming wake never replaces a stored one", "2024-05-01T00:00:00Z", "2024-04-01T00:00:00Z",
       "2024-05-01T00:00:01Z", "2024-05-01T00:00:00Z", "2024-04-01T00:00:00Z", "2024-05-01T09:09:09Z",
       "2024-04-01T00:00:00Z", "2024-05-01T00:00:01Z"},
      {"an incoming wake fills a pending row", "2024-05-01T00:00:00Z", "2024-04-01T00:00:00Z", "",
       "2024-05-01T00:00:00Z", "2024-04-01T00:00:00Z", "2024-05-01T09:09:09Z", "2024-04-01T00:00:00Z",
       "2024-05-01T09:09:09Z"},
      {"same wake time: the earlier creation survives", "2024-05-01T00:00:00Z", "2024-04-05T00:00:00Z", "",
       "2024-05-01T00:00:00Z", "2024-04-02T00:00:00Z", "", "2024-04-02T00:00:00Z", "<null>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts without messages. The snooze row of the previous case has to go with its
    // message, or the plain INSERT below would meet a leftover row for the same id.
    Exec("DELETE FROM emails");
    Insert({.id = "a"});
    if (*c.until) {
      Exec(
          "INSERT INTO email_snooze (email_id, snooze_until, condition, created_at, fired_at, kind) "
          "VALUES ('a', ?, 'always', ?, ?, 'snooze')",
          {std::string(c.until), std::string(c.created), *c.fired ? Value(std::string(c.fired)) : Value()});
    }
    ASSERT_OK(ApplySyncedEmailSnooze(db(), "a", c.in_until, "if_no_reply", "", c.in_created, c.in_fired));
    EXPECT_EQ(Snooze("a", "snooze_until"), c.in_until);
    // The condition comes from the record in every case, even where the wake time is equal and the
    // stored row says "always".
    EXPECT_EQ(Snooze("a", "condition"), "if_no_reply");
    EXPECT_EQ(Snooze("a", "kind"), "snooze");
    EXPECT_EQ(Snooze("a", "created_at"), c.want_created);
    EXPECT_EQ(Snooze("a", "fired_at"), c.want_fired);
  }
}

// A synced reminder that has fired moves its message to "imbox" when the tab column is NULL. An
// empty string there counts as a value already set and stays.
TEST_F(TriageTest, SyncedFiredReminderFilesOnlyUntabbedMail) {
  Insert({.id = "untabbed"});
  Insert({.id = "empty", .split_inbox_id = ""});
  Insert({.id = "pending"});
  for (const char* id : {"untabbed", "empty"}) {
    ASSERT_OK(ApplySyncedEmailSnooze(db(), id, "2024-05-01T00:00:00Z", "", "reminder", "", "2024-05-01T00:00:00Z"));
  }
  // Same record but without a fired time: the reminder is still waiting, so the message is not
  // filed.
  ASSERT_OK(ApplySyncedEmailSnooze(db(), "pending", "2024-05-01T00:00:00Z", "", "reminder", "", ""));
  EXPECT_EQ(Col("untabbed", "split_inbox_id"), "imbox");
  EXPECT_EQ(Col("empty", "split_inbox_id"), "");
  EXPECT_EQ(Col("pending", "split_inbox_id"), "<null>");
  // A record for a message this device does not hold fails on the key.
  EXPECT_TRUE(ApplySyncedEmailSnooze(db(), "missing", "2024-05-01T00:00:00Z", "", "", "", ""));
}

TEST_F(TriageTest, ReapAndDueScan) {
  for (const char* id : {"fired-old", "fired-new", "reminder-old", "pending", "due-now", "due-offset", "later"}) {
    Insert({.id = id});
  }
  // Writes rows directly so that wake times keep their exact spelling, including an offset, and a
  // row can be born fired. An empty `fired` becomes NULL.
  auto put = [&](const char* id, const char* until, const char* kind, const char* fired) {
    Exec(
        "INSERT INTO email_snooze (email_id, snooze_until, condition, created_at, fired_at, kind) "
        "VALUES (?, ?, 'always', '2024-01-01T00:00:00Z', ?, ?)",
        {std::string(id), std::string(until), *fired ? Value(std::string(fired)) : Value(), std::string(kind)});
  };
  put("fired-old", "2024-01-01T00:00:00Z", "snooze", "2024-01-01T00:00:00Z");
  put("fired-new", "2024-03-01T00:00:00Z", "snooze", "2024-03-01T00:00:00Z");
  put("reminder-old", "2024-01-01T00:00:00Z", "reminder", "2024-01-01T00:00:00Z");
  put("pending", "2024-01-15T00:00:00Z", "snooze", "");
  put("due-now", "2024-02-01T12:00:00Z", "snooze", "");
  // The same instant as 11:00 UTC written with an offset: due before due-now.
  put("due-offset", "2024-02-01T13:00:00+02:00", "reminder", "");
  // One second past the scan time, while "due-now" equals it: the pair pins the bound as
  // inclusive.
  put("later", "2024-02-01T12:00:01Z", "snooze", "");

  auto due = ListDueSnoozes(db(), "2024-02-01T12:00:00Z");
  ASSERT_OK(due);
  std::vector<std::string> ids;
  for (const DueSnooze& d : *due) ids.push_back(d.EmailID);
  // The order follows the instant, not the text. Compared as text, "13:00:00+02:00" would lie
  // after the scan time of 12:00 and drop out, although it means 11:00 UTC.
  EXPECT_EQ(ids, (std::vector<std::string>{"pending", "due-offset", "due-now"}));
  EXPECT_EQ((*due)[1].Kind, "reminder");
  EXPECT_EQ((*due)[1].GroupID, group_);

  auto reaped = ReapFiredSnoozes(db(), "2024-02-01T00:00:00Z");
  ASSERT_OK(reaped);
  // Just "fired-old" goes. "fired-new" fired after the cutoff, "reminder-old" is kept for its
  // kind, and "pending" has not fired, although its wake time of 15 January is before the cutoff.
  EXPECT_EQ(*reaped, 1);
  EXPECT_EQ(Snooze("fired-old", "kind"), "<none>");
  EXPECT_EQ(Snooze("reminder-old", "kind"), "reminder");
  EXPECT_EQ(Snooze("pending", "kind"), "snooze");
}

TEST_F(TriageTest, InboundReplyIgnoresEveryOwnAddress) {
  ASSERT_OK(AddAccountAlias(db(), account_, "alias@example.org"));
  ASSERT_OK(AddAccountDomainAlias(db(), account_, "@mine.example"));
  struct Case {
    const char* sender;
    const char* timestamp;
    bool reply;
  };
  // The first three senders are the user under another spelling: capitals, an alias and a plus
  // tag. The last three share a foreign sender and vary the time: 02:00 at +02:00 is 00:00 UTC,
  // exactly the `since` value, so it does not count, while one second later does.
  const Case kCases[] = {
      {"ME@Example.com", "2024-03-02T00:00:00Z", false},
      {"alias@example.org", "2024-03-02T00:00:00Z", false},
      {"me+tag@example.com", "2024-03-02T00:00:00Z", false},
      {"friend@elsewhere.example", "2024-03-01T00:00:00Z", false},  // not after since
      {"friend@elsewhere.example", "2024-03-01T02:00:00+02:00", false},
      {"friend@elsewhere.example", "2024-03-01T00:00:01Z", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.sender) + " at " + c.timestamp);
    // With one message in the thread at a time, the answer depends on this case alone.
    Exec("DELETE FROM emails");
    Insert({.id = "x", .thread_id = "t", .sender = c.sender, .timestamp = c.timestamp});
    auto got = ThreadHasInboundReplySince(db(), "t", group_, "2024-03-01T00:00:00Z");
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.reply);
  }
  auto empty = ThreadHasInboundReplySince(db(), "", group_, "2024-03-01T00:00:00Z");
  ASSERT_OK(empty);
  EXPECT_FALSE(*empty);
}

TEST_F(TriageTest, SnoozedViewOneRowPerConversation) {
  int64_t snoozed_folder = AddFolder(account_, "Snoozed", "snoozed");
  int64_t spam = AddFolder(account_, "Spam", "spam");
  // The loop number becomes the day, so conv5 is the newest of the five and should stand for the
  // whole conversation.
  for (int i = 1; i <= 5; ++i) {
    Insert({.id = "conv" + std::to_string(i),
            .thread_id = "c",
            .timestamp = "2024-01-0" + std::to_string(i) + "T00:00:00Z"});
  }
  auto n = SnoozeThreadAt(db(), "c", group_, "2024-07-01T00:00:00Z", "", "2024-01-06T00:00:00Z");
  ASSERT_OK(n);
  ASSERT_EQ(*n, 5);
  // Older than the conversation by its own date but waking in June instead of July, so its first
  // place shows that wake time decides the order.
  Insert({.id = "soon", .timestamp = "2023-01-01T00:00:00Z"});
  ASSERT_OK(SetEmailSnooze(db(), "soon", "2024-06-01T00:00:00Z", "", ""));
  Insert({.id = "woken"});
  ASSERT_OK(SetEmailSnooze(db(), "woken", "2024-06-01T00:00:00Z", "", ""));
  ASSERT_OK(MarkSnoozeFired(db(), "woken", "2024-06-01T00:00:00Z"));
  // These two have no snooze row and appear because of their folder. Without a wake time they come
  // after the snoozed rows, newest first.
  Insert({.id = "folder-old", .folder = snoozed_folder, .timestamp = "2023-05-01T00:00:00Z"});
  Insert({.id = "folder-new", .folder = snoozed_folder, .timestamp = "2023-06-01T00:00:00Z"});
  // Pending like "soon", but its folder keeps it out of the view.
  Insert({.id = "spam", .folder = spam});
  ASSERT_OK(SetEmailSnooze(db(), "spam", "2024-06-01T00:00:00Z", "", ""));

  EXPECT_EQ(IDs(ListSnoozedByGroup(db(), group_)),
            (std::vector<std::string>{"soon", "conv5", "folder-new", "folder-old"}));
}

}  // namespace
}  // namespace kestiva::db
