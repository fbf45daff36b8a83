/*
 * Runs the provider against an in-process fake Gmail server and checks the requests it sends, the
 * errors it returns and how long it waits. Tests queue failures on the server with FailNext, call
 * an operation, then compare the call counts, which ResetCalls clears of earlier traffic. Requests
 * travel in real time, while quota waits and retry delays sleep on a fake clock that a test has to
 * move from another thread. Providers of one test share that clock, one limiter and by default one
 * token refresher, so spent quota, throttles and rotated tokens carry over from one provider to
 * the next. The second half does the same for label folders on a small seeded mailbox.
 */
#include "core/mailprovider/gmailapi/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/mailprovider/gmailapi/retry.h"
#include "core/netguard/netguard.h"
#include "testing/fake_gmail/fake_gmail.h"

namespace kestiva::mailprovider::gmailapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeGmailServer;

// Hands out the server's current token; a forced refresh rotates it, the way
// Google's token endpoint does when the old token was refused.
class RotatingRefresher : public TokenRefresher, public ForceRefresher {
 public:
  // Registers "tok-1" with the server. Current() can already run here because the mutex and
  // generation_ are initialised before the constructor body.
  explicit RotatingRefresher(FakeGmailServer* server) : server_(server) { server_->AcceptToken(Current()); }
  Result<std::string> AccessToken(const Context&) override { return Current(); }
  Result<std::string> ForceRefresh(const Context&) override {
    // Counted before the failure check, so attempts that fail are counted too.
    ++forced;
    if (fail_refresh) return Fail(Error::New("oauth refresh token revoked"));
    std::lock_guard lock(mu_);
    ++generation_;
    // The server must know the new token before the caller gets it, or the resend would be refused
    // again. The first successful refresh turns "tok-1" into "tok-2"; the old token is not revoked
    // here.
    server_->AcceptToken("tok-" + std::to_string(generation_));
    return "tok-" + std::to_string(generation_);
  }
  std::string Current() {
    std::lock_guard lock(mu_);
    return "tok-" + std::to_string(generation_);
  }
  std::atomic<int> forced{0};
  std::atomic<bool> fail_refresh{false};

 private:
  // Not owned; the server must outlive the refresher.
  FakeGmailServer* server_;
  std::mutex mu_;
  int generation_ = 1;
};

// Hands out a token with its expiry; the plain call must not be used then.
class ExpiringRefresher : public TokenRefresher, public ExpiringTokenRefresher {
 public:
  // A recognisable bad value, so a token source that picks this call over the one with the expiry
  // shows up in the token comparison.
  Result<std::string> AccessToken(const Context&) override { return std::string("wrong"); }
  Result<TokenAndExpiry> AccessTokenWithExpiry(const Context& ctx) override {
    // Asked on a fresh context: a caller's ending context must not cut a
    // refresh that other callers share.
    if (ctx.Done() || ctx.Deadline()) return Fail(Error::New("asked on the caller's context"));
    // The same text that the fixture's RotatingRefresher registered, so the fake server accepts it
    // as well.
    return TokenAndExpiry{"tok-1", TimePoint(seconds(1800000000))};
  }
};

// Only AccessToken: no way to recover from a refused token.
class PlainRefresher : public TokenRefresher {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("tok-1"); }
};

class GmailProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake server is reached on a loopback address, so this has to be set before a provider
    // sends its first request.
    netguard::SetAllowPrivateForTesting(true);
    auto s = FakeGmailServer::Start("me@example.com");
    ASSERT_OK(s);
    server = std::move(*s);
    refresher = std::make_shared<RotatingRefresher>(server.get());
  }

  // Without an argument the provider gets the fixture's rotating refresher. Jitter 0 gives the
  // shortest retry delay, half of the backoff, and jitter 1 the full backoff, which makes the
  // waits exact.
  std::unique_ptr<Provider> Make(std::shared_ptr<TokenRefresher> r = nullptr, double jitter = 0) {
    ProviderOptions o;
    o.api_root = server->BaseURL();
    o.jitter = [jitter] { return jitter; };
    o.clock = &clock;
    if (!r) r = refresher;
    return std::make_unique<Provider>("me@example.com", std::move(r), lim, std::move(o));
  }

  // Runs fn on a thread, then moves the fake clock by each step in turn
  // whenever the thread sleeps on it; returns the steps' total.
  Duration Drive(std::function<void()> fn, Duration step) {
    // Written by the worker and polled by the loop below, hence atomic. What fn itself writes is
    // read after the join.
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    Duration total{0};
    while (!done) {
      // Time moves only while something sleeps on the clock, so a call that never waits yields a
      // total of zero.
      if (clock.PendingTimers() > 0) {
        clock.Advance(step);
        // The total is a multiple of step: a wait that step does not divide is rounded up, so 338
        // ms in steps of 10 ms reads as 340 ms. Tests that compare exactly choose a step that
        // divides each delay.
        total += step;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    t.join();
    return total;
  }

  // Declared before the limiter, which is built on it. Members are destroyed in reverse order, so
  // the server likewise has to stay above the refresher that points to it.
  FakeClock clock;
  Context ctx;  // requests keep real time; waits and delays run on `clock`
  std::shared_ptr<limiter> lim = std::make_shared<limiter>(clock);
  std::unique_ptr<FakeGmailServer> server;
  std::shared_ptr<RotatingRefresher> refresher;
};

TEST_F(GmailProviderTest, ConnectProbesOnceAndPingNeedsAConnection) {
  auto p = Make();
  Error ping = p->Ping(ctx);
  ASSERT_TRUE(Is(ping, ErrNotConnected)) << ping.Message();
  EXPECT_EQ(ping.Message(), "gmailapi: not connected (call Connect first): mailprovider: not connected");
  // The unconnected Ping failed without sending a request or connecting by itself.
  EXPECT_EQ(server->Calls("users.getProfile"), 0);

  ASSERT_OK(p->Connect(ctx));
  ASSERT_OK(p->Connect(ctx));
  // The second Connect found the cached client and did not probe again.
  EXPECT_EQ(server->Calls("users.getProfile"), 1);
  ASSERT_OK(p->Ping(ctx));
  EXPECT_EQ(server->Calls("users.getProfile"), 2);
  EXPECT_TRUE(p->Socketless());
  EXPECT_TRUE(p->GlobalMessageIDs());

  ASSERT_OK(p->Close());
  EXPECT_TRUE(Is(p->Ping(ctx), ErrNotConnected));
}

TEST_F(GmailProviderTest, ConnectFailuresNameTheAddress) {
  // The constructor accepts a null refresher; it is Connect that reports it.
  Provider none("me@example.com", nullptr, lim, ProviderOptions{server->BaseURL(), net::Transport(), {}});
  EXPECT_EQ(none.Connect(ctx).Message(), "gmailapi: no token refresher configured for me@example.com");

  // A single failure is queued, so if this 403 were retried the second probe would succeed and
  // Connect would return no error.
  server->FailNext("users.getProfile", {403, "insufficientPermissions", "Request had insufficient scopes."});
  auto p = Make();
  Error err = p->Connect(ctx);
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix; the rest of the message is the API error's own text.
  EXPECT_EQ(err.Message().rfind("gmailapi: connect me@example.com (getProfile — token/scope): googleapi: Error 403", 0),
            0u)
      << err.Message();
  const ApiError* api = FindApiError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->reasons, std::vector<std::string>{"insufficientPermissions"});
  EXPECT_TRUE(Is(p->client().error(), ErrNotConnected));  // the failed client is not kept

  // The context has ended before the call. The expected prefix lacks the token/scope hint, which
  // belongs to answers from the API and not to a cancelled call.
  auto [cctx, cancel] = WithCancel(ctx);
  cancel();
  err = p->Connect(cctx);
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  EXPECT_EQ(err.Message().rfind("gmailapi: connect me@example.com (getProfile): ", 0), 0u) << err.Message();
}

TEST_F(GmailProviderTest, TokenSourcePrefersTheExpiringTokenOnAFreshContext) {
  refresherTokenSource src(std::make_shared<ExpiringRefresher>());
  auto tok = src.GetToken();
  ASSERT_OK(tok);
  EXPECT_EQ(tok->access_token, "tok-1");
  EXPECT_EQ(tok->token_type, "Bearer");
  EXPECT_EQ(tok->expiry, TimePoint(seconds(1800000000)));

  auto p = Make(std::make_shared<ExpiringRefresher>());
  // The refresher rejects any context that has a deadline, so Connect succeeds only if the token
  // source does not pass this one on.
  auto [dctx, cancel] = WithTimeout(ctx, seconds(30));
  ASSERT_OK(p->Connect(dctx));
  cancel();
}

TEST_F(GmailProviderTest, RefusedTokenIsRefreshedOnceAndTheClientDropped) {
  auto p = Make();
  ASSERT_OK(p->Connect(ctx));
  server->RevokeToken("tok-1");  // rotated away elsewhere
  server->ResetCalls();

  ASSERT_OK(p->mailboxHistoryIDErr(ctx));  // reconnects after the refresh inside
  EXPECT_EQ(refresher->forced, 1);
  // The refresh cured the refusal, so the latch stays open.
  EXPECT_FALSE(p->AuthFailed());
  // Sent twice (refused, then with the new token) and the client dropped
  // by the refresh, so the operation's own reconnect probes once more.
  EXPECT_GE(server->Calls("users.getProfile"), 2);
  EXPECT_TRUE(Is(p->client().error(), ErrNotConnected));
  ASSERT_OK(p->Connect(ctx));
  ASSERT_OK(p->Ping(ctx));
}

TEST_F(GmailProviderTest, RefusedTokenDuringConnectIsRefreshedInside) {
  server->RevokeToken("tok-1");
  auto p = Make();
  ASSERT_OK(p->Connect(ctx));
  EXPECT_EQ(refresher->forced, 1);
  // One probe refused with "tok-1" and one accepted with "tok-2". Unlike a refresh during a later
  // operation, this one leaves the new client cached.
  EXPECT_EQ(server->Calls("users.getProfile"), 2);
  EXPECT_OK(p->client());
}

TEST_F(GmailProviderTest, RefusalThatARefreshCannotCureLatchesAuthFailed) {
  struct Case {
    const char* name;
    bool plain_refresher;
    bool refresh_fails;
    bool token_keeps_failing;
    int want_requests;
  };
  // The last column tells whether the request was sent again: with no way to refresh, or a failed
  // refresh, the first 401 is final; after a successful refresh there is exactly one resend.
  const Case cases[] = {
      {"refresher without ForceRefresh", true, false, false, 1},
      {"ForceRefresh fails", false, true, false, 1},
      {"second 401 after refreshing", false, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.plain_refresher ? std::shared_ptr<TokenRefresher>(std::make_shared<PlainRefresher>())
                               : std::shared_ptr<TokenRefresher>(refresher);
    refresher->fail_refresh = c.refresh_fails;
    server->AcceptToken("tok-1");
    auto p = Make(r);
    ASSERT_OK(p->Connect(ctx));
    server->RevokeToken("tok-1");
    server->RevokeToken(refresher->Current());
    if (c.token_keeps_failing) {
      // The failing call uses up two of the three. The third meets the recovery call at the end of
      // the loop, which refreshes once more and then succeeds.
      for (int i = 0; i < 3; ++i) server->FailNext("users.labels.list", {401, "authError", "Invalid Credentials"});
    }
    server->ResetCalls();
    Provider& prov = *p;
    std::string current = refresher->Current();
    // The token itself is good again in this case, so the refusals come from the queued answers
    // alone.
    if (c.token_keeps_failing) server->AcceptToken(current);
    auto names = prov.UserLabelNames(ctx);
    ASSERT_FALSE(names);
    const ApiError* api = FindApiError(names.error());
    ASSERT_NE(api, nullptr) << names.error().Message();
    // The caller gets the service's 401 even when the refresh failed with an error of its own.
    EXPECT_EQ(api->status, 401);
    EXPECT_TRUE(p->AuthFailed());
    EXPECT_EQ(server->Calls("users.labels.list"), c.want_requests);

    // The next success of any call clears the latch.
    refresher->fail_refresh = false;
    server->AcceptToken("tok-1");
    server->AcceptToken(refresher->Current());
    ASSERT_OK(p->UserLabelNames(ctx));
    EXPECT_FALSE(p->AuthFailed());
  }
}

TEST_F(GmailProviderTest, RateLimitWithoutRetryAfterThrottlesTwoSecondsAndBacksOffAQuarterToHalfSecond) {
  struct Case {
    double jitter;
    Duration want_sleep;
  };
  // The first backoff is 500 ms: half of it is fixed and jitter scales the other half, so 0 gives
  // 250 ms and 1 gives 500 ms.
  for (const Case c : {Case{0.0, milliseconds(250)}, Case{1.0, milliseconds(500)}}) {
    auto p = Make(nullptr, c.jitter);
    ASSERT_OK(p->Connect(ctx));
    server->ResetCalls();
    server->FailNext("users.labels.list", {429, "rateLimitExceeded", "Too many requests"});
    Error err;
    Duration slept = Drive([&] { err = ResultError(p->UserLabelNames(ctx)); }, milliseconds(10));
    ASSERT_OK(err);
    // The resend goes out while the limiter is still throttled. If the throttle held this
    // foreground call too, the total would be 2 s.
    EXPECT_EQ(slept, c.want_sleep);
    EXPECT_EQ(server->Calls("users.labels.list"), 2);
    EXPECT_TRUE(lim->throttled());
    // Brings the clock to 1 ms before the two seconds end: 250 + 1749 = 1999 ms in the first case.
    // The last millisecond lifts the throttle, so the next case starts with a free limiter.
    clock.Advance(seconds(2) - slept - milliseconds(1));
    EXPECT_TRUE(lim->throttled());
    clock.Advance(milliseconds(1));
    EXPECT_FALSE(lim->throttled());
  }
}

TEST_F(GmailProviderTest, RetryAfterIsSleptExactlyAndBoundsTheThrottle) {
  struct Case {
    const char* retry_after;
    Duration want_sleep;
    Duration throttle;
  };
  // A Retry-After of 300 s is slept in full, but the limiter is throttled for no more than 120 s.
  for (const Case c : {Case{"7", seconds(7), seconds(7)}, Case{"300", seconds(300), seconds(120)}}) {
    SCOPED_TRACE(c.retry_after);
    auto p = Make();
    ASSERT_OK(p->Connect(ctx));
    server->ResetCalls();
    server->FailNext("users.labels.list", {429, "", "Too many requests", c.retry_after});
    Error err;
    // Driven by hand and not through Drive, because the throttle has to be checked in the middle
    // of the sleep.
    std::atomic<bool> done{false};
    std::thread t([&] {
      err = ResultError(p->UserLabelNames(ctx));
      done = true;
    });
    clock.BlockUntilPending(1);  // asleep after the 429, throttle noted
    EXPECT_TRUE(lim->throttled());
    clock.Advance(c.throttle - milliseconds(1));
    EXPECT_TRUE(lim->throttled());
    // Real time for the worker to finish if it had been woken too early; without the pause the
    // next check could pass merely because the thread had not run yet.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(done);  // the delay is the server's, not a shorter backoff
    clock.Advance(milliseconds(1));
    EXPECT_FALSE(lim->throttled());
    // For "300" this leaves 180 s after the throttle has ended, checked up to the last
    // millisecond. For "7" it is zero, and the advance above has already ended both.
    Duration rest = c.want_sleep - c.throttle;
    if (rest > Duration::zero()) {
      clock.Advance(rest - milliseconds(1));
      std::this_thread::sleep_for(milliseconds(20));
      EXPECT_FALSE(done);
      clock.Advance(milliseconds(1));
    }
    t.join();
    ASSERT_OK(err);
    EXPECT_EQ(server->Calls("users.labels.list"), 2);
  }
}

TEST_F(GmailProviderTest, ServerErrorsAreSentSixTimesThenReturned) {
  auto p = Make();
  ASSERT_OK(p->Connect(ctx));
  server->ResetCalls();
  // One more failure than the attempts expected, so a seventh attempt would also fail and show in
  // the count.
  for (int i = 0; i < 7; ++i) server->FailNext("users.labels.list", {503, "backendError", "Backend Error"});
  Result<std::map<std::string, std::string>> names;
  // 250 ms divides each of the five delays, so the total is exact.
  Duration slept = Drive([&] { names = p->UserLabelNames(ctx); }, milliseconds(250));
  ASSERT_FALSE(names);
  EXPECT_EQ(server->Calls("users.labels.list"), 6);
  // Five sleeps at half of each backoff: 0.25 + 0.5 + 1 + 2 + 4 s.
  EXPECT_EQ(slept, milliseconds(7750));
  EXPECT_EQ(names.error().Message().rfind("gmailapi: list labels: googleapi: Error 503", 0), 0u);
  EXPECT_FALSE(lim->throttled());  // a 503 is not the quota
}

TEST_F(GmailProviderTest, OnlyRetryableAnswersAreSentAgain) {
  struct Case {
    FakeGmailServer::Failure failure;
    int want_requests;
  };
  // Two requests mean the answer was retried. The status alone does not decide: a 400 is retried
  // without a reason or with failedPrecondition but not with invalidArgument, a 403 for a rate
  // limit but not for "forbidden", and a 501 is not retried although it is a server error.
  const Case cases[] = {
      {{400, "", "Precondition check failed."}, 2},   {{400, "failedPrecondition", "Mail service not enabled"}, 2},
      {{400, "invalidArgument", "Invalid label"}, 1}, {{501, "", "Not implemented"}, 1},
      {{403, "forbidden", "Forbidden"}, 1},           {{403, "userRateLimitExceeded", "User-rate limit exceeded"}, 2},
  };
  auto p = Make();
  ASSERT_OK(p->Connect(ctx));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.message);
    server->ResetCalls();
    server->FailNext("users.labels.list", c.failure);
    Error err;
    Drive([&] { err = ResultError(p->UserLabelNames(ctx)); }, milliseconds(250));
    EXPECT_EQ(server->Calls("users.labels.list"), c.want_requests);
    // One failure is queued for each case, so a retried call succeeds and a call sent once returns
    // its error.
    EXPECT_EQ(!err, c.want_requests == 2) << err.Message();
  }
}

TEST_F(GmailProviderTest, CancelledContextEndsTheRetryDelay) {
  auto p = Make();
  ASSERT_OK(p->Connect(ctx));
  server->FailNext("users.labels.list", {503, "", "Backend Error"});
  auto [cctx, cancel] = WithCancel(ctx);
  Error err;
  // The context is copied into the lambda under its own name because C++17 does not let a lambda
  // capture a structured binding directly.
  std::thread t([&, cctx = cctx] { err = ResultError(p->UserLabelNames(cctx)); });
  // Waits until the call sleeps in its retry delay; an earlier cancel could end the request
  // instead. Nothing advances the clock here, so the cancel is the only thing that can end the
  // sleep.
  clock.BlockUntilPending(1);
  cancel();
  t.join();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
}

TEST_F(GmailProviderTest, BackgroundCallsLeaveTheReserve) {
  auto p = Make();
  ASSERT_OK(p->Connect(ctx));               // 1 unit
  // The bucket holds 250 units. Connect took 1 and this takes 149, and with the clock standing
  // still nothing is refilled.
  ASSERT_OK(lim->wait(ctx, 249 - 100, 0));  // 100 left
  // A foreground profile read passes at once; a background one waits until
  // 76 units are there.
  ASSERT_OK(p->Ping(ctx));
  Error err;
  Duration waited = Drive([&] { err = p->Ping(WithBackgroundPriority(ctx)); }, milliseconds(10));
  ASSERT_OK(err);
  // The foreground Ping left 99 units, which still covers the 76 a background read needs: its own
  // unit and 75 that stay behind.
  EXPECT_EQ(waited, Duration::zero());
  // Empties the bucket, so the next background read has to wait for all 76 units.
  ASSERT_OK(lim->wait(ctx, lim->Available(), 0));
  waited = Drive([&] { err = p->Ping(WithBackgroundPriority(ctx)); }, milliseconds(10));
  ASSERT_OK(err);
  // At 225 units a second that is about 338 ms, which Drive counts as 340 ms; the bounds leave one
  // step on either side.
  EXPECT_GE(waited, milliseconds(330));  // 76/225 s
  EXPECT_LE(waited, milliseconds(350));
}

// ---- Label folders.

class GmailFoldersTest : public GmailProviderTest {
 protected:
  void SetUp() override {
    // Must come first, since it starts the server that the labels are added to.
    GmailProviderTest::SetUp();
    work = server->AddUserLabel("Work");
    work2024 = server->AddUserLabel("Work/2024");
    // Differs from the system label INBOX only in case, to show that names are matched exactly.
    lower_inbox = server->AddUserLabel("inbox");
    server->AddMessage("Subject: a\r\n\r\nx\r\n", {"INBOX", "UNREAD", work});
    server->AddMessage("Subject: b\r\n\r\nx\r\n", {"INBOX", work});
    server->AddMessage("Subject: c\r\n\r\nx\r\n", {"SENT", work2024});
    // Left unconnected, so tests that skip Connect also show that the operations connect by
    // themselves.
    p = Make();
  }
  std::string work, work2024, lower_inbox;
  std::unique_ptr<Provider> p;
};

TEST_F(GmailFoldersTest, ListFoldersShowsTableFoldersUserLabelsAndAllMailLast) {
  auto folders = p->ListFolders(ctx);
  ASSERT_OK(folders);
  std::vector<std::string> names;
  std::map<std::string, ProviderFolder> by_name;
  for (const auto& f : *folders) {
    names.push_back(f.Name);
    by_name[f.Name] = f;
  }
  const std::vector<std::string> want = {"INBOX",           "[Gmail]/Sent Mail",
                                         "[Gmail]/Drafts",  "[Gmail]/Trash",
                                         "[Gmail]/Spam",    "[Gmail]/Important",
                                         "[Gmail]/Starred", "Work",
                                         "Work/2024",       "inbox",
                                         "[Gmail]/All Mail"};
  EXPECT_EQ(names, want);
  // The history id belongs to the whole mailbox, so all folders carry the same cursor.
  const std::string history = std::to_string(server->HistoryID());
  for (const auto& f : *folders) {
    EXPECT_EQ(f.State.Identity, "1") << f.Name;
    EXPECT_EQ(f.State.NextCursor, history) << f.Name;
    EXPECT_EQ(f.Error, "") << f.Name;
  }
  EXPECT_EQ(by_name["INBOX"].State.MessageCount, 2);
  EXPECT_EQ(by_name["Work"].State.MessageCount, 2);
  EXPECT_EQ(by_name["Work/2024"].State.MessageCount, 1);
  EXPECT_EQ(by_name["[Gmail]/Sent Mail"].State.MessageCount, 1);
  // All Mail has no label whose count could be read, so it reports zero although the mailbox holds
  // three messages.
  EXPECT_EQ(by_name["[Gmail]/All Mail"].State.MessageCount, 0);
}

TEST_F(GmailFoldersTest, ListFoldersSurvivesAFailedCountAndAFailedProfile) {
  // Connecting first spends the probe, so the profile failure queued below hits the history read
  // inside ListFolders and not the connect.
  ASSERT_OK(p->Connect(ctx));
  server->FailNext("users.labels.get", {404, "notFound", "Requested entity was not found."});
  server->FailNext("users.getProfile", {404, "notFound", "Requested entity was not found."});
  auto folders = p->ListFolders(ctx);
  ASSERT_OK(folders);
  // Seven table folders, three user labels and All Mail.
  ASSERT_EQ(folders->size(), 11u);
  int failed = 0;
  for (const auto& f : *folders) {
    // The failed profile read empties the cursor of each folder but is not reported in Error; that
    // field carries the failed count alone.
    EXPECT_EQ(f.State.NextCursor, "") << f.Name;
    if (!f.Error.empty()) {
      ++failed;
      EXPECT_EQ(f.State.MessageCount, 0);
      EXPECT_NE(f.Error.find("Error 404"), std::string::npos) << f.Error;
    }
  }
  // The counts are read in parallel, so it is not fixed which folder meets the one queued failure;
  // the test therefore counts failures and names no folder.
  EXPECT_EQ(failed, 1);

  // Without the label list there is nothing to show, so this failure does fail the call.
  server->FailNext("users.labels.list", {400, "invalidArgument", "bad"});
  auto err = p->ListFolders(ctx);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message().rfind("gmailapi: list labels: ", 0), 0u);
}

TEST_F(GmailFoldersTest, ListFoldersReadsCountsEightAtATime) {
  for (int i = 0; i < 12; ++i) server->AddUserLabel("L" + std::to_string(i));
  ASSERT_OK(p->Connect(ctx));
  server->ResetCalls();
  // Holds each request open for 30 ms of real time, long enough for parallel ones to overlap at
  // the server.
  server->SetDelay("users.labels.get", milliseconds(30));
  auto folders = p->ListFolders(ctx);
  ASSERT_OK(folders);
  EXPECT_EQ(folders->size(), 7u + 3u + 12u + 1u);
  // One read for each of the 23 folders except All Mail.
  EXPECT_EQ(server->Calls("users.labels.get"), 22);
  EXPECT_LE(server->MaxInFlight("users.labels.get"), 8);
  EXPECT_GE(server->MaxInFlight("users.labels.get"), 2);  // they do overlap
}

TEST_F(GmailFoldersTest, ResolveLabelIDIsExactAndCaseSensitive) {
  struct Case {
    const char* folder;
    // nullopt means that nothing matches, while an empty string is the valid answer for All Mail;
    // the two must not be mixed up.
    std::optional<std::string> want;
    int label_lists;
  };
  const Case cases[] = {
      {"[Gmail]/All Mail", std::string(), 0},
      {"INBOX", std::string("INBOX"), 0},
      {"[Gmail]/Starred", std::string("STARRED"), 0},
      {"inbox", lower_inbox, 1},
      {"Work/2024", work2024, 1},
      {"work", std::nullopt, 1},
      {"UNREAD", std::nullopt, 1},  // system labels resolve only through the table
      {"[Gmail]/sent mail", std::nullopt, 1},
  };
  ASSERT_OK(p->Connect(ctx));
  for (const auto& c : cases) {
    server->ResetCalls();
    auto id = p->resolveLabelID(ctx, c.folder);
    ASSERT_OK(id) << c.folder;
    EXPECT_EQ(*id, c.want) << c.folder;
    EXPECT_EQ(server->Calls("users.labels.list"), c.label_lists) << c.folder;
  }
}

TEST_F(GmailFoldersTest, FolderStateCountsTheLabelAndToleratesFailures) {
  auto st = p->FolderState(ctx, "Work");
  ASSERT_OK(st);
  EXPECT_EQ(st->Identity, "1");
  EXPECT_EQ(st->NextCursor, std::to_string(server->HistoryID()));
  EXPECT_EQ(st->MessageCount, 2);
  EXPECT_EQ(st->HighestModSeq, 0u);

  // An unknown folder is not an error here: it succeeds with a count of zero.
  st = p->FolderState(ctx, "No such label");
  ASSERT_OK(st);
  EXPECT_EQ(st->MessageCount, 0);

  // The provider is already connected by the calls above, so this failure reaches the history read
  // and not a connect probe.
  server->FailNext("users.getProfile", {404, "notFound", "x"});
  server->FailNext("users.labels.get", {404, "notFound", "x"});
  st = p->FolderState(ctx, "INBOX");
  ASSERT_OK(st);
  EXPECT_EQ(st->NextCursor, "");
  EXPECT_EQ(st->MessageCount, 0);
}

TEST_F(GmailFoldersTest, CreateFolderSkipsExistingAndAcceptsARaceLoss) {
  ASSERT_OK(p->Connect(ctx));
  server->ResetCalls();
  ASSERT_OK(p->CreateFolder(ctx, "INBOX"));
  ASSERT_OK(p->CreateFolder(ctx, "Work"));
  // Both names resolved to an existing label, one through the table and one through the label
  // list, so no create was sent.
  EXPECT_EQ(server->Calls("users.labels.create"), 0);

  ASSERT_OK(p->CreateFolder(ctx, "Receipts"));
  EXPECT_EQ(server->Calls("users.labels.create"), 1);
  auto names = p->UserLabelNames(ctx);
  ASSERT_OK(names);
  int receipts = 0;
  for (const auto& [id, name] : *names) receipts += name == "Receipts";
  EXPECT_EQ(receipts, 1);

  // Another device creates it between our lookup and our create.
  server->FailNext("users.labels.create", {409, "duplicate", "Label name exists or conflicts"});
  // The lookup does not find "Travel" and the create is answered with 409. That counts as success,
  // since a label of that name then exists.
  ASSERT_OK(p->CreateFolder(ctx, "Travel"));

  Error err = p->CreateFolder(ctx, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("gmailapi: create label \"\": ", 0), 0u) << err.Message();
}

TEST_F(GmailFoldersTest, RenameFolderPatchesOnlyAnExistingLabel) {
  ASSERT_OK(p->Connect(ctx));
  server->ResetCalls();
  Error err = p->RenameFolder(ctx, "Nope", "Other");
  EXPECT_EQ(err.Message(), "gmailapi: rename: label \"Nope\" not found");
  // All Mail resolves to an empty id and not to nullopt, so rename has to refuse the empty id as
  // well, before it sends a patch.
  err = p->RenameFolder(ctx, "[Gmail]/All Mail", "Other");
  EXPECT_EQ(err.Message(), "gmailapi: rename: label \"[Gmail]/All Mail\" not found");
  EXPECT_EQ(server->Calls("users.labels.patch"), 0);

  ASSERT_OK(p->RenameFolder(ctx, "Work", "Job"));
  auto names = p->UserLabelNames(ctx);
  ASSERT_OK(names);
  // The lookup uses the id from before the rename: the label keeps its id and only its name
  // changes.
  EXPECT_EQ((*names)[work], "Job");

  // Unlike in CreateFolder, a 409 is an error here, because the label has not received the name
  // that was asked for.
  err = p->RenameFolder(ctx, "Job", "Work/2024");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("gmailapi: rename \"Job\"→\"Work/2024\": googleapi: Error 409", 0), 0u)
      << err.Message();
}

TEST_F(GmailFoldersTest, UserLabelNamesSkipsSystemLabels) {
  auto names = p->UserLabelNames(ctx);
  ASSERT_OK(names);
  // Keyed by label id, with the full path of a nested label as its name.
  std::map<std::string, std::string> want = {{work, "Work"}, {work2024, "Work/2024"}, {lower_inbox, "inbox"}};
  EXPECT_EQ(*names, want);
}

}  // namespace
}  // namespace kestiva::mailprovider::gmailapi
