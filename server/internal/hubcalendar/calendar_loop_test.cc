// The calendar loop on a fake clock with a recording host: the loop's
// timing, the kick gates and their one retry, what follows a pass, the
// credential's secret, the ingest kick and the change feed; one pass runs
// against the Google Calendar fake end to end.
#include "server/internal/hubcalendar/calendar_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/calendarapi/clients/google.h"
#include "server/internal/hubcalendar/fixture_test.h"
#include "core/db/calendar/sync_state.h"
#include "core/netguard/netguard.h"
#include "testing/fake_gcal/fake_gcal.h"

namespace kestiva::server::hubcalendar {
namespace {

using namespace fixture;
namespace ca = calendarapi;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST_F(CalendarLoopTest, TheLoopsFirstPassAndItsInterval) {
  struct Case {
    const char* what;
    std::string provider;
    bool healthy;
    Duration from, to;  // the wait's range, jitter included
  };
  const Case cases[] = {
      {"gmail without push", "gmail", false, 5min, 6min},
      {"gmail with healthy push", "gmail", true, 15min, 18min},
      {"outlook", "outlook", false, 15min, 18min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetCredential(c.provider, "refresh-1");
    // Healthy push: a fresh "ok" run with a live channel.
    host_.router = nullptr;
    if (c.healthy) {
      host_.router = std::make_shared<CalendarPushRouter>();
      host_.router->Enable("https://hub.example", "");
      CalPushDoc doc;
      doc.State = "ok";
      doc.CheckedAt = host_.clk.Now();
      doc.Channels.push_back({"google", "me@example.com", "ks-1", "", "", host_.clk.Now() + 24h, host_.clk.Now(), ""});
      saveCalPush(db(), account_, &doc);
    }
    Duration lo = Duration::max(), hi = Duration::zero();
    for (int i = 0; i < 200; ++i) {
      const Duration w = loop_->nextWait(account_);
      lo = std::min(lo, w);
      hi = std::max(hi, w);
    }
    EXPECT_GE(lo, c.from);
    EXPECT_LT(hi, c.to);
    EXPECT_GT(hi - lo, (c.to - c.from) / 2);  // the jitter spreads the accounts
  }
  for (int i = 0; i < 200; ++i) {
    const Duration w = loop_->firstWait();
    EXPECT_GE(w, 45s);
    EXPECT_LT(w, 75s);
  }

  // The loop itself: the first pass within 75 s, and the loop ends with
  // its context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { loop_->runLoop(ctx, account_); });
  host_.clk.BlockUntilPending(1);
  host_.clk.Advance(75s);
  while (Passes() < 1) std::this_thread::yield();
  cancel();
  t.join();
  EXPECT_EQ(Passes(), 1);

  // Without a calendar client there is no loop at all.
  SetCredential("gmail", "s", "password");
  loop_->runLoop(Context::Background(), account_);
}

TEST_F(CalendarLoopTest, KickGatesAndTheirOneRetry) {
  SetCredential("outlook", "refresh-1");
  loop_->kick(account_, false);
  EXPECT_EQ(Passes(), 1);

  // Unforced: dropped before four fifths of 15 minutes, run at 12.
  host_.clk.Advance(11min);
  loop_->kick(account_, false);
  EXPECT_EQ(Passes(), 1);
  EXPECT_EQ(host_.clk.PendingTimers(), 0u);  // an unforced kick never retries
  host_.clk.Advance(1min);
  loop_->kick(account_, false);
  EXPECT_EQ(Passes(), 2);

  // Forced 20 s after a pass began: one retry after 41 s, however often
  // it is asked for meanwhile.
  host_.clk.Advance(20s);
  loop_->kick(account_, true);
  loop_->kick(account_, true);
  EXPECT_EQ(Passes(), 2);
  EXPECT_EQ(host_.clk.PendingTimers(), 1u);
  host_.clk.Advance(40s);
  EXPECT_EQ(Passes(), 2);
  host_.clk.Advance(1s);
  EXPECT_EQ(Passes(), 3);

  // Forced while a pass (here a push pass) runs: after 61 s.
  host_.clk.Advance(2min);
  ASSERT_TRUE(loop_->claim(account_));
  loop_->kick(account_, true);
  host_.clk.Advance(60s);
  EXPECT_EQ(Passes(), 3);
  loop_->release(account_);
  host_.clk.Advance(1s);
  EXPECT_EQ(Passes(), 4);
}

TEST_F(CalendarLoopTest, AccountsWithoutACalendarClientRunNothing) {
  struct Case {
    const char* what;
    std::string provider, auth, transport;
  };
  const Case cases[] = {
      {"a password account", "gmail", "password", ""},
      {"outlook on imap", "outlook", "oauth2", "imap"},
      {"another provider", "fastmail", "oauth2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetCredential(c.provider, "s", c.auth, c.transport);
    loop_->kick(account_, true);
    EXPECT_EQ(Passes(), 0);
  }
  // Nor does an account that does not run on the hub.
  loop_->kick(account_ + 100, true);
  // Without lastRun moving, an OAuth account runs at once.
  SetCredential("outlook", "s", "oauth2", "graph_api");
  loop_->kick(account_, false);
  EXPECT_EQ(Passes(), 1);
}

TEST_F(CalendarLoopTest, ANewSecretForcesAPassAndANewTokenSourceARotationDoesNot) {
  loop_->kick(account_, false);
  const auto first = lastTokens_;
  host_.clk.Advance(2min);
  loop_->kick(account_, false);  // gated: gmail's unforced gap is 4 min
  EXPECT_EQ(Passes(), 1);
  SetCredential("gmail", "refresh-2");
  loop_->kick(account_, false);
  EXPECT_EQ(Passes(), 2);
  EXPECT_NE(lastTokens_, first);
  auto tok = lastTokens_->AccessToken(Context::Background());
  ASSERT_OK(tok);
  EXPECT_EQ(*tok, "refresh-2");

  // The provider rotates the token inside a refresh; the engine stores it
  // in the credential and tells the loop.
  loop_->noteRotation(account_, "refresh-2", "refresh-3");
  SetCredential("gmail", "refresh-3");
  host_.clk.Advance(2min);
  loop_->kick(account_, false);
  EXPECT_EQ(Passes(), 2);
}

TEST_F(CalendarLoopTest, AfterAPassFailuresAreReportedAndTheGrantKept) {
  host_.scopes = "https://www.googleapis.com/auth/calendar.readonly";
  struct Case {
    const char* what;
    Error err;
    const char* event;  // "" none
  };
  const Case cases[] = {
      {"a provider failure", ca::MakeHTTPError(500, "boom"), "provider_error/warn/calendar api sync failed/google"},
      {"rate limited", ca::ErrRateLimited, "provider_error/info/calendar api sync failed/google"},
      {"a missing scope parks quietly", ca::ErrScopeMissing, ""},
      {"a disabled API parks quietly", ca::ErrAPIDisabled, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.events.clear();
    provider_->fail = c.err;
    loop_->kick(account_, true);
    if (*c.event) {
      ASSERT_EQ(host_.events.size(), 1u);
      EXPECT_EQ(host_.events[0], c.event);
    } else {
      EXPECT_TRUE(host_.events.empty());
    }
    host_.clk.Advance(2min);
  }
  // Nothing changed in any of them: no snapshot, no device notice.
  EXPECT_EQ(host_.changed, 0);
  auto acc = db::GetCalendarAPIAccount(db(), account_);
  ASSERT_OK(acc);
  EXPECT_TRUE(acc->found);
  EXPECT_FALSE(acc->account.WriteGranted);
  host_.scopes = "https://www.googleapis.com/auth/calendar";
  provider_->fail = {};
  loop_->kick(account_, true);
  acc = db::GetCalendarAPIAccount(db(), account_);
  ASSERT_OK(acc);
  EXPECT_TRUE(acc->account.WriteGranted);
}

TEST_F(CalendarLoopTest, TheIngestRunsAtMostEveryTenMinutes) {
  loop_->kickIngest(account_);
  EXPECT_EQ(host_.ingests, 1);
  host_.clk.Advance(9min);
  loop_->kickIngest(account_);
  EXPECT_EQ(host_.ingests, 1);
  host_.clk.Advance(1min);
  loop_->kickIngest(account_);
  EXPECT_EQ(host_.ingests, 2);
}

TEST_F(CalendarLoopTest, TheChangeFeed) {
  std::vector<db::APICalendarRow> rows;
  for (int i = 0; i < 1003; ++i) {
    const std::string id = "e" + std::to_string(1000 + i);
    rows.push_back(db::Provider(db::Timed(id, "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", account_), "cal", id));
  }
  PutAPI(rows);
  // The 1000th to the 1003rd share one revision.
  ASSERT_OK(db().Exec("UPDATE calendar_events SET api_rev = 1000 WHERE api_rev >= 1000"));

  auto page = loop_->changes("me@example.com", 0, 1000);
  ASSERT_OK(page);
  EXPECT_TRUE(page->found);
  EXPECT_EQ(page->rows.size(), 1003u);
  EXPECT_EQ(page->next, 1000);
  EXPECT_TRUE(page->more);

  struct Case {
    const char* what;
    int64_t cursor;
    int limit;
    size_t rows;
    int64_t next;
    bool more;
  };
  const Case cases[] = {
      {"from the start, no limit", 0, 0, 500, 500, true},
      {"a limit above 1000", 0, 1001, 500, 500, true},
      {"the last page", 999, 50, 4, 1000, false},
      {"nothing new", 1000, 50, 0, 1000, false},
      {"a cursor from another database", 5000, 10, 10, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = loop_->changes("me@example.com", c.cursor, c.limit);
    ASSERT_OK(p);
    EXPECT_EQ(p->rows.size(), c.rows);
    EXPECT_EQ(p->next, c.next);
    EXPECT_EQ(p->more, c.more);
  }
  auto unknown = loop_->changes("nobody@example.com", 0, 10);
  ASSERT_OK(unknown);
  EXPECT_FALSE(unknown->found);
  EXPECT_EQ(loop_->head("me@example.com"), 1000);
  EXPECT_EQ(loop_->head("nobody@example.com"), 0);
  EXPECT_EQ(loop_->head("me@other.example"), 0);
}

TEST_F(CalendarLoopTest, APassAgainstTheGoogleFakeReachesTheFeed) {
  netguard::SetAllowPrivateForTesting(true);
  auto fake = kestiva::testing::FakeGoogleCalendar::Start();
  ASSERT_OK(fake);
  (*fake)->AddCalendar({{"id", "me@example.com"}, {"summary", "Me"}, {"primary", true}, {"accessRole", "owner"}});
  (*fake)->PutEvent("me@example.com", {{"id", "ev1"}, {"status", "confirmed"}, {"iCalUID", "ev1@google.com"},
                                       {"summary", "Lunch"}, {"start", {{"dateTime", "2025-03-03T12:00:00Z"}}},
                                       {"end", {{"dateTime", "2025-03-03T13:00:00Z"}}}});
  const std::string base = (*fake)->BaseURL();
  loop_->providerFactory = [&](std::shared_ptr<ca::TokenSource>, const CalendarCredential& c) {
    auto g = std::make_shared<ca::Google>();
    g->Tokens = std::make_shared<FixedToken>("gcal-token");
    g->BaseURL = base;
    g->AccountEmail = c.address;
    g->clock = &host_.clk;
    return g;
  };
  loop_->kick(account_, true);
  EXPECT_EQ(host_.changed, 1);
  auto page = loop_->changes("me@example.com", 0, 0);
  ASSERT_OK(page);
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].Event.Summary, "Lunch");
  EXPECT_EQ(loop_->head("me@example.com"), page->next);

  // Unchanged: a second pass writes no row and tells nobody.
  host_.clk.Advance(10min);
  loop_->kick(account_, false);
  EXPECT_EQ(host_.changed, 1);
  EXPECT_EQ(loop_->head("me@example.com"), page->next);
  netguard::SetAllowPrivateForTesting(false);
}

}  // namespace
}  // namespace kestiva::server::hubcalendar
