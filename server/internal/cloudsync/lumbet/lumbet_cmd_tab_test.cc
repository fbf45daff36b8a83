// The phone's tab commands through the real executor: what each changes in
// the hub's database, the records it writes in one call, what a repeat
// writes, the refusals, a group the devices do not know, and a store that
// fails half-way leaving the prior tabs stored and applied.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "core/db/tabs/tabs.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"

namespace kestiva::server::cloudsync {
namespace lumbet_cmd_tab_test {
namespace {

using reader_fixture::Written;
using json = nlohmann::json;

// The helpers read the hub's own database, so they show what a command applied, while CallsSince
// and Record show what reached the record store. The tests check both sides, since a command
// writes to the store first and applies only what the store took.
class LumbetTabTest : public reader_fixture::ReaderTest {
 protected:
  // Looks only in the fixture's group. A failed listing and a tab the group does not have both
  // give nullopt.
  std::optional<db::AccountGroupSplitInbox> Arrangement(const std::string& tab) {
    auto list = db::ListAccountGroupSplitInboxes(*us_->db, group_);
    if (!list) return std::nullopt;
    for (const auto& t : *list) {
      if (t.SplitInboxID == tab) return t;
    }
    return std::nullopt;
  }
  // Two layers to test: the query must succeed, and its optional must hold a row.
  bool TabStored(const std::string& tab) {
    auto t = db::GetSplitInbox(*us_->db, tab);
    return t && t->has_value();
  }
  // A failed read counts as off, the same way tabArriveRead works out its "prior".
  bool ArrivesRead(const std::string& tab) {
    auto on = db::GetSplitInboxArriveRead(*us_->db, group_, tab);
    return on && *on;
  }
};

TEST_F(LumbetTabTest, ATabMadeSwitchedAndRemovedFromThePhone) {
  // Gives the group the devices' id "G1", which starts each arrangement and arrive-read key, as in
  // "G1|custom.…". Without it deviceGroupUUID comes back empty and the commands are refused before
  // any write.
  PlaceInGroup("G1");
  // The spaces around the name are there to be trimmed: the answer and the stored definition must
  // both hold "Receipts".
  auto made = Call({{"type", "tab_create"}, {"groupId", group_}, {"name", " Receipts "}, {"query", "from:shop.example"}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string id = made["tabId"];
  EXPECT_EQ(made["name"], "Receipts");
  EXPECT_TRUE(std::regex_match(id, std::regex("custom\\.[0-9a-f]{16}"))) << id;

  struct Step {
    std::string what;
    json cmd;
    json answer;
    std::vector<std::vector<Written>> writes;
    std::function<void()> check;
  };
  // Payloads are compared whole, so the fields tabCreate sets to null or false have to be listed
  // too.
  const json def = {{"name", "Receipts"},    {"query", "from:shop.example"}, {"is_active", true},
                    {"hide_when_empty", false}, {"show_in_other", false},     {"preload", false},
                    {"description", nullptr},   {"icon", nullptr},            {"color", nullptr}};
  // The create itself: one call with the definition and the arrangement.
  EXPECT_EQ(CallsSince(0), (std::vector<std::vector<Written>>{
                               {{"split_inbox_def", id, false, def},
                                {"split_inbox_arrangement", "G1|" + id, false,
                                 {{"is_enabled", true}, {"sort_order", Arrangement(id) ? Arrangement(id)->SortOrder : -1},
                                  {"custom_name", nullptr}}}}}));
  EXPECT_TRUE(TabStored(id));
  // Stops the test here if there is no row, because the next line dereferences the optional.
  ASSERT_TRUE(Arrangement(id));
  EXPECT_TRUE(Arrangement(id)->IsEnabled);

  // Both share one key: switching off deletes the record that switching on wrote, and does not
  // store a false value.
  const Written on{"split_inbox_arrive_read", "G1|" + id, false, {{"arrive_as_read", true}}};
  const Written off{"split_inbox_arrive_read", "G1|" + id, true, json::object()};
  // The steps run in order on the same tab, each starting from the state the last one left.
  // "prior" is the setting before the command, hence false, true, true, false. Switching on writes
  // without looking at the prior state, while switching off returns early once there is neither a
  // live record nor a prior setting. The removal takes the definition along because no other group
  // uses the tab.
  Step steps[] = {
      {"switch on", {{"type", "tab_arrive_read"}, {"groupId", group_}, {"tabId", id}, {"on", true}},
       {{"ok", true}, {"prior", false}}, {{on}}, [&] { EXPECT_TRUE(ArrivesRead(id)); }},
      {"switch on again: written again", {{"type", "tab_arrive_read"}, {"groupId", group_}, {"tabId", id}, {"on", true}},
       {{"ok", true}, {"prior", true}}, {{on}}, [&] { EXPECT_TRUE(ArrivesRead(id)); }},
      {"switch off", {{"type", "tab_arrive_read"}, {"groupId", group_}, {"tabId", id}, {"on", false}},
       {{"ok", true}, {"prior", true}}, {{off}}, [&] { EXPECT_FALSE(ArrivesRead(id)); }},
      {"switch off again: nothing to write", {{"type", "tab_arrive_read"}, {"groupId", group_}, {"tabId", id}, {"on", false}},
       {{"ok", true}, {"prior", false}}, {}, [&] { EXPECT_FALSE(ArrivesRead(id)); }},
      {"remove: arrangement and definition in one call", {{"type", "tab_remove"}, {"groupId", group_}, {"tabId", id}},
       {{"ok", true}},
       {{{"split_inbox_arrangement", "G1|" + id, true, json::object()}, {"split_inbox_def", id, true, json::object()}}},
       [&] {
         EXPECT_FALSE(TabStored(id));
         EXPECT_FALSE(Arrangement(id));
       }},
      {"remove again: gone", {{"type", "tab_remove"}, {"groupId", group_}, {"tabId", id}},
       Refusal("Kestiva cannot find this tab."), {}, [] {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Taken before the command, so that CallsSince returns this step's writes alone.
    const size_t calls = RecordCalls();
    EXPECT_EQ(Call(s.cmd), s.answer);
    // A deletion carries the sealed "{}".
    EXPECT_EQ(CallsSince(calls), s.writes);
    s.check();
  }
  // Each write's clock came from the hub.
  auto stored = Record("split_inbox_def", id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->deleted);
  EXPECT_NE(stored->hlc.find("-kestiva-hub"), std::string::npos) << stored->hlc;
}

TEST_F(LumbetTabTest, TheNewTabGoesAfterTheGroupsLastOne) {
  PlaceInGroup("G1");
  // The highest order sits on neither the first nor the last tab. tabCreate takes the largest
  // order plus one, max(0+1, 3+1, 1+1) = 4; the number of tabs would give 3, and the order of
  // "custom.c" plus one would give 2.
  for (auto [tab, order] : {std::pair{"custom.a", 0}, {"custom.b", 3}, {"custom.c", 1}}) {
    db::SplitInbox s;
    s.ID = tab;
    s.Name = tab;
    s.Query = "from:x@example.com";
    s.IsActive = true;
    ASSERT_OK(db::UpsertSplitInbox(*us_->db, s));
    ASSERT_OK(us_->db->Exec(
        "INSERT INTO account_group_split_inboxes (group_id, split_inbox_id, is_enabled, sort_order) VALUES (?, ?, 1, ?)",
        {group_, std::string(tab), order}));
  }
  auto made = Call({{"type", "tab_create"}, {"groupId", group_}, {"name", "Lists"}, {"query", "from:news@example.com"}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  auto a = Arrangement(made["tabId"]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SortOrder, 4);
}

TEST_F(LumbetTabTest, Refusals) {
  PlaceInGroup("G1");
  // Exactly the limit: 60 code points pass, and one more "n" is refused.
  const std::string sixty(60, 'n');
  // The group is checked before anything else, so "custom.x" with group -1 answers "unknown
  // mailbox" and not that the tab is missing. "feed" is refused for lacking the "custom." prefix,
  // before any tab is looked up.
  struct Case {
    json cmd;
    std::string error;  // "" for a success
  } cases[] = {
      {{{"type", "tab_create"}, {"groupId", 0}, {"name", "A"}, {"query", "from:a"}}, "unknown mailbox"},
      {{{"type", "tab_create"}, {"groupId", 999}, {"name", "A"}, {"query", "from:a"}}, "unknown mailbox"},
      {{{"type", "tab_create"}, {"name", "  "}, {"query", "from:a"}}, "Kestiva cannot make this tab."},
      {{{"type", "tab_create"}, {"name", "A"}, {"query", " "}}, "Kestiva cannot make this tab."},
      {{{"type", "tab_create"}, {"name", sixty + "n"}, {"query", "from:a"}}, "Kestiva cannot make this tab."},
      {{{"type", "tab_create"}, {"name", sixty}, {"query", "from:a"}}, ""},
      {{{"type", "tab_create"}, {"name", "A"}, {"query", "subject:\"open"}}, "Kestiva cannot read the rule for this tab."},
      {{{"type", "tab_remove"}, {"tabId", "feed"}}, "Kestiva can only remove a tab you made."},
      {{{"type", "tab_remove"}, {"tabId", "custom.0000000000000000"}}, "Kestiva cannot find this tab."},
      {{{"type", "tab_arrive_read"}, {"tabId", "  "}, {"on", true}}, "Kestiva cannot find this tab."},
      {{{"type", "tab_remove"}, {"groupId", -1}, {"tabId", "custom.x"}}, "unknown mailbox"},
  };
  for (auto& c : cases) {
    // Only the cases about the group itself name one; the others get the real group and so reach
    // the later checks.
    if (!c.cmd.contains("groupId")) c.cmd["groupId"] = group_;
    auto got = Call(c.cmd);
    if (c.error.empty()) {
      // A success carries a random tab id, so only "ok" can be compared.
      EXPECT_EQ(got["ok"], true) << c.cmd.dump() << " " << got.dump();
    } else {
      EXPECT_EQ(got, Refusal(c.error)) << c.cmd.dump();
    }
  }
}

TEST_F(LumbetTabTest, AGroupTheDevicesDoNotKnowChangesNothing) {
  // Without a "cloud_account" record the group has no devices' id.
  const size_t calls = RecordCalls();
  // tab_arrive_read does not look the tab up, so the refusal for "imbox" comes from the group's
  // missing id.
  for (const json& cmd : {json{{"type", "tab_create"}, {"groupId", group_}, {"name", "A"}, {"query", "from:a"}},
                          json{{"type", "tab_arrive_read"}, {"groupId", group_}, {"tabId", "imbox"}, {"on", true}}}) {
    EXPECT_EQ(Call(cmd), Refusal("This is not available on your sync server.")) << cmd.dump();
  }
  EXPECT_EQ(RecordCalls(), calls);
  EXPECT_FALSE(ArrivesRead("imbox"));
}

TEST_F(LumbetTabTest, AStoreFailingOnTheSecondRecordLeavesNoHalfTab) {
  PlaceInGroup("G1");
  // tabCreate sends the definition first and the arrangement second. Failing on the second shows
  // that the first is not kept on its own.
  records_.FailNthRecord(2);
  auto got = Call({{"type", "tab_create"}, {"groupId", group_}, {"name", "Half"}, {"query", "from:a"}});
  // The store's own error goes to the log; tabFailure gives the phone this general answer instead.
  EXPECT_EQ(got, Refusal("Kestiva cannot do that now. Try again later."));
  auto tabs = db::ListSplitInboxes(*us_->db);
  ASSERT_OK(tabs);
  // The refusal carries no tab id, so the tab is searched for by name.
  for (const auto& t : *tabs) EXPECT_NE(t.Name, "Half") << "nothing applied";
  auto defs = records_.RecordsInNamespace("u1", "split_inbox_def");
  ASSERT_OK(defs);
  EXPECT_TRUE(defs->empty()) << "nothing stored";
}

}  // namespace
}  // namespace lumbet_cmd_tab_test
}  // namespace kestiva::server::cloudsync
