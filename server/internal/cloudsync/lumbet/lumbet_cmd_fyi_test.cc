// Answers to the reader's suggestion line, through the real executor: the
// answer's record and its decision time, a kind stopped for a mailbox of
// two accounts, a sender moved into a tab by its rule, and a muted
// conversation.
#include <gtest/gtest.h>

#include "core/db/senders/inbox_suggestions.h"
#include "core/db/senders/suggestion_answers.h"
#include "core/db/tabs/tabs.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"

namespace kestiva::server::cloudsync {
namespace lumbet_fyi_test {
namespace {

using nlohmann::json;
using reader_fixture::Written;

// Tests send commands through the executor, then compare the answer, the local database and the
// published records, since a correct answer alone would not show that the other two agree.
class LumbetFYITest : public reader_fixture::ReaderTest {
 protected:
  // An empty string stands for a rule that could not be had, so comparing with "" also covers a
  // tab that never got one.
  std::string Rule(const std::string& tab) {
    auto r = db::GetSplitInboxRule(*us_->db, group_, tab);
    return r ? *r : "";
  }
  json Tab(const std::string& sender, const std::string& tab = "feed") {
    return Call({{"type", "fyi_tab"}, {"groupId", group_}, {"sender", sender}, {"tabId", tab}});
  }
};

TEST_F(LumbetFYITest, AnAnswerIsPublishedWithTheTimeItWasFirstDecided) {
  struct Case {
    std::string name;
    json command;
  } refused[] = {
      {"a state the phone cannot give", {{"accountId", account_}, {"target", "a@b.example"}, {"kind", "make_vip"}, {"state", "later"}}},
      {"a kind the phone cannot answer", {{"accountId", account_}, {"target", "a@b.example"}, {"kind", "archive"}, {"state", "accepted"}}},
      {"no target", {{"accountId", account_}, {"target", "  "}, {"kind", "make_vip"}, {"state", "accepted"}}},
      {"no account", {{"accountId", 0}, {"target", "a@b.example"}, {"kind", "make_vip"}, {"state", "accepted"}}},
  };
  // The loop takes each case by non-const reference because it adds the command type to the stored
  // object before sending it.
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    c.command["type"] = "fyi_answer";
    EXPECT_EQ(Call(c.command), Refusal("Kestiva cannot save that."));
  }
  // All four refusals must come before anything is published; this has to be checked before the
  // accepted answers below write records.
  EXPECT_EQ(RecordCalls(), 0u);

  // Seeds an earlier dismissal with a fixed time, so that the later acceptance can show which part
  // of the row changes and which stays.
  ASSERT_OK(db::SetSenderSuggestionState(*us_->db, account_, "old@b.example", "make_vip", "dismissed",
                                         "2023-01-02T03:04:05Z"));
  for (const char* target : {" New@B.example ", "old@b.example"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Call({{"type", "fyi_answer"}, {"accountId", account_}, {"target", target}, {"kind", "make_vip"},
                    {"state", "accepted"}}),
              json({{"ok", true}}));
  }
  auto fresh = Record("sender_suggestion", "me@example.com|new@b.example|make_vip");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->payload["state"], "accepted");
  // The test cannot know the time of the fresh decision, so it takes it from the stored row; the
  // record must carry that same value and not a second reading of the clock.
  auto stored = db::GetSenderSuggestionState(*us_->db, account_, "new@b.example", "make_vip");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(fresh->payload["decided_at"], (*stored)->DecidedAt);
  auto old = Record("sender_suggestion", "me@example.com|old@b.example|make_vip");
  ASSERT_TRUE(old);
  // The state moves from dismissed to accepted while decided_at keeps the seeded time: changing an
  // answer does not count as a new first decision.
  EXPECT_EQ(old->payload, json({{"state", "accepted"}, {"decided_at", "2023-01-02T03:04:05Z"}}));
}

TEST_F(LumbetFYITest, StoppingAKindPublishesOneRecordPerAccountOfTheMailbox) {
  std::shared_ptr<userSync> same;
  int64_t second = 0;
  UserWithAccount("u1", "work@example.com", &same, &second);
  // Moves the second account into the first one's group, which makes one mailbox of two accounts.
  // Without this the stop would reach only one of them.
  ASSERT_OK(us_->db->Exec("UPDATE accounts SET group_id = ? WHERE id = ?", {group_, second}));

  EXPECT_EQ(Call({{"type", "fyi_stop"}, {"groupId", group_}, {"kind", "sideways"}}), Refusal("Kestiva cannot save that."));
  EXPECT_EQ(Call({{"type", "fyi_stop"}, {"groupId", group_ + 7}, {"kind", "make_vip"}}), Refusal("unknown mailbox"));
  // Counted after the two refusals, so that the calls checked below belong to the accepted stop
  // alone.
  const size_t before = RecordCalls();
  EXPECT_EQ(Call({{"type", "fyi_stop"}, {"groupId", group_}, {"kind", "make_vip"}}), json({{"ok", true}}));
  auto calls = CallsSince(before);
  ASSERT_EQ(calls.size(), 2u);
  // The outer index is the call and the inner one the record within it, so each account gets its
  // own call. The "*" stands where a single answer has its target.
  EXPECT_EQ(calls[0][0].key, "me@example.com|*|make_vip");
  EXPECT_EQ(calls[1][0].key, "work@example.com|*|make_vip");
  for (const auto& c : calls) EXPECT_EQ(c[0].payload["state"], "dismissed");
}

TEST_F(LumbetFYITest, ASenderJoinsATabRuleAsAWholeTermOnce) {
  // The record key starts with this name, as in "G1|feed"; the next test shows that the move is
  // refused without it.
  PlaceInGroup("G1");
  struct Step {
    std::string name, sender, rule;
    std::optional<std::string> record;  // nullopt: nothing written
  } steps[] = {
      {"the first sender", "Ann@Example.org", "from:ann@example.org", "from:ann@example.org"},
      {"already named", "ann@example.org", "from:ann@example.org", std::nullopt},
      {"a second sender", "bob@example.org", "(from:ann@example.org) OR from:bob@example.org",
       "(from:ann@example.org) OR from:bob@example.org"},
      {"a longer address is another sender", "ann@example.or",
       "((from:ann@example.org) OR from:bob@example.org) OR from:ann@example.or",
       "((from:ann@example.org) OR from:bob@example.org) OR from:ann@example.or"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t before = RecordCalls();
    EXPECT_EQ(Tab(s.sender), json({{"ok", true}}));
    EXPECT_EQ(Rule("feed"), s.rule);
    if (s.record) {
      EXPECT_EQ(CallsSince(before),
                (std::vector<std::vector<Written>>{{{"split_inbox_rule", "G1|feed", false, {{"query", *s.record}}}}}));
    } else {
      // A sender already in the rule still answers ok, but nothing is published again.
      EXPECT_EQ(RecordCalls(), before);
    }
  }
  // The sender is placed straight after "from:" in a query, so only a bare address is accepted:
  // not a display name form, not text without an at sign, and not one with a quote in it.
  for (const char* bad : {"Ann <ann@example.org>", "no-at-sign", "x\"y@z.example"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Tab(bad), Refusal("Kestiva cannot move this sender."));
  }
  EXPECT_EQ(Tab("ann@example.org", " "), Refusal("Kestiva cannot move this sender."));
}

TEST_F(LumbetFYITest, ATabMoveNeedsTheDevicesNameOfTheMailboxAndTheDataKey) {
  EXPECT_EQ(Tab("ann@example.org"), Refusal("This is not available on your sync server."));
  PlaceInGroup("G1");
  auto user = PhoneOf(*engine_)->lumbet->users()->User("u1", false);
  ASSERT_TRUE(user);
  // Returning false without running the callback plays a user whose data key cannot be had.
  // PlaceInGroup has already met the other condition, so this refusal can only come from the key.
  user->WithDEK = [](const std::function<void(std::string_view)>&) { return false; };
  const std::string plain =
      json({{"type", "fyi_tab"}, {"groupId", group_}, {"sender", "ann@example.org"}, {"tabId", "feed"}}).dump();
  // The call is built by hand and given to the executor directly, so that it carries the user
  // whose key function was just replaced.
  LumbetCall call{Context::Background(), &*user, "", plain};
  EXPECT_EQ(json::parse(*PhoneOf(*engine_)->reader->exec(call)), Refusal("This is not available on your sync server."));
  EXPECT_EQ(RecordCalls(), 0u);
  // The local rule must stay untouched as well: a move that cannot be published is not half done
  // on the server.
  EXPECT_EQ(Rule("feed"), "");
}

TEST_F(LumbetFYITest, MutingAConversationPublishesItsRecord) {
  AddMail("m1", "ann@example.org", "t1");
  // Added without a thread, unlike m1, which belongs to "t1"; muting works on the conversation, so
  // this message has nothing to mute.
  AddMail("loose");
  EXPECT_EQ(Call({{"type", "fyi_mute"}, {"emailId", "loose"}}), Refusal("This message has no conversation to mute."));
  EXPECT_EQ(Call({{"type", "fyi_mute"}, {"emailId", "m1"}}), json({{"ok", true}}));
  EXPECT_TRUE(*db::IsThreadMuted(*us_->db, account_, "t1"));
  auto rec = Record("thread_mute", "me@example.com|t1");
  ASSERT_TRUE(rec);
  // The record must be a live one, since a deleted record would not carry the mute.
  EXPECT_FALSE(rec->deleted);
}

}  // namespace
}  // namespace lumbet_fyi_test
}  // namespace kestiva::server::cloudsync
