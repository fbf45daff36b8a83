/*
 * Tests the work service with real worker threads and the fixture's database, but with a scripted
 * model in place of an AI client. Jobs enter through CreateWork or RecoverAndRun, the workers take
 * them, and the tests poll the stored status until it settles. A gate holds model replies back
 * where a test needs jobs to stay running. The last fixture adds a fake hub to check delegation
 * and the fallback to local jobs.
 */
#include "core/services/work/work_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/agent/llm/llm.h"
#include "core/base/assert_ok.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/hubagent/hubagent.h"
#include "core/services/hubclient/session.h"
#include "testing/fake_hub/assistant/fake_hub_assistant.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::work {
namespace {

// A model whose replies a test scripts per call; a reply may block until
// the test opens the gate or the job's context ends.
class Model : public agent::llm::Completer {
 public:
  using Step = std::function<Result<std::string>(const Context&)>;
  // Steps are used in order, and the last one stays for all later calls, so a single step can
  // serve several jobs or turns.
  void Then(Step s) {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(s));
  }
  void Say(std::string text) {
    Then([text](const Context&) -> Result<std::string> { return text; });
  }
  // Called from both workers at once. The step is copied out under the lock and run after it is
  // released; a step blocked on a gate would otherwise hold up the second worker's call and
  // requests() as well.
  Result<agent::llm::CompletionResp> Complete(const Context& ctx, const agent::llm::CompletionReq& req) const override {
    Step step;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      if (!steps_.empty()) {
        step = steps_.front();
        // Keeps the final step in place; "six tool turns" relies on this, with one reply for six
        // calls.
        if (steps_.size() > 1) steps_.pop_front();
      }
    }
    // Counted before the step runs, so a test can wait for calls() to show that a job is inside a
    // blocked reply.
    calls_.fetch_add(1);
    // Reached only when nothing was scripted at all, since the last step is not removed.
    if (!step) return Fail(Error::New("no reply scripted"));
    auto got = step(ctx);
    if (!got) return Fail(got.error());
    return agent::llm::CompletionResp{*got, "m", "p", 0, 0};
  }
  std::vector<agent::llm::CompletionReq> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int calls() const { return calls_.load(); }

 private:
  mutable std::mutex mu_;
  mutable std::deque<Step> steps_;
  mutable std::vector<agent::llm::CompletionReq> requests_;
  mutable std::atomic<int> calls_{0};
};

// Opened once by the test; a blocked reply also ends with its job.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns the reply once the gate is open, or the context's error if the job ends first. The
  // cancel callback does no more than wake the waiter, which then tests ctx.Done() itself.
  Result<std::string> Wait(const Context& ctx, const std::string& reply) {
    auto reg = ctx.OnCancel([this] { cv_.notify_all(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_ || ctx.Done(); });
    // An open gate wins: if the job was cancelled as well, the reply is still given.
    if (!open_) return Fail(ctx.Err());
    return reply;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits on a condition that another thread makes true (never a timed
// assertion: the bound only keeps a broken build from hanging).
bool Eventually(const std::function<bool()>& cond) {
  // 20000 rounds of at least 1 ms make the bound 20 seconds or more; a condition that is already
  // true returns without sleeping.
  for (int i = 0; i < 20000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// A write tool that does nothing but propose. Arguments without a title give an empty title, not
// an error. It leaves the proposal's Tool field unset; the test that stores proposals expects
// "task_add" there, so the tool run has to fill it in.
agenttools::Tool WriteTool(const std::string& name) {
  agenttools::Tool t;
  t.Name = name;
  t.Description = "PROPOSE " + name;
  t.ArgsHint = "{\"title\":\"…\"}";
  t.Class = agenttools::kWrite;
  t.Risk = "low";
  t.Propose = [](const Context&, agenttools::ToolEnv&, std::string_view args) -> Result<agenttools::ActionProposal> {
    agenttools::ActionProposal p;
    auto j = ParseJSON(args);
    if (j && j->is_object() && j->contains("title")) p.Args.Title = (*j)["title"].get<std::string>();
    p.Say = "Add a to-do: " + p.Args.Title;
    return p;
  };
  return t;
}

class WorkServiceTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    model_ = std::make_shared<Model>();
    // The registry belongs to the fixture, so jobs see this one tool and not the process's own
    // table.
    registry_.Register(WriteTool("task_add"));
    svc_ = std::make_unique<WorkService>();
    svc_->DB = db_;
    // Captures the model pointer by value: giving model_ a new object later does not reach the
    // service until CompleterFor is set again.
    svc_->CompleterFor = [m = model_](int64_t) -> CompleterPtr { return m; };
    svc_->Tools = &registry_;
    // Runs on the test's thread for CreateWork and on the workers' threads for job starts and
    // ends, hence the lock.
    svc_->Emit = [this](const std::string& name, const Json&) {
      std::lock_guard lk(events_mu_);
      events_.push_back(name);
    };
  }
  void TearDown() override {
    // The service goes first, because its destructor joins the workers, and these still use the
    // database and the event list.
    svc_.reset();
    db::MailStoreTest::TearDown();
  }
  // Gives "none" both for a missing row and for a failed read, which lets a polling test treat
  // them alike.
  std::string StatusOf(int64_t id) {
    auto w = db::GetWorkItemByID(db(), id);
    return w && *w ? (*w)->Status : "none";
  }
  db::WorkItem Item(int64_t id) {
    auto w = db::GetWorkItemByID(db(), id);
    return w && *w ? **w : db::WorkItem{};
  }
  std::shared_ptr<Model> model_;
  agenttools::ToolRegistry registry_;
  std::unique_ptr<WorkService> svc_;
  std::mutex events_mu_;
  std::vector<std::string> events_;
};

TEST(WorkTitles, TheFirstLineCutAtSixtyCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"  Read the contract  \nand tell me what it says", "Read the contract"},
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), std::string(60, 'a') + "…"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) EXPECT_EQ(firstLine(kCases[i].in, 60), kCases[i].want);
  // Each "é" takes two bytes in UTF-8, so the 61 make 122 bytes; a cut at 60 bytes would leave
  // only 30 of them.
  std::string accents;
  for (int i = 0; i < 61; ++i) accents += "é";
  std::string want;
  for (int i = 0; i < 60; ++i) want += "é";
  EXPECT_EQ(firstLine(accents, 60), want + "…") << "characters, not bytes";
}

TEST_F(WorkServiceTest, TwoJobsRunAndTheThirdWaits) {
  auto gate = std::make_shared<Gate>();
  // One step for all three jobs: it remains in the script, and opening the gate once frees every
  // waiting call.
  model_->Then([gate](const Context& ctx) { return gate->Wait(ctx, "{\"report\":\"**Done.**\"}"); });
  std::vector<int64_t> ids;
  for (const char* p : {"one", "two", "three"}) {
    auto id = svc_->CreateWork(group_, "", p, "");
    ASSERT_OK(id);
    ids.push_back(*id);
  }
  // Both counts are needed. A job enters running_ before it asks the model, so running() alone
  // could be 2 while no call has been made yet.
  ASSERT_TRUE(Eventually([&] { return svc_->running() == 2 && model_->calls() == 2; }));
  int queued = 0;
  // Adds 1 for each job still queued. With two workers held at the gate, exactly one of the three
  // is left.
  for (int64_t id : ids) queued += StatusOf(id) == "queued";
  EXPECT_EQ(queued, 1);
  gate->Open();
  ASSERT_TRUE(Eventually([&] {
    for (int64_t id : ids)
      if (StatusOf(id) != "done") return false;
    return true;
  }));
  EXPECT_EQ(Item(ids[0]).Report, "**Done.**");
  std::lock_guard lk(events_mu_);
  EXPECT_GE(events_.size(), 9u) << "created, running and finished, per job";
}

TEST_F(WorkServiceTest, AToolTurnThenAReportStoresTheProposals) {
  Insert({.id = "m1"});
  // One character over the limit of 12,000, so the cut and its "…" must show.
  ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES ('m1', ?)", {std::string(12001, 'x')}));
  // Prose before the object checks that the JSON is found inside a longer reply.
  model_->Say("Let me add it. {\"tool\":{\"name\":\"task_add\",\"args\":{\"title\":\"Send the notice\"}}}");
  // Holds a tool call and a report together. The report ends the job, so the second task_add is
  // not run and a single proposal is expected below.
  model_->Say("{\"tool\":{\"name\":\"task_add\"},\"report\":\"**Renewal by 1 June.**\\n\\n- notice proposed\"}");
  auto id = svc_->CreateWork(group_, "", "What does the contract commit me to?", "m1");
  ASSERT_OK(id);
  ASSERT_TRUE(Eventually([&] { return StatusOf(*id) == "done"; }));
  db::WorkItem w = Item(*id);
  EXPECT_EQ(w.Report, "**Renewal by 1 June.**\n\n- notice proposed");
  auto actions = svc_->WorkActions(group_, *id);
  ASSERT_OK(actions);
  ASSERT_EQ(actions->size(), 1u);
  EXPECT_EQ((*actions)[0].Tool, "task_add");
  EXPECT_EQ((*actions)[0].Args.Title, "Send the notice");
  auto reqs = model_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string first = reqs[0].Messages[0].Content;
  // Finding the text at position 0 makes this a starts-with test; it fixes the layout of the first
  // message.
  EXPECT_EQ(first.rfind("THE JOB:\nWhat does the contract commit me to?\n\nTHE EMAIL IT IS ABOUT:\n", 0), 0u);
  EXPECT_NE(first.find(std::string(12000, 'x') + "…\n"), std::string::npos) << "the email is cut at 12,000";
  // The job text, the model's first reply and the tool's answer.
  EXPECT_EQ(reqs[1].Messages.size(), 3u);
  EXPECT_NE(reqs[1].Messages[2].Content.find("PROPOSED"), std::string::npos);
  // The title was passed empty, so it comes from the prompt's first line.
  EXPECT_EQ(w.Title, "What does the contract commit me to?");
}

// Runs the ways a conversation can end, one job after another on the same service, then the
// failures that come from the client itself.
TEST_F(WorkServiceTest, AnalysisEndings) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::string status, report_or_error;
    int calls;
  };
  const std::string tool = "{\"tool\":{\"name\":\"task_add\",\"args\":{\"title\":\"x\"}}}";
  const Case kCases[] = {
      {"plain Markdown is the report", {"# Answer\n\nNothing is due."}, "done", "# Answer\n\nNothing is due.", 1},
      {"an empty report member gives the whole reply", {"{\"report\":\" \"}"}, "done", "{\"report\":\" \"}", 1},
      {"a blank reply", {"   "}, "failed", "the analysis came back empty", 1},
      {"six tool turns", {tool}, "failed", "the analysis did not finish with a report", 6},
  };
  for (const Case& c : kCases) {
    // A new model per case starts calls() at zero and drops the former case's leftover last step.
    model_ = std::make_shared<Model>();
    for (const auto& r : c.replies) model_->Say(r);
    // Replacing the function here is possible because the former job has already reached a final
    // status, and a worker reads CompleterFor only at the start of an analysis.
    svc_->CompleterFor = [m = model_](int64_t) -> CompleterPtr { return m; };
    auto id = svc_->CreateWork(group_, "", c.name, "");
    ASSERT_OK(id);
    ASSERT_TRUE(Eventually([&] { std::string s = StatusOf(*id); return s == "done" || s == "failed"; })) << c.name;
    db::WorkItem w = Item(*id);
    EXPECT_EQ(w.Status, c.status) << c.name;
    // report_or_error holds the expected report for a done case and the expected error text for a
    // failed one.
    EXPECT_EQ(c.status == "done" ? w.Report : w.Error, c.report_or_error) << c.name;
    EXPECT_EQ(w.ActionsJSON, "") << c.name << ": a failed job's proposals are dropped";
    EXPECT_EQ(model_->calls(), c.calls) << c.name;
  }
  // A function that returns no client, as opposed to no function at all; the two have different
  // error texts.
  svc_->CompleterFor = [](int64_t) -> CompleterPtr { return nullptr; };
  auto id = svc_->CreateWork(group_, "", "no model", "");
  ASSERT_TRUE(Eventually([&] { return StatusOf(*id) == "failed"; }));
  EXPECT_EQ(Item(*id).Error, "AI is not configured for this mailbox");
  auto long_error = std::make_shared<Model>();
  // An error of 100 bytes, to be stored as its first 80.
  long_error->Then([](const Context&) -> Result<std::string> { return Fail(Error::New(std::string(100, 'e'))); });
  svc_->CompleterFor = [long_error](int64_t) -> CompleterPtr { return long_error; };
  id = svc_->CreateWork(group_, "", "long error", "");
  ASSERT_TRUE(Eventually([&] { return StatusOf(*id) == "failed"; }));
  EXPECT_EQ(Item(*id).Error, std::string(80, 'e'));
  // A blank prompt is refused before anything is queued, even with a title given.
  EXPECT_EQ(svc_->CreateWork(group_, "t", "  ", "").error().Message(), "work: nothing to do");
}

TEST_F(WorkServiceTest, RecoveryRunsLeftJobsAndFailsOnesThatKeepStopping) {
  model_->Say("{\"report\":\"ok\"}");
  // Written straight to the table, past CreateWork, so no kick happens and nothing runs until
  // RecoverAndRun.
  auto left = db::CreateWorkItem(db(), group_, "left", "left running", "");
  auto looping = db::CreateWorkItem(db(), group_, "loop", "stops the program", "");
  auto done = db::CreateWorkItem(db(), group_, "done", "finished", "");
  // One earlier start is below the limit of three, so this job is queued again and completes.
  ASSERT_OK(db().Exec("UPDATE work_items SET status = 'running', starts = 1 WHERE id = ?", {*left}));
  // Three starts without an end: the job must fail without the model being asked.
  ASSERT_OK(db().Exec("UPDATE work_items SET status = 'running', starts = 3 WHERE id = ?", {*looping}));
  ASSERT_OK(db().Exec("UPDATE work_items SET status = 'done', report = 'kept' WHERE id = ?", {*done}));
  svc_->RecoverAndRun();
  ASSERT_TRUE(Eventually([&] { return StatusOf(*left) == "done"; }));
  EXPECT_EQ(StatusOf(*looping), "failed");
  EXPECT_EQ(Item(*done).Report, "kept");
  // One call for three rows: only the job with starts left went to the model.
  EXPECT_EQ(model_->calls(), 1);
}

TEST_F(WorkServiceTest, DeletingARunningJobStopsItsModelCalls) {
  // With the gate shut, cancelling the job's context is what can end the reply before the
  // deadline.
  auto gate = std::make_shared<Gate>();  // never opened
  model_->Then([gate](const Context& ctx) { return gate->Wait(ctx, "{\"tool\":{\"list\":true}}"); });
  auto id = svc_->CreateWork(group_, "", "long job", "");
  ASSERT_OK(id);
  ASSERT_TRUE(Eventually([&] { return svc_->running() == 1 && model_->calls() == 1; }));
  // Deleting through the wrong group reports no error, yet the job must go on, because the row
  // read under that group comes back empty.
  EXPECT_OK(svc_->DeleteWork(group_ + 1, *id));
  EXPECT_EQ(svc_->running(), 1) << "another group's delete stops nothing";
  ASSERT_OK(svc_->DeleteWork(group_, *id));
  ASSERT_TRUE(Eventually([&] { return svc_->running() == 0; }));
  // Still one call: the cancelled reply fails the turn, and the loop returns instead of starting
  // another.
  EXPECT_EQ(model_->calls(), 1);
  // The worker writes a "failed" status after the row is gone; that write must not bring the row
  // back.
  EXPECT_EQ(StatusOf(*id), "none");
}

// A cloud-mode group's jobs are the hub's; a hub that fails makes the job
// local.
class WorkHubTest : public WorkServiceTest {
 protected:
  // Puts the group in the state in which delegates() returns an address: hub settings, a
  // cloud-mode account, a group uuid and Cross. If one of the hub's requests fails, the service
  // still has the local model and database from the base fixture.
  void SetUp() override {
    WorkServiceTest::SetUp();
    auto hub = testing::FakeHub::Start();
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    routes_ = testing::FakeHubAssistant::Attach(*hub_);
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", hub_->BaseURL(), false));
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", hub_->token(), true));
    ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
    // The uuid has to match the key of the "cloud_group" setting inserted next.
    ASSERT_OK(db().Exec("UPDATE account_groups SET group_uuid = 'g-cloud' WHERE id = ?", {group_}));
    ASSERT_OK(db().Exec(
        "INSERT INTO user_settings (scope, key, value, updated_at) VALUES ('cloud_group', 'g-cloud', '1', 0)"));
    svc_->Cross = std::make_shared<hubagent::HubAgent>(
        std::make_shared<hubclient::HubRequester>(std::make_shared<hubclient::SettingsHubSession>(db_, nullptr)));
  }
  std::unique_ptr<testing::FakeHub> hub_;
  std::shared_ptr<testing::FakeHubAssistant> routes_;
};

TEST_F(WorkHubTest, TheHubRunsTheGroupsJobsAndItsProposalsAreReaddressed) {
  // The local id and the Message-ID differ on purpose, so the test can tell which of them is sent
  // to the hub.
  Insert({.id = "local-9", .message_id = "<c2@example.com>"});
  routes_->Push("/agent/work-create", {200, "{\"id\":41}"});
  auto id = svc_->CreateWork(group_, "", "What does the contract commit me to?", "local-9");
  ASSERT_OK(id);
  // The hub's own id is passed through as it is.
  EXPECT_EQ(*id, 41);
  EXPECT_NE(hub_->Requests().back().body.find("\"messageId\":\"<c2@example.com>\""), std::string::npos);
  EXPECT_TRUE(db::ListWorkItems(db(), group_, 10)->empty()) << "nothing is stored here";

  // Two proposals as the hub would store them: the first names a task and a mail that exist here,
  // the second a uid that does not.
  agenttools::ActionProposal known, unknown;
  ASSERT_OK(db().Exec("INSERT INTO checklist_items (group_id, dedupe_key, uid, text, state, created_at, updated_at) "
                      "VALUES (?, 'k1', 'uid-1', 'Renew', 'open', 'x', 'x')",
                      {group_}));
  known.Tool = "task_set_state";
  known.MessageID = "<c2@example.com>";
  known.Args.TaskUID = "uid-1";
  // The hub's row id, meaningless on this device; it must be replaced by the id of the local task
  // with uid-1.
  known.Args.TaskID = 999;
  unknown.Tool = "task_set_state";
  unknown.Args.TaskUID = "uid-missing";
  unknown.Args.TaskID = 5;
  db::WorkItem hub_item;
  hub_item.ID = 41;
  // The hub's group number, which the readdressed proposal must not keep.
  hub_item.GroupID = 3;
  hub_item.Status = "done";
  hub_item.ActionsJSON = agenttools::ActionProposalsJSON({known, unknown});
  // The hub's answer is built with the service's own ToJSON, so this also checks that
  // ParseWorkItem reads back what ToJSON writes.
  routes_->Push("/agent/work-get", {200, DumpJSON(ToJSON(hub_item))});
  auto actions = svc_->WorkActions(group_, 41);
  ASSERT_OK(actions);
  ASSERT_EQ(actions->size(), 2u);
  EXPECT_EQ((*actions)[0].EmailID, "local-9");
  EXPECT_EQ((*actions)[0].GroupID, group_);
  // Together these two lines show that the hub's 999 was exchanged for a real local id, not merely
  // cleared.
  EXPECT_NE((*actions)[0].Args.TaskID, 999);
  EXPECT_GT((*actions)[0].Args.TaskID, 0);
  EXPECT_EQ((*actions)[1].Args.TaskID, 0) << "an unknown uid keeps no task id";

  routes_->Reset();
  // With the hub answering 503, CreateWork falls through to the local table, and a worker here
  // finishes the job with the scripted model.
  routes_->Push("/agent/work-create", {503, "down"});
  model_->Say("{\"report\":\"local\"}");
  auto local = svc_->CreateWork(group_, "", "run here", "");
  ASSERT_OK(local);
  ASSERT_TRUE(Eventually([&] { return StatusOf(*local) == "done"; }));
}

}  // namespace
}  // namespace kestiva::services::work
