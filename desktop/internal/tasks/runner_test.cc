/*
 * Drives the runner through real worker threads and checks the updates and states it yields.
 * Events queues each emitted payload so that a test can wait for a given status, while Gate and
 * signals hold a task at a known point. Most timing runs on a FakeClock that moves only when
 * advanced, so throttling and end times don't depend on the machine's speed. Events is declared
 * ahead of the Runner in the tests that use both, because the emitter keeps a pointer to it until
 * the workers are joined.
 */
#include "desktop/internal/tasks/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "core/base/json.h"

namespace kestiva::tasks {
namespace {

using namespace std::chrono_literals;
constexpr auto kMust = std::chrono::seconds(20);  // bound on waits for what must happen

// Captures "tasks:update" payloads.
struct Events {
  // Wide enough to hold the updates a test never reads. Fn ignores the result of TrySend, so a
  // payload beyond the capacity would be lost.
  Channel<Json> ch{4096};
  EventEmitter Fn() {
    return [this](const std::string& name, const nlohmann::json& payload) {
      EXPECT_EQ(name, "tasks:update");
      ch.TrySend(payload);
    };
  }
  Json Next() {
    auto j = ch.RecvFor(kMust);
    EXPECT_TRUE(j) << "no update";
    // A timeout yields a null value, which also ends the loop in NextFor instead of starting
    // another wait.
    return j ? *j : Json();
  }
  // The next update of task id with the given status.
  Json NextFor(const std::string& id, const std::string& status) {
    for (;;) {
      Json j = Next();
      if (j.is_null() || (j["id"] == id && j["status"] == status)) return j;
    }
  }
  size_t Pending() const { return ch.Size(); }
};

// Pins a worker: wait on entered to know the task is running, then notify release to let it
// succeed. The Run ignores its context, so cancelling does not free it.
struct Gate {
  Signal entered, release;
  // A Run that reports it started and waits to be released.
  std::function<kestiva::Error(const Context&, Progress&)> Run() {
    return [this](const Context&, Progress&) -> kestiva::Error {
      entered.Notify();
      release.Wait();
      return {};
    };
  }
};

// Succeeds at once and never folds, so two calls with the same kind make two tasks.
Task Quick(std::string kind = "other") {
  return Task{kind, "quick", false, false, [](const Context&, Progress&) { return kestiva::Error(); }};
}

TEST(Runner, FoldsIntoAQueuedOrRunningTaskOfTheSameKind) {
  FakeClock clock;
  Events ev;
  // Two workers are needed: the gate holds one while the other runs the tasks that don't fold.
  Runner r(16, 2, ev.Fn(), 150ms, 50, &clock);
  r.Start(Context::Background());
  Gate gate;
  const std::string first = r.Submit(Task{"prewarm", "Preparing your inbox", true, false, gate.Run()});
  EXPECT_EQ(ev.Next()["status"], "queued");
  // From here the first task is running, so the next submission folds into a running task, not a
  // queued one.
  ASSERT_TRUE(gate.entered.WaitFor(kMust));
  EXPECT_EQ(r.Submit(Task{"prewarm", "again", true, false, Quick().Run}), first);
  EXPECT_EQ(r.List().size(), 1u);
  // Without folding, or with an empty kind, a new task is made.
  const std::string plain = r.Submit(Task{"prewarm", "not folded", false, false, Quick().Run});
  const std::string empty1 = r.Submit(Task{"", "a", true, false, Quick().Run});
  const std::string empty2 = r.Submit(Task{"", "b", true, false, Quick().Run});
  EXPECT_NE(plain, first);
  EXPECT_NE(empty1, empty2);
  // The gated worker is still held, so this success shows that the other one got through the
  // unfolded tasks.
  ev.NextFor(empty2, "success");
  gate.release.Notify();
  ev.NextFor(first, "success");
  // The first task has finished and no longer attracts submissions of its kind.
  const std::string next = r.Submit(Task{"prewarm", "later", true, false, Quick().Run});
  EXPECT_NE(next, first);
  // Sixteen random bytes written as hex give 32 characters; the clock-based fallback id, with its
  // "ts-" prefix, would fail here.
  EXPECT_EQ(next.size(), 32u);
  EXPECT_EQ(next.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Runner, CancelQueuedAndRunning) {
  FakeClock clock;
  Events ev;
  // A single worker, so the second task has to wait behind the blocker and is cancelled while
  // still queued.
  Runner r(16, 1, ev.Fn(), 150ms, 50, &clock);
  r.Start(Context::Background());
  Gate gate;
  const std::string blocker = r.Submit(Task{"a", "blocker", false, false, gate.Run()});
  ASSERT_TRUE(gate.entered.WaitFor(kMust));
  std::atomic<bool> ran{false};
  const std::string queued = r.Submit(Task{"b", "queued", false, false, [&](const Context&, Progress&) {
                                             ran = true;
                                             return kestiva::Error();
                                           }});
  EXPECT_TRUE(r.Cancel(queued));
  Json canceled = ev.NextFor(queued, "canceled");
  EXPECT_TRUE(canceled.contains("endedAt"));
  EXPECT_FALSE(r.Cancel(queued)) << "already finished";
  EXPECT_FALSE(r.Cancel("no-such-id"));
  gate.release.Notify();
  ev.NextFor(blocker, "success");
  const std::string after = r.Submit(Quick());
  ev.NextFor(after, "success");  // one worker: the cancelled job was taken before this one
  EXPECT_FALSE(ran.load());

  // A running task: its outcome is what Run returns.
  struct Case {
    // Whether Run reports the cancellation it saw. If it returns no error instead, the task counts
    // as a success even though Cancel returned true.
    bool honour_cancel;
    std::string want;
  } cases[] = {{false, "success"}, {true, "canceled"}};
  for (const auto& c : cases) {
    Signal entered;
    const std::string id = r.Submit(Task{"c", "running", false, false, [&](const Context& ctx, Progress&) {
                                           entered.Notify();
                                           ctx.Wait();
                                           // The cancellation is wrapped on purpose: RunJob has to
                                           // recognise it inside another error.
                                           return c.honour_cancel ? Wrap("work", ctx.Err()) : kestiva::Error();
                                         }});
    // Once Run has been entered its cancel function is registered, so Cancel takes the running
    // path.
    ASSERT_TRUE(entered.WaitFor(kMust));
    EXPECT_TRUE(r.Cancel(id));
    Json end = ev.NextFor(id, c.want);
    // Success sets progress to 1, while a cancelled task keeps its last value, here the initial 0.
    EXPECT_EQ(end["progress"], c.want == "success" ? 1.0 : 0.0);
    EXPECT_FALSE(end.contains("error"));
  }
}

TEST(Runner, ProgressUpdatesAreThrottledButTheFinalStateAlwaysSent) {
  FakeClock clock;
  Events ev;
  Runner r(16, 1, ev.Fn(), 150ms, 50, &clock);
  r.Start(Context::Background());
  // Each step signal lets the task go on and each done signal says its calls have returned, so the
  // test knows which updates were already attempted.
  Signal started, step1, done1, step2, done2, step3;
  const std::string id = r.Submit(Task{"backfill-body", "Caching", false, false, [&](const Context&, Progress& p) {
                                         started.Notify();
                                         step1.Wait();
                                         // The clock stands still, so these ten calls and the note
                                         // are stored in the state but not sent.
                                         for (int i = 0; i < 10; ++i) p.Set(i / 10.0);
                                         p.Note("hidden note");
                                         done1.Notify();
                                         step2.Wait();
                                         p.Set(1.5);
                                         done2.Notify();
                                         step3.Wait();
                                         p.Note("last words");
                                         return kestiva::Error();
                                       }});
  EXPECT_EQ(ev.Next()["status"], "queued");
  ASSERT_TRUE(started.WaitFor(kMust));
  step1.Notify();
  ASSERT_TRUE(done1.WaitFor(kMust));
  EXPECT_EQ(ev.Pending(), 0u) << "running and progress updates within 150 ms of the queued one";
  // Exactly the minimum is enough, since an update is dropped only when less time than that has
  // passed.
  clock.Advance(150ms);
  step2.Notify();
  ASSERT_TRUE(done2.WaitFor(kMust));
  Json mid = ev.Next();
  EXPECT_EQ(mid["status"], "running");
  EXPECT_EQ(mid["progress"], 1.0) << "clamped";
  // The note was dropped as an update earlier and arrives with the next one that passes.
  EXPECT_EQ(mid["note"], "hidden note");
  EXPECT_TRUE(mid.contains("startedAt"));
  step3.Notify();
  // The clock has not moved since the last update, so the note alone is throttled and the very
  // next payload is the final state carrying it.
  Json end = ev.Next();
  EXPECT_EQ(end["status"], "success");
  EXPECT_EQ(end["note"], "last words");
  EXPECT_EQ(end["id"], id);
}

TEST(Runner, KeepsTheNewestFinishedStates) {
  FakeClock clock;
  Events ev;
  Runner r(128, 1, ev.Fn(), 150ms, 50, &clock);
  r.Start(Context::Background());
  std::vector<std::string> ids;
  // Waiting for each success and then advancing a second gives every task its own end time, so the
  // trimming order is certain.
  for (int i = 0; i < 51; ++i) {
    ids.push_back(r.Submit(Quick()));
    ev.NextFor(ids.back(), "success");
    clock.Advance(1s);
  }
  // The 51st submission saw 50 finished tasks, which is within the limit, and its own task
  // finished after that check.
  EXPECT_EQ(r.List().size(), 51u) << "trimmed only at a submission";
  Gate gate;
  // This submission finds 51 finished states and removes the first. The 50 left and the new task
  // make 51 again.
  const std::string last = r.Submit(Task{"x", "new", false, false, gate.Run()});
  auto list = r.List();
  ASSERT_EQ(list.size(), 51u);
  EXPECT_EQ(list.front().ID, ids[1]);
  EXPECT_EQ(list.back().ID, last);
  EXPECT_EQ(r.ActiveCount(), 1);
  gate.release.Notify();
}

TEST(Runner, SilentTasksRunUnseen) {
  Events ev;
  Runner r(16, 1, ev.Fn(), 150ms, 50);
  r.Start(Context::Background());
  Signal ran;
  r.Submit(Task{"prewarm", "silent", false, true, [&](const Context&, Progress& p) {
                  p.Set(0.5);
                  ran.Notify();
                  return kestiva::Error();
                }});
  ASSERT_TRUE(ran.WaitFor(kMust));
  const std::string seen = r.Submit(Quick());
  EXPECT_EQ(ev.NextFor(seen, "queued")["id"], seen) << "the silent task raised no update before it";
  // With one worker, this success also means the silent task is over.
  ev.NextFor(seen, "success");
  EXPECT_EQ(r.List().size(), 1u);
  EXPECT_EQ(r.ActiveCount(), 0);
}

TEST(Runner, FailuresEndTheTaskNotTheWorker) {
  FakeClock clock;
  Events ev;
  // The queue holds two jobs and no worker drains it yet, so the third submission is refused on
  // the spot.
  Runner r(2, 1, ev.Fn(), 150ms, 50, &clock);
  // Not started yet: jobs wait in the queue; a third does not fit.
  const std::string boom = r.Submit(Task{"a", "throws", false, false, [](const Context&, Progress&) -> kestiva::Error {
                                           throw std::runtime_error("boom");
                                         }});
  const std::string fails = r.Submit(Task{"b", "fails", false, false, [](const Context&, Progress& p) {
                                            p.Set(0.25);
                                            return kestiva::Error::New("imap: no route");
                                          }});
  const std::string full = r.Submit(Quick());
  Json rejected = ev.NextFor(full, "error");
  EXPECT_EQ(rejected["error"], "task queue full");
  EXPECT_EQ(rejected["progress"], 0.0);
  r.Start(Context::Background());
  // The worker that caught this exception is the only one, so the next task's result shows it
  // survived.
  EXPECT_EQ(ev.NextFor(boom, "error")["error"], "panic: boom");
  Json failed = ev.NextFor(fails, "error");
  EXPECT_EQ(failed["error"], "imap: no route");
  EXPECT_EQ(failed["progress"], 0.25) << "progress keeps its last value";
}

TEST(Runner, AThrowingEmitterIsIgnored) {
  Events ev;
  auto record = ev.Fn();
  // Records before throwing, so the test still sees what was sent. The "queued" update throws on
  // the thread calling Submit, the later ones on the worker.
  Runner r(4, 1, [&](const std::string& name, const nlohmann::json& payload) {
    record(name, payload);
    throw std::runtime_error("page gone");
  }, 150ms, 50);
  r.Start(Context::Background());
  const std::string a = r.Submit(Quick());
  ev.NextFor(a, "success");
  const std::string b = r.Submit(Quick());
  ev.NextFor(b, "success");
  EXPECT_EQ(r.List().front().Status, kSuccess);
}

TEST(Runner, StopCancelsRunningTasksAndLeavesQueuedOnes) {
  // These outlive the inner block, whose end destroys the runner and joins its worker.
  Events ev;
  std::atomic<bool> second_ran{false};
  std::string first, second;
  {
    Runner r(16, 1, ev.Fn(), 150ms, 50);
    r.Start(Context::Background());
    Signal entered;
    first = r.Submit(Task{"a", "long", false, false, [&](const Context& ctx, Progress&) {
                            entered.Notify();
                            ctx.Wait();
                            return ctx.Err();
                          }});
    second = r.Submit(Task{"b", "waits", false, false, [&](const Context&, Progress&) {
                             second_ran = true;
                             return kestiva::Error();
                           }});
    ASSERT_TRUE(entered.WaitFor(kMust));
    r.Stop();
    r.Stop();
    ev.NextFor(first, "canceled");
    r.Start(Context::Background());  // no restart
    // The second task was never taken up, so it still counts as active.
    EXPECT_EQ(r.ActiveCount(), 1);
    EXPECT_EQ(r.List().back().Status, kQueued);
  }
  // Checked after the join, when no worker is left that could still run it.
  EXPECT_FALSE(second_ran.load());
}

TEST(Runner, StateJSON) {
  // POSIX offsets count westward, so "-01:30" means one and a half hours east of UTC. 1700000000
  // is 22:13:20 UTC and prints as 23:43:20+01:30.
  setenv("TZ", "XST-01:30", 1);
  tzset();
  // Silent is set here and still gets no key, and a progress of 0 is written, unlike empty text
  // and missing times.
  State bare{"id1", "prewarm", "Preparing your inbox", kQueued, 0, "", std::nullopt, std::nullopt, "", true};
  EXPECT_EQ(Json(bare).dump(),
            R"({"id":"id1","kind":"prewarm","progress":0.0,"status":"queued","title":"Preparing your inbox"})");
  const TimePoint t = TimePoint(1700000000s + 500ms);
  State full{"id2", "k", "T", kError, 0.5, "n", t, TimePoint(1700000001s), "e", false};
  Json j = full;
  EXPECT_EQ(j["startedAt"], "2023-11-14T23:43:20.5+01:30");
  EXPECT_EQ(j["endedAt"], "2023-11-14T23:43:21+01:30");
  EXPECT_EQ(j["note"], "n");
  EXPECT_EQ(j["error"], "e");
  EXPECT_FALSE(j.contains("silent"));
}

}  // namespace
}  // namespace kestiva::tasks
