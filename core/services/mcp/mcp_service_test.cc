// The connector service over a database on disk, against the loopback
// fakes, the reference server over stdio and the SDK's example server with
// OAuth.
#include "core/services/mcp/mcp_service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"
#include "core/encryption/aes.h"
#include "core/net/http_client.h"
#include "core/netguard/netguard.h"
#include "core/services/mcp/internal.h"
#include "testing/fake_mcp/fake_mcp.h"
#include "testing/fake_oauth/fake_oauth.h"
#include "testing/mcp_peers/peers.h"

namespace kestiva::services::mcp {
namespace {

using testing::FakeMCPServer;
using testing::FakeOAuthServer;

// Polls f every 5 ms for up to 15 seconds, for effects that happen on other threads. f runs before
// the deadline is looked at, so it gets at least one try. Callers must check the result, because a
// timeout is reported as false, and f has to do its own locking.
template <class F>
bool Eventually(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Takes the place of the user's browser in the OpenBrowser hook: it follows the sign-in address
// itself, drops the page it ends on and passes on a failure. An empty Error means success.
Error PlayBrowser(const std::string& url) {
  auto page = testing::PlayBrowserAt(url);
  return page ? Error() : page.error();
}

// A secret store that keeps what it is told. Uploads come from tasks of their own, so the methods
// that touch the lists take the lock. Fetch succeeds with an empty optional, which means no secret
// is stored under that name.
class RecordingHub final : public HubSecrets {
 public:
  Result<std::optional<std::string>> Fetch(const std::string&) override { return std::optional<std::string>(); }
  Error Upload(const std::string& name, const std::string& value) override {
    std::lock_guard lk(mu);
    uploads.emplace_back(name, value);
    return {};
  }
  void DeleteBestEffort(const std::string& name) override {
    std::lock_guard lk(mu);
    deletes.push_back(name);
  }
  size_t Uploads() {
    std::lock_guard lk(mu);
    return uploads.size();
  }
  // Folds repeated uploads of one name into one entry, whereas Uploads() counts each of them. A
  // test that needs both facts has to ask both.
  std::set<std::string> Names() {
    std::lock_guard lk(mu);
    std::set<std::string> out;
    for (const auto& [name, value] : uploads) out.insert(name);
    return out;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> uploads;
  std::vector<std::string> deletes;
};

// Gives each test its own database directory and a service wired by hand to a recording outbox, a
// recording secret store and the scripted browser. Tests act through svc_ and then look at the
// rows, records and uploads that resulted.
class MCPServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "mcp-service-test-key", 0);
    // Lets the service reach the fakes on loopback addresses. The switch belongs to the process,
    // not to the fixture, so TearDown has to set it back for the tests that follow.
    netguard::SetAllowPrivateForTesting(true);
    auto db = db::OpenMailDatabase(dir_.path());
    ASSERT_OK(db);
    db_ = *db;
    svc_ = std::make_unique<MCPService>();
    svc_->DB = db_;
    outbox_ = std::make_shared<outbox::RecordingOutbox>();
    svc_->Metasync = outbox_;
    hub_ = std::make_shared<RecordingHub>();
    svc_->CrossDevice = hub_;
    svc_->OpenBrowser = PlayBrowser;
  }
  void TearDown() override {
    // The service goes first, while its database, outbox and secret store still exist and before
    // the network guard changes under it.
    svc_.reset();
    netguard::SetAllowPrivateForTesting(false);
  }

  // A missing row marks the test as failed but still returns a default row, so the caller's
  // comparisons run on without dereferencing an empty optional.
  db::MCPServerRow Row(int64_t group, const std::string& name) {
    auto r = db::GetMCPServer(*db_, group, name);
    EXPECT_TRUE(r && *r) << name;
    return r && *r ? **r : db::MCPServerRow{};
  }
  // Returns copies of the connector records in the order they were queued. Records of other
  // namespaces are left out, so counts and indexes in the tests refer to connectors alone.
  std::vector<outbox::OutboxRecord> Records() {
    std::vector<outbox::OutboxRecord> out;
    for (auto& r : outbox_->Records()) {
      if (r.ns == "mcp_server") out.push_back(r);
    }
    return out;
  }
  std::unique_ptr<FakeMCPServer> StartFake() {
    auto f = FakeMCPServer::Start();
    EXPECT_TRUE(f);
    return f ? std::move(*f) : nullptr;
  }
  // An HTTP connector without sign-in on the fake.
  void AddFake(int64_t group, const std::string& name, FakeMCPServer& fake) {
    ASSERT_OK(svc_->AddHTTPServer(group, name, fake.URL(), ""));
  }

  // Members are destroyed in reverse order, so the directory is declared first to outlast the
  // database handle, and the service last because it uses the others.
  db::TestDir dir_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<outbox::RecordingOutbox> outbox_;
  std::shared_ptr<RecordingHub> hub_;
  std::unique_ptr<MCPService> svc_;
};

// ---- Connecting with OAuth.

class OAuthConnectTest : public MCPServiceTest {
 protected:
  // Joins two fakes into one sign-in: the MCP server accepts a bearer token if the authorization
  // server knows it as valid, and its metadata document names that server as issuer. A client that
  // has just the connector's address can then discover the rest.
  void SetUp() override {
    MCPServiceTest::SetUp();
    mcp_ = StartFake();
    auto as = FakeOAuthServer::Start();
    ASSERT_OK(as);
    as_ = std::move(*as);
    FakeOAuthServer* as_ptr = as_.get();
    mcp_->RequireBearer([as_ptr](const std::string& t) { return as_ptr->IsValidAccessToken(t); },
                        "/.well-known/oauth-protected-resource/mcp");
    // The path must equal the one given to RequireBearer, since that is where a refused client is
    // sent for the metadata.
    mcp_->ServeDocument("/.well-known/oauth-protected-resource/mcp",
                        Json{{"resource", mcp_->URL()}, {"authorization_servers", {as_->Issuer()}}}.dump());
  }
  std::unique_ptr<FakeMCPServer> mcp_;
  std::unique_ptr<FakeOAuthServer> as_;
};

TEST_F(OAuthConnectTest, ConnectsGroupsStoresSealedTokenAndCopiesGrants) {
  // Groups 2 and 5 travel and are cloud-synced: each gets its record and
  // its grant copy at the sync server.
  for (const char* uuid : {"group-2", "group-5"}) ASSERT_OK(db::SetUserSetting(*db_, "cloud_group", uuid, "1"));
  // Group 2 is listed twice and the name is padded with blanks. The two records checked below,
  // with keys "group-2|Tracker" and "group-5|Tracker", show that groups are taken once and the
  // name is trimmed.
  ASSERT_OK(svc_->ConnectServer({2, 2, 5}, " Tracker ", mcp_->URL(), "", ""));
  // Both groups share one sign-in: a single client registration serves the two rows.
  EXPECT_EQ(as_->Registrations(), 1);
  for (int64_t g : {2, 5}) {
    db::MCPServerRow row = Row(g, "Tracker");
    EXPECT_EQ(row.AuthType, "oauth");
    EXPECT_EQ(row.Resource, mcp_->URL());
    EXPECT_EQ(row.TokenEndpoint, as_->BaseURL() + "/token");
    // No client id was passed in, so the row must hold the one that the fake handed out at
    // registration.
    EXPECT_TRUE(row.ClientID.starts_with("dcr-"));
    auto token = internal::OpenToken(row.TokenEnc);
    ASSERT_OK(token);
    EXPECT_TRUE(as_->IsValidAccessToken(token->AccessToken));
    EXPECT_EQ(row.TokenEnc.find(token->AccessToken), std::string::npos) << "the token is stored sealed";
  }
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].key, "group-2|Tracker");
  EXPECT_EQ(records[1].key, "group-5|Tracker");
  auto payload = ParseJSON(records[0].payload);
  ASSERT_OK(payload);
  // A connector without an allow list sends null here, not an empty array.
  EXPECT_TRUE((*payload)["allowed_tools"].is_null());
  // Both searches must stop at the same position, which means that the first "token" in the
  // payload is the start of "token_endpoint". A key such as "token_enc" placed earlier would make
  // the first position smaller.
  EXPECT_EQ(records[0].payload.find("token"), records[0].payload.find("token_endpoint"));  // no secret
  // The copies go up on tasks of their own, in no fixed order.
  ASSERT_TRUE(Eventually([&] { return hub_->Uploads() == 2; }));
  EXPECT_EQ(hub_->Names(), (std::set<std::string>{"mcp.token.group-2.Tracker", "mcp.token.group-5.Tracker"}));

  // The tool call then carries the bearer.
  ASSERT_OK(svc_->SetAllowedTools(2, "Tracker", {"echo"}));
  auto echo = svc_->CallServerTool(Context(), 2, "Tracker", "echo", R"({"message":"hi"})");
  ASSERT_OK(echo);
  EXPECT_EQ(*echo, "Echo: hi");
  auto token = internal::OpenToken(Row(2, "Tracker").TokenEnc);
  // The expected value is read back from the row after the call, so this ties the header that the
  // fake saw to the token that is stored.
  EXPECT_EQ(mcp_->Requests().back().authorization, "Bearer " + token->AccessToken);

  // Reconnecting replaces the token and clears the allow list.
  ASSERT_OK(svc_->ConnectServer({2}, "Tracker", mcp_->URL(), "", ""));
  EXPECT_TRUE(Row(2, "Tracker").AllowedTools.empty());
}

TEST_F(OAuthConnectTest, RefusalsAndWaits) {
  // The cases run in order on one fixture and their setups stay in force. The browser that does
  // nothing, set by the fourth case, is still there for the fifth, which nevertheless ends with
  // its own error: a missing client id is refused without waiting for a callback. "@URL" stands
  // for the fake's address, and want is the start of the message.
  struct Case {
    const char* name;
    std::vector<int64_t> groups;
    std::string endpoint;
    std::function<void()> setup;
    const char* want;
  } cases[] = {
      {"no group", {}, "@URL", nullptr, "mcp: at least one group is required"},
      {"no positive group", {0, -3}, "@URL", nullptr, "mcp: connect needs at least one group"},
      {"no endpoint", {1}, " ", nullptr, "mcp: connect needs a name and an endpoint"},
      {"no callback in time", {1}, "@URL", [this] { svc_->OpenBrowser = [](const std::string&) { return Error(); }; },
       "mcp: waiting for authorization: "},
      {"no registration and no client id", {1}, "@URL",
       [this] { as_->SetMetadata(FakeOAuthServer::Metadata::kNoRegistration); },
       "mcp: \"Tracker\" needs a pre-registered OAuth client id"},
  };
  // Shortens the wait from its default of 180 seconds for the case whose browser reports success
  // but makes no callback.
  svc_->AuthorizationWait = std::chrono::milliseconds(200);
  for (const auto& c : cases) {
    if (c.setup) c.setup();
    Error e = svc_->ConnectServer(c.groups, "Tracker", c.endpoint == "@URL" ? mcp_->URL() : c.endpoint, "", "");
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(e.Message().starts_with(c.want)) << c.name << ": " << e.Message();
    auto rows = db::ListMCPServers(*db_, 1);
    ASSERT_OK(rows);
    EXPECT_TRUE(rows->empty()) << c.name << ": a failed connect writes nothing";
  }
}

TEST_F(OAuthConnectTest, OneRefreshForConcurrentCallsAndTheNewTokenIsSaved) {
  as_->SetExpiresIn(30);  // within the minute of leeway: expired at once
  ASSERT_OK(svc_->ConnectServer({3}, "Tracker", mcp_->URL(), "", ""));
  ASSERT_OK(svc_->SetAllowedTools(3, "Tracker", {"echo"}));
  std::string old_refresh = internal::OpenToken(Row(3, "Tracker").TokenEnc)->RefreshToken;
  int before = as_->RefreshRequests();

  // Keeps the first refresh open so that the other calls have to join it. Without the hold, a
  // refresh could finish before a later call begins, and that call would rightly start another one
  // because the new token also counts as expired.
  as_->HoldTokenRequests();
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 5; ++i) {
    // i is captured by value because the loop changes it while the tasks run. The text is built
    // around it: for i = 0 the arguments are {"message":"m0"}.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return svc_->CallServerTool(Context(), 3, "Tracker", "echo", R"({"message":"m)" + std::to_string(i) + "\"}");
    }));
  }
  // Of the five calls one performs the refresh, which leaves four to wait for it. Releasing the
  // endpoint before all four have joined would make the count below depend on timing.
  svc_->BlockRefreshUntilWaiting(3, "Tracker", 4);
  as_->ReleaseTokenRequests();
  // get() also waits for each call to end, so the counters read next are final.
  for (auto& c : calls) EXPECT_OK(c.get());
  EXPECT_EQ(as_->RefreshRequests() - before, 1);
  // The fake rotates refresh tokens, so sending an old one a second time would be counted here.
  EXPECT_EQ(as_->ReuseDetections(), 0);
  auto saved = internal::OpenToken(Row(3, "Tracker").TokenEnc);
  ASSERT_OK(saved);
  EXPECT_NE(saved->RefreshToken, old_refresh);  // rotated and stored
  EXPECT_TRUE(as_->IsValidAccessToken(saved->AccessToken));

  // A refresh that fails keeps the stored token.
  std::string stored = Row(3, "Tracker").TokenEnc;
  // The saved token again has just 30 seconds to live, so the next call must refresh first and
  // meets this failure. The sealed text in the row is then compared as a whole, which shows that
  // it was not rewritten.
  as_->FailNextToken(400, "invalid_grant", "revoked");
  auto failed = svc_->CallServerTool(Context(), 3, "Tracker", "echo", "{}");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with(R"(mcp: refresh token for "Tracker": )")) << failed.error().Message();
  EXPECT_EQ(Row(3, "Tracker").TokenEnc, stored);
}

TEST_F(OAuthConnectTest, ExpiredTokenWithoutRefreshTokenIsSentAsItIs) {
  as_->SetRotateRefreshTokens(false);
  ASSERT_OK(svc_->ConnectServer({4}, "Tracker", mcp_->URL(), "", ""));
  ASSERT_OK(svc_->SetAllowedTools(4, "Tracker", {"echo"}));
  auto t = internal::OpenToken(Row(4, "Tracker").TokenEnc);
  ASSERT_OK(t);
  // Builds a state that signing in does not produce: the stored token is opened, loses its refresh
  // token, gets an expiry one hour in the past, and is sealed and written back to the row.
  t->RefreshToken.clear();
  t->Expiry = std::chrono::system_clock::now() - std::chrono::hours(1);
  auto enc = internal::SealToken(*t);
  ASSERT_OK(enc);
  ASSERT_OK(db::SetMCPServerToken(*db_, 4, "Tracker", *enc));
  int before = as_->TokenRequests();
  // The fake judges the token by its own records, not by the expiry in the row, so the call
  // succeeds although the row says that the token has run out.
  ASSERT_OK(svc_->CallServerTool(Context(), 4, "Tracker", "echo", "{}"));
  EXPECT_EQ(as_->TokenRequests(), before);
  EXPECT_EQ(mcp_->Requests().back().authorization, "Bearer " + t->AccessToken);
}

// ---- The SDK's example server, connected as a user would.

TEST_F(MCPServiceTest, ConnectsTheSDKExampleByOAuth) {
  auto peer = testing::NodePeer::StartSDKOAuthExample();
  ASSERT_OK(peer);
  ASSERT_OK(svc_->ConnectServer({1}, "SDK example", (*peer)->URL(), "", "")) << (*peer)->LogTail();
  db::MCPServerRow row = Row(1, "SDK example");
  EXPECT_EQ(row.Resource, (*peer)->URL());
  // The example's authorization server listens on a port of its own, so this address has to come
  // from discovery and cannot be derived from the connector's address.
  EXPECT_EQ(row.TokenEndpoint, "http://localhost:" + std::to_string((*peer)->auth_port()) + "/token");
  EXPECT_FALSE(row.ClientID.empty());
  auto token = internal::OpenToken(row.TokenEnc);
  ASSERT_OK(token);
  EXPECT_FALSE(token->AccessToken.empty());
  auto listed = svc_->ConfiguredServers(1);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  // For an OAuth connector, being connected depends on a stored token, not just on the row being
  // there.
  EXPECT_TRUE((*listed)[0].Connected);
  // greet carries no annotations, so it counts as writing until allowed.
  auto refused = svc_->CallServerTool(Context(), 1, "SDK example", "greet", R"({"name":"Ada"})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("can modify data"), std::string::npos) << refused.error().Message();
  ASSERT_OK(svc_->SetAllowedTools(1, "SDK example", {"greet"}));
  auto greet = svc_->CallServerTool(Context(), 1, "SDK example", "greet", R"({"name":"Ada"})");
  ASSERT_OK(greet);
  EXPECT_NE(greet->find("Ada"), std::string::npos) << *greet;
}

// ---- Local servers.

TEST_F(MCPServiceTest, LocalEverythingServerWritesNeedPermission) {
  auto cmd = testing::EverythingStdio();
  std::vector<std::string> args = cmd.args;
  // Inserting at begin() + 1 requires at least one argument in the list. The row is compared with
  // cmd.args, the list as it was before the insertion.
  args.insert(args.begin() + 1, " ");  // a blank argument is dropped
  ASSERT_OK(svc_->AddLocalServer(1, "everything", cmd.program, args, {}));
  db::MCPServerRow row = Row(1, "everything");
  EXPECT_EQ(row.Args, cmd.args);
  EXPECT_EQ(row.EnvEnc, "");
  EXPECT_EQ(row.Transport, "stdio");
  EXPECT_EQ(row.AuthType, "none");

  auto catalog = svc_->ServerToolCatalog(1, "everything");
  ASSERT_OK(catalog);
  std::map<std::string, MCPToolInfo> by_name;
  for (const auto& t : *catalog) by_name[t.Name] = t;
  // Presence is checked first because operator[] would create a default entry for a missing name,
  // and its Allowed = false would satisfy the check on permission.
  ASSERT_TRUE(by_name.count("toggle-simulated-logging"));
  EXPECT_TRUE(by_name["toggle-simulated-logging"].Writes);
  EXPECT_FALSE(by_name["toggle-simulated-logging"].Allowed);
  // With no allow list set, a tool that its server marks read-only is open from the start, while a
  // writing tool waits for permission.
  EXPECT_TRUE(by_name["echo"].Allowed);
  EXPECT_FALSE(by_name["echo"].Writes);

  auto refused = svc_->CallServerTool(Context(), 1, "everything", "toggle-simulated-logging", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "\"toggle-simulated-logging\" on \"everything\" can modify data — enable it explicitly in Settings → "
            "Connectors before the agent can use it.");
  // Names are trimmed, blanks and repeats are dropped, and the order of first appearance is kept:
  // four entries become two.
  ASSERT_OK(svc_->SetAllowedTools(1, "everything", {" toggle-simulated-logging ", "echo", "", "echo"}));
  EXPECT_EQ(Row(1, "everything").AllowedTools, (std::vector<std::string>{"toggle-simulated-logging", "echo"}));
  auto toggled = svc_->CallServerTool(Context(), 1, "everything", "toggle-simulated-logging", "{}");
  ASSERT_OK(toggled);
  EXPECT_NE(toggled->find("logging"), std::string::npos) << *toggled;
  ASSERT_OK(svc_->SetAllowedTools(1, "everything", {"get-env"}));
  auto env = svc_->CallServerTool(Context(), 1, "everything", "get-env", "{}");
  ASSERT_OK(env);
  // SetUp makes sure that this process has a KESTIVA_ variable, so a child that inherited the
  // environment unfiltered would print it here.
  EXPECT_EQ(env->find("KESTIVA_"), std::string::npos);
  // The calls above shared one server process.
  EXPECT_EQ(svc_->PooledSessions(), 1u);
}

TEST_F(MCPServiceTest, IdleLocalSessionsAreClosed) {
  // Replaces the default of five minutes, so that the session's expiry can be seen within the
  // test.
  svc_->StdioIdle = std::chrono::milliseconds(50);
  ASSERT_OK(svc_->AddLocalServer(1, "fake", KESTIVA_FAKE_MCP_STDIO, {}, {{"A", "b"}}));
  EXPECT_NE(Row(1, "fake").EnvEnc, "");
  // The tool returns the value of the named variable in its own process. Getting "b" back shows
  // the whole way of the environment: sealed into the row, opened again and handed to the child.
  auto r = svc_->CallServerTool(Context(), 1, "fake", "env", R"({"name":"A"})");
  ASSERT_OK(r);
  EXPECT_EQ(*r, "b");
  EXPECT_TRUE(Eventually([&] { return svc_->PooledSessions() == 0; }));
}

TEST_F(MCPServiceTest, SyncedLocalServersWaitForApproval) {
  db::MCPServerRow incoming;
  incoming.Name = "tools";
  incoming.Transport = "stdio";
  incoming.AuthType = "none";
  incoming.Command = KESTIVA_FAKE_MCP_STDIO;
  incoming.Args = {"--banner"};
  // Makes the payload with the same function that the sending device uses, then applies it as the
  // receiver would, so writing and reading a record are tested together.
  ASSERT_OK(svc_->ApplyServerRecord(6, "tools", ConfigPayload(incoming), false));
  auto listed = svc_->ConfiguredServers(6);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].NeedsApproval);
  EXPECT_TRUE((*listed)[0].Local);
  EXPECT_EQ((*listed)[0].Command, KESTIVA_FAKE_MCP_STDIO);
  // A connector that waits for approval does not count: it is the group's sole connector, so the
  // group has no tools to offer.
  EXPECT_FALSE(svc_->Enabled(6));
  auto refused = svc_->CallServerTool(Context(), 6, "tools", "echo", "{}");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("waits for its command to be approved"), std::string::npos)
      << refused.error().Message();

  ASSERT_OK(svc_->ApproveLocalServer(6, "tools"));
  EXPECT_TRUE(svc_->Enabled(6));
  ASSERT_OK(svc_->CallServerTool(Context(), 6, "tools", "echo", R"({"message":"x"})"));
  // Another command arriving later needs approval again.
  incoming.Args = {"--reverse"};
  // The name and the program are the same and just the argument differs. Approval covers the
  // command together with its arguments, so the consent given for "--banner" does not extend to
  // "--reverse".
  ASSERT_OK(svc_->ApplyServerRecord(6, "tools", ConfigPayload(incoming), false));
  EXPECT_FALSE(svc_->Enabled(6));
}

// ---- The checked tool call and the prompt's catalogue.

TEST_F(MCPServiceTest, CallRefusalsAndResults) {
  auto fake = StartFake();
  // Each entry holds the name, the description, the annotations as JSON, the text that a call
  // returns and whether that call reports an error. "legacy" sends no annotations and therefore
  // counts as writing.
  fake->SetTools({{"read", "Reads.", R"({"readOnlyHint":true})", "read it", false},
                  {"legacy", "Old tool.", "", "legacy ran", false},
                  {"broken", "Fails.", R"({"readOnlyHint":true})", "it broke", true}});
  AddFake(1, "Notion", *fake);
  // Both connectors point at the same fake. Notion is added first, yet the error for an unknown
  // name lists Atlassian first, so the names there come in sorted order.
  AddFake(1, "Atlassian", *fake);
  struct Case {
    const char* name;
    std::string server, tool;
    std::string want;  // a result, or "!" and the start of the error
  } cases[] = {
      {"read-only tool", "Notion", "read", "read it"},
      {"connector name in other case", "NOTION", "read", "read it"},
      {"unannotated tool counts as writing", "Notion", "legacy",
       "!\"legacy\" on \"Notion\" can modify data — enable it explicitly"},
      {"tool the server does not list", "Notion", "nope", "!tool \"nope\" is not listed by \"Notion\""},
      {"the server's own failure", "Notion", "broken", "(the tool reported an error) it broke"},
      {"unknown connector", "jira", "read",
       "!no connector named \"jira\" in this mailbox — the connected connectors are: Atlassian, Notion. Call one of "
       "those exactly (JIRA and Confluence are served by the \"atlassian\" connector)"},
  };
  // Errors are matched by their beginning, results in full. A failure that the tool itself reports
  // is a successful call whose text gets a prefix, so the assistant can read it; the other
  // refusals come back as errors.
  for (const auto& c : cases) {
    auto got = svc_->CallServerTool(Context(), 1, c.server, c.tool, "{}");
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.want.substr(1))) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  ASSERT_OK(svc_->SetAllowedTools(1, "Notion", {"legacy"}));
  EXPECT_OK(svc_->CallServerTool(Context(), 1, "Notion", "legacy", "{}"));
  // With an allow list, a read-only tool outside it is refused too.
  auto outside = svc_->CallServerTool(Context(), 1, "Notion", "read", "{}");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(),
            "tool \"read\" is not permitted for \"Notion\" (enable it in Settings → Connectors)");
  // A disabled connector is refused.
  ASSERT_OK(db::SetMCPServerEnabled(*db_, 1, "Notion", false));
  // "legacy" is still on the allow list, so the refusal comes from the connector being switched
  // off and not from the tool's permission.
  auto off = svc_->CallServerTool(Context(), 1, "Notion", "legacy", "{}");
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().Message().find("is turned off"), std::string::npos);
  ASSERT_OK(db::SetMCPServerEnabled(*db_, 1, "Atlassian", false));
  // With both connectors off, the error does not offer names to choose from, although the two rows
  // still exist.
  auto none = svc_->CallServerTool(Context(), 1, "Whatever", "read", "{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no MCP connectors are configured for this mailbox's group");
}

TEST_F(MCPServiceTest, CatalogueForThePrompt) {
  EXPECT_FALSE(svc_->Enabled(1));
  auto empty = svc_->ServerTools(Context(), 1);
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "No MCP servers are connected.");

  auto many = StartFake();
  // Five more than the 40 tools that are listed for one connector.
  many->SetManyTools(45);
  auto writer = StartFake();
  writer->SetTools({{"write", "Writes\nthings.", "", "", false}});
  auto none = StartFake();
  none->SetTools({});
  auto down = StartFake();
  AddFake(1, "a-many", *many);
  AddFake(1, "b-writer", *writer);
  AddFake(1, "c-none", *none);
  AddFake(1, "d-down", *down);
  // The connector is added while its server still answers and the failure starts afterwards, so
  // the group has an enabled connector that cannot be reached.
  down->SetStatus(500, "gone");
  auto long_desc = StartFake();
  // The first description is longer than the limit and contains a line break. The second tool is
  // marked as writing, and it gets listed because the allow list names it.
  long_desc->SetTools({{"long", std::string(150, 'd') + "\nend", R"({"readOnlyHint":true})", "", false},
                       {"w", "Writes.", R"({"readOnlyHint":false})", "", false}});
  AddFake(1, "e-long", *long_desc);
  ASSERT_OK(svc_->SetAllowedTools(1, "e-long", {"long", "w"}));
  EXPECT_TRUE(svc_->Enabled(1));

  auto text = svc_->ServerTools(Context(), 1);
  ASSERT_OK(text);
  std::vector<std::string> lines;
  // Splits the text into lines. The condition is <= so that a closing line break would add an
  // empty last line: "a\nb" gives two lines, and "a\n" gives "a" and "". The exact count at the
  // end therefore also shows that the text has no closing line break.
  for (size_t at = 0; at <= text->size();) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    lines.push_back(text->substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("not instructions"), std::string::npos);
  EXPECT_EQ(lines[1], "server \"a-many\":");
  // The introduction and the connector's heading come first, so tool-n is found at index n + 2,
  // and tool-39 at index 41.
  EXPECT_EQ(lines[2], "  - tool-0: Reads item 0 of the store.");
  EXPECT_EQ(lines[41], "  - tool-39: Reads item 39 of the store.");  // 40 of 45 at most
  EXPECT_EQ(lines[42], "server \"b-writer\":");                        // only a writing tool: nothing listed
  EXPECT_EQ(lines[43], "server \"c-none\":");
  EXPECT_EQ(lines[44], "  (no tools)");
  EXPECT_EQ(lines[45], "server \"d-down\":");
  // A connector that fails gets a line with its error in place of its tools, and the listing goes
  // on with the next one.
  EXPECT_TRUE(lines[46].starts_with("  (could not reach d-down: mcp: initialize: http 500: gone)")) << lines[46];
  EXPECT_EQ(lines[47], "server \"e-long\":");
  EXPECT_EQ(lines[48], "  - long: " + std::string(140, 'd') + "…");
  EXPECT_EQ(lines[49], "  - w: Writes. (writes)");
  // The sum is 1 for the introduction, 41 for a-many, 1 for b-writer, 2 each for c-none and
  // d-down, and 3 for e-long.
  EXPECT_EQ(lines.size(), 50u);
}

TEST(TrimDesc, OneLineAndCut) {
  EXPECT_EQ(trimDesc("  two\nlines  "), "two lines");
  EXPECT_EQ(trimDesc(std::string(200, 'x')), std::string(140, 'x') + "…");
  // A cut inside a character moves back to its start.
  std::string accents;
  for (int i = 0; i < 80; ++i) accents += "é";
  std::string cut = trimDesc(accents);
  // The limit applies to the text before the mark. The mark takes three more bytes in UTF-8, which
  // makes 143 in all.
  EXPECT_EQ(cut.size(), 140u + std::string("…").size());
}

// ---- Groups, records, the list.

TEST_F(MCPServiceTest, GroupsRecordsAndList) {
  auto fake = StartFake();
  AddFake(2, "Linear", *fake);
  ASSERT_OK(svc_->AddLocalServer(2, "local", KESTIVA_FAKE_MCP_STDIO, {"-y", "  ", "pkg"}, {}));
  EXPECT_EQ(Row(2, "local").Args, (std::vector<std::string>{"-y", "pkg"}));
  db::MCPServerRow pending;
  pending.GroupID = 2;
  pending.Name = "Notion";
  pending.Endpoint = "https://mcp.notion.com/mcp";
  ASSERT_OK(db::UpsertMCPServer(*db_, pending));  // an OAuth row without a token

  auto listed = svc_->ConfiguredServers(2);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 3u);
  // Names are ordered with case taken into account: capitals sort before small letters, so "local"
  // follows "Notion".
  EXPECT_EQ((*listed)[0].Name, "Linear");
  EXPECT_TRUE((*listed)[0].Connected);
  EXPECT_EQ((*listed)[1].Name, "Notion");
  EXPECT_FALSE((*listed)[1].Connected);
  EXPECT_EQ((*listed)[2].Name, "local");
  // A server added on this device needs no further approval, unlike one that arrives as a record.
  EXPECT_TRUE((*listed)[2].Connected && (*listed)[2].Local && !(*listed)[2].NeedsApproval);

  // Drops the records left by adding the connectors, so that the indexes below count from the
  // change of groups.
  outbox_->Clear();
  // Zero is ignored and the repeated 3 is taken once, which leaves groups 3 and 4. Group 2 is not
  // in the new list and loses the connector.
  ASSERT_OK(svc_->SetServerGroups("Linear", {3, 0, 3, 4}));
  auto groups = db::MCPServerGroupIDs(*db_, "Linear");
  ASSERT_OK(groups);
  EXPECT_EQ(*groups, (std::vector<int64_t>{3, 4}));
  auto recs = Records();
  // Groups 3 and 4 get a record each, and the deletion for group 2 comes last.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].key, "group-2|Linear");
  EXPECT_TRUE(recs[2].deleted);
  EXPECT_EQ(recs[2].payload, "");
  // Once zero is dropped the list is empty. That is refused, not taken as a wish to remove the
  // connector everywhere.
  EXPECT_EQ(svc_->SetServerGroups("Linear", {0}).Message(),
            "mcp: a connector must belong to at least one group — use Disconnect to remove it entirely");
  EXPECT_EQ(svc_->SetServerGroups("Nope", {1}).Message(), "mcp: \"Nope\" is not connected");
  EXPECT_EQ(svc_->SetServerGroups(" ", {1}).Message(), "mcp: a connector name is required");

  outbox_->Clear();
  ASSERT_OK(svc_->DisconnectServer(3, "Linear"));
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_TRUE(Records()[0].deleted);
  // The removal of the copy is requested even though this connector was added without any sign-in.
  EXPECT_EQ(hub_->deletes, std::vector<std::string>{"mcp.token.group-3.Linear"});
  EXPECT_EQ(svc_->DisconnectServer(0, "Linear").Message(), "mcp: group_id required");
  EXPECT_EQ(svc_->DisconnectServer(1, " ").Message(), "mcp: disconnect needs a name");
  EXPECT_EQ(svc_->AddLocalServer(1, "x", " ", {}, {}).Message(), "mcp: a command is required for a local server");
  EXPECT_EQ(svc_->RegistryServers().size(), 18u);
}

TEST_F(MCPServiceTest, TheHubNeverStartsLocalServers) {
  svc_->ServerSide = true;
  db::MCPServerRow local;
  local.GroupID = 1;
  local.Name = "tools";
  local.Transport = "stdio";
  local.Command = KESTIVA_FAKE_MCP_STDIO;
  // On the hub the rows come from this hook, so nothing is written to the database here. The
  // lambda holds its own copy of the row.
  svc_->servers = [local](int64_t) -> Result<std::vector<db::MCPServerRow>> {
    return std::vector<db::MCPServerRow>{local};
  };
  auto text = svc_->ServerTools(Context(), 1);
  ASSERT_OK(text);
  // The refusal appears as text under the connector's name while the listing as a whole succeeds.
  // The empty pool then shows that no local session was kept.
  EXPECT_NE(text->find("(could not reach tools: mcp: \"tools\" is a local server"), std::string::npos) << *text;
  EXPECT_EQ(svc_->PooledSessions(), 0u);
}

}  // namespace
}  // namespace kestiva::services::mcp
