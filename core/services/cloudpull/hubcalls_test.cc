// Calls the desktop makes to the hub outside the feed: the 30 s progress
// cache behind the setup screen, the history estimate and depth, and one
// message fetched by Message-ID (a receipt whose mail is not here yet).
#include <gtest/gtest.h>

#include <thread>

#include "core/base/assert_ok.h"
#include "core/db/receipts/receipts.h"
#include "core/events/emitter.h"
#include "core/services/calendar/pull.h"
#include "core/services/cloudpull/hub_harness_test.h"
#include "core/services/receipts/pull.h"
#include "server/internal/api/mail_fake_engine_test.h"

namespace kestiva::services::cloudpull {
namespace {

using testhub::Desk;
using testhub::Hub;

// The hub's progress and estimate routes over a scripted mail engine: the
// real engine lists only accounts it holds a provider session for.
class ProgressTest : public ::testing::Test {
 protected:
  // Order matters here. The hook that hands the engine to the server is in place before Restart,
  // the user id is read from the server that Restart brought up, and the desk connects to that
  // server's address last.
  void SetUp() override {
    hub_.configure = [this](server::api::Server& s) { s.Mail = &engine_; };
    hub_.Restart();
    engine_.progress_user = hub_.server().LocalUserID;
    desk_.Open(hub_.url());
    // No test but the thirty-second one ever puts this account in the hub's scripted list, so it
    // counts towards AccountsTotal while staying not ready.
    two_ = desk_.AddAccount("two@example.com");
    // The cache's age moves only when a test advances this clock, whereas the sleeps in WaitFor
    // pass in real time and do not age the cache.
    desk_.puller->clock = &clock_;
  }
  // The lock is needed because a refresh started by an earlier SyncSetupProgress may be reading
  // the script while a test replaces it.
  void Script(std::vector<server::api::AccountDownloadProgress> list) {
    std::lock_guard lk(engine_.script_mu);
    engine_.progress = std::move(list);
  }
  static server::api::AccountDownloadProgress Progress(const std::string& email, int64_t count, bool complete) {
    server::api::AccountDownloadProgress p;
    p.Email = email;
    p.ServerMessageCount = count;
    p.Complete = complete;
    p.WindowDays = 30;
    // WindowDays is 30 either way, so a complete account has reached its target (30 of 30) and an
    // incomplete one has not (30 of 90).
    p.TargetDays = complete ? 30 : 90;
    return p;
  }
  // The cache answers at once and refreshes behind the caller: waits for
  // the answer the refresh brings, within a bound.
  SyncSetupProgressInfo WaitFor(const std::function<bool(const SyncSetupProgressInfo&)>& done) {
    SyncSetupProgressInfo got;
    // At most 1000 tries of 10 ms, about ten seconds. On running out it returns the last answer
    // instead of failing, so the caller's own expectations must check it and then show what was
    // wrong.
    for (int i = 0; i < 1000; ++i) {
      got = desk_.puller->SyncSetupProgress();
      if (done(got)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  }

  // Declared before hub_ and so destroyed after it, since the server keeps a plain pointer to the
  // engine.
  server::api::FakeMailEngine engine_;
  server::api::TestHub hub_{server::api::HubOptions{.local_token = testhub::kToken}};
  Desk desk_;
  FakeClock clock_{std::chrono::system_clock::now()};
  int64_t two_ = 0;
};

TEST_F(ProgressTest, TheSetupSummaryComesFromAThirtySecondCache) {
  // The address is in capitals on purpose: the account is still matched and counted as ready
  // below.
  Script({Progress("ME@example.com", 1200, true)});
  auto inbox = desk_.db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                              {desk_.account});
  ASSERT_OK(inbox);
  // This one local row is what MessagesLocal counts, against the 1200 the hub claims for the
  // account.
  ASSERT_OK(desk_.db->Exec(
      "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
      "timestamp) VALUES ('l1', ?, ?, -1, '<l1@x>', 'Ann', 'ann@example.org', 's', '', '')",
      {desk_.account, inbox->last_insert_id}));

  // Nothing is cached yet, so the answer holds only what the desktop knows by itself, the two
  // accounts, and the call sets off the refresh that WaitFor then sees.
  SyncSetupProgressInfo first = desk_.puller->SyncSetupProgress();
  EXPECT_FALSE(first.ServerReachable) << "the first call does not wait for the hub";
  EXPECT_FALSE(first.Complete);
  EXPECT_EQ(first.AccountsTotal, 2);

  SyncSetupProgressInfo got = WaitFor([](const auto& p) { return p.ServerReachable; });
  EXPECT_TRUE(got.ServerReachable);
  EXPECT_EQ(got.AccountsTotal, 2);
  EXPECT_EQ(got.AccountsReady, 1) << "two@example.com is not in the hub's list";
  EXPECT_EQ(got.MessagesServer, 1200);
  EXPECT_EQ(got.MessagesLocal, 1);
  // Every account the hub lists is complete, yet the whole is not: one of two accounts ready keeps
  // Complete false.
  EXPECT_FALSE(got.Complete);
  auto json = SyncSetupProgressJSON(got);
  EXPECT_EQ(json["accountsReady"], 1);
  EXPECT_EQ(json["serverReachable"], true);

  // Within 30 s the hub is not asked again.
  Script({Progress("me@example.com", 1200, true), Progress("two@example.com", 40, true)});
  // The script has changed but the answer is 29 s old, under the 30 s limit, so one ready account
  // is still reported rather than two.
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(desk_.puller->SyncSetupProgress().AccountsReady, 1);
  auto p = desk_.puller->ServerDownloadProgress("me@EXAMPLE.com");
  ASSERT_TRUE(p.has_value()) << "addresses match ignoring case";
  EXPECT_EQ(p->TargetDays, 30);

  // 29 + 2 = 31 s, past the limit. The next call may still return the old answer while it
  // refreshes, hence the wait for Complete; the hub's total is then 1200 + 40 = 1240.
  clock_.Advance(std::chrono::seconds(2));
  got = WaitFor([](const auto& p) { return p.Complete; });
  EXPECT_TRUE(got.Complete);
  EXPECT_EQ(got.AccountsReady, 2);
  EXPECT_EQ(got.MessagesServer, 1240);
}

// When the hub's connections to an account's mail server fail, the setup
// summary carries the hub's error for it instead of a download in progress;
// a dead sign-in is left to its own prompt.
TEST_F(ProgressTest, WhatKeepsTheHubFromTheMailIsReportedPerAccount) {
  const std::string user = hub_.server().LocalUserID;
  engine_.AddAccount(user, testhub::kMe);
  struct Case {
    const char* name;
    server::api::AccountConnection live;
    std::optional<server::api::AccountSyncHealthRecord> health;
    // This error travels inside the progress answer, while live and health are set on the engine
    // per address, so the cases cover separate sources of a problem.
    std::string first_pass_error;
    std::string want_state, want_error;  // empty: no problem
  } cases[] = {
      {"connections refused", {"error", "dial tcp 192.0.2.1:993: connection refused"}, std::nullopt, "", "error",
       "dial tcp 192.0.2.1:993: connection refused"},
      {"an open incident",
       {"connecting", ""},
       server::api::Health("network", "i/o timeout"),
       "",
       "network",
       "i/o timeout"},
      {"the first download fails", {"connecting", ""}, std::nullopt, "imap: BAD server unavailable", "error",
       "imap: BAD server unavailable"},
      {"a dead sign-in", {"auth_error", "invalid credentials"}, std::nullopt, "", "", ""},
      {"all is well", {"push", ""}, server::api::Health("ok", ""), "", "", ""},
  };
  // The cases share one hub and one desk, so each starts from what the case before left and has to
  // replace all of it.
  for (const Case& c : cases) {
    auto progress = Progress(testhub::kMe, 1085, false);
    progress.FirstPassError = c.first_pass_error;
    {
      std::lock_guard lk(engine_.script_mu);
      engine_.progress = {progress};
      engine_.live[testhub::kMe] = c.live;
      // Without the erase, the "network" record of the open incident would still be there in the
      // next case, which has no record of its own and expects the state "error".
      engine_.health.erase(testhub::kMe);
      if (c.health) engine_.health[testhub::kMe] = *c.health;
    }
    // The cycle brings the hub's current word on the account. The 31 s then make the cached
    // progress stale, and the call after that starts the refresh; its own answer may be the old
    // one and is dropped.
    desk_.puller->pullCloudMailCycle(Context::Background());
    clock_.Advance(std::chrono::seconds(31));
    desk_.puller->SyncSetupProgress();
    // Waiting for ServerReachable alone could accept the previous case's answer, so the wait also
    // compares the problem: "i/o timeout" left from the second case does not satisfy the third.
    // The emptiness test comes first because Problems[0] must not be read on an empty list.
    SyncSetupProgressInfo got = WaitFor([&](const auto& p) {
      return p.ServerReachable && p.Problems.empty() == c.want_state.empty() &&
             (p.Problems.empty() || p.Problems[0].Error == c.want_error);
    });
    if (c.want_state.empty()) {
      EXPECT_TRUE(got.Problems.empty()) << c.name;
      continue;
    }
    // An assertion, not an expectation, because the lines below index the first problem.
    ASSERT_EQ(got.Problems.size(), 1u) << c.name;
    EXPECT_EQ(got.Problems[0].Email, testhub::kMe) << c.name;
    EXPECT_EQ(got.Problems[0].State, c.want_state) << c.name;
    EXPECT_EQ(got.Problems[0].Error, c.want_error) << c.name;
    auto json = SyncSetupProgressJSON(got);
    EXPECT_EQ(json["problems"][0]["error"], c.want_error) << c.name;
  }
}

// What the hub said before it went out of reach is where things stood
// then: neither its download nor what kept it from the mail is told as the
// present while it is away; once it is back its progress is asked for at
// once, and its trouble waits for its next word on the account.
TEST_F(ProgressTest, WhatTheHubSaidBeforeItWentOutOfReachIsNotToldAsItsStateNow) {
  engine_.AddAccount(hub_.server().LocalUserID, testhub::kMe);
  const server::api::AccountConnection refused{"error", "dial tcp 192.0.2.1:993: connection refused"};
  struct Case {
    const char* name;
    server::api::AccountConnection after;
    size_t problems_after;
  } cases[] = {
      {"the hub got its mail server back meanwhile", {"push", ""}, 0},
      {"the hub still cannot reach it", refused, 1},
  };
  // Each pass sets the refused connection again, because the first pass ends with the account in
  // "push".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(engine_.script_mu);
      engine_.progress = {Progress(testhub::kMe, 1085, false)};
      engine_.live[testhub::kMe] = refused;
    }
    desk_.puller->pullCloudMailCycle(Context::Background());
    clock_.Advance(std::chrono::seconds(31));
    desk_.puller->SyncSetupProgress();
    SyncSetupProgressInfo before = WaitFor([](const auto& p) { return p.ServerReachable && !p.Problems.empty(); });
    ASSERT_EQ(before.Problems.size(), 1u);

    // The clock does not move from here to the end of the pass, so the changes below come from
    // hubGone, hubBack and the cycle, not from the cache growing old.
    desk_.puller->hubGone();
    SyncSetupProgressInfo away = desk_.puller->SyncSetupProgress();
    EXPECT_FALSE(away.ServerReachable);
    // The streamed text is evaluated only when the expectation fails, so the first problem is not
    // read while the list is empty.
    EXPECT_TRUE(away.Problems.empty()) << away.Problems[0].Error;
    {
      std::lock_guard lk(engine_.script_mu);
      engine_.live[testhub::kMe] = c.after;
    }

    desk_.puller->hubBack();
    SyncSetupProgressInfo back = WaitFor([](const auto& p) { return p.ServerReachable; });
    EXPECT_TRUE(back.ServerReachable) << "not asked again at once";
    // This holds even where the hub still cannot reach the mail server: no cycle has run since
    // hubBack, so the old trouble is not repeated as news.
    EXPECT_TRUE(back.Problems.empty());
    desk_.puller->pullCloudMailCycle(Context::Background());
    // No wait is needed: once the cycle has returned, the very next summary shows the trouble, or
    // its absence.
    EXPECT_EQ(desk_.puller->SyncSetupProgress().Problems.size(), c.problems_after);
  }
}

TEST_F(ProgressTest, WithoutCloudAccountsOrHubNothingIsReady) {
  Script({Progress("me@example.com", 5, true)});
  ASSERT_OK(desk_.db->Exec("UPDATE accounts SET cloud_mode = 0"));
  SyncSetupProgressInfo none = desk_.puller->SyncSetupProgress();
  EXPECT_EQ(none.AccountsTotal, 0);
  // Zero of zero accounts does not count as complete, although the hub's script has a finished
  // download.
  EXPECT_FALSE(none.Complete);
  EXPECT_FALSE(none.ServerReachable);

  ASSERT_OK(desk_.db->Exec("UPDATE accounts SET cloud_mode = 1"));
  desk_.host->bearer = "";
  // A minute is past the 30 s limit, so a cached answer cannot stand in for the missing session.
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(desk_.puller->SyncSetupProgress().ServerReachable);
  EXPECT_FALSE(desk_.puller->ServerDownloadProgress("me@example.com")) << "no session: an empty list, no request";
}

TEST_F(ProgressTest, EstimatesAndTheHistoryDepthAtTheHub) {
  auto est = desk_.puller->ServerEstimateCounts(testhub::kMe, {30, 365});
  ASSERT_OK(est);
  // The expected figures are ten messages a day and, for trash and spam, one a day: 30 days give
  // 300 and 30, 365 days give 3650 and 365.
  EXPECT_EQ(est->Counts, (std::map<int64_t, int64_t>{{30, 300}, {365, 3650}}));
  EXPECT_EQ(est->TrashSpamCounts, (std::map<int64_t, int64_t>{{30, 30}, {365, 365}}));
  EXPECT_TRUE(est->GmailLabelOverlap);
  EXPECT_EQ(desk_.puller->ServerEstimateCounts("", {30}).error().Message(), "estimate-counts: account email required");

  // A negative depth reaches the hub as 0, as the first recorded call below shows.
  ASSERT_OK(desk_.puller->SetBackfillCeiling(testhub::kMe, -5));
  ASSERT_OK(desk_.puller->SetBackfillCeiling(testhub::kMe, 180));
  EXPECT_EQ(desk_.puller->SetBackfillCeiling("", 5).Message(), "set-backfill-ceiling: account email required");
  std::lock_guard lk(engine_.script_mu);
  // Two entries for three calls: the one without an address was refused before it reached the
  // engine.
  EXPECT_EQ(engine_.ceilings, (std::vector<std::string>{"set me@example.com 0", "set me@example.com 180"}));
}

// Keeps the payloads of "receipts:changed" and drops other events. Take hands them over and
// empties the list, so each check sees only what was emitted since the one before.
class Recorder final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    if (name == "receipts:changed") receipts.push_back(payload);
  }
  bool IsAppFocused() const override { return true; }
  std::vector<nlohmann::json> Take() {
    std::lock_guard lk(mu);
    return std::exchange(receipts, {});
  }
  std::mutex mu;
  std::vector<nlohmann::json> receipts;  // guarded by mu
};

// The cycle hands each feed page's receipts and calendar heads to their
// pullers (the program's own, as main wires them).
TEST_F(ProgressTest, ANewReceiptsFeedStartsTheCopyOverAndACalendarHeadPullsOnce) {
  const std::string user = hub_.server().LocalUserID;
  const int64_t hub_me = engine_.AddAccount(user, testhub::kMe);
  engine_.BulkReceipts(user, hub_me, 5);
  {
    std::lock_guard lk(engine_.script_mu);
    engine_.cal_page = hubclient::CalendarAPIPage{{}, 3, false};
  }
  auto recorder = std::make_shared<Recorder>();
  auto receipts_pull = std::make_shared<receipts::ReceiptsPull>();
  receipts_pull->DB = desk_.db;
  receipts_pull->Events = recorder;
  receipts_pull->Feed = std::make_shared<receipts::SessionReceiptsFeed>(desk_.host->Requester());
  auto calendar = std::make_shared<calendar::CalendarPuller>(
      desk_.db, std::make_shared<hubclient::HubCalendarClient>(desk_.host->Requester()), nullptr, &clock_);
  auto& p = *desk_.puller;
  // The hooks capture the shared pointers by value, so the pullers live as long as the hooks that
  // call them.
  p.NoteReceiptHead = [receipts_pull](int64_t id, int64_t head, const std::string& feed) {
    receipts_pull->NoteReceiptHead(id, head, feed);
  };
  p.PullReceipts = [receipts_pull](const Context& ctx, const db::Account& a) { receipts_pull->PullReceipts(ctx, a); };
  p.PullCalendar = [calendar](const Context& ctx, const db::Account& a, int64_t head) {
    // The head is set before the pull, which compares its cursor with it to decide whether to ask
    // the hub at all.
    calendar->SetCalendarHead(a.ID, head);
    calendar->pullCloudCalendar(ctx, a);
  };
  auto mine = [&] { return desk_.Count("SELECT COUNT(*) FROM receipts WHERE account_id = ?", {desk_.account}); };
  auto calendarAsks = [&] {
    std::lock_guard lk(engine_.script_mu);
    // rfind with position 0 is a prefix test, so only change requests for this account count,
    // whatever follows the address.
    return std::count_if(engine_.cal_calls.begin(), engine_.cal_calls.end(),
                         [](const std::string& c) { return c.rfind("changes me@example.com", 0) == 0; });
  };

  p.pullCloudMailCycle(Context::Background());
  EXPECT_EQ(mine(), 5);
  // Five rows arriving in one cycle make one event carrying the count, not five events.
  EXPECT_EQ(recorder->Take(), (std::vector<nlohmann::json>{{{"accountId", desk_.account}, {"count", 5}}}));
  const std::string first_feed = desk_.Setting(receipts::ReceiptsPull::FeedKey(desk_.account));
  EXPECT_NE(first_feed, "");
  EXPECT_EQ(calendarAsks(), 1);

  // Nothing new: no event, and the calendar cursor has reached the head.
  clock_.Advance(std::chrono::seconds(10));
  p.pullCloudMailCycle(Context::Background());
  EXPECT_TRUE(recorder->Take().empty());
  EXPECT_EQ(calendarAsks(), 1) << "a head at the cursor pulls nothing";

  // The hub's receipts were rebuilt under a new feed id with other rows.
  ASSERT_OK(engine_.DB(user).Exec("DELETE FROM receipts"));
  // The feed id lives in the hub's own settings; changing it together with the rows is what makes
  // this a rebuild and not just deleted receipts.
  ASSERT_OK(engine_.DB(user).Exec("UPDATE app_settings SET value = 'rebuilt' WHERE key = 'receipts.feed_id'"));
  engine_.BulkReceipts(user, hub_me, 2);
  p.pullCloudMailCycle(Context::Background());
  EXPECT_EQ(mine(), 2) << "the old copy went before the new feed's rows came";
  EXPECT_EQ(desk_.Setting(receipts::ReceiptsPull::FeedKey(desk_.account)), "rebuilt");
  // The count is that of the new feed's rows; the five dropped ones are not part of it.
  EXPECT_EQ(recorder->Take(), (std::vector<nlohmann::json>{{{"accountId", desk_.account}, {"count", 2}}}));
}

// One message from the hub's real store by Message-ID.
class RowFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_.Open(hub_.url());
    hub_account_ = hub_.Account();
    hub_inbox_ = hub_.Folder(hub_account_, "INBOX", "inbox");
  }
  Hub hub_;
  Desk desk_;
  int64_t hub_account_ = 0, hub_inbox_ = 0;
};

TEST_F(RowFetchTest, AReceiptsMessageIsStoredOnceOrReportedNotHereYet) {
  Hub::Msg m;
  m.message_id = "<order-1@shop>";
  m.subject = "Your order";
  m.plain = "Thanks for your order";
  hub_.Put(hub_account_, hub_inbox_, {m});

  // No cycle has run on this desk, so the message can only come from the hub by this call.
  auto got = desk_.puller->fetchMailRowByMessageID(Context::Background(), "<order-1@shop>", desk_.Acct());
  ASSERT_OK(got);
  // The result has two layers: an error means the fetch failed, an empty optional means the hub
  // has no such message, and a value is the id of the local row.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(desk_.One("SELECT subject FROM emails WHERE id = ?", {**got}), "Your order");
  auto again = desk_.puller->fetchMailRowByMessageID(Context::Background(), "<order-1@shop>", desk_.Acct());
  ASSERT_OK(again);
  EXPECT_EQ(*again, *got) << "a second open finds the same row";
  EXPECT_EQ(desk_.Count("SELECT COUNT(*) FROM emails WHERE message_id = '<order-1@shop>'"), 1);

  auto missing = desk_.puller->fetchMailRowByMessageID(Context::Background(), "<gone@shop>", desk_.Acct());
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value()) << "the hub's 404 is the caller's \"not here yet\"";

  // A second desk with nothing stored, pointed at a loopback port where no hub answers, so the
  // message cannot be found locally.
  Desk away;
  away.Open("http://127.0.0.1:1");
  auto down = away.puller->fetchMailRowByMessageID(Context::Background(), "<order-1@shop>", away.Acct());
  // An unreachable hub must be an error, unlike the missing message above, or the caller would
  // take an outage for mail that has not arrived yet.
  ASSERT_FALSE(down);
  EXPECT_TRUE(Is(down.error(), hubclient::kErrHubUnreachable));
  ASSERT_FALSE(away.host->reach_errors.empty());
  EXPECT_NE(away.host->reach_errors.back(), "") << "the user sees the hub as unreachable";
}

}  // namespace
}  // namespace kestiva::services::cloudpull
