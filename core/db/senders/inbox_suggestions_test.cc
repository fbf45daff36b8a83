// Muted threads and the suggestion queries over a real message store.
#include "core/db/senders/inbox_suggestions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/db/senders/internal.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Adds a Sent folder to the base fixture's account, so that tests can tell the user's own mail
// from received mail. The helpers write raw SQL for columns the tests set after Insert, such as
// recipient lists and bulk-mail headers.
class InboxSuggestionsTest : public MailStoreTest {
 protected:
  void SetUp() override {
    // AddFolder works on the base fixture's store and account, so the base set-up runs first.
    MailStoreTest::SetUp();
    sent_ = AddFolder(account_, "Sent", "sent");
  }
  // ASSERT_TRUE returns from this helper alone. A failed statement marks the test as failed, but
  // the test body goes on with the lines after the call.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Stores both texts as given, without checking them, so a test can put in a list with odd
  // elements or text that is no JSON at all. Leaving out cc writes an empty list.
  void Recipients(const std::string& id, const std::string& to, const std::string& cc = "[]") {
    Exec("UPDATE emails SET to_addrs = ?, cc_addrs = ? WHERE id = ?", {to, cc, id});
  }
  // Counts back from the store's own clock and uses the whole-second UTC form, so the result can
  // be compared as text with stored times.
  std::string DaysAgo(int days) { return senderstore::UTCText(db().clock().Now() - std::chrono::hours(24) * days); }
  int64_t sent_ = 0;
};

TEST_F(InboxSuggestionsTest, ThreadMutesKeepTheFirstTimeAndTrim) {
  ASSERT_OK(SetThreadMuted(db(), account_, "  t1 ", true));
  // Gives the row a time that no new mute could produce. If the second mute wrote its own time, or
  // if the first had stored the id untrimmed, the count of 1 below would fail.
  Exec("UPDATE thread_mutes SET muted_at = '2000-01-01T00:00:00Z'");
  ASSERT_OK(SetThreadMuted(db(), account_, "t1", true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM thread_mutes WHERE thread_id = 't1' AND muted_at = '2000-01-01T00:00:00Z'"), 1);
  auto muted = IsThreadMuted(db(), account_, " t1");
  ASSERT_OK(muted);
  EXPECT_TRUE(*muted);
  // A batch is matched exactly as given.
  auto batch = MutedThreads(db(), account_, {"t1", " t1", "t2"});
  ASSERT_OK(batch);
  EXPECT_THAT(*batch, ElementsAre("t1"));
  // A mute belongs to an account and a thread id together: the same t1 asked for under another
  // account is not muted.
  int64_t other = AddAccount("other@example.com");
  auto other_batch = MutedThreads(db(), other, {"t1"});
  ASSERT_OK(other_batch);
  EXPECT_TRUE(other_batch->empty());

  // None of these three calls may fail or leave a row: unmuting a thread that was never muted,
  // muting under account 0, and muting an id that is blank after trimming. The one row left is
  // t1's.
  ASSERT_OK(SetThreadMuted(db(), account_, "t2", false));
  ASSERT_OK(SetThreadMuted(db(), 0, "t3", true));
  ASSERT_OK(SetThreadMuted(db(), account_, "   ", true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM thread_mutes"), 1);
  // Unmuting trims as well, so the id with a trailing space finds the row stored as t1.
  ASSERT_OK(SetThreadMuted(db(), account_, "t1 ", false));
  muted = IsThreadMuted(db(), account_, "t1");
  ASSERT_OK(muted);
  EXPECT_FALSE(*muted);
}

TEST_F(InboxSuggestionsTest, SenderEvidenceCountsMessagesOnce) {
  int64_t archive = AddFolder(account_, "Archive", "archive");
  std::string recent = DaysAgo(2), old = DaysAgo(60);
  // One message in two folders, read in one of them; it is the newest
  // with a List-Unsubscribe value.
  Insert({.id = "m1",
          .message_id = "<m1@x>",
          .thread_id = "t1",
          .split_inbox_id = "imbox",
          .sender = "News@Example.com",
          .timestamp = recent});
  Insert({.id = "m1-copy",
          .folder = archive,
          .message_id = "<m1@x>",
          .thread_id = "t1",
          .sender = "news@example.com",
          .timestamp = recent,
          .read = true});
  Exec("UPDATE emails SET list_unsubscribe = '<https://u>' WHERE id = 'm1-copy'");
  // m2 shares thread t1 with m1, which is why two recent messages make one recent thread.
  Insert({.id = "m2", .thread_id = "t1", .sender = "news@example.com", .timestamp = recent});
  Exec("UPDATE emails SET precedence = 'Bulk' WHERE id = 'm2'");
  Insert({.id = "m3", .split_inbox_id = "paper_trail", .sender = "news@example.com", .timestamp = old});
  // m4 is the one live message with no sign of bulk mail: no unsubscribe value, no precedence, and
  // the main inbox tab.
  Insert({.id = "m4", .split_inbox_id = "imbox", .sender = "news@example.com", .timestamp = old});
  Insert({.id = "m5", .sender = "news@example.com", .timestamp = old});
  Exec("UPDATE emails SET list_unsubscribe = '<mailto:u@x>' WHERE id = 'm5'");
  Insert({.id = "gone", .sender = "news@example.com", .timestamp = recent, .deleted = true});

  auto ev = SenderMailEvidenceFor(db(), group_, " NEWS@example.com ", 0);
  ASSERT_OK(ev);
  // Six live rows give five messages, as m1 and m1-copy share a Message-ID. InImbox is m1 and m4.
  // Recent is m1 and m2, and m1 counts as read through its archive copy although the inbox copy is
  // unread.
  EXPECT_EQ(ev->Total, 5);
  EXPECT_EQ(ev->Bulk, 4);  // m1 (a copy's unsubscribe), m2 (precedence), m3 (tab), m5
  EXPECT_EQ(ev->InImbox, 2);
  EXPECT_EQ(ev->Recent, 2);
  EXPECT_EQ(ev->RecentRead, 1);
  EXPECT_EQ(ev->RecentThreads, 1);
  // m5 has an unsubscribe value too but is 60 days old, so m1's copy wins. The id is that of the
  // row holding the value, not of m1.
  EXPECT_EQ(ev->UnsubEmailID, "m1-copy");

  // The limit keeps the newest messages.
  auto two = SenderMailEvidenceFor(db(), group_, "news@example.com", 2);
  ASSERT_OK(two);
  // The limit counts messages, not rows: m1, m1-copy and m2 are three rows but two messages.
  EXPECT_EQ(two->Total, 2);
  EXPECT_EQ(two->Bulk, 2);
  // The newest message's copy that is dated far back, past every other
  // message, still folds into it.
  Insert({.id = "m6", .message_id = "<m6@x>", .sender = "news@example.com", .timestamp = DaysAgo(1)});
  Insert({.id = "m6-copy", .folder = archive, .message_id = "<m6@x>", .sender = "news@example.com",
          .timestamp = DaysAgo(400)});
  // Only the far older copy carries the bulk sign, so Bulk can be 1 below only when a limit of one
  // message still takes in all its copies.
  Exec("UPDATE emails SET precedence = 'LIST' WHERE id = 'm6-copy'");
  auto one = SenderMailEvidenceFor(db(), group_, "news@example.com", 1);
  ASSERT_OK(one);
  EXPECT_EQ(one->Total, 1);
  EXPECT_EQ(one->Bulk, 1);
  auto all = SenderMailEvidenceFor(db(), group_, "news@example.com", 0);
  ASSERT_OK(all);
  // m6 joins the earlier five messages and is bulk through its copy, so m4 stays the only one that
  // is not.
  EXPECT_EQ(all->Total, 6);
  EXPECT_EQ(all->Bulk, 5);
  // Both values lie outside 1 to 50 and fall back to 30. With 35 messages stored, a 51 merely
  // clamped to 50 would give 35. The table is emptied each round because the ids x0 to x34 are
  // used again.
  for (int limit : {0, 51}) {
    ASSERT_OK(db().Exec("DELETE FROM emails"));
    for (int i = 0; i < 35; ++i) Insert({.id = "x" + std::to_string(i), .sender = "many@example.com"});
    auto many = SenderMailEvidenceFor(db(), group_, "many@example.com", limit);
    ASSERT_OK(many);
    EXPECT_EQ(many->Total, 30) << limit;
  }
  // The 35 messages of the last round are still stored, so the empty result comes from group id 0
  // and not from a lack of mail.
  auto empty = SenderMailEvidenceFor(db(), 0, "many@example.com", 10);
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Total, 0);
}

TEST_F(InboxSuggestionsTest, UnansweredSentMail) {
  int64_t other = AddAccount("other@example.com");
  int64_t other_sent = AddFolder(other, "Sent", "sent");
  // Answered by a reply in the inbox.
  Insert({.id = "s1",
          .folder = sent_,
          .thread_id = "t1",
          .sender = "me@example.com",
          .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "r1", .thread_id = "t1", .sender = "ann@example.com", .timestamp = "2024-01-03T00:00:00Z"});
  // The user's own next message ends the earlier one; the last is open.
  Insert({.id = "s2a",
          .folder = sent_,
          .thread_id = "t2",
          .sender = "me@example.com",
          .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "s2b",
          .folder = sent_,
          .thread_id = "t2",
          .sender = "me@example.com",
          .timestamp = "2024-01-04T00:00:00Z"});
  Exec("UPDATE emails SET to_addrs = '[\"bob@example.com\"]' WHERE id = 's2b'");
  // A deleted reply answers nothing; the same thread id in another account
  // is another conversation.
  Insert({.id = "s3",
          .folder = sent_,
          .thread_id = "t3",
          .sender = "me@example.com",
          .timestamp = "2024-01-05T00:00:00Z"});
  Insert({.id = "r3",
          .thread_id = "t3",
          .sender = "carol@example.com",
          .timestamp = "2024-01-06T00:00:00Z",
          .deleted = true});
  Insert({.id = "o3",
          .account = other,
          .folder = other_sent,
          .thread_id = "t3",
          .sender = "other@example.com",
          .timestamp = "2024-01-07T00:00:00Z"});
  // An invitation never waits for an answer; mail without a thread or
  // outside the window is not offered.
  Insert({.id = "s4",
          .folder = sent_,
          .thread_id = "t4",
          .sender = "me@example.com",
          .timestamp = "2024-01-05T00:00:00Z"});
  // s4 matches s3 in folder, sender and time and has no reply, so this calendar row is what keeps
  // it out.
  Exec("INSERT INTO email_calendar_parts (email_id, account_id, state, parsed_at) VALUES ('s4', ?, 'done', 'x')",
       {account_});
  Insert({.id = "s5", .folder = sent_, .sender = "me@example.com", .timestamp = "2024-01-05T00:00:00Z"});
  Insert({.id = "s6",
          .folder = sent_,
          .thread_id = "t6",
          .sender = "me@example.com",
          .timestamp = "2024-02-01T00:00:00Z"});

  // o3 lies exactly on the upper end and is still offered, and limit 0 stands for 60. The order is
  // o3 on the 7th, s3 on the 5th, s2b on the 4th; s2a drops out because s2b follows it.
  auto got = UnansweredSentMail(db(), group_, "2024-01-01T00:00:00Z", "2024-01-07T00:00:00Z", 0);
  ASSERT_OK(got);
  std::vector<std::string> ids;
  for (const auto& u : *got) ids.push_back(u.EmailID);
  EXPECT_THAT(ids, ElementsAre("o3", "s3", "s2b"));
  EXPECT_EQ((*got)[2].ToAddrs, "[\"bob@example.com\"]");
  EXPECT_EQ((*got)[2].CcAddrs, "");
  EXPECT_EQ((*got)[2].AccountID, account_);
  auto one = UnansweredSentMail(db(), group_, "2024-01-01T00:00:00Z", "2024-01-07T00:00:00Z", 1);
  ASSERT_OK(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(InboxSuggestionsTest, BusyInboxThreads) {
  int64_t archive = AddFolder(account_, "Archive", "archive");
  for (int i = 0; i < 3; ++i) {
    Insert({.id = "b" + std::to_string(i),
            .thread_id = "busy",
            .subject = i == 1 ? "Zebra" : "Alpha",
            .sender = i == 2 ? "ANN@example.com" : (i ? "ann@example.com" : "bob@example.com"),
            .timestamp = "2024-01-0" + std::to_string(i + 2) + "T00:00:00Z",
            .read = i == 0});
  }
  // The newest message of the thread lies in the archive; the user wrote
  // in the thread long before the window.
  Insert({.id = "b-new", .folder = archive, .thread_id = "busy", .timestamp = "2024-02-01T00:00:00Z"});
  Insert({.id = "b-mine",
          .folder = sent_,
          .thread_id = "busy",
          .sender = "me@example.com",
          .timestamp = "2023-01-01T00:00:00Z"});
  ASSERT_OK(SetThreadMuted(db(), account_, "busy", true));
  Insert({.id = "q1", .thread_id = "quiet", .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "q2", .thread_id = "quiet", .timestamp = "2024-01-03T00:00:00Z"});
  Insert({.id = "q-old", .thread_id = "quiet", .timestamp = "2023-01-03T00:00:00Z"});

  auto got = BusyInboxThreads(db(), group_, "2024-01-01T00:00:00Z", 2, 0);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  const BusyThread& busy = (*got)[0];
  EXPECT_EQ(busy.ThreadID, "busy");
  EXPECT_EQ(busy.NewestID, "b-new");
  // Zebra is the subject of b1, the middle one of the three inbox messages. It is the greatest of
  // their subjects as text, not the first or the latest.
  EXPECT_EQ(busy.Subject, "Zebra");
  // The counts cover the inbox rows b0, b1 and b2 alone, while NewestID and UserReplied look past
  // the folder, and UserReplied also past the window. b0 is read, which leaves 2 unread; ann and
  // ANN are one sender, bob the other.
  EXPECT_EQ(busy.Messages, 3);
  EXPECT_EQ(busy.Unread, 2);
  EXPECT_EQ(busy.Senders, 2);
  EXPECT_TRUE(busy.UserReplied);
  EXPECT_TRUE(busy.Muted);
  const BusyThread& quiet = (*got)[1];
  // q-old lies before the window, so quiet has 2 messages. That just meets the minimum of 2 and
  // misses the 3 asked for below.
  EXPECT_EQ(quiet.Messages, 2);
  EXPECT_FALSE(quiet.UserReplied);
  EXPECT_FALSE(quiet.Muted);
  auto three = BusyInboxThreads(db(), group_, "2024-01-01T00:00:00Z", 3, 0);
  ASSERT_OK(three);
  ASSERT_EQ(three->size(), 1u);
}

TEST_F(InboxSuggestionsTest, ListAddressCandidates) {
  NewAccountGroup ng;
  ng.Name = "Work";
  auto work = CreateAccountGroup(db(), ng);
  ASSERT_OK(work);
  AddAccount("me@work.example", work->ID);
  int64_t spam = AddFolder(account_, "Spam", "spam");
  const char* senders[] = {"a@x.com", "b@x.com", "c@x.com"};
  for (int i = 0; i < 3; ++i) {
    std::string id = "l" + std::to_string(i);
    Insert(
        {.id = id, .split_inbox_id = i == 2 ? "feed" : "", .sender = senders[i], .timestamp = "2024-01-05T00:00:00Z"});
    // The list address in To (and once also in Cc); the user's addresses
    // of both groups; the sender itself.
    Recipients(id, "[\" List@Lists.example \", \"me@example.com\", \"" + std::string(senders[i]) + "\"]",
               i == 0 ? "[\"list@lists.example\", \"ME@WORK.example\", 7]" : "not json");
  }
  Insert({.id = "old", .sender = "d@x.com", .timestamp = "2023-01-01T00:00:00Z"});
  Recipients("old", "[\"list@lists.example\"]");
  Insert({.id = "junk", .folder = spam, .sender = "e@x.com", .timestamp = "2024-01-05T00:00:00Z"});
  Recipients("junk", "[\"list@lists.example\"]");
  // The list also writes: any folder, time or deletion counts.
  Insert({.id = "from-list",
          .folder = spam,
          .sender = "LIST@lists.example",
          .timestamp = "2020-01-01T00:00:00Z",
          .deleted = true});
  // A pair writing to each other is below the sender threshold.
  Insert({.id = "p1", .sender = "a@x.com", .timestamp = "2024-01-05T00:00:00Z"});
  Recipients("p1", "[\"pal@x.com\", \"@x.com\", \"pal@\"]");
  Insert({.id = "p2", .sender = "a@x.com", .timestamp = "2024-01-06T00:00:00Z"});
  Recipients("p2", "[\"pal@x.com\"]");

  auto got = ListAddressCandidates(db(), group_, "2024-01-01T00:00:00Z", 2, 2, 0);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  const ListAddress& l = (*got)[0];
  EXPECT_EQ(l.Address, "list@lists.example");
  EXPECT_EQ(l.AccountID, account_);
  // Messages counts each place the address stands in: l0 has it in To and in Cc, l1 and l2 in To,
  // which makes 4. InMainInbox counts the same way without l2, which is in feed: 2 for l0 and 1
  // for l1.
  EXPECT_EQ(l.Messages, 4);
  EXPECT_EQ(l.Senders, 3);
  EXPECT_EQ(l.InMainInbox, 3);
  EXPECT_EQ(l.AsSender, 1);
  auto pal = ListAddressCandidates(db(), group_, "2024-01-01T00:00:00Z", 2, 1, 0);
  ASSERT_OK(pal);
  std::vector<std::string> addrs;
  for (const auto& a : *pal) addrs.push_back(a.Address);
  EXPECT_THAT(addrs, ElementsAre("list@lists.example", "pal@x.com"));
}

TEST_F(InboxSuggestionsTest, TabReadStatsWindowAndFolders) {
  int64_t drafts = AddFolder(account_, "Drafts", "drafts");
  Insert({.id = "f1", .split_inbox_id = "feed", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "f2", .split_inbox_id = "feed", .timestamp = "2024-01-05T00:00:00Z", .read = true});
  Insert({.id = "f-to", .split_inbox_id = "feed", .timestamp = "2024-01-10T00:00:00Z"});
  Insert({.id = "i1", .split_inbox_id = "imbox", .timestamp = "2024-01-05T00:00:00Z"});
  Insert({.id = "none", .timestamp = "2024-01-05T00:00:00Z"});
  Insert({.id = "d1", .folder = drafts, .split_inbox_id = "feed", .timestamp = "2024-01-05T00:00:00Z"});
  Insert({.id = "s1", .folder = sent_, .split_inbox_id = "feed", .timestamp = "2024-01-05T00:00:00Z"});
  // f1 lies on the start of the window and counts; f-to lies on its end and does not. d1 and s1
  // are in the drafts and sent folders and the message none has no tab, so feed has f1 unread and
  // f2 read, and imbox has i1.
  auto got = TabReadStats(db(), group_, "2024-01-01T00:00:00Z", "2024-01-10T00:00:00Z");
  ASSERT_OK(got);
  std::map<std::string, std::pair<int64_t, int64_t>> by_tab;
  for (const auto& s : *got) by_tab[s.TabID] = {s.Settled, s.SettledUnread};
  // The size is checked before the lookups, since operator[] adds an entry for a tab that is
  // missing.
  EXPECT_EQ(by_tab.size(), 2u);
  EXPECT_EQ(by_tab["feed"], std::make_pair(int64_t{2}, int64_t{1}));
  EXPECT_EQ(by_tab["imbox"], std::make_pair(int64_t{1}, int64_t{1}));
}

TEST_F(InboxSuggestionsTest, GroupLookups) {
  NewAccountGroup ng;
  ng.Name = "Empty";
  auto empty = CreateAccountGroup(db(), ng);
  ASSERT_OK(empty);
  auto none = FirstAccountInGroup(db(), empty->ID);
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  AddAccount("second@example.com");
  auto first = FirstAccountInGroup(db(), group_);
  ASSERT_OK(first);
  EXPECT_EQ(*first, account_);

  Insert({.id = "n1", .sender = "Ann@Example.com", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "n2", .sender = "ann@example.com", .timestamp = "2024-01-03T00:00:00Z", .deleted = true});
  Insert({.id = "n3", .sender = "ann@example.com", .timestamp = "2024-01-05T00:00:00Z"});
  Exec("UPDATE emails SET sender_name = 'Ann Old' WHERE id = 'n1'");
  Exec("UPDATE emails SET sender_name = 'Ann Deleted', to_addrs = '[\"me@example.com\"]' WHERE id = 'n2'");
  // n3 is newer but was given no name, so the name comes from n2. That n2 is deleted does not
  // matter for names.
  EXPECT_EQ(SenderDisplayName(db(), group_, " ANN@example.com"), "Ann Deleted");
  EXPECT_EQ(SenderDisplayName(db(), group_, "nobody@example.com"), "");

  // A deleted message still has a context, as n2 shows, and an unknown id is a success without a
  // value.
  auto ctx = EmailSuggestionContextFor(db(), "n2");
  ASSERT_OK(ctx);
  ASSERT_TRUE(ctx->has_value());
  EXPECT_EQ((*ctx)->AccountID, account_);
  EXPECT_EQ((*ctx)->GroupID, group_);
  EXPECT_EQ((*ctx)->SenderEmail, "ann@example.com");
  EXPECT_EQ((*ctx)->ToAddrs, "[\"me@example.com\"]");
  EXPECT_EQ((*ctx)->CcAddrs, "");
  auto missing = EmailSuggestionContextFor(db(), "nope");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());

  Exec(
      "INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at) VALUES "
      "(?, 'VIP@Example.com', 'vip', 'user', '2024-01-01T00:00:00Z'), (?, 'x@example.com', 'allow', 'user', '')",
      {account_, account_});
  auto vips = VIPsInGroup(db(), group_);
  ASSERT_OK(vips);
  ASSERT_EQ(vips->size(), 1u);
  // The stored address has capitals and comes back lower-cased; the row with the decision allow is
  // left out.
  EXPECT_EQ((*vips)[0].SenderEmail, "vip@example.com");
  EXPECT_EQ((*vips)[0].DecidedAt, "2024-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kestiva::db
