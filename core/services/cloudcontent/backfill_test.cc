// The body warm-up of cloud-mode accounts on a fake clock: which candidates
// a pass takes and in what order, when it gives up, how it yields to the
// user's opens, and the gone bodies it leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/log_capture.h"
#include "core/base/text.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/accounts/wipes.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/feed.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/cloudcontent/cloudcontent.h"
#include "core/services/cloudcontent/fixture_test.h"
#include "core/services/cloudpull/hub_harness_test.h"
#include "core/services/ingest/bodies.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::cloudcontent {
namespace {

using namespace std::chrono_literals;
using cloudpull::testhub::kMe;
using cloudpull::testhub::RecordingHost;
using testing::FakeHub;
using CloudBody = content::HubClient::CloudBody;

CloudBody Body(const std::string& text) {
  CloudBody b;
  b.Plain = text;
  return b;
}
CloudBody Outcome(const std::string& o) {
  CloudBody b;
  b.Outcome = o;
  return b;
}

class BackfillTest : public CloudDeskTest {
 protected:
  // Cloud copies without a body, newest first: "c0", "c1", …; the first
  // `recent` of them from the last hours, the others from last week.
  std::vector<std::string> Candidates(int n, int recent = 0) {
    std::vector<std::string> ids;
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < n; ++i) {
      const auto at = i < recent ? now - 1h - std::chrono::minutes(i) : now - 24h * 7 - std::chrono::minutes(i);
      const std::string id = "c" + std::to_string(i);
      Insert({.id = id, .uid = -(i + 1), .message_id = "<" + id + "@x>", .timestamp = FormatRFC3339(at)});
      ids.push_back(id);
    }
    return ids;
  }
  db::Account Acct() {
    auto a = db::GetAccount(db(), account_);
    EXPECT_OK(a);
    return *a;
  }
  // Runs the pass on a task of its own and moves the fake clock until it
  // ends (every wait of the pass is on that clock).
  CloudContent::PassResult Pass(const CloudContent::BodyFetch& fetch, int workers = 3, int older = 3) {
    auto done = std::async(std::launch::async, [&] {
      return cc_->cloudBodyBackfillPass(Context::Background(), fetch, 300ms, workers, older, Acct());
    });
    Drive([&] { return done.wait_for(0s) == std::future_status::ready; });
    return done.get();
  }
  template <typename F>
  void Drive(F until) {
    for (int i = 0; i < 200000 && !until(); ++i) {
      clock_.Advance(50ms);
      std::this_thread::sleep_for(100us);
    }
  }
  // A fetch that answers from the script in call order ('S' a body, 'F' a
  // server error, 'B' busy with a back-off, as the hub's 503 leaves it),
  // then bodies; it records the Message-IDs asked for.
  CloudContent::BodyFetch Scripted(std::string script) {
    return [this, script](const Context&, const std::string& account, const std::string& mid) {
      size_t n;
      {
        std::lock_guard lk(mu_);
        n = asked_.size();
        asked_.push_back(mid);
      }
      const char c = n < script.size() ? script[n] : 'S';
      if (c == 'F') return Outcome("http-500");
      if (c == 'B') {
        cc_->noteCloudPrefetchBusyFor(account, 0s);
        return Outcome("busy");
      }
      return Body("body of " + mid);
    };
  }
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  int64_t Stored() { return db().QueryRow("SELECT COUNT(*) FROM email_bodies").Int64(0); }

  std::mutex mu_;  // guards asked_
  std::vector<std::string> asked_;
};

TEST_F(BackfillTest, APassTakesThreeHundredRecentFirstAndReportsTheRest) {
  Candidates(450, 100);
  auto r = Pass(Scripted(""));
  EXPECT_EQ(r.stored, 300);
  EXPECT_TRUE(r.more) << "150 candidates are left";
  std::set<std::string> asked;
  for (const auto& m : Asked()) asked.insert(m);
  EXPECT_EQ(asked.size(), 300u) << "each candidate once";
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(asked.count("<c" + std::to_string(i) + "@x>")) << i;

  auto rest = Pass(Scripted(""));
  EXPECT_EQ(rest.stored, 150);
  EXPECT_FALSE(rest.more);
  EXPECT_EQ(Stored(), 450);
}

// While older history still drains, one worker alone takes the older rows.
TEST_F(BackfillTest, WithHistoryDrainingOnlyTheFirstWorkerTakesOlderRows) {
  Candidates(60, 20);
  std::mutex mu;
  std::set<std::thread::id> older_threads;
  auto fetch = [&](const Context&, const std::string&, const std::string& mid) {
    const int i = std::stoi(mid.substr(2));
    if (i >= 20) {
      std::lock_guard lk(mu);
      older_threads.insert(std::this_thread::get_id());
    }
    return Body("b");
  };
  auto r = Pass(fetch, 3, 1);
  EXPECT_EQ(r.stored, 60);
  EXPECT_EQ(older_threads.size(), 1u);
}

// One worker, so that the shared counters see the answers in script order.
TEST_F(BackfillTest, ThreeFailuresOrFourBusyAnswersInARowEndThePass) {
  struct Case {
    const char* name;
    std::string script;
    int candidates;
    std::vector<int> asked;  // candidate numbers in request order
    int64_t stored;
  };
  const std::vector<Case> cases = {
      {"three failures", "FFF", 6, {0, 1, 2}, 0},
      {"a body resets the count", "FFSFFSFFF", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 2},
      {"four busy answers", "BBBB", 6, {0, 1, 2, 3}, 0},
      {"busy ones are asked again at the end", "BBBS", 5, {0, 1, 2, 3, 4, 0, 1, 2}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().Exec("DELETE FROM email_bodies"));
    ASSERT_OK(db().Exec("DELETE FROM emails"));
    asked_.clear();
    cc_ = std::make_unique<CloudContent>(db_, host_, puller_);
    cc_->SetClock(&clock_);
    Candidates(c.candidates);
    auto r = Pass(Scripted(c.script), 1, 1);
    std::vector<std::string> want;
    for (int i : c.asked) want.push_back("<c" + std::to_string(i) + "@x>");
    EXPECT_EQ(Asked(), want);
    EXPECT_EQ(r.stored, c.stored);
    EXPECT_FALSE(r.more);
  }
}

// Messages at the head of the list whose fetch fails every time, each in a
// way the hub answers for that message: the next sweeps leave them out for
// a while that grows with their failures and cache the others, and each
// costs a handful of the hub's answers a day, not one every sweep. Once the
// hub can give one, it is cached after all.
TEST_F(BackfillTest, MessagesThatFailEveryTimeKeepNoOtherBodyFromBeingCached) {
  Candidates(6);
  std::atomic<bool> mended{false};
  hub_->Handle("GET", "/mail/body", [&mended](const FakeHub::Request& r) {
    const std::string mid = r.query.at("messageId");
    if (mid == "<c0@x>" && !mended) return FakeHub::Response{500, "server error\n", "text/plain", {}};
    if (mid == "<c1@x>") return FakeHub::Response{500, "server error\n", "text/plain", {}};
    if (mid == "<c2@x>") return FakeHub::Response{200, R"({"bodyPlain":"","bodyHtml":""})", "application/json", {}};
    return FakeHub::Response{200, R"({"bodyPlain":"from the hub"})", "application/json", {}};
  });
  auto asked = [this](const std::string& mid) {
    size_t n = 0;
    for (const auto& r : hub_->Requests()) n += r.path == "/mail/body" && r.query.at("messageId") == mid;
    return n;
  };
  auto fetch = [this](const Context& ctx, const std::string& account, const std::string& mid) {
    return cc_->fetchCloudBodyPrefetch(ctx, account, mid);
  };
  EXPECT_EQ(Pass(fetch, 1, 1).stored, 0) << "three failures in a row end the pass";
  EXPECT_EQ(hub_->Count("/mail/body"), 3u);

  // A day of sweeps, one every two minutes.
  for (int sweep = 0; sweep < 720; ++sweep) {
    clock_.Advance(2min);
    Pass(fetch, 1, 1);
  }
  EXPECT_EQ(Stored(), 3) << "the others are cached";
  for (const char* mid : {"<c0@x>", "<c1@x>", "<c2@x>"}) {
    EXPECT_GE(asked(mid), 3u) << mid << ": asked again now and then";
    EXPECT_LE(asked(mid), 12u) << mid << ": not at every sweep";
  }
  for (const char* mid : {"<c3@x>", "<c4@x>", "<c5@x>"}) EXPECT_EQ(asked(mid), 1u) << mid;

  mended = true;
  for (int sweep = 0; sweep < 180 && !db::HasEmailBody(db(), "c0"); ++sweep) {
    clock_.Advance(2min);
    Pass(fetch, 1, 1);
  }
  EXPECT_TRUE(db::HasEmailBody(db(), "c0")) << "cached within six hours of the hub having it";
}

// Only the hub's answer about the message puts it off; the hub out of
// reach, or a sign-in it needs, says nothing of the message, which the next
// sweep asks for again.
TEST_F(BackfillTest, OnlyAnAnswerAboutTheMessagePutsItOff) {
  struct Case {
    const char* outcome;
    bool put_off;
  } cases[] = {
      {"http-500", true}, {"http-400", true}, {"empty", true},
      {"transport", false}, {"reauth_required", false}, {"http-404", false},  // a JSON 404: an unknown account
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    ASSERT_OK(db().Exec("DELETE FROM email_bodies"));
    ASSERT_OK(db().Exec("DELETE FROM emails"));
    asked_.clear();
    cc_ = NewClient(host_);
    Candidates(2);
    auto fetch = [this, &c](const Context&, const std::string&, const std::string& mid) {
      {
        std::lock_guard lk(mu_);
        asked_.push_back(mid);
      }
      return mid == "<c0@x>" ? Outcome(c.outcome) : Body("body of " + mid);
    };
    EXPECT_EQ(Pass(fetch, 1, 1).stored, 1);
    clock_.Advance(2min);
    Pass(fetch, 1, 1);
    const std::vector<std::string> asked = Asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "<c0@x>"), c.put_off ? 1 : 2);
  }
}

// What goes while its body is on its way is no error: a message that left
// meanwhile is passed over and the pass goes on; once its account is
// removed here, the pass ends, with nothing said for any of its messages.
TEST_F(BackfillTest, WhatGoesWhileItsBodyIsOnItsWayIsLeftQuietly) {
  LogCapture log;
  // Answers with a body, after `gone` has run when the third is asked for.
  auto removing = [this](std::function<void()> gone) {
    return [this, gone](const Context&, const std::string&, const std::string& mid) {
      {
        std::lock_guard lk(mu_);
        asked_.push_back(mid);
      }
      if (mid == "<c2@x>") gone();
      return Body("body of " + mid);
    };
  };
  Candidates(6);
  auto r = Pass(removing([this] { ASSERT_OK(db().Exec("DELETE FROM emails WHERE id = 'c2'")); }), 1, 1);
  EXPECT_EQ(r.stored, 5);
  EXPECT_EQ(Asked().size(), 6u);

  ASSERT_OK(db().Exec("DELETE FROM emails"));
  asked_.clear();
  Candidates(6);
  r = Pass(removing([this] { ASSERT_OK(db::DeleteAccountAndData(db(), account_)); }), 1, 1);
  EXPECT_EQ(r.stored, 2);
  EXPECT_FALSE(r.more);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"<c0@x>", "<c1@x>", "<c2@x>"})) << "the pass went on";
  EXPECT_EQ(Stored(), 0);
  EXPECT_EQ(log.Text().find("cloud body backfill"), std::string::npos) << log.Text();
}

// While the user opens a message the first worker keeps fetching and the
// others wait; a body the open stored meanwhile is not asked for again.
TEST_F(BackfillTest, AUserOpenPreemptsAllButTheFirstWorker) {
  Candidates(6);
  cc_->BeginUserCloudBodyOpen();
  std::atomic<int> in_flight{0}, most{0};
  std::atomic<bool> first{true};
  auto fetch = [&](const Context&, const std::string&, const std::string& mid) {
    int now = in_flight.fetch_add(1) + 1;
    int seen = most.load();
    while (seen < now && !most.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lk(mu_);
      asked_.push_back(mid);
    }
    // The user's open stores the last candidate's body meanwhile.
    if (first.exchange(false)) {
      EXPECT_OK(db::UpdateEmailBody(db(), "c5", "opened", ""));
    }
    in_flight.fetch_sub(1);
    return Body("b");
  };
  auto done = std::async(std::launch::async, [&] {
    return cc_->cloudBodyBackfillPass(Context::Background(), fetch, 300ms, 3, 3, Acct());
  });
  // Workers 1 and 2 hold one candidate each; worker 0 does the other three
  // (one of them already stored by the open) and ends.
  Drive([&] { return Asked().size() >= 3; });
  for (int i = 0; i < 100; ++i) clock_.Advance(200ms);  // 20 s of the user reading
  EXPECT_EQ(Asked().size(), 3u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);

  cc_->EndUserCloudBodyOpen();
  Drive([&] { return done.wait_for(0s) == std::future_status::ready; });
  EXPECT_EQ(done.get().stored, 5);
  EXPECT_EQ(Asked().size(), 5u);
  for (const auto& m : Asked()) EXPECT_NE(m, "<c5@x>");
  EXPECT_EQ(Stored(), 6);
}

TEST_F(BackfillTest, WaitingForUserOpensEndsWithTheOpenOrTheLimit) {
  cc_->BeginUserCloudBodyOpen();
  cc_->BeginPriorityWarm();
  auto waited = std::async(std::launch::async, [&] { cc_->WaitForUserCloudOpen(5s); });
  Drive([&] { return waited.wait_for(0s) == std::future_status::ready; });
  waited.get();
  EXPECT_TRUE(cc_->userCloudBodyOpenBusy());
  cc_->EndUserCloudBodyOpen();
  // Priority warm-ups and the 1.5 s after an open do not hold this wait.
  cc_->WaitForUserCloudOpen(5s);
  EXPECT_TRUE(cc_->userCloudBodyOpenBusy());
  cc_->EndPriorityWarm();
  EXPECT_TRUE(cc_->userCloudBodyOpenBusy()) << "an open ended just now";
  clock_.Advance(1500ms);
  EXPECT_FALSE(cc_->userCloudBodyOpenBusy());
}

// Through the hub's answers: a body the hub reports gone is left out of the
// passes for 6 hours; an account the hub cannot sign in for gets none.
TEST_F(BackfillTest, AGoneBodyIsSkippedForSixHoursAndAFailingAccountEntirely) {
  Candidates(3);
  hub_->Handle("GET", "/mail/body", [](const FakeHub::Request& r) {
    if (r.query.at("messageId") == "<c1@x>") return FakeHub::Response{404, "body not available\n", "text/plain", {}};
    return FakeHub::Response{200, R"({"bodyPlain":"from the hub","subject":"Hello"})", "application/json", {}};
  });
  auto fetch = [this](const Context& ctx, const std::string& account, const std::string& mid) {
    return cc_->fetchCloudBodyPrefetch(ctx, account, mid);
  };
  EXPECT_EQ(Pass(fetch).stored, 2);
  EXPECT_EQ(hub_->Count("/mail/body"), 3u);
  EXPECT_EQ(hub_->Requests().back().query.at("prefetch"), "1");

  clock_.Advance(5h);
  EXPECT_EQ(Pass(fetch).stored, 0);
  EXPECT_EQ(hub_->Count("/mail/body"), 3u) << "gone 5 h ago: not asked";
  clock_.Advance(2h);
  Pass(fetch);
  EXPECT_EQ(hub_->Count("/mail/body"), 4u) << "gone 7 h ago: asked again";

  puller_->noteCloudHealth(nlohmann::json{{"state", "auth_error"}, {"lastError", "invalid credentials"}}, Acct());
  Pass(fetch);
  EXPECT_EQ(hub_->Count("/mail/body"), 4u);
}

// The loop: a sweep at start, then on a kick (at least 2 s after the last
// sweep began) and on the 2-minute ticker; nothing while sync is off.
TEST_F(BackfillTest, TheLoopSweepsOnKicksAndOnItsTicker) {
  hub_->Handle("GET", "/mail/body", [](const FakeHub::Request&) {
    return FakeHub::Response{200, R"({"bodyPlain":"from the hub"})", "application/json", {}};
  });
  Candidates(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto loop = std::async(std::launch::async, [&, ctx = ctx] { cc_->runCloudBodyBackfillLoop(ctx); });
  Drive([&] { return Stored() == 2; });

  Insert({.id = "late", .uid = -100, .message_id = "<late@x>", .timestamp = FormatRFC3339(std::chrono::system_clock::now())});
  cc_->Kick();
  Drive([&] { return Stored() == 3; });

  host_->enabled = false;
  Insert({.id = "later", .uid = -101, .message_id = "<later@x>", .timestamp = FormatRFC3339(std::chrono::system_clock::now())});
  cc_->Kick();
  for (int i = 0; i < 100; ++i) clock_.Advance(100ms);
  EXPECT_EQ(Stored(), 3) << "sync is off";
  host_->enabled = true;
  Drive([&] { return Stored() == 4; });
  cancel();
  Drive([&] { return loop.wait_for(0s) == std::future_status::ready; });
  loop.get();
}

}  // namespace
}  // namespace kestiva::services::cloudcontent
