/*
 * Checks the bundle rules through their public functions on the mail fixture's database. The tests
 * cover the folding of senders, the refusal of bad input and the limits set by account and group.
 * Each one writes through UpsertBundleRule and reads back through the look-ups, so both sides of
 * the normalising are exercised.
 */
#include "core/db/bundles/bundle_rules.h"

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class BundleRulesTest : public MailStoreTest {};

TEST_F(BundleRulesTest, SenderIsNormalisedEverywhere) {
  // Written with blanks and capitals, then read in plain lower case.
  ASSERT_OK(UpsertBundleRule(db(), account_, "  News@Shop.Example ", "sender"));
  auto mode = BundleRuleMode(db(), account_, "news@shop.example");
  ASSERT_OK(mode);
  EXPECT_EQ(*mode, "sender");
  ASSERT_OK(UpsertBundleRule(db(), account_, "news@shop.example", "sender_subject"));
  auto rules = ListBundleRules(db(), {account_});
  ASSERT_OK(rules);
  // The second write used another spelling of the same sender, so it must replace the first rule
  // and not add one.
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].SenderEmail, "news@shop.example");
  EXPECT_EQ((*rules)[0].Mode, "sender_subject");
  EXPECT_TRUE(ParseRFC3339((*rules)[0].CreatedAt).has_value());

  auto in_group = BundleRuleModeInGroup(db(), group_, " NEWS@shop.example");
  ASSERT_OK(in_group);
  EXPECT_EQ(*in_group, "sender_subject");
  // The trailing tab has to be trimmed as well for this to find the rule.
  ASSERT_OK(RemoveBundleRule(db(), account_, "NEWS@SHOP.EXAMPLE\t"));
  ASSERT_OK(RemoveBundleRule(db(), account_, "news@shop.example"));  // none left: fine
  auto has = HasBundleRules(db(), {account_});
  ASSERT_OK(has);
  EXPECT_FALSE(*has);
}

TEST_F(BundleRulesTest, RefusedWritesStoreNothing) {
  struct Case {
    const char* sender;
    const char* mode;
    const char* error;
  };
  // A blank sender is reported before the mode is looked at. Modes are case-sensitive, so 'Sender'
  // fails.
  const Case kCases[] = {
      {"  ", "sender", "bundle_rules: empty sender_email"},
      {"a@b.example", "Sender", "bundle_rules: invalid mode \"Sender\""},
      {"a@b.example", "", "bundle_rules: invalid mode \"\""},
  };
  for (const Case& c : kCases) {
    Error err = UpsertBundleRule(db(), account_, c.sender, c.mode);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
  // Confirms that the refusals happened before any write.
  EXPECT_EQ(Count("SELECT count(*) FROM bundle_rules"), 0);
}

TEST_F(BundleRulesTest, ScopesByAccount) {
  int64_t second = AddAccount("two@example.com");
  ASSERT_OK(UpsertBundleRule(db(), account_, "a@x.example", "sender"));
  ASSERT_OK(UpsertBundleRule(db(), second, "b@x.example", "sender"));
  // Only the second account's rule may appear, though both accounts have one.
  auto one = ListBundleRules(db(), {second});
  ASSERT_OK(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].SenderEmail, "b@x.example");
  auto all = ListBundleRules(db(), {});
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 2u);
  // No rule belongs to account 999, while the empty list further down takes in every account.
  auto none_in = HasBundleRules(db(), {999});
  ASSERT_OK(none_in);
  EXPECT_FALSE(*none_in);
  auto any = HasBundleRules(db(), {});
  ASSERT_OK(any);
  EXPECT_TRUE(*any);
  // A rule for this sender exists, but account 0 gets the empty answer regardless.
  auto zero = BundleRuleMode(db(), 0, "a@x.example");
  ASSERT_OK(zero);
  EXPECT_EQ(*zero, "");
}

}  // namespace
}  // namespace kestiva::db
