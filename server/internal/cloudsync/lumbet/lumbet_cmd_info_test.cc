// What the phone's reader shows around a message, and conversation
// summaries, through the real executor: the sender, unsubscribe, note and
// set-aside keys, the user's own mail, the hub AI's part with a model
// that is slow or absent, and which suggestions the phone can act on.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "core/db/messages/notes.h"
#include "core/db/senders/decisions.h"
#include "core/services/senders/suggest.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"

namespace kestiva::server::cloudsync {
namespace lumbet_info_test {
namespace {

using nlohmann::json;

// The helper sends a fixed time zone, which one of the tests expects to see again in the facts
// hook.
class LumbetInfoTest : public reader_fixture::ReaderTest {
 protected:
  bool UseFakeClock() const override { return false; }
  json Info(const std::string& id) { return Call({{"type", "mail_info"}, {"emailId", id}, {"timeZone", "UTC"}}); }
};

TEST_F(LumbetInfoTest, TheSenderItsDecisionAndTheUsersOwnAnnotationsAreShown) {
  // The leading space and the capitals are there on purpose: the preference below is saved under
  // the lower-case address and must still be found.
  AddMail("m1", " Ann@Example.org");
  // Both headers are needed for the "one-click" method expected below: the link alone does not
  // declare that a one-click post is accepted.
  ASSERT_OK(us_->db->Exec("UPDATE emails SET list_unsubscribe = ?, list_unsubscribe_post = ? WHERE id = 'm1'",
                          {"<https://list.example/u?x=1>", "List-Unsubscribe=One-Click"}));
  ASSERT_OK(db::UpsertSenderPreference(*us_->db, account_, "ann@example.org", "vip", "user"));
  // The annotations are made with the phone's own commands, so the test also covers that mail_info
  // reads back what those commands store.
  ASSERT_EQ(Call({{"type", "note_set"}, {"emailId", "m1"}, {"note", "call back"}})["ok"], true);
  ASSERT_EQ(Call({{"type", "set_aside"}, {"emailId", "m1"}, {"on", true}})["ok"], true);

  json info = Info("m1");
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["groupId"], group_);
  // Comparing the whole object also proves that no "profile" key appears while its hook is unset.
  EXPECT_EQ(info["sender"],
            json({{"email", "ann@example.org"}, {"name", "Ann"}, {"accountId", account_}, {"decision", "vip"}}));
  EXPECT_EQ(info["unsubscribe"], json({{"method", "one-click"}}));
  EXPECT_EQ(info["aiOn"], false);
  EXPECT_EQ(info["note"], "call back");
  EXPECT_EQ(info["setAside"], true);
  // The record holds RFC 3339 text while the answer gives milliseconds since the epoch, so the
  // expected value is converted from the record.
  EXPECT_EQ(info["setAsideAt"],
            UnixMillis(*ParseRFC3339(Record("email_set_aside", MailKey("m1"))->payload["set_aside_at"].get<std::string>())));
  EXPECT_FALSE(info.contains("invite"));

  EXPECT_EQ(Info("gone"), Refusal("Kestiva cannot find this message on your sync server."));
}

TEST_F(LumbetInfoTest, TheUsersOwnMailHasNoSenderKeysAndRunsNoFactsEvenWithAIOn) {
  AddMail("mine", reader_fixture::kOwn);
  AddMail("theirs");
  // Atomic because the hook runs in a spawned task and not on the test's own thread of control.
  std::atomic<int> facts{0};
  LumbetReaderHooks hooks;
  hooks.AIOn = [](const std::string&, int64_t) { return true; };
  std::string asked;
  hooks.EmailFacts = [&](const Context&, const std::string& user, const std::string& account, const std::string& mid,
                         const std::string& zone) {
    // Written before the counter goes up, so once the test has read a count of 1 the string is
    // complete.
    asked = user + " " + account + " " + mid + " " + zone;
    ++facts;
  };
  PhoneOf(*engine_)->reader->setHooks(hooks);

  json mine = Info("mine");
  EXPECT_EQ(mine["aiOn"], true);
  EXPECT_FALSE(mine.contains("sender"));
  EXPECT_FALSE(mine.contains("unsubscribe"));
  // AI is on for this mailbox, as aiOn shows, so the zero comes from the message being the user's
  // own.
  EXPECT_EQ(facts.load(), 0);
  EXPECT_EQ(Info("theirs")["aiOn"], true);
  // The hook returns at once, well within the reader's wait, so the count is already up when the
  // answer arrives.
  EXPECT_EQ(facts.load(), 1);
  EXPECT_EQ(asked, "u1 me@example.com <theirs@x> UTC");
}

TEST_F(LumbetInfoTest, ASlowModelDoesNotHoldTheAnswer) {
  AddMail("m1");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, ended = false;
  LumbetReaderHooks hooks;
  hooks.AIOn = [](const std::string&, int64_t) { return true; };
  hooks.EmailFacts = [&](const Context&, const std::string&, const std::string&, const std::string&,
                         const std::string&) {
    std::unique_lock lk(mu);
    // Holds the producer until the test lets it go, so the answer can only come from the reader's
    // wait running out.
    cv.wait(lk, [&] { return release; });
    ended = true;
    cv.notify_all();
  };
  PhoneOf(*engine_)->reader->setHooks(hooks);
  // The producer is still held when the answer is there.
  EXPECT_EQ(Info("m1")["ok"], true);
  std::unique_lock lk(mu);
  // Checked under the lock and before release is set, which proves that the answer did not need
  // the producer to finish.
  EXPECT_FALSE(ended);
  // The hook uses this test's local variables by reference, so it must be let go and waited for
  // before they leave scope.
  release = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return ended; }));
}

TEST_F(LumbetInfoTest, SummariesNeedAConversationAndTheHubAI) {
  AddMail("m1", "ann@example.org", "t1");
  AddMail("loose");
  EXPECT_EQ(Call({{"type", "summarize"}, {"emailId", "loose"}}),
            Refusal("This message has no conversation to summarize."));
  // No hooks are set yet, so AI counts as off: the answer is ok with aiOff and not a refusal.
  EXPECT_EQ(Call({{"type", "summarize"}, {"emailId", "m1"}}), json({{"ok", true}, {"aiOff", true}}));

  std::vector<std::string> asked;
  // The hook captures this by reference, so the test can turn a working model into a failing one
  // without setting new hooks.
  bool fail = false;
  LumbetReaderHooks hooks;
  hooks.AIOn = [](const std::string&, int64_t) { return true; };
  hooks.ThreadSummary = [&](const Context&, const std::string& user, const std::string& account,
                            const std::string& thread) -> Result<OrderedJson> {
    asked.push_back(user + " " + account + " " + thread);
    if (fail) return Fail(Error::New("model down"));
    return OrderedJson{{"text", "Ann asks for the slides."}};
  };
  PhoneOf(*engine_)->reader->setHooks(hooks);
  EXPECT_EQ(Call({{"type", "summarize"}, {"emailId", "m1"}}),
            json({{"ok", true}, {"summary", {{"text", "Ann asks for the slides."}}}, {"threadKey", "t1"}}));
  // One entry proves that the earlier call with AI off never reached the model, and that the hook
  // gets the account's address and the thread, not the email id.
  EXPECT_EQ(asked, std::vector<std::string>{"u1 me@example.com t1"});
  fail = true;
  // The hook's own error text, "model down", must not reach the phone.
  EXPECT_EQ(Call({{"type", "summarize"}, {"emailId", "m1"}}),
            Refusal("Kestiva cannot make a summary now. Try again later."));
}

// The rows pair each kind that needs data with empty or blank data. "archive_all" has both a tab
// and a query and still fails, so filled fields cannot make up for an unknown kind.
TEST(LumbetCanActTest, ThePhoneActsOnlyOnSuggestionsItCanCarryOut) {
  struct Case {
    std::string kind, tab, query;
    bool acts;
  } cases[] = {
      {"make_vip", "", "", true},       {"unsubscribe", "", "", true},      {"bundle_subject", "", "", true},
      {"move_to_tab", "", "", false},   {"move_to_tab", "news", "", true},  {"arrive_as_read", "", "", false},
      {"list_tab", "", "  ", false},    {"list_tab", "", "from:a@b.c", true}, {"split_domain", "", "", false},
      {"archive_all", "news", "q", false},
  };
  for (const Case& c : cases) {
    services::senders::InboxSuggestionDTO s;
    s.Kind = c.kind;
    s.TabID = c.tab;
    s.SplitQuery = c.query;
    EXPECT_EQ(lumbetCanAct(s), c.acts) << c.kind << " tab=" << c.tab << " query=" << c.query;
  }
}

}  // namespace
}  // namespace lumbet_info_test
}  // namespace kestiva::server::cloudsync
