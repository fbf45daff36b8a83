/*
 * Runs the tab store against the fixture's database and checks both what each call returns and
 * what it leaves in the tables. Most rows are written through the store; raw SQL is used for
 * states it does not produce, such as NULL flags, a blank rule or a stored 0, and to count what
 * remains. The tests also pin down limits that callers depend on: which fields an update ignores,
 * which rows a delete leaves behind, and where built-in tab ids are accepted.
 */
#include "core/db/tabs/tabs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class TabStoreTest : public MailStoreTest {
 protected:
  // Gives a definition with a query derived from its name; the other fields keep the struct's
  // defaults: active, not default, no preload.
  SplitInbox Def(const std::string& id, const std::string& name) {
    SplitInbox s;
    s.ID = id;
    s.Name = name;
    s.Query = "from:" + name;
    return s;
  }
  // Keeps the list's order, so ElementsAre on the result checks the sorting too.
  std::vector<std::string> Ids(const std::vector<SplitInbox>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.ID);
    return out;
  }
};

TEST_F(TabStoreTest, CreateGetAndDuplicate) {
  SplitInbox s = Def("custom.0123456789abcdef", "Receipts");
  s.Description = "desc";
  s.Icon = "🧾";
  s.HideWhenEmpty = true;
  s.Preload = true;
  ASSERT_OK(CreateSplitInbox(db(), s));
  auto got = GetSplitInbox(db(), s.ID);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  const SplitInbox& g = **got;
  EXPECT_EQ(g.Name, "Receipts");
  EXPECT_EQ(g.Description, "desc");
  EXPECT_EQ(g.Query, "from:Receipts");
  EXPECT_EQ(g.Icon, "🧾");
  // Color was never set, and comes back as no value rather than as an empty string.
  EXPECT_FALSE(g.Color.has_value());
  EXPECT_TRUE(g.HideWhenEmpty);
  EXPECT_FALSE(g.ShowInOther);
  EXPECT_TRUE(g.Preload);
  EXPECT_TRUE(g.IsActive);
  // The record passed in held a zero time, so any other value here was filled in by the table.
  EXPECT_NE(g.CreatedAt, TimePoint{});
  // The id is already taken, and a plain create must not overwrite it.
  EXPECT_FALSE(CreateSplitInbox(db(), s).ok());

  auto missing = GetSplitInbox(db(), "custom.nothere");
  // A missing id is a success holding nothing, so both layers of the result are checked.
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(TabStoreTest, UpsertKeepsCreatedAndMovesUpdated) {
  SplitInbox s = Def("preset.github", "GitHub");
  ASSERT_OK(UpsertSplitInbox(db(), s));
  auto first = GetSplitInbox(db(), s.ID);
  ASSERT_OK(first);
  s.Name = "GitHub 2";
  s.IsDefault = true;
  // Same id, so this takes the conflict branch. IsDefault changes here, though UpdateSplitInbox
  // would leave it alone.
  ASSERT_OK(UpsertSplitInbox(db(), s));
  auto second = GetSplitInbox(db(), s.ID);
  ASSERT_OK(second);
  EXPECT_EQ((*second)->Name, "GitHub 2");
  EXPECT_TRUE((*second)->IsDefault);
  EXPECT_EQ((*second)->CreatedAt, (*first)->CreatedAt);
  // Strictly greater: the handle's clock must give a later time for the second write, and the
  // stored time text must be fine enough to show it.
  EXPECT_GT((*second)->UpdatedAt, (*first)->UpdatedAt);
}

// An update is the user editing a tab: it may not promote or demote the
// default flag nor change the body warm-up, whatever the record says.
TEST_F(TabStoreTest, UpdateLeavesDefaultAndPreload) {
  SplitInbox s = Def("custom.a", "A");
  s.IsDefault = true;
  s.Preload = true;
  ASSERT_OK(CreateSplitInbox(db(), s));
  // Five fields change, but only three may reach the row: the two flags set here must be ignored.
  s.IsDefault = false;
  s.Preload = false;
  s.IsActive = false;
  s.Name = "A2";
  // An unset query must clear the column, not leave the old text.
  s.Query.reset();
  ASSERT_OK(UpdateSplitInbox(db(), s));
  auto got = GetSplitInbox(db(), s.ID);
  ASSERT_OK(got);
  EXPECT_TRUE((*got)->IsDefault);
  EXPECT_TRUE((*got)->Preload);
  EXPECT_FALSE((*got)->IsActive);
  EXPECT_EQ((*got)->Name, "A2");
  EXPECT_FALSE((*got)->Query.has_value());

  SplitInbox ghost = Def("custom.ghost", "G");
  // The update matches no row and still succeeds; the count below shows that it did not insert one
  // either.
  EXPECT_OK(UpdateSplitInbox(db(), ghost));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM split_inboxes WHERE id = 'custom.ghost'"), 0);
}

TEST_F(TabStoreTest, ListOrderAndNullFlags) {
  for (auto [id, name, def] : {std::tuple{"custom.b", "Beta", false},
                               {"custom.a", "Zulu", true},
                               {"custom.c", "Alpha", false},
                               {"custom.d", "Mike", true}}) {
    SplitInbox s = Def(id, name);
    s.IsDefault = def;
    ASSERT_OK(CreateSplitInbox(db(), s));
  }
  // Rows written by older builds can hold NULL display flags.
  ASSERT_OK(db().Exec("UPDATE split_inboxes SET hide_when_empty = NULL, show_in_other = NULL, preload = NULL"));
  auto list = ListSplitInboxes(db());
  ASSERT_OK(list);
  // Defaults first by name: Mike (d), Zulu (a). Then the rest: Alpha (c), Beta (b).
  EXPECT_THAT(Ids(*list), ElementsAre("custom.d", "custom.a", "custom.c", "custom.b"));
  EXPECT_FALSE((*list)[0].HideWhenEmpty || (*list)[0].ShowInOther || (*list)[0].Preload);
}

TEST_F(TabStoreTest, PreloadOnlyChangesStoredRows) {
  ASSERT_OK(CreateSplitInbox(db(), Def("custom.p", "P")));
  ASSERT_OK(SetSplitInboxPreload(db(), "custom.p", true));
  EXPECT_TRUE((*GetSplitInbox(db(), "custom.p"))->Preload);
  // "feed" is built in and has no row, so the call succeeds and the count stays at 1.
  ASSERT_OK(SetSplitInboxPreload(db(), "feed", true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM split_inboxes"), 1);
}

// Deleting a tab enabled in two groups removes both group rows and its
// conditions, but the rules, flags and messages stay for the caller.
TEST_F(TabStoreTest, DeleteRemovesGroupRowsAndConditionsOnly) {
  // A second group shows that the delete goes by tab id alone and is not limited to one group.
  NewAccountGroup ng;
  ng.Name = "Work";
  auto g2 = CreateAccountGroup(db(), ng);
  ASSERT_OK(g2);
  ASSERT_OK(CreateSplitInbox(db(), Def("custom.x", "X")));
  ASSERT_OK(UpsertAccountGroupSplitInbox(db(), group_, "custom.x", true, std::nullopt, 1));
  ASSERT_OK(UpsertAccountGroupSplitInbox(db(), g2->ID, "custom.x", true, "Mine", 2));
  ASSERT_OK(
      db().Exec("INSERT INTO filter_conditions (split_inbox_id, field, operator, value) "
                "VALUES ('custom.x', 'subject', 'contains', 'a')"));
  ASSERT_OK(UpsertSplitInboxRule(db(), group_, "custom.x", "from:x"));
  ASSERT_OK(UpsertSplitInboxRule(db(), g2->ID, "custom.x", "from:y"));
  ASSERT_OK(UpsertSplitInboxArriveRead(db(), group_, "custom.x", true));
  ASSERT_OK(SetSplitInboxNotify(db(), "custom.x", true));
  Insert({.id = "m1", .split_inbox_id = "custom.x"});

  // With the group rows present the definition alone cannot go.
  EXPECT_FALSE(db().Exec("DELETE FROM split_inboxes WHERE id = 'custom.x'").has_value());

  ASSERT_OK(DeleteSplitInbox(db(), "custom.x"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM split_inboxes"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM account_group_split_inboxes"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM filter_conditions"), 0);
  // One rule per group survives, as do the single arrive-as-read and notify rows and the message's
  // tab id.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM split_inbox_rules"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM split_inbox_arrive_read"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM split_inbox_notify"), 1);
  EXPECT_EQ(Col("m1", "split_inbox_id"), "custom.x");

  // The separate call that callers use for the messages; only m1 was filed in the tab.
  auto cleared = ClearEmailSplitInboxByID(db(), "custom.x");
  ASSERT_OK(cleared);
  EXPECT_EQ(*cleared, 1);
  EXPECT_EQ(Col("m1", "split_inbox_id"), "<null>");
}

// A failing step rolls the whole delete back: a trigger refuses the last
// statement, and the group rows deleted before it come back.
TEST_F(TabStoreTest, DeleteIsAllOrNothing) {
  ASSERT_OK(CreateSplitInbox(db(), Def("custom.x", "X")));
  // This row goes in the delete's first statement, so finding it again afterwards proves the
  // rollback.
  ASSERT_OK(UpsertAccountGroupSplitInbox(db(), group_, "custom.x", true, std::nullopt, 0));
  ASSERT_OK(
      db().Exec("CREATE TRIGGER refuse_tab_delete BEFORE DELETE ON split_inboxes BEGIN "
                "SELECT RAISE(ABORT, 'refused'); END"));
  Error err = DeleteSplitInbox(db(), "custom.x");
  EXPECT_FALSE(err.ok());
  // The trigger's own text shows that the last statement failed, not an earlier one.
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("refused"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM account_group_split_inboxes"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM split_inboxes"), 1);
}

TEST_F(TabStoreTest, GroupRowsOrderActivationAndForeignKey) {
  for (auto [id, name, active] : {std::tuple{"custom.a", "Zeta", true},
                                  {"custom.b", "Alpha", true},
                                  {"custom.c", "Beta", false},
                                  {"custom.d", "Gamma", true},
                                  {"custom.e", "Delta", true}}) {
    SplitInbox s = Def(id, name);
    s.IsActive = active;
    ASSERT_OK(CreateSplitInbox(db(), s));
  }
  ASSERT_OK(UpsertAccountGroupSplitInbox(db(), group_, "custom.a", true, std::nullopt, 0));
  ASSERT_OK(UpsertAccountGroupSplitInbox(db(), group_, "custom.b", true, std::nullopt, 2));
  ASSERT_OK(UpsertAccountGroupSplitInbox(db(), group_, "custom.c", true, std::nullopt, 0));   // inactive definition
  ASSERT_OK(UpsertAccountGroupSplitInbox(db(), group_, "custom.d", false, std::nullopt, 0));  // disabled in group
  ASSERT_OK(UpsertAccountGroupSplitInbox(db(), group_, "custom.e", true, "Mine", 5));
  // A NULL order sorts as 0, before positive orders.
  ASSERT_OK(db().Exec("UPDATE account_group_split_inboxes SET sort_order = NULL WHERE split_inbox_id = 'custom.e'"));

  auto active = ListActiveSplitInboxesForGroup(db(), group_);
  ASSERT_OK(active);
  // "custom.e" (NULL, read as 0) and "custom.a" tie at 0, and Delta sorts before Zeta; "custom.b"
  // follows with 2. "custom.c" is inactive and "custom.d" disabled, so both are left out.
  EXPECT_THAT(Ids(*active), ElementsAre("custom.e", "custom.a", "custom.b"));

  auto rows = ListAccountGroupSplitInboxes(db(), group_);
  ASSERT_OK(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.SplitInboxID);
  // The plain listing keeps those two. Four rows tie at 0 and fall in id order, then "custom.b"
  // with 2.
  EXPECT_THAT(ids, ElementsAre("custom.a", "custom.c", "custom.d", "custom.e", "custom.b"));

  // The conflict overwrites the three group columns.
  ASSERT_OK(UpsertAccountGroupSplitInbox(db(), group_, "custom.d", true, "Renamed", 9));
  auto d = GetAccountGroupSplitInbox(db(), group_, "custom.d");
  ASSERT_OK(d);
  ASSERT_TRUE(d->has_value());
  // The row was disabled, unnamed and at order 0 before, so all three values must come from the
  // second call.
  EXPECT_TRUE((*d)->IsEnabled);
  EXPECT_EQ((*d)->CustomName, "Renamed");
  EXPECT_EQ((*d)->SortOrder, 9);

  ASSERT_OK(DeleteAccountGroupSplitInbox(db(), group_, "custom.d"));
  auto gone = GetAccountGroupSplitInbox(db(), group_, "custom.d");
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());

  // Built-in tabs have no definition row, so a group row cannot name one;
  // rules, arrive-as-read and notify rows can.
  EXPECT_FALSE(UpsertAccountGroupSplitInbox(db(), group_, "feed", true, std::nullopt, 0).ok());
  // These tables have no foreign key to the definitions, so the same id is accepted.
  EXPECT_OK(UpsertSplitInboxRule(db(), group_, "feed", "from:news"));
  EXPECT_OK(UpsertSplitInboxArriveRead(db(), group_, "feed", true));
  EXPECT_OK(SetSplitInboxNotify(db(), "feed", false));
}

TEST_F(TabStoreTest, RulesIgnoreBlankText) {
  ASSERT_OK(UpsertSplitInboxRule(db(), group_, "feed", "  from:news  "));
  ASSERT_OK(UpsertSplitInboxRule(db(), group_, "vip", "from:boss"));
  auto q = GetSplitInboxRule(db(), group_, "feed");
  ASSERT_OK(q);
  EXPECT_EQ(*q, "  from:news  ");  // stored exactly as passed

  // Only blanks removes the rule.
  ASSERT_OK(UpsertSplitInboxRule(db(), group_, "vip", " \t "));
  auto none = GetSplitInboxRule(db(), group_, "vip");
  ASSERT_OK(none);
  EXPECT_EQ(*none, "");

  // A blank rule written around the store never shows in the list.
  ASSERT_OK(db().Exec("INSERT INTO split_inbox_rules (group_id, split_inbox_id, query) VALUES (?, 'other', '\n ')",
                      {group_}));
  auto rules = ListSplitInboxRules(db(), group_);
  ASSERT_OK(rules);
  // The "vip" rule was deleted and the "other" text is a newline and a space, which counts as
  // blank, so one rule is left.
  EXPECT_THAT(*rules, ElementsAre(Pair("feed", "  from:news  ")));
  // A group id that has no rules gives an empty map, not an error.
  auto other_group = ListSplitInboxRules(db(), group_ + 100);
  ASSERT_OK(other_group);
  EXPECT_TRUE(other_group->empty());
}

TEST_F(TabStoreTest, ArriveReadAndNotify) {
  EXPECT_OK(UpsertSplitInboxArriveRead(db(), group_, "feed", false));  // off on a missing row
  ASSERT_OK(UpsertSplitInboxArriveRead(db(), group_, "feed", true));
  // The repeat meets the existing row and must succeed without adding another.
  ASSERT_OK(UpsertSplitInboxArriveRead(db(), group_, "feed", true));
  ASSERT_OK(UpsertSplitInboxArriveRead(db(), group_, "paper_trail", true));
  // Written directly because the store deletes the row instead of storing 0.
  ASSERT_OK(
      db().Exec("INSERT INTO split_inbox_arrive_read (group_id, split_inbox_id, arrive_as_read) "
                "VALUES (?, 'calendar', 0)",
                {group_}));
  auto set = ListSplitInboxArriveRead(db(), group_);
  ASSERT_OK(set);
  EXPECT_THAT(*set, UnorderedElementsAre("feed", "paper_trail"));
  EXPECT_TRUE(*GetSplitInboxArriveRead(db(), group_, "feed"));
  // "calendar" has a row holding 0 and "imbox" has no row; both must read as false.
  EXPECT_FALSE(*GetSplitInboxArriveRead(db(), group_, "calendar"));
  EXPECT_FALSE(*GetSplitInboxArriveRead(db(), group_, "imbox"));
  ASSERT_OK(UpsertSplitInboxArriveRead(db(), group_, "feed", false));
  EXPECT_FALSE(*GetSplitInboxArriveRead(db(), group_, "feed"));

  ASSERT_OK(SetSplitInboxNotify(db(), "feed", true));
  ASSERT_OK(SetSplitInboxNotify(db(), "imbox", false));
  ASSERT_OK(SetSplitInboxNotify(db(), "feed", false));
  auto notify = GetSplitInboxNotifyOverrides(db());
  ASSERT_OK(notify);
  // "feed" was written twice and the later value wins. Both entries are false yet still listed,
  // and the map orders them by tab id.
  EXPECT_THAT(*notify, ElementsAre(Pair("feed", false), Pair("imbox", false)));
}

}  // namespace
}  // namespace kestiva::db
