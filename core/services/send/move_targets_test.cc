/*
 * Checks the folder filter on its own with a table of names and types, then the full listing
 * against a test database with two accounts. The second part covers repeated and unknown account
 * ids, and the order of accounts and targets.
 */
#include "core/services/send/move_targets.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/operations/ops_fixture_test.h"

namespace kestiva::services::send {
namespace {

TEST(MoveTargets, WhichFoldersAreOffered) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    bool want;
  } cases[] = {
      {"Projects", std::nullopt, true},   {"Projects", "custom", true},  {"Projects", "", true},
      {"INBOX", "inbox", false},          {"Archive", "archive", false}, {"[Gmail]", std::nullopt, false},
      {" Notes ", std::nullopt, false},   {"Sync Issues", "", false},    {"", std::nullopt, false},
      {"Notes/Work", std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isMoveTargetFolder(c.name, c.type), c.want) << c.name;
}

class MoveTargetsTest : public db::OpsTest {};

TEST_F(MoveTargetsTest, SortedByNameThenAccountWithAccountsInRequestOrder) {
  AddFolder(a1_, "zeta", std::nullopt);
  AddFolder(a1_, "Alpha", "custom");
  AddFolder(a1_, "INBOX", "inbox");
  AddFolder(a2_, "alpha", std::nullopt);
  AddFolder(a2_, "Outbox", std::nullopt);
  // The repeated a2_ and the unknown 999 must both vanish without an error, leaving two accounts
  // in request order.
  auto t = ListMoveTargets(db(), {a2_, a1_, a2_, 999});
  ASSERT_OK(t);
  ASSERT_EQ(t->accounts.size(), 2u);
  EXPECT_EQ(t->accounts[0].AccountID, a2_);
  EXPECT_EQ(t->accounts[1].Email, "me@example.com");
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& x : t->targets) got.emplace_back(x.AccountID, x.Name);
  // INBOX drops out by its type and Outbox by its name. The remaining names sort without regard to
  // case, and the tie on "alpha" goes to the lower account id.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{{a1_, "Alpha"}, {a2_, "alpha"}, {a1_, "zeta"}}));
}

}  // namespace
}  // namespace kestiva::services::send
