/*
 * Runs the badge counts, the calendar mark-read action, notes, thread titles and the per-sender
 * threading switch against the fixture's database. CountsTest swaps the service's callbacks for
 * recorders, so side effects are read from its vectors. NotesTest reads them from the fixture's
 * outbox and emitter instead. Most tests store rows first, call the service, then compare both the
 * answer and what was recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/services/email/fixture_test.h"

namespace kestiva::services::email {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// GoogleTest makes a new fixture object for each test, so the three recording vectors start empty.
class CountsTest : public EmailServiceTest {
 protected:
  void SetUp() override {
    // An override replaces the base version, so the base set-up runs only through this call.
    EmailServiceTest::SetUp();
    svc_.MarkViewsDirtyForAccount = [this](int64_t id) { dirty_.push_back(id); };
    // 0 marks a request to dirty all views. It is no account's id, so a check that expects account
    // ids fails if the service falls back to marking everything.
    svc_.MarkAllViewsDirty = [this] { dirty_.push_back(0); };
    svc_.EnqueueFlagOp = [this](const std::string& id, const std::string& flag, bool value) -> Error {
      queued_.push_back(id + " " + flag + "=" + (value ? "true" : "false"));
      // The call is recorded before it fails, so c3 shows up in queued_ even though its append is
      // refused.
      return id == "c3" ? Error::New("queue full") : Error();
    };
    svc_.DismissNotifications = [this](const std::vector<std::string>& ids) {
      dismissed_.insert(dismissed_.end(), ids.begin(), ids.end());
    };
  }
  std::vector<int64_t> dirty_;
  std::vector<std::string> queued_;
  std::vector<std::string> dismissed_;
};

TEST_F(CountsTest, DrawerCountsFollowTheirOwnRules) {
  Put({.id = "done1", .read = true});
  Done("done1");
  Put({.id = "snz", .tab = std::nullopt});
  Snooze("snz", "2030-01-01T00:00:00Z");
  Put({.id = "snz_trash", .folder = F("trash")});
  Snooze("snz_trash", "2030-01-01T00:00:00Z");  // counted, though the snoozed list leaves it out
  Put({.id = "fired"});
  Snooze("fired", "2024-01-01T00:00:00Z", "snooze", "2024-01-02T00:00:00Z");
  Put({.id = "blk", .folder = F("blocked")});
  Put({.id = "blk_gone", .folder = F("blocked"), .deleted = true});
  // Calendar: an unread done invitation counts for the tab badge only.
  Put({.id = "cal_open", .tab = "calendar"});
  Put({.id = "cal_done", .tab = "calendar"});
  Done("cal_done");
  Put({.id = "cal_trash", .folder = F("trash"), .tab = "calendar"});
  Put({.id = "cal_read", .tab = "calendar", .read = true});
  // Would raise both calendar counts if either query lost its group scope.
  Put({.id = "other_group", .account = account3_, .folder = inbox3_, .tab = "calendar"});
  // Two drafts belong to the first group and d3 to the second, so the drawer shows 2.
  Exec(nullptr, "INSERT INTO drafts (id, account_id, group_id) VALUES ('d1', ?, ?), ('d2', ?, ?), ('d3', ?, ?)",
       {account_, group_, account_, group_, account3_, group2_});
  Exec(nullptr,
       "INSERT INTO clips (id, group_id, account_id, source_email_id, source_subject, source_sender, text) "
       "VALUES ('k1', ?, ?, '', '', '', 'x')",
       {group_, account_});

  // Done is done1 and cal_done, read or not. Snoozed is snz and snz_trash, without fired. Blocked
  // leaves out blk_gone, which is deleted.
  AppFolderCounts folders = svc_.AppFolderCounts(group_);
  EXPECT_EQ(folders.Done, 2);
  EXPECT_EQ(folders.Snoozed, 2);
  EXPECT_EQ(folders.Blocked, 1);
  SideDrawerCounts drawer = svc_.SideDrawerCounts(group_);
  EXPECT_EQ(drawer.Drafts, 2);
  EXPECT_EQ(drawer.Clips, 1);
  EXPECT_EQ(drawer.Done, 2);
  EXPECT_EQ(drawer.Snoozed, 2);
  EXPECT_EQ(drawer.Blocked, 1);
  EXPECT_EQ(drawer.Calendar, 2);  // cal_open and cal_trash: any folder, not done
  auto tab_badge = svc_.CalendarUnreadCount(group_);
  ASSERT_OK(tab_badge);
  EXPECT_EQ(*tab_badge, 2);  // cal_open and cal_done: done counts, trash does not

  // A group id of 0 names no group.
  SideDrawerCounts none = svc_.SideDrawerCounts(0);
  // Counts are not negative, so a sum of 0 means that each of the six is 0.
  EXPECT_EQ(none.Drafts + none.Clips + none.Done + none.Snoozed + none.Blocked + none.Calendar, 0);
  auto zero = svc_.CalendarUnreadCount(0);
  ASSERT_OK(zero);
  EXPECT_EQ(*zero, 0);

  // A failing part costs only itself.
  Exec(nullptr, "DROP TABLE drafts", {});
  // Only the drafts query needs the dropped table. CountOrWarn turns its error into 0, and the
  // other parts, each with a query of its own, keep their earlier values.
  SideDrawerCounts partial = svc_.SideDrawerCounts(group_);
  EXPECT_EQ(partial.Drafts, 0);
  EXPECT_EQ(partial.Clips, 1);
  EXPECT_EQ(partial.Done, 2);
  EXPECT_EQ(partial.Calendar, 2);
}

TEST_F(CountsTest, TabStatsScope) {
  // t1 holds an unread and a read message and counts once, as an unread thread. t2 is read
  // throughout, so the feed tab is present but has nothing unread.
  Put({.id = "a", .thread_id = "t1"});
  Put({.id = "b", .thread_id = "t1", .read = true});
  Put({.id = "c", .thread_id = "t2", .tab = "feed", .read = true});
  Put({.id = "o", .account = account2_, .folder = inbox2_, .thread_id = "t3"});
  Put({.id = "x", .account = account3_, .folder = inbox3_, .thread_id = "t4"});

  // The group covers account_ and account2_, so the two imbox threads are t1 and t3.
  auto group = svc_.TabStats(group_, std::nullopt, {});
  ASSERT_OK(group);
  ASSERT_EQ(group->count("imbox"), 1u);
  EXPECT_EQ(group->at("imbox").Threads, 2);
  EXPECT_EQ(group->at("imbox").UnreadThreads, 2);
  EXPECT_FALSE(group->at("feed").HasUnread);

  // The account wins over the group.
  auto one = svc_.TabStats(group2_, account2_, {});
  ASSERT_OK(one);
  EXPECT_EQ(one->at("imbox").Threads, 1);
  EXPECT_EQ(one->count("feed"), 0u);

  auto excluded = svc_.TabStats(group_, std::nullopt, {account_});
  ASSERT_OK(excluded);
  EXPECT_EQ(excluded->at("imbox").Threads, 1);
  // Excluding the whole group must give nothing. The service returns before it asks the store,
  // because there an empty account list means every account, as the unscoped call below shows.
  auto all_excluded = svc_.TabStats(group_, std::nullopt, {account_, account2_});
  ASSERT_OK(all_excluded);
  EXPECT_THAT(*all_excluded, IsEmpty());

  auto everyone = svc_.TabStats(std::nullopt, std::nullopt, {account_});  // no scope: exclusions ignored
  ASSERT_OK(everyone);
  // t1, t3 and t4, one from each account: account_ is counted although it is in the excluded list.
  EXPECT_EQ(everyone->at("imbox").Threads, 3);

  auto unread = svc_.UnreadCountsByAccount();
  ASSERT_OK(unread);
  // Counts messages that are unread: a, o and x. b and c are read and add nothing to account_.
  EXPECT_THAT(*unread, UnorderedElementsAre(Pair(account_, 1), Pair(account2_, 1), Pair(account3_, 1)));
}

TEST_F(CountsTest, MarkCalendarReadQueuesSeenAndMarksTheGroupsViews) {
  // With no message changed the service returns before it reaches a callback, so no view is marked
  // dirty for nothing.
  EXPECT_OK(svc_.MarkCalendarRead(group_));  // nothing unread
  EXPECT_THAT(queued_, IsEmpty());
  EXPECT_THAT(dirty_, IsEmpty());

  Put({.id = "c1", .tab = "calendar"});
  Put({.id = "c3", .tab = "calendar"});
  Put({.id = "c_spam", .folder = F("spam"), .tab = "calendar"});
  Put({.id = "c_other", .account = account3_, .folder = inbox3_, .tab = "calendar"});
  // Unread calendar mail exists by now, so the empty queue shows that group 0 is a successful
  // no-op and does not stand for all groups.
  EXPECT_OK(svc_.MarkCalendarRead(0));
  EXPECT_THAT(queued_, IsEmpty());

  ASSERT_OK(svc_.MarkCalendarRead(group_));  // a failed queue append is only reported
  EXPECT_THAT(queued_, UnorderedElementsAre("c1 seen=true", "c3 seen=true"));
  EXPECT_THAT(dismissed_, UnorderedElementsAre("c1", "c3"));
  // Both accounts of the group are marked, though the mail changed in account_ alone: the service
  // dirties the group's whole account list.
  EXPECT_THAT(dirty_, UnorderedElementsAre(account_, account2_));
  EXPECT_EQ(Count("SELECT count(*) FROM emails WHERE is_read = 0"), 2);  // spam and the other group
}

class NotesTest : public EmailServiceTest {};

TEST_F(NotesTest, NotesAreStoredAsTypedAndPublishedWhenTheyCan) {
  Put({.id = "m1", .message_id = "<m1@x>"});
  Put({.id = "bare"});
  // Writing with an empty id is an error, while reading with one, further down, gives an empty
  // note.
  EXPECT_EQ(svc_.SetEmailNote("", "x").Message(), "set note: empty email id");

  ASSERT_OK(svc_.SetEmailNote("m1", " x "));
  auto got = svc_.GetEmailNote("m1");
  ASSERT_OK(got);
  EXPECT_EQ(*got, " x ");
  // Clearing is published too: the second outbox record is a deletion with an empty payload.
  ASSERT_OK(svc_.SetEmailNote("m1", "   "));  // blank: the note goes
  got = svc_.GetEmailNote("m1");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "");
  ASSERT_OK(svc_.SetEmailNote("bare", "kept here only"));
  auto empty_id = svc_.GetEmailNote("");
  ASSERT_OK(empty_id);
  EXPECT_EQ(*empty_id, "");

  auto records = outbox_->Records();
  ASSERT_EQ(records.size(), 2u);  // the message without a Message-ID stays local
  EXPECT_EQ(records[0].ns, "email_notes");
  // The key joins the account's address and the Message-ID, not the local id "m1". That is why
  // "bare", which has no Message-ID, produces no record.
  EXPECT_EQ(records[0].key, "me@example.com|<m1@x>");
  EXPECT_EQ(records[0].payload, R"({"note":" x "})");
  EXPECT_FALSE(records[0].deleted);
  EXPECT_TRUE(records[1].deleted);
  EXPECT_EQ(records[1].payload, "");

  outbox_->Clear();
  // Cleared first, so an empty outbox afterwards proves that nothing was published while it was
  // off.
  outbox_->SetEnabled(false);
  ASSERT_OK(svc_.SetEmailNote("m1", "quiet"));
  EXPECT_THAT(outbox_->Records(), IsEmpty());

  auto notes = svc_.ListEmailNotesByGroup(group_);
  ASSERT_OK(notes);
  // "quiet" on m1 and the note on "bare": both are stored, whether or not they could be published.
  EXPECT_EQ(notes->size(), 2u);
}

TEST_F(NotesTest, ThreadTitles) {
  Put({.id = "m1", .thread_id = "t1"});
  EXPECT_EQ(svc_.SetThreadTitle("", "x").Message(), "set thread title: empty thread id");
  ASSERT_OK(svc_.SetThreadTitle("t1", "Trip"));
  auto titles = svc_.ListThreadTitlesByGroup(group_);
  ASSERT_OK(titles);
  ASSERT_EQ(titles->size(), 1u);
  EXPECT_EQ((*titles)[0].Title, "Trip");
  // A blank title removes the stored one, and reading it back gives an empty string rather than an
  // error.
  ASSERT_OK(svc_.SetThreadTitle("t1", "  "));
  auto title = svc_.GetThreadTitle("t1");
  ASSERT_OK(title);
  EXPECT_EQ(*title, "");
  EXPECT_THAT(outbox_->Records(), IsEmpty());  // titles stay on this device
}

TEST_F(NotesTest, TheSenderSwitchSplitsAndReMerges) {
  // Two notifications that subject threading put together (the second
  // reads as a reply, though it answers nothing).
  Put({.id = "n1",
       .message_id = "<n1@x>",
       .thread_id = "<n1@x>",
       .sender = "alerts@svc.example",
       .subject = "Build failed",
       .ts = "2024-01-01T00:00:00Z"});
  Put({.id = "n2",
       .message_id = "<n2@x>",
       .thread_id = "<n1@x>",
       .sender = "alerts@svc.example",
       .subject = "Re: Build failed",
       .ts = "2024-01-02T00:00:00Z"});

  // The address is trimmed before the check, so spaces alone count as empty.
  EXPECT_EQ(svc_.DisableSenderThreading(account_, "  ").Message(), "DisableSenderThreading: empty sender_email");
  EXPECT_EQ(svc_.EnableSenderThreading(account_, "").Message(), "EnableSenderThreading: empty sender_email");

  // Trimmed and lower-cased before it is stored, as the query below on the plain lower-case
  // address shows.
  ASSERT_OK(svc_.DisableSenderThreading(account_, "  Alerts@SVC.example "));
  // After the split the second message forms a thread of its own, named by its Message-ID.
  EXPECT_EQ(Col("n2", "thread_id"), "<n2@x>");
  EXPECT_EQ(Count("SELECT count(*) FROM sender_preferences WHERE sender_email = 'alerts@svc.example' "
                  "AND decision = 'feed' AND source = 'auto_threading' AND disable_subject_threading = 1"),
            1);
  auto off = svc_.IsSenderThreadingDisabled(account_, "ALERTS@svc.example");
  ASSERT_OK(off);
  EXPECT_TRUE(*off);
  // A sender without a stored preference is threaded as usual and is not an error.
  auto unknown = svc_.IsSenderThreadingDisabled(account_, "nobody@x.example");
  ASSERT_OK(unknown);
  EXPECT_FALSE(*unknown);

  ASSERT_OK(svc_.EnableSenderThreading(account_, "alerts@svc.example"));
  auto on = svc_.IsSenderThreadingDisabled(account_, "alerts@svc.example");
  ASSERT_OK(on);
  EXPECT_FALSE(*on);
  // Compares the two messages with each other, so it does not matter which thread id the merge
  // settles on.
  EXPECT_EQ(Col("n2", "thread_id"), Col("n1", "thread_id"));
  // One refresh for each switch that succeeded; the two refused calls and the reads sent none.
  EXPECT_EQ(emitter_->Named("emails:new").size(), 2u);
  EXPECT_EQ(emitter_->Named("emails:new")[0].payload, (Json{{"refresh", true}}));
}

}  // namespace
}  // namespace kestiva::services::email
