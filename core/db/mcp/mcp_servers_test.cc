#include "core/db/mcp/mcp_servers.h"

#include <gtest/gtest.h>

#include "core/db/testing/store_fixture_test.h"

namespace kestiva::db {
namespace {

class MCPStoreTest : public StoreTest {
 protected:
  MCPServerRow Make(int64_t group, std::string name) {
    MCPServerRow r;
    r.GroupID = group;
    r.Name = std::move(name);
    r.Endpoint = "https://mcp.example/mcp";
    r.Resource = "https://mcp.example/mcp";
    r.TokenEndpoint = "https://as.example/token";
    r.ClientID = "cid";
    r.ClientSecretEnc = "secret-enc";
    r.TokenEnc = "token-enc";
    r.EnvEnc = "env-enc";
    r.AllowedTools = {"a", "b"};
    r.Args = {"-y", "pkg"};
    return r;
  }
  std::string CreatedAt(int64_t group, const std::string& name) {
    Row r = db().QueryRow("SELECT created_at FROM mcp_servers WHERE group_id = ? AND name = ?", {group, name});
    return r.ok() ? r.Text(0) : "";
  }
};

TEST_F(MCPStoreTest, UpsertsAndDefaults) {
  // A blank name writes nothing and is no error.
  ASSERT_OK(UpsertMCPServer(db(), Make(1, "   ")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mcp_servers"), 0);

  MCPServerRow blank = Make(1, " Notion ");
  blank.AuthType = " ";
  blank.Transport = "";
  ASSERT_OK(UpsertMCPServer(db(), blank));
  auto got = GetMCPServer(db(), 1, "Notion");
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Name, "Notion");
  EXPECT_EQ((*got)->AuthType, "oauth");
  EXPECT_EQ((*got)->Transport, "http");
  EXPECT_EQ((*got)->AllowedTools, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*got)->Args, (std::vector<std::string>{"-y", "pkg"}));
  EXPECT_TRUE((*got)->Enabled);
  std::string created = CreatedAt(1, "Notion");
  EXPECT_TRUE(created.ends_with("Z")) << created;

  // Twice: one row, the first creation time, the second call's values,
  // secrets and an emptied allow list included.
  MCPServerRow again = Make(1, "Notion");
  again.TokenEnc = "token-2";
  again.ClientSecretEnc = "";
  again.AllowedTools = {};
  again.Enabled = false;
  ASSERT_OK(UpsertMCPServer(db(), again));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mcp_servers"), 1);
  EXPECT_EQ(CreatedAt(1, "Notion"), created);
  got = GetMCPServer(db(), 1, "Notion");
  ASSERT_OK(got);
  EXPECT_EQ((*got)->TokenEnc, "token-2");
  EXPECT_EQ((*got)->ClientSecretEnc, "");
  EXPECT_TRUE((*got)->AllowedTools.empty());
  EXPECT_FALSE((*got)->Enabled);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mcp_servers WHERE allowed_tools = ''"), 1);
}

TEST_F(MCPStoreTest, ConfigUpsertLeavesSecretsAlone) {
  ASSERT_OK(UpsertMCPServer(db(), Make(2, "GitHub")));
  MCPServerRow from_peer = Make(2, "GitHub");
  from_peer.Endpoint = "https://other.example/mcp";
  from_peer.TokenEnc = "ignored";
  from_peer.ClientSecretEnc = "ignored";
  from_peer.EnvEnc = "ignored";
  ASSERT_OK(UpsertMCPServerConfig(db(), from_peer));
  ASSERT_OK(UpsertMCPServerConfig(db(), Make(3, "GitHub")));
  auto kept = GetMCPServer(db(), 2, "GitHub");
  ASSERT_OK(kept);
  EXPECT_EQ((*kept)->Endpoint, "https://other.example/mcp");
  EXPECT_EQ((*kept)->TokenEnc, "token-enc");
  EXPECT_EQ((*kept)->ClientSecretEnc, "secret-enc");
  EXPECT_EQ((*kept)->EnvEnc, "env-enc");
  auto fresh = GetMCPServer(db(), 3, "GitHub");
  ASSERT_OK(fresh);
  EXPECT_EQ((*fresh)->TokenEnc, "");
  EXPECT_EQ((*fresh)->ClientSecretEnc, "");
  EXPECT_EQ((*fresh)->EnvEnc, "");
}

TEST_F(MCPStoreTest, ReadsDamagedAndOldRows) {
  // Written by hand as another version or a damaged file would have them.
  ASSERT_OK(db().Exec(
      "INSERT INTO mcp_servers (group_id, name, endpoint, allowed_tools, transport, args, enabled, created_at, "
      "updated_at) VALUES (1, 'old', 'https://x', 'not json', '  ', '{\"a\":1}', 7, 'now', 'now')"));
  auto got = GetMCPServer(db(), 1, "old");
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE((*got)->AllowedTools.empty());
  EXPECT_TRUE((*got)->Args.empty());
  EXPECT_EQ((*got)->Transport, "http");
  EXPECT_TRUE((*got)->Enabled);  // anything but 0
}

TEST_F(MCPStoreTest, ListsGroupsSettersAndDelete) {
  for (auto [group, name] : std::vector<std::pair<int64_t, std::string>>{{7, "Linear"}, {3, "Linear"}, {3, "Asana"}}) {
    ASSERT_OK(UpsertMCPServer(db(), Make(group, name)));
  }
  auto groups = MCPServerGroupIDs(db(), " Linear ");
  ASSERT_OK(groups);
  EXPECT_EQ(*groups, (std::vector<int64_t>{3, 7}));
  auto none = GetMCPServer(db(), 3, "Unknown");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_OK(SetMCPServerEnabled(db(), 3, "Asana", false));
  ASSERT_OK(SetMCPServerToken(db(), 3, "Linear", "tok-3"));
  ASSERT_OK(SetMCPServerAllowedTools(db(), 3, "Linear", "  [\"x\"]  "));
  ASSERT_OK(SetMCPServerToken(db(), 3, "Missing", "t"));  // no row, no error
  auto all = ListMCPServers(db(), 3);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "Asana");
  EXPECT_EQ((*all)[1].Name, "Linear");
  EXPECT_EQ((*all)[1].TokenEnc, "tok-3");
  EXPECT_EQ((*all)[1].AllowedTools, std::vector<std::string>{"x"});
  auto enabled = ListEnabledMCPServers(db(), 3);
  ASSERT_OK(enabled);
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].Name, "Linear");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mcp_servers WHERE group_id = 3 AND name = 'Missing'"), 0);

  ASSERT_OK(DeleteMCPServer(db(), 3, "Linear"));
  groups = MCPServerGroupIDs(db(), "Linear");
  ASSERT_OK(groups);
  EXPECT_EQ(*groups, std::vector<int64_t>{7});
}

}  // namespace
}  // namespace kestiva::db
