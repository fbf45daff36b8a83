// The mailbox delta against the fake's per-folder feeds: baselines,
// bounded chunks, moves and deletions, expired and unreadable cursors, and
// links that name another host.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/json.h"
#include "core/mailprovider/graph/test_support_test.h"

namespace kestiva::mailprovider::graph {
namespace {

using Message = testing::FakeGraphServer::Message;
using Scripted = testing::FakeGraphServer::Scripted;

class DeltaTest : public GraphFixture {
 protected:
  void SetUp() override {
    GraphFixture::SetUp();
    p = Make(std::make_shared<ScriptedTokens>());
  }
  std::string Add(const char* folder) {
    Message m;
    m.folder = folder;
    return fake->AddMessage(m);
  }
  // Tests name messages by the fake's id, while the provider reports the encoded form. The result
  // is dereferenced unchecked, so this is for ids that encode.
  std::string PID(const std::string& id) { return *encodeMessageID(id); }
  static bool Has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  }
  std::unique_ptr<Provider> p;
};

TEST_F(DeltaTest, BaselineThenMovesDeletesAndReadChanges) {
  // These exist before the baseline, so a later report of one of them stems from a change and not
  // from its arrival.
  std::string a = Add("inbox"), b = Add("inbox"), c = Add("inbox"), d = Add("inbox");
  std::string user = fake->AddFolder("inbox", "Receipts");
  auto cursor = p->MailboxCursor(Ctx());
  ASSERT_OK(cursor);
  auto doc = ParseJSON(*cursor);
  ASSERT_OK(doc);
  EXPECT_EQ((*doc)["v"], 1);
  // The count covers the well-known folders alone; Receipts exists but gets no entry. Folders
  // without messages still have one, because their feeds return a link too.
  EXPECT_EQ((*doc)["folders"].size(), 6u);

  auto quiet = p->MailboxChangesSince(Ctx(), *cursor);
  ASSERT_OK(quiet);
  // The four messages are already in place, yet nothing is reported: the baseline's links start
  // after them.
  EXPECT_TRUE(quiet->Changed.empty());
  EXPECT_TRUE(quiet->Deleted.empty());

  fake->MoveMessageNow(a, "archive");  // between tracked folders
  fake->MoveMessageNow(b, user);       // into an untracked folder
  fake->DeleteMessageNow(c);
  fake->SetReadNow(d, true);
  std::string e = Add("inbox");
  auto delta = p->MailboxChangesSince(Ctx(), quiet->NextCursor);
  ASSERT_OK(delta);
  // The INBOX feed reports this message as removed and the Archive feed as changed. It must come
  // out once, as changed.
  EXPECT_EQ(std::count(delta->Changed.begin(), delta->Changed.end(), PID(a)), 1);
  // Only a removal is seen for this one, since the feed of Receipts is not walked. The lookup
  // finds the message still there and turns the removal into a change.
  EXPECT_TRUE(Has(delta->Changed, PID(b)));  // still exists: fetched again
  EXPECT_TRUE(Has(delta->Changed, PID(d)));
  EXPECT_TRUE(Has(delta->Changed, PID(e)));
  // The exact comparison also shows that neither moved message was taken for a deletion.
  EXPECT_EQ(delta->Deleted, std::vector<std::string>{PID(c)});
  EXPECT_FALSE(delta->Partial);

  // The returned cursor moves on.
  auto again = p->MailboxChangesSince(Ctx(), delta->NextCursor);
  ASSERT_OK(again);
  EXPECT_TRUE(again->Changed.empty());
  EXPECT_TRUE(again->Deleted.empty());
}

TEST_F(DeltaTest, BoundedCallsStopAfterWholePagesAndResume) {
  auto cursor = p->MailboxCursor(Ctx());
  ASSERT_OK(cursor);
  std::vector<std::string> ids;
  // The cursor was taken first, so all 1000 messages here and the one in the inbox are pending
  // changes, 1001 in total.
  for (int i = 0; i < 1000; ++i) ids.push_back(Add("archive"));
  Add("inbox");
  auto first = p->MailboxChangesSinceBounded(Ctx(), *cursor, 500);
  ASSERT_OK(first);
  // The count after each page is 200, 400 and 600, and 600 is the first to reach the limit of 500.
  EXPECT_EQ(first->Changed.size(), 600u);  // three pages of 200
  EXPECT_TRUE(first->Partial);
  auto doc = ParseJSON(first->NextCursor);
  ASSERT_OK(doc);
  // The stored link is the next link of the page that was read last, so the second call continues
  // inside the Archive feed instead of starting over.
  EXPECT_NE((*doc)["folders"]["Archive"].get<std::string>().find("skiptoken"), std::string::npos);
  EXPECT_EQ((*doc)["folders"]["INBOX"], ParseJSON(*cursor).value()["folders"]["INBOX"]);  // not walked

  auto second = p->MailboxChangesSinceBounded(Ctx(), first->NextCursor, 500);
  ASSERT_OK(second);
  // 1001 less 600 leaves 401: two more Archive pages with 400 messages, then the INBOX message
  // within the remaining budget of 100.
  EXPECT_EQ(second->Changed.size(), 401u);  // the rest of Archive, then INBOX
  EXPECT_FALSE(second->Partial);
  for (const auto& r : fake->Requests()) {
    if (r.target.find("/delta") != std::string::npos) {
      EXPECT_NE(std::find(r.prefer.begin(), r.prefer.end(), "odata.maxpagesize=200"), r.prefer.end());
    }
  }
}

TEST_F(DeltaTest, CursorsThatCannotBeUsed) {
  // A blank cursor gets a different error from an unreadable one: it says no delta was possible,
  // not that a position was lost.
  EXPECT_TRUE(Is(p->MailboxChangesSince(Ctx(), "  ").error(), ErrNotSupported));
  EXPECT_TRUE(Is(p->MailboxChangesSince(Ctx(), "not json").error(), ErrCursorExpired));
  EXPECT_TRUE(Is(p->MailboxChangesSince(Ctx(), R"({"folders": {"INBOX": 5}})").error(), ErrCursorExpired));

  // "{}" walks every tracked folder from scratch; an entry of a folder that
  // is not tracked is carried forward.
  std::string a = Add("inbox");
  auto fresh = p->MailboxChangesSince(Ctx(), R"({"folders": {"Old Folder": "https://elsewhere/x"}})");
  ASSERT_OK(fresh);
  // INBOX has no entry in this cursor, so its feed starts from the beginning and a message that
  // was there all along is reported as changed.
  EXPECT_EQ(fresh->Changed, std::vector<std::string>{PID(a)});
  // The link of the unknown folder is passed on as text and is not requested; a request to it
  // would have failed the call.
  EXPECT_EQ(ParseJSON(fresh->NextCursor).value()["folders"]["Old Folder"], "https://elsewhere/x");

  fake->ExpireDeltaTokens();
  auto expired = p->MailboxChangesSinceBounded(Ctx(), fresh->NextCursor, 10);
  // The message is compared in full, so the expiry comes back bare, without the folder name that a
  // baseline adds.
  EXPECT_EQ(expired.error().Message(), ErrCursorExpired.Message());

  // During a baseline the expired feed is named.
  fake->FailNext("GET", "/me/mailFolders/archive/messages/delta",
                 Scripted{410, {}, R"({"error": {"code": "SyncStateNotFound", "message": "gone"}})", false});
  auto base = p->MailboxCursor(Ctx());
  ASSERT_FALSE(base);
  EXPECT_TRUE(base.error().Message().starts_with("graph: MailboxCursor folder \"Archive\" for "))
      << base.error().Message();
  // Wrapping adds the folder to the text, but Is still finds the cause, so a caller can test for
  // expiry the same way in both operations.
  EXPECT_TRUE(Is(base.error(), ErrCursorExpired));
}

TEST_F(DeltaTest, AMailboxWithoutWellKnownFoldersHasNoBaseline) {
  for (const char* wk : {"inbox", "sentitems", "deleteditems", "junkemail", "drafts", "archive"})
    fake->RemoveFolder(wk);
  auto cursor = p->MailboxCursor(Ctx());
  // With none of these folders left there is no link to collect, and the baseline fails instead of
  // returning an empty cursor.
  ASSERT_FALSE(cursor);
  EXPECT_TRUE(cursor.error().Message().starts_with("graph: MailboxCursor: no delta folders for "))
      << cursor.error().Message();
}

TEST_F(DeltaTest, ARemovedIdThatCannotBeClassifiedFailsTheCallAndKeepsTheCursor) {
  std::string a = Add("inbox");
  auto cursor = p->MailboxCursor(Ctx());
  ASSERT_OK(cursor);
  fake->DeleteMessageNow(a);
  // The removed message is the only candidate, so its lookup is sub-request "0". A 403 neither
  // confirms the message nor reports it gone, which leaves it unclassified.
  fake->FailNextSub("0", Scripted{403, {}, "", false});
  auto got = p->MailboxChangesSince(Ctx(), *cursor);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "graph: delta: could not classify removed message " + PID(a));
  // The scripted failure is used up, and the same cursor still covers the removal, so the retry
  // reports the deletion.
  auto retry = p->MailboxChangesSince(Ctx(), *cursor);
  ASSERT_OK(retry);
  EXPECT_EQ(retry->Deleted, std::vector<std::string>{PID(a)});
}

TEST_F(DeltaTest, LinksNamingAnotherHostGetNoTokenAndStayOutOfErrors) {
  auto cursor = p->MailboxCursor(Ctx());
  ASSERT_OK(cursor);
  // 300 messages do not fit in one page of 200, so the walk has to follow a next link, which is
  // where the foreign host will appear.
  for (int i = 0; i < 300; ++i) Add("inbox");
  // The port is kept, colon included, so a request to the other host name still reaches the fake
  // and its headers can be inspected.
  std::string port = fake->Origin().substr(fake->Origin().rfind(':'));
  fake->SetLinkOrigin("http://localhost" + port);
  auto got = p->MailboxChangesSince(Ctx(), *cursor);
  ASSERT_FALSE(got);
  // The link's token is part of the request URL, so an error text that quoted the URL would expose
  // it.
  EXPECT_EQ(got.error().Message().find("skiptoken"), std::string::npos) << got.error().Message();
  bool foreign_seen = false;
  for (const auto& r : fake->Requests()) {
    if (r.target.find("skiptoken") == std::string::npos) continue;
    foreign_seen = true;
    EXPECT_EQ(r.authorization, "");
  }
  // Without this the loop above would pass even if no request had followed the foreign link.
  EXPECT_TRUE(foreign_seen);
}

}  // namespace
}  // namespace kestiva::mailprovider::graph
