/*
 * Feeds incoming records straight to the appliers and checks what reaches the database and, for
 * refused records, the error text. The database, the group id and the helpers that add or count
 * rows come from the shared fixture. Steps inside a test build on earlier ones, so their order
 * matters. Where a value should be cleared, a real one is stored first, so a leftover would show.
 */
#include "core/services/tabs/manage/synced.h"

#include <gtest/gtest.h>

#include "core/db/tabs/tabs.h"
#include "core/services/tabs/manage/fixture_test.h"

namespace kestiva::services::tabs {
namespace {

class SyncedRecordsTest : public TabServiceTest {};

TEST_F(SyncedRecordsTest, DefinitionRecords) {
  struct Case {
    const char* name;
    const char* id;
    const char* payload;
    bool deleted;
    const char* error;  // "" for success
  };
  const Case kCases[] = {
      {"built-in", "imbox", R"({"name":"x"})", false,
       "split_inbox_def imbox: refusing a record that names a built-in tab"},
      {"built-in deletion", "imbox", "", true, "split_inbox_def imbox: refusing a record that names a built-in tab"},
      {"empty name", "custom.00000000000000aa", R"({"name":"","is_active":true})", false,
       "split_inbox_def custom.00000000000000aa: payload has no name"},
      {"not an object", "custom.00000000000000aa", "[1]", false,
       "split_inbox_def custom.00000000000000aa: bad payload: payload is not a JSON object"},
      {"wrong type", "custom.00000000000000aa", R"({"name":"x","preload":"yes"})", false,
       "split_inbox_def custom.00000000000000aa: bad payload: preload: not a boolean"},
      {"truncated", "custom.00000000000000aa", R"({"name":)", false, "split_inbox_def custom.00000000000000aa: bad"},
  };
  // All of these cases expect an error. Comparing prefixes lets the truncated case stop at "bad",
  // since its full message ends in the JSON parser's own words.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Error err = ApplySyncedSplitInboxDef(db_.get(), c.id, c.payload, c.deleted);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
  }
  // None of the refused records left a row behind.
  EXPECT_EQ(Count("SELECT count(*) FROM split_inboxes"), 0);

  // Unknown keys are ignored; a missing is_active stores the tab inactive.
  ASSERT_OK(ApplySyncedSplitInboxDef(db_.get(), "custom.00000000000000aa",
                                     R"({"name":"Shop","query":"from:a@b.example","future":{"x":1},"preload":true})",
                                     false));
  auto def = db::GetSplitInbox(db(), "custom.00000000000000aa");
  ASSERT_OK(def);
  ASSERT_TRUE(def->has_value());
  EXPECT_FALSE((*def)->IsActive);
  EXPECT_TRUE((*def)->Preload);
  EXPECT_FALSE((*def)->Description.has_value());
  EXPECT_OK(ApplySyncedSplitInboxDef(nullptr, "custom.00000000000000aa", "", true));
  // The empty id returns success before the payload is parsed, so the garbage goes unnoticed.
  EXPECT_OK(ApplySyncedSplitInboxDef(db_.get(), "", "garbage", false));
}

TEST_F(SyncedRecordsTest, GroupScopedRecords) {
  const std::string tab = "custom.00000000000000aa";
  // A group row needs its definition: the store's foreign key says so.
  EXPECT_TRUE(ApplySyncedSplitInboxArrangement(db_.get(), group_, tab,
                                               R"({"is_enabled":true,"custom_name":null,"sort_order":1})", false));
  Define(tab);
  ASSERT_OK(ApplySyncedSplitInboxArrangement(db_.get(), group_, tab,
                                             R"({"is_enabled":true,"custom_name":"Mine","sort_order":3})", false));
  ASSERT_OK(ApplySyncedSplitInboxArrangement(db_.get(), group_, tab, "", true));  // ignored
  ASSERT_OK(ApplySyncedSplitInboxArrangement(db_.get(), 0, tab, "{}", false));
  ASSERT_OK(ApplySyncedSplitInboxArrangement(db_.get(), group_, "", "{}", false));
  // The deletion, the group 0 record and the empty-id record above all returned success, and the
  // row still has "Mine" and 3 from the first accepted record.
  auto row = db::GetAccountGroupSplitInbox(db(), group_, tab);
  ASSERT_OK(row);
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->CustomName.value_or(""), "Mine");
  EXPECT_EQ((*row)->SortOrder, 3);
  // With just sort_order given, the other two fields fall back: is_enabled from true to false,
  // custom_name from "Mine" to none.
  ASSERT_OK(ApplySyncedSplitInboxArrangement(db_.get(), group_, tab, R"({"sort_order":4})", false));
  row = db::GetAccountGroupSplitInbox(db(), group_, tab);
  ASSERT_OK(row);
  EXPECT_FALSE((*row)->IsEnabled);
  EXPECT_FALSE((*row)->CustomName.has_value());
  Error bad = ApplySyncedSplitInboxArrangement(db_.get(), group_, tab, R"({"sort_order":"4"})", false);
  EXPECT_EQ(bad.Message(), "split_inbox_arrangement " + tab + ": bad payload: sort_order: not an integer");

  // A failed read gives a marker text, not "", so it can't pass for a cleared rule.
  auto rule = [&] {
    auto r = db::GetSplitInboxRule(db(), group_, "imbox");
    EXPECT_OK(r);
    return r ? *r : "<error>";
  };
  ASSERT_OK(ApplySyncedSplitInboxRule(db_.get(), group_, "imbox", R"({"query":"from:boss@work.example"})", false));
  EXPECT_EQ(rule(), "from:boss@work.example");
  // Two spaces are not a missing key, so they reach the store call as they are; the rule still
  // reads back as "".
  ASSERT_OK(ApplySyncedSplitInboxRule(db_.get(), group_, "imbox", R"({"query":"  "})", false));
  EXPECT_EQ(rule(), "");
  // Puts a rule back so that the deletion after it has something to clear.
  ASSERT_OK(ApplySyncedSplitInboxRule(db_.get(), group_, "imbox", R"({"query":"from:a@b.example"})", false));
  ASSERT_OK(ApplySyncedSplitInboxRule(db_.get(), group_, "imbox", "", true));
  EXPECT_EQ(rule(), "");

  // A failed read also comes out as false, so EXPECT_OK is what keeps it from passing for a flag
  // turned off.
  auto arrive = [&] {
    auto r = db::GetSplitInboxArriveRead(db(), group_, "feed");
    EXPECT_OK(r);
    return r && *r;
  };
  ASSERT_OK(ApplySyncedSplitInboxArriveRead(db_.get(), group_, "feed", R"({"arrive_as_read":true})", false));
  EXPECT_TRUE(arrive());
  ASSERT_OK(ApplySyncedSplitInboxArriveRead(db_.get(), group_, "feed", R"({"arrive_as_read":false})", false));
  EXPECT_FALSE(arrive());
  ASSERT_OK(ApplySyncedSplitInboxArriveRead(db_.get(), group_, "feed", R"({"arrive_as_read":true})", false));
  ASSERT_OK(ApplySyncedSplitInboxArriveRead(db_.get(), group_, "feed", "", true));
  EXPECT_FALSE(arrive());
}

TEST_F(SyncedRecordsTest, DeletedDefinitionTakesItsMailOutOfTheDeadTab) {
  const std::string tab = "custom.00000000000000aa";
  Define(tab);
  // This row makes the group a user of the tab, which the check of the returned groups depends on.
  ASSERT_OK(db::UpsertAccountGroupSplitInbox(db(), group_, tab, true, std::nullopt, 0));
  Insert({.id = "a", .split_inbox_id = tab});
  std::vector<int64_t> groups;
  ASSERT_OK(ApplySyncedSplitInboxDef(db_.get(), tab, "", true, &groups));
  // The group is reported although its row is gone by now: the applier collects the groups before
  // it deletes.
  EXPECT_EQ(groups, std::vector<int64_t>{group_});
  EXPECT_EQ(Col("a", "split_inbox_id"), "<null>");
  EXPECT_EQ(Count("SELECT count(*) FROM account_group_split_inboxes"), 0);
}

}  // namespace
}  // namespace kestiva::services::tabs
