/*
 * Tests the start-up routines, the window sizes, the spell-checking languages and the signal
 * guard. Most tests run a table of inputs through one function. The tests that involve waiting use
 * a fake clock, moved forward only when the code under test is asleep on it, so seconds of waiting
 * cost almost no real time and the poll times are exact. The signal tests change handlers of the
 * whole process and put them back through their fixture.
 */
#include "desktop/internal/shell/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <thread>

#include "core/base/log.h"
#include "core/base/log_capture.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/shell/sigguard.h"
#include "desktop/internal/shell/spell.h"

namespace kestiva::shell {
namespace {

// The window opens at its size and never asks for more than the screen
// shows; a scaled small screen (1400x900 at scale 2 is 700x450) gets a
// window that fits, a large one the usual sizes.
TEST(WindowSizes, FollowTheScreen) {
  // Each want lists width, height, minimum width and minimum height. The minimum shrinks with the
  // screen too: at 1280x720 the height 684 is below the usual minimum of 760, so both become 684.
  struct Case {
    int screen_w, screen_h;
    WindowSizes want;
  } cases[] = {
      {0, 0, {1600, 1000, 1180, 760}},        // unknown screen: as set
      {2560, 1440, {1600, 1000, 1180, 760}},  // room to spare
      {1920, 1080, {1600, 1000, 1180, 760}},
      {1400, 900, {1400, 855, 1180, 760}},    // opens at the screen's size
      {1280, 720, {1280, 684, 1180, 684}},
      {700, 450, {700, 418, 700, 418}},       // 1400x900 at scale 2
      {640, 20, {640, 1, 640, 1}},            // absurd, still positive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.screen_w) + "x" + std::to_string(c.screen_h));
    WindowSizes got = FitWindowToScreen(WindowOptions{}, c.screen_w, c.screen_h);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.min_width, c.want.min_width);
    EXPECT_EQ(got.min_height, c.want.min_height);
  }
}


// Both ends of the range are accepted and the nearest values outside refused. "NaN" parses as a
// number and fails only the range test, while "1.5x" fails because of its leftover character.
TEST(UIZoom, RangeAndLogLine) {
  struct Case {
    const char* raw;
    std::optional<double> want;
  } cases[] = {{"0.5", 0.5}, {"4", 4.0}, {"1.25", 1.25},      {"0.49", std::nullopt}, {"4.01", std::nullopt},
               {"NaN", std::nullopt}, {"big", std::nullopt}, {"1.5x", std::nullopt}};
  for (const auto& c : cases) {
    // A new capture for each case keeps one case's log line from being counted for the next.
    LogCapture log;
    EXPECT_EQ(ParseUIZoom(c.raw), c.want) << c.raw;
    bool logged = log.Text().find(std::string("KESTIVA_UI_ZOOM=\"") + c.raw +
                                  "\" ignored — want a number like 1.25 (range 0.5–4)") != std::string::npos;
    // The line must appear exactly when the value is refused, so a logged valid zoom fails as
    // well.
    EXPECT_EQ(logged, !c.want.has_value()) << c.raw << ": " << log.Text();
  }
  LogCapture log;
  // Unset is the normal state, so an empty value must give no zoom and no log line at all.
  EXPECT_EQ(ParseUIZoom(""), std::nullopt);
  EXPECT_EQ(log.Text(), "");
}

TEST(WindowTheme, OnlyExactDarkIsDark) {
  const RGBA dark{17, 17, 27, 255}, light{235, 232, 225, 255};
  // Builds a reader that answers v and also checks that readWindowTheme asks for the right scope
  // and key.
  auto reader = [](Result<std::string> v) {
    return [v](std::string_view scope, std::string_view key) -> Result<std::string> {
      EXPECT_EQ(scope, "global");
      EXPECT_EQ(key, "window_theme");
      return v;
    };
  };
  EXPECT_EQ(WindowBackground(readWindowTheme(reader(std::string("dark")))), dark);
  EXPECT_EQ(WindowBackground(readWindowTheme(reader(std::string("Dark")))), light);
  // A failed read and a missing reader both end in the light colour, so a locked store cannot stop
  // the window from opening.
  EXPECT_EQ(WindowBackground(readWindowTheme(reader(Fail(Error::New("locked"))))), light);
  EXPECT_EQ(WindowBackground(readWindowTheme(nullptr)), light);
}

// Covers the switch beating an address, the switch being case-sensitive, the override being
// trimmed, and a blank override giving way to the default.
TEST(JoinRelayURL, Table) {
  struct Case {
    const char *no_relay, *url, *want;
  } cases[] = {
      {"true", "https://r.example", ""},  {"1", "", ""},
      {"TRUE", "", "https://default"},    {"0", " https://r.example ", "https://r.example"},
      {"", "  ", "https://default"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinRelayURLFor(c.no_relay, c.url, "https://default"), c.want) << c.no_relay;
}

TEST(VersionText, SevenLinesInOrder) {
  std::string text = VersionText();
  const char* prefixes[] = {"version: ", "channel: ", "update-base-url: https://", "pubkey: ",
                            "updater-configured: ", "install-kind: ", "g++ "};
  // pos walks from line start to line start, so each prefix must stand at the beginning of its own
  // line and in this order.
  size_t pos = 0;
  for (const char* p : prefixes) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << p;
    EXPECT_EQ(text.compare(pos, strlen(p), p), 0) << text;
    pos = end + 1;
  }
  // After seven lines pos must be at the end of the text, which rules out an eighth line and a
  // missing final newline.
  EXPECT_EQ(pos, text.size());
  EXPECT_NE(text.find(" linux/"), std::string::npos);
  char a0[] = "kestiva", a1[] = "-version", a2[] = "--versions";
  char* argv1[] = {a0, a1};
  char* argv2[] = {a0, a2};
  EXPECT_TRUE(WantsVersion(2, argv1));
  EXPECT_FALSE(WantsVersion(2, argv2));
  // argv1 does hold "-version", but an argc of 1 says there is no argument, and argc must win.
  EXPECT_FALSE(WantsVersion(1, argv1));
}

TEST(Startup, HelpIsAnsweredWithoutStartingTheWindow) {
  struct Case {
    const char* arg;
    bool help;
  } cases[] = {{"--help", true}, {"-h", true}, {"-help", true}, {"--helpful", false}, {"help", false}};
  for (const auto& c : cases) {
    // argv needs writable char pointers and the literal is const, so the argument is copied into a
    // string that lives through the call.
    std::string arg = c.arg;
    char a0[] = "kestiva";
    char* argv[] = {a0, arg.data()};
    EXPECT_EQ(WantsHelp(2, argv), c.help) << c.arg;
  }
  std::string usage = UsageText();
  for (const char* var : {"KESTIVA_DATA_DIR", "KESTIVA_DEBUG", "KESTIVA_UI_ZOOM", "--version"}) {
    EXPECT_NE(usage.find(var), std::string::npos) << var;
  }
}

// The first case is healthy without a token on its second poll and must go on to the third. The
// last repeats "starting" until the 1 s timeout, and its message must carry the last state seen.
TEST(SupervisorWait, OutcomesOnAFakeClock) {
  FakeClock clock;
  Context ctx = WithClock(Context(), clock);
  struct Case {
    std::vector<SupervisorStatus> seq;  // one per poll; the last repeats
    std::string want;                   // "url|token" or "!" + error
  } cases[] = {
      {{{"starting", "", ""}, {"healthy", "", "http://127.0.0.1:1"}, {"healthy", "t", "http://127.0.0.1:1"}},
       "http://127.0.0.1:1|t"},
      {{{"starting", "", ""}, {"unavailable", "", ""}}, "!kestiva-sync binary not available"},
      {{{"starting", "", ""}}, "!kestiva-sync did not become healthy within 1s (state=starting)"},
  };
  for (const auto& c : cases) {
    std::atomic<size_t> polls{0};
    // The index stops at the last entry, so a one-entry sequence answers the same status on every
    // poll.
    auto status = [&] { return c.seq[std::min(polls++, c.seq.size() - 1)]; };
    // launch::async is required: a deferred task would start only at get(), and the loop below
    // would wait for a ready state that does not come.
    auto fut = std::async(std::launch::async, [&] { return waitSupervisorHealthy(ctx, status, std::chrono::seconds(1)); });
    // Drive the clock until the wait ends; each poll sleeps 200 ms.
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // A pending timer means the wait is asleep. Advancing before that could use up time before
      // the deadline is set or between polls.
      if (clock.PendingTimers() > 0) clock.Advance(std::chrono::milliseconds(200));
      else std::this_thread::yield();
    }
    auto r = fut.get();
    if (c.want[0] == '!') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->first + "|" + r->second, c.want);
    }
  }
  // ctx is cancelled before the wait starts and nothing moves the clock, so the call returns only
  // if the sleep notices the cancellation.
  auto [cctx, cancel] = WithCancel(ctx);
  cancel();
  auto r = waitSupervisorHealthy(cctx, [] { return SupervisorStatus{"starting", "", ""}; }, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
}

// Repeats are found after normalising: "de-DE" and "de_DE" give one entry, in the place of the
// first. An empty LC_ALL is passed over for LC_MESSAGES, and " : " splits into blanks that leave
// nothing, hence "en_US".
TEST(SpellLanguages, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {{{"KESTIVA_SPELL_LANGS", "de-DE, en_GB,de_DE"}}, {"de_DE", "en_GB"}},
      {{{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "fr:en_US:fr"}}, {"fr_FR", "fr", "en_US"}},
      {{{"LC_ALL", "C"}}, {"en_US"}},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "pt_BR@euro"}, {"LANG", "es_ES.UTF-8"}}, {"pt_BR"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "en"}}, {"de_DE", "en"}},
      {{{"LANG", "POSIX"}, {"LANGUAGE", " : "}}, {"en_US"}},
      {{}, {"en_US"}},
  };
  for (const auto& c : cases) {
    // An unset variable reads as empty text, so SpellLanguages sees unset and empty alike.
    auto env = [&](const char* k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(SpellLanguages(env), c.want);
  }
}

// The handlers the guard looks at are process-wide, so each case installs
// its own on SIGUSR1/SIGUSR2 and restores the old ones.
class SignalGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sigaction(SIGUSR1, nullptr, &old1_);
    sigaction(SIGUSR2, nullptr, &old2_);
  }
  void TearDown() override {
    sigaction(SIGUSR1, &old1_, nullptr);
    sigaction(SIGUSR2, &old2_, nullptr);
  }
  static void Handler(int, siginfo_t*, void*) {}
  static void Install(int sig, int flags) {
    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | flags;
    sigemptyset(&sa.sa_mask);
    // A signal in the mask gives the test something to find again after the guard has reinstalled
    // the handler.
    sigaddset(&sa.sa_mask, SIGALRM);
    sigaction(sig, &sa, nullptr);
  }
  static struct sigaction Get(int sig) {
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa;
  }
  struct sigaction old1_, old2_;
};

TEST_F(SignalGuardTest, AddsOnStackOnlyWhereMissing) {
  // Without this, handlers already present for the other signals could add to the count of 1
  // expected below.
  ensure_onstack();  // settle whatever the process had
  Install(SIGUSR1, SA_RESTART);
  Install(SIGUSR2, SA_ONSTACK);
  EXPECT_EQ(ensure_onstack(), 1);
  struct sigaction sa = Get(SIGUSR1);
  EXPECT_TRUE(sa.sa_flags & SA_ONSTACK);
  EXPECT_TRUE(sa.sa_flags & SA_RESTART);
  EXPECT_TRUE(sa.sa_flags & SA_SIGINFO);
  EXPECT_EQ(sa.sa_sigaction, Handler);
  EXPECT_TRUE(sigismember(&sa.sa_mask, SIGALRM));
  // With no real handler on either signal the guard must change nothing; adding the flag to
  // SIG_DFL would show up in the last check.
  signal(SIGUSR1, SIG_DFL);
  signal(SIGUSR2, SIG_IGN);
  EXPECT_EQ(ensure_onstack(), 0);
  EXPECT_FALSE(Get(SIGUSR1).sa_flags & SA_ONSTACK);
}

TEST_F(SignalGuardTest, LateHandlerIsFixedWithinFiveSeconds) {
  ensure_onstack();
  FakeClock clock;
  // The guard is joined at the end of the inner block, so cancel() must come before that brace or
  // the join would wait for good.
  auto [ctx, cancel] = WithCancel(WithClock(Context(), clock));
  {
    std::jthread guard = StartWebKitSignalGuard(ctx);
    // Move past the fast phase: 30 s of 200 ms rounds.
    for (int i = 0; i < 151; ++i) {
      clock.BlockUntilPending(1);
      clock.Advance(std::chrono::milliseconds(200));
    }
    clock.BlockUntilPending(1);
    clock.Advance(std::chrono::seconds(10));  // now at 40 s
    clock.BlockUntilPending(1);
    // Installed while the guard sleeps, so only its next round can add the flag; the 5 s advance
    // is just enough to wake it.
    Install(SIGUSR1, 0);
    clock.Advance(std::chrono::seconds(5));
    clock.BlockUntilPending(1);  // the round after the advance has run
    EXPECT_TRUE(Get(SIGUSR1).sa_flags & SA_ONSTACK);
    cancel();
  }
}

}  // namespace
}  // namespace kestiva::shell
