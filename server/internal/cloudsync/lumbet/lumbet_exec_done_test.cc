// A phone "done" through the real executor and what follows it once the
// message is archived: the message's priority item closed and published,
// the conversation's ask answered (an earlier answer retracted in the same
// write), its to-dos ticked off and published, the learning signal
// recorded, in that order; and nothing of it when the archive fails.
#include <gtest/gtest.h>

#include "core/db/assistant/assistant.h"
#include "core/db/checklist/checklist.h"
#include "core/db/highlights/highlights.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"

namespace kestiva::server::cloudsync {
namespace lumbet_exec_done_test {
namespace {

using json = nlohmann::json;
using reader_fixture::kOwn;
using reader_fixture::Written;

class LumbetDoneTest : public reader_fixture::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    PlaceInGroup("G1");
    engine_->OnActivity = [this](const std::string&) { ++activity_; };
    PhoneOf(*engine_)->CommandDone = [this](const std::string& user, std::string_view command) {
      // What the learning loop sees has already happened.
      std::lock_guard lk(mu_);
      signals_.push_back({user, std::string(command), OpenToDos("code1"), Priority("code1").has_value()});
    };
  }

  // A one-time code of ten minutes ago in its own conversation: an open
  // ask, picked as a priority, with two to-dos made from it on the phone.
  void AddPicked(const std::string& id) {
    AddMail(id, "no-reply@bank.example", "t-" + id);
    const std::string at = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now() - std::chrono::minutes(10)));
    ASSERT_OK(us_->db->Exec("UPDATE emails SET subject = 'Your verification code is 482913', timestamp = ? WHERE id = ?",
                            {at, id}));
    db::HighlightItem h;
    h.ThreadKey = "t-" + id;
    h.EmailID = id;
    h.Sender = "Bank";
    h.Subject = "Your verification code";
    h.Why = "A code you asked for";
    h.MailAt = at;
    ASSERT_OK(db::UpsertHighlights(*us_->db, group_, {h}));
    for (const char* text : {"Enter the code", "Call the bank"}) {
      ASSERT_EQ(Call({{"type", "task_add"}, {"groupId", group_}, {"emailId", id}, {"text", text}})["ok"], true);
    }
  }
  std::optional<db::HighlightItem> Priority(const std::string& id) {
    auto got = db::OpenHighlightByEmail(*us_->db, id);
    return got && got->has_value() ? **got : std::optional<db::HighlightItem>();
  }
  size_t OpenToDos(const std::string& id) {
    auto got = db::OpenChecklistBySourceEmail(*us_->db, id);
    return got ? got->size() : 0;
  }
  json Done(const std::string& id) { return Call({{"type", "done"}, {"groupId", group_}, {"emailId", id}}); }
  // The namespaces of the store calls since `calls`, one per call.
  std::vector<std::string> Namespaces(size_t calls) {
    std::vector<std::string> out;
    for (const auto& batch : CallsSince(calls)) out.push_back(batch.empty() ? "" : batch[0].ns);
    return out;
  }

  struct Signal {
    std::string user, command;
    size_t open_todos;
    bool priority_open;
  };
  std::atomic<int> activity_{0};
  std::mutex mu_;  // guards signals_
  std::vector<Signal> signals_;
};

TEST_F(LumbetDoneTest, ADoneClosesThePriorityAnswersTheAskAndTicksOffTheToDos) {
  AddPicked("code1");
  ASSERT_TRUE(Priority("code1"));
  ASSERT_EQ(OpenToDos("code1"), 2u);
  auto todos = db::OpenChecklistBySourceEmail(*us_->db, "code1");
  ASSERT_OK(todos);
  const size_t calls = RecordCalls();
  const int activity = activity_.load();

  EXPECT_EQ(Done("code1"), (json{{"ok", true}}));

  EXPECT_FALSE(Priority("code1"));
  EXPECT_EQ(OpenToDos("code1"), 0u);
  auto ask = db::GetThreadAskState(*us_->db, account_, "t-code1");
  ASSERT_TRUE(ask && *ask);
  EXPECT_EQ((*ask)->State, "done");
  // The priority's decision first, then the ask's answer, then each to-do.
  EXPECT_EQ(Namespaces(calls),
            (std::vector<std::string>{"highlight_state", "thread_ask_state", "checklist_task", "checklist_task"}));
  auto writes = CallsSince(calls);
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0][0].key, std::string(kOwn) + "|t-code1|done");
  EXPECT_FALSE(writes[0][0].deleted);
  EXPECT_TRUE(writes[0][0].payload.contains("decided_at")) << writes[0][0].payload.dump();
  EXPECT_EQ(writes[1][0].key, std::string(kOwn) + "|t-code1|done");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(writes[2 + i][0].key, "G1|" + (*todos)[i].UID);
    EXPECT_EQ(writes[2 + i][0].payload["state"], "done");
    EXPECT_EQ(writes[2 + i][0].payload["text"], (*todos)[i].Text);
  }
  EXPECT_GT(activity_.load(), activity) << "the devices are told";
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(signals_.size(), 1u);
    EXPECT_EQ(signals_[0].user, "u1");
    EXPECT_EQ(json::parse(signals_[0].command)["type"], "done");
    EXPECT_EQ(signals_[0].open_todos, 0u) << "the signal comes last";
    EXPECT_FALSE(signals_[0].priority_open);
  }

  // Done again: nothing is open any more, so nothing more is published.
  const size_t again = RecordCalls();
  EXPECT_EQ(Done("code1"), (json{{"ok", true}}));
  EXPECT_EQ(Namespaces(again), std::vector<std::string>{});
}

TEST_F(LumbetDoneTest, ADoneAfterNewMailRetractsTheEarlierAsideAnswer) {
  AddPicked("code1");
  ASSERT_EQ(Call({{"type", "set_aside"}, {"emailId", "code1"}, {"on", true}})["ok"], true);
  auto ask = db::GetThreadAskState(*us_->db, account_, "t-code1");
  ASSERT_TRUE(ask && *ask);
  ASSERT_EQ((*ask)->State, "aside");
  // A newer code in the same conversation opens the ask again.
  clock_.Advance(std::chrono::minutes(5));
  AddMail("code2", "no-reply@bank.example", "t-code1");
  ASSERT_OK(us_->db->Exec("UPDATE emails SET subject = 'Your verification code is 771204', timestamp = ? WHERE id = ?",
                          {FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now() - std::chrono::minutes(1))),
                           "code2"}));
  const size_t calls = RecordCalls();
  EXPECT_EQ(Done("code2"), (json{{"ok", true}}));
  ask = db::GetThreadAskState(*us_->db, account_, "t-code1");
  ASSERT_TRUE(ask && *ask);
  EXPECT_EQ((*ask)->State, "done");
  auto writes = CallsSince(calls);
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].size(), 2u);
  EXPECT_EQ(writes[0][0], (Written{"thread_ask_state", std::string(kOwn) + "|t-code1|aside", true, json::object()}));
  EXPECT_EQ(writes[0][1].key, std::string(kOwn) + "|t-code1|done");
  EXPECT_FALSE(writes[0][1].deleted);
}

TEST_F(LumbetDoneTest, AFailedArchiveLeavesEverythingOpen) {
  AddPicked("code1");
  ASSERT_OK(us_->db->Exec(
      "CREATE TRIGGER stuck BEFORE UPDATE ON emails BEGIN SELECT RAISE(ABORT, 'disk full'); END", {}));
  const size_t calls = RecordCalls();
  EXPECT_EQ(Done("code1"), Refusal("Kestiva could not archive that right now."));
  EXPECT_TRUE(Priority("code1"));
  EXPECT_EQ(OpenToDos("code1"), 2u);
  auto ask = db::GetThreadAskState(*us_->db, account_, "t-code1");
  ASSERT_OK(ask);
  EXPECT_FALSE(*ask);
  EXPECT_EQ(RecordCalls(), calls);
  std::lock_guard lk(mu_);
  EXPECT_TRUE(signals_.empty());
}

TEST_F(LumbetDoneTest, OnlyADoneHasFollowUps) {
  AddPicked("code1");
  AddMail("plain", "ann@example.org", "t-plain");
  size_t calls = RecordCalls();
  // A read mark implies nothing; a message with nothing open has nothing
  // to close.
  EXPECT_EQ(Call({{"type", "triage"}, {"emailId", "code1"}, {"action", "read"}})["ok"], true);
  EXPECT_EQ(Done("plain")["ok"], true);
  EXPECT_EQ(Namespaces(calls), std::vector<std::string>{});
  // Deleting the conversation answers its ask, but the priority and the
  // to-dos are closed only by a "done".
  calls = RecordCalls();
  EXPECT_EQ(Call({{"type", "triage"}, {"emailId", "code1"}, {"action", "trash"}})["ok"], true);
  EXPECT_EQ(Namespaces(calls), std::vector<std::string>{"thread_ask_state"});
  EXPECT_TRUE(Priority("code1"));
  EXPECT_EQ(OpenToDos("code1"), 2u);
  // The learning loop sees every command the tools carried out.
  std::lock_guard lk(mu_);
  ASSERT_EQ(signals_.size(), 3u);
  EXPECT_EQ(json::parse(signals_[1].command)["emailId"], "plain");
}

}  // namespace
}  // namespace lumbet_exec_done_test
}  // namespace kestiva::server::cloudsync
