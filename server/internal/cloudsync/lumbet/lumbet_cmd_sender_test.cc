// Sender decisions, bundle rules and the image and tracker switches from
// the phone, through the real executor: each step's database change, the
// one store call it makes and its records, what a repeat writes, and a
// store that refuses part of a change.
#include <gtest/gtest.h>

#include <functional>

#include "core/db/accounts/user_settings.h"
#include "core/db/bundles/bundle_rules.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/sender_rules.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"

namespace kestiva::server::cloudsync {
namespace lumbet_sender_test {
namespace {

using nlohmann::json;
using reader_fixture::Written;

// The record key the commands must produce: the account's address, a bar, and the sender trimmed
// and in lower case.
const std::string kAnn = std::string(reader_fixture::kOwn) + "|ann@example.org";
// The payload expected in these records: the key and the deleted flag carry the whole meaning.
const json kEmpty = json::object();

class LumbetSenderTest : public reader_fixture::ReaderTest {
 protected:
  // The sender has capitals and a trailing space on purpose. A command that skipped the clean-up
  // would write under a key other than kAnn, and the checks would fail.
  void SetUp() override {
    ReaderTest::SetUp();
    AddMail("m1", "Ann@Example.org ");
  }
  // "" stands for no decision, the same way the commands report it in `prior`.
  std::string Decision() {
    auto p = db::GetSenderPreference(*us_->db, account_, "ann@example.org");
    return p && *p ? (*p)->Decision : "";
  }
  std::string Bundle() { return *db::BundleRuleMode(*us_->db, account_, "ann@example.org"); }
  bool Images() { return *db::IsSenderShowImages(*us_->db, account_, "ann@example.org"); }
  bool Trackers() { return *db::IsSenderAllowTrackers(*us_->db, account_, "ann@example.org"); }
  // The global switch is a text setting, "1" for on and "0" for off, so the tests compare strings.
  std::string RemoteImages() { return db::GetUserSetting(*us_->db, "global", "remote_images_enabled")->value; }
};

// The steps share one database and build on each other, so their order matters: "vip to block"
// expects the prior "vip" that the first step left. A new step must fit the state before it and
// the final record checks.
TEST_F(LumbetSenderTest, EachChangeIsOneStoreCallAppliedHereAndARepeatWritesOnlyTheLiveRecord) {
  struct Step {
    std::string name;
    json command;
    json answer;
    // The outer list is the store calls, the inner one the records of a call in order. Two records
    // in one inner list prove that the deletion and the new value went out together; an empty
    // outer list means the store saw no call.
    std::vector<std::vector<Written>> calls;
    std::function<void()> check;
  } steps[] = {
      {"vip", {{"type", "sender"}, {"emailId", "m1"}, {"decision", "VIP"}}, {{"ok", true}, {"prior", ""}},
       {{{"sender_vip", kAnn, false, kEmpty}}}, [&] { EXPECT_EQ(Decision(), "vip"); }},
      {"vip to block", {{"type", "sender"}, {"emailId", "m1"}, {"decision", "block"}},
       {{"ok", true}, {"prior", "vip"}},
       {{{"sender_vip", kAnn, true, kEmpty}, {"sender_block", kAnn, false, kEmpty}}},
       [&] { EXPECT_EQ(Decision(), "block"); }},
      {"block again", {{"type", "sender"}, {"emailId", "m1"}, {"decision", " block "}},
       {{"ok", true}, {"prior", "block"}}, {{{"sender_block", kAnn, false, kEmpty}}},
       [&] { EXPECT_EQ(Decision(), "block"); }},
      {"taken back", {{"type", "sender"}, {"emailId", "m1"}, {"decision", "none"}},
       {{"ok", true}, {"prior", "block"}}, {{{"sender_block", kAnn, true, kEmpty}}},
       [&] { EXPECT_EQ(Decision(), ""); }},
      {"nothing to take back", {{"type", "sender"}, {"emailId", "m1"}, {"decision", ""}},
       {{"ok", true}, {"prior", ""}}, {}, [&] { EXPECT_EQ(Decision(), ""); }},
      {"bundle by sender", {{"type", "bundle"}, {"emailId", "m1"}, {"mode", "sender"}},
       {{"ok", true}, {"prior", ""}}, {{{"bundle_rule_sender", kAnn, false, kEmpty}}},
       [&] { EXPECT_EQ(Bundle(), "sender"); }},
      {"bundle by sender and subject", {{"type", "bundle"}, {"emailId", "m1"}, {"mode", "Sender_Subject"}},
       {{"ok", true}, {"prior", "sender"}},
       {{{"bundle_rule_sender", kAnn, true, kEmpty}, {"bundle_rule_sender_subject", kAnn, false, kEmpty}}},
       [&] { EXPECT_EQ(Bundle(), "sender_subject"); }},
      {"images shown", {{"type", "images_sender"}, {"emailId", "m1"}, {"on", true}}, {{"ok", true}},
       {{{"sender_images", kAnn, false, kEmpty}}}, [&] { EXPECT_TRUE(Images()); }},
      {"images hidden", {{"type", "images_sender"}, {"emailId", "m1"}, {"on", false}}, {{"ok", true}},
       {{{"sender_images", kAnn, true, kEmpty}}}, [&] { EXPECT_FALSE(Images()); }},
      {"trackers blocked, never allowed before", {{"type", "trackers_sender"}, {"emailId", "m1"}, {"on", false}},
       {{"ok", true}}, {{{"sender_trackers", kAnn, true, kEmpty}}}, [&] { EXPECT_FALSE(Trackers()); }},
      {"trackers allowed", {{"type", "trackers_sender"}, {"emailId", "m1"}, {"on", true}}, {{"ok", true}},
       {{{"sender_trackers", kAnn, false, kEmpty}}}, [&] { EXPECT_TRUE(Trackers()); }},
      {"remote images off", {{"type", "images_global"}, {"on", false}}, {{"ok", true}},
       {{{"remote_images", "off", false, kEmpty}}}, [&] { EXPECT_EQ(RemoteImages(), "0"); }},
      {"remote images on", {{"type", "images_global"}, {"on", true}}, {{"ok", true}},
       {{{"remote_images", "off", true, kEmpty}}}, [&] { EXPECT_EQ(RemoteImages(), "1"); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The count is taken before the command, so CallsSince() returns only what this step wrote.
    const size_t before = RecordCalls();
    EXPECT_EQ(Call(s.command), s.answer);
    EXPECT_EQ(CallsSince(before), s.calls);
    // The local state is read last, which shows that the stored change was also applied to the
    // hub's database.
    s.check();
  }
  // A withdrawn decision stays in the store as a record marked deleted. No step after "vip to
  // block" touches this one.
  EXPECT_TRUE(Record("sender_vip", kAnn)->deleted);
  EXPECT_FALSE(Record("bundle_rule_sender_subject", kAnn)->deleted);
}

// Guards the order in replaceValue(): store first, apply afterwards. If the local removal of "vip"
// ran before the write was accepted, Decision() would be empty here.
TEST_F(LumbetSenderTest, AStoreRefusingPartOfAChangeLeavesThePriorDecisionLiveAndApplied) {
  ASSERT_EQ(Call({{"type", "sender"}, {"emailId", "m1"}, {"decision", "vip"}})["ok"], true);
  // The deletion of "sender_vip" is the first record, "sender_block" the
  // second: the whole call is refused.
  records_.FailNthRecord(2);
  EXPECT_EQ(Call({{"type", "sender"}, {"emailId", "m1"}, {"decision", "block"}}),
            Refusal("Kestiva cannot do that now. Try again later."));
  EXPECT_EQ(Decision(), "vip");
  // The deletion came before the failing record in the same call, yet it must not have taken
  // effect: the call counts as a whole or not at all.
  EXPECT_FALSE(Record("sender_vip", kAnn)->deleted);
  // No record at all, not even a deleted one, may exist for the refused value.
  EXPECT_FALSE(Record("sender_block", kAnn));
}

TEST_F(LumbetSenderTest, ValuesOnlyThisHubHeldAreTakenBackHereAndBundleRulesAlsoForTheDesktops) {
  // Written straight to the database, past the commands, so the hub holds both values while the
  // store has no record of either.
  ASSERT_OK(db::UpsertSenderPreference(*us_->db, account_, "ann@example.org", "vip", "user"));
  ASSERT_OK(db::UpsertBundleRule(*us_->db, account_, "ann@example.org", "sender"));
  size_t before = RecordCalls();
  EXPECT_EQ(Call({{"type", "sender"}, {"emailId", "m1"}, {"decision", "allow"}}), json({{"ok", true}, {"prior", "vip"}}));
  // Only the new value is sent. No live "sender_vip" record exists, so its deletion would tell the
  // other devices nothing, but the local "vip" must still give way to "allow".
  EXPECT_EQ(CallsSince(before), (std::vector<std::vector<Written>>{{{"sender_allow", kAnn, false, kEmpty}}}));
  EXPECT_EQ(Decision(), "allow");

  before = RecordCalls();
  EXPECT_EQ(Call({{"type", "bundle"}, {"emailId", "m1"}, {"mode", "none"}}), json({{"ok", true}, {"prior", "sender"}}));
  // A bundle rule differs: it is in force here, so its deletion is published even though no live
  // record was found.
  EXPECT_EQ(CallsSince(before), (std::vector<std::vector<Written>>{{{"bundle_rule_sender", kAnn, true, kEmpty}}}));
  EXPECT_EQ(Bundle(), "");
}

// Each case stops before the store is reached, and together they cover the message lookup, the
// sender check, the choice check and the own-address check.
TEST_F(LumbetSenderTest, RefusalsChangeNothing) {
  AddMail("own", reader_fixture::kOwn);
  AddMail("noat", "postmaster");
  // The first case has both a missing message and an unknown decision. The expected error shows
  // that the message is looked up first.
  struct Case {
    std::string name;
    json command;
    std::string error;
  } cases[] = {
      {"no such message", {{"type", "sender"}, {"emailId", "gone"}, {"decision", "maybe"}},
       "Kestiva cannot find this message on your sync server."},
      {"an unknown decision", {{"type", "sender"}, {"emailId", "m1"}, {"decision", "maybe"}},
       "Kestiva does not know that choice."},
      {"an unknown mode", {{"type", "bundle"}, {"emailId", "m1"}, {"mode", "subject"}},
       "Kestiva does not know that choice."},
      {"the user's own address", {{"type", "sender"}, {"emailId", "own"}, {"decision", "vip"}},
       "This is your own address."},
      {"a sender without @", {{"type", "sender"}, {"emailId", "noat"}, {"decision", "vip"}},
       "This message has no sender address."},
      {"images of a sender without @", {{"type", "images_sender"}, {"emailId", "noat"}, {"on", true}},
       "This message has no sender address."},
      {"trackers of a sender without @", {{"type", "trackers_sender"}, {"emailId", "noat"}, {"on", true}},
       "This message has no sender address."},
  };
  const size_t before = RecordCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.command), Refusal(c.error));
  }
  // Compared before the last command below, which succeeds and does write a record.
  EXPECT_EQ(RecordCalls(), before);
  EXPECT_EQ(Decision(), "");
  // The switches accept the user's own address.
  EXPECT_EQ(Call({{"type", "images_sender"}, {"emailId", "own"}, {"on", true}}), json({{"ok", true}}));
}

TEST_F(LumbetSenderTest, WithoutTheDataKeyEverySwitchRefusesAndNothingChanges) {
  auto user = PhoneOf(*engine_)->lumbet->users()->User("u1", false);
  ASSERT_TRUE(user);
  // Returning false without calling the function is how a missing key looks to the commands: the
  // write inside never runs, and `ran` is false.
  user->WithDEK = [](const std::function<void(std::string_view)>&) { return false; };
  // Both ways to the store are covered: the three switches go through writeSwitch(), the decision
  // through replaceValue().
  for (const json& cmd : {json{{"type", "images_sender"}, {"emailId", "m1"}, {"on", true}},
                          json{{"type", "trackers_sender"}, {"emailId", "m1"}, {"on", true}},
                          json{{"type", "images_global"}, {"on", false}},
                          json{{"type", "sender"}, {"emailId", "m1"}, {"decision", "vip"}}}) {
    SCOPED_TRACE(cmd.dump());
    const std::string plain = cmd.dump();
    // The call is built by hand around this `user`, so the executor meets the replaced WithDEK.
    LumbetCall call{Context::Background(), &*user, "", plain};
    auto out = PhoneOf(*engine_)->reader->exec(call);
    ASSERT_TRUE(out);
    EXPECT_EQ(json::parse(*out), Refusal("This is not available on your sync server."));
  }
  // Zero in total, not a difference: this test makes no successful write beforehand.
  EXPECT_EQ(RecordCalls(), 0u);
  EXPECT_FALSE(Images());
  EXPECT_EQ(Decision(), "");
}

}  // namespace
}  // namespace lumbet_sender_test
}  // namespace kestiva::server::cloudsync
