// The Graph request layer against the loopback fake: connection, tokens
// and 401 handling, the retry policy, throttling through the governor,
// where the token may go, and $batch chunking with partial resends.
#include "core/mailprovider/graph/provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/mailprovider/graph/test_support_test.h"

namespace kestiva::mailprovider::graph {
namespace {

using std::chrono::milliseconds;
using std::chrono::hours;
using std::chrono::seconds;
using Scripted = testing::FakeGraphServer::Scripted;

// Fake time that requests in flight may add while Pump runs (see there):
// the fake clock steps while a real request is on the wire, so a loaded
// machine adds more of it. The send counts catch an extra retry; this bound
// only has to catch a wait taken twice.
constexpr Duration kRequestSteps = milliseconds(1000);

// ---- Pure helpers ---------------------------------------------------------

TEST(GraphErrorText, FormsByStatusAndCode) {
  // The aggregate holds status, code, message and wait. A 429 adds "(rate limit)" after the code,
  // while the 404 below gets no such note.
  EXPECT_EQ(MakeGraphError({429, "ApplicationThrottled", "slow down", {}}).Message(),
            "graph: HTTP 429 ApplicationThrottled (rate limit): slow down");
  EXPECT_EQ(MakeGraphError({404, "ErrorItemNotFound", "gone", {}}).Message(),
            "graph: HTTP 404 ErrorItemNotFound: gone");
  // A body that is not JSON becomes the message, with the blanks around it trimmed. As no code was
  // found, the text goes from the status straight to the colon.
  EXPECT_EQ(MakeGraphError(GraphErrorFromBody(502, "  <html>upstream broke</html>\n")).Message(),
            "graph: HTTP 502: <html>upstream broke</html>");
  // A document with neither code nor message counts as no document.
  GraphError empty = GraphErrorFromBody(500, R"({"error":{}})");
  EXPECT_EQ(empty.Code, "");
  // The raw body stands in as the message, so the reader still sees what the server sent.
  EXPECT_EQ(empty.Message, R"({"error":{}})");
}

TEST(GraphErrorText, NotFoundByStatusOrCodeThroughWrapping) {
  // The code is empty here, so the 404 status alone decides, and it has to be found through the
  // layer added by Wrap.
  EXPECT_TRUE(IsNotFound(Wrap("op", MakeGraphError({404, "", "x", {}}))));
  // With status 400 the code decides. It is spelt in lower case here and in mixed case on the next
  // line, so the comparison must ignore case.
  EXPECT_TRUE(IsNotFound(MakeGraphError({400, "errorinvalididmalformed", "x", {}})));
  EXPECT_TRUE(IsNotFound(MakeGraphError({400, "ErrorItemNotFound", "x", {}})));
  EXPECT_FALSE(IsNotFound(MakeGraphError({400, "ErrorInvalidRequest", "x", {}})));
  // Text that merely looks like a 404 does not count: the check needs a GraphError in the chain,
  // not a matching message.
  EXPECT_FALSE(IsNotFound(Error::New("graph: HTTP 404")));
}

TEST(RetryAfter, SecondsAndTheThreeDateForms) {
  // A fixed "now" keeps the date cases exact: 08:49:37 lies 20 seconds after 08:49:17, and
  // 08:49:00 lies 17 seconds before it, which gives zero.
  TimePoint now = std::chrono::system_clock::from_time_t(784111757);  // Sun, 06 Nov 1994 08:49:17 GMT
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"", Duration::zero()},
      {"  7 ", seconds(7)},
      {"0", Duration::zero()},
      {"-3", Duration::zero()},
      {"soon", Duration::zero()},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(20)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", seconds(20)},
      {"Sun Nov  6 08:49:37 1994", seconds(20)},
      {"Sun, 06 Nov 1994 08:49:00 GMT", Duration::zero()},  // past
      // Longer asks are cut to an hour.
      {"3600", hours(1)},
      {"3601", hours(1)},
      {"999999999", hours(1)},
      {"99999999999999999999", hours(1)},
      {"Sun, 13 Nov 1994 08:49:17 GMT", hours(1)},
  };
  // The twenty-digit case does not fit in 64 bits. It must still give the one-hour cap and not
  // fall to zero like the unreadable "soon". The last date is a week ahead and is cut the same
  // way.
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.text, now), c.want) << c.text;
}

TEST(Jitter, BetweenHalfAndWhole) {
  // Zero and negative input both give zero, so a caller that has no wait left never gets a
  // negative sleep.
  EXPECT_EQ(Jitter(Duration::zero()), Duration::zero());
  EXPECT_EQ(Jitter(-seconds(1)), Duration::zero());
  // The result is random, so one draw proves little; 200 draws are checked against both bounds,
  // which are inclusive.
  for (int i = 0; i < 200; ++i) {
    Duration j = Jitter(milliseconds(500));
    EXPECT_GE(j, milliseconds(250));
    EXPECT_LE(j, milliseconds(500));
  }
}

// ---- Connection and tokens -------------------------------------------------

class ProviderTest : public GraphFixture {};

TEST_F(ProviderTest, PingNeedsConnectAndEveryRequestAsksForImmutableIdsWithTheToken) {
  auto p = Make(std::make_shared<ScriptedTokens>());
  Error err = p->Ping(Ctx());
  EXPECT_TRUE(Is(err, ErrNotConnected)) << err.Message();
  EXPECT_EQ(err.Message(), "graph: not connected (call Connect first): mailprovider: not connected");
  // The refusal comes before anything reaches the wire.
  EXPECT_EQ(fake->Requests().size(), 0u);

  ASSERT_OK(p->Connect(Ctx()));
  ASSERT_OK(p->Connect(Ctx()));  // connected: nothing sent
  ASSERT_OK(p->Ping(Ctx()));
  auto reqs = fake->Requests();
  // One request is the probe of the first Connect and the other is the Ping.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/me");
    EXPECT_EQ(r.authorization, "Bearer graph-token");
    // Comparing the whole list also shows that the header value is sent once and not repeated.
    EXPECT_EQ(r.prefer, std::vector<std::string>{"IdType=\"ImmutableId\""});
  }
  // Close takes the provider back to the unconnected state, so Ping fails as it did before
  // Connect.
  ASSERT_OK(p->Close());
  EXPECT_TRUE(Is(p->Ping(Ctx()), ErrNotConnected));
  EXPECT_TRUE(p->Socketless());
  EXPECT_TRUE(p->GlobalMessageIDs());
}

TEST_F(ProviderTest, ConnectWithoutRefresherOrWithARefusedTokenFails) {
  auto none = Make(nullptr);
  EXPECT_EQ(none->Connect(Ctx()).Message(), "graph: no token refresher configured for " + none->email());

  // This token source has no forced refresh to offer, so the 401 on the probe stands and Connect
  // reports it.
  auto plain = std::make_shared<PlainTokens>();
  plain->token = "stale";
  auto p = Make(plain);
  Error err = p->Connect(Ctx());
  ASSERT_TRUE(err);
  // rfind with position 0 is a starts-with test: it leaves the rest of the text, which comes from
  // the server's answer, unchecked. The same form is used further down.
  EXPECT_EQ(err.Message().rfind("graph: connect " + p->email() + " (GET /me — token/scope): graph: HTTP 401", 0), 0u)
      << err.Message();
}

TEST_F(ProviderTest, ConcurrentConnectsShareOneProbeAndACancelledProbeSaysSo) {
  auto p = Make(std::make_shared<ScriptedTokens>());
  // The delay holds the first probe open so that the other callers overlap with it. A caller that
  // comes later finds the provider connected, so the count is 1 either way.
  fake->SetDelay(milliseconds(20));
  std::vector<std::future<Error>> callers;
  // launch::async gives each caller its own thread. A deferred call would run inside get(), one
  // after the other, and nothing would overlap.
  for (int i = 0; i < 6; ++i) callers.push_back(std::async(std::launch::async, [&] { return p->Connect(Ctx()); }));
  for (auto& c : callers) EXPECT_OK(c.get());
  EXPECT_EQ(fake->Count("GET", "/me"), 1u);

  auto q = Make(std::make_shared<ScriptedTokens>());
  auto [ctx, cancel] = WithCancel(Ctx());
  // Cancelled before the call starts. The expected prefix then lacks the token/scope hint, because
  // a cancelled probe says nothing about the token.
  cancel();
  Error err = q->Connect(ctx);
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  EXPECT_EQ(err.Message().rfind("graph: connect " + q->email() + " (GET /me): ", 0), 0u) << err.Message();
}

TEST_F(ProviderTest, ExtraPreferValuesFollowTheImmutableIdAsk) {
  auto p = Make(std::make_shared<ScriptedTokens>());
  // No Connect comes first: unlike Ping, the plain request methods work on a provider that was
  // never connected.
  ASSERT_OK(p->GetJSONWithPrefer(Ctx(), "/me", nullptr, {"outlook.body-content-type=\"text\""}));
  EXPECT_EQ(fake->Requests().back().prefer,
            (std::vector<std::string>{"IdType=\"ImmutableId\"", "outlook.body-content-type=\"text\""}));
}

TEST_F(ProviderTest, A401CuredByForceRefreshIsSentTwiceAndASecond401LatchesAuthFailed) {
  auto tokens = std::make_shared<ScriptedTokens>();
  // The fake accepts "graph-token", so the first send gets a 401, the forced refresh swaps the
  // token, and the second send succeeds.
  tokens->current = "expired";
  tokens->refreshed = "graph-token";
  auto p = Make(tokens);
  ASSERT_OK(p->Connect(Ctx()));
  EXPECT_EQ(fake->Count("GET", "/me"), 2u);
  EXPECT_EQ(tokens->force_calls, 1);
  // A 401 that the refresh cured must not leave the flag set.
  EXPECT_FALSE(p->AuthFailed());

  // From here neither the current nor the refreshed token matches the server's, so the resend
  // meets a 401 as well.
  fake->SetAccessToken("rotated-elsewhere");
  tokens->refreshed = "still-wrong";
  nlohmann::json out;
  Error err = p->GetJSON(Ctx(), "/me", &out);
  const GraphError* ge = FindGraphError(err);
  ASSERT_NE(ge, nullptr) << err.Message();
  EXPECT_EQ(ge->Status, 401);
  EXPECT_TRUE(p->AuthFailed());
  // The count covers the whole test: one refresh during Connect and one here. The second 401 does
  // not start another refresh.
  EXPECT_EQ(tokens->force_calls, 2);
}

TEST_F(ProviderTest, A401WithoutForceRefreshLatchesAndTheNextSuccessClearsIt) {
  auto tokens = std::make_shared<PlainTokens>();
  tokens->token = "old";
  auto p = Make(tokens);
  Error err = p->GetJSON(Ctx(), "/me", nullptr);
  const GraphError* ge = FindGraphError(err);
  ASSERT_NE(ge, nullptr);
  EXPECT_EQ(ge->Status, 401);
  EXPECT_EQ(ge->Code, "InvalidAuthenticationToken");
  EXPECT_EQ(ge->Message, "401 unauthorized (token refresh unavailable or failed)");
  // The empty method leaves the count open to any method. One send is right, as there is no new
  // token to try again with.
  EXPECT_EQ(fake->Count("", "/me"), 1u);
  EXPECT_TRUE(p->AuthFailed());

  // The provider shares this object and asks it again for the next request, so the new value is
  // picked up. The flag does not stop requests from going out, which is what lets a success clear
  // it.
  tokens->token = "graph-token";
  ASSERT_OK(p->GetJSON(Ctx(), "/me", nullptr));
  EXPECT_FALSE(p->AuthFailed());
}

TEST_F(ProviderTest, ARevokedRefreshTokenEndsAt401WithTheRevokedError) {
  auto tokens = std::make_shared<ScriptedTokens>();
  tokens->current = "old";
  // The sentinel is wrapped here and again by the provider, so the check below shows that callers
  // can still find it through both layers.
  tokens->refresh_error = Wrap("microsoft refresh", oauth::ErrRefreshTokenRevoked);
  auto p = Make(tokens);
  Error err = p->GetJSON(Ctx(), "/me", nullptr);
  EXPECT_TRUE(Is(err, oauth::ErrRefreshTokenRevoked)) << err.Message();
  EXPECT_EQ(err.Message().rfind("graph: 401 and token refresh failed: ", 0), 0u);
  EXPECT_TRUE(p->AuthFailed());

  // Any other refresh failure gives the fixed 401.
  tokens->refresh_error = Error::New("network down");
  // A new provider on the same, now changed, token source, so the flag set on the first one plays
  // no part.
  auto q = Make(tokens);
  err = q->GetJSON(Ctx(), "/me", nullptr);
  ASSERT_NE(FindGraphError(err), nullptr);
  EXPECT_EQ(FindGraphError(err)->Code, "InvalidAuthenticationToken");
}

TEST_F(ProviderTest, TokenFailureIsWrappedAndReleasesTheSlot) {
  // Fails before there is a token to send, which exercises the path that has to give the governor
  // slot back without any request.
  struct Broken : TokenSource {
    Result<std::string> AccessToken(const Context&) override { return Fail(Error::New("keyring locked")); }
  };
  auto gov = Governor::New("t", GovernorConfig{}, clock);
  auto p = Make(std::make_shared<Broken>(), gov);
  Error err = p->GetJSON(Ctx(), "/me", nullptr);
  EXPECT_EQ(err.Message(), "graph: acquire access token: keyring locked");
  // A slot kept after this failure would stay taken, and repeated failures would use up the
  // mailbox's share.
  EXPECT_EQ(gov->InUseForTest(), 0);
  EXPECT_EQ(fake->Requests().size(), 0u);
}

// ---- Retries ----------------------------------------------------------------

TEST_F(ProviderTest, RetryPolicyByStatusHeaderAndIdempotence) {
  // A null second argument leaves the header out altogether.
  auto with_ra = [](int status, const char* ra) {
    Scripted s;
    s.status = status;
    if (ra) s.headers["Retry-After"] = ra;
    return s;
  };
  Scripted drop;
  drop.drop = true;
  struct Case {
    const char* name;
    std::vector<Scripted> answers;  // then the real answer
    bool non_idempotent;
    // Means that the request got past the scripted answers to the fake's own reply, not that the
    // call returned without an error.
    bool ok;
    size_t sends;
    // Bounds on fake time. The back-off starts at 500 ms and doubles, and jitter takes half to all
    // of it: one sleep is 250 to 500 ms, two are 750 to 1500 ms. The upper bounds in the table add
    // 20 ms of slack.
    Duration min_elapsed, max_elapsed;
    bool background_still_paused;  // the mailbox was throttled as a whole
  } cases[] = {
      {"502 without header sleeps a jittered back-off",
       {with_ra(502, nullptr)},
       false,
       true,
       2,
       milliseconds(250),
       milliseconds(520),
       false},
      {"500 with Retry-After sleeps in the request only",
       {with_ra(500, "5")},
       false,
       true,
       2,
       seconds(5),
       milliseconds(5020),
       false},
      {"503 with Retry-After pauses the mailbox",
       {with_ra(503, "5")},
       false,
       true,
       2,
       seconds(5),
       milliseconds(5020),
       true},
      {"429 with Retry-After pauses the mailbox",
       {with_ra(429, "7")},
       false,
       true,
       2,
       seconds(7),
       milliseconds(7020),
       true},
      {"429 without header pauses for the back-off",
       {with_ra(429, nullptr), with_ra(429, nullptr)},
       false,
       true,
       3,
       milliseconds(750),
       milliseconds(1520),
       true},
      {"a dropped connection is retried", {drop}, false, true, 2, milliseconds(250), milliseconds(520), false},
      {"non-idempotent 503 is not resent",
       {with_ra(503, "5")},
       true,
       false,
       1,
       Duration::zero(),
       Duration::zero(),
       false},
      {"non-idempotent dropped connection is not resent",
       {drop},
       true,
       false,
       1,
       Duration::zero(),
       Duration::zero(),
       false},
      {"404 is final", {with_ra(404, nullptr)}, false, false, 1, Duration::zero(), Duration::zero(), false},
      {"409 is final", {with_ra(409, nullptr)}, false, false, 1, Duration::zero(), Duration::zero(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->ResetRecords();
    // A new governor for each case, or a pause left by one case would lengthen the next and spoil
    // its check for background work.
    auto gov = Governor::New("t", GovernorConfig{}, clock);
    auto p = Make(std::make_shared<ScriptedTokens>(), gov);
    // The scripted answers are used up in order, one per send, and the fake's own answer follows.
    for (const auto& a : c.answers) fake->FailNext("POST", "/me/sendMail", a);
    std::string body = "{}";
    Duration elapsed;
    Error err = Pump(
        [&] {
          RequestOpts o;
          o.NonIdempotent = c.non_idempotent;
          return p->SendJSONOpts(Ctx(), "POST", "/me/sendMail", nullptr, &body, o);
        },
        &elapsed);
    // The fake has no sendMail: a request that got through answers 400.
    if (c.ok) {
      const GraphError* ge = FindGraphError(err);
      ASSERT_NE(ge, nullptr) << err.Message();
      EXPECT_EQ(ge->Status, 400) << err.Message();
    } else {
      EXPECT_TRUE(err);
    }
    EXPECT_EQ(fake->Count("POST", "/me/sendMail"), c.sends);
    EXPECT_GE(elapsed, c.min_elapsed);
    EXPECT_LE(elapsed, c.max_elapsed + kRequestSteps);
    auto [ctx, cancel] = WithCancel(Ctx());
    // With a cancelled context Acquire cannot wait, so it fails exactly when background work is
    // still held back. That reads the pause without moving the clock.
    cancel();
    auto bg = gov->Acquire(ctx, {1, 1, true});
    EXPECT_EQ(!bg, c.background_still_paused);
    // A grant is a function that gives the slot back. It has to be called here, or the check for
    // leaked slots below would count it.
    if (bg) (*bg)();
    EXPECT_EQ(gov->InUseForTest(), 0);
  }
}

TEST_F(ProviderTest, SixThrottledAnswersReturnTheSixthWithItsRetryAfter) {
  auto gov = Governor::New("t", GovernorConfig{}, clock);
  auto p = Make(std::make_shared<ScriptedTokens>(), gov);
  // One more than the six sends allowed, so a seventh send would also meet a 429 and show up in
  // the count.
  for (int i = 0; i < 7; ++i) {
    Scripted s;
    s.status = 429;
    s.headers["Retry-After"] = "2";
    fake->FailNext("GET", "/me", s);
  }
  Error err = Pump([&] { return p->GetJSON(Ctx(), "/me", nullptr); });
  const GraphError* ge = FindGraphError(err);
  ASSERT_NE(ge, nullptr) << err.Message();
  EXPECT_EQ(ge->Status, 429);
  EXPECT_EQ(ge->Wait, seconds(2));
  EXPECT_EQ(RetryAfterOf(err), seconds(2));
  EXPECT_EQ(err.Message(), "graph: HTTP 429 ApplicationThrottled (rate limit): scripted failure");
  EXPECT_EQ(fake->Count("GET", "/me"), 6u);
  EXPECT_GT(gov->PausedFor(), Duration::zero());  // still holds the mailbox back
}

TEST_F(ProviderTest, RefusedConnectionsAreRetriedEvenWhenNotIdempotent) {
  // A port that was just free: nothing listens there.
  std::string dead;
  {
    // The server lives just for this block. Its address is kept and the server is destroyed at the
    // brace, so later connections are refused.
    auto s = testing::FakeGraphServer::Start();
    ASSERT_OK(s);
    dead = (*s)->BaseURL();
  }
  auto p = Make(std::make_shared<ScriptedTokens>(), nullptr, dead);
  std::string body = "{}";
  Duration elapsed;
  Error err = Pump(
      [&] {
        RequestOpts o;
        // A refused connection means no byte of the request was sent, so a resend cannot carry out
        // the operation twice. A dropped connection gives no such assurance, hence the different
        // outcome in the retry table.
        o.NonIdempotent = true;
        return p->SendJSONOpts(Ctx(), "POST", "/me/messages", nullptr, &body, o);
      },
      &elapsed);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsPreWriteNetErr(err)) << err.Message();
  // Five back-off sleeps: at least 0.25 + 0.5 + 1 + 2 + 4 s.
  EXPECT_GE(elapsed, milliseconds(7750));
  // Without any cut by jitter the five sleeps are 0.5 + 1 + 2 + 4 + 8 = 15.5 s, plus 100 ms of
  // slack.
  EXPECT_LE(elapsed, milliseconds(15600));
}

TEST_F(ProviderTest, CancelledContextEndsTheWaitWithItsError) {
  auto gov = Governor::New("t", GovernorConfig{}, clock);
  auto p = Make(std::make_shared<ScriptedTokens>(), gov);
  // The mailbox is paused first, so the request has to wait in the governor before it can send
  // anything.
  gov->Throttled(seconds(60), "429 test");
  auto [ctx, cancel] = WithCancel(Ctx());
  // The context is copied under a new name because C++17 does not let a lambda capture a
  // structured binding.
  auto fut = std::async(std::launch::async, [&, c = ctx] { return p->GetJSON(c, "/me", nullptr); });
  // Cancelling before the call is parked on the fake clock would test a context that was already
  // cancelled. Nobody advances the clock, so the cancel is what ends the wait.
  clock.BlockUntilPending(1);
  cancel();
  Error err = fut.get();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  EXPECT_EQ(fake->Requests().size(), 0u);
}

// ---- Where the token goes ------------------------------------------------------

TEST_F(ProviderTest, TheTokenGoesOnlyToTheServiceRootAndLinksStayOutOfErrors) {
  // A second fake listens on its own port, which makes it a different origin from the service
  // root.
  auto other = testing::FakeGraphServer::Start();
  ASSERT_OK(other);
  auto p = Make(std::make_shared<ScriptedTokens>());

  // A paging link on the service root keeps the token.
  ASSERT_OK(p->GetJSON(Ctx(), fake->BaseURL() + "/me?$skiptoken=abc", nullptr));
  EXPECT_EQ(fake->Requests().back().authorization, "Bearer graph-token");

  // A link to another origin gets none, and its query stays out of the text.
  Error err = p->GetJSON(Ctx(), (*other)->BaseURL() + "/me?sig=secret-in-link", nullptr);
  // The other server refuses the request because it carries no token, and that refusal supplies
  // the error text to inspect.
  ASSERT_TRUE(err);
  // Exactly one request shows that the refusal brought no resend.
  ASSERT_EQ((*other)->Requests().size(), 1u);
  EXPECT_EQ((*other)->Requests()[0].authorization, "");
  EXPECT_EQ(err.Message().find("secret-in-link"), std::string::npos) << err.Message();
  // A foreign link that fails below HTTP names no part of the link either.
  std::string dead_link = (*other)->Origin();
  other->reset();
  // Refused connections are retried with back-off, so this call needs Pump to move the fake clock;
  // the one above did not.
  Error dead = Pump([&] { return p->GetJSON(Ctx(), dead_link + "/upload?tempauth=secret-two", nullptr); });
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead.Message().find("secret-two"), std::string::npos) << dead.Message();
  EXPECT_EQ(dead.Message().find("/upload"), std::string::npos) << dead.Message();
}

// ---- $batch -----------------------------------------------------------------

std::vector<BatchSub> MeSubs(int n) {
  std::vector<BatchSub> subs;
  // The ids must differ within a batch, since answers are looked up by id.
  for (int i = 0; i < n; ++i) subs.push_back({"r" + std::to_string(i), "GET", "/me", {}, ""});
  return subs;
}

TEST_F(ProviderTest, BatchChunksAreSizedToTheCallersSlots) {
  auto p = Make(std::make_shared<ScriptedTokens>());
  auto fg = p->RunBatch(Ctx(), MeSubs(9));
  ASSERT_OK(fg);
  EXPECT_EQ(fg->size(), 9u);
  auto bg = p->RunBatch(WithBackgroundPriority(Ctx()), MeSubs(9));
  ASSERT_OK(bg);
  std::vector<size_t> sizes;
  for (const auto& b : fake->Batches()) sizes.push_back(b.size());
  // Nine sub-requests split into 4, 4 and 1 for a foreground caller and into 3, 3 and 3 for a
  // background one. The first run has ended before the second starts, so the order is fixed.
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 1, 3, 3, 3}));
  for (const auto& [id, r] : *fg) {
    EXPECT_EQ(r.status, 200) << id;
    auto j = ParseJSON(r.body);
    ASSERT_OK(j);
    EXPECT_EQ((*j)["id"], "user-1");
  }
  // Every sub-request asked for immutable ids.
  auto body = ParseJSON(fake->Requests().front().body);
  ASSERT_OK(body);
  EXPECT_EQ((*body)["requests"][0]["headers"]["Prefer"], "IdType=\"ImmutableId\"");
}

TEST_F(ProviderTest, BatchResendsOnlyThrottledAndMissingSubRequests) {
  auto gov = Governor::New("t", GovernorConfig{}, clock);
  auto p = Make(std::make_shared<ScriptedTokens>(), gov);
  Scripted throttled;
  throttled.status = 429;
  throttled.headers["Retry-After"] = "3";
  fake->FailNextSub("r1", throttled);
  Scripted gone;
  gone.status = 404;
  fake->FailNextSub("r2", gone);
  // The batch answer comes back without an entry for r3, which must count as unanswered and not as
  // a failure of the whole call.
  fake->OmitNextSub("r3");
  std::vector<BatchSub> subs = MeSubs(4);
  Duration elapsed;
  auto res = Pump([&] { return p->RunBatch(Ctx(), subs); }, &elapsed);
  ASSERT_OK(res);
  auto batches = fake->Batches();
  ASSERT_EQ(batches.size(), 2u);
  std::vector<std::string> resent = batches[1];
  // Sorted because the order within the resent batch is not part of what is tested.
  std::sort(resent.begin(), resent.end());
  EXPECT_EQ(resent, (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(res->at("r1").status, 200);
  EXPECT_EQ(res->at("r2").status, 404);  // final at once, kept as it came
  EXPECT_EQ(res->at("r3").status, 200);
  EXPECT_GE(elapsed, seconds(3));  // the mailbox paused for the sub-answer's Retry-After
  EXPECT_LE(elapsed, milliseconds(3000) + kRequestSteps);
}

TEST_F(ProviderTest, ASubRequestThatNeverGetsAnAnswerIsTriedSixTimesThenLeftOut) {
  auto p = Make(std::make_shared<ScriptedTokens>());
  // One omission for each of the six tries, so no try ever brings an answer for this id.
  for (int i = 0; i < 6; ++i) fake->OmitNextSub("lost");
  std::vector<BatchSub> subs{{"kept", "GET", "/me", {}, ""}, {"lost", "GET", "/me", {}, ""}};
  auto res = Pump([&] { return p->RunBatch(Ctx(), subs); });
  ASSERT_OK(res);
  EXPECT_EQ(fake->Batches().size(), 6u);
  // The call still succeeds, so a caller must check that an id is present: at() on a missing one
  // would throw.
  EXPECT_EQ(res->count("lost"), 0u);
  EXPECT_EQ(res->at("kept").status, 200);
}

TEST_F(ProviderTest, ServerErrorSubAnswersAreRetriedAndTheLastAnswerKept) {
  auto p = Make(std::make_shared<ScriptedTokens>());
  Scripted busy;
  busy.status = 503;
  for (int i = 0; i < 6; ++i) fake->FailNextSub("x", busy);
  auto res = Pump([&] { return p->RunBatch(Ctx(), {{"x", "GET", "/me", {}, ""}}); });
  ASSERT_OK(res);
  EXPECT_EQ(fake->Batches().size(), 6u);
  // Unlike a sub-request that got no answer, one that keeps failing stays in the result with its
  // last answer, and the caller has to look at the status.
  EXPECT_EQ(res->at("x").status, 503);
  // The body of a sub-answer can be read with the same helper as a plain response.
  EXPECT_EQ(GraphErrorFromBody(503, res->at("x").body).Code, "ServiceUnavailable");
}

TEST_F(ProviderTest, AFailedBatchPostFailsTheWholeCall) {
  auto p = Make(std::make_shared<ScriptedTokens>());
  Scripted bad;
  bad.status = 400;
  // This fails the outer POST itself and not a sub-request. A 400 is final, so no retry follows
  // and no Pump is needed.
  fake->FailNext("POST", "/$batch", bad);
  // Six sub-requests make two chunks, 4 and 2. One failed chunk is enough to turn the whole result
  // into an error, with no partial answers.
  auto res = p->RunBatch(Ctx(), MeSubs(6));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("graph: $batch: graph: HTTP 400", 0), 0u) << res.error().Message();
}

// ---- In flight per mailbox ---------------------------------------------------

TEST_F(ProviderTest, NeverMoreThanFourRequestsInFlightPerMailbox) {
  // Keeps each request open long enough to overlap with others; without it the lower bound below
  // might not be reached.
  fake->SetDelay(milliseconds(20));
  // Two providers of one mailbox share its governor (real clock here).
  auto gov = Governor::New("shared", GovernorConfig{});
  auto a = Make(std::make_shared<ScriptedTokens>(), gov);
  auto b = Make(std::make_shared<ScriptedTokens>(), gov);
  std::vector<std::future<Error>> work;
  for (int i = 0; i < 12; ++i) {
    Provider* p = i % 2 ? a.get() : b.get();
    // Requests 0, 3, 6 and 9 run as background work, so both priorities compete for the same slots
    // on both providers.
    bool bg = i % 3 == 0;
    // Captured by value, because both variables end with this loop pass while the thread may still
    // be running.
    work.push_back(std::async(std::launch::async, [p, bg] {
      Context ctx = bg ? WithBackgroundPriority(Context::Background()) : Context::Background();
      return p->GetJSON(ctx, "/me", nullptr);
    }));
  }
  work.push_back(std::async(std::launch::async, [&] {
    auto r = a->RunBatch(Context::Background(), MeSubs(9));
    return r ? Error() : r.error();
  }));
  // Every call has to finish before the peaks are read, and also before the providers used by the
  // threads are destroyed.
  for (auto& w : work) EXPECT_OK(w.get());
  EXPECT_LE(fake->MaxInFlight(), 4);
  // The upper bound alone would also hold if requests ran one at a time; this shows that they
  // really overlapped.
  EXPECT_GE(fake->MaxInFlight(), 2);
  // The peak is checked on both sides: as the server saw it and as the governor counted it.
  EXPECT_LE(gov->MaxInFlight(), 4);
}

}  // namespace
}  // namespace kestiva::mailprovider::graph
