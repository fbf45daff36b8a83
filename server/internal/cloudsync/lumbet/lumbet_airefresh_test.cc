// The glance's AI text on the hub: the cache-only hooks answer what is
// cached and note when a refresh is worth it; the refresh runs each group's
// recap and highlights, counts a budget refusal as neither, backs off after
// a failure, and asks for one more build when it produced anything.
#include <gtest/gtest.h>

#include "core/db/testing/mail_fixture_test.h"
#include "core/keys/keys.h"
#include "server/internal/cloudsync/lumbet/lumbet_fixture_test.h"
#include "server/internal/cloudsync/lumbet/lumbet_schedule.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"

namespace kestiva::server::cloudsync {
namespace lumbet_airefresh_test {
namespace {

using namespace std::chrono_literals;
using lumbet_fixture::Eventually;
using lumbet_fixture::FakeUsers;

// The hub AI's caches and budget as the test sets them.
struct ScriptedAI {
  std::mutex mu;  // guards everything below
  bool model = true, allowed = true;
  // With these defaults a recap is current under "3|m9" and highlights under "3|m9|d1".
  std::string sig = "3|m9", directives = "d1";
  std::optional<std::pair<std::string, wire::LumbetSummary>> summary;
  std::optional<std::pair<std::string, services::triage::InboxHighlightsResult>> highlights;
  Error summaryErr, highlightsErr;
  int runs = 0;

  // The functions read the fields through `this` at each call, so a test changes the answers by
  // setting fields under the mutex, without installing the hooks again. NoModelReason stays unset,
  // which the build takes as an empty reason.
  LumbetHubAI Hooks() {
    LumbetHubAI ai;
    ai.HasModel = [this](const std::string&, int64_t) {
      std::lock_guard lock(mu);
      return model;
    };
    ai.CachedSummary = [this](const std::string&, int64_t) {
      std::lock_guard lock(mu);
      return summary;
    };
    ai.CachedHighlights = [this](const std::string&, int64_t) {
      std::lock_guard lock(mu);
      return highlights;
    };
    ai.InboxSig = [this](const std::string&, int64_t) {
      std::lock_guard lock(mu);
      return sig;
    };
    ai.DirectiveSig = [this](const std::string&, int64_t) {
      std::lock_guard lock(mu);
      return directives;
    };
    ai.ProactiveAllowed = [this](const std::string&, const std::string&) {
      std::lock_guard lock(mu);
      return allowed;
    };
    ai.RefreshSummary = [this](const Context&, const std::string&, int64_t) {
      std::lock_guard lock(mu);
      // Counts both kinds of run, and failed ones too: a refresh of one group with a model adds 2.
      ++runs;
      return summaryErr;
    };
    ai.RefreshHighlights = [this](const Context&, const std::string&, int64_t) {
      std::lock_guard lock(mu);
      ++runs;
      return highlightsErr;
    };
    return ai;
  }
};

// One loaded user, "u1", over the mail fixture's database, an in-memory store and a clock that
// moves only when a test advances it. Refreshes run as real background tasks, so tests wait for
// their state to settle.
class LumbetAIRefreshTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    users_.records = &store_;
    users_.dbs["u1"] = db_;
    // Snapshots are sealed with this key, and the cache test opens them with the same 32 bytes.
    users_.keys["u1"] = std::string(32, 'k');
    snaps_.AI = ai_.Hooks();
    // A kick builds at once; the scheduled builds are only counted.
    snaps_.lumbetAfter = [](Duration, std::function<void()> fn) { fn(); };
    snaps_.lumbetBuildFn = [this](const std::string&) {
      ++armed_;
      // False is what a build answers when it wants no refresh, so a counted build does not start
      // one behind the test's back.
      return false;
    };
    snaps_.EnableLumbetSnapshots([this](const std::string& line) {
      // The line is logged from the background task while the test reads the list.
      std::lock_guard lock(log_mu_);
      log_.push_back(line);
    });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // Starts a refresh and waits for it to end.
  void Refresh() {
    snaps_.startLumbetAIRefresh("u1");
    // The log line is written before aiRunning is cleared, so it is there once this returns. The
    // kick comes after the clearing and may still be on its way.
    ASSERT_TRUE(Eventually([&] { return !snaps_.state("u1").aiRunning; }));
  }

  FakeClock clock_{*ParseRFC3339("2026-12-19T12:00:00Z")};
  testing::MemoryLumbetStore store_{&clock_};
  FakeUsers users_;
  Lumbet lumbet_{&store_, &users_, &clock_};
  LumbetSnapshots snaps_{lumbet_};
  ScriptedAI ai_;
  std::atomic<int> armed_{0};
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Calls the real build directly and reads back what it stored, so the flag and the visible text
// are checked separately: a stale recap must both ask for a refresh and still be shown.
TEST_F(LumbetAIRefreshTest, ABuildAnswersFromTheCacheAndAsksForARefreshWhenItIsStale) {
  struct Case {
    const char* name;
    std::optional<std::string> summary_sig, highlights_sig;  // nullopt: nothing cached
    bool model, allowed;
    bool wanted;
    bool text;  // the glance shows the cached recap
  } cases[] = {
      {"nothing cached", std::nullopt, std::nullopt, true, true, true, false},
      {"both current", "3|m9", "3|m9|d1", true, true, false, true},
      {"stale recap, shown until refreshed", "2|m8", "3|m9|d1", true, true, true, true},
      {"new directives", "3|m9", "3|m9|d0", true, true, true, true},
      {"budget used", std::nullopt, std::nullopt, true, false, false, false},
      {"no model", std::nullopt, std::nullopt, false, true, false, false},
  };
  for (const auto& c : cases) {
    {
      // Both caches are emptied for each case, so a case with no signature really starts with
      // nothing cached.
      std::lock_guard lock(ai_.mu);
      ai_.model = c.model;
      ai_.allowed = c.allowed;
      ai_.summary.reset();
      ai_.highlights.reset();
      if (c.summary_sig) ai_.summary = {{*c.summary_sig, wire::LumbetSummary{"Two bills due.", 3, 3, "today"}}};
      if (c.highlights_sig) ai_.highlights = {{*c.highlights_sig, services::triage::InboxHighlightsResult{}}};
    }
    // The result is the flag the hooks raised. "new directives" wants a refresh because "3|m9|d0"
    // differs from "3|m9|d1" though the recap is current. "budget used" has nothing fresh, but the
    // refusal keeps the flag down. "no model" has an empty cache and budget left, so it holds only
    // if the build does not ask for the texts of a group without a model.
    EXPECT_EQ(snaps_.buildLumbetSnapshot("u1", true), c.wanted) << c.name;
    auto got = store_.GetLumbetSnapshot("u1");
    ASSERT_TRUE(got && *got) << c.name;
    auto plain = keys::DecryptWithKey(std::string(32, 'k'), (*got)->Ciphertext);
    ASSERT_OK(plain);
    auto snap = OrderedJson::parse(*plain);
    const auto& g = snap["groups"][0];
    EXPECT_EQ(g["aiEnabled"].get<bool>(), c.model) << c.name;
    // The null test must come first, since a group without a recap has no object to look
    // "markdown" up in.
    EXPECT_EQ(!g["summary"].is_null() && g["summary"]["markdown"] == "Two bills due.", c.text) << c.name;
    // With a model the needsYou list must be empty; without one the check passes whatever the list
    // holds.
    EXPECT_EQ(g["needsYou"].empty() || !c.model, true) << c.name;  // a group has one list or the other
  }
}

// Drives one refresh per case and checks its three effects: a further build, a log line and a
// quiet period. A further build needs at least one success, a log line at least one real error,
// and a quiet period an error with no success. So the case with a failed recap and refreshed
// highlights kicks and logs but does not back off.
TEST_F(LumbetAIRefreshTest, TheRefreshCountsWhatItProduced) {
  struct Case {
    const char* name;
    bool model;
    Error summary, highlights;
    bool kicked, logged, backoff;
  } cases[] = {
      {"no model: nothing", false, Error(), Error(), false, false, false},
      {"both refreshed", true, Error(), Error(), true, false, false},
      {"budget used: neither", true, Error::New(kProactiveBudgetUsed), Error::New(kProactiveBudgetUsed), false, false,
       false},
      {"recap failed, highlights refreshed", true, Error::New("model down"), Error(), true, true, false},
      {"both failed", true, Error::New("model down"), Error::New("model down"), false, true, true},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(ai_.mu);
      ai_.model = c.model;
      ai_.summaryErr = c.summary;
      ai_.highlightsErr = c.highlights;
    }
    clock_.Advance(kLumbetAIBackoff + 1s);  // past any quiet period of the case before
    // The counters run on across the cases, so each case compares with its own starting values.
    const int armed = armed_.load();
    const size_t logged = Log().size();
    const TimePoint started = clock_.Now();
    Refresh();
    if (c.kicked) {
      // Waits, because the kick follows the clearing of aiRunning that Refresh waited for.
      EXPECT_TRUE(Eventually([&] { return armed_.load() == armed + 1; })) << c.name;
    } else {
      EXPECT_EQ(armed_.load(), armed) << c.name;
    }
    EXPECT_EQ(Log().size() - logged, c.logged ? 1u : 0u) << c.name;
    if (c.logged) {
      EXPECT_EQ(Log().back(), "lumbet: background AI refresh for u1 had an error") << c.name;
    }
    // The clock stands still during the refresh, so a failure in this case is stamped exactly
    // `started`. An older or unset stamp lies before it.
    EXPECT_EQ(snaps_.state("u1").aiFailed >= started, c.backoff) << c.name;
    // Lets the kicked build finish, so it cannot be counted in the next case.
    ASSERT_TRUE(Eventually([&] { return !snaps_.state("u1").running && !snaps_.state("u1").scheduled; }));
  }
}

// Checks the two reasons for ignoring a start: a recent failure, and a refresh still in progress.
TEST_F(LumbetAIRefreshTest, AFailedRefreshKeepsQuietForTwoMinutes) {
  {
    std::lock_guard lock(ai_.mu);
    ai_.summaryErr = Error::New("model down");
    ai_.highlightsErr = Error::New("model down");
  }
  Refresh();
  // The failure is stamped at this clock time. At 119 s the next start is refused and the count
  // stays; 2 s later, at 121 s, the quiet period is over and the models run again.
  const int runs = ai_.runs;
  clock_.Advance(119s);
  Refresh();
  EXPECT_EQ(ai_.runs, runs);
  clock_.Advance(2s);
  Refresh();
  EXPECT_GT(ai_.runs, runs);

  // A refresh already running: the second start is ignored.
  clock_.Advance(kLumbetAIBackoff + 1s);
  // The last refresh failed as well and began a new quiet period, hence the advance above. The
  // gate then holds the next refresh inside its recap run, so that a second start surely meets it
  // running.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false, release = false;
  LumbetHubAI blocking = ai_.Hooks();
  // Replaces only the recap run and does not add to `runs`; the highlights run still counts.
  blocking.RefreshSummary = [&](const Context&, const std::string&, int64_t) {
    std::unique_lock lock(gate_mu);
    entered = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return release; });
    return Error();
  };
  snaps_.SetAI(blocking);
  snaps_.startLumbetAIRefresh("u1");
  {
    std::unique_lock lock(gate_mu);
    // The time limit turns a refresh that never starts into a failed test instead of a hang.
    ASSERT_TRUE(gate_cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  // Read while the refresh is parked at the gate, before its highlights run can add to the count.
  const int before = ai_.runs;
  snaps_.startLumbetAIRefresh("u1");  // ignored: it would block on the gate forever otherwise
  EXPECT_TRUE(snaps_.state("u1").aiRunning);
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  // The blocking hook refers to locals of this test, so the refresh has to end before they go out
  // of scope.
  ASSERT_TRUE(Eventually([&] { return !snaps_.state("u1").aiRunning; }));
  EXPECT_EQ(ai_.runs, before + 1);  // the one highlights run of the first refresh
}

}  // namespace
}  // namespace lumbet_airefresh_test
}  // namespace kestiva::server::cloudsync
