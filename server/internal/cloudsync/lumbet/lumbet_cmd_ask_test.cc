// Ask answers from the phone, through the real executor: the answer a
// command implies for a conversation in the action box, the earlier answer
// retracted in the same write, commands that imply nothing, and the "no
// reply needed" verdict with its record.
#include <gtest/gtest.h>

#include "core/db/assistant/assistant.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"

namespace kestiva::server::cloudsync {
namespace lumbet_ask_test {
namespace {

using nlohmann::json;
using reader_fixture::Written;

class LumbetAskTest : public reader_fixture::ReaderTest {
 protected:
  // A one-time code of ten minutes ago: an open ask of the "codes" group.
  void AddCode(const std::string& id) {
    AddMail(id, "no-reply@bank.example", id);
    ASSERT_OK(us_->db->Exec(
        "UPDATE emails SET subject = 'Your verification code is 482913', timestamp = ? WHERE id = ?",
        {FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now() - std::chrono::minutes(10))), id}));
  }
  std::string State(const std::string& thread) {
    auto s = db::GetThreadAskState(*us_->db, account_, thread);
    return s && *s ? (*s)->State : "";
  }
  static std::string Key(const std::string& thread, const std::string& state) {
    return std::string(reader_fixture::kOwn) + "|" + thread + "|" + state;
  }
};

TEST_F(LumbetAskTest, ACommandOnAnOpenAskRecordsAndPublishesItsAnswer) {
  AddCode("code1");
  AddMail("plain", "ann@example.org", "plain");
  size_t before = RecordCalls();
  ASSERT_EQ(Call({{"type", "set_aside"}, {"emailId", "code1"}, {"on", true}})["ok"], true);
  EXPECT_EQ(State("code1"), "aside");
  auto calls = CallsSince(before);
  ASSERT_EQ(calls.size(), 2u);  // the set-aside mark, then the answer
  ASSERT_EQ(calls[1].size(), 1u);
  EXPECT_EQ(calls[1][0].ns, "thread_ask_state");
  EXPECT_EQ(calls[1][0].key, Key("code1", "aside"));
  EXPECT_FALSE(calls[1][0].deleted);
  EXPECT_TRUE(calls[1][0].payload.contains("decided_at"));

  // Taken out of set aside, and a message in no ask: nothing implied.
  before = RecordCalls();
  ASSERT_EQ(Call({{"type", "set_aside"}, {"emailId", "code1"}, {"on", false}})["ok"], true);
  ASSERT_EQ(Call({{"type", "set_aside"}, {"emailId", "plain"}, {"on", true}})["ok"], true);
  EXPECT_EQ(State("code1"), "aside");
  EXPECT_EQ(State("plain"), "");
  for (const auto& c : CallsSince(before)) EXPECT_NE(c[0].ns, "thread_ask_state");
}

TEST_F(LumbetAskTest, ALaterAnswerRetractsTheEarlierInTheSameWrite) {
  AddCode("code1");
  ASSERT_OK(db::SetThreadAskState(*us_->db, account_, "code1", "dismissed", "2023-11-14T20:00:00Z"));
  // A stored answer keeps the conversation out of the action box: the
  // hub's publishing step is what a command reaches.
  LumbetUser user = *PhoneOf(*engine_)->lumbet->users()->User("u1", false);
  LumbetCall call{Context::Background(), &user, reader_fixture::kKey, ""};
  ReaderEnv env(*engine_, call, us_);
  const size_t before = RecordCalls();
  publishAskAnswer(env, LumbetAskAnswer{account_, "code1", "done"});
  EXPECT_EQ(State("code1"), "done");
  auto calls = CallsSince(before);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0], (Written{"thread_ask_state", Key("code1", "dismissed"), true, json::object()}));
  EXPECT_EQ(calls[0][1].key, Key("code1", "done"));
  EXPECT_FALSE(calls[0][1].deleted);
}

TEST_F(LumbetAskTest, AFailedCommandRecordsNoAnswer) {
  AddCode("code1");
  // Spam refuses a set-aside: the ask stays open and unanswered.
  ASSERT_OK(us_->db->Exec("UPDATE emails SET folder_id = ? WHERE id = 'code1'", {AddFolder("Junk", "spam")}));
  EXPECT_EQ(Call({{"type", "set_aside"}, {"emailId", "code1"}, {"on", true}})["ok"], false);
  EXPECT_EQ(State("code1"), "");
  EXPECT_EQ(RecordCalls(), 0u);
}

TEST_F(LumbetAskTest, NoReplyNeededStoresTheVerdictOfItsAskGroup) {
  AddMail("m1", "ann@example.org", "t1");
  AddMail("loose");
  struct Case {
    std::string name, id, group;
    std::optional<std::string> key;  // the "ask_feedback" record; nullopt: none
  } cases[] = {
      {"an empty group is a reply ask", "m1", " ", Key("t1", "reply") + "|2"},
      {"a group of the table", "m1", "bill", Key("t1", "bill") + "|1"},
      {"a group the rules do not know", "m1", "lunch", std::nullopt},
      {"no conversation: the message's own id", "loose", "", Key("loose", "reply") + "|2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = RecordCalls();
    EXPECT_EQ(Call({{"type", "dismiss_ask"}, {"emailId", c.id}, {"askGroup", c.group}}),
              json({{"ok", true}, {"dismissed", true}}));
    auto calls = CallsSince(before);
    if (!c.key) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0].ns, "ask_feedback");
    EXPECT_EQ(calls[0][0].key, *c.key);
    EXPECT_EQ(calls[0][0].payload["verdict"], "bad");
  }
  auto fb = db::GetAskFeedback(*us_->db, account_, "t1", "reply", 2);
  ASSERT_TRUE(fb && *fb);
  EXPECT_EQ((*fb)->Verdict, "bad");
  EXPECT_EQ(Call({{"type", "dismiss_ask"}, {"emailId", "gone"}}),
            Refusal("Kestiva cannot find this message on your sync server."));
}

}  // namespace
}  // namespace lumbet_ask_test
}  // namespace kestiva::server::cloudsync
