// The agent control service over a real engine and store: summaries made on
// this device, asked of the sync server, or read from the synced copy when
// the server cannot answer; the ranking's refusal for a server-run group;
// and the shared fixture of the server's thread-summary route.
#include "desktop/internal/agentctl/agentctl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/base/log_capture.h"
#include "core/db/agent/agent.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::agentctl {
namespace {

// A summary producer that writes what the test says.
class Summary final : public agent::Producer {
 public:
  // Must equal the kind that Synced() stores under, so that rows made here and rows made to look
  // synced are found by the same read.
  std::string Kind() const override { return "thread.summary"; }
  int PromptVersion() const override { return 2; }
  Result<std::vector<agent::Artifact>> Run(const Context&, int64_t, const std::string& params,
                                           const agent::Deps&) const override {
    // Counted before the failure check, so a failing run counts too. The number goes into the
    // payload, which lets a test tell a fresh run from a stored one: the second call writes "run
    // 2".
    ++runs;
    if (fail) return Fail(Error::New("thread.summary: the model returned no summary"));
    auto p = ParseJSON(params);
    agent::Artifact a;
    // The subject key is taken from the params, so the params must be an object with a string
    // thread_key. It is the key a later GetThreadSummary looks the row up by.
    a.SubjectKey = (*p)["thread_key"].get<std::string>();
    a.Payload = {{"thread_key", a.SubjectKey}, {"summary", "run " + std::to_string(runs)}};
    return std::vector<agent::Artifact>{a};
  }
  // Mutable because Run is const in the interface while the tests read the count straight from the
  // object.
  mutable int runs = 0;
  bool fail = false;
};

// Stands in for the sync server. The switches are read at each call, so one object can answer, go
// down and answer differently within a test.
class ScriptedServer final : public agent::ThreadSummaryViaServer {
 public:
  Result<std::optional<std::string>> ThreadSummary(const Context&, int64_t group_id, const std::string& key,
                                                   bool refresh) override {
    // Recorded before the down check, so an ask that fails is still listed.
    asked.push_back({group_id, key, refresh});
    if (down) return Fail(Error::New("can't reach the sync server — is it running?"));
    return answer;
  }
  struct Ask {
    int64_t group;
    std::string key;
    bool refresh;
  };
  std::vector<Ask> asked;
  bool down = false;
  std::optional<std::string> answer;
};

// Puts a real engine with one producer on the mail fixture's database; db_, group_ and Count come
// from the base class.
class AgentCtlTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    engine_ = std::make_shared<agent::Engine>();
    engine_->DB = db_;
    engine_->Host = "device";
    // Read through the fixture at each call, so a test may flip cloud_ after SetUp and the next
    // call sees the group in the other mode.
    engine_->Mode = [this](int64_t) { return std::string(cloud_ ? "server" : "local"); };
    summary_ = std::make_shared<Summary>();
    engine_->Producers.Register(summary_);
    svc_.Engine = engine_;
    // Built but not handed to svc_. A test that wants a reachable server sets svc_.Cross itself,
    // which leaves room to check the case without one first.
    server_ = std::make_shared<ScriptedServer>();
  }
  // Writes a row straight to the store as if sync had delivered it, bypassing the engine, so the
  // payload may be text that no producer would write.
  void Synced(const std::string& key, const std::string& payload) {
    db::AgentOutput o;
    o.GroupID = group_;
    o.Kind = "thread.summary";
    o.SubjectKey = key;
    o.Payload = payload;
    o.ProducedBy = "server";
    ASSERT_OK(db::PutAgentOutput(*db_, o));
  }

  std::shared_ptr<agent::Engine> engine_;
  std::shared_ptr<Summary> summary_;
  std::shared_ptr<ScriptedServer> server_;
  Service svc_;
  bool cloud_ = false;
};

// In local mode both the plain and the refreshing call run the producer; a stored summary is not
// reused for the first kind of call.
TEST_F(AgentCtlTest, ThisDeviceProducesEachTime) {
  auto first = svc_.SummariseThread(Context(), group_, "t1");
  ASSERT_OK(first);
  EXPECT_EQ((*first)["summary"], "run 1");
  auto again = svc_.RefreshThreadSummary(Context(), group_, "t1");
  ASSERT_OK(again);
  EXPECT_EQ((*again)["summary"], "run 2");
  // The second run adds a row instead of replacing the first, and the read below picks the later
  // one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_outputs"), 2);
  auto stored = svc_.GetThreadSummary(group_, "t1");
  ASSERT_OK(stored);
  // The first dereference opens the Result, the second the value inside it. For a key with nothing
  // stored the read still succeeds and the inner value is empty.
  EXPECT_EQ((**stored)["summary"], "run 2");
  EXPECT_FALSE(*svc_.GetThreadSummary(group_, "other"));

  summary_->fail = true;
  EXPECT_EQ(svc_.SummariseThread(Context(), group_, "t1").error().Message(),
            "thread.summary: the model returned no summary");

  Status st = svc_.GetAgentStatus(group_);
  EXPECT_TRUE(st.Runs);
  EXPECT_EQ(st.Runner, "this device");
  EXPECT_EQ(st.Kinds, std::vector<std::string>{"thread.summary"});
  EXPECT_FALSE(st.HasCompleter);
  // Compared as text, so the order and spelling of the keys are fixed as well as the values.
  EXPECT_EQ(ToJSON(st).dump(), R"({"runs":true,"runner":"this device","kinds":["thread.summary"],"hasCompleter":false})");
}

TEST_F(AgentCtlTest, AServerRunGroupAsksTheServerThenFallsBackToTheSyncedCopy) {
  cloud_ = true;
  // No server to ask and nothing synced.
  EXPECT_EQ(svc_.SummariseThread(Context(), group_, "t1").error().Message(),
            "agent: Kestiva cannot reach your sync server. Try again later");

  svc_.Cross = server_;
  server_->answer = R"({"thread_key":"t1","summary":"from the server"})";
  auto got = svc_.RefreshThreadSummary(Context(), group_, "t1");
  ASSERT_OK(got);
  EXPECT_EQ((*got)["summary"], "from the server");
  ASSERT_EQ(server_->asked.size(), 1u);
  EXPECT_TRUE(server_->asked[0].refresh);
  // The answer came from the server alone; the local producer stays registered but must not be run
  // for such a group.
  EXPECT_EQ(summary_->runs, 0) << "nothing runs here";

  server_->down = true;
  // Only t1 gets a synced copy. With the server down, t1 therefore falls back to it while t2 below
  // has nothing to fall back to and fails.
  Synced("t1", R"({"thread_key":"t1","summary":"synced"})");
  // Has to exist before the call, since the fallback is reported only in the log while the caller
  // gets an ordinary success.
  LogCapture log;
  got = svc_.SummariseThread(Context(), group_, "t1");
  ASSERT_OK(got);
  EXPECT_EQ((*got)["summary"], "synced");
  EXPECT_NE(log.Text().find("agent: thread summary via sync server failed (group=" + std::to_string(group_) +
                            "), using the synced copy: can't reach the sync server"),
            std::string::npos)
      << log.Text();
  // The caller sees the general message, not the server's own error text.
  EXPECT_EQ(svc_.SummariseThread(Context(), group_, "t2").error().Message(),
            "agent: Kestiva cannot reach your sync server. Try again later");

  Status st = svc_.GetAgentStatus(group_);
  EXPECT_FALSE(st.Runs);
  EXPECT_EQ(st.Runner, "sync server");
  // No ranker is registered in this fixture, yet the error is the refusal, so the group's mode is
  // checked before a producer is looked up.
  EXPECT_EQ(svc_.RunAskRank(Context(), group_).error().Message(),
            "the sync server runs this group's agent work, not this device");
}

// Covers two kinds of bad payload: "[1,2]" is valid JSON but not an object, and "{oops" does not
// parse. Both must give an error, not an empty answer.
TEST_F(AgentCtlTest, StoredCopiesThatDoNotRead) {
  Synced("bad", "[1,2]");
  auto got = svc_.GetThreadSummary(group_, "bad");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("agent: stored thread summary is unreadable: ", 0), 0u);
  Synced("broken", "{oops");
  EXPECT_FALSE(svc_.GetThreadSummary(group_, "broken"));
}

// With no engine, the status and the stored read give empty answers, while calls that would have
// to do work fail with an error.
TEST_F(AgentCtlTest, WithoutAnEngineNothingIsConfigured) {
  Service none;
  Status st = none.GetAgentStatus(group_);
  EXPECT_EQ(st.Runner, "none");
  EXPECT_TRUE(st.Kinds.empty());
  EXPECT_FALSE(*none.GetThreadSummary(group_, "t"));
  EXPECT_EQ(none.SummariseThread(Context(), group_, "t").error().Message(), "agent: not configured");
  EXPECT_EQ(none.RunAskRank(Context(), group_).error().Message(), "agent: not configured");
  // Ranking with no ranker registered is the engine's own error.
  EXPECT_EQ(svc_.RunAskRank(Context(), group_).error().Message(), "agent: no producer for kind \"ask.rank\"");
}

// The sync server's answers in the shared fixture come back to the page
// unchanged, a null answer as null.
TEST_F(AgentCtlTest, TheServersFixtureAnswersReachThePageUnchanged) {
  std::ifstream in(std::string(KESTIVA_HUB_FIXTURES) + "/agent/thread_summary.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto fixture = ParseJSON(ss.str());
  ASSERT_OK(fixture);
  cloud_ = true;
  svc_.Cross = server_;
  for (const Json& c : (*fixture)["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const Json& req = c["request"];
    const bool refresh = req.value("refresh", false);
    // A JSON null becomes an absent answer; anything else is sent as text, so the service has to
    // parse it back before the comparison below.
    server_->answer = c["response"].is_null() ? std::nullopt : std::optional<std::string>(c["response"].dump());
    auto got = refresh ? svc_.RefreshThreadSummary(Context(), group_, req["threadKey"])
                       : svc_.SummariseThread(Context(), group_, req["threadKey"]);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c["response"]);
    // One server object serves the whole loop and its list keeps growing, so the last entry is the
    // ask of the current case.
    EXPECT_EQ(server_->asked.back().key, req["threadKey"].get<std::string>());
    EXPECT_EQ(server_->asked.back().refresh, refresh);
  }
}

}  // namespace
}  // namespace kestiva::agentctl
