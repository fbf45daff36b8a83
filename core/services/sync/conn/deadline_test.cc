// Deadline-bounded provider calls: on a fake clock with scripted providers,
// and against Dovecot behind a stalling proxy.
#include "core/services/sync/conn/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/services/sync/conn/backoff.h"
#include "core/services/sync/conn/fake_provider_test.h"
#include "core/services/sync/conn/health.h"
#include "testing/wait.h"

namespace kestiva::services::sync {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeScript;

// A gate an operation blocks on until the test (or a Close) opens it.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  std::atomic<bool> opened{false};
  void Open() {
    if (!opened.exchange(true)) p.set_value();
  }
};

// A provider whose Close breaks the blocked operation, as a socket close does.
class ClosingProvider : public FakeProvider {
 public:
  ClosingProvider(std::shared_ptr<FakeScript> s, std::shared_ptr<Gate> g) : FakeProvider(std::move(s)), gate(g) {}
  kestiva::Error Close() override {
    gate->Open();
    return FakeProvider::Close();
  }
  std::shared_ptr<Gate> gate;
};

class DeadlineTest : public ::testing::Test {
 protected:
  template <class F>
  auto Async(F f) {
    return std::async(std::launch::async, std::move(f));
  }
  FakeClock clock_;
  Context ctx_ = WithClock(Context(), clock_);
  std::shared_ptr<FakeScript> script_ = std::make_shared<FakeScript>();
};

TEST_F(DeadlineTest, FinishedOperationsKeepTheirOwnResult) {
  auto p = std::make_shared<FakeProvider>(script_);
  auto ok = runIMAPWithDeadline<int>(
      ctx_, p, 60s, "count", [] { return Result<int>(42); }, errIMAPOpStalled);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);

  const Error own = Error::New("imap: NO mailbox gone");
  auto bad = runIMAPWithDeadline<int>(
      ctx_, p, 60s, "count", [own] { return Result<int>(Fail(own)); }, errIMAPOpStalled);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameAs(own)) << "handed back without label or wrapping: " << bad.error().Message();
  Error e = runIMAPWithDeadline(
      ctx_, p, 60s, "write", [own] { return own; }, errIMAPOpStalled);
  EXPECT_TRUE(e.SameAs(own));
  EXPECT_EQ(script_->closes.load(), 0);
}

TEST_F(DeadlineTest, HungCallIsCutAtItsDeadlineAndItsConnectionClosed) {
  struct Case {
    Duration limit;
    std::string label;
    const Error* stall;
    std::string want;
  };
  const Case cases[] = {
      {90s, "folder \"INBOX\" chunk [1,200]", &errSyncStalled,
       "folder \"INBOX\" chunk [1,200]: sync stalled (connection force-closed) (timeout after 1m30s \xE2\x80\x94 "
       "connection force-closed)"},
      {120s, "session[3] reconcile", &errReconcileStalled,
       "session[3] reconcile: reconcile pass stalled (connection force-closed) (timeout after 2m0s \xE2\x80\x94 "
       "connection force-closed)"},
      {15s, "propagate mark_read", &errIMAPOpStalled,
       "propagate mark_read: imap op stalled (connection force-closed) (timeout after 15s \xE2\x80\x94 connection "
       "force-closed)"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<FakeScript>();
    auto gate = std::make_shared<Gate>();
    auto p = std::make_shared<FakeProvider>(script);
    auto late = std::make_shared<std::atomic<bool>>(false);
    auto f = Async([&, gate, late, p] {
      return runIMAPWithDeadline<std::string>(
          ctx_, p, c.limit, c.label,
          [gate, late] {
            gate->f.wait();
            late->store(true);
            return Result<std::string>("late value");
          },
          *c.stall);
    });
    clock_.BlockUntilPending(1);
    clock_.Advance(c.limit - 1s);
    EXPECT_NE(f.wait_for(0s), std::future_status::ready) << c.label;
    clock_.Advance(1s);
    auto got = f.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(Is(got.error(), *c.stall));
    EXPECT_EQ(script->closes.load(), 1) << c.label;
    gate->Open();  // the abandoned call finishes later; its value goes nowhere
    while (!late->load()) std::this_thread::yield();
    EXPECT_EQ(script->closes.load(), 1);
  }
}

TEST_F(DeadlineTest, ACallUnansweredForAWhileIsToldOnceAndTheNextAnswerClearsIt) {
  std::mutex mu;
  std::vector<bool> told;
  auto watch = std::make_shared<StallWatch>([&](ServerStall stall) {
    std::lock_guard lk(mu);
    told.push_back(stall != ServerStall::kNone);
  });
  const Context ctx = WithStallWatch(ctx_, watch);
  auto seen = [&] {
    std::lock_guard lk(mu);
    return told;
  };
  auto p = std::make_shared<FakeProvider>(script_);
  // Answered in time: nothing to tell.
  ASSERT_TRUE(runIMAPWithDeadline<int>(ctx, p, 90s, "quick", [] { return Result<int>(1); }, errSyncStalled));
  EXPECT_TRUE(seen().empty());

  // Two calls wait on a silent server: it is told once, when the first of
  // them has waited kStallNoticeAfter.
  auto gate = std::make_shared<Gate>();
  auto hang = [&, gate] {
    return runIMAPWithDeadline<int>(
        ctx, p, 90s, "slow",
        [gate] {
          gate->f.wait();
          return Result<int>(2);
        },
        errSyncStalled);
  };
  auto a = Async(hang);
  auto b = Async(hang);
  clock_.BlockUntilPending(4);
  clock_.Advance(kStallNoticeAfter - 1s);
  EXPECT_TRUE(seen().empty());
  clock_.Advance(1s);
  while (seen().empty()) std::this_thread::yield();
  // The answer clears it, once.
  gate->Open();
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(seen(), (std::vector<bool>{true, false}));
  // Without a watch in the context nothing is told.
  ASSERT_TRUE(runIMAPWithDeadline<int>(ctx_, p, 90s, "plain", [] { return Result<int>(3); }, errSyncStalled));
  EXPECT_EQ(seen().size(), 2u);
}

// Calls that end at once with nothing answering them (a refused
// connection, one closed before the server spoke) are no answer either: a
// server that has answered nothing for kStallNoticeAfter since the first
// such end is told as not answering, however quickly each call ended; the
// server's own refusal, or a success, is an answer and clears it.
TEST_F(DeadlineTest, CallsThatNothingAnswersAreToldLikeASilentOne) {
  std::mutex mu;
  std::vector<bool> told;
  auto watch = std::make_shared<StallWatch>([&](ServerStall stall) {
    std::lock_guard lk(mu);
    told.push_back(stall != ServerStall::kNone);
  });
  const Context ctx = WithStallWatch(ctx_, watch);
  auto seen = [&] {
    std::lock_guard lk(mu);
    return told;
  };
  auto p = std::make_shared<FakeProvider>(script_);
  auto ending = [&](const char* text) {
    return runIMAPWithDeadline(ctx, p, 30s, "connect", [text] { return Error::New(text); }, errIMAPOpStalled);
  };
  ASSERT_TRUE(ending("dial tcp 127.0.0.1:993: connect: connection refused"));
  clock_.Advance(kStallNoticeAfter - 1s);
  ASSERT_TRUE(ending("failed to connect to IMAP server: imap: connection closed"));
  EXPECT_TRUE(seen().empty()) << "timed from the first end, not the last";
  clock_.Advance(1s);
  EXPECT_EQ(seen(), std::vector<bool>{true});
  ASSERT_TRUE(ending("failed to connect to IMAP server: imap: connection closed"));
  EXPECT_EQ(seen(), std::vector<bool>{true}) << "told once";
  // The server answers, with a refusal: it is there.
  ASSERT_TRUE(ending("imap: NO [UNAVAILABLE] Try again later"));
  EXPECT_EQ(seen(), (std::vector<bool>{true, false}));
  // One end that nothing answered and an answer soon after: nothing to tell.
  ASSERT_TRUE(ending("dial tcp 127.0.0.1:993: connect: connection refused"));
  clock_.Advance(2s);
  ASSERT_TRUE(runIMAPWithDeadline<int>(ctx, p, 30s, "quick", [] { return Result<int>(1); }, errSyncStalled));
  clock_.Advance(kStallNoticeAfter);
  EXPECT_EQ(seen(), (std::vector<bool>{true, false}));
}

// The first answer after calls that nothing answered, or after one that
// waited kStallNoticeAfter, says the server is back (what waits for it can
// go), once; answers with nothing before them, and calls their callers gave
// up, say nothing of it.
TEST_F(DeadlineTest, TheFirstAnswerAfterTheServerWasAwaySaysItIsBackOnce) {
  std::atomic<int> back{0};
  auto watch = std::make_shared<StallWatch>([](ServerStall) {}, [&] { ++back; });
  const Context ctx = WithStallWatch(ctx_, watch);
  auto p = std::make_shared<FakeProvider>(script_);
  auto answered = [&] {
    return runIMAPWithDeadline<int>(ctx, p, 30s, "quick", [] { return Result<int>(1); }, errSyncStalled).has_value();
  };
  auto unanswered = [&] {
    return runIMAPWithDeadline(
        ctx, p, 30s, "connect", [] { return Error::New("dial tcp 127.0.0.1:993: connect: connection refused"); },
        errIMAPOpStalled);
  };
  ASSERT_TRUE(answered());
  EXPECT_EQ(back.load(), 0) << "nothing was away";

  ASSERT_TRUE(unanswered());
  ASSERT_TRUE(unanswered());
  EXPECT_EQ(back.load(), 0);
  ASSERT_TRUE(answered());
  EXPECT_EQ(back.load(), 1);
  ASSERT_TRUE(answered());
  EXPECT_EQ(back.load(), 1) << "told once";

  // A call that waits past the notice and is answered then: the link came
  // back under a live connection.
  auto gate = std::make_shared<Gate>();
  auto slow = Async([&, gate] {
    return runIMAPWithDeadline<int>(
        ctx, p, 90s, "slow",
        [gate] {
          gate->f.wait();
          return Result<int>(2);
        },
        errSyncStalled);
  });
  clock_.BlockUntilPending(2);
  clock_.Advance(kStallNoticeAfter);
  gate->Open();
  ASSERT_TRUE(slow.get());
  EXPECT_EQ(back.load(), 2);

  // A call its caller gave up tells nothing of the server.
  auto [gone, cancel] = WithCancel(ctx);
  auto hung = std::make_shared<Gate>();
  auto closing = std::make_shared<ClosingProvider>(script_, hung);
  auto given_up = Async([&, hung, closing, gone = gone] {
    return runIMAPWithDeadline<int>(
        gone, closing, 90s, "given up",
        [hung] {
          hung->f.wait();
          return Result<int>(3);
        },
        errSyncStalled);
  });
  clock_.BlockUntilPending(2);
  cancel();
  EXPECT_FALSE(given_up.get());
  ASSERT_TRUE(answered());
  EXPECT_EQ(back.load(), 2);
}

TEST_F(DeadlineTest, EndedContextClosesTheConnectionAndReportsTheContext) {
  auto gate = std::make_shared<Gate>();
  auto p = std::make_shared<ClosingProvider>(script_, gate);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  Error e = runIMAPWithDeadline(
      ctx, p, 60s, "fetch body",
      [gate, started] {
        started->store(true);
        gate->f.wait();
        return Error::New("read: use of closed network connection");
      },
      errIMAPOpStalled);
  EXPECT_EQ(e.Message(), "fetch body: context canceled");
  EXPECT_TRUE(Is(e, kErrCanceled));
  EXPECT_FALSE(Is(e, errIMAPOpStalled));
  EXPECT_EQ(script_->closes.load(), 1);
  while (!started->load()) std::this_thread::yield();  // the operation was started all the same
}

TEST_F(DeadlineTest, NothingIsClosedForSocketlessOrAbsentProviders) {
  for (bool socketless : {true, false}) {
    auto script = std::make_shared<FakeScript>();
    ProviderPtr p = socketless ? std::make_shared<FakeProvider>(script, true) : nullptr;
    auto gate = std::make_shared<Gate>();
    auto f = Async([&, gate, p] {
      return runIMAPWithDeadline(
          ctx_, p, 30s, "list folders",
          [gate] {
            gate->f.wait();
            return Error();
          },
          errIMAPOpStalled);
    });
    clock_.BlockUntilPending(1);
    clock_.Advance(30s);
    Error e = f.get();
    EXPECT_TRUE(Is(e, errIMAPOpStalled)) << socketless;
    EXPECT_EQ(script->closes.load(), 0) << socketless;
    gate->Open();
  }
}

TEST_F(DeadlineTest, ThrowingOperationCountsAsAStall) {
  auto p = std::make_shared<FakeProvider>(script_);
  auto got = runIMAPWithDeadline<int>(
      ctx_, p, 60s, "fetch attachment", []() -> Result<int> { throw std::runtime_error("boom"); }, errIMAPOpStalled);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "fetch attachment: imap op stalled (connection force-closed) (panic in imap op: boom)");
  EXPECT_TRUE(Is(got.error(), errIMAPOpStalled));
  EXPECT_EQ(script_->closes.load(), 0) << "the guard closes nothing; the caller drops the connection";
}

TEST_F(DeadlineTest, ShutdownClosesCallsInFlightAndWaitsForThem) {
  auto gate = std::make_shared<Gate>();
  auto p = std::make_shared<ClosingProvider>(script_, gate);
  auto f = Async([&, gate, p] {
    return runIMAPWithDeadline(
        ctx_, p, 60s, "send message",
        [gate] {
          gate->f.wait();
          return Error::New("write: broken pipe");
        },
        errIMAPOpStalled);
  });
  clock_.BlockUntilPending(1);
  EXPECT_TRUE(ShutdownDeadlineCalls(10s)) << "the close breaks the call";
  EXPECT_EQ(LiveDeadlineCalls(), 0u);
  EXPECT_EQ(f.get().Message(), "write: broken pipe");

  // A call that ignores the close is named and left behind.
  auto stuck = std::make_shared<Gate>();
  auto q = std::make_shared<FakeProvider>(script_);
  auto g = Async([&, stuck, q] {
    return runIMAPWithDeadline(
        ctx_, q, 60s, "stuck op",
        [stuck] {
          stuck->f.wait();
          return Error();
        },
        errIMAPOpStalled);
  });
  clock_.BlockUntilPending(1);
  EXPECT_FALSE(ShutdownDeadlineCalls(50ms));
  stuck->Open();
  EXPECT_FALSE(g.get());
  EXPECT_TRUE(ShutdownDeadlineCalls(10s));
}

// What an abandoned call holds goes with its task, and the shutdown waits
// for that too: once it returns, no task of a call is still running (the
// program's objects and the process's statics go next). The holding here
// lets go slowly.
TEST_F(DeadlineTest, ShutdownWaitsUntilAnAbandonedCallHasLetGoOfWhatItHeld) {
  struct SlowToLetGo {
    std::shared_ptr<std::atomic<bool>> gone;
    ~SlowToLetGo() {
      std::this_thread::sleep_for(300ms);
      if (gone) gone->store(true);
    }
  };
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<SlowToLetGo>();
  held->gone = gone;
  auto gate = std::make_shared<Gate>();
  auto p = std::make_shared<ClosingProvider>(script_, gate);
  auto [ctx, cancel] = WithCancel(ctx_);
  auto f = Async([ctx = ctx, gate, p, held = std::move(held)]() mutable {
    return runIMAPWithDeadline(
        ctx, p, 60s, "fetch body",
        [gate, held = std::move(held)] {
          gate->f.wait();
          return Error::New("read: connection reset by peer");
        },
        errIMAPOpStalled);
  });
  clock_.BlockUntilPending(1);
  cancel();  // the caller gives up; the call goes on on its own task
  EXPECT_TRUE(Is(f.get(), kErrCanceled));
  EXPECT_TRUE(ShutdownDeadlineCalls(10s));
  EXPECT_TRUE(gone->load()) << "a task of the call was still letting go after the shutdown returned";
}

// A provider that connects in steps: it greets (tells the sign-in sent),
// then its sign-in ends as the test says, or waits for it to say.
class SteppedFake : public FakeProvider, public mailprovider::SteppedConnect {
 public:
  using FakeProvider::FakeProvider;
  kestiva::Error Connect(const Context& c) override { return ConnectInSteps(c, 20s, 90s, nullptr); }
  kestiva::Error ConnectInSteps(const Context& c, Duration, Duration, std::function<void()> sent) override {
    if (sent) sent();
    if (!hold) return sign_in_end;
    waiting = true;
    hold->f.wait();
    return c.Err() ? c.Err() : sign_in_end;
  }
  kestiva::Error sign_in_end;
  std::shared_ptr<Gate> hold;  // set: the sign-in's answer waits for it
  std::atomic<bool> waiting{false};
};

// What a connect that greets tells the stall watch. A server that greets
// and closes before it answers the sign-in, try after try, answers nothing
// of the account: it is told not answering, and what waits for it is not
// let go at each greeting. A server that greets and is slow to check the
// password is told as such, over a silence told before, until its answer.
TEST(ConnectBounded, AGreetingIsNoAnswerUntilTheSignInIsAnswered) {
  FakeClock clock;
  Context base = WithClock(Context(), clock);
  std::mutex mu;
  std::vector<ServerStall> told;
  std::atomic<int> back{0};
  auto watch = std::make_shared<StallWatch>(
      [&](ServerStall stall) {
        std::lock_guard lk(mu);
        told.push_back(stall);
      },
      [&] { ++back; });
  const Context ctx = WithStallWatch(base, watch);
  auto seen = [&] {
    std::lock_guard lk(mu);
    return told;
  };
  SteppedFake p(std::make_shared<FakeScript>());
  p.sign_in_end = Error::New("imap connect: failed to login: imap: connection closed");
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(connectBounded(ctx, p));
    clock.Advance(5s);
  }
  EXPECT_EQ(seen(), std::vector<ServerStall>{ServerStall::kSilent}) << "greeted and closed for 20 s";
  EXPECT_EQ(back.load(), 0) << "a greeting let go what waits for the server";

  // Now it greets and takes its time over the password.
  p.hold = std::make_shared<Gate>();
  p.sign_in_end = Error();
  struct Answer {
    std::shared_ptr<Gate> gate;
    ~Answer() { gate->Open(); }  // also when an assertion ends the test
  } answer{p.hold};
  auto f = std::async(std::launch::async, [&] { return connectBounded(ctx, p); });
  while (!p.waiting) std::this_thread::yield();
  clock.Advance(kStallNoticeAfter);
  ASSERT_TRUE(kestiva::testing::WaitUntil("the slow sign-in to be told", 10s,
                                 [&] { return seen().size() == 2; }));
  EXPECT_EQ(seen().back(), ServerStall::kSlowSignIn);
  clock.Advance(kStallNoticeAfter);
  EXPECT_EQ(seen().size(), 2u) << "told not answering again while the sign-in is checked";
  p.hold->Open();
  EXPECT_FALSE(f.get());
  EXPECT_EQ(seen(), (std::vector<ServerStall>{ServerStall::kSilent, ServerStall::kSlowSignIn, ServerStall::kNone}));
  EXPECT_EQ(back.load(), 1);
}

TEST(ConnectBounded, GivesUpAfterTwentySeconds) {
  FakeClock clock;
  Context ctx = WithClock(Context(), clock);
  // A provider whose Connect waits for its context, as a dial does.
  class SlowConnect : public FakeProvider {
   public:
    using FakeProvider::FakeProvider;
    kestiva::Error Connect(const Context& c) override {
      c.Wait();
      return c.Err();
    }
  };
  SlowConnect p(std::make_shared<FakeScript>());
  auto f = std::async(std::launch::async, [&] { return connectBounded(ctx, p); });
  clock.BlockUntilPending(1);
  clock.Advance(19s);
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  clock.Advance(1s);
  EXPECT_TRUE(Is(f.get(), kErrDeadlineExceeded));
}

}  // namespace
}  // namespace kestiva::services::sync
