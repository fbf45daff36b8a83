// The history delta and the push watch against the loopback fake.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/mailprovider/gmailapi/fake_fixture_test.h"

namespace kestiva::mailprovider::gmailapi {
namespace {

using GmailDeltaTest = GmailFakeTest;

// Changed and Deleted are compared as sets, because their order is not what these tests check. The
// argument is a copy, so the caller's list keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(GmailDeltaTest, CursorsThatAreNoCursorsSendNothing) {
  // Zero, empty, trailing letters, a sign, and a number too large for 64 bits: each is refused
  // before a request goes out, which the call count below confirms.
  for (const char* c : {"0", "", "12a", "-5", "99999999999999999999999"}) {
    SCOPED_TRACE(c);
    auto d = p->MailboxChangesSince(ctx, c);
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), ErrNotSupported));
  }
  EXPECT_EQ(server->Calls("users.history.list"), 0);
}

TEST_F(GmailDeltaTest, FoldsChangesAndDeletesOverTheWindow) {
  std::string old = server->AddMessage(Mail("old", "old@x"), {"INBOX"});
  // This message exists before the cursor and is deleted after it, so the window holds its
  // deletion but not its arrival.
  std::string gone_before = server->AddMessage(Mail("g", "g@x"), {"INBOX"});
  auto cursor = p->MailboxCursor(ctx);
  ASSERT_OK(cursor);
  EXPECT_EQ(*cursor, std::to_string(server->HistoryID()));

  std::string added = server->AddMessage(Mail("new", "new@x"), {"INBOX"});
  std::string flash = server->AddMessage(Mail("flash", "flash@x"), {"INBOX"});
  // A change of labels alone is enough to report a message as changed.
  server->ModifyLabels(old, {"STARRED"}, {"UNREAD"});
  server->DeleteMessage(flash);
  server->DeleteMessage(gone_before);

  auto d = p->MailboxChangesSince(ctx, *cursor);
  ASSERT_OK(d);
  EXPECT_EQ(Sorted(d->Changed), Sorted({Enc(added), Enc(old)}));
  EXPECT_EQ(Sorted(d->Deleted), Sorted({Enc(flash), Enc(gone_before)}));  // added and deleted: deleted only
  EXPECT_EQ(d->NextCursor, std::to_string(server->HistoryID()));
  EXPECT_FALSE(d->Partial);
  EXPECT_EQ(server->LastParam("users.history.list", "startHistoryId"), *cursor);
  // The unbounded call asks for pages of 500 records.
  EXPECT_EQ(server->LastParam("users.history.list", "maxResults"), "500");

  // Nothing new: the cursor holds, or moves to the mailbox's id.
  server->SetHistoryID(server->HistoryID() + 7);
  auto quiet = p->MailboxChangesSince(ctx, d->NextCursor);
  ASSERT_OK(quiet);
  EXPECT_TRUE(quiet->Changed.empty() && quiet->Deleted.empty());
  // The mailbox id went up by 7 without any record. Taking it over keeps the cursor from falling
  // behind in a mailbox where nothing is reported.
  EXPECT_EQ(quiet->NextCursor, std::to_string(server->HistoryID()));
}

TEST_F(GmailDeltaTest, ABoundCutsTheWalkAndTheRestFollows) {
  auto cursor = p->MailboxCursor(ctx);
  ASSERT_OK(cursor);
  std::vector<std::string> ids;
  // Each message adds one history record, so the five ids stand for five consecutive steps after
  // the cursor.
  for (int i = 0; i < 5; ++i) ids.push_back(Enc(server->AddMessage(Mail("m", "m" + std::to_string(i) + "@x"), {})));

  auto first = p->MailboxChangesSinceBounded(ctx, *cursor, 3);
  ASSERT_OK(first);
  EXPECT_TRUE(first->Partial);
  EXPECT_EQ(Sorted(first->Changed), Sorted({ids[0], ids[1], ids[2]}));
  // The cursor stops at the third record rather than at the mailbox's current id. The next call
  // starts there and picks up messages 3 and 4; a cursor at the current id would skip them.
  EXPECT_EQ(first->NextCursor, std::to_string(std::stoull(*cursor) + 3));

  auto rest = p->MailboxChangesSinceBounded(ctx, first->NextCursor, 3);
  ASSERT_OK(rest);
  // Two records are fewer than the bound of 3, so the walk reached the end by itself.
  EXPECT_FALSE(rest->Partial);
  EXPECT_EQ(Sorted(rest->Changed), Sorted({ids[3], ids[4]}));

  // Bound 3 reached exactly by the last record of the last page: still
  // partial, the cursor on that record.
  auto exact = p->MailboxChangesSinceBounded(ctx, first->NextCursor, 2);
  ASSERT_OK(exact);
  // Two records remain and the bound is 2. Partial therefore says that the bound was reached, not
  // that more records exist, and a caller that goes on may find an empty delta.
  EXPECT_TRUE(exact->Partial);
  EXPECT_EQ(exact->NextCursor, std::to_string(server->HistoryID()));
}

TEST_F(GmailDeltaTest, UnboundedWalkReadsEveryPage) {
  std::string m = server->AddMessage(Mail("m", "m@x"), {"INBOX"});
  auto cursor = p->MailboxCursor(ctx);
  ASSERT_OK(cursor);
  // Even rounds add STARRED and odd rounds remove it, so each of the 600 calls really changes the
  // message and leaves a record.
  for (int i = 0; i < 600; ++i)
    server->ModifyLabels(m, i % 2 ? std::vector<std::string>{} : std::vector<std::string>{"STARRED"},
                         i % 2 ? std::vector<std::string>{"STARRED"} : std::vector<std::string>{});
  // Counting starts afresh here, so the total below belongs to the walk alone.
  server->ResetCalls();
  auto d = p->MailboxChangesSinceBounded(ctx, *cursor, -1);
  ASSERT_OK(d);
  // 600 records about one message fold into a single id.
  EXPECT_EQ(d->Changed, std::vector<std::string>{Enc(m)});
  EXPECT_FALSE(d->Partial);
  EXPECT_EQ(d->NextCursor, std::to_string(server->HistoryID()));
  // 600 records at 500 to a page: one full page and one of 100.
  EXPECT_EQ(server->Calls("users.history.list"), 2);
}

TEST_F(GmailDeltaTest, ExpiredCursorAndOtherFailures) {
  server->AddMessage(Mail("m", "m@x"), {"INBOX"});
  // History up to the current id is gone, so the well-formed cursor "5" lies before what the
  // server still keeps. The caller must be able to tell this from other failures, hence the error
  // kind.
  server->ExpireHistory(server->HistoryID());
  auto d = p->MailboxChangesSince(ctx, "5");
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrCursorExpired)) << d.error().Message();

  server->FailNext("users.history.list", {400, "invalidArgument", "Invalid startHistoryId"});
  d = p->MailboxChangesSince(ctx, std::to_string(server->HistoryID()));
  ASSERT_FALSE(d);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the text open. A 400 about the cursor is passed on as an ordinary history.list error.
  EXPECT_EQ(d.error().Message().rfind("gmailapi: history.list: googleapi: Error 400", 0), 0u) << d.error().Message();

  server->FailNext("users.getProfile", {400, "failed", "no"});
  auto c = p->MailboxCursor(ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("gmailapi: MailboxCursor for me@example.com: ", 0), 0u) << c.error().Message();
  // A history id of 0 has to fail here, since MailboxChangesSince refuses "0" as a cursor.
  server->SetHistoryID(0);
  c = p->MailboxCursor(ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "gmailapi: MailboxCursor: empty historyId for me@example.com");
}

TEST_F(GmailDeltaTest, WatchAndStop) {
  auto w = p->StartWatch(ctx, "projects/p/topics/gmail");
  ASSERT_OK(w);
  EXPECT_EQ(w->HistoryID, server->HistoryID());
  EXPECT_GT(w->Expiration, std::chrono::system_clock::now());
  EXPECT_EQ(server->WatchTopic(), "projects/p/topics/gmail");
  EXPECT_TRUE(server->Watching());
  // The body is compared whole: the watch is limited to INBOX and carries no other field.
  EXPECT_EQ(server->LastBody("users.watch"),
            R"({"labelFilterAction":"include","labelIds":["INBOX"],"topicName":"projects/p/topics/gmail"})");
  ASSERT_OK(p->StopWatch(ctx));
  EXPECT_FALSE(server->Watching());

  server->FailNext("users.watch", {403, "forbidden", "Error sending test message to Cloud PubSub"});
  auto bad = p->StartWatch(ctx, "projects/p/topics/other");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("gmailapi: users.watch (me@example.com): ", 0), 0u);
  server->FailNext("users.stop", {400, "failed", "no"});
  // StopWatch returns an Error directly, not a Result, so its message is read without a check for
  // a value.
  EXPECT_EQ(p->StopWatch(ctx).Message().rfind("gmailapi: users.stop (me@example.com): ", 0), 0u);
}

}  // namespace
}  // namespace kestiva::mailprovider::gmailapi
