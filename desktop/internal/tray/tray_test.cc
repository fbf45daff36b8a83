/*
 * Tests the tray against fakes of the panel icon, the window system and the app's settings. A
 * fixture supplies the config callbacks, Tray::Setup builds the tray from it, and a test then
 * closes the window, clicks a menu line or button, or reports an event. What the tray does in
 * response lands in the recorded calls, dialogs, setting writes and emitted events. Part of that
 * work happens on other threads, so the fakes lock around their records, and the tests poll with a
 * time limit or destroy the tray before they check.
 */
#include "desktop/internal/tray/tray.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace kestiva::tray {
namespace {

using namespace std::chrono_literals;

// The panel icon as the tray last set it.
struct FakeNative : NativeTray {
  // Guards tooltip, menu, click and menus, which the tray may set from its own thread while a test
  // reads them.
  std::mutex mu;
  std::string tooltip;
  std::vector<MenuLine> menu;
  std::function<void(const std::string&)> click;
  int menus = 0;
  std::atomic<int>* pushes = nullptr;  // outlives the native: counts every set
  void SetIcon(const IconImage&) override {}
  void SetTooltip(const std::string& t) override {
    // Counted before the lock is taken; the counter is atomic and belongs to the windowing fake,
    // so it can still be read after this icon has been destroyed.
    if (pushes) ++*pushes;
    std::lock_guard lk(mu);
    tooltip = t;
  }
  void SetMenu(const std::vector<MenuLine>& lines, std::function<void(const std::string&)> on) override {
    if (pushes) ++*pushes;
    std::lock_guard lk(mu);
    menu = lines;
    click = std::move(on);
    ++menus;
  }
  std::string Tooltip() {
    std::lock_guard lk(mu);
    return tooltip;
  }
};

// Runs "main-thread" calls inline and records what the tray did.
struct FakeWindowing : Windowing {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<Dialog> dialogs;
  FakeNative* native = nullptr;
  // Models a main loop that turns the job down: InvokeBounded returns false and the job is lost,
  // whereas with hold it returns false but the job may still run later.
  std::atomic<bool> refuse{false};
  // Like a main loop that is busy past the bound: the caller is let go at
  // once and the job stays queued, to be run by the test.
  std::atomic<bool> hold{false};
  std::vector<std::function<void()>> held;
  std::atomic<int> native_pushes{0};
  // Has three outcomes. With refuse set the job is discarded, with hold set it is kept in held,
  // and in both cases the caller sees false. Otherwise the job runs on the calling thread before
  // true is returned. refuse is tested first, so it wins if both flags are set.
  bool InvokeBounded(const std::string& name, std::function<void()> fn) override {
    if (refuse) return false;
    if (hold) {
      std::lock_guard lk(mu);
      held.push_back(std::move(fn));
      return false;
    }
    // Record has released mu by the time fn runs. This matters because fn usually calls back into
    // methods such as ShowWindow or HideWindow, which lock the same non-recursive mutex.
    Record(name);
    fn();
    return true;
  }
  void ShowWindow() override { Record("show"); }
  void FocusWindow() override { Record("focus"); }
  void HideWindow() override { Record("hide"); }
  void HidePopover() override { Record("popover.hide"); }
  void SetPopoverSize(int w, int h) override { Record("size " + std::to_string(w) + "x" + std::to_string(h)); }
  void ShowDialog(const Dialog& d) override {
    std::lock_guard lk(mu);
    dialogs.push_back(d);
  }
  void Quit() override { Record("quit"); }
  std::unique_ptr<NativeTray> CreateNativeTray() override {
    auto n = std::make_unique<FakeNative>();
    n->pushes = &native_pushes;
    // Ownership goes to the caller, so this raw pointer is valid just as long as the tray keeps
    // its icon. After the tray is reset, tests read native_pushes instead.
    native = n.get();
    return n;
  }
  void Record(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  bool Called(const std::string& s) {
    std::lock_guard lk(mu);
    return std::find(calls.begin(), calls.end(), s) != calls.end();
  }
  size_t Held() {
    std::lock_guard lk(mu);
    return held.size();
  }
  // Forgets calls and dialogs, so that a test sees what happens from here on. Held jobs and the
  // push counter stay as they are.
  void Clear() {
    std::lock_guard lk(mu);
    calls.clear();
    dialogs.clear();
  }
};

// Backs the tray's config with plain maps and lists. The callbacks capture this, so a Fixture must
// stay in place and outlive the tray; tests declare it before the tray, which makes it the later
// of the two to be destroyed.
struct Fixture {
  FakeWindowing win;
  std::mutex mu;
  std::map<std::string, std::string> settings;
  std::vector<std::pair<std::string, std::string>> writes;
  TrayStatusInputs inputs;
  std::vector<std::pair<std::string, std::string>> emitted;

  TrayConfig Config(bool host = true) {
    TrayConfig c;
    c.App = &win;
    c.Window = true;
    c.HostAvailable = [host] { return host; };
    // Returns a copy of inputs taken under mu, so a test can change inputs while the tray is
    // running as long as it holds mu too.
    c.Gather = [this] {
      std::lock_guard lk(mu);
      return inputs;
    };
    c.GetSetting = [this](const std::string& k) -> Result<std::string> {
      std::lock_guard lk(mu);
      auto it = settings.find(k);
      // An absent key reads as an empty string and not as an error, which is how the tests express
      // a setting the user has not chosen yet.
      return it == settings.end() ? std::string() : it->second;
    };
    c.SetSetting = [this](const std::string& k, const std::string& v) -> Error {
      std::lock_guard lk(mu);
      settings[k] = v;
      // settings keeps the latest value per key, while writes keeps each write in order, so a test
      // can also check the order and spot a repeated write.
      writes.emplace_back(k, v);
      return {};
    };
    c.Emit = [this](const std::string& n, const OrderedJson& p) {
      std::lock_guard lk(mu);
      emitted.emplace_back(n, p.dump());
    };
    // Short intervals keep the polling tests quick. Tests that must rule out the periodic refresh
    // raise FirstInterval to an hour.
    c.FirstInterval = 50ms;
    c.MinSpacing = 20ms;
    return c;
  }
};

TEST(TrayClose, WhatClosingTheWindowDoes) {
  struct Case {
    const char* name;
    bool host;
    const char* keep;       // "" = unset
    const char* explainer;  // "" = unset
    int mode;
    bool want_explainer, want_hide, want_quit;
  };
  // An unset keep value means keep running in mode 0 but quit in mode 2. The explainer appears if
  // the window would stay in the background and no explanation has been recorded. Without a tray
  // host the close quits even with keep set to "1". Both "1" and "true" count as on.
  const Case cases[] = {
      {"first close, tray host", true, "", "", 0, true, false, false},
      {"keep off", true, "0", "1", 0, false, false, true},
      {"no tray host", false, "1", "1", 0, false, false, true},
      {"unset in mode 2", true, "", "", 2, false, false, true},
      {"unset, explained", true, "", "1", 0, false, true, false},
      {"keep true", true, "true", "true", 0, false, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Tests the first character, so "" leaves the key out of the map altogether.
    if (*c.keep) f.settings["background.keep_running"] = c.keep;
    if (*c.explainer) f.settings["background.explainer_shown"] = c.explainer;
    TrayConfig cfg = f.Config(c.host);
    int mode = c.mode;
    cfg.Mode = [mode] { return mode; };
    auto t = Tray::Setup(std::move(cfg));
    // Setup may already have recorded calls; dropping them ties the checks below to the close
    // itself.
    f.win.Clear();
    EXPECT_TRUE(t->OnWindowClosing()) << c.name << ": the close must be cancelled";
    EXPECT_EQ(f.win.dialogs.size(), c.want_explainer ? 1u : 0u) << c.name;
    EXPECT_EQ(f.win.Called("hide"), c.want_hide) << c.name;
    EXPECT_EQ(f.win.Called("quit"), c.want_quit) << c.name;
    if (c.want_quit) {
      // The first close is cancelled even when it leads to quitting, because the tray asks the app
      // to quit by itself. The close that follows from that must then be let through, or the app
      // could not end.
      EXPECT_FALSE(t->OnWindowClosing()) << c.name << ": once quitting, the window closes";
    }
  }
}

TEST(TrayClose, ExplainerButtonsStoreTheChoice) {
  for (bool keep : {true, false}) {
    Fixture f;
    auto t = Tray::Setup(f.Config());
    // No setting is stored in a new fixture, so this is a first close and brings up the explainer.
    ASSERT_TRUE(t->OnWindowClosing());
    ASSERT_EQ(f.win.dialogs.size(), 1u);
    // Copied out of the fake, so the buttons can be clicked without holding on to an element of
    // its list.
    Dialog d = f.win.dialogs[0];
    EXPECT_EQ(d.title, "Kestiva keeps working in the background");
    // A Linux desktop has a tray (or panel) icon, no menu bar with icons.
    EXPECT_EQ(d.message,
              "Closing the window keeps Kestiva working in the background — while your computer is awake — so it can "
              "sync and act on your mail. Quit fully from the tray icon's menu. You can change this later in that "
              "menu or in Settings.");
    ASSERT_EQ(d.buttons.size(), 2u);
    EXPECT_EQ(d.buttons[0].label, "Keep running");
    EXPECT_TRUE(d.buttons[0].is_default);
    EXPECT_EQ(d.buttons[1].label, "Quit now");
    EXPECT_TRUE(d.buttons[1].is_cancel);
    d.buttons[keep ? 0 : 1].on_click();
    t.reset();  // joins the button's task
    using W = std::vector<std::pair<std::string, std::string>>;
    // Both buttons write the same two keys in the same order; the first value differs, "1" for
    // keep and "0" for quit. The list can be read without f.mu because the reset has joined the
    // task that wrote it.
    EXPECT_EQ(f.writes, (W{{"background.keep_running", keep ? "1" : "0"}, {"background.explainer_shown", "1"}}));
    EXPECT_EQ(f.win.Called("hide"), keep);
    EXPECT_EQ(f.win.Called("quit"), !keep);
  }
}

TEST(TrayMenu, LinesForAccountsModesAndHost) {
  TrayStatusInputs in;
  // Eleven accounts go past the limit of eight listed lines, so the rest become one line: 11 - 8 =
  // 3, shown as "+3 more".
  for (int i = 1; i <= 11; ++i) in.Accounts.push_back({i, "u" + std::to_string(i) + "@x", "poll"});
  in.Version = "1.0";
  // The two counters serve different lines. The failure texts show OutboxFailed, here 2, while the
  // retry line depends on OutboxFailedChanges being above zero.
  in.OutboxFailed = 2;
  in.OutboxFailedChanges = 1;
  in.KeepRunning = true;
  TrayStatus st = SummarizeTrayStatus(in);
  auto lines = MenuModel(1, true, st);
  std::vector<std::string> labels;
  // Separators are known by their action "-" and stand as "--" in the list, so one comparison
  // covers texts, order and grouping.
  for (const auto& l : lines) labels.push_back(l.action == "-" ? "--" : l.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"⚠ 2 changes failed",
                                              "Open Kestiva",
                                              "--",
                                              "Accounts",
                                              "    u1@x — connected",
                                              "    u2@x — connected",
                                              "    u3@x — connected",
                                              "    u4@x — connected",
                                              "    u5@x — connected",
                                              "    u6@x — connected",
                                              "    u7@x — connected",
                                              "    u8@x — connected",
                                              "    +3 more",
                                              "--",
                                              "Outbox: 2 changes failed",
                                              "Retry Failed Changes",
                                              "--",
                                              "Check for Updates…",
                                              "Settings…",
                                              "Send Feedback…",
                                              "--",
                                              "Keep Running When Window Closes",
                                              "Stop Background Agent",
                                              "Quit Kestiva (agent keeps running)",
                                              "--",
                                              "Kestiva 1.0"}));
  // Indexes count separators too: 3 is the "Accounts" heading, 17 is "Check for Updates…" and 21
  // is the keep-running checkbox. A line added to the model shifts them.
  EXPECT_FALSE(lines[3].enabled);   // information lines are shown disabled
  EXPECT_FALSE(lines[17].enabled);  // updates off in this build
  EXPECT_TRUE(lines[21].checkbox && lines[21].checked);

  // Failed sends only: each has its own retry in the Outbox, which warns
  // first when the mail may have gone; the tray offers no retry that would
  // do nothing.
  in.OutboxFailedChanges = 0;
  labels.clear();
  // The summary has to be computed again, since st still holds the values from before the change.
  for (const auto& l : MenuModel(1, true, SummarizeTrayStatus(in))) labels.push_back(l.label);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Retry Failed Changes"), 0);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Outbox: 2 changes failed"), 1);

  // Empty inputs with 0 as the first argument and no tray host: the status line says there are no
  // accounts, and the last line is a plain quit that mentions no agent.
  auto plain = MenuModel(0, false, SummarizeTrayStatus({}));
  EXPECT_EQ(plain.front().label, "✓ No accounts yet");
  EXPECT_EQ(plain.back().label, "Quit Kestiva");
  for (const auto& l : plain) EXPECT_NE(l.action, "keep") << "no keep-running line without a tray host";
  // The key stands for a menu's content, so two different menus must not share one.
  EXPECT_NE(MenuModelKey(lines), MenuModelKey(plain));
}

TEST(TrayMenu, KeepActionTogglesAndRecomputes) {
  Fixture f;
  f.settings["background.keep_running"] = "1";
  auto t = Tray::Setup(f.Config());
  ASSERT_NE(f.win.native, nullptr);
  FakeNative* native = f.win.native;
  std::function<void(const std::string&)> click;
  {
    std::lock_guard lk(native->mu);
    // The handler is copied under the lock and called after it is released. A click can lead to a
    // new SetMenu, which locks the same mutex and replaces this very function.
    click = native->click;
  }
  click("keep");
  // The write is done by the time click returns, so no waiting is needed here; the menu follows
  // later. Toggling also marks the explainer as shown, as the user has now made the choice.
  EXPECT_EQ(f.settings["background.keep_running"], "0");
  EXPECT_EQ(f.settings["background.explainer_shown"], "1");
  // The checkbox clears at the next recompute.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(native->mu);
      auto it = std::find_if(native->menu.begin(), native->menu.end(), [](auto& l) { return l.action == "keep"; });
      if (it != native->menu.end() && !it->checked) break;
    }
    // The lock is released before sleeping, so the tray can push its new menu. The loop gives up
    // after 100 rounds of 10 ms, about one second.
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(native->mu);
  // Searched again because the loop may have ended by running out of rounds, and because its
  // iterators were valid just while that lock was held.
  auto it = std::find_if(native->menu.begin(), native->menu.end(), [](auto& l) { return l.action == "keep"; });
  ASSERT_NE(it, native->menu.end());
  EXPECT_FALSE(it->checked);
}

TEST(TrayRefresh, EventsTriggerARecomputeAndRefusedPushesAreRetried) {
  Fixture f;
  TrayConfig cfg = f.Config();
  cfg.FirstInterval = 1h;  // only events refresh
  auto t = Tray::Setup(std::move(cfg));
  FakeNative* native = f.win.native;
  EXPECT_EQ(native->Tooltip(), "Kestiva — running in the background");

  {
    std::lock_guard lk(f.mu);
    f.inputs.Accounts = {{1, "a@x", "auth_error"}};
  }
  // Set before the event, so the recompute it causes is sure to meet the refusal.
  f.win.refuse = true;
  t->ObserveEmit("email:sent");
  // The status is taken before the push is tried: the refusal's forgetting
  // comes after it.
  for (int i = 0; i < 2000 && (t->Status().Headline != "Sign-in needed for a@x" || t->MenuKey() != ""); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(t->Status().Headline, "Sign-in needed for a@x");
  EXPECT_EQ(t->MenuKey(), "") << "a refused push forgets what the panel has";
  // The refused job was not run, so the panel still shows the old text although the status has
  // moved on.
  EXPECT_EQ(native->Tooltip(), "Kestiva — running in the background");

  f.win.refuse = false;
  t->ObserveEmit("not:in-the-set");
  // Sixty milliseconds is three times MinSpacing, and pushes are accepted again, so a recompute
  // caused by the unknown name would have had time to show.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(native->Tooltip(), "Kestiva — running in the background");
  // The inputs have not changed since the refused push. The new tooltip therefore depends on the
  // emptied menu key: had the tray remembered the refused menu as shown, it would see no
  // difference to push.
  t->ObserveEmit("accounts:changed");
  for (int i = 0; i < 2000 && native->Tooltip() != "Kestiva — Sign-in needed for a@x"; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(native->Tooltip(), "Kestiva — Sign-in needed for a@x");
  EXPECT_NE(t->MenuKey(), "");
}

// A main-thread job the tray handed out may run after the tray has gone (its
// caller was let go at the bound, the loop got to it later): it does nothing
// then, instead of reaching the freed tray.
TEST(TrayEnd, JobsThatRunAfterTheTrayHasGoneDoNothing) {
  // Each action hands the main loop a job that stays queued, by a different route into the tray.
  const struct {
    const char* name;
    std::function<void(Tray&, Fixture&)> act;
  } cases[] = {
      {"panel push after an event",
       [](Tray& t, Fixture& f) {
         {
           std::lock_guard lk(f.mu);
           f.inputs.Accounts = {{1, "a@x", "auth_error"}};
         }
         t.ObserveEmit("accounts:changed");
         // An event is handled on another thread, so this case waits up to two seconds for the
         // job. The other two queue theirs before they return.
         for (int i = 0; i < 400 && f.win.Held() == 0; ++i) std::this_thread::sleep_for(5ms);
       }},
      {"popover size and place", [](Tray& t, Fixture&) { t.FitPopover(300); }},
      {"window show", [](Tray& t, Fixture&) { t.ShowWindow(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TrayConfig cfg = f.Config();
    cfg.Popover = true;
    cfg.FirstInterval = 1h;  // only events refresh
    auto t = Tray::Setup(std::move(cfg));
    // Setup has pushed an icon state of its own, so the check at the end compares with this count
    // and not with zero.
    const int pushes = f.win.native_pushes.load();
    f.win.Clear();
    // Switched on after Setup, whose own main-thread calls have to run for the icon to exist.
    f.win.hold = true;
    c.act(*t, f);
    ASSERT_GT(f.win.Held(), 0u) << "the job is queued behind the bound";
    // The tray is destroyed while its jobs are still queued, which is the order under test.
    t.reset();
    f.win.hold = false;
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lk(f.win.mu);
      // Moved out under the lock and run without it, because a job that did reach the window would
      // lock the same mutex in Record.
      held.swap(f.win.held);
    }
    for (auto& fn : held) fn();
    EXPECT_EQ(f.win.native_pushes.load(), pushes);
    std::lock_guard lk(f.win.mu);
    // The text after << is evaluated on failure alone, so front() is not called on an empty list.
    EXPECT_TRUE(f.win.calls.empty()) << f.win.calls.front();
  }
}

TEST(TrayUpdates, OneCheckAtATimeAndTheReadyDialog) {
  Fixture f;
  std::mutex gate;
  // Holding the gate keeps the first check blocked inside CheckUpdates, so the second click falls
  // within its run. This thread must also be the one to unlock it.
  gate.lock();
  std::atomic<int> checks{0};
  TrayConfig cfg = f.Config();
  cfg.CheckUpdates = [&](const Context&) -> Result<TrayConfig::UpdateCheck> {
    // Counted before waiting at the gate, so a second check would show up even while it is
    // blocked.
    ++checks;
    std::lock_guard lk(gate);
    return TrayConfig::UpdateCheck{{true, "ready", "2.0", true}, ""};
  };
  std::atomic<int> applied{0};
  cfg.ApplyUpdate = [&]() -> Error {
    ++applied;
    return {};
  };
  auto t = Tray::Setup(std::move(cfg));
  t->Service()->CheckForUpdates();
  // Waits until the first check has really begun; otherwise the second click could come before it.
  for (int i = 0; i < 200 && checks.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  t->Service()->CheckForUpdates();
  // Gives a wrongly started second check time to be counted before the gate opens.
  std::this_thread::sleep_for(50ms);
  gate.unlock();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(f.win.mu);
      if (!f.win.dialogs.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(checks.load(), 1) << "a second click while the first check runs does nothing";
  Dialog d;
  {
    std::lock_guard lk(f.win.mu);
    ASSERT_EQ(f.win.dialogs.size(), 1u);
    d = f.win.dialogs[0];
  }
  EXPECT_EQ(d.title, "Software Update");
  EXPECT_EQ(d.message, "Kestiva 2.0 is ready. Restart Kestiva to update.");
  ASSERT_EQ(d.buttons.size(), 2u);
  EXPECT_EQ(d.buttons[0].label, "Restart Now");
  EXPECT_EQ(d.buttons[1].label, "Later");
  d.buttons[0].on_click();
  // Destroying the tray waits for the button's task, so applied has its final value when it is
  // read.
  t.reset();
  EXPECT_EQ(applied.load(), 1);
}

TEST(TrayPopover, FitHeightClampsAndShowWindowOnlyAfterAClick) {
  Fixture f;
  TrayConfig cfg = f.Config();
  cfg.Popover = true;
  auto t = Tray::Setup(std::move(cfg));
  f.win.Clear();
  // Heights are clamped to 120 through 720: 1000 becomes 720 and 50 becomes 120. The repeated 1000
  // sends no second size, and 0 is ignored, so four calls give two sizes.
  t->Service()->FitHeight(1000);
  t->Service()->FitHeight(1000);
  t->Service()->FitHeight(50);
  t->Service()->FitHeight(0);
  std::vector<std::string> sizes;
  for (const auto& c : f.win.calls) {
    // calls also holds the names of the jobs passed to InvokeBounded, so the size entries are
    // picked out by prefix.
    if (c.rfind("size ", 0) == 0) sizes.push_back(c);
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"size 320x720", "size 320x120"}));

  TimePoint now = RealClock().Now();
  // A click time of 0 means there has been no click, so the popover may not show.
  EXPECT_FALSE(PopoverShowAllowed(0, now));
  // Three seconds is too long ago for the click to explain the popover, so showing it makes the
  // tray hide it again. A click two seconds old, checked at the end, is still accepted.
  t->OnIconClicked(now - 3s);
  f.win.Clear();
  t->OnPopoverShown(now);
  t.reset();
  EXPECT_TRUE(f.win.Called("popover.hide"));
  int64_t click = std::chrono::duration_cast<std::chrono::nanoseconds>((now - 2s).time_since_epoch()).count();
  EXPECT_TRUE(PopoverShowAllowed(click, now));
}

// A service with no tray behind it answers with defaults, keep running being true. The last two
// calls have no result to check; they just have to return.
TEST(TrayService, WithoutATray) {
  TrayService s;
  EXPECT_TRUE(s.GetKeepRunning());
  EXPECT_EQ(s.Snapshot(), TrayStatus{});
  s.Quit();
  s.SetKeepRunning(false);
}

TEST(TrayService, OpenSettingsShowsTheWindowAndTellsThePage) {
  Fixture f;
  auto t = Tray::Setup(f.Config());
  t->Service()->OpenSettings();
  t->Service()->OpenFeedback();
  EXPECT_TRUE(f.win.Called("show"));
  EXPECT_TRUE(f.win.Called("focus"));
  using E = std::vector<std::pair<std::string, std::string>>;
  // The payloads are compared as exact JSON text, and the list also fixes the order of the two
  // events.
  EXPECT_EQ(f.emitted, (E{{"tray:open-settings", R"({"section":"appearance"})"}, {"tray:open-feedback", "{}"}}));
}

}  // namespace
}  // namespace kestiva::tray
