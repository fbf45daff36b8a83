// Read state, flags, bulk marks, moves and deletion against the fake.
#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/mailprovider/graph/test_support_test.h"

namespace kestiva::mailprovider::graph {
namespace {

using Message = testing::FakeGraphServer::Message;
using Scripted = testing::FakeGraphServer::Scripted;

// Gives each test a fresh provider on the fake server. Add returns the id the fake uses, and PID
// turns it into the encoded form the provider's methods expect, so a test passes PID(a) to the
// provider and plain a to the fake.
class MutationsTest : public GraphFixture {
 protected:
  void SetUp() override {
    GraphFixture::SetUp();
    p = Make(std::make_shared<ScriptedTokens>());
  }
  std::string Add(const char* folder = "inbox") {
    Message m;
    m.folder = folder;
    return fake->AddMessage(m);
  }
  // The result is dereferenced without a check, so this is only for ids that encodeMessageID
  // accepts.
  std::string PID(const std::string& id) { return *encodeMessageID(id); }
  std::unique_ptr<Provider> p;
};

TEST_F(MutationsTest, ReadAndFlagChangesAndGoneMessages) {
  std::string a = Add();
  ASSERT_OK(p->MarkRead(Ctx(), "INBOX", PID(a), true));
  ASSERT_OK(p->MarkFlagged(Ctx(), "INBOX", PID(a), true));
  EXPECT_TRUE(fake->GetMessage(a)->is_read);
  EXPECT_TRUE(fake->GetMessage(a)->flagged);
  ASSERT_OK(p->MarkFlagged(Ctx(), "INBOX", PID(a), false));
  EXPECT_FALSE(fake->GetMessage(a)->flagged);
  // Both sides are parsed before comparing, so key order and spacing in the request do not matter.
  EXPECT_EQ(ParseJSON(fake->Requests().back().body).value(),
            ParseJSON(R"({"flag":{"flagStatus":"notFlagged"}})").value());

  fake->DeleteMessageNow(a);
  EXPECT_TRUE(Is(p->MarkRead(Ctx(), "INBOX", PID(a), false), ErrNotFoundAtPointer));
  EXPECT_TRUE(Is(p->MarkFlagged(Ctx(), "INBOX", PID(a), false), ErrNotFoundAtPointer));
  // An empty id is refused while decoding and yields its own message, not the not-found sentinel.
  EXPECT_EQ(p->MarkRead(Ctx(), "INBOX", "", true).Message(), "graph: empty provider message id");
}

TEST_F(MutationsTest, BulkReadGoesOutInBatchesAndToleratesGoneMessages) {
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(PID(Add()));
  fake->DeleteMessageNow(*decodeMessageID(ids[2]));
  // Connecting first and then clearing the records keeps requests made for the connection out of
  // the counts below.
  ASSERT_OK(p->Connect(Ctx()));
  fake->ResetRecords();
  ASSERT_OK(p->MarkReadBulk(Ctx(), "INBOX", {}, true));
  // Neither id can be decoded, so no sub-request remains and nothing may be sent, just as for the
  // empty list above.
  ASSERT_OK(p->MarkReadBulk(Ctx(), "INBOX", {" ", ""}, true));
  EXPECT_EQ(fake->Requests().size(), 0u);
  ASSERT_OK(p->MarkReadBulk(Ctx(), "INBOX", ids, true));
  size_t subs = 0;
  for (const auto& b : fake->Batches()) subs += b.size();
  // The deleted message is still asked for, hence 7 and not 6. Summing over the batches leaves
  // open how many sub-requests one batch carries.
  EXPECT_EQ(subs, 7u);
  EXPECT_TRUE(fake->GetMessage(*decodeMessageID(ids[6]))->is_read);

  // Sub-request "1" is ids[1], because sub-requests are numbered by position in the list. The
  // error must survive although ids[2] answers 404, which is tolerated.
  fake->FailNextSub("1", Scripted{403, {}, R"({"error": {"code": "ErrorAccessDenied", "message": "no"}})", false});
  Error err = p->MarkReadBulk(Ctx(), "INBOX", ids, false);
  EXPECT_EQ(err.Message(), "graph: bulk mark read: graph: HTTP 403 ErrorAccessDenied: no");
}

TEST_F(MutationsTest, MovesCreateTheTargetAndRecoverFromStaleOrGoneState) {
  std::string a = Add();
  // Neither folder exists at first, so the move has to create "Projects" and then "2024" beneath
  // it.
  auto moved = p->MoveMessage(Ctx(), "INBOX", PID(a), "Projects/2024");
  ASSERT_OK(moved);
  EXPECT_EQ(*moved, PID(a));
  auto target = fake->FindFolders("2024");
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(fake->GetMessage(a)->folder_id, target[0]);
  EXPECT_EQ(fake->DisplayName(fake->ParentOf(target[0])), "Projects");

  // The cached id goes stale: the folder was re-created under a new id.
  fake->RemoveFolder(target[0]);
  std::string projects = fake->FindFolders("Projects")[0];
  std::string fresh = fake->AddFolder(projects, "2024");
  // The provider still remembers the removed folder's id. Its first attempt gets a 404, the
  // message turns out to exist, and the second attempt goes to the newly resolved id.
  auto again = p->MoveMessage(Ctx(), "Projects/2024", PID(a), "Projects/2024");
  ASSERT_OK(again);
  EXPECT_EQ(fake->GetMessage(a)->folder_id, fresh);

  // Both attempts answer 404 while the message exists.
  fake->FailNext("POST", "/me/messages/" + PathEscape(a) + "/move", Scripted{404, {}, "", false});
  fake->FailNext("POST", "/me/messages/" + PathEscape(a) + "/move", Scripted{404, {}, "", false});
  auto gone_target = p->MoveMessage(Ctx(), "INBOX", PID(a), "Archive");
  ASSERT_FALSE(gone_target);
  EXPECT_NE(gone_target.error().Message().find("does not exist (NONEXISTENT)"), std::string::npos);

  fake->DeleteMessageNow(a);
  auto gone = p->MoveMessage(Ctx(), "INBOX", PID(a), "Archive");
  ASSERT_OK(gone);
  EXPECT_EQ(*gone, "");

  std::string b = Add();
  // A success status alone is not enough: without an id in the answer the caller could not address
  // the moved message.
  fake->FailNext("POST", "/me/messages/" + PathEscape(b) + "/move", Scripted{200, {}, R"({"subject": "x"})", false});
  EXPECT_EQ(p->MoveMessage(Ctx(), "INBOX", PID(b), "Archive").error().Message(),
            "graph: move \"INBOX\"→\"Archive\": response carried no id");
}

TEST_F(MutationsTest, DeleteFallsBackWhenPermanentDeletionIsRefused) {
  std::string a = Add(), b = Add();
  ASSERT_OK(p->DeleteMessage(Ctx(), "INBOX", PID(a)));
  EXPECT_FALSE(fake->GetMessage(a));
  // permanentDelete now answers not found, which counts as success.
  ASSERT_OK(p->DeleteMessage(Ctx(), "INBOX", PID(a)));  // gone already

  fake->FailNext("POST", "/me/messages/" + PathEscape(b) + "/permanentDelete", Scripted{405, {}, "", false});
  ASSERT_OK(p->DeleteMessage(Ctx(), "INBOX", PID(b)));
  EXPECT_FALSE(fake->GetMessage(b));
  // Only the refused deletion of b may have used DELETE. A higher count would mean that the
  // deletions of a had fallen back as well.
  EXPECT_EQ(fake->Count("DELETE", "/me/messages/"), 1u);

  std::string c = Add();
  // A 403 is a real refusal and not a missing action, so no DELETE may follow and the message must
  // still be there.
  fake->FailNext("POST", "/me/messages/" + PathEscape(c) + "/permanentDelete", Scripted{403, {}, "", false});
  EXPECT_TRUE(p->DeleteMessage(Ctx(), "INBOX", PID(c)));
  EXPECT_TRUE(fake->GetMessage(c));
}

}  // namespace
}  // namespace kestiva::mailprovider::graph
