// The hub AI over a real user database and a recording host: a group's
// model from sealed synced records, the device endpoints and their caches,
// signals, and the agent runs with their budgets on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>

#include "core/agent/llm/llm.h"
#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/agent/agent.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/sync_state.h"
#include "core/services/agenttools/tools.h"
#include "core/services/email/email_service.h"
#include "core/services/lumbetexec/executor.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/keys/keys.h"
#include "core/db/assistant/assistant.h"
#include "core/mcp/oauth.h"
#include "core/netguard/netguard.h"
#include "server/internal/hubai/hubai.h"
#include "server/internal/hubai/testing/memory_host.h"
#include "server/internal/hubai/lumbet_ai.h"
#include "testing/fake_model/fake_model.h"
#include "testing/mcp_peers/peers.h"
#include "testing/tempdir.h"
#include "testing/tls.h"
#include "core/net/http_client.h"
#include "core/net/http_server.h"

namespace kestiva::server::hubai {
namespace {

// The host seals its records with this 32-byte key, and dek_ starts as a copy of the same bytes.
// The hub can therefore open what Configure puts until a test changes dek_ or seals a record with
// other bytes.
const std::string kKey(32, 'k');

// Answers every request at once and remembers it; a gate holds calls back
// when a test closes it.
class Recorder : public agent::llm::Completer {
 public:
  // One default reply has to suit several callers. Thread summaries read the summary, so "Ann asks
  // for the form." turns up in their results, while the other fields keep the text parseable for
  // requests that look for picks instead.
  std::string reply = R"({"summary":"Ann asks for the form.","points":["form by Friday"],"open":"","picks":[]})";
  // Answered in turn before `reply`.
  mutable std::vector<std::string> replies;
  // The interface method is const, which is why the bookkeeping fields are mutable. A request is
  // recorded before the gate is checked, so Calls() and Requests() already include calls that are
  // still held back.
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq& req) const override {
    std::unique_lock lk(mu_);
    requests_.push_back(req);
    ++inFlight_;
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
    // WaitInFlight sleeps on the same condition variable, so the new count must be announced
    // before this call goes to sleep itself.
    cv_.notify_all();
    // The wait gives up mu_ while the gate is closed, and that lets further calls enter and raise
    // inFlight_. With the gate open the mutex is held from start to end, so the count never passes
    // 1. MaxInFlight therefore tells something about parallel calls only after Close().
    cv_.wait(lk, [&] { return open_; });
    --inFlight_;
    agent::llm::CompletionResp r;
    r.Content = reply;
    // Queued replies are taken once the gate lets the call through, not on entry. Calls that were
    // held together get them in the order they wake up. Tests fill the queue without the lock, so
    // they must do it while no call is running.
    if (!replies.empty()) {
      r.Content = replies.front();
      replies.erase(replies.begin());
    }
    r.Model = "test-model";
    return r;
  }
  size_t Calls() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }
  std::vector<agent::llm::CompletionReq> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Closing affects calls that reach the gate afterwards. A held call does not look at its
  // Context, so cancelling it does not free it; Open() is what lets it return.
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Blocks until n calls are inside Complete at the same moment. There is no timeout, so the gate
  // must be closed first and n must be reachable, or the test hangs.
  void WaitInFlight(int n) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return inFlight_ >= n; });
  }
  int MaxInFlight() const {
    std::lock_guard lk(mu_);
    return maxInFlight_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<agent::llm::CompletionReq> requests_;
  mutable int inFlight_ = 0, maxInFlight_ = 0;
  bool open_ = true;
};

// Now, or an hour on in the first hour after midnight: the tests' mail of
// a few minutes ago must be today's, whose unread mail the recaps read.
TimePoint TestStart() {
  // Whole seconds keep the times that tests derive from the clock free of fractions once they are
  // formatted as text.
  const TimePoint now = std::chrono::floor<std::chrono::seconds>(RealClock().Now());
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&t, &local);
  // At 00:02 local time, mail of five minutes ago would carry yesterday's 23:57. Moved on an hour,
  // the clock says 01:02 and the mail 00:57, both on the same day. From 01:00 on, the real time is
  // used unchanged.
  return local.tm_hour == 0 ? now + std::chrono::hours(1) : now;
}

// Common ground for the tests: one user, "u1", over the mail database of the base fixture, a host
// that keeps records in memory, a fake clock and a real HubAI with its model replaced by a
// Recorder. The hub holds plain pointers to host_ and clock_. Both are declared before ai_, so
// they outlive it.
class HubAITest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    user_ = std::make_shared<AIUser>();
    user_->id = "u1";
    user_->db = db_;
    // The key is handed over as a function that reads dek_ at the time of the call. A test that
    // clears or shortens dek_ thereby changes what the hub sees at its next lookup, without
    // building a new hub.
    user_->dek = [this] { return dek_; };
    host_.user = user_;
    ai_ = std::make_unique<HubAI>(&host_, &clock_);
    // Whatever configuration was resolved, the same Recorder comes back, so its call count covers
    // all the model use of the hub under test. The lock is there because background runs ask for a
    // model too.
    ai_->completerFactory = [this](const ResolvedConfig& c) -> CompleterPtr {
      std::lock_guard lk(cfgMu_);
      configs_.push_back(c);
      return model_;
    };
    // A hub without this call answers with ErrAgentDisabled, as the end of the first test shows
    // with a second hub.
    ai_->EnableAgent([this](const std::string& line) {
      std::lock_guard lk(cfgMu_);
      logs_.push_back(line);
    });
    Configure("me@example.com", "G1");
  }
  void TearDown() override {
    // The hub goes first because its background work uses the user's database, which the base
    // class takes down next.
    ai_.reset();
    db::MailStoreTest::TearDown();
  }
  // The records that give a group its model: the account's group UUID,
  // the assignment, the configuration, a persona and learnings.
  void Configure(const std::string& address, const std::string& uuid) {
    // The records form a chain: the account address leads to a group UUID, the UUID to an
    // assignment, and the assignment to one entry in the list of configurations. The id " c1" has
    // a leading space on purpose. It must match exactly, and "c0" stands before it so that taking
    // the first entry would give the wrong model.
    host_.Put("cloud_account", address, R"({"email":")" + address + R"(","group_uuid":")" + uuid + R"("})");
    host_.Put("ai_assignment", uuid, R"({"config_id":" c1"})");
    host_.Put("ai_config", "configs",
              R"([{"id":"c0","baseUrl":"http://other/v1","model":"x"},{"id":" c1","baseUrl":"http://model.test/v1","model":"m1"}])");
    host_.Put("ai_persona", uuid, R"({"text":"Be brief."})");
    // Of the four learnings, this one alone may reach the model, with its outer spaces removed.
    // The others fail on status "proposed", on the capital in "Active", and on the group. For "G1"
    // the last key is "G10|h4", which a prefix match without the "|" would wrongly take in.
    host_.Put("ai_learning", uuid + "|h1", R"({"text":" Ann is my manager. ","status":"active"})");
    host_.Put("ai_learning", uuid + "|h2", R"({"text":"Proposed only","status":"proposed"})");
    host_.Put("ai_learning", uuid + "|h3", R"({"text":"Wrong case","status":"Active"})");
    host_.Put("ai_learning", uuid + "0|h4", R"({"text":"Another group's","status":"active"})");
  }
  void Unread(const std::string& id, const std::string& thread = "", int64_t account = 0) {
    Insert({.id = id,
            .account = account,
            .message_id = "<" + id + "@example.com>",
            .thread_id = thread.empty() ? "t-" + id : thread,
            .split_inbox_id = "imbox",
            .subject = "About " + id,
            .sender = "ann@example.com",
            .timestamp = FormatRFC3339(clock_.Now() - std::chrono::minutes(5))});
    // A failing ASSERT in a helper leaves the helper, not the test that called it. The test goes
    // on, but is marked as failed.
    ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, ?)", {id, "Please send the form."}));
  }

  // A newsletter issue in the feed tab.
  void Letter(const std::string& id, TimePoint at, int64_t account = 0) {
    // The sender is built from the id, so two letters come from two different newsletters. The
    // caller gives the time, because an edition collects the letters of one particular day.
    Insert({.id = id,
            .account = account,
            .message_id = "<" + id + "@news.example>",
            .thread_id = "t-" + id,
            .split_inbox_id = "feed",
            .subject = "Letter " + id,
            .sender = "news" + id + "@news.example",
            .timestamp = FormatRFC3339(at)});
  }

  // The new group gets an account but no synced records, so no model resolves for it. A test that
  // wants one has to call Configure for its address.
  void NewAccountGroupHelper() {
    db::NewAccountGroup ng;
    ng.Name = "Other";
    auto g = db::CreateAccountGroup(db(), ng);
    ASSERT_OK(g);
    other_group_ = g->ID;
    other_account_ = AddAccount("other@example.com", g->ID);
  }

  int64_t other_account_ = 0, other_group_ = 0;
  FakeClock clock_{TestStart()};
  testing::MemoryHost host_{kKey};
  std::shared_ptr<AIUser> user_;
  // A changeable copy of kKey. Tests empty it to play a hub without a data key and assign it again
  // to recover.
  std::vector<uint8_t> dek_ = std::vector<uint8_t>(kKey.begin(), kKey.end());
  std::shared_ptr<Recorder> model_ = std::make_shared<Recorder>();
  std::unique_ptr<HubAI> ai_;
  // Guards configs_ and logs_, which the hub's callbacks fill, possibly from background threads.
  std::mutex cfgMu_;
  std::vector<ResolvedConfig> configs_;
  std::vector<std::string> logs_;
};

// Resolves the full chain once, then breaks one link per round and expects the same three effects
// each time: no configuration, no completer, and a reason the phone can show. The last part covers
// models whose address the hub does not dial.
TEST_F(HubAITest, TheGroupsModelComesFromItsSealedRecordsAndEachMissingPieceTurnsAIOff) {
  // The secret's name carries the configuration id as it stands, so the space before "c1" belongs
  // to the name.
  host_.SetSecret("ai.cfgkey. c1", "sk-test");
  auto [cfg, found] = ai_->resolveAgentConfig("u1", group_);
  ASSERT_TRUE(found);
  EXPECT_EQ(cfg.BaseURL, "http://model.test/v1");
  EXPECT_EQ(cfg.Model, "m1");
  EXPECT_EQ(cfg.APIKey, "sk-test");
  EXPECT_EQ(cfg.Persona, "Be brief.");
  EXPECT_EQ(cfg.Learnings, std::vector<std::string>{"Ann is my manager."});

  // An empty reason means that a model is available.
  EXPECT_EQ(ai_->noModelReason("u1", group_), "");

  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool key_missing = false;  // the reason the phone says is the data key
  };
  // Each entry breaks exactly one thing. Both data key entries, empty and cut to 16 bytes, must be
  // reported as a missing key. A record that the present key cannot open is instead reported as a
  // model that has not arrived.
  const std::vector<Case> cases = {
      {"no data key", [&] { dek_.clear(); }, true},
      {"a 16-byte data key", [&] { dek_.resize(16); }, true},
      {"no cloud_account record", [&] { host_.Drop("cloud_account", "me@example.com"); }},
      {"an account of another group UUID", [&] { host_.Put("cloud_account", "me@example.com", R"({"email":"me@example.com","group_uuid":" "})"); }},
      {"the assignment deleted", [&] { host_.Drop("ai_assignment", "G1"); }},
      {"a blank config id", [&] { host_.Put("ai_assignment", "G1", R"({"config_id":"  "})"); }},
      {"a config id without its configuration", [&] { host_.Put("ai_assignment", "G1", R"({"config_id":"c1"})"); }},
      {"a blank base URL", [&] { host_.Put("ai_config", "configs", R"([{"id":" c1","baseUrl":" ","model":"m1"}])"); }},
      {"configurations that are not a list", [&] { host_.Put("ai_config", "configs", R"({"id":" c1"})"); }},
      {"a payload sealed under another key", [&] {
         // This record is sealed by hand with another 32-byte key. The hub's own key has the right
         // length, but opening the payload fails, so the assignment counts as absent although its
         // contents would be right.
         auto sealed = keys::EncryptString(std::string(32, 'x'), R"({"config_id":" c1"})");
         metasync::SyncRecord r;
         r.Namespace = "ai_assignment";
         r.LogicalKey = "G1";
         r.Payload = *sealed;
         (void)host_.PutRecordsAccepted("u1", {r});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restoring the records and the key before each round, and checking that they resolve, makes
    // sure that a failure below comes from this round's change and not from an earlier one.
    Configure("me@example.com", "G1");
    dek_.assign(kKey.begin(), kKey.end());
    ASSERT_TRUE(ai_->resolveAgentConfig("u1", group_).second);
    c.spoil();
    EXPECT_FALSE(ai_->resolveAgentConfig("u1", group_).second);
    EXPECT_EQ(ai_->groupCompleter("u1", group_), nullptr);
    // The phone's Ask says what is missing, never only "turn it on".
    EXPECT_EQ(ai_->noModelReason("u1", group_),
              c.key_missing ? "Your sync server cannot read your AI settings yet: it holds no data key for you."
                            : "No AI model has reached your sync server for these accounts yet. Choose one in Kestiva "
                              "on your computer (Settings \xE2\x80\xBA AI) while sync is on; it comes here by itself.");
    auto err = ai_->InboxHighlights("u1", "me@example.com", false);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), "agent: no AI config for account \"me@example.com\"");
  }
  dek_.assign(kKey.begin(), kKey.end());
  Configure("me@example.com", "G1");
  // No broken configuration led to a model call, so the checks come before the request rather than
  // after it.
  EXPECT_EQ(model_->Calls(), 0u);

  // A model the hub could never dial is named as the reason.
  const std::pair<const char*, const char*> addresses[] = {
      {"http://127.0.0.1:11434/v1", "127.0.0.1"},
      {"http://[::1]:8080/v1", "::1"},
      {"http://192.168.1.20/v1", "192.168.1.20"},
      {"https://ollama.local:11434/v1", "ollama.local"},
      {"http://localhost:1234", "localhost"},
      {"https://api.example.com/v1", nullptr},
  };
  for (const auto& [url, host] : addresses) {
    SCOPED_TRACE(url);
    host_.Put("ai_config", "configs", std::string(R"([{"id":" c1","baseUrl":")") + url + R"(","model":"m1"}])");
    EXPECT_EQ(ai_->noModelReason("u1", group_),
              host ? std::string("The AI model chosen in Kestiva runs at ") + host +
                         ", on your computer or your local network; your sync server uses only models at public "
                         "addresses. Choose a model with a public address in Kestiva on your computer to ask from "
                         "your phone."
                   : std::string());
  }
  Configure("me@example.com", "G1");

  auto unknown = ai_->InboxHighlights("u1", "nobody@example.com", false);
  ASSERT_FALSE(unknown);
  // Only the start of the message is compared, since the rest comes from the account lookup.
  EXPECT_TRUE(unknown.error().Message().starts_with("agent: account \"nobody@example.com\": ")) << unknown.error().Message();
  // This hub never had EnableAgent called. It has the same host and records as the other, so the
  // error is due to that alone.
  HubAI off(&host_, &clock_);
  auto disabled = off.InboxHighlights("u1", "me@example.com", false);
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(Is(disabled.error(), ErrAgentDisabled));
}

TEST_F(HubAITest, OpenedRecordsAreReadAgainOnlyWhenTheirNamespaceChanged) {
  ASSERT_TRUE(ai_->resolveAgentConfig("u1", group_).second);
  // The count is taken after one resolution has filled the cache, so the reads of a cold start are
  // left out of the comparison.
  const int reads = host_.Reads();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ai_->resolveAgentConfig("u1", group_).second);
  EXPECT_EQ(host_.Reads(), reads) << "a warm resolution reads no namespace in full";
  host_.Put("ai_persona", "G1", R"({"text":"Be formal."})");
  auto [cfg, found] = ai_->resolveAgentConfig("u1", group_);
  ASSERT_TRUE(found);
  EXPECT_EQ(cfg.Persona, "Be formal.");
  // One extra read is enough, because only the persona's namespace changed. The account,
  // assignment, configuration and learning records are still answered from what was opened before.
  EXPECT_EQ(host_.Reads(), reads + 1);
}

// The real model client against fake_model as a public endpoint: it sees
// the persona and the active learnings; a loopback or private base URL is
// refused before anything (the key least of all) is sent.
TEST_F(HubAITest, TheModelServiceSeesThePersonaAndLearningsAndOnlyPublicEndpointsAreDialled) {
  // Both switches are global to the process. Restore sets them back when the scope ends, also when
  // an ASSERT leaves the test early; otherwise later tests would run with them on.
  netguard::SetTestPublicAddressesForTesting(true);
  agent::llm::SetPublicEndpointsOnly(true);
  struct Restore {
    ~Restore() {
      agent::llm::SetPublicEndpointsOnly(false);
      netguard::SetTestPublicAddressesForTesting(false);
    }
  } restore;
  // Without the factory the hub builds its real model client, which is what has to meet the
  // address check here.
  ai_->completerFactory = nullptr;
  auto pub = kestiva::testing::FakeModelServer::Start("127.0.0.2");
  ASSERT_OK(pub);
  auto local = kestiva::testing::FakeModelServer::Start("127.0.0.1");
  ASSERT_OK(local);
  (*pub)->SetDefault({.content = R"({"steps":[],"say":"Nothing to do."})"});
  host_.Put("ai_config", "configs", R"([{"id":" c1","baseUrl":")" + (*pub)->BaseURL() + R"(","model":"m1"}])");
  auto got = ai_->CommandIntent("u1", "me@example.com", "archive this", {{"archive", "Archive", ""}});
  ASSERT_OK(got);
  ASSERT_EQ((*pub)->CompletionCount(), 1u);
  const std::string body = (*pub)->Completions()[0].body;
  EXPECT_NE(body.find("Be brief."), std::string::npos) << body;
  EXPECT_NE(body.find("Ann is my manager."), std::string::npos);
  EXPECT_EQ(body.find("Proposed only"), std::string::npos);

  // The key is stored before the refused attempts, so there is something that could leak. The next
  // two base URLs are a loopback server that is really listening and a private address.
  host_.SetSecret("ai.cfgkey. c1", "sk-secret");
  for (const std::string& base : {(*local)->BaseURL(), std::string("http://10.0.0.5:9/v1")}) {
    SCOPED_TRACE(base);
    host_.Put("ai_config", "configs", R"([{"id":" c1","baseUrl":")" + base + R"(","model":"m1"}])");
    auto refused = ai_->CommandIntent("u1", "me@example.com", "archive this", {{"archive", "Archive", ""}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), agent::llm::ErrPublicEndpoint())) << refused.error().Message();
  }
  // Every request the server saw is counted here, not just completions, so a mere probe would also
  // show.
  EXPECT_EQ((*local)->Requests().size(), 0u) << "nothing reached the loopback endpoint";
}

TEST_F(HubAITest, HighlightsAndRecapsAreServedFromTheCacheUntilTheInboxChanges) {
  Unread("a1");
  struct Op {
    const char* name;
    std::function<Result<OrderedJson>(bool)> call;
  };
  // Both operations take the refresh flag and go through the same steps below: cold, cached, after
  // new mail, and forced.
  const std::vector<Op> ops = {
      {"highlights", [&](bool refresh) { return ai_->InboxHighlights("u1", "me@example.com", refresh); }},
      {"recap", [&](bool refresh) { return ai_->SummarizeInbox("u1", "me@example.com", refresh); }},
  };
  int n = 0;
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    auto calls = [&] { return model_->Calls(); };
    size_t before = calls();
    ASSERT_OK(op.call(false));
    // The first answer may need more than one call, so only a lower bound is checked. After that
    // the steps expect exact differences.
    EXPECT_GE(calls(), before + 1);
    before = calls();
    ASSERT_OK(op.call(false));
    EXPECT_EQ(calls(), before) << "a repeated request makes no model call";
    // The counter n lives outside the loop, so the two rounds insert "b1" and "b2". Starting again
    // at 1 would repeat an id.
    Unread("b" + std::to_string(++n));
    ASSERT_OK(op.call(false));
    EXPECT_EQ(calls(), before + 1) << "new unread mail makes one";
    before = calls();
    ASSERT_OK(op.call(true));
    EXPECT_EQ(calls(), before + 1) << "refresh makes one";
  }
  // A directive changes the highlights' signature only.
  ASSERT_OK(db().Exec("INSERT INTO directives (group_id, kind, title, matcher, spec, source, is_active, created_at) "
                      "VALUES (?, 'watch', 'Invoices', 'invoice', 'Flag invoices.', 'manual', 1, '2025-01-01T00:00:00Z')",
                      {group_}));
  size_t before = model_->Calls();
  // The recap was refreshed last and no mail has come since, so its cached answer still holds. The
  // new directive is no part of what the recap is keyed by.
  ASSERT_OK(ops[1].call(false));
  EXPECT_EQ(model_->Calls(), before);
  ASSERT_OK(ops[0].call(false));
  EXPECT_EQ(model_->Calls(), before + 1);
}

TEST_F(HubAITest, AThreadSummaryComesFromTheStoreAndAnotherGroupsThreadIsRefused) {
  for (int i = 0; i < 3; ++i) Unread("m" + std::to_string(i), "t-budget");
  db::AgentOutput out;
  out.GroupID = group_;
  out.Kind = "thread.summary";
  out.SubjectKey = "t-budget";
  // The stored output lists exactly the three messages the thread has, which makes it current. It
  // is returned without asking the model.
  out.SourceMessageIDs = R"(["m0","m1","m2"])";
  out.Payload = R"({"thread_key":"t-budget","summary":"Stored.","points":[]})";
  out.CreatedAt = FormatRFC3339(clock_.Now() - std::chrono::minutes(1));
  ASSERT_OK(db::PutAgentOutput(db(), out));
  auto got = ai_->ThreadSummary("u1", "me@example.com", "t-budget", false);
  ASSERT_OK(got);
  EXPECT_EQ((*got)["summary"], "Stored.");
  EXPECT_EQ(model_->Calls(), 0u);
  // With refresh set, the stored text is passed over although it still matches the thread, and the
  // Recorder's reply takes its place.
  auto fresh = ai_->ThreadSummary("u1", "me@example.com", "t-budget", true);
  ASSERT_OK(fresh);
  EXPECT_EQ((*fresh)["summary"], "Ann asks for the form.");
  EXPECT_EQ(model_->Calls(), 1u);

  // The same thread key names only another group's mail.
  NewAccountGroupHelper();
  Unread("x1", "t-other", other_account_);
  auto refused = ai_->ThreadSummary("u1", "me@example.com", "t-other", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrThreadNotInGroup));
  auto unknown = ai_->ThreadSummary("u1", "me@example.com", "t-nothing", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(model_->Calls(), 1u);
}

TEST_F(HubAITest, TheStaleRefreshRenewsAtMostThreeOfTheNewestStaleSummaries) {
  for (int t = 0; t < 5; ++t) {
    const std::string thread = "t" + std::to_string(t);
    Unread(thread + "-a", thread);
    Unread(thread + "-b", thread);
    db::AgentOutput out;
    out.GroupID = group_;
    out.Kind = "thread.summary";
    out.SubjectKey = thread;
    out.SourceMessageIDs = "[\"" + thread + "-a\"]";  // stale: a message came since
    out.Payload = "{}";
    // The age grows with t, so t0 holds the newest summary and t4 the oldest. With at most three
    // renewals per pass, t0, t1 and t2 come first and t3 and t4 are left for the second pass.
    out.CreatedAt = FormatRFC3339(clock_.Now() - std::chrono::hours(t));
    ASSERT_OK(db::PutAgentOutput(db(), out));
  }
  {
    // This second output for t0 is 14 days and one second old. If it were the one looked at, t0
    // could fall outside the pass; the count of three and the check of t0 below show that it does
    // not.
    db::AgentOutput old;
    old.GroupID = group_;
    old.Kind = "thread.summary";
    old.SubjectKey = "t0";
    old.SourceMessageIDs = R"(["t0-a"])";
    old.Payload = "{}";
    old.CreatedAt = FormatRFC3339(clock_.Now() - std::chrono::hours(24 * 14) - std::chrono::seconds(1));
    // Older than the newest t0 output: the newest still decides.
    ASSERT_OK(db::PutAgentOutput(db(), old));
  }
  EXPECT_EQ(ai_->refreshStaleThreadSummaries(Context::Background(), user_, "u1", group_), 3);
  EXPECT_EQ(model_->Calls(), 3u);
  for (const char* t : {"t0", "t1", "t2"}) {
    auto o = db::LatestAgentOutput(db(), group_, "thread.summary", t, clock_.Now());
    ASSERT_OK(o);
    ASSERT_TRUE(*o);
    // The stored payloads were all "{}", so any other text proves that a new summary was written
    // for this thread.
    EXPECT_NE((*o)->Payload, "{}") << t;
  }
  // Their keys ran: another proactive pass within 10 minutes refreshes
  // only the two left.
  EXPECT_EQ(ai_->refreshStaleThreadSummaries(Context::Background(), user_, "u1", group_), 2);
}

// Device input is checked in two parts. A bad action is refused with an error and stores nothing;
// an accepted one is trimmed, its detail is cut to length, and a watch id of the device is
// translated to the hub's own where the titles agree.
TEST_F(HubAITest, SignalsAreCheckedCutAndWatchReactionsNameTheHubsWatch) {
  Unread("s1");
  // The prompt is "invoices " with a trailing space and the device sends "Invoices", so the match
  // ignores case and outer spaces. The device knows the watch as 7 and the hub as 42.
  ASSERT_OK(db().Exec("INSERT INTO watch_prompts (id, group_id, scope, scope_key, prompt, is_active, created_at) "
                      "VALUES (42, ?, 'group', '', 'invoices ', 1, '2025-01-01T00:00:00Z')",
                      {group_}));
  int nudged = 0;
  ai_->onNudge = [&](const std::string&) { ++nudged; };
  struct Case {
    std::string action;
    std::string detail;
    bool stored;
    std::string want_action;
    std::string want_detail;
  };
  const std::string big(5000, 'd');
  // Refused actions are an upper-case letter, a leading underscore and a name of 41 characters. A
  // detail of 5000 characters is kept to its first 2000. A title without a watch on the hub turns
  // id 7 into "device:7", so it cannot be taken for the hub's watch 7, and a numeric id without a
  // title stays as it was.
  const std::vector<Case> cases = {
      {"Open", "", false, "", ""},
      {"_open", "", false, "", ""},
      {std::string(41, 'a'), "", false, "", ""},
      {" open ", big, true, "open", std::string(2000, 'd')},
      {"watch_useful", R"({"watch":"7","title":"Invoices"})", true, "watch_useful", R"({"watch":"42","title":"Invoices"})"},
      {"watch_miss", R"({"watch":"7","title":"Receipts"})", true, "watch_miss", R"({"watch":"device:7","title":"Receipts"})"},
      {"watch_miss", R"({"watch":7})", true, "watch_miss", R"({"watch":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.detail.substr(0, 40));
    // The table is emptied for each case, so the query below, which has no WHERE clause, reads the
    // row of this case.
    ASSERT_OK(db().Exec("DELETE FROM agent_signals"));
    Error err = ai_->RecordDeviceSignal("u1", {"me@example.com", "<s1@example.com>", "", c.action, c.detail});
    EXPECT_EQ(!err, c.stored) << err.Message();
    if (!c.stored) {
      EXPECT_EQ(err.Message(), "signal: bad action " + Quote(c.action));
      continue;
    }
    db::Row r = db().QueryRow("SELECT action, detail, sender, email_id FROM agent_signals");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.Text(0), c.want_action);
    EXPECT_EQ(r.Text(1), c.want_detail);
    EXPECT_EQ(r.Text(2), "ann@example.com") << "the message's sender when the device sent none";
    EXPECT_EQ(r.Text(3), "s1");
  }
  // Four of the seven cases are stored, and each of them nudges the user's agent once. The refused
  // ones do not.
  EXPECT_EQ(nudged, 4);
  Error unknown = ai_->RecordDeviceSignal("u1", {"nobody@example.com", "", "", "open", ""});
  EXPECT_EQ(unknown.Message(), "signal: account \"nobody@example.com\" not found");
}

TEST_F(HubAITest, WorkItemsRunTwoAtATimePerUser) {
  // The gate is closed before any job exists, so jobs that reach the model stay there and their
  // number can be observed.
  model_->Close();
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = ai_->CreateWork("u1", "me@example.com", "", "Job " + std::to_string(i), "");
    ASSERT_OK(id);
    ids.push_back(*id);
  }
  // Two of the three jobs arrive at the model while the third has to wait for a free place. A job
  // can still be read in the meantime, since GetWork does not wait for the model.
  model_->WaitInFlight(2);
  auto one = ai_->GetWork("u1", "me@example.com", ids[0]);
  ASSERT_OK(one);
  EXPECT_EQ((*one)["id"], ids[0]);
  EXPECT_EQ(model_->MaxInFlight(), 2);
  // The gate must open before Stop, because held calls end only that way. The peak is read once
  // more afterwards, when the third job can no longer add to it unseen.
  model_->Open();
  ai_->Stop();
  EXPECT_LE(model_->MaxInFlight(), 2);
}

// ---- Agent runs and budgets.

TEST_F(HubAITest, KicksThirtySecondsApartGiveOneRunAndTheNextComesAfterTwoMinutes) {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  // The step is replaced by a counter, so the timing of runs is tested without any model work.
  // Runs happen off the test's thread, hence the mutex and the condition variable.
  ai_->proactiveStep = [&](const Context&, const std::shared_ptr<AIUser>&, const std::string&, int64_t) {
    std::lock_guard lk(mu);
    ++runs;
    cv.notify_all();
  };
  auto waitRuns = [&](int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return runs >= n; });
  };
  ai_->kickAgent("u1");
  waitRuns(1);
  ai_->waitAgentIdle("u1");
  // Thirty seconds after the first run is too early, so this kick does not start another at once.
  // At 180 seconds the two-minute gap has passed. The total of 2 shows that the early and the late
  // kick together led to one run, not two.
  clock_.Advance(std::chrono::seconds(30));
  ai_->kickAgent("u1");
  ai_->waitAgentIdle("u1");
  EXPECT_EQ(runs, 1);
  clock_.Advance(std::chrono::seconds(150));
  ai_->kickAgent("u1");
  waitRuns(2);
  ai_->waitAgentIdle("u1");
  EXPECT_EQ(runs, 2);
  // Kicking an unknown user must neither start a run nor leave waitAgentIdle hanging.
  ai_->kickAgent("nobody");
  ai_->waitAgentIdle("nobody");
}

TEST_F(HubAITest, TheRunsDeadlineSkipsTheRemainingGroups) {
  std::vector<int64_t> groups{group_};
  for (int i = 2; i <= 4; ++i) {
    db::NewAccountGroup ng;
    ng.Name = "G" + std::to_string(i);
    auto g = db::CreateAccountGroup(db(), ng);
    ASSERT_OK(g);
    const std::string address = "a" + std::to_string(i) + "@example.com";
    AddAccount(address, g->ID);
    // Each new group gets its own UUID and records, so each has a model and none is skipped for
    // lack of one.
    Configure(address, "G" + std::to_string(i));
    groups.push_back(g->ID);
  }
  std::vector<int64_t> stepped;
  ai_->proactiveStep = [&](const Context&, const std::shared_ptr<AIUser>&, const std::string&, int64_t g) {
    stepped.push_back(g);
    // Each step uses 70 seconds of the fake clock. The groups start at 0, 70 and 140 seconds; the
    // fourth would start at 210 and is skipped. The deadline is checked between groups, so a step
    // that has begun is finished.
    clock_.Advance(std::chrono::seconds(70));
  };
  ai_->runAgentForUser("u1");
  EXPECT_EQ(stepped, (std::vector<int64_t>{groups[0], groups[1], groups[2]}));
}

TEST_F(HubAITest, ProactiveRunsAreBoundedPerKeyAndPerUTCDayAndDeviceRunsHoldTheKeyBack) {
  // Just after midnight UTC.
  const TimePoint midnight = std::chrono::floor<std::chrono::days>(clock_.Now()) + std::chrono::hours(24);
  // Starting 30 seconds after midnight UTC puts all the runs below on one UTC day, however late in
  // the day the test itself is run.
  clock_.Advance(midnight - clock_.Now() + std::chrono::seconds(30));
  for (int i = 0; i < 60; ++i) {
    // Each run has a key of its own. A repeated key would be held back by the wait per key, and
    // the daily limit would not be what is measured.
    const std::string key = "hl|u1|" + std::to_string(i);
    ASSERT_TRUE(ai_->proactiveAllowed("u1", key)) << i;
    ai_->noteRun("u1", key, runTrigger::triggerProactive);
  }
  EXPECT_FALSE(ai_->proactiveAllowed("u1", "hl|u1|new")) << "the 61st of the day";
  EXPECT_TRUE(ai_->proactiveAllowed("u2", "hl|u2|1")) << "another user's budget";
  clock_.Advance(std::chrono::hours(24));
  EXPECT_TRUE(ai_->proactiveAllowed("u1", "hl|u1|new")) << "the next UTC day";

  ai_->noteRun("u1", "sum|u1|1", runTrigger::triggerDevice);
  EXPECT_FALSE(ai_->proactiveAllowed("u1", "sum|u1|1"));
  // The wait per key is ten minutes: at 599 seconds the key is still held back, at 600 it is free
  // again.
  clock_.Advance(std::chrono::seconds(599));
  EXPECT_FALSE(ai_->proactiveAllowed("u1", "sum|u1|1"));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(ai_->proactiveAllowed("u1", "sum|u1|1"));
  // A hundred device runs exceed the daily 60, yet another key is still allowed, so they are not
  // charged to the proactive budget.
  for (int i = 0; i < 100; ++i) ai_->noteRun("u1", "ts|u1|1|t" + std::to_string(i), runTrigger::triggerDevice);
  EXPECT_TRUE(ai_->proactiveAllowed("u1", "hl|u1|other")) << "device runs use no budget";

  // The prune keeps a held key lock and a key that ran lately.
  auto held = ai_->hubRunLock("hl|held");
  // One lock is held and the other is merely known while 49 hours pass. The held one must survive
  // the prune: if it were replaced, a second run could take a new lock for the same key while the
  // first is still working. The idle key gets a new lock object.
  held->lock();
  auto idle = ai_->hubRunLock("hl|idle");
  clock_.Advance(std::chrono::hours(49));
  ai_->pruneHubAIState(clock_.Now());
  EXPECT_EQ(ai_->hubRunLock("hl|held"), held);
  EXPECT_NE(ai_->hubRunLock("hl|idle"), idle);
  held->unlock();
}

// A day of new mail every minute: one run per two minutes at most, and
// the highlights no more than the day's 60 proactive runs.
TEST_F(HubAITest, ADayOfNewMailEveryMinuteStaysWithinTheBudgets) {
  const TimePoint midnight = std::chrono::floor<std::chrono::days>(clock_.Now()) + std::chrono::hours(24);
  clock_.Advance(midnight - clock_.Now() + std::chrono::seconds(1));
  // The counter is atomic because the step runs on the agent's thread while the test moves the
  // clock.
  std::atomic<int> runs{0};
  ai_->proactiveStep = [&](const Context& ctx, const std::shared_ptr<AIUser>& us, const std::string& user,
                           int64_t g) {
    ++runs;
    ai_->runProactiveAI(ctx, us, user, g);
  };
  size_t before_highlights = 0;
  // The loop makes 1439 kicks, from 00:00:01 to 23:58:01, and leaves the clock at 23:59:01. One
  // more minute would cross midnight and open a new daily budget.
  for (int minute = 0; minute < 24 * 60 - 1; ++minute) {
    Unread("n" + std::to_string(minute));
    ai_->kickAgent("u1");
    ai_->waitAgentIdle("u1");
    clock_.Advance(std::chrono::minutes(1));
  }
  // Kicks come every minute but runs are two minutes apart, so those of the even minutes count: 0,
  // 2 and so on up to 1438, which is 720.
  EXPECT_EQ(runs, 24 * 30);
  size_t highlights = 0;
  // The model also gets other kinds of requests during these runs. Highlights are recognised by
  // how their first message begins. Each of the 720 runs finds a changed inbox, yet only 60 of
  // them may ask for new highlights.
  for (const auto& r : model_->Requests()) {
    if (!r.Messages.empty() && r.Messages[0].Content.rfind("MY NEW MAIL:", 0) == 0) ++highlights;
  }
  EXPECT_EQ(highlights - before_highlights, 60u);
}


// ---- The learning loop.

TEST_F(HubAITest, TenSignalsWithinTwentySecondsGiveOneDistillationThirtySecondsAfterTheLast) {
  Unread("s1");
  std::mutex mu;
  std::condition_variable cv;
  int distills = 0;
  ai_->onDistill = [&](const std::string&) {
    std::lock_guard lk(mu);
    ++distills;
    cv.notify_all();
  };
  // The signals fall at seconds 0, 2 and so on to 18, and the loop ends at 20. Adding 27 gives 47,
  // which is 29 after the last signal; one more second makes it 30. Counted from the first signal,
  // the distillation would already have come at 30.
  for (int i = 0; i < 10; ++i) {
    ASSERT_OK(ai_->RecordDeviceSignal("u1", {"me@example.com", "<s1@example.com>", "", "summary_too_long", ""}));
    clock_.Advance(std::chrono::seconds(2));
  }
  clock_.Advance(std::chrono::seconds(27));  // 29 s after the last signal
  // Ten signals leave a single timer, so each new signal moves the pending distillation instead of
  // adding another.
  EXPECT_EQ(clock_.PendingTimers(), 1u) << "one pending distillation";
  clock_.Advance(std::chrono::seconds(1));
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return distills >= 1; });
  }
  // Stop ends the background work, so distills can be read without the lock and no late second run
  // goes unnoticed.
  ai_->Stop();
  EXPECT_EQ(distills, 1);
  // The proposal is a sealed synced record of the group, from the agent.
  auto list = ai_->learningRecords(*user_, kKey, "G1");
  std::vector<std::string> proposed;
  for (const auto& l : list) {
    if (l.Status == "proposed" && l.Source == "agent") proposed.push_back(l.Text);
  }
  EXPECT_EQ(proposed, std::vector<std::string>{"Keep summaries short: two sentences and at most three points."});
  // Writing the proposal is reported to the host as activity at least once.
  EXPECT_GE(host_.activity.load(), 1);
}

// Follows memories through approve, dismiss and remove. Approving one with an action also changes
// the sender lists of every account in the group, so two accounts with different starting records
// are set up.
TEST_F(HubAITest, AnsweredMemoriesAndTheirEffects) {
  const int64_t second = AddAccount("me2@example.com");
  host_.Put("cloud_account", "me2@example.com", R"({"email":"me2@example.com","group_uuid":"G1"})");
  host_.SetLocalGroups("G1", {group_});
  (void)second;
  // The first account blocks the sender and the second sends it to the feed. Both would contradict
  // a VIP, so approving has to switch them off. For sender_allow the expected effects contain no
  // change.
  host_.Put("sender_block", "me@example.com|boss@x.com", "{}");
  host_.Put("sender_feed", "me2@example.com|boss@x.com", "{}");
  host_.Put("sender_allow", "me2@example.com|boss@x.com", "{}", true);
  // A learning's key is the group UUID, "|" and a hash of its text. The same sentence therefore
  // leads to the same record, which lets a later distillation recognise one that was already
  // answered.
  const std::string vip_key = "G1|" + db::LearningContentHash("Mail from boss@x.com is important to me.");
  host_.Put("ai_learning", vip_key,
            R"({"action":"{\"kind\":\"vip_sender\",\"value\":\"boss@x.com\"}","source":"agent","status":"proposed","text":"Mail from boss@x.com is important to me."})");

  // Sends an answer the way the phone does, as a JSON command. A refusal is also a normal reply
  // with "ok":false, so the value must be present in every case.
  auto answer = [&](const std::string& key, const std::string& a) {
    OrderedJson cmd;
    cmd["type"] = "memory_answer";
    cmd["groupId"] = group_;
    cmd["key"] = key;
    cmd["answer"] = a;
    auto got = ai_->execLearningCommand(*user_, DumpJSON(cmd));
    EXPECT_TRUE(got);
    return got.value_or("");
  };
  EXPECT_EQ(answer(vip_key, "approve"), R"({"ok":true})");
  // The order matters. For each account the contradicting record goes off first and the VIP mark
  // goes on after it, so the sender is never blocked and important at once.
  EXPECT_EQ(host_.Applied(), (std::vector<std::string>{"block off me@example.com|boss@x.com",
                                                     "vip on me@example.com|boss@x.com",
                                                     "feed off me2@example.com|boss@x.com",
                                                     "vip on me2@example.com|boss@x.com"}));
  for (const char* k : {"me@example.com|boss@x.com", "me2@example.com|boss@x.com"}) {
    EXPECT_TRUE(*ai_->liveRecord("u1", "sender_vip", k)) << k;
  }
  EXPECT_FALSE(*ai_->liveRecord("u1", "sender_block", "me@example.com|boss@x.com"));
  EXPECT_FALSE(*ai_->liveRecord("u1", "sender_feed", "me2@example.com|boss@x.com"));
  host_.ClearApplied();
  EXPECT_EQ(answer(vip_key, "approve"), R"({"ok":true})") << "approving an active memory again writes nothing";
  EXPECT_TRUE(host_.Applied().empty());
  // Dismissing works on proposals only; this memory is active by now. Answers are also matched
  // exactly, so "Approve" with a capital is unknown.
  EXPECT_EQ(answer(vip_key, "dismiss"),
            R"({"ok":false,"error":"Kestiva could not save that. That memory is not waiting for an answer."})");
  EXPECT_EQ(answer(vip_key, "Approve"), R"({"ok":false,"error":"Kestiva could not save that. Unknown answer \"Approve\"."})");
  // The key's prefix names another group, and that is enough to refuse it.
  EXPECT_EQ(answer("G2|x", "approve"),
            R"({"ok":false,"error":"Kestiva could not save that. That memory is not in this mailbox."})");
  EXPECT_EQ(answer(vip_key, "remove"), R"({"ok":true})");
  EXPECT_EQ(answer(vip_key, "remove"), R"({"ok":false,"error":"Kestiva could not save that. That memory is gone."})");

  // A dismissed proposal is never proposed again.
  Unread("s2");
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK(ai_->RecordDeviceSignal("u1", {"me@example.com", "<s2@example.com>", "", "summary_too_long", ""}));
  }
  // distillUser is called directly, so the test need not wait for the timer. Two signals of the
  // same kind are enough for one proposal.
  auto [made, err] = ai_->distillUser("u1");
  ASSERT_OK(err);
  ASSERT_EQ(made, 1);
  const std::string short_key = "G1|" + db::LearningContentHash("Keep summaries short: two sentences and at most three points.");
  EXPECT_EQ(answer(short_key, "dismiss"), R"({"ok":true})");
  // The two signals are still stored and would lead to the same sentence. Its hash finds the
  // dismissed record, so nothing new is made.
  auto [again, err2] = ai_->distillUser("u1");
  ASSERT_OK(err2);
  EXPECT_EQ(again, 0);

  // Without the data key an answer is an error, not a silent success.
  dek_.clear();
  EXPECT_EQ(answer(short_key, "remove"),
            R"({"ok":false,"error":"Kestiva could not save that. The sync server cannot open this mailbox's memory now."})");
  OrderedJson memory;
  memory["type"] = "memory";
  memory["groupId"] = group_;
  // Reading without the data key gives an empty list and still "ok", while an answer, which has to
  // write, fails with a message.
  EXPECT_EQ(ai_->execLearningCommand(*user_, DumpJSON(memory)).value_or(""), R"({"ok":true,"memory":[]})");
  // A command of another type returns no value at all, which differs from a refusal and tells the
  // caller that the command does not belong here.
  EXPECT_FALSE(ai_->execLearningCommand(*user_, R"({"type":"read"})"));
}

// ---- Watches.

TEST_F(HubAITest, AWatchSweepIsServedFromCacheWhileTheInboxSignatureStays) {
  ASSERT_OK(db().Exec("INSERT INTO watch_prompts (id, group_id, scope, scope_key, prompt, is_active, created_at) "
                      "VALUES (5, ?, 'group', '', 'Invoices from suppliers', 1, '2025-01-01T00:00:00Z')",
                      {group_}));
  Unread("w1");
  // The reply finds nothing, and even such an empty result is cached. Otherwise a quiet inbox
  // would cost a model call on every sweep.
  model_->reply = R"({"matches":[]})";
  ASSERT_OK(ai_->SweepWatches("u1", "me@example.com"));
  const size_t first = model_->Calls();
  auto again = ai_->SweepWatches("u1", "me@example.com");
  ASSERT_OK(again);
  EXPECT_TRUE(again->is_array());
  EXPECT_EQ(model_->Calls(), first) << "the cached findings answer";
  // The timer skips an account swept within 5 minutes, and a group without
  // a model.
  EXPECT_EQ(ai_->sweepWatchesOnce(), 0);
  int swept = 0;
  // The hook counts the sweeps the timer starts. Exactly five minutes after the last one the
  // account is due again, and the second call in a row finds it just swept.
  ai_->sweep = [&](const std::shared_ptr<AIUser>&, const std::string&, const db::Account&) {
    ++swept;
    return Error{};
  };
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_EQ(ai_->sweepWatchesOnce(), 1);
  EXPECT_EQ(ai_->sweepWatchesOnce(), 0) << "swept again within 5 minutes";
  // The account is due once more, so the zero that follows comes from the missing model and not
  // from the five-minute wait.
  ai_->hasAI = [](const std::string&, int64_t) { return false; };
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_EQ(ai_->sweepWatchesOnce(), 0);
  EXPECT_EQ(swept, 1);
}

// ---- MCP servers.

TEST_F(HubAITest, TheGroupsSyncedServersWithoutLocalOnesAndGrantsFromTheVault) {
  auto server = [](const std::string& name, const std::string& transport, bool enabled) {
    return R"({"name":")" + name + R"(","endpoint":"https://mcp.example/)" + name + R"(","resource":"","token_endpoint":"","client_id":"","auth_type":"oauth","allowed_tools":[],"transport":")" +
           transport + R"(","command":"","args":[],"enabled":)" + (enabled ? "true" : "false") + "}";
  };
  host_.Put("mcp_server", "G1|docs", server("docs", "http", true));
  // A server run as a local command has no place on the hub. Its transport is written with spaces
  // and capitals to show that the comparison ignores both.
  host_.Put("mcp_server", "G1|local", server("local", " STDIO ", true));
  host_.Put("mcp_server", "G1|off", server("off", "http", false));
  // "G10|other" begins with the letters of "G1", so the group must be matched together with the
  // "|" that ends it.
  host_.Put("mcp_server", "G10|other", server("other", "http", true));
  host_.Put("mcp_server", "G1|gone", server("gone", "http", true));
  host_.Drop("mcp_server", "G1|gone");
  host_.Put("mcp_server", "G1|search", server("search", "http", true));
  auto rows = ai_->resolveMCPServers("u1", group_);
  ASSERT_OK(rows);
  std::vector<std::string> names;
  for (const auto& r : *rows) {
    names.push_back(r.Name);
    EXPECT_EQ(r.GroupID, group_);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "search"}));

  db::MCPServerRow docs;
  docs.Name = "docs";
  auto none = ai_->mcpLoadGrant("u1", group_, docs);
  // A connector without a stored grant is no error. It gives an empty token, and the caller can go
  // on without one.
  ASSERT_OK(none);
  EXPECT_EQ(none->token.AccessToken, "");
  ::kestiva::mcp::OAuthToken t;
  t.AccessToken = "at-1";
  t.RefreshToken = "rt-1";
  ASSERT_OK(ai_->mcpSaveGrant("u1", group_, "docs", t));
  // The secret is named after the group's UUID and the server's name, not after the local group
  // number, which means something only in this database.
  EXPECT_TRUE(host_.HasSecret("mcp.token.G1.docs"));
  auto loaded = ai_->mcpLoadGrant("u1", group_, docs);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->token.AccessToken, "at-1");
  // The UUID is read from a sealed record. Without the data key it cannot be found, so there is no
  // name to store the grant under and saving fails.
  dek_.clear();
  EXPECT_EQ(ai_->mcpSaveGrant("u1", group_, "docs", t).Message(), "mcp: no group uuid for refresh write-back");
}

// An HTTPS front on 127.0.0.2 for a peer that serves plain HTTP on
// 127.0.0.1, as a public connector looks to the hub; it passes requests and
// streamed answers through and keeps each request's Authorization.
class TLSFront {
 public:
  // Starts the server and returns the front, or null after recording a test failure. EXPECT_OK is
  // used since ASSERT macros do not work in a function that returns a value. The handler keeps a
  // plain pointer to the front, which stays valid because the object lives on the heap and does
  // not move.
  static std::unique_ptr<TLSFront> Start(const kestiva::testing::TestCert& cert, uint16_t upstream) {
    auto f = std::unique_ptr<TLSFront>(new TLSFront());
    net::HttpServerOptions o;
    o.host = "127.0.0.2";
    o.tls_cert_file = cert.cert_file;
    o.tls_key_file = cert.key_file;
    TLSFront* self = f.get();
    auto server = net::HttpServer::Start(o, [self, upstream](net::ServerRequest& r, net::ResponseWriter& w) {
      {
        std::lock_guard lk(self->mu_);
        self->auth_.push_back(r.headers.Get("Authorization"));
      }
      net::Request up;
      up.method = r.method;
      up.url = "http://127.0.0.1:" + std::to_string(upstream) + r.target;
      for (const auto& [k, v] : r.headers.fields()) {
        const std::string name = ToLowerASCII(k);
        // These headers belong to the connection between the client and the front. The second
        // client sets its own for the connection to the peer, and copied values would contradict
        // them.
        if (name != "host" && name != "connection" && name != "content-length" && name != "transfer-encoding") {
          up.headers.Add(k, v);
        }
      }
      up.body = r.body;
      // The status and headers are passed on as soon as they arrive, before any body. Without the
      // mcp-session-id header the client could not continue the session that the peer has opened.
      up.on_head = [&w](const net::Response& head) -> Error {
        w.SetStatus(head.status);
        for (const auto& [k, v] : head.headers.fields()) {
          const std::string name = ToLowerASCII(k);
          if (name == "content-type" || name == "mcp-session-id" || name == "cache-control") w.SetHeader(k, v);
        }
        return w.Flush();
      };
      // Each chunk is flushed at once, so streamed events reach the hub when the peer sends them
      // rather than when the answer ends.
      up.on_chunk = [&w](std::string_view chunk) -> Error {
        if (Error e = w.Write(chunk)) return e;
        return w.Flush();
      };
      // The front itself is the test's, outside the guard.
      net::ClientOptions plain;
      plain.control = {};
      auto got = net::Client(plain).Do(r.ctx, std::move(up));
      if (!got) {
        ADD_FAILURE() << "front: " << got.error().Message();
        w.SetStatus(502);
      }
    });
    EXPECT_OK(server);
    if (!server) return nullptr;
    f->server_ = std::move(*server);
    return f;
  }
  uint16_t port() const { return server_->port(); }
  std::vector<std::string> Authorizations() {
    std::lock_guard lk(mu_);
    return auth_;
  }

 private:
  TLSFront() = default;
  std::mutex mu_;
  std::vector<std::string> auth_;
  // Declared last, so it is destroyed first. The server is gone before the mutex and the list that
  // its handler uses.
  std::unique_ptr<net::HttpServer> server_;
};

// server-everything over streamable HTTP as the group's synced connector,
// reached over HTTPS as 127.0.0.2 with the guard on (the test list of
// public addresses): ask-thread calls its echo tool on the hub, with the
// grant the hub holds. The same connector named as 127.0.0.1 is refused
// before any connection, and the model is told the call failed.
TEST_F(HubAITest, AskThreadCallsTheGroupsConnectorOnThePublicSideOnly) {
  auto peer = kestiva::testing::NodePeer::StartEverythingHTTP();
  ASSERT_OK(peer);
  kestiva::testing::TempDir certs("hubai-mcp-tls");
  auto cert = kestiva::testing::MakeTestCert(certs.path());
  ASSERT_OK(cert);
  auto front = TLSFront::Start(*cert, (*peer)->port());
  ASSERT_TRUE(front);
  // The hub's client starts from the usual transport options, so the address guard stays in place.
  // Only the test's certificate authority is added, without which the TLS connection to the front
  // would fail.
  net::ClientOptions o = net::Transport();
  o.ca_file = cert->ca_file;
  ai_->mcpHTTP = net::Client(o);
  netguard::SetTestPublicAddressesForTesting(true);
  struct Restore {
    ~Restore() { netguard::SetTestPublicAddressesForTesting(false); }
  } restore;
  // Rewrites the same record with another host. Port, path and grant stay the same, so the address
  // is the only difference between the two questions.
  auto connector = [&](const std::string& host) {
    host_.Put("mcp_server", "G1|tools",
              R"({"name":"tools","endpoint":"https://)" + host + ":" + std::to_string(front->port()) +
                  R"(/mcp","resource":"","token_endpoint":"","client_id":"","auth_type":"oauth","allowed_tools":[],"transport":"http","command":"","args":[],"enabled":true})");
  };
  ::kestiva::mcp::OAuthToken grant;
  grant.AccessToken = "hub-held-grant";
  ASSERT_OK(ai_->mcpSaveGrant("u1", group_, "tools", grant));
  Unread("a1");
  // The first queued reply asks for the tool and the second gives the final answer, so each
  // question makes two model calls. The last message of the second request is what the model was
  // told about the tool's result, and that text is returned.
  auto ask = [&]() -> std::string {
    model_->replies = {R"({"mcp":{"server":"tools","tool":"echo","args":{"message":"hello from the hub"}}})",
                       R"({"answer":"The tool said hello."})"};
    const size_t before = model_->Calls();
    auto got = ai_->AskThread("u1", "me@example.com", "<a1@example.com>", "What does the tool say?");
    EXPECT_OK(got);
    if (got) { EXPECT_EQ((*got)["answer"], "The tool said hello.") << DumpJSON(*got); }
    auto reqs = model_->Requests();
    EXPECT_EQ(reqs.size(), before + 2);
    return reqs.empty() || reqs.back().Messages.empty() ? "" : reqs.back().Messages.back().Content;
  };
  connector("127.0.0.2");
  const std::string told = ask();
  EXPECT_NE(told.find("MCP tools.echo RESULT"), std::string::npos) << told;
  EXPECT_NE(told.find("hello from the hub"), std::string::npos) << told << (*peer)->LogTail();
  auto seen = front->Authorizations();
  ASSERT_FALSE(seen.empty());
  for (const auto& a : seen) EXPECT_EQ(a, "Bearer hub-held-grant");

  connector("127.0.0.1");
  const size_t reached = front->Authorizations().size();
  // The question is still answered: a refused connector becomes a failed tool result for the model
  // and does not end the request.
  const std::string refused = ask();
  EXPECT_EQ(refused.find("RESULT"), std::string::npos) << refused;
  EXPECT_NE(refused.find("failed"), std::string::npos) << refused;
  EXPECT_EQ(front->Authorizations().size(), reached) << "nothing dialled 127.0.0.1";
}

// ---- The edition AI on the hub.

TEST_F(HubAITest, AnEditionRequestAnswersAtOnceAndARunInTheBackgroundFillsIt) {
  // One reply serves both kinds of call an edition makes. The summary batch takes the items, and
  // the topic call takes "today" and the topics.
  model_->reply =
      R"({"items":[{"n":1,"summary":"First."},{"n":2,"summary":"Second."}],"today":"Two letters.","topics":[{"title":"World","stories":[{"issues":[1,2]}]}]})";
  const TimePoint at = clock_.Now() - std::chrono::minutes(5);
  // The day is cut from the letters' own time, not from the clock. Just after midnight UTC it is
  // yesterday, which is then still the day the letters belong to.
  const std::string day = FormatRFC3339(at).substr(0, 10);
  // With no letters the answer is "empty" at once. There is nothing to summarise, so the call
  // count further down includes nothing from here.
  auto empty = ai_->EditionAI("u1", "me@example.com", day, "UTC", {});
  ASSERT_OK(empty);
  EXPECT_EQ((*empty)["status"], "empty");
  for (const char* id : {"f1", "f2"}) Letter(id, at);
  auto first = ai_->EditionAI("u1", "me@example.com", day, "UTC", {});
  ASSERT_OK(first);
  EXPECT_EQ((*first)["status"], "pending") << DumpJSON(*first);
  EXPECT_EQ((*first)["retryAfter"], 10);
  // The request has returned before the run is done, so the test has to wait for the background
  // task before it looks for results.
  ai_->waitTasks();
  EXPECT_EQ(model_->Calls(), 2u) << "one summary batch and one topic call";
  auto ready = ai_->EditionAI("u1", "me@example.com", day, "UTC", {});
  ASSERT_OK(ready);
  EXPECT_EQ((*ready)["status"], "ready") << DumpJSON(*ready);
  EXPECT_EQ((*ready)["summaries"].size(), 2u);
  EXPECT_EQ((*ready)["topics"]["brief"], "Two letters.");
  ai_->waitTasks();
  EXPECT_EQ(model_->Calls(), 2u) << "a cached edition starts no run";

  // A scope that names none of the group's accounts is an empty edition.
  auto scoped = ai_->EditionAI("u1", "me@example.com", day, "UTC", {"nobody@example.com"});
  ASSERT_OK(scoped);
  EXPECT_EQ((*scoped)["status"], "empty");
}

// Editions have a budget of their own, 24 proactive runs per user and UTC day, next to the 60 of
// the other runs. Using one up does not touch the other.
TEST_F(HubAITest, ProactiveEditionsAreBoundedPerDayAndAKeyRunsOnceAtATime) {
  const TimePoint midnight = std::chrono::floor<std::chrono::days>(clock_.Now()) + std::chrono::hours(24);
  clock_.Advance(midnight - clock_.Now() + std::chrono::seconds(5));
  for (int i = 0; i < 24; ++i) {
    const std::string key = "ed|u1|1|d" + std::to_string(i) + "|UTC";
    ASSERT_TRUE(ai_->editionProactiveAllowed("u1", key)) << i;
    ai_->noteEditionRun("u1", key, runTrigger::triggerProactive);
  }
  EXPECT_FALSE(ai_->editionProactiveAllowed("u1", "ed|u1|1|new|UTC"));
  EXPECT_TRUE(ai_->proactiveAllowed("u1", "hl|u1|1")) << "edition runs leave the 60 alone";
  ai_->noteEditionRun("u1", "ed|u1|1|dev|UTC", runTrigger::triggerDevice);
  EXPECT_FALSE(ai_->editionProactiveAllowed("u1", "ed|u1|1|dev|UTC"));
  clock_.Advance(std::chrono::hours(24));
  EXPECT_TRUE(ai_->editionProactiveAllowed("u1", "ed|u1|1|new|UTC"));

  // A failed run holds device requests back for 10 minutes; ready clears it.
  ai_->noteEditionResult("k", "failed");
  EXPECT_TRUE(ai_->editionFailedRecently("k"));
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(ai_->editionFailedRecently("k"));
  ai_->noteEditionResult("k", "capped");
  ai_->noteEditionResult("k", "ready");
  EXPECT_FALSE(ai_->editionFailedRecently("k"));

  // A run whose key is held answers "busy" without computing.
  HubAI::editionReq r;
  r.groupID = group_;
  r.key = "ed|u1|" + std::to_string(group_) + "|held|UTC";
  // The test holds the key's lock for the whole call, as another run would. The run must give up
  // and not wait, since the lock is released only after it returns.
  auto m = ai_->hubRunLock(r.key);
  std::lock_guard held(*m);
  auto out = ai_->runEditionAI(Context(), user_, "u1", std::nullopt, runTrigger::triggerDevice, r);
  EXPECT_EQ(out.status, "busy");
  EXPECT_EQ(model_->Calls(), 0u);
}


// ---- The tool host.

TEST_F(HubAITest, FreeBusyGoesThroughTheGroupsFirstAccountWhoseCalendarCanAnswer) {
  auto host = ai_->toolHostFor(user_);
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->FreeBusyAvailable(group_)) << "no calendar yet";
  auto none = host->FreeBusy(Context(), group_, {"ann@example.com"}, clock_.Now(), clock_.Now() + std::chrono::hours(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "No account in this group can show free and busy time.");

  const int64_t second = AddAccount("cal@example.com");
  // Both accounts get the same primary calendar, so the calendar list cannot decide between them.
  // What differs is the sign-in state, and the first account is passed over because it needs a new
  // consent.
  for (int64_t account : {account_, second}) {
    db::CalendarListEntry cal;
    cal.CalendarID = "primary";
    cal.Provider = "google";
    cal.Name = "Mine";
    cal.Primary = true;
    cal.AccessRole = "owner";
    ASSERT_OK(db::ReplaceCalendarList(db(), account, {cal}));
  }
  db::CalendarAPIAccount reconsent;
  reconsent.AccountID = account_;
  reconsent.Provider = "google";
  reconsent.State = "needs_reconsent";
  ASSERT_OK(db::PutCalendarAPIAccount(db(), reconsent));
  db::CalendarAPIAccount ok = reconsent;
  ok.AccountID = second;
  ok.State = "ok";
  ASSERT_OK(db::PutCalendarAPIAccount(db(), ok));
  EXPECT_EQ(ai_->freeBusyEmail(*user_, group_), "cal@example.com") << "the first account needs a new sign-in";
  EXPECT_TRUE(host->FreeBusyAvailable(group_));

  host_.freeBusy = [](const std::string&) -> Result<std::vector<services::hubclient::FreeBusyResult>> {
    services::hubclient::FreeBusyResult r;
    r.Email = "ann@example.com";
    return std::vector<services::hubclient::FreeBusyResult>{r};
  };
  auto got = host->FreeBusy(Context(), group_, {"ann@example.com"}, *ParseRFC3339("2025-03-04T09:00:00Z"),
                            *ParseRFC3339("2025-03-04T17:00:00Z"));
  ASSERT_OK(got);
  EXPECT_NE(got->find("ann@example.com"), std::string::npos) << *got;
  // The host was asked once, through the second account, with the times exactly as given.
  EXPECT_EQ(host_.FreeBusyAsked(),
            std::vector<std::string>{"cal@example.com 2025-03-04T09:00:00Z 2025-03-04T17:00:00Z"});
  host_.freeBusy = [](const std::string&) -> Result<std::vector<services::hubclient::FreeBusyResult>> {
    // The provider's refusal carries a code as its payload. The tool host turns it into a sentence
    // a person can act on, without the code.
    return Fail(Error::WithPayload("freebusy_scope_missing: re-authorize",
                                   api::CalendarGridError{403, "freebusy_scope_missing", "re-authorize"}));
  };
  auto refused = host->FreeBusy(Context(), group_, {"ann@example.com"}, clock_.Now(), clock_.Now() + std::chrono::hours(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Sign in to this account again to find free times.");
}


// The hub's questions carry the calendar and to-do tools of their own:
// a proposal made on the hub reaches the device, and the process's table,
// which a desktop fills with its own tools, is left alone.
TEST_F(HubAITest, TheHubsQuestionsProposeThroughTheHubsOwnTools) {
  Unread("a1");
  model_->replies = {R"({"tool":{"name":"task_add_note","args":{"text":"Send the form"}}})",
                     R"({"answer":"I proposed a to-do."})"};
  auto got = ai_->AskInbox("u1", "me@example.com", "Remind me to send the form", "");
  ASSERT_OK(got);
  const Json j = Json::parse(DumpJSON(*got));
  // The model's tool call comes back as a proposal in the answer and is not carried out. The group
  // id was not part of the model's reply; the hub adds it, so that an approval can be checked
  // against the right mailbox.
  ASSERT_EQ(j["actions"].size(), 1u) << j.dump();
  EXPECT_EQ(j["actions"][0]["tool"], "task_add_note");
  EXPECT_EQ(j["actions"][0]["args"]["text"], "Send the form");
  EXPECT_EQ(j["actions"][0]["groupId"], group_);
  services::agenttools::ToolEnv env;
  EXPECT_TRUE(services::agenttools::ToolRegistry::Default().TableFor(env).empty());
}

// The phone's edition goes through the hub mail service's edition AI hook:
// the first answer says "pending" with the retry hint and a run starts in
// the background; the next one carries the cached summaries and topics
// without a model call. A group without a model gets the plain edition.
TEST_F(HubAITest, ThePhonesEditionCarriesTheCachedAIAndStartsARunForWhatIsMissing) {
  model_->reply =
      R"({"items":[{"n":1,"summary":"First."},{"n":2,"summary":"Second."}],"today":"Two letters.","topics":[{"title":"World","stories":[{"issues":[1,2]}]}]})";
  // The second group has a letter but no model, so its edition shows what remains without AI.
  NewAccountGroupHelper();
  const TimePoint at = clock_.Now() - std::chrono::minutes(5);
  const std::string day = FormatRFC3339(at).substr(0, 10);
  Letter("f1", at);
  Letter("f2", at);
  Letter("o1", at, other_account_);
  services::lumbetexec::ExecInputs in;
  in.DB = db_;
  auto mail = std::make_shared<services::email::EmailService>();
  mail->DB = db_;
  in.Mail = mail;
  in.clock = &clock_;
  // The mail service knows nothing of the hub. It hands the built edition to this function, and
  // the hook adds the AI fields to it for user "u1".
  in.EditionAI = [this](const Context& ctx, services::edition::FeedEdition& e) { ai_->editionHook(ctx, user_, "u1", e); };
  auto edition = [&](int64_t group) {
    auto got = services::lumbetexec::ExecuteLumbetCommandWithTools(
        Context::Background(),
        R"({"type":"edition","groupId":)" + std::to_string(group) + R"(,"day":")" + day + R"(","timeZone":"UTC"})", in);
    EXPECT_OK(got);
    auto j = ParseJSON(got ? *got : "null");
    EXPECT_OK(j);
    EXPECT_EQ(j->value("ok", false), true) << *got;
    return j ? (*j)["edition"] : Json();
  };
  Json first = edition(group_);
  // The other group's letter "o1" is of the same day but is not counted, because an edition covers
  // one group.
  EXPECT_EQ(first["issues"], 2);
  EXPECT_EQ(first["aiStatus"], "pending") << first.dump();
  EXPECT_EQ(first["aiRetryAfter"], 10);
  ai_->waitTasks();
  EXPECT_EQ(model_->Calls(), 2u) << "one summary batch and one topic call";

  Json ready = edition(group_);
  EXPECT_EQ(ready["aiStatus"], "ready") << ready.dump();
  EXPECT_EQ(ready["brief"], "Two letters.");
  EXPECT_FALSE(ready.value("topics", Json::array()).empty());
  ai_->waitTasks();
  EXPECT_EQ(model_->Calls(), 2u) << "a cached edition starts no run";

  Json plain = edition(other_group_);
  EXPECT_EQ(plain["issues"], 1);
  // The field is missing altogether, not set to an empty status, so a device can tell a plain
  // edition from one that is still being prepared.
  EXPECT_FALSE(plain.contains("aiStatus")) << "no model for that group";
  ai_->waitTasks();
  EXPECT_EQ(model_->Calls(), 2u);
}

// ---- Agent actions from the phone.

TEST_F(HubAITest, AnApprovedProposalIsCheckedAgainAndCarriedOutOnce) {
  // Builds the command the phone sends: the decision and, inside it, the action with its id, tool,
  // arguments and group. The id is what ties a repeated approval to the first one.
  auto command = [&](const std::string& id, const std::string& tool, const std::string& args,
                     const std::string& decision, int64_t group) {
    return R"({"type":"agent_action","decision":")" + decision + R"(","timeZone":"Europe/Berlin","action":{"id":")" + id +
           R"(","tool":")" + tool + R"(","args":)" + args + R"(,"say":"s","risk":"outward","groupId":)" +
           std::to_string(group) + "}}";
  };
  // The address has capitals and a trailing space and must still find the account. The decision
  // "Approve " below is likewise accepted despite its capital and space.
  const std::string event =
      R"({"accountEmail":"ME@example.com ","calendarId":"primary","event":{"summary":"Budget","start":"2025-03-04T10:00:00Z","end":"2025-03-04T11:00:00Z","attendees":[{"email":"ann@example.com"}]}})";
  auto first = ai_->execAgentActionCommand(*user_, command("p1", "event_create", event, "Approve ", group_));
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\"ok\":true"), std::string::npos) << *first;
  auto again = ai_->execAgentActionCommand(*user_, command("p1", "event_create", event, "approve", group_));
  ASSERT_TRUE(again);
  // The stored result is returned word for word, so a phone that lost the first answer can ask
  // again without creating a second event.
  EXPECT_EQ(*again, *first) << "a repeat answers the first result";
  auto cmds = host_.Commands();
  ASSERT_EQ(cmds.size(), 1u) << "carried out once";
  EXPECT_NE(cmds[0].find("\"type\":\"event_create\""), std::string::npos) << cmds[0];
  EXPECT_NE(cmds[0].find("\"accountId\":" + std::to_string(account_)), std::string::npos);

  std::string guests = "[";
  for (int i = 0; i < 21; ++i) guests += (i ? "," : "") + std::string("{\"email\":\"g") + std::to_string(i) + "@example.com\"}";
  guests += "]";
  const std::string crowded =
      R"({"accountEmail":"me@example.com","event":{"summary":"All hands","start":"2025-03-04T10:00:00Z","end":"2025-03-04T11:00:00Z","attendees":)" +
      guests + "}}";
  struct Case {
    const char* name;
    std::string cmd;
    std::string error;  // "" : ok
  };
  // Each case has a fresh id, so no earlier result can answer for it. An error of "?" asks only
  // for a refusal, whatever its wording. The two free_busy cases differ just in the group: with
  // group 0 the reply is about the mailbox, so that check comes before the one on the tool.
  const std::vector<Case> cases = {
      {"21 guests", command("p2", "event_create", crowded, "approve", group_), "at most 20"},
      {"a second address in a guest", command("p3", "event_create", R"({"accountEmail":"me@example.com","event":{"summary":"x","start":"2025-03-04T10:00:00Z","end":"2025-03-04T11:00:00Z","attendees":[{"email":"a@x.com, b@y.com"}]}})", "approve", group_), "?"},
      {"an end before the start", command("p4", "event_create", R"({"accountEmail":"me@example.com","event":{"summary":"x","start":"2025-03-04T11:00:00Z","end":"2025-03-04T10:00:00Z"}})", "approve", group_), "?"},
      {"no event", command("p5", "event_update", R"({"accountEmail":"me@example.com"})", "approve", group_), "Check the title, the start and the end of the event."},
      {"a read tool", command("p6", "free_busy", "{}", "approve", group_), "Kestiva does not know this action."},
      {"group 0", command("p7", "free_busy", "{}", "approve", 0), "unknown mailbox"},
      {"neither", command("p8", "task_add_note", R"({"text":"x"})", "maybe", group_), "Say approve or dismiss."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ai_->execAgentActionCommand(*user_, c.cmd);
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("\"ok\":false"), std::string::npos) << *got;
    if (c.error != "?") {
      EXPECT_NE(got->find(c.error), std::string::npos) << *got;
    }
  }
  // Still the one event from the start: all the refusals happened before anything was handed to
  // the host.
  EXPECT_EQ(host_.Commands().size(), 1u) << "no refused proposal ran";

  auto dismissed = ai_->execAgentActionCommand(*user_, command("p9", "task_add_note", R"({"text":"x"})", "dismiss", group_));
  ASSERT_TRUE(dismissed);
  EXPECT_EQ(*dismissed, R"({"tool":"task_add_note","ok":true})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_signals WHERE action = 'tool_dismissed'"), 1);
  // One acceptance is on record, from the first approval. Neither the repeat nor the refused
  // proposals added a signal, which keeps the learning from counting them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_signals WHERE action = 'tool_accepted'"), 1) << "the repeat recorded none";
  EXPECT_FALSE(ai_->execAgentActionCommand(*user_, R"({"type":"memory"})"));
}

// The phone glance's view: a build only reads the caches; its background
// refresh runs the model once per inbox state; once the AI is gone every
// answer is a hub without AI.
TEST_F(HubAITest, ThePhoneGlanceReadsTheCachesAndItsRefreshFillsThem) {
  Unread("a1");
  // The fixture owns the hub and the host, so both shared pointers get a deleter that does
  // nothing. Resetting this one later makes the hub look gone to the glance while the object
  // itself still exists.
  auto shared = std::shared_ptr<HubAI>(ai_.get(), [](HubAI*) {});
  auto glance = LumbetAI(shared, std::shared_ptr<AIHost>(&host_, [](AIHost*) {}));
  EXPECT_TRUE(glance.HasModel("u1", group_));
  EXPECT_FALSE(glance.HasModel("u1", group_ + 100));
  EXPECT_FALSE(glance.CachedSummary("u1", group_));
  EXPECT_FALSE(glance.CachedHighlights("u1", group_));
  const std::string key = "sum|u1|" + std::to_string(group_);
  EXPECT_TRUE(glance.ProactiveAllowed("u1", key));
  // Up to here everything was a read. An empty cache gives no value and does not start the model.
  EXPECT_EQ(model_->Calls(), 0u);

  ASSERT_OK(glance.RefreshSummary(Context::Background(), "u1", group_));
  ASSERT_OK(glance.RefreshHighlights(Context::Background(), "u1", group_));
  const size_t calls = model_->Calls();
  EXPECT_GE(calls, 2u);
  auto sum = glance.CachedSummary("u1", group_);
  ASSERT_TRUE(sum);
  // A cached entry carries the signature of the inbox it was made for, so a reader can tell
  // whether it still fits. Highlights also depend on the directives, so theirs has a second part
  // after the "|".
  EXPECT_EQ(sum->first, glance.InboxSig("u1", group_));
  EXPECT_FALSE(sum->second.Markdown.empty());
  auto hi = glance.CachedHighlights("u1", group_);
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->first, glance.InboxSig("u1", group_) + "|" + glance.DirectiveSig("u1", group_));
  EXPECT_FALSE(glance.ProactiveAllowed("u1", key));  // it just ran
  // The key ran just now and would not be allowed again, yet this call succeeds: a cache that
  // matches the inbox is accepted before the budget is asked.
  ASSERT_OK(glance.RefreshSummary(Context::Background(), "u1", group_));
  EXPECT_EQ(model_->Calls(), calls);  // the cache still matches

  // The glance does not keep the hub alive. With the last shared pointer gone, reads give nothing
  // and a refresh returns the same error as a spent budget, so callers need no separate case for
  // it.
  shared.reset();
  EXPECT_FALSE(glance.HasModel("u1", group_));
  EXPECT_FALSE(glance.CachedSummary("u1", group_));
  EXPECT_EQ(glance.RefreshSummary(Context::Background(), "u1", group_).Message(), "agent: proactive budget used");
}

}  // namespace
}  // namespace kestiva::server::hubai
