/*
 * Tests the emitter with a fake clock, a settable task count and a page that is a channel. Emits
 * run on the test thread while the emitter's real worker delivers them, so tests wait on the
 * channel for results, and throttle windows end when the clock is advanced. Holding the worker
 * inside a delivery makes queue lengths, stalls and drops predictable. That no further event was
 * sent is shown by a sentinel event that has to arrive next.
 */
#include "desktop/internal/uiloop/emitter.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/base/json.h"
#include "desktop/internal/uiloop/test_support.h"

namespace kestiva::uiloop {
namespace {

using namespace std::chrono_literals;
using testing::kMust;
using testing::LogCapture;

struct Delivery {
  std::string name;
  Json payload;
};

// A main loop that runs every job at once, with no bound on the wait.
MainThreadOptions InstantLoop() {
  MainThreadOptions o;
  o.invoke_sync = [](const std::function<void()>& fn) { fn(); };
  o.timeout = Duration::zero();
  return o;
}

// The stall test off: the harness advances the clock while the worker may
// still be finishing a delivery, which would count as a stall.
EmitterSettings NoStall() {
  EmitterSettings s;
  s.stall = Duration::zero();
  return s;
}

// An emitter on a FakeClock whose page is a channel and whose main loop
// always answers at once. Deliveries of "test:block" hold the dispatch
// worker until Unblock.
struct Harness {
  FakeClock clock;
  std::atomic<int> tasks{10};
  MainThreadGuard guard{InstantLoop()};
  Channel<Delivery> delivered{4096};
  Signal entered_block, unblock;
  // Declared last so that it is destroyed first: its destructor joins the worker, which may still
  // be using the clock, the guard, the channel and the signals above.
  ShellEmitter em;

  explicit Harness(EmitterSettings s = NoStall())
      : em(ShellEmitterOptions{s, &guard, &clock, [this] { return tasks.load(); }}) {
    em.SetDeliver([this](const std::string& name, const std::string& text) {
      if (name == "test:block") {
        entered_block.Notify();
        unblock.Wait();
      }
      // Thrown inside the delivery, on the worker thread, to exercise the emitter's handlers.
      if (name == "test:boom") throw std::runtime_error("boom");
      auto j = ParseJSON(text);
      delivered.TrySend(Delivery{name, j ? *j : Json("unparsable")});
    });
  }
  // Runs before the members are destroyed, and releases a worker still held in "test:block"; the
  // emitter's destructor would otherwise wait for it without end.
  ~Harness() { unblock.Notify(); }

  // Waits in real time, up to kMust. On a timeout the test is marked as failed and goes on with an
  // empty delivery.
  Delivery Next() {
    auto d = delivered.RecvFor(kMust);
    EXPECT_TRUE(d) << "no delivery";
    return d ? *d : Delivery{};
  }
  // Proves nothing else was delivered before it: a plain event goes through
  // the same queue behind anything already queued.
  void ExpectNothingMore() {
    em.Emit("test:sentinel", Json::object());
    EXPECT_EQ(Next().name, "test:sentinel");
  }
  void HoldWorker() {
    em.Emit("test:block", Json::object());
    // Returns once the worker is inside the delivery. The blocking event has then left the queue,
    // so EmitQueueLength counts just what a test adds afterwards.
    ASSERT_TRUE(entered_block.WaitFor(kMust));
  }
};

TEST(ShellEmitter, ThrottledEventIsSentOnceAtTheEndOfTheWindowWithTheLastPayload) {
  Harness h;
  h.em.Emit("tasks:update", Json{{"id", "a"}});
  Delivery first = h.Next();
  EXPECT_EQ(first.name, "tasks:update");
  EXPECT_EQ(first.payload, (Json{{"id", "a"}}));

  // The steps add up to the window: 30 + 69 = 99 ms is still too early, and one more millisecond
  // reaches 100.
  h.clock.Advance(30ms);
  h.em.Emit("tasks:update", Json{{"id", "b"}});
  EXPECT_EQ(h.clock.PendingTimers(), 1u);
  h.clock.Advance(69ms);
  EXPECT_EQ(h.clock.PendingTimers(), 1u) << "flushed before the window ended";
  h.clock.Advance(1ms);
  EXPECT_EQ(h.Next().payload, (Json{{"id", "b"}}));
  h.ExpectNothingMore();

  // Latest wins for a name without a merge.
  h.clock.Advance(1s);
  // A second has passed, so the name is quiet again and this emit goes out at once. The two after
  // it share one window, where 3 replaces 2.
  h.em.Emit("emails:new", Json{{"n", 1}});
  EXPECT_EQ(h.Next().payload, (Json{{"n", 1}}));
  h.em.Emit("emails:new", Json{{"n", 2}});
  h.em.Emit("emails:new", Json{{"n", 3}});
  h.clock.Advance(100ms);
  EXPECT_EQ(h.Next().payload, (Json{{"n", 3}}));
  h.ExpectNothingMore();
}

TEST(ShellEmitter, MergedWindowsCarryTheirMergedPayload) {
  Harness h;
  // Uses up the immediate send, so that the 200 values below all fall into one window.
  h.em.Emit("tasks:update", Json(-1));
  h.Next();
  h.clock.Advance(1ms);
  for (int i = 0; i < 200; ++i) h.em.Emit("tasks:update", Json(i));
  h.clock.Advance(99ms);
  Delivery d = h.Next();
  ASSERT_TRUE(d.payload.is_array());
  // The merge keeps the newest 128 of the 200 values, so 200 - 128 = 72 old ones are dropped and
  // counted, and 72 through 199 remain.
  ASSERT_EQ(d.payload.size(), 128u);
  EXPECT_EQ(d.payload.front(), 72);
  EXPECT_EQ(d.payload.back(), 199);
  EXPECT_EQ(h.em.DropCount(), 72u);
  h.ExpectNothingMore();

  auto views = [](std::vector<std::pair<std::string, int>> v) {
    Json a = Json::array();
    for (auto& [k, n] : v) a.push_back({{"key", k}, {"version", n}});
    return Json{{"views", a}};
  };
  h.em.Emit("view:invalidated", views({{"x", 1}}));
  h.Next();
  h.em.Emit("view:invalidated", views({{"a", 3}}));
  // Views merge by key and the higher version wins: "a" stays at 3 although 2 came later, and "b"
  // is added behind it.
  h.em.Emit("view:invalidated", views({{"b", 1}, {"a", 2}}));
  h.clock.Advance(100ms);
  EXPECT_EQ(h.Next().payload, views({{"a", 3}, {"b", 1}}));
}

TEST(ShellEmitter, DiscreteNamesAreDroppedWhileADeliveryStalls) {
  for (bool stall_test_on : {true, false}) {
    SCOPED_TRACE(stall_test_on ? "stall 250ms" : "stall test off");
    EmitterSettings s;  // a stall counts from 250 ms
    if (!stall_test_on) s.stall = 0ms;
    Harness h(s);
    h.HoldWorker();
    // The held delivery now appears to have run for 300 ms, which is past the 250 ms limit.
    h.clock.Advance(300ms);
    EXPECT_EQ(h.em.EmitStalled(), stall_test_on);
    h.em.Emit("sync:active", Json::object());
    h.em.Emit("operations:failed", Json::object());
    EXPECT_EQ(h.em.DropCount(), stall_test_on ? 1u : 0u);
    // With the stall test on, "sync:active" is dropped and one event waits. With it off, both
    // wait.
    EXPECT_EQ(h.em.EmitQueueLength(), stall_test_on ? 1u : 2u);
    h.unblock.Notify();
    EXPECT_EQ(h.Next().name, "test:block");
    if (!stall_test_on) {
      EXPECT_EQ(h.Next().name, "sync:active");
    }
    EXPECT_EQ(h.Next().name, "operations:failed");
    // The clock has not moved since the release, so a delivery the worker may still be finishing
    // has lasted 0 ms.
    EXPECT_FALSE(h.em.EmitStalled());
  }
}

TEST(ShellEmitter, BreakerParksCoalescedEmitsAndFlushesThemWhenThePageCatchesUp) {
  LogCapture logs;
  Harness h;
  h.tasks = 200;  // above the breaker threshold of 175
  h.em.Emit("emails:new", Json{{"n", 1}});
  h.em.Emit("operations:changed", Json{{"n", 1}});
  h.em.Emit("emails:new", Json{{"n", 2}});
  h.em.Emit("inbox:refresh", Json::object());  // discrete: dropped, not parked
  EXPECT_EQ(h.em.DropCount(), 1u);
  EXPECT_EQ(h.em.EmitQueueLength(), 0u);
  EXPECT_EQ(h.clock.PendingTimers(), 0u) << "a parked emit arms no flush";

  // Lowering the count sends nothing by itself; the next coalesced emit is what notices it and
  // flushes.
  h.tasks = 10;
  h.em.Emit("emails:new", Json{{"n", 3}});
  // The 3 counts parked emits, not names: two of "emails:new" and one of "operations:changed",
  // which were merged into two waiting entries.
  EXPECT_EQ(logs.Matching("events: emit breaker closed after dropping 3 coalescable emit(s) while the webview "
                          "was behind — flushing latest")
                .size(),
            1u);
  // Collected by name, so the test does not depend on the order of the flush.
  std::map<std::string, Json> flushed;
  for (int i = 0; i < 2; ++i) {
    Delivery d = h.Next();
    flushed[d.name] = d.payload;
  }
  EXPECT_EQ(flushed["emails:new"], (Json{{"n", 2}}));
  EXPECT_EQ(flushed["operations:changed"], (Json{{"n", 1}}));
  // The emit that closed the breaker follows through the throttle.
  h.clock.Advance(100ms);
  EXPECT_EQ(h.Next().payload, (Json{{"n", 3}}));
  EXPECT_EQ(h.em.DropCount(), 1u) << "parked emits are not drops";
  h.ExpectNothingMore();
}

TEST(ShellEmitter, DropsAreBoundedCountedAndLoggedSparingly) {
  LogCapture logs;
  EmitterSettings s = NoStall();
  s.queue = 2;
  Harness h(s);
  h.HoldWorker();
  h.em.Emit("a:one", Json(1));
  h.em.Emit("a:two", Json(2));
  // The held event is out of the queue, so "a:one" and "a:two" fill its two places and this one is
  // dropped.
  h.em.Emit("a:three", Json(3));
  EXPECT_EQ(h.em.DropCount(), 1u);
  EXPECT_EQ(logs.Matching("events: dropped 1 emit(s) [queue-full] (latest \"a:three\")").size(), 1u);

  // One drop so far plus 199 makes 200, which gives log lines at 1, 100 and 200.
  for (int i = 0; i < 199; ++i) h.em.RecordEmitDrop("x:y", "test");
  auto lines = logs.Matching("events: dropped ");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("dropped 100 emit(s) [test]"), std::string::npos);
  EXPECT_NE(lines[2].find("dropped 200 emit(s) [test]"), std::string::npos);
  h.unblock.Notify();
  EXPECT_EQ(h.Next().name, "test:block");
  EXPECT_EQ(h.Next().name, "a:one");
  EXPECT_EQ(h.Next().name, "a:two");
}

TEST(ShellEmitter, HardCeilingDropsEveryEmitButTheObserverSeesIt) {
  struct Case {
    int ceiling;
    int tasks;
    bool dropped;
  } cases[] = {{600, 601, true}, {600, 600, false}, {0, 5000, false}, {-1, 5000, false}};
  for (const auto& c : cases) {
    EmitterSettings s = NoStall();
    s.hard_ceiling = c.ceiling;
    // Turns the breaker's task test off, leaving the ceiling as the limit under test. The cases
    // show that it is strict, 600 tasks passing and 601 not, and that 0 or a negative value
    // disables it.
    s.breaker_tasks = 0;
    Harness h(s);
    std::vector<std::string> seen;
    h.em.SetEmitObserver([&](const std::string& name) { seen.push_back(name); });
    h.tasks = c.tasks;
    h.em.Emit("operations:failed", Json::object());
    EXPECT_EQ(h.em.DropCount(), c.dropped ? 1u : 0u) << c.ceiling << " " << c.tasks;
    // The observer is called inside Emit on this thread, so the list needs no lock and is complete
    // here.
    EXPECT_EQ(seen, std::vector<std::string>{"operations:failed"});
    if (!c.dropped) {
      EXPECT_EQ(h.Next().name, "operations:failed");
    }
  }
}

TEST(ShellEmitter, AFailingDeliveryIsLoggedAndTheWorkerGoesOn) {
  LogCapture logs;
  Harness h;
  h.em.Emit("test:boom", Json::object());
  h.em.Emit("after:boom", Json::object());
  // Its arrival proves that the worker survived. The same worker logs the failure before it takes
  // this event, so the log line must already be there.
  EXPECT_EQ(h.Next().name, "after:boom");
  EXPECT_EQ(logs.Matching("events: emit dispatch panicked (boom) — dropped \"test:boom\" and continuing").size(), 1u);
  EXPECT_FALSE(h.em.EmitStalled());
}

TEST(ShellEmitter, FloodLineOncePerNamePerSecondInDebug) {
  LogCapture logs;
  EmitterSettings s = NoStall();
  s.debug = true;
  Harness h(s);
  for (int i = 0; i < 30; ++i) h.em.Emit("x:flood", Json(i));
  // All 30 must be received before the clock moves, because the worker counts an event when it
  // delivers it; a late one would count toward the next second.
  for (int i = 0; i < 30; ++i) h.Next();
  EXPECT_EQ(logs.Matching("events: FLOOD \"x:flood\" hit 25 emits within ~1s").size(), 1u);
  h.clock.Advance(1s);
  // Exactly 25 emits in the new window are enough to reach the limit, which brings the total to
  // two lines.
  for (int i = 0; i < 25; ++i) h.em.Emit("x:flood", Json(i));
  for (int i = 0; i < 25; ++i) h.Next();
  EXPECT_EQ(logs.Matching("events: FLOOD").size(), 2u);
}

TEST(ShellEmitter, FocusFollowsTheWindow) {
  Harness h;
  EXPECT_FALSE(h.em.IsAppFocused());
  h.em.SetAppFocused(true);
  EXPECT_TRUE(h.em.IsAppFocused());
  h.em.SetAppFocused(false);
  EXPECT_FALSE(h.em.IsAppFocused());
}

}  // namespace
}  // namespace kestiva::uiloop
