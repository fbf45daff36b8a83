// The agent engine over a real mail database with scripted producers: who
// runs a group, what Produce stores and records, and the request queue's
// drain (batch size, workers, one drain at a time, stale and failed runs).
#include "core/agent/agent.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/agent/agent.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::agent {
namespace {

// A producer whose run a test scripts.
class Scripted final : public Producer {
 public:
  using Fn = std::function<Result<std::vector<Artifact>>(const Context&, const std::string& params, const Deps&)>;
  // Both arguments are taken by value and moved in, so the producer owns its script for as long as
  // the registry keeps it.
  Scripted(std::string kind, Fn fn) : kind_(std::move(kind)), fn_(std::move(fn)) {}
  std::string Kind() const override { return kind_; }
  // The number has no meaning of its own; the storing test looks for this 7 in the prompt_version
  // column.
  int PromptVersion() const override { return 7; }
  // The group id is dropped here, so a script that needs the group has to capture it from the
  // test.
  Result<std::vector<Artifact>> Run(const Context& ctx, int64_t, const std::string& params,
                                    const Deps& deps) const override {
    return fn_(ctx, params, deps);
  }

 private:
  std::string kind_;
  Fn fn_;
};

// The model decides the rest of the bookkeeping: Art("t2", "m-1") has provider "local" with 12 and
// 5 tokens, while Art("x") has an empty provider and zero tokens.
Artifact Art(const std::string& subject, const std::string& model = "") {
  Artifact a;
  a.SubjectKey = subject;
  a.Payload = {{"s", subject}};
  a.Model = model;
  a.Provider = model.empty() ? "" : "local";
  a.PromptTokens = model.empty() ? 0 : 12;
  a.CompletionTokens = model.empty() ? 0 : 5;
  return a;
}

class EngineTest : public db::MailStoreTest {
 protected:
  // The base fixture runs first because the engine takes db_ from it. Host "device" with mode
  // "local" is an owning pair, so a test starts with a group it may run unless it changes Mode.
  void SetUp() override {
    MailStoreTest::SetUp();
    engine_.DB = db_;
    engine_.Host = "device";
    engine_.Mode = [](int64_t) { return std::string("local"); };
    // The clock stands still at now_, which lets tests compare stored times as exact text and
    // place a start time a known number of minutes in the past.
    engine_.Now = [this] { return now_; };
  }
  void Add(Scripted::Fn fn, const std::string& kind = "k") {
    engine_.Producers.Register(std::make_shared<Scripted>(kind, std::move(fn)));
  }
  std::string Status(const std::string& request_id) {
    db::Row r = db().QueryRow("SELECT status || '|' || error_message FROM agent_requests WHERE request_id = ?",
                              {request_id});
    return r.ok() ? r.Text(0) : "<none>";
  }

  Engine engine_;
  TimePoint now_ = *ParseRFC3339("2024-05-01T12:00:00Z");
};

TEST_F(EngineTest, OwnershipFollowsHostAndMode) {
  struct Case {
    const char* host;
    const char* mode;
    bool owns;
  };
  // Just two pairs own a group: device with local, and server with server. An unknown mode such as
  // "hub" or an empty host must own nothing.
  const Case table[] = {{"device", "local", true}, {"server", "server", true}, {"server", "local", false},
                        {"device", "server", false}, {"device", "hub", false}, {"", "local", false}};
  for (const auto& c : table) {
    Engine e;
    e.Host = c.host;
    // The mode is copied into the closure as a string, so the callback depends on nothing outside
    // itself.
    e.Mode = [m = std::string(c.mode)](int64_t) { return m; };
    EXPECT_EQ(e.Owns(1), c.owns) << c.host << "/" << c.mode;
  }
  Engine none;
  none.Host = "device";
  EXPECT_FALSE(none.Owns(1)) << "no mode, no group";

  // A group this host does not run: nothing runs, nothing is recorded.
  bool ran = false;
  Add([&](const Context&, const std::string&, const Deps&) -> Result<std::vector<Artifact>> {
    ran = true;
    return std::vector<Artifact>{Art("x")};
  });
  // The host stays "device", so changing the mode alone takes the group away from this engine.
  engine_.Mode = [](int64_t) { return std::string("server"); };
  // Produce treats a group it does not run as a quiet no-op with count 0 and no error, whereas
  // Enqueue further down reports an error for the same group.
  Counted c = engine_.Produce(Context(), group_, "k");
  EXPECT_EQ(c.count, 0);
  EXPECT_OK(c.err);
  EXPECT_FALSE(ran);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_events"), 0);
  EXPECT_TRUE(engine_.Enqueue(group_, "k", "r1").Message().find("does not run group") != std::string::npos);
}

TEST_F(EngineTest, ProduceStoresArtifactsAndRecordsTheRun) {
  std::string seen_params;
  Add([&](const Context&, const std::string& params, const Deps& deps) -> Result<std::vector<Artifact>> {
    seen_params = params;
    EXPECT_EQ(deps.DB, db_.get());
    Artifact expiring = Art("t2", "m-1");
    // The input checks two conversions at once. Midnight at +02:00 is 22:00 UTC on the day before,
    // and the .750 is cut off, not rounded up, so the column must read 2024-05-01T22:00:00Z.
    expiring.ExpiresAt = *ParseRFC3339("2024-05-02T00:00:00.750+02:00");
    expiring.SourceMessageIDs = {"a", "b"};
    // The two artifacts carry different models in a known order, which lets the event check below
    // tell whether the first or the last one was recorded.
    return std::vector<Artifact>{Art("t1", "m-0"), expiring};
  });
  Counted c = engine_.Produce(Context(), group_, "k");
  ASSERT_OK(c.err);
  EXPECT_EQ(c.count, 2);
  // A call without parameters hands the producer an empty JSON object, so producers can parse the
  // text without a special case for an empty string.
  EXPECT_EQ(seen_params, "{}");
  db::Row first = db().QueryRow(
      "SELECT source_message_ids, expires_at IS NULL, produced_by, prompt_version, created_at, model FROM "
      "agent_outputs WHERE subject_key = 't1'");
  // An artifact without sources is stored as an empty JSON list, not as NULL, while a missing
  // expiry is stored as NULL.
  EXPECT_EQ(first.Text(0), "[]");
  EXPECT_TRUE(first.Bool(1));
  EXPECT_EQ(first.Text(2), "device");
  EXPECT_EQ(first.Int(3), 7);
  EXPECT_EQ(first.Text(4), "2024-05-01T12:00:00Z");
  db::Row second = db().QueryRow("SELECT source_message_ids, expires_at, payload FROM agent_outputs WHERE "
                                 "subject_key = 't2'");
  EXPECT_EQ(second.Text(0), R"(["a","b"])");
  EXPECT_EQ(second.Text(1), "2024-05-01T22:00:00Z");
  EXPECT_EQ(second.Text(2), R"({"s":"t2"})");
  // No filter is needed because this single run is the first to write an event in this test. A run
  // added above this query would make the row ambiguous.
  db::Row ev = db().QueryRow(
      "SELECT status, model, provider, prompt_tokens, completion_tokens, request_id, started_at FROM agent_events");
  EXPECT_EQ(ev.Text(0), "success");
  EXPECT_EQ(ev.Text(1), "m-1") << "the last artifact's";
  EXPECT_EQ(ev.Text(2), "local");
  // Each artifact reports 12 and 5 tokens, and the event holds 12 and 5 as well, not the sums 24
  // and 10.
  EXPECT_EQ(ev.Int(3), 12);
  EXPECT_EQ(ev.Int(4), 5);
  // The run was started directly and not from the queue, so there is no request to name.
  EXPECT_EQ(ev.Text(5), "");

  // Parameters travel as JSON; a producer that returns nothing is a
  // success without model or tokens.
  Add([&](const Context&, const std::string& params, const Deps&) -> Result<std::vector<Artifact>> {
        seen_params = params;
        return std::vector<Artifact>{};
      },
      "empty");
  c = engine_.Produce(Context(), group_, "empty", OrderedJson{{"thread_key", "t"}});
  EXPECT_EQ(c.count, 0);
  EXPECT_OK(c.err);
  EXPECT_EQ(seen_params, R"({"thread_key":"t"})");
  db::Row empty = db().QueryRow("SELECT status, model, prompt_tokens FROM agent_events WHERE kind = 'empty'");
  EXPECT_EQ(empty.Text(0), "success");
  EXPECT_EQ(empty.Text(1), "");
  EXPECT_EQ(empty.Int(2), 0);

  EXPECT_EQ(engine_.Produce(Context(), group_, "nope").err.Message(), "agent: no producer for kind \"nope\"");
}

TEST_F(EngineTest, FailuresKeepWhatWasStoredAndRecordOneFailedRun) {
  Add([](const Context&, const std::string&, const Deps&) -> Result<std::vector<Artifact>> {
        return Fail(Error::New("thread.summary: no thread named"));
      },
      "bad");
  Counted c = engine_.Produce(Context(), group_, "bad");
  EXPECT_EQ(c.count, 0);
  // The producer's own error text reaches both the caller and the event unchanged, with no prefix
  // added.
  EXPECT_EQ(c.err.Message(), "thread.summary: no thread named");
  db::Row ev = db().QueryRow("SELECT status, error_message FROM agent_events WHERE kind = 'bad'");
  EXPECT_EQ(ev.Text(0), "failed");
  EXPECT_EQ(ev.Text(1), "thread.summary: no thread named");

  // The second of three artifacts cannot be stored.
  ASSERT_OK(db().Exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON agent_outputs WHEN new.subject_key = 'bad' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  Add([](const Context&, const std::string&, const Deps&) -> Result<std::vector<Artifact>> {
        // Storing goes in order and ends at the first refusal: "ok" is kept, "bad" is refused by
        // the trigger and "later" is not stored. That is why the count is 1 and one row remains,
        // with no rollback of the first.
        return std::vector<Artifact>{Art("ok", "m"), Art("bad", "m"), Art("later", "m")};
      },
      "three");
  c = engine_.Produce(Context(), group_, "three");
  EXPECT_EQ(c.count, 1);
  EXPECT_TRUE(c.err);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_outputs WHERE kind = 'three'"), 1);
  // The failed event has an empty model even though an artifact made with model "m" was stored
  // before the failure.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_events WHERE kind = 'three' AND status = 'failed' AND model = ''"), 1);

  // A producer that crashes ends its own run, as a failure.
  Add([](const Context&, const std::string&, const Deps&) -> Result<std::vector<Artifact>> {
        throw std::runtime_error("boom");
      },
      "crashes");
  c = engine_.Produce(Context(), group_, "crashes");
  // A direct Produce turns the exception into an error and records a failed event. A crash during
  // Drain is worded differently and leaves no event, as the test of stale requests shows.
  EXPECT_EQ(c.err.Message(), "agent: producer \"crashes\" failed unexpectedly: boom");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_events WHERE kind = 'crashes' AND status = 'failed'"), 1);
}

TEST_F(EngineTest, DrainRunsABatchOfTheGroupsOldestRequests) {
  Add([](const Context&, const std::string& params, const Deps&) -> Result<std::vector<Artifact>> {
    // Using the parameters as the subject gives each request its own artifact, since every request
    // below carries a different "i".
    return std::vector<Artifact>{Art(params)};
  });
  // Forty is more than one batch of 32, so the first drain must leave 8 requests for the second,
  // and the third finds none.
  for (int i = 0; i < 40; ++i) {
    ASSERT_OK(engine_.Enqueue(group_, "k", "r" + std::to_string(i), OrderedJson{{"i", i}}));
  }
  ASSERT_OK(engine_.Enqueue(group_, "k", "r0"));  // a retry changes nothing
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_requests"), 40);
  EXPECT_EQ(engine_.Enqueue(group_, "nope", "x").Message(), "agent: no producer for kind \"nope\"");

  Counted c = engine_.Drain(Context(), group_);
  ASSERT_OK(c.err);
  EXPECT_EQ(c.count, 32);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_requests WHERE status = 'pending'"), 8);
  // A finished request points to its stored artifact through output_id. A producer that returns
  // nothing leaves it NULL, which the stale request checks later.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_requests WHERE status = 'done' AND output_id IS NOT NULL"), 32);
  EXPECT_EQ(Status("r0"), "done|");
  // r0 was queued first and r39 last, so with 32 of 40 taken from the front r39 must still be
  // waiting.
  EXPECT_EQ(Status("r39"), "pending|");
  EXPECT_EQ(engine_.Drain(Context(), group_).count, 8);
  EXPECT_EQ(engine_.Drain(Context(), group_).count, 0);
}

TEST_F(EngineTest, DrainUsesTwoWorkersByDefaultAndOneDrainAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, peak = 0;
  bool release = false;
  // Each run counts itself in under the mutex and notes the highest number seen together. Both
  // waits have a time limit, so an engine with too few workers fails the test instead of hanging
  // it.
  Add([&](const Context&, const std::string& params, const Deps&) -> Result<std::vector<Artifact>> {
    std::unique_lock lk(mu);
    ++active;
    peak = std::max(peak, active);
    cv.notify_all();
    // Two runs meet here when two workers run; the test releases them.
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return release || active >= 2; });
    // Holds the runs that have met until the test lets go, which keeps the first drain busy while
    // the second is tried. Once release is set, the remaining requests pass both waits without
    // stopping.
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
    --active;
    return std::vector<Artifact>{Art(params)};
  });
  for (int i = 0; i < 4; ++i) ASSERT_OK(engine_.Enqueue(group_, "k", "r" + std::to_string(i)));
  // Zero asks for the default number of workers, which the peak of 2 confirms at the end.
  engine_.Concurrency = 0;
  Counted first;
  // The drain needs its own thread because its workers block until this test thread releases them.
  std::thread drain([&] { first = engine_.Drain(Context(), group_); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return active == 2; }));
  }
  // Another drain while this one runs returns at once.
  Counted second = engine_.Drain(Context(), group_);
  EXPECT_EQ(second.count, 0);
  EXPECT_OK(second.err);
  {
    // The flag changes under the mutex so that a run between testing its condition and going to
    // sleep cannot miss the wake-up.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Joining comes before the reads of first and peak, which the drain and its workers write.
  drain.join();
  EXPECT_EQ(first.count, 4);
  EXPECT_EQ(peak, 2);
}

TEST_F(EngineTest, StaleFailedAndCrashedRequests) {
  Add([](const Context&, const std::string&, const Deps&) -> Result<std::vector<Artifact>> {
        return std::vector<Artifact>{};
      },
      "k");
  Add([](const Context&, const std::string&, const Deps&) -> Result<std::vector<Artifact>> {
        return Fail(Error::New("model down"));
      },
      "fails");
  Add([](const Context&, const std::string&, const Deps&) -> Result<std::vector<Artifact>> {
        throw std::runtime_error("boom");
      },
      "crashes");
  // Left running by a stopped program 31 and 29 minutes ago.
  ASSERT_OK(engine_.Enqueue(group_, "k", "stale"));
  ASSERT_OK(engine_.Enqueue(group_, "k", "recent"));
  // The row is rewritten by hand to look like an interrupted run. With the clock at 12:00 the
  // start times become 11:29 and 11:31, one on each side of the age at which a running request is
  // taken back.
  ASSERT_OK(db().Exec("UPDATE agent_requests SET status = 'running', started_at = ? WHERE request_id = 'stale'",
                      {db::AgentTime(now_ - std::chrono::minutes(31))}));
  ASSERT_OK(db().Exec("UPDATE agent_requests SET status = 'running', started_at = ? WHERE request_id = 'recent'",
                      {db::AgentTime(now_ - std::chrono::minutes(29))}));
  ASSERT_OK(engine_.Enqueue(group_, "fails", "f"));
  ASSERT_OK(engine_.Enqueue(group_, "crashes", "c"));
  // A kind that has since gone from the registry.
  ASSERT_OK(db().Exec("INSERT INTO agent_requests (request_id, group_id, kind, status, created_at) "
                      "VALUES ('gone', ?, 'retired', 'pending', '2024-01-01T00:00:00Z')",
                      {group_}));
  std::vector<std::string> logged;
  engine_.Log = [&](const std::string& line) { logged.push_back(line); };

  Counted c = engine_.Drain(Context(), group_);
  ASSERT_OK(c.err);
  // Five requests exist, but the count covers the successful one alone: three fail, and the recent
  // one is left for whoever may still be running it.
  EXPECT_EQ(c.count, 1) << "only the stale one ran to its end";
  EXPECT_EQ(Status("stale"), "done|");
  EXPECT_EQ(Status("recent"), "running|");
  EXPECT_EQ(Status("f"), "failed|model down");
  EXPECT_EQ(Status("c"), "failed|producer panicked: boom");
  EXPECT_EQ(Status("gone"), "failed|no producer for kind \"retired\"");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_events WHERE kind = 'crashes'"), 0);
  // Three requests fail but two failed events exist, because the crashed run writes none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_events WHERE status = 'failed'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_requests WHERE request_id = 'stale' AND output_id IS NULL"), 1);
  // An assertion, not an expectation, so that a short log ends the test before the two index reads
  // below.
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0], "agent: recovered 1 request(s) left running by a previous process");
  EXPECT_EQ(logged[1], "agent: producer \"crashes\" panicked: boom");
}

TEST_F(EngineTest, ADrainedRunEndsAtItsLimit) {
  Add([](const Context& ctx, const std::string&, const Deps&) -> Result<std::vector<Artifact>> {
    // Blocks until the context ends. Drain is given a plain Context, so the end must come from the
    // RunLimit of 50 ms set below.
    ctx.Wait();
    return Fail(ctx.Err());
  });
  engine_.RunLimit = std::chrono::milliseconds(50);
  ASSERT_OK(engine_.Enqueue(group_, "k", "long"));
  EXPECT_EQ(engine_.Drain(Context(), group_).count, 0);
  EXPECT_EQ(Status("long"), "failed|context deadline exceeded");
}

TEST_F(EngineTest, CompleterAndBodiesReachProducers) {
  class Echo final : public llm::Completer {
   public:
    // The answer is empty because no test calls it; what counts is that the producer receives this
    // very object.
    Result<llm::CompletionResp> Complete(const Context&, const llm::CompletionReq&) const override {
      return llm::CompletionResp{};
    }
  };
  auto echo = std::make_shared<Echo>();
  // The callback answers for one group and returns a null pointer for others, which
  // HasCompleterFor must report as no completer.
  engine_.Complete = [&](int64_t g) -> CompleterPtr { return g == group_ ? echo : nullptr; };
  EXPECT_TRUE(engine_.HasCompleterFor(group_));
  EXPECT_FALSE(engine_.HasCompleterFor(group_ + 1));
  Engine bare;
  EXPECT_FALSE(bare.HasCompleterFor(group_));

  BodyResult without;
  Add([&](const Context& ctx, const std::string&, const Deps& deps) -> Result<std::vector<Artifact>> {
    EXPECT_EQ(deps.Complete, echo);
    // The result is copied out of the run and checked after Produce returns. The fixture sets up
    // no way to load bodies, so all 3 ids count as requested and skipped, and the result is not
    // complete.
    without = deps.EnsureBodies(ctx, {"a", "b", "c"});
    return std::vector<Artifact>{};
  });
  ASSERT_OK(engine_.Produce(Context(), group_, "k").err);
  EXPECT_EQ(without.Requested, 3);
  EXPECT_EQ(without.Skipped, 3);
  EXPECT_FALSE(without.Complete());
}

}  // namespace
}  // namespace kestiva::agent
