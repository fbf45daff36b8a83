// The HTTP transport against the loopback fake (the shapes real servers
// never produce) and against the reference server over streamable HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/mcp/mcp.h"
#include "core/netguard/netguard.h"
#include "testing/fake_mcp/fake_mcp.h"
#include "testing/mcp_peers/peers.h"

namespace kestiva::mcp {
namespace {

using testing::FakeMCPServer;

// The switch is a call on netguard and not on a client, so it outlasts the test that sets it.
// TearDown puts it back to false even when an ASSERT leaves the test body early, so the next suite
// starts with private addresses refused.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { netguard::SetAllowPrivateForTesting(true); }
  void TearDown() override { netguard::SetAllowPrivateForTesting(false); }
};

// EXPECT and not ASSERT, because a failing gtest ASSERT returns without a value and cannot stand
// in a function that returns one. A failed start marks the test as failed and yields null.
std::unique_ptr<FakeMCPServer> StartFake() {
  auto f = FakeMCPServer::Start();
  EXPECT_TRUE(f) << f.error().Message();
  return f ? std::move(*f) : nullptr;
}

// Waits (bounded) for a condition that another thread makes true.
template <class F>
bool Eventually(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f()) {
    // The condition is tested before the deadline, so one that already holds returns without a
    // sleep, and one that turns true during the last sleep still counts.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using LoopbackClientTest = LoopbackTest;

TEST_F(LoopbackClientTest, HandshakeHeadersAndClose) {
  auto fake = StartFake();
  ClientConfig cfg;
  // The blanks around the token and the URL are deliberate. The requests arriving at all and the
  // exact "Bearer tok" below show that both are trimmed before use.
  cfg.token = " tok ";
  Client c(" " + fake->URL() + " ", cfg);
  auto info = c.Initialize(Context());
  ASSERT_OK(info);
  EXPECT_EQ(info->Name, "fake-mcp");
  EXPECT_EQ(info->Version, "1.2.3");
  EXPECT_EQ(info->Capabilities, R"({"tools":{"listChanged":true}})");
  auto tools = c.ListTools(Context());
  ASSERT_OK(tools);
  ASSERT_EQ(tools->size(), 3u);
  auto r = c.CallTool(Context(), "echo", R"({"message":"hi"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Text(), "Echo: hi");
  ASSERT_OK(c.Close(Context()));

  auto reqs = fake->Requests();
  // Initialize accounts for two requests, the call itself and notifications/initialized.
  // tools/list, tools/call and the DELETE sent by Close make five, in that order.
  ASSERT_EQ(reqs.size(), 5u);
  // initialize: no session and no protocol header yet; everything after
  // carries both, and every request the bearer.
  EXPECT_EQ(reqs[0].rpc_method, "initialize");
  EXPECT_EQ(reqs[0].session_id, "");
  EXPECT_EQ(reqs[0].protocol_version, "");
  auto init = ParseJSON(reqs[0].body);
  ASSERT_OK(init);
  EXPECT_EQ((*init)["id"], 1);
  EXPECT_EQ((*init)["params"]["clientInfo"]["name"], "Kestiva");
  EXPECT_EQ((*init)["params"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(reqs[1].rpc_method, "notifications/initialized");
  EXPECT_EQ(reqs[4].method, "DELETE");
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].authorization, "Bearer tok") << i;
    // Only the bearer is checked on request 0, since the session id is first handed out in the
    // answer to it.
    if (i == 0) continue;
    EXPECT_EQ(reqs[i].session_id, c.SessionID()) << i;
    EXPECT_EQ(reqs[i].protocol_version, "2025-06-18") << i;
  }
  // Without this the comparisons in the loop would also hold if no session had ever been set, with
  // both sides empty. It also shows that the client keeps its id after Close.
  EXPECT_FALSE(c.SessionID().empty());

  // No session, nothing to end.
  Client fresh(fake->URL());
  // Drops the five requests of the first client, so that an empty list can only mean the fresh one
  // sent nothing.
  fake->ClearRequests();
  ASSERT_OK(fresh.Close(Context()));
  EXPECT_TRUE(fake->Requests().empty());
}

// Each case sets the fake up, runs Initialize and then ListTools, and
// names the error expected from the first step that fails.
TEST_F(LoopbackClientTest, FailureShapes) {
  struct Case {
    const char* name;
    std::function<void(FakeMCPServer&)> setup;
    const char* want_init;  // "" = success
    const char* want_list;  // "" = success; only when initialize succeeds
  } cases[] = {
      {"202 to initialize", [](FakeMCPServer& f) { f.SetInitialize202(true); },
       "mcp: decode initialize result: unexpected end of JSON input", ""},
      {"html answer", [](FakeMCPServer& f) { f.SetContentType("text/html; charset=utf-8"); },
       R"(mcp: initialize: unexpected content-type "text/html; charset=utf-8")", ""},
      {"json type in other case and with parameters",
       [](FakeMCPServer& f) { f.SetContentType(" Application/JSON ; charset=utf-8"); }, "", ""},
      {"answer with another id", [](FakeMCPServer& f) { f.SetIDMismatch(true); },
       "mcp: initialize: response id mismatch", ""},
      {"another protocol revision", [](FakeMCPServer& f) { f.SetServerProtocolVersion("2099-01-01"); }, "", ""},
      {"500 with a word", [](FakeMCPServer& f) { f.SetStatus(500, "  broken \n"); }, "mcp: initialize: http 500: broken",
       ""},
      {"500 blank", [](FakeMCPServer& f) { f.SetStatus(500, "   "); }, "mcp: initialize: http 500", ""},
      {"401", [](FakeMCPServer& f) { f.SetStatus(401, ""); }, "mcp: unauthorized", ""},
      {"403", [](FakeMCPServer& f) { f.SetStatus(403, ""); }, "mcp: unauthorized", ""},
      {"404 without a session", [](FakeMCPServer& f) { f.SetStatus(404, ""); }, "mcp: initialize: http 404", ""},
      {"redirect", [](FakeMCPServer& f) { f.SetRedirect("http://127.0.0.1:1/elsewhere"); },
       "mcp: initialize: http 307", ""},
      {"twenty pages", [](FakeMCPServer& f) { f.SetToolPages(20); }, "", ""},
      {"twenty-one pages", [](FakeMCPServer& f) { f.SetToolPages(21); }, "", "mcp: tools/list exceeded 20 pages"},
      {"9 MiB body", [](FakeMCPServer& f) { f.SetBodyBytes(9 * 1024 * 1024); },
       "mcp: initialize: decode response: ", ""},
      {"sse without the answer",
       [](FakeMCPServer& f) {
         // The mismatch shows differently here than in the plain JSON case above: on a stream an
         // answer with another id is passed over, and the failure is reported only when the stream
         // ends.
         f.SetAnswer(FakeMCPServer::Answer::kSSE);
         f.SetIDMismatch(true);
       },
       "mcp: initialize: sse stream ended without a matching response", ""},
  };
  for (const auto& c : cases) {
    // A new fake and a new client for each case, so that no setting, session or recorded request
    // carries over to the next.
    auto fake = StartFake();
    c.setup(*fake);
    Client client(fake->URL());
    auto info = client.Initialize(Context());
    if (std::string(c.want_init).empty()) {
      ASSERT_OK(info) << c.name;
      auto tools = client.ListTools(Context());
      if (std::string(c.want_list).empty()) {
        EXPECT_OK(tools) << c.name;
      } else {
        ASSERT_FALSE(tools) << c.name;
        // Compared in full, because the page limit's message is fixed. Twenty pages still succeed,
        // as the twentieth carries no further cursor; with twenty-one it does, and the limit is
        // hit.
        EXPECT_EQ(tools.error().Message(), c.want_list) << c.name;
      }
      // Whatever revision the server named, ours is what is sent.
      EXPECT_EQ(fake->Requests().back().protocol_version, "2025-06-18") << c.name;
    } else {
      ASSERT_FALSE(info) << c.name;
      // Only the start is compared: the 9 MiB case ends in the parser's own words, which the table
      // leaves open.
      EXPECT_TRUE(info.error().Message().starts_with(c.want_init)) << c.name << ": " << info.error().Message();
    }
  }
}

TEST_F(LoopbackClientTest, FixedErrorsAndRPCErrors) {
  auto fake = StartFake();
  Client c(fake->URL());
  ASSERT_OK(c.Initialize(Context()));
  auto unknown = c.CallTool(Context(), "nope", "");
  ASSERT_FALSE(unknown);
  // The code is read from the RPCError that AsError attaches as payload, so a caller can act on
  // -32602 without parsing the message.
  const RPCError* rpc = FindPayload<RPCError>(unknown.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32602);
  EXPECT_EQ(unknown.error().Message(), "mcp: rpc error -32602: Unknown tool: nope");

  // Set only after the handshake, so the client already holds a session when the fake begins to
  // expire them.
  fake->SetExpireSessions(true);
  auto expired = c.ListTools(Context());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), ErrSessionExpired));
  // Session expiry is still switched on here, so this also shows that the forced 403 decides the
  // outcome.
  fake->SetStatus(403, "");
  EXPECT_TRUE(Is(c.ListTools(Context()).error(), ErrUnauthorized));
}

TEST_F(LoopbackClientTest, EventStreams) {
  struct Case {
    const char* name;
    // The flags go one by one to SetSSENoise, SetSplitData and SetHoldStreamOpen below. The third
    // case combines noise with a held stream, so the client must pick out its answer without
    // waiting for the end.
    bool noise, split, hold;
  } cases[] = {
      {"notification, server request and other answers first", true, false, false},
      {"one event in two data lines", false, true, false},
      {"a stream the server never closes", true, false, true},
  };
  for (const auto& c : cases) {
    auto fake = StartFake();
    fake->SetAnswer(FakeMCPServer::Answer::kSSE);
    fake->SetSSENoise(c.noise);
    fake->SetSplitData(c.split);
    fake->SetHoldStreamOpen(c.hold);
    Client client(fake->URL());
    ASSERT_OK(client.Initialize(Context())) << c.name;
    auto r = client.CallTool(Context(), "echo", R"({"message":"x"})");
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->Text(), "Echo: x") << c.name;
    if (c.hold) {
      // The call returned on its answer and closed the stream itself.
      EXPECT_TRUE(Eventually([&] { return fake->StreamsLeftByClient() == 2; })) << fake->StreamsLeftByClient();
    }
  }
}

TEST_F(LoopbackClientTest, TokensNeverTravelInTheClear) {
  auto fake = StartFake();
  // Undoes the fixture's setting once the fake is up, so its plain http address on loopback gets
  // the treatment it would get outside tests.
  netguard::SetAllowPrivateForTesting(false);
  ClientConfig cfg;
  cfg.token = "secret";
  Client c(fake->URL(), cfg);
  auto info = c.Initialize(Context());
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().Message().find("must use https"), std::string::npos) << info.error().Message();
  // The error alone would not prove the point: an empty list shows that the refusal came before
  // anything was sent, the token included.
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(LoopbackClientTest, ExchangeLimitCutsASilentServer) {
  auto fake = StartFake();
  fake->SetAnswer(FakeMCPServer::Answer::kSSE);
  Client good(fake->URL());
  // Shows that event-stream answers work against this fake first, so the failure further down
  // comes from the two settings that follow and not from a broken setup.
  ASSERT_OK(good.Initialize(Context()));
  fake->SetIDMismatch(true);
  // With a foreign id the awaited answer never comes, and with the stream held open its end never
  // comes either. That leaves the 300 ms limit of the client below as the thing that ends the
  // call.
  fake->SetHoldStreamOpen(true);
  ClientConfig cfg;
  cfg.http = GuardedHTTPClient(std::chrono::milliseconds(300));
  Client c(fake->URL(), cfg);
  auto info = c.Initialize(Context());
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Message().starts_with("mcp: initialize: ")) << info.error().Message();
}

// ---- The reference server over streamable HTTP.

class EverythingHTTPTest : public LoopbackTest {
 protected:
  // One server process serves the whole suite, so a test added here shares it with the others and
  // should open its own session.
  static void SetUpTestSuite() {
    auto p = testing::NodePeer::StartEverythingHTTP();
    ASSERT_TRUE(p) << p.error().Message();
    peer_ = std::move(*p);
  }
  static void TearDownTestSuite() { peer_.reset(); }
  static std::unique_ptr<testing::NodePeer> peer_;
};
std::unique_ptr<testing::NodePeer> EverythingHTTPTest::peer_;

TEST_F(EverythingHTTPTest, ToolsOverEventStreams) {
  Client c(peer_->URL());
  auto info = c.Initialize(Context());
  ASSERT_OK(info) << peer_->LogTail();
  EXPECT_FALSE(info->Name.empty());
  // The answer to initialize carried the session id.
  EXPECT_FALSE(c.SessionID().empty());
  auto tools = c.ListTools(Context());
  ASSERT_OK(tools);
  std::map<std::string, Tool> by_name;
  for (const auto& t : *tools) by_name[t.Name] = t;
  // Must come before the lookups below: operator[] on a missing name would insert an empty Tool,
  // and as a tool without annotations counts as writing, the second check would pass for a tool
  // that is not there.
  ASSERT_TRUE(by_name.count("echo") && by_name.count("get-sum") && by_name.count("toggle-simulated-logging"));
  EXPECT_FALSE(by_name["echo"].Writes());
  EXPECT_TRUE(by_name["toggle-simulated-logging"].Writes());

  // The umlaut takes two bytes in UTF-8, so this covers text outside ASCII in both directions.
  auto echo = c.CallTool(Context(), "echo", R"({"message":"über"})");
  ASSERT_OK(echo);
  EXPECT_NE(echo->Text().find("über"), std::string::npos) << echo->Text();
  auto sum = c.CallTool(Context(), "get-sum", R"({"a":2,"b":40})");
  ASSERT_OK(sum);
  EXPECT_NE(sum->Text().find("42"), std::string::npos) << sum->Text();
  auto slow = c.CallTool(Context(), "trigger-long-running-operation", R"({"duration":0.2,"steps":2})");
  ASSERT_OK(slow);
  EXPECT_NE(slow->Text().find("completed"), std::string::npos) << slow->Text();
  // Bad arguments are the tool's failure, not the call's.
  auto bad = c.CallTool(Context(), "get-sum", R"({"a":"two"})");
  // Servers differ in how they report this: as a result with isError set, or as a JSON-RPC error.
  // Both pass, but a failure without an RPCError payload, such as one of the transport, does not.
  if (bad) {
    EXPECT_TRUE(bad->IsError) << bad->Text();
  } else {
    EXPECT_NE(FindPayload<RPCError>(bad.error()), nullptr) << bad.error().Message();
  }

  // Close ends the server's session: the id the client still holds is
  // unknown there now (this server answers 400 rather than 404).
  ASSERT_OK(c.Close(Context()));
  auto after = c.ListTools(Context());
  ASSERT_FALSE(after);
  // These words are the server's own. They reach the message because the client appends the body
  // of a failed HTTP answer, as in the "500 with a word" case above.
  EXPECT_NE(after.error().Message().find("No valid session ID"), std::string::npos) << after.error().Message();
}

}  // namespace
}  // namespace kestiva::mcp
