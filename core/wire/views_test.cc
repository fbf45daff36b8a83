/*
 * Pins the JSON text of the list views' records and the ways a list request is refused. Requests
 * are parsed from literal text and the filter is turned back into JSON, while the other records
 * are compared as whole strings, so a renamed or reordered key there fails a test.
 */
#include "core/wire/views.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"

namespace kestiva::wire {
namespace {

TEST(EmailFilterJSON, RoundTripKeepsKeysAndOmitsLazyWhenFalse) {
  auto f = ParseEmailFilter(
      R"({"split_inbox_id":"imbox","conditions":[{"field":"from","value":"x"}],"is_read":false,)"
      R"("exclude_account_ids":[3],"threaded":true,"limit":50,"unknown":1})");
  ASSERT_OK(f);
  EXPECT_EQ(f->SplitInboxID, "imbox");
  // A set false must stay distinct from an unset optional, which would compare unequal here.
  EXPECT_EQ(f->IsRead, false);
  EXPECT_EQ(f->Limit, 50);
  EXPECT_FALSE(f->Offset.has_value());
  EXPECT_EQ(f->Conditions, R"([{"field":"from","value":"x"}])");
  OrderedJson j = *f;
  EXPECT_EQ(j["conditions"][0]["field"], "from");
  EXPECT_TRUE(j["offset"].is_null());
  EXPECT_FALSE(j.contains("lazy_bundle_totals"));
  EXPECT_FALSE(ParseEmailFilter(R"({"limit":"many"})"));
  EXPECT_FALSE(ParseEmailFilter("[1]"));

  OrderedJson s = db::TabStat{3, true, 1};
  EXPECT_EQ(s.dump(), R"({"threads":3,"hasUnread":true,"unreadThreads":1})");
}

TEST(EmailFilterJSON, ErrorsAreValuesNeverThrown) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{bad", "email filter: invalid JSON"},
      {"[1]", "email filter: not a JSON object"},
      {R"({"conditions":{"a":1}})", "email filter: conditions is not a list"},
      {R"({"labels":[1]})", "email filter: "},
      {R"({"exclude_account_ids":"3"})", "email filter: "},
  };
  for (const auto& c : cases) {
    auto f = ParseEmailFilter(c.text);
    ASSERT_FALSE(f) << c.text;
    // rfind with position 0 is a prefix test. The cases that want just "email filter: " leave the
    // rest open, since that text comes from the JSON library.
    EXPECT_EQ(f.error().Message().rfind(c.want, 0), 0u) << f.error().Message();
  }
}

TEST(BundleForms, TotalsAndKeys) {
  db::BundleTotals t;
  t.Sender = "digest@example.com";
  t.SubjectKey = "weekly";
  t.Count = 1;
  t.Threads = 1;
  EXPECT_EQ(JSONText(t), R"({"sender":"digest@example.com","subjectKey":"weekly","count":1,"unread":false,)"
                         R"("threads":1,"unreadThreads":0})");
  // An empty subject key stays "" and does not turn into null.
  EXPECT_EQ(JSONText(std::vector<db::BundleKey>{{"a@x", ""}}), R"([{"sender":"a@x","subjectKey":""}])");
}

}  // namespace
}  // namespace kestiva::wire
