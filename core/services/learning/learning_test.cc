// The learnings service over a real mail database: approving applies an
// action once per approval, rules grow by whole terms, targets are only
// addresses or domains, every change travels, and the remember step's cap.
#include "core/services/learning/learning.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/base/assert_ok.h"
#include "core/db/open.h"
#include "core/db/senders/decisions.h"
#include "core/db/sqlite/test_dir.h"
#include "core/db/tabs/tabs.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::services::learning {
namespace {

// Runs the service on the base fixture's database with two recorders: outbox_ keeps the sync
// records, and resorts_ gets one group id for each Recategorize call.
class LearningTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, as db_ is handed to the service below.
    MailStoreTest::SetUp();
    outbox_ = std::make_shared<outbox::RecordingOutbox>();
    svc_.DB = db_;
    svc_.Metasync = outbox_;
    svc_.Recategorize = [this](int64_t g) { resorts_.push_back(g); };
  }
  // Inserts through the database layer, not the service, so no sync record is made and the outbox
  // shows only what the tested call wrote. On failure it returns 0, an id the service refuses.
  int64_t Proposed(const std::string& text, const std::string& action) {
    auto id = db::AddLearning(*db_, group_, text, "agent", "proposed", action);
    EXPECT_OK(id);
    return id ? *id : 0;
  }
  std::string Rule(const std::string& tab) { return *db::GetSplitInboxRule(*db_, group_, tab); }

  std::shared_ptr<outbox::RecordingOutbox> outbox_;
  LearningService svc_;
  std::vector<int64_t> resorts_;
};

TEST_F(LearningTest, ApprovingAVIPAddressWritesEveryAccountOnce) {
  AddAccount("second@example.com");
  const int64_t id = Proposed("Mail from my boss matters", R"({"kind":"vip_sender","value":" Boss@X.com "})");
  ASSERT_OK(svc_.ApproveLearning(group_, id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_preferences WHERE sender_email = 'boss@x.com' AND decision = 'vip' "
                  "AND source = 'learning'"),
            2);
  // One re-sort for the whole group, not one per account.
  EXPECT_EQ(resorts_, std::vector<int64_t>{group_});
  EXPECT_EQ((*db::GetLearning(*db_, group_, id))->Status, "active");
  auto rec = outbox_->Records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].ns, "ai_learning");
  EXPECT_EQ(rec[0].key, "group-" + std::to_string(group_) + "|" + db::LearningContentHash("Mail from my boss matters"));
  // The action travels as the original string, inner spaces and capitals included; only the
  // resolved effect is normalised. Comparing the full text also pins the order of the keys.
  EXPECT_EQ(rec[0].payload,
            R"({"action":"{\"kind\":\"vip_sender\",\"value\":\" Boss@X.com \"}","source":"agent","status":"active",)"
            R"("text":"Mail from my boss matters"})");
}

// The steps build on each other and on the seeded imbox rule, so each expected rule includes the
// terms added before it and the order cannot be changed.
TEST_F(LearningTest, RouteRulesAndVIPDomainsGrowTheTabRuleByWholeTerms) {
  ASSERT_OK(db::UpsertSplitInboxRule(*db_, group_, "imbox", "from:bank.example.org"));
  struct Case {
    const char* action;
    const char* tab;
    const char* want;
  };
  // The first step's "Vip" is not the exact "vip" and so lands in imbox. The third and fourth
  // steps show that a domain with and without its leading '@' gives the same term.
  const Case steps[] = {
      // A prefix of an existing term is a new term.
      {R"({"kind":"route_rule","match":"Bank.Example","tab":"Vip"})", "imbox", "from:bank.example.org OR from:bank.example"},
      // Already a term in another letter case: unchanged (the re-sort still runs).
      {R"({"kind":"route_rule","value":"BANK.example"})", "imbox", "from:bank.example.org OR from:bank.example"},
      {R"({"kind":"vip_sender","value":"@School.example"})", "vip", "from:school.example"},
      {R"({"kind":"vip_sender","value":"school.example"})", "vip", "from:school.example"},
      {R"({"kind":"route_rule","match":"team.example","tab":"vip"})", "vip", "from:school.example OR from:team.example"},
  };
  for (const auto& s : steps) {
    // Putting the action into the text gives each step a learning with its own content.
    const int64_t id = Proposed(std::string("rule ") + s.action, s.action);
    ASSERT_OK(svc_.ApproveLearning(group_, id));
    EXPECT_EQ(Rule(s.tab), s.want) << s.action;
  }
  // Five approvals give five re-sorts, although only the first, third and fifth steps change a
  // rule.
  EXPECT_EQ(resorts_.size(), 5u);
  // VIP domains live in the tab rule, so no sender preference may appear.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_preferences"), 0);
}

// The first three actions resolve to no effect and the last four to an error. Approval treats both
// alike from the outside: the learning becomes active, with no rule and no re-sort.
TEST_F(LearningTest, ActionsWithoutEffectOrWithABadTargetOnlyActivate) {
  const char* actions[] = {
      R"({"kind":"distilled","key":"summary_wrong"})",
      R"({"kind":"mystery","value":"x.example"})",
      "",
      "{not json",
      // Targets become rule text: only one address or one domain.
      R"({"kind":"route_rule","match":"bank OR subject:pay","tab":"vip"})",
      R"({"kind":"vip_sender","value":"from:a.example"})",
      R"({"kind":"route_rule","match":"localhost"})",
  };
  for (const char* a : actions) {
    const int64_t id = Proposed(std::string("no effect ") + a, a);
    ASSERT_OK(svc_.ApproveLearning(group_, id)) << a;
    EXPECT_EQ((*db::GetLearning(*db_, group_, id))->Status, "active") << a;
  }
  EXPECT_TRUE(resorts_.empty());
  EXPECT_EQ(Rule("vip"), "");
  EXPECT_EQ(Rule("imbox"), "");
  // ApproveLearning logs an action's error and returns success, so the error and its prefix can be
  // seen only by calling the resolver directly.
  EXPECT_FALSE(ResolveLearningEffect("{not json"));
  EXPECT_EQ(ResolveLearningEffect("{not json").error().Message().rfind("learnings: bad action JSON: ", 0), 0u);
  EXPECT_FALSE(ResolveLearningEffect(R"({"kind":"route_rule","match":"a b.example"})"));
}

TEST_F(LearningTest, TheUsersOwnLearningsAndTheirRecords) {
  // A default-constructed service has no database: listing gives an empty result, while adding
  // further down fails. With a database, group 0 is an error even for listing.
  EXPECT_TRUE(LearningService().ListLearnings(1)->empty());
  EXPECT_EQ(svc_.ListLearnings(0).error().Message(), "learnings: no group");
  EXPECT_EQ(svc_.AddLearning(group_, "  ").error().Message(), "learnings: text is required");
  // The ids are checked before the text, so a learning id of 0 is refused although "x" is a valid
  // text.
  EXPECT_EQ(svc_.UpdateLearning(group_, 0, "x").Message(), "learnings: group and id are required");
  EXPECT_EQ(LearningService().AddLearning(group_, "x").error().Message(), "learnings: no database");

  auto id = svc_.AddLearning(group_, " Prefer short answers ");
  ASSERT_OK(id);
  // Begins as a proposal and is then dismissed, so the group holds two learnings while the list
  // must show one.
  const int64_t dismissed = Proposed("Ignore the PTA", "");
  ASSERT_OK(svc_.DismissLearning(group_, dismissed));
  auto list = svc_.ListLearnings(group_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u) << "dismissed ones are hidden";
  EXPECT_EQ(list->front().Source, "user");

  // A rename deletes the old text's record and adds the new one.
  outbox_->Clear();
  ASSERT_OK(svc_.UpdateLearning(group_, *id, "Prefer very short answers"));
  auto rec = outbox_->Records();
  // The order matters as much as the count: the deletion carries the old text's hash and must
  // precede the record with the new text.
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_TRUE(rec[0].deleted);
  EXPECT_EQ(rec[0].key, "group-" + std::to_string(group_) + "|" + db::LearningContentHash("Prefer short answers"));
  EXPECT_FALSE(rec[1].deleted);
  EXPECT_EQ(nlohmann::json::parse(rec[1].payload)["text"], "Prefer very short answers");

  outbox_->Clear();
  ASSERT_OK(svc_.RemoveLearning(group_, *id));
  ASSERT_EQ(outbox_->Records().size(), 1u);
  EXPECT_TRUE(outbox_->Records()[0].deleted);
  EXPECT_TRUE(svc_.ListLearnings(group_)->empty());

  // A group whose settings do not travel writes no records.
  outbox_->Clear();
  outbox_->SetGroupLocal(group_, true);
  // The add itself still has to succeed; only the record is held back.
  ASSERT_OK(svc_.AddLearning(group_, "Local"));
  EXPECT_TRUE(outbox_->Records().empty());
}

TEST_F(LearningTest, TheRememberStepProposesAtMostFourPerQuestion) {
  // The same vector goes through all the calls, as it would within one question. The two calls
  // with nothing to remember add no entry, so all four places are still free when the loop starts.
  std::vector<LearningProposal> proposals;
  EXPECT_NE(recordRemember(db_.get(), &svc_, group_, std::nullopt, proposals).find("needs the text"),
            std::string::npos);
  EXPECT_NE(recordRemember(db_.get(), &svc_, group_, RememberRequest{" ", ""}, proposals).find(R"({"remember":)"),
            std::string::npos);
  for (int i = 0; i < 5; ++i) {
    // Rounds 0 to 3 are accepted and round 4 meets the cap. Round 0 passes the text "null" as its
    // action, which must end up empty.
    std::string said = recordRemember(db_.get(), &svc_, group_,
                                       RememberRequest{"Thing " + std::to_string(i), i == 0 ? "null" : ""}, proposals);
    if (i < 4) {
      EXPECT_NE(said.find("proposed"), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find("enough"), std::string::npos) << said;
    }
  }
  ASSERT_EQ(proposals.size(), 4u);
  EXPECT_EQ(proposals[0].Action, "") << "the literal null is no action";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_learnings WHERE source = 'agent' AND status = 'proposed'"), 4);
  // The refused fifth attempt leaves neither a row nor a record.
  EXPECT_EQ(outbox_->Records().size(), 4u);
}

// What one device records, another applies: a second database stands in
// for the other device.
TEST_F(LearningTest, RecordsReplayOnAnotherDevice) {
  db::TestDir other_dir;
  auto other = db::OpenMailDatabase(other_dir.path());
  ASSERT_OK(other);
  ASSERT_OK((*other)->Exec("INSERT INTO account_groups (name) VALUES ('Personal')"));
  // The second database has a group id of its own, and replay must file the learnings under that
  // one.
  const int64_t other_group = (*other)->QueryRow("SELECT id FROM account_groups").Int64(0);
  // Applies the records in the order they were written and then clears them, so the next replay
  // carries only newer changes. The key is not used: the payload and the deletion flag are enough.
  auto replay = [&] {
    for (const auto& r : outbox_->Records()) {
      ASSERT_EQ(r.ns, "ai_learning");
      ASSERT_OK(ApplySyncedLearning(**other, other_group, r.payload, r.deleted));
    }
    outbox_->Clear();
  };
  auto id = svc_.AddLearning(group_, "Prefer short answers");
  ASSERT_OK(id);
  const int64_t proposed = Proposed("Mail from the school matters", R"({"kind":"vip_sender","value":"school.example"})");
  // Proposed writes no record, so this queues by hand the one that recordRemember would have sent.
  svc_.enqueueLearningSync(group_, "Mail from the school matters", "agent", "proposed", false,
                           R"({"kind":"vip_sender","value":"school.example"})");
  replay();
  EXPECT_EQ(db::ListLearnings(**other, other_group, "")->size(), 2u);

  ASSERT_OK(svc_.ApproveLearning(group_, proposed));
  ASSERT_OK(svc_.UpdateLearning(group_, *id, "Prefer very short answers"));
  // Three records arrive: the approval, then the rename's deletion and its new text. The approval
  // must update the existing row and the rename replace one, so the total stays at two.
  replay();
  auto there = db::ListLearnings(**other, other_group, "");
  ASSERT_OK(there);
  ASSERT_EQ(there->size(), 2u);
  std::set<std::string> texts;
  for (const auto& l : *there) texts.insert(l.Text + "|" + l.Status);
  EXPECT_EQ(texts, (std::set<std::string>{"Mail from the school matters|active", "Prefer very short answers|active"}));
  // Applying is not recorded again, and its effect is the approving device's.
  EXPECT_TRUE(outbox_->Records().empty());
  EXPECT_FALSE(ApplySyncedLearning(**other, other_group, "not json", false).ok());
  ASSERT_OK((*other)->Close());
}

TEST(Targets, AddressesAndDomains) {
  // Each entry needs to pass just one of the two checks; "x-y.example", for instance, is a domain
  // but not an address.
  for (const char* ok : {"a@b.example", "first.last+tag@sub.example.co.uk", "x-y.example", "o'brien@ie.example"}) {
    EXPECT_TRUE(IsAddress(ok) || IsDomain(ok)) << ok;
  }
  // Both checks must refuse each entry. "@b.example" is among them because ResolveLearningEffect
  // removes a leading '@' itself before it asks IsDomain.
  for (const char* bad : {"", "example", "a b.example", "a@b@c.example", "@b.example", "-a.example",
                          "from:a.example", "a.example)", "a..example", "bank OR x.example"}) {
    EXPECT_FALSE(IsAddress(bad) || IsDomain(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestiva::services::learning
