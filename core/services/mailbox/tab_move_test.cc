// Moving mail to a tab by hand, with and without a rule for the rest of
// the sender's, domain's or subject's mail.
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/tabs/tabs.h"
#include "core/db/triage/triage.h"
#include "core/services/mailbox/fixture_test.h"

namespace kestiva::services::mailbox {
namespace {

TEST(RuleText, ClausesAreAddedOnceAsWholeTerms) {
  struct Case {
    const char* existing;
    const char* clause;
    const char* want;
  };
  // A quoted phrase is one term, so "weekly" is not covered by "weekly report". Where nothing is
  // added, the wanted text is the stored spelling, trimmed, and not the clause's own spelling.
  const std::vector<Case> cases = {
      {"", "from:a@x.com", "from:a@x.com"},
      {"  ", "from:a@x.com", "from:a@x.com"},
      {"from:a@x.com", "from:b@y.org", "(from:a@x.com) OR from:b@y.org"},
      {"(from:a@x.com) OR from:b@y.org", "from:B@Y.org", "(from:a@x.com) OR from:b@y.org"},
      // A prefix of a stored address is a different sender.
      {"from:a@x.com", "from:a@x.co", "(from:a@x.com) OR from:a@x.co"},
      {" from:a@x.com ", "from:a@x.com", "from:a@x.com"},
      {"subject:\"weekly report\"", "subject:\"weekly\"", "(subject:\"weekly report\") OR subject:\"weekly\""},
      {"(subject:\"weekly report\")", "subject:\"Weekly Report\"", "(subject:\"weekly report\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(orAppendClause(c.existing, c.clause), c.want) << c.existing;
}

TEST(RuleText, ClauseOfEachScope) {
  db::EmailDB e;
  e.SenderEmail = "  Ann.Lee@Example.COM ";
  // Traced: trimming leaves Re: RE: The "big" plan, one prefix goes, then the quotes, which gives
  // RE: The big plan.
  e.Subject = " Re: RE: The \"big\" plan ";
  EXPECT_EQ(*moveClause("sender", e), "from:ann.lee@example.com");
  EXPECT_EQ(*moveClause("domain", e), "domain:example.com");
  EXPECT_EQ(*moveClause("subject", e), "subject:\"RE: The big plan\"");
  EXPECT_EQ(moveClause("folder", e).error().Message(), "unknown scope \"folder\"");
  db::EmailDB bare;
  bare.SenderEmail = "no-at-sign";
  // This subject is not empty, but once the prefix and the two quotes are gone nothing is left to
  // search for.
  bare.Subject = "fwd:  \"\" ";
  EXPECT_EQ(moveClause("domain", bare).error().Message(), "email sender has no domain");
  EXPECT_EQ(moveClause("subject", bare).error().Message(), "email has no subject");
  // The sender has to be blank here, because the sender scope would accept "no-at-sign" as it
  // stands.
  bare.SenderEmail = " ";
  EXPECT_EQ(moveClause("sender", bare).error().Message(), "email has no sender");
}

class TabMoveTest : public MailboxTest {
 protected:
  // An empty tab leaves the default of TestMsg in place.
  void FromSender(const std::string& id, const std::string& sender, const std::string& tab = "") {
    db::TestMsg m;
    m.id = id;
    m.sender = sender;
    if (!tab.empty()) m.split_inbox_id = tab;
    Insert(m);
  }
};

TEST_F(TabMoveTest, SenderScopeAddsARuleAndRetabsTheSendersMail) {
  FromSender("m1", "Ann@Example.com", "feed");
  FromSender("m2", "ann@example.com", "feed");
  FromSender("m3", "bob@example.com", "feed");
  // The padded tab id and the capital in "Sender" check that both are normalised before use. The
  // stored senders of m1 and m2 differ in case, so the lower-case rule has to match regardless of
  // case. m3 shares only the domain and must stay.
  MoveEmailRequest req{"m1", " imbox ", "Sender", false};
  ASSERT_OK(svc_->MoveEmailToSplitInbox(&req));
  EXPECT_EQ(*db::GetSplitInboxRule(db(), group_, "imbox"), "from:ann@example.com");
  EXPECT_EQ(*db::GetEmailManualSplitInbox(db(), "m1"), std::optional<std::string>("imbox"));
  EXPECT_EQ(Col("m1", "split_inbox_id"), "imbox");
  EXPECT_EQ(Col("m2", "split_inbox_id"), "imbox");
  EXPECT_EQ(Col("m3", "split_inbox_id"), "feed");
  EXPECT_EQ(*db::GetEmailManualSplitInbox(db(), "m2"), std::nullopt) << "the fan-out adds no manual choice";
  // The keys are expected in alphabetical order, not in the order in which the service lists them.
  EXPECT_EQ(events_.Take().back(), R"(emails:new {"emailId":"m1","reason":"manual_move","splitInboxId":"imbox"})");

  // Again: the rule already holds the clause.
  ASSERT_OK(svc_->MoveEmailToSplitInbox(&req));
  EXPECT_EQ(*db::GetSplitInboxRule(db(), group_, "imbox"), "from:ann@example.com");
}

// The first four requests must fail before any write, which the null manual choice on m1 confirms.
// The tab is checked before the message is loaded, so the "gone" case names a built-in tab to get
// as far as the message lookup.
TEST_F(TabMoveTest, ValidationAndScopeFailures) {
  FromSender("m1", "no-at-sign", "feed");
  MoveEmailRequest unknown{"m1", "nope", "", false};
  EXPECT_EQ(svc_->MoveEmailToSplitInbox(&unknown).Message(), "move: unknown split inbox \"nope\"");
  MoveEmailRequest missing{"gone", "imbox", "", false};
  EXPECT_EQ(svc_->MoveEmailToSplitInbox(&missing).Message(), "move: email not found: gone");
  MoveEmailRequest blank{"m1", "  ", "", false};
  EXPECT_EQ(svc_->MoveEmailToSplitInbox(&blank).Message(), "move: splitInboxId required");
  EXPECT_EQ(svc_->MoveEmailToSplitInbox(nullptr).Message(), "move: nil request");
  EXPECT_EQ(*db::GetEmailManualSplitInbox(db(), "m1"), std::nullopt);

  // The message itself moves even when its rule cannot be made.
  MoveEmailRequest domain{"m1", "imbox", "domain", false};
  EXPECT_EQ(svc_->MoveEmailToSplitInbox(&domain).Message(), "move: apply domain rule: email sender has no domain");
  EXPECT_EQ(Col("m1", "split_inbox_id"), "imbox");
  // The clause is built before the stored rule is read, so the failed domain scope leaves the rule
  // empty.
  EXPECT_EQ(*db::GetSplitInboxRule(db(), group_, "imbox"), "");
}

TEST_F(TabMoveTest, CustomTabRuleAndClearingTheChoice) {
  db::SplitInbox tab;
  // The id is not a built-in one, so the move takes the branch that loads the row and extends its
  // Query. The row must therefore exist before the move.
  tab.ID = "custom_clients";
  tab.Name = "Clients";
  tab.Query = "from:boss@corp.example";
  ASSERT_OK(db::CreateSplitInbox(db(), tab));
  FromSender("m1", "client@corp.example", "feed");
  // With a blank scope, the last flag stands for the "sender" scope.
  MoveEmailRequest req{"m1", "custom_clients", "", true};  // also move the sender
  ASSERT_OK(svc_->MoveEmailToSplitInbox(&req));
  auto stored = db::GetSplitInbox(db(), "custom_clients");
  ASSERT_OK(stored);
  // The tab's earlier query is kept inside the parentheses, and the new sender is joined to it in
  // the same field.
  EXPECT_EQ((*stored)->Query, std::optional<std::string>("(from:boss@corp.example) OR from:client@corp.example"));

  // Clearing resets the manual choice to null and announces it with an event of its own. The event
  // carries no tab id, unlike that of a move.
  ASSERT_OK(svc_->ClearManualMove("m1"));
  EXPECT_EQ(*db::GetEmailManualSplitInbox(db(), "m1"), std::nullopt);
  EXPECT_EQ(events_.Take().back(), R"(emails:new {"emailId":"m1","reason":"manual_move_cleared"})");
}

}  // namespace
}  // namespace kestiva::services::mailbox
