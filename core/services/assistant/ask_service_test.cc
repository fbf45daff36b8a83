#include "core/services/assistant/ask_service.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/checklist/checklist.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/assistant/wire.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::assistant {
namespace {

class EmailAskServiceTest : public db::MailStoreTest {};

TEST_F(EmailAskServiceTest, TopicListsAreTheUsersAndReachThePageWithTheirKeys) {
  EmailAskService svc;
  svc.DB = db_;
  auto id = svc.CreateTopicList(group_, "Taxes", "returns and receipts");
  ASSERT_OK(id);
  auto again = svc.CreateTopicList(group_, "Taxes", "");
  ASSERT_OK(again);
  EXPECT_EQ(*again, *id);
  auto lists = svc.ListTopicLists(group_);
  ASSERT_OK(lists);
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ(DumpJSON(ToJSON((*lists)[0])),
            "{\"id\":" + std::to_string(*id) + ",\"groupId\":" + std::to_string(group_) +
                ",\"name\":\"Taxes\",\"description\":\"returns and receipts\",\"source\":\"user\",\"isActive\":true}");
}

class HighlightDecisionsTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    svc_.DB = db_;
    svc_.Metasync = outbox_;
    svc_.NudgeLearning = [this](int64_t g) { nudged_.push_back(g); };
    Insert({.id = "m1", .sender = "ann@example.com"});
    db::HighlightItem pick;
    pick.ThreadKey = "t1";
    pick.EmailID = "m1";
    pick.Sender = "Ann Example";
    ASSERT_OK(db::UpsertHighlights(db(), group_, {pick}));
    id_ = Count("SELECT id FROM highlight_items WHERE thread_key = 't1'");
  }
  std::string State() {
    db::Row r = db().QueryRow("SELECT state FROM highlight_items WHERE id = ?", {id_});
    return r.ok() ? r.Text(0) : "none";
  }
  // The outbox as "ns key-suffix [deleted]" lines (the key's account part dropped).
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    for (const auto& r : outbox_->Records()) {
      std::string suffix = r.key.substr(r.key.rfind('|') + 1);
      out.push_back(r.ns + " " + suffix + (r.deleted ? " deleted" : ""));
    }
    return out;
  }

  EmailAskService svc_;
  std::shared_ptr<outbox::RecordingOutbox> outbox_ = std::make_shared<outbox::RecordingOutbox>();
  std::vector<int64_t> nudged_;
  int64_t id_ = 0;
};

TEST_F(HighlightDecisionsTest, OnlyTheThreeStatesChangeARowAndEachChangeTravelsOnce) {
  for (const char* ignored : {"", "closed", "Done", " done"}) {
    ASSERT_OK(svc_.ResolveHighlight(group_, id_, ignored));
    EXPECT_EQ(State(), "open") << ignored;
  }
  EXPECT_TRUE(Records().empty());
  ASSERT_OK(svc_.ResolveHighlight(group_, id_, "done"));
  ASSERT_OK(svc_.ResolveHighlight(group_, id_, "done"));
  EXPECT_EQ(State(), "done");
  EXPECT_EQ(Records(), (std::vector<std::string>{"highlight_state done"}));
  ASSERT_OK(svc_.ResolveHighlight(group_, id_, "open"));
  EXPECT_EQ(State(), "open");
  EXPECT_EQ(Records(), (std::vector<std::string>{"highlight_state done", "highlight_state done deleted"}));
  auto payload = ParseOrderedJSON(outbox_->Records()[0].payload);
  ASSERT_OK(payload);
  EXPECT_TRUE((*payload)["decided_at"].is_string());
  // Another group's id is not this group's row: nothing changes, nothing travels.
  ASSERT_OK(svc_.ResolveHighlight(group_ + 1, id_, "dismissed"));
  EXPECT_EQ(State(), "open");
  EXPECT_EQ(Records().size(), 2u);
}

// Signals name the sender by the message's address, not the display name
// the panel shows; a blank action stores nothing but still nudges.
TEST_F(HighlightDecisionsTest, SignalsStoreTheSendersAddress) {
  struct Case {
    const char* sender;
    const char* email_id;
    const char* action;
    const char* stored;  // nullptr: no row
  };
  const Case kCases[] = {
      {"Ann Example", "m1", "done", "ann@example.com"},
      {"Bob@Example.com", "", "dismiss", "bob@example.com"},
      {"Carol", "unknown-id", "open", "carol"},
      {"Ann Example", "m1", "  ", nullptr},
  };
  for (const Case& c : kCases) {
    ASSERT_OK(db().Exec("DELETE FROM agent_signals"));
    ASSERT_OK(svc_.RecordSignal(group_, c.sender, c.email_id, c.action));
    db::Row r = db().QueryRow("SELECT sender FROM agent_signals WHERE group_id = ?", {group_});
    if (c.stored) {
      ASSERT_TRUE(r.ok()) << c.sender;
      EXPECT_EQ(r.Text(0), c.stored);
    } else {
      EXPECT_FALSE(r.ok()) << c.sender;
    }
  }
  ASSERT_OK(svc_.RecordFeedback(group_, "Ann Example", "m1", "reply", "drafted"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_signals WHERE sender = 'ann@example.com' AND detail = 'drafted'"), 1);
  EXPECT_EQ(nudged_.size(), 5u);
}

// The panel's task list: only the three states change an item, reopening a
// scheduled to-do clears its schedule, and each change travels once.
TEST_F(HighlightDecisionsTest, ChecklistStatesAndTheTaskList) {
  db::ChecklistItem it;
  it.UID = "u1";
  it.Text = "Pay the invoice";
  it.WeekOf = "2024-03-04";
  auto added = db::AddManualChecklistTask(db(), group_, it);
  ASSERT_OK(added);
  ASSERT_TRUE(*added);
  int64_t id = (**added).ID;
  ASSERT_OK(db().Exec("UPDATE checklist_items SET amount = '$40' WHERE id = ?", {id}));  // as extraction stores it
  auto state = [&] { return db::GetChecklistItem(db(), group_, id).value()->State; };
  for (const char* ignored : {"scheduled", "", "later"}) {
    ASSERT_OK(svc_.SetChecklistState(group_, id, ignored));
    EXPECT_EQ(state(), "open") << ignored;
  }
  EXPECT_TRUE(outbox_->Records().empty());
  ASSERT_OK(svc_.SetChecklistState(group_, 9999, "done"));
  EXPECT_TRUE(outbox_->Records().empty());

  auto tasks = svc_.ListChecklist(group_);
  ASSERT_OK(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(DumpJSON(ToJSON((*tasks)[0])), "{\"id\":" + std::to_string(id) +
                                               ",\"listId\":0,\"emailId\":\"\",\"sender\":\"\",\"subject\":\"\","
                                               "\"text\":\"Pay the invoice\",\"amount\":\"$40\"}");

  ASSERT_OK(db::SetChecklistSchedule(db(), group_, id, "acct", "primary", "ev1", "google", "2024-03-05T09:00:00Z"));
  ASSERT_EQ(state(), "scheduled");
  ASSERT_OK(svc_.SetChecklistState(group_, id, "open"));
  auto reopened = db::GetChecklistItem(db(), group_, id);
  ASSERT_OK(reopened);
  EXPECT_EQ((**reopened).State, "open");
  EXPECT_EQ((**reopened).SchedEvent, "");
  ASSERT_OK(svc_.SetChecklistState(group_, id, "done"));
  EXPECT_EQ(state(), "done");
  ASSERT_EQ(outbox_->Records().size(), 2u);
  EXPECT_EQ(outbox_->Records()[1].ns, "checklist_task");
  tasks = svc_.ListChecklist(group_);
  ASSERT_OK(tasks);
  EXPECT_TRUE(tasks->empty());
}

TEST(EmailAskServiceWithoutDatabase, TopicListMethodsDoNothing) {
  EmailAskService svc;
  auto id = svc.CreateTopicList(1, "Taxes", "");
  ASSERT_OK(id);
  EXPECT_EQ(*id, 0);
  auto lists = svc.ListTopicLists(1);
  ASSERT_OK(lists);
  EXPECT_TRUE(lists->empty());
  EXPECT_OK(svc.RenameTopicList(1, 2, "", ""));
  EXPECT_OK(svc.SetTopicListActive(1, 2, false));
  EXPECT_OK(svc.DeleteTopicList(1, 2));
  EXPECT_OK(svc.ResolveHighlight(1, 2, "done"));
  EXPECT_OK(svc.RecordSignal(1, "ann@example.com", "m1", "open"));
  EXPECT_OK(svc.SetChecklistState(1, 2, "done"));
  auto tasks = svc.ListChecklist(1);
  ASSERT_OK(tasks);
  EXPECT_TRUE(tasks->empty());
}

}  // namespace
}  // namespace kestiva::services::assistant
