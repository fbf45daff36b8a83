/*
 * Drives the queue from outside and judges it by its events, its depth and its log lines. A
 * Recorder collects the events in a channel, so a test can wait for each one instead of sleeping,
 * and a FakeClock stands in where elapsed time matters. In each test the recorder is declared
 * before the queue, so it is still there while the queue's destructor joins the worker.
 */
#include "desktop/internal/tasks/actions.h"

#include <gtest/gtest.h>

#include <future>

#include "core/base/log.h"

namespace kestiva::tasks {
namespace {

using namespace std::chrono_literals;
// Only a limit for a run that hangs; a passing test goes on as soon as the event arrives.
constexpr auto kWaitBound = std::chrono::seconds(20);

struct Event {
  std::string name;
  Json payload;
};

struct Recorder {
  // TrySend does not wait for room, so the capacity must stay above the largest number of unread
  // events, 600 in these tests.
  Channel<Event> ch{4096};
  EventEmitter Fn() {
    return [this](const std::string& name, const nlohmann::json& p) { ch.TrySend(Event{name, p}); };
  }
  // When no event comes in time, the test is marked failed and an empty event is returned.
  Event Next() {
    auto e = ch.RecvFor(kWaitBound);
    EXPECT_TRUE(e) << "no event";
    return e ? *e : Event{};
  }
};

Action Make(std::string kind, std::vector<std::string> ids, Json params = Json::object()) {
  Action a;
  a.Kind = std::move(kind);
  a.EmailIDs = std::move(ids);
  a.Params = std::move(params);
  return a;
}

TEST(ActionQueue, RefusedEnqueues) {
  Recorder rec;
  Queue q(rec.Fn());
  q.Register("archive", [](const Action&) { return kestiva::Error(); });
  struct Case {
    Action action;
    const kestiva::Error* want;
    std::string text;
  } cases[] = {
      {Make("nope", {}), &kErrUnknownKind, "actions: unknown kind: nope"},
      {Make("nope", {"m1"}), &kErrUnknownKind, "actions: unknown kind: nope"},
      {Make("archive", {}), &kErrNoEmailIDs, "actions: no email ids"},
  };
  // The first row is wrong in two ways, unknown kind and no ids, and pins down that the kind is
  // checked first.
  for (const auto& c : cases) {
    auto r = q.Enqueue(c.action);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
  }
  // These refusals return before the depth is raised and before anything is emitted.
  EXPECT_EQ(q.Depth(), 0);
  EXPECT_EQ(rec.ch.Size(), 0u);
}

// Collects log lines while alive; declared before what logs, so that it
// outlives it.
struct LogLines {
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
  LogLines() {
    SetLogWriter([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  // The writer set above holds a pointer to this object, so it must be replaced before the object
  // goes away.
  ~LogLines() {
    SetLogWriter([](std::string_view l) { std::fwrite(l.data(), 1, l.size(), stderr); });
  }
  int Count(const std::string& part) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

TEST(ActionQueue, RunsInOrderAndReportsEachOutcome) {
  LogLines logs;
  FakeClock clock;
  Recorder rec;
  Queue q(rec.Fn(), &clock);
  std::vector<std::string> handled;  // only the worker writes it
  std::vector<Action> seen;
  auto ok = [&](const Action& a) {
    handled.push_back(a.ID);
    seen.push_back(a);
    return kestiva::Error();
  };
  q.Register("archive", ok);
  q.Register("snooze", ok);
  q.Register("trash", [&](const Action& a) {
    handled.push_back(a.ID);
    return kestiva::Error::New("imap: mailbox gone");
  });

  Action fixed = Make("archive", {"m1", "m2"});
  fixed.ID = "fixed-id";
  // The worker is not started yet, so all three actions stay queued: the depth is exactly 3 and
  // the three enqueued events come before any outcome.
  auto id1 = q.Enqueue(fixed);
  auto id2 = q.Enqueue(Make("trash", {"m3"}));
  auto id3 = q.Enqueue(Make("snooze", {"m4"}, Json{{"until", "tomorrow"}}));
  ASSERT_TRUE(id1 && id2 && id3);
  EXPECT_EQ(*id1, "fixed-id");
  EXPECT_EQ(id2->size(), 16u);
  EXPECT_EQ(id2->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(q.Depth(), 3);

  auto [ctx, cancel] = WithCancel(Context::Background());
  q.Start(ctx);
  std::vector<Event> events;
  // Three enqueued events and three outcomes. Each handler has finished writing before its outcome
  // is sent, so after the sixth event handled and seen can be read here without a lock.
  for (int i = 0; i < 6; ++i) events.push_back(rec.Next());
  cancel();

  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name + " " + e.payload["id"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"action:enqueued fixed-id", "action:enqueued " + *id2,
                                             "action:enqueued " + *id3, "action:done fixed-id",
                                             "action:failed " + *id2, "action:done " + *id3}));
  EXPECT_EQ(events[0].payload, (Json{{"id", "fixed-id"}, {"kind", "archive"}, {"emailCount", 2}}));
  EXPECT_EQ(events[4].payload,
            (Json{{"id", *id2}, {"kind", "trash"}, {"emailCount", 1}, {"error", "imap: mailbox gone"}}));
  EXPECT_EQ(events[5].payload["params"], (Json{{"until", "tomorrow"}}));
  EXPECT_EQ(handled, (std::vector<std::string>{"fixed-id", *id2, *id3}));
  EXPECT_EQ(seen[0].SubmittedAt, clock.Now()) << "a zero time becomes now";
  EXPECT_EQ(q.Depth(), 0);
  // The fake clock does not move while the handler runs, hence exactly 0ms.
  EXPECT_EQ(logs.Count("actions: trash id=" + *id2 + " failed in 0ms: imap: mailbox gone"), 1);
  EXPECT_EQ(logs.Count("actions: queue worker started"), 1);
}

// The worker's report of an action never overtakes its "action:enqueued".
TEST(ActionQueue, EnqueuedIsReportedBeforeTheOutcome) {
  Recorder rec;
  Queue q(rec.Fn());
  q.Register("mark_read", [](const Action&) { return kestiva::Error(); });
  q.Start(Context::Background());
  constexpr int kCount = 300;
  // Declared after the queue, so the threads are joined before the queue is destroyed.
  std::vector<std::jthread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kCount / 3; ++i) {
        // 300 actions can outrun the 200 places, so a refused one is tried again. A refusal emits
        // nothing, which keeps the total at two events per accepted action, 600 in all.
        while (!q.Enqueue(Make("mark_read", {"m"}))) {
        }
      }
    });
  }
  // With three senders the events of different actions may interleave freely, so the order is
  // checked per id only.
  std::set<std::string> announced;
  for (int i = 0; i < 2 * kCount; ++i) {
    Event e = rec.Next();
    const std::string id = e.payload["id"];
    if (e.name == "action:enqueued") {
      announced.insert(id);
    } else {
      ASSERT_TRUE(announced.contains(id)) << e.name << " before action:enqueued for " << id;
    }
  }
}

TEST(ActionQueue, AFullQueueRefusesAfterWaiting) {
  FakeClock clock;
  Recorder rec;
  Queue q(rec.Fn(), &clock);
  q.Register("archive", [](const Action&) { return kestiva::Error(); });
  // The queue is never started, so nothing drains it and these 200 fill it exactly.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(q.Enqueue(Make("archive", {"m"})));
  EXPECT_EQ(q.Depth(), 200);
  auto late = std::async(std::launch::async, [&] { return q.Enqueue(Make("archive", {"m"})); });
  // Waits until the late sender has its timer on the fake clock; advancing before that would not
  // count towards its 200 ms.
  clock.BlockUntilPending(1);
  clock.Advance(199ms);
  // At 199 ms the sender must still be waiting; one more millisecond reaches the limit.
  EXPECT_EQ(late.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  auto r = late.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrQueueFull));
  // The late action was counted before it was tried, so 200 shows that the count was taken back.
  EXPECT_EQ(q.Depth(), 200);
  EXPECT_EQ(rec.ch.Size(), 200u) << "no event for the refused action";
}

TEST(ActionQueue, ActionJSON) {
  // The time is written in local time, so the zone is fixed to make the expected text end in Z on
  // every machine.
  setenv("TZ", "UTC", 1);
  tzset();
  Action a = Make("move_folder", {"m1"}, Json{{"folder", "Receipts"}});
  a.ID = "ab";
  a.SubmittedAt = TimePoint(std::chrono::seconds(1700000000));
  Json j = a;
  // The keys come out in alphabetical order, not in the order to_json sets them, and a whole
  // second is written without a fraction.
  EXPECT_EQ(j.dump(),
            R"({"emailIds":["m1"],"id":"ab","kind":"move_folder","params":{"folder":"Receipts"},)"
            R"("submittedAt":"2023-11-14T22:13:20Z"})");
  Action back = j.get<Action>();
  EXPECT_EQ(back.ID, "ab");
  EXPECT_EQ(back.Params, a.Params);
  EXPECT_EQ(back.SubmittedAt, a.SubmittedAt);
  a.Params = Json::object();
  EXPECT_FALSE(Json(a).contains("params"));
}

}  // namespace
}  // namespace kestiva::tasks
