// Label changes, moves and deletes against the loopback fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/mailprovider/gmailapi/fake_fixture_test.h"

namespace kestiva::mailprovider::gmailapi {
namespace {

using GmailMutationsTest = GmailFakeTest;

// Checks that changes made through the provider leave the right labels on the fake's messages and
// cost the expected number of requests. Each test seeds a message, calls the provider with the
// encoded id, then reads the labels, call counts or last request body back from the server. Counts
// add up until ResetCalls, so some assertions cover several calls at once. Injected failures and
// deleted messages check how errors reach the caller.
TEST_F(GmailMutationsTest, ReadAndStarredIgnoreTheFolder) {
  std::string hex = server->AddMessage(Mail("s", "s@x"), {"SENT", "UNREAD"});
  ASSERT_OK(p->MarkRead(ctx, "[Gmail]/Sent Mail", Enc(hex), true));
  EXPECT_EQ(server->LabelsOf(hex), std::vector<std::string>{"SENT"});
  EXPECT_EQ(server->LastBody("users.messages.modify"), R"({"addLabelIds":[],"removeLabelIds":["UNREAD"]})");
  // The message does not carry INBOX, yet the change goes through: the folder argument plays no
  // part in it.
  ASSERT_OK(p->MarkFlagged(ctx, "INBOX", Enc(hex), true));
  ASSERT_OK(p->MarkRead(ctx, "INBOX", Enc(hex), false));
  EXPECT_EQ(server->LabelsOf(hex), (std::vector<std::string>{"SENT", "STARRED", "UNREAD"}));
  ASSERT_OK(p->MarkFlagged(ctx, "INBOX", Enc(hex), false));
  EXPECT_EQ(server->LabelsOf(hex), (std::vector<std::string>{"SENT", "UNREAD"}));

  server->DeleteMessage(hex);
  Error err = p->MarkRead(ctx, "INBOX", Enc(hex), true);
  EXPECT_TRUE(Is(err, ErrNotFoundAtPointer)) << err.Message();
  // The id has its prefix but no digits, so decoding fails before any modify request.
  EXPECT_EQ(p->MarkRead(ctx, "INBOX", "1:", true).Message().rfind("gmailapi: \"1:\" has no decimal message id", 0), 0u);
}

TEST_F(GmailMutationsTest, MovesAreLabelChanges) {
  std::string projects = server->AddUserLabel("Projects");
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::string from, to;
    // Moving to Drafts expects no labels: DRAFT is dropped from the additions while INBOX is still
    // removed. Moving from Sent to All Mail drops SENT from the removals and has nothing to add,
    // hence no request.
    std::vector<std::string> want;
    bool request;
  } cases[] = {
      {"sent to all mail: nothing to change", {"SENT"}, "[Gmail]/Sent Mail", "[Gmail]/All Mail", {"SENT"}, false},
      {"inbox to trash", {"INBOX"}, "INBOX", "[Gmail]/Trash", {"TRASH"}, true},
      {"archive", {"INBOX", "UNREAD"}, "INBOX", "[Gmail]/All Mail", {"UNREAD"}, true},
      {"trash to inbox", {"TRASH"}, "[Gmail]/Trash", "INBOX", {"INBOX"}, true},
      {"user label to spam", {projects}, "Projects", "[Gmail]/Spam", {"SPAM"}, true},
      {"unknown source removes nothing", {"INBOX"}, "Nowhere", "Projects", {"INBOX", projects}, true},
      {"to drafts: unmodifiable", {"INBOX"}, "INBOX", "[Gmail]/Drafts", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hex = server->AddMessage(Mail("m", "m@x"), c.labels);
    // Each case seeds its own message and clears the counts, so the modify count below belongs to
    // a single move.
    server->ResetCalls();
    auto got = p->MoveMessage(ctx, c.from, Enc(hex), c.to);
    ASSERT_OK(got);
    EXPECT_EQ(*got, Enc(hex));
    EXPECT_EQ(server->LabelsOf(hex), c.want);
    EXPECT_EQ(server->Calls("users.messages.modify"), c.request ? 1 : 0);
  }

  // A target that matches no label is created first.
  std::string hex = server->AddMessage(Mail("m", "m@x"), {"INBOX"});
  server->ResetCalls();
  ASSERT_OK(p->MoveMessage(ctx, "INBOX", Enc(hex), "Receipts/2024"));
  EXPECT_EQ(server->Calls("users.labels.create"), 1);
  // The server picks the new label's id, so the test finds it by name before comparing.
  std::string created;
  for (const auto& l : server->Labels()) {
    if (l.name == "Receipts/2024") created = l.id;
  }
  EXPECT_EQ(server->LabelsOf(hex), std::vector<std::string>{created});
}

TEST_F(GmailMutationsTest, AddLabel) {
  std::string hex = server->AddMessage(Mail("m", "m@x"), {"INBOX"});
  server->ResetCalls();
  Error err = p->AddLabel(ctx, Enc(hex), "[Gmail]/All Mail");
  // All Mail is a known folder without a label id, so AddLabel neither creates it nor sends a
  // change.
  EXPECT_EQ(err.Message(), "gmailapi: add label: label \"[Gmail]/All Mail\" does not exist");
  EXPECT_EQ(server->Calls("users.messages.modify"), 0);

  // No such label exists yet, so it is created and then applied, which leaves two labels on the
  // message.
  ASSERT_OK(p->AddLabel(ctx, Enc(hex), "Follow up"));
  ASSERT_EQ(server->LabelsOf(hex).size(), 2u);
  EXPECT_EQ(server->LabelsOf(hex)[0], "INBOX");
  ASSERT_OK(p->AddLabel(ctx, Enc(hex), "[Gmail]/Sent Mail"));  // dropped, no request
  // Counts since the reset: only "Follow up" led to a modify. All Mail failed earlier, and the
  // label for Sent Mail was filtered out.
  EXPECT_EQ(server->Calls("users.messages.modify"), 1);
  ASSERT_OK(p->AddLabel(ctx, Enc(hex), "[Gmail]/Starred"));
  EXPECT_EQ(server->LabelsOf(hex).back(), "STARRED");
}

TEST_F(GmailMutationsTest, BulkReadInBatchesOfAThousand) {
  std::vector<std::string> ids;
  std::vector<std::string> hex;
  for (int i = 0; i < 2500; ++i) {
    // Ids the fake does not hold are ignored by batchModify, as by Gmail.
    ids.push_back("1:" + std::to_string(1000 + i));
  }
  hex.push_back(server->AddMessage(Mail("m", "m@x"), {"INBOX", "UNREAD"}));
  ids.push_back(Enc(hex[0]));
  ids.push_back("garbage");
  ASSERT_OK(p->MarkReadBulk(ctx, "INBOX", ids, true));
  // 2500 made-up ids and one real one decode while "garbage" is skipped, so 2501 ids make batches
  // of 1000, 1000 and 501. The real id is last and travels in the third.
  EXPECT_EQ(server->Calls("users.messages.batchModify"), 3);
  auto last = nlohmann::json::parse(server->LastBody("users.messages.batchModify"));
  EXPECT_EQ(last["ids"].size(), 501u);
  EXPECT_EQ(last["removeLabelIds"], nlohmann::json::array({"UNREAD"}));
  // The batch body leaves out an empty label list, whereas the single modify body above sends it
  // as [].
  EXPECT_FALSE(last.contains("addLabelIds"));
  EXPECT_EQ(server->LabelsOf(hex[0]), std::vector<std::string>{"INBOX"});

  server->ResetCalls();
  // Neither id decodes, so nothing is left to send; like the empty list below, that is a success
  // without a request.
  ASSERT_OK(p->MarkReadBulk(ctx, "INBOX", {"x", "y:z"}, false));
  ASSERT_OK(p->MarkReadBulk(ctx, "INBOX", {}, false));
  EXPECT_EQ(server->Calls("users.messages.batchModify"), 0);

  server->FailNext("users.messages.batchModify", {404, "notFound", "Requested entity was not found."});
  EXPECT_TRUE(Is(p->MarkReadBulk(ctx, "INBOX", {Enc(hex[0])}, false), ErrNotFoundAtPointer));
}

TEST_F(GmailMutationsTest, DeleteRemovesDraftsAndTrashesEverythingElse) {
  std::string draft = server->AddDraft(Mail("draft", "d@x"));
  std::string draft_msg;
  // AddDraft returns the draft's id, not its message's. The test has added no other message yet,
  // so the loop ends on the one inside the draft.
  for (const auto& id : server->MessageIDs()) draft_msg = id;
  std::string plain = server->AddMessage(Mail("m", "m@x"), {"INBOX"});

  ASSERT_OK(p->DeleteMessage(ctx, "[Gmail]/Drafts", Enc(draft_msg)));
  EXPECT_FALSE(server->HasMessage(draft_msg));
  EXPECT_EQ(server->Calls("users.drafts.delete"), 1);

  ASSERT_OK(p->DeleteMessage(ctx, "[Gmail]/Drafts", Enc(plain)));  // no draft holds it
  // Trashing adds TRASH and keeps INBOX, unlike a move from INBOX to the trash, which also removes
  // INBOX.
  EXPECT_EQ(server->LabelsOf(plain), (std::vector<std::string>{"INBOX", "TRASH"}));

  std::string other = server->AddMessage(Mail("o", "o@x"), {"INBOX"});
  ASSERT_OK(p->DeleteMessage(ctx, "[Gmail]/All Mail", Enc(other)));
  EXPECT_EQ(server->LabelsOf(other), (std::vector<std::string>{"INBOX", "TRASH"}));
  // One call for plain and one for other; the real draft went through drafts.delete alone.
  EXPECT_EQ(server->Calls("users.messages.trash"), 2);

  server->DeleteMessage(other);
  EXPECT_TRUE(Is(p->DeleteMessage(ctx, "INBOX", Enc(other)), ErrNotFoundAtPointer));
  // When the drafts cannot be listed, the delete stops with that error and does not fall back to
  // trashing the message.
  server->FailNext("users.drafts.list", {400, "failed", "no"});
  EXPECT_EQ(p->DeleteMessage(ctx, "[Gmail]/Drafts", Enc(plain)).Message().rfind("gmailapi: list drafts: ", 0), 0u);
  (void)draft;
}

}  // namespace
}  // namespace kestiva::mailprovider::gmailapi
