/*
 * Exercises the rule service and the bundle totals against a real mail database, with a recording
 * emitter and outbox in place of the page and sync. Rule tests compare the exact records and
 * events left by each call. Cache and scope tests check the pieces directly, and the last test
 * runs them together, from inserted mail through a computation to a listing row filled from the
 * cache. Tests that look at several steps clear the recorders or write to the database in between,
 * so their expected counts depend on statement order.
 */
#include "core/services/tabs/bundles/bundles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/services/tabs/manage/fixture_test.h"

namespace kestiva::services::tabs {
namespace {

using ::testing::ElementsAre;

class BundlesTest : public TabServiceTest {
 protected:
  // The base SetUp comes first because it prepares db_. Rules and totals share that database, so a
  // write made through one is visible to the other.
  void SetUp() override {
    TabServiceTest::SetUp();
    rules_.DB = db_;
    rules_.Events = emitter_;
    rules_.Metasync = outbox_;
    totals_.DB = db_;
  }
  // Flattens each record to "kind key" or "kind deleted key" in outbox order, so a deletion placed
  // after its replacement would fail the comparison.
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    for (const auto& r : outbox_->Records()) out.push_back(r.ns + (r.deleted ? " deleted " : " ") + r.key);
    return out;
  }
  BundlesService rules_;
  BundleTotals totals_;
};

TEST_F(BundlesTest, RuleChangesTravelAndAnnounce) {
  SetBundleRuleRequest bad{account_, "a@shop.example", "thread"};
  EXPECT_EQ(rules_.SetBundleRule(&bad).Message(), "bundles: upsert: bundle_rules: invalid mode \"thread\"");
  SetBundleRuleRequest blank{account_, "  ", "sender"};
  EXPECT_EQ(rules_.SetBundleRule(&blank).Message(), "bundles: missing accountId or senderEmail");
  EXPECT_EQ(rules_.SetBundleRule(nullptr).Message(), "bundles: nil request");
  // None of the three rejected calls may announce anything: events follow only a successful write.
  EXPECT_TRUE(emitter_->All().empty());
  EXPECT_EQ(Count("SELECT count(*) FROM bundle_rules"), 0);

  const std::string key = "account-" + std::to_string(account_) + "|a@shop.example";
  SetBundleRuleRequest sender{account_, " A@Shop.example", "sender"};
  ASSERT_OK(rules_.SetBundleRule(&sender));
  SetBundleRuleRequest subject{account_, "a@shop.example", "sender_subject"};
  ASSERT_OK(rules_.SetBundleRule(&subject));
  EXPECT_THAT(Records(), ElementsAre("bundle_rule_sender " + key, "bundle_rule_sender deleted " + key,
                                     "bundle_rule_sender_subject " + key));
  // The same mode again sends nothing but is still announced.
  outbox_->Clear();
  emitter_->Clear();
  ASSERT_OK(rules_.SetBundleRule(&subject));
  EXPECT_TRUE(outbox_->Records().empty());
  EXPECT_THAT(emitter_->Sequence(), ElementsAre("emails:new", "bundles:changed"));
  EXPECT_EQ(emitter_->All()[0].payload,
            (Json{{"reason", "bundle"}, {"accountId", account_}, {"senderEmail", "a@shop.example"}}));

  RemoveBundleRuleRequest remove{account_, "a@shop.example"};
  ASSERT_OK(rules_.RemoveBundleRule(&remove));
  ASSERT_OK(rules_.RemoveBundleRule(&remove));  // no rule left: announced, nothing sent
  // Two removals, one record: the second finds no old mode, so old and new are both empty.
  EXPECT_THAT(Records(), ElementsAre("bundle_rule_sender_subject deleted " + key));
  // Counted since the Clear above: one repeated set and two removals.
  EXPECT_EQ(emitter_->Named("bundles:changed").size(), 3u);
  auto listed = rules_.ListBundleRules(nullptr);
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
}

// Drives the cache with hand-picked generations, without a database write, to show which stores
// replace the map and which fills are refused.
TEST_F(BundlesTest, CacheKeepsOneGeneration) {
  auto pending = [] {
    db::Email e;
    e.IsBundle = true;
    e.BundleTotalsPending = true;
    e.BundleSender = "a@shop.example";
    // Starts as read so that the later false can only have come from the stored totals.
    e.IsRead = true;
    return std::vector<db::Email>{e};
  };
  // In order: sender, subject key, 7 mails, unread present, 3 threads, 2 of them unread.
  db::BundleTotals t{"a@shop.example", "", 7, true, 3, 2};
  bundleTotalsCache cache;
  cache.store(6, "scope", {t});
  auto rows = pending();
  cache.fill(5, "scope", rows);  // another generation: stays pending
  EXPECT_TRUE(rows[0].BundleTotalsPending);
  cache.fill(6, "other scope", rows);
  EXPECT_TRUE(rows[0].BundleTotalsPending);
  cache.fill(6, "scope", rows);
  EXPECT_FALSE(rows[0].BundleTotalsPending);
  EXPECT_EQ(rows[0].BundleCount, 7);
  EXPECT_EQ(rows[0].BundleThreads, 3);
  EXPECT_EQ(rows[0].BundleUnread, 2);
  EXPECT_FALSE(rows[0].IsRead);

  // A late result of an older generation is dropped; a newer one starts over.
  cache.store(5, "scope", {db::BundleTotals{"b@shop.example", "", 1, false, 1, 0}});
  rows = pending();
  cache.fill(6, "scope", rows);
  EXPECT_FALSE(rows[0].BundleTotalsPending);
  cache.store(7, "scope", {db::BundleTotals{"b@shop.example", "", 1, false, 1, 0}});
  rows = pending();
  cache.fill(7, "scope", rows);
  EXPECT_TRUE(rows[0].BundleTotalsPending);
}

TEST_F(BundlesTest, ScopeOfTheListing) {
  int64_t second = AddAccount("two@example.com");
  int64_t off = AddAccount("off@example.com");
  // An inactive account must not show up in the group's scope, so no case below expects it.
  ASSERT_OK(db().Exec("UPDATE accounts SET is_active = 0 WHERE id = ?", {off}));
  struct Case {
    std::optional<int64_t> account;
    std::optional<int64_t> group;
    std::vector<int64_t> exclude;
    std::optional<std::vector<int64_t>> want;
    bool empty;
  };
  // The first case shows the account winning over the group. The fourth and fifth are empty by
  // exclusion and by a group without accounts. The last has zero ids, which count as unset, so the
  // scope stays unlimited despite its exclusion.
  const Case kCases[] = {
      {second, group_, {}, std::vector<int64_t>{second}, false},
      {std::nullopt, group_, {}, std::vector<int64_t>{account_, second}, false},
      {std::nullopt, group_, {account_}, std::vector<int64_t>{second}, false},
      {std::nullopt, group_, {account_, second}, std::vector<int64_t>{}, true},
      {std::nullopt, 999, {}, std::vector<int64_t>{}, true},
      {0, 0, {account_}, std::nullopt, false},
  };
  for (const Case& c : kCases) {
    db::EmailFilter f;
    f.AccountID = c.account;
    f.GroupID = c.group;
    f.ExcludeAccountIDs = c.exclude;
    auto s = scopeAccountIDs(db(), &f);
    ASSERT_OK(s);
    std::optional<std::vector<int64_t>> got = s->ids;
    // Makes the comparison independent of the order in which the group's accounts are listed.
    if (got) std::sort(got->begin(), got->end());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(s->empty, c.empty);
  }
  // Text is quoted and the integer is not, so arguments of different types give different scopes.
  EXPECT_EQ(bundleTotalsScope({1, 2}, "c = ?", {std::string("imbox"), int64_t{3}}), R"([1 2]|c = ?|["imbox",3])");
}

TEST_F(BundlesTest, TotalsAreComputedPerGenerationAndFillTheListing) {
  ASSERT_OK(db::UpsertBundleRule(db(), account_, "a@shop.example", "sender"));
  // i / 2 puts m0 and m1 in t0, m2 and m3 in t1, and only m3 is unread. That gives the 4 mails, 2
  // threads and 1 unread thread expected below.
  for (int i = 0; i < 4; ++i) {
    Insert({.id = "m" + std::to_string(i),
            .thread_id = "t" + std::to_string(i / 2),
            .split_inbox_id = "imbox",
            .sender = "a@shop.example",
            .read = i != 3});
  }
  db::EmailFilter f;
  f.SplitInboxID = "imbox";
  f.GroupID = group_;
  std::vector<db::BundleKey> keys{{"a@shop.example", ""}};

  // Nothing to ask: an empty answer without a computation.
  auto none = totals_.GetBundleTotals(Context::Background(), &f, {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  db::EmailFilter no_tab;
  ASSERT_OK(totals_.GetBundleTotals(Context::Background(), &no_tab, keys));
  db::EmailFilter empty_group = f;
  empty_group.GroupID = 999;
  ASSERT_OK(totals_.GetBundleTotals(Context::Background(), &empty_group, keys));
  // All three requests returned before reaching a flight, so the counter has not moved.
  EXPECT_EQ(totals_.Computations(), 0);

  auto got = totals_.GetBundleTotals(Context::Background(), &f, keys);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Count, 4);
  EXPECT_EQ((*got)[0].Threads, 2);
  EXPECT_EQ((*got)[0].UnreadThreads, 1);
  EXPECT_TRUE((*got)[0].Unread);
  EXPECT_EQ(totals_.Computations(), 1);

  // The listing of the same scope and generation takes them from the cache.
  db::SqlCond tab = db::TabScope("imbox");
  db::Email row;
  row.IsBundle = true;
  row.BundleTotalsPending = true;
  row.BundleSender = "a@shop.example";
  std::vector<db::Email> rows{row};
  std::vector<int64_t> ids{account_};
  // Finds the entry only because ids, condition and arguments match those GetBundleTotals derived
  // from the filter: the group's one account and a tab scope without the unread restriction.
  totals_.cache().fill(db().WriteGeneration(), bundleTotalsScope(ids, tab.sql, tab.args), rows);
  EXPECT_FALSE(rows[0].BundleTotalsPending);
  EXPECT_EQ(rows[0].BundleCount, 4);

  // The unread-only list is another scope.
  rows = {row};
  db::SqlCond unread = db::TabScope("imbox", true);
  totals_.cache().fill(db().WriteGeneration(), bundleTotalsScope(ids, unread.sql, unread.args), rows);
  EXPECT_TRUE(rows[0].BundleTotalsPending);

  // After a write the next request computes again and sees it.
  ASSERT_OK(db().Exec("UPDATE emails SET is_read = 1"));
  got = totals_.GetBundleTotals(Context::Background(), &f, keys);
  ASSERT_OK(got);
  // The update moved the write generation on, so the same filter and keys formed a new flight key
  // instead of reusing the first answer.
  EXPECT_EQ(totals_.Computations(), 2);
  EXPECT_EQ((*got)[0].UnreadThreads, 0);

  // A caller whose context has ended does not wait for the computation.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  // Another write, so that the ended caller needs a fresh computation.
  ASSERT_OK(db().Exec("UPDATE emails SET is_read = 0"));
  auto cut = totals_.GetBundleTotals(ended, &f, keys);
  // Both outcomes are valid. The computation starts even for an ended context, and if it finishes
  // before the wait looks, its result is returned; otherwise the error must be the cancellation.
  if (!cut) {
    EXPECT_TRUE(Is(cut.error(), kErrCanceled)) << cut.error().Message();
  }
}

}  // namespace
}  // namespace kestiva::services::tabs
