/*
 * Builds the tray's menu and tooltip from a gathered status and carries out what the user picks
 * there, on the page or in a dialog. A refresh thread started by Setup waits for a poke or a
 * timer, recomputes the status under mu_, and hands the menu or tooltip to the panel icon when it
 * differs from what was last recorded. Clicks come back as action strings through Do, while
 * TrayService forwards the page's calls to the same methods. Window work goes through
 * InvokeBounded, whose gate lets the destructor shut out late jobs. Slow work started by a button
 * runs on tasks that the destructor joins before it closes that gate.
 */
#include "desktop/internal/tray/tray.h"

#include <gio/gio.h>

#include <algorithm>
#include <unordered_set>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::tray {

const char kProductName[] = "Kestiva";

namespace {

const std::string P = kProductName;

int64_t UnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool OnValue(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "true"); }

}  // namespace

bool InRefreshSet(const std::string& name) {
  static const std::unordered_set<std::string> kNames = {
      "operations:changed", "operations:failed", "operations:retry_exhausted", "sync:active",  "sync:auth_error",
      "cloud:health",       "setup:changed",     "accounts:changed",           "update:ready", "update:available",
      "email:sent",         "send:discarded"};
  return kNames.count(name) > 0;
}

// click_at is in nanoseconds, with 0 meaning no click yet. A click at 10.0 s allows a popover
// shown at 11.5 s and at exactly 12.0 s, but not at 12.1 s. A negative distance, as after the
// clock is set back, is refused too.
bool PopoverShowAllowed(int64_t click_at, TimePoint now) {
  if (click_at == 0) return false;
  int64_t d = UnixNanos(now) - click_at;
  return d >= 0 && d <= std::chrono::nanoseconds(std::chrono::seconds(2)).count();
}

// Lists the names on the session bus and looks for the watcher among them. A missing bus or a
// failed call counts as no host, which makes closing the window quit the program. This blocks the
// caller, for up to 2 s in the ListNames call.
bool TrayHostAvailableOnSessionBus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool found = false;
  if (reply) {
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    g_variant_get(reply, "(as)", &it);
    // "&s" borrows each name from the reply, so there is nothing to free per round, and the reply
    // must outlive the loop.
    while (g_variant_iter_loop(it, "&s", &name)) {
      if (g_strcmp0(name, "org.kde.StatusNotifierWatcher") == 0) found = true;
    }
    g_variant_iter_free(it);
    g_variant_unref(reply);
  }
  if (err) g_error_free(err);
  // Drops just the reference g_bus_get_sync gave; the session connection itself is shared within
  // the process.
  g_object_unref(bus);
  return found;
}

// Pure function of its arguments: the same input gives the same lines, which is what lets
// MenuModelKey detect changes. Sections without data are left out together with their separator.
std::vector<MenuLine> MenuModel(int mode, bool host_available, const TrayStatus& st) {
  std::vector<MenuLine> out;
  auto sep = [&] { out.push_back({"", "-"}); };
  auto info = [&](std::string label) { out.push_back({std::move(label), "", false, false, false}); };
  std::string header = P;
  if (!st.Headline.empty()) {
    // A level other than these three gets no glyph, just the headline.
    std::string glyph = st.Level == "ok" ? "✓ " : st.Level == "error" ? "⚠ " : st.Level == "working" ? "↻ " : "";
    header = glyph + st.Headline;
  }
  out.push_back({header, "open"});
  out.push_back({"Open " + P, "open"});
  if (!st.ServerLine.empty()) {
    sep();
    info(st.ServerLine);
  }
  if (!st.Accounts.empty()) {
    sep();
    info("Accounts");
    // Keeps the menu short: 11 accounts give eight lines and then "+3 more", while exactly 8 give
    // no extra line.
    size_t shown = std::min<size_t>(st.Accounts.size(), 8);
    for (size_t i = 0; i < shown; ++i) info("    " + st.Accounts[i].Email + " — " + st.Accounts[i].State);
    if (st.Accounts.size() > 8) info("    +" + std::to_string(st.Accounts.size() - 8) + " more");
  }
  if (!st.OutboxLine.empty()) {
    sep();
    info("Outbox: " + st.OutboxLine);
    if (st.OutboxFailedChanges > 0) out.push_back({"Retry Failed Changes", "retry"});
  }
  sep();
  out.push_back(
      {st.UpdateLabel.empty() ? "Check for Updates…" : st.UpdateLabel, "update", false, false, st.UpdateEnabled});
  out.push_back({"Settings…", "settings"});
  out.push_back({"Send Feedback…", "feedback"});
  sep();
  // Without a panel host closing the window quits whatever the setting says, so the choice is not
  // offered.
  if (host_available) out.push_back({"Keep Running When Window Closes", "keep", st.KeepRunning, true, true});
  // In mode 1 quitting leaves the agent running, so stopping it gets a line of its own; in other
  // modes there is a single quit line.
  if (mode == 1) {
    out.push_back({"Stop Background Agent", "stop-agent"});
    out.push_back({"Quit " + P + " (agent keeps running)", "quit"});
  } else {
    out.push_back({"Quit " + P, "quit"});
  }
  if (!st.Version.empty()) {
    sep();
    info(P + " " + st.Version);
  }
  return out;
}

// One row per line, for example "Settings…|settings|e". The checkbox flag is not part of the key,
// so a line that differs in that flag alone would not be handed over again; in MenuModel it is
// fixed for a given action.
std::string MenuModelKey(const std::vector<MenuLine>& lines) {
  std::string key;
  for (const auto& l : lines) {
    key += l.label + "|" + l.action;
    if (l.checked) key += "|x";
    if (l.enabled) key += "|e";
    key += "\n";
  }
  return key;
}

// ---- TrayService ------------------------------------------------------------

void TrayService::Attach(std::shared_ptr<Tray> t) {
  std::lock_guard lk(mu_);
  attached_ = std::move(t);
}

// The tray's own service has raw_ set and returns a pointer that owns nothing, since owning the
// tray that contains it would be a cycle. The aliasing constructor gives a use count of 0 but
// still tests as non-null. An attached tray is returned as a shared copy, which keeps it alive
// until the caller's method ends.
std::shared_ptr<Tray> TrayService::Get() {
  if (raw_) return std::shared_ptr<Tray>(std::shared_ptr<Tray>(), raw_);
  std::lock_guard lk(mu_);
  return attached_;
}

TrayStatus TrayService::Snapshot() {
  auto t = Get();
  return t ? t->Status() : TrayStatus{};
}
void TrayService::Hide() {
  if (auto t = Get()) t->HidePopover();
}
void TrayService::FitHeight(int height) {
  if (auto t = Get()) t->FitPopover(height);
}
void TrayService::OpenApp() {
  if (auto t = Get()) t->ShowWindow();
}
void TrayService::OpenSettings() {
  if (auto t = Get()) t->OpenSettings("appearance");
}
void TrayService::OpenFeedback() {
  if (auto t = Get()) t->OpenFeedback();
}
void TrayService::RetryFailed() {
  auto t = Get();
  if (!t) return;
  t->HidePopover();
  t->RetryFailedChanges();
}
void TrayService::CheckForUpdates() {
  // The asynchronous action is used because a check can take up to 45 s, and the page's call
  // should not wait for it.
  if (auto t = Get()) t->Do("update-async");
}
bool TrayService::GetKeepRunning() {
  auto t = Get();
  return t ? t->KeepRunning() : true;
}
void TrayService::SetKeepRunning(bool on) {
  auto t = Get();
  if (!t) return;
  t->SetKeep(on);
  // The menu's check mark comes from the computed status, so it follows the new setting only after
  // a refresh.
  t->Refresh();
}
void TrayService::Quit() {
  auto t = Get();
  if (!t) return;
  t->HidePopover();
  t->QuitApp();
}
void TrayService::ObserveEmit(const std::string& name) {
  if (auto t = Get()) t->ObserveEmit(name);
}
void TrayService::StopAgentAndQuit() {
  auto t = Get();
  if (!t) return;
  t->HidePopover();
  t->StopAgentAndQuit();
}

// ---- Tray -------------------------------------------------------------------

Tray::Tray(TrayConfig cfg) : cfg_(std::move(cfg)) {}

// The order matters: first the refresh thread, then the tasks, then the gate. This must not run
// inside a job given to InvokeBounded, because the wait for running to reach 0 would then wait for
// itself.
Tray::~Tray() {
  refresh_.request_stop();
  poke_cv_.notify_all();
  if (refresh_.joinable()) refresh_.join();
  // The list is swapped out so that the joins happen without tasks_mu_, which a task still running
  // needs if it calls Spawn.
  std::list<Task> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
  // After the tasks: a button's task (Quit now) still hands its job out,
  // and only what comes after the tray's end is dropped.
  {
    std::unique_lock lk(gate_->mu);
    gate_->closed = true;
    gate_->idle.wait(lk, [this] { return gate_->running == 0; });
  }
}

std::unique_ptr<Tray> Tray::Setup(TrayConfig cfg) {
  std::unique_ptr<Tray> t(new Tray(std::move(cfg)));
  // Must be known before Recompute, since the menu depends on it. It is asked once and kept for
  // the tray's life.
  t->host_avail_ = t->cfg_.HostAvailable ? t->cfg_.HostAvailable() : TrayHostAvailableOnSessionBus();
  // The initial pass fills status_ and stable_ but leaves the menu key alone, because there is no
  // icon to push to yet.
  t->Recompute(true);
  if (t->cfg_.App) {
    t->native_ = t->cfg_.App->CreateNativeTray();
    if (t->native_) {
      if (!t->cfg_.Icon.empty()) t->native_->SetIcon(t->cfg_.Icon);
      t->native_->SetTooltip(P + " — running in the background");
      std::vector<MenuLine> lines;
      {
        std::lock_guard lk(t->mu_);
        lines = MenuModel(t->ModeOr0(), t->host_avail_, t->stable_);
        // Recorded here so that the first refresh does not hand over an unchanged menu. The
        // tooltip is not recorded, so that refresh replaces the start-up text with one made from
        // the headline.
        t->menu_key_ = MenuModelKey(lines);
      }
      Tray* self = t.get();
      t->native_->SetMenu(lines, [self](const std::string& a) { self->Do(a); });
    }
  }
  // Started last: the thread reads native_ and host_avail_ without a lock, which holds because
  // they are not written after this point.
  t->refresh_ = std::jthread([self = t.get()](std::stop_token st) { self->RunRefresh(st); });
  if (!t->host_avail_) Logf("tray: no StatusNotifier host detected — close will quit (no hide-to-tray)");
  return t;
}

void Tray::Spawn(std::function<void()> fn) {
  std::lock_guard lk(tasks_mu_);
  // Tasks are short (a dialog's action, an update check); finished ones are
  // joined here so the list stays small.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          // Set as the very last step, so a join on a task marked done returns
                          // almost at once.
                          done->store(true);
                        }),
                        done});
}

// The flag is set under poke_mu_ so the loop cannot miss it between testing it and going to sleep.
// Several calls before the loop wakes lead to one recompute.
void Tray::Refresh() {
  {
    std::lock_guard lk(poke_mu_);
    poke_ = true;
  }
  poke_cv_.notify_all();
}

void Tray::ObserveEmit(const std::string& name) {
  if (InRefreshSet(name)) Refresh();
}

int Tray::ModeOr0() { return cfg_.Mode ? cfg_.Mode() : 0; }

std::string Tray::StatusLabel() {
  std::string s = cfg_.Status ? std::string(TrimSpace(cfg_.Status())) : "";
  return s.empty() ? "Agent: running" : s;
}

TrayStatus Tray::Status() {
  std::lock_guard lk(mu_);
  return status_;
}
std::string Tray::MenuKey() {
  std::lock_guard lk(mu_);
  return menu_key_;
}
std::string Tray::Tooltip() {
  std::lock_guard lk(mu_);
  return tooltip_;
}

// Works out the status twice. The full one goes to the page, while the one without transient
// inputs feeds the menu and tooltip, so passing states do not rebuild an open menu. After Setup,
// only the refresh thread calls this.
void Tray::Recompute(bool initial) {
  TrayStatusInputs in = cfg_.Gather ? cfg_.Gather() : TrayStatusInputs{};
  // A blank agent line falls back to the configured status text, and that in turn to "Agent:
  // running".
  if (TrimSpace(in.Server.AgentLine).empty()) in.Server.AgentLine = StatusLabel();
  int mode = ModeOr0();
  in.ServiceMode = mode == 1;
  in.KeepRunning = KeepRunning();
  TrayStatus full = SummarizeTrayStatus(in);
  TrayStatus stable = SummarizeTrayStatus(in.WithoutTransient());

  bool full_changed, menu_changed, tip_changed;
  std::vector<MenuLine> lines;
  std::string tip = P + " — " + stable.Headline;
  {
    std::lock_guard lk(mu_);
    full_changed = !(full == status_);
    status_ = full;
    stable_ = stable;
    lines = MenuModel(mode, host_avail_, stable_);
    std::string key = MenuModelKey(lines);
    menu_changed = key != menu_key_;
    tip_changed = tip != tooltip_;
    // The new values are recorded before the push succeeds; if it fails, PushNative clears them
    // and the next refresh tries again.
    if (!initial) {
      menu_key_ = key;
      tooltip_ = tip;
    }
  }
  if (initial) return;
  // Emitting and pushing happen after mu_ is released, since the push waits for the main thread,
  // where other work may need the same lock.
  if (full_changed && cfg_.Popover && cfg_.Emit) cfg_.Emit("tray:status", ToJSON(full));
  if (native_ && (menu_changed || tip_changed)) {
    // Lines and tip are captured by value because the job may run after this call has given up
    // waiting.
    PushNative("tray.menu", [this, lines, tip, menu_changed, tip_changed] {
      if (menu_changed) native_->SetMenu(lines, [this](const std::string& a) { Do(a); });
      if (tip_changed) native_->SetTooltip(tip);
    });
  }
}

// Lets one panel update be under way at a time. When it returns false the recorded menu and
// tooltip have been forgotten, so a later refresh sends them anew.
bool Tray::PushNative(const std::string& name, std::function<void()> job) {
  // An earlier update timed out and is still running on the main thread; queueing more behind it
  // would only pile up.
  if (native_busy_.load()) {
    ForgetNative();
    return false;
  }
  native_busy_.store(true);
  auto started = std::make_shared<std::atomic<bool>>(false);
  bool ok = InvokeBounded(name, [this, started, job = std::move(job)] {
    started->store(true);
    struct Clear {
      std::atomic<bool>& b;
      ~Clear() { b.store(false); }
    } clear{native_busy_};
    job();
  });
  if (!ok) {
    // A job that has begun clears the flag itself through Clear. One that was refused never would,
    // and the flag would then block later pushes for good.
    if (!started->load()) native_busy_.store(false);
    ForgetNative();
  }
  return ok;
}

// Needs a non-null cfg_.App, which callers check first. The job holds its own reference to the
// gate, so it can look at closed even when the tray no longer exists.
bool Tray::InvokeBounded(const std::string& name, std::function<void()> fn) {
  return cfg_.App->InvokeBounded(name, [gate = gate_, fn = std::move(fn)] {
    {
      std::lock_guard lk(gate->mu);
      if (gate->closed) return;
      ++gate->running;
    }
    // Counting down in a destructor keeps the count right even if fn throws; otherwise the tray's
    // end would wait forever.
    struct Leave {
      MainThreadGate& g;
      ~Leave() {
        {
          std::lock_guard lk(g.mu);
          --g.running;
        }
        g.idle.notify_all();
      }
    } leave{*gate};
    fn();
  });
}

// A built menu has at least its header and a tooltip the product name, so cleared values differ
// from whatever the next Recompute produces.
void Tray::ForgetNative() {
  std::lock_guard lk(mu_);
  menu_key_.clear();
  tooltip_.clear();
}

// Recomputes on a poke or when the timer runs out, with at least MinSpacing between the starts of
// two passes. The start of the loop counts as a pass, so an early poke waits as well.
void Tray::RunRefresh(std::stop_token st) {
  TimePoint last = RealClock().Now();
  int expiries = 0;
  while (!st.stop_requested()) {
    // Only timeouts count, not pokes. With the defaults, 20 waits of 3 s cover about the first
    // minute, after which the wait is 60 s.
    Duration wait = expiries < cfg_.FirstIntervals ? cfg_.FirstInterval : cfg_.LaterInterval;
    {
      std::unique_lock lk(poke_mu_);
      bool poked = poke_cv_.wait_for(lk, st, wait, [this] { return poke_; });
      if (st.stop_requested()) return;
      if (poked) {
        poke_ = false;
      } else {
        ++expiries;
      }
    }
    Duration since = RealClock().Now() - last;
    if (since < cfg_.MinSpacing) {
      std::unique_lock lk(poke_mu_);
      // The predicate is constantly false so that further pokes do not end the pause; only time or
      // a stop does. With 2 s spacing, a poke 0.5 s after the last pass waits another 1.5 s.
      poke_cv_.wait_for(lk, st, cfg_.MinSpacing - since, [] { return false; });
      if (st.stop_requested()) return;
      poke_ = false;  // absorbed by the recompute below
    }
    last = RealClock().Now();
    Recompute(false);
  }
}

// A missing getter, a failed read and a blank value all come back as nullopt, so callers apply
// their default alike; just the failure is logged.
std::optional<std::string> Tray::ReadSetting(const std::string& key) {
  if (!cfg_.GetSetting) return std::nullopt;
  auto v = cfg_.GetSetting(key);
  if (!v) {
    Logf("tray: read %s: %s", key.c_str(), v.error().Message().c_str());
    return std::nullopt;
  }
  std::string t(TrimSpace(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// A saved setting wins, and any text other than "1" or "true" means off. Without one, mode 2
// defaults to off and the rest to on.
bool Tray::KeepRunning() {
  auto v = ReadSetting("background.keep_running");
  if (v) return OnValue(v);
  if (cfg_.Mode) return cfg_.Mode() != 2;
  return true;
}

// Without a settings store the explainer counts as shown, since there is nowhere to look up that
// it was. An unreadable or unset value counts as not shown.
bool Tray::ExplainerShown() {
  if (!cfg_.GetSetting) return true;
  return OnValue(ReadSetting("background.explainer_shown"));
}

// Also marks the explainer as shown: whoever has chosen, even from the menu, need not be asked on
// closing. The two writes are independent, so one may fail while the other is kept.
void Tray::SetKeep(bool on) {
  if (!cfg_.SetSetting) return;
  const std::pair<const char*, const char*> writes[] = {{"background.keep_running", on ? "1" : "0"},
                                                        {"background.explainer_shown", "1"}};
  for (const auto& [key, value] : writes) {
    if (Error err = cfg_.SetSetting(key, value)) Logf("tray: persist %s failed: %s", key, err.Message().c_str());
  }
}

// Actions not listed here are ignored, which covers separators and information lines. The work
// runs on the calling thread except for "update-async", so "update" can hold its caller for the
// length of a check.
void Tray::Do(const std::string& action) {
  if (action == "open") {
    ShowWindow();
  } else if (action == "keep") {
    SetKeep(!KeepRunning());
    Refresh();
  } else if (action == "quit") {
    QuitApp();
  } else if (action == "retry") {
    RetryFailedChanges();
  } else if (action == "update") {
    CheckForUpdates();
  } else if (action == "update-async") {
    Spawn([this] { CheckForUpdates(); });
  } else if (action == "feedback") {
    OpenFeedback();
  } else if (action == "settings") {
    OpenSettings("appearance");
  } else if (action == "stop-agent") {
    StopAgentAndQuit();
  }
}

void Tray::ShowWindow() {
  HidePopover();
  if (cfg_.App && cfg_.Window) {
    InvokeBounded("tray.window.show", [this] {
      cfg_.App->ShowWindow();
      cfg_.App->FocusWindow();
    });
  }
}

void Tray::HideWindow() {
  if (cfg_.App && cfg_.Window) InvokeBounded("tray.window.hide", [this] { cfg_.App->HideWindow(); });
}

void Tray::HidePopover() {
  if (cfg_.App && cfg_.Popover) InvokeBounded("tray.popover.hide", [this] { cfg_.App->HidePopover(); });
}

void Tray::FitPopover(int height) {
  if (!cfg_.App || !cfg_.Popover || height <= 0) return;
  // A page reporting 900 gets 720 and one reporting 50 gets 120. Comparing after the clamp means
  // that going from 900 to 1000 causes no resize.
  height = std::clamp(height, 120, 720);
  {
    std::lock_guard lk(mu_);
    if (popover_h_ == height) return;
    popover_h_ = height;
  }
  InvokeBounded("tray.popover.size", [this, height] { cfg_.App->SetPopoverSize(320, height); });
  // Placed again after the resize, because the position depends on the popover's size; without an
  // icon there is nothing to place it by.
  if (native_) InvokeBounded("tray.popover.position", [this] { cfg_.App->PositionPopover(6); });
}

void Tray::OnIconClicked(TimePoint now) {
  // Stamped before the toggle, so that OnPopoverShown already finds this click when the popover
  // appears.
  popover_click_at_.store(UnixNanos(now));
  if (cfg_.App && cfg_.Popover) InvokeBounded("tray.popover.toggle", [this] { cfg_.App->TogglePopover(); });
}

void Tray::OnPopoverShown(TimePoint now) {
  // Hidden from a task because HidePopover waits for the main thread, which may be the very thread
  // reporting the popover.
  if (!PopoverShowAllowed(popover_click_at_.load(), now)) Spawn([this] { HidePopover(); });
}

void Tray::QuitApp() {
  // Set before the quit is asked for, so that OnWindowClosing lets the window close instead of
  // hiding it.
  quitting_.store(true);
  if (cfg_.App) InvokeBounded("tray.quit", [this] { cfg_.App->Quit(); });
}

void Tray::StopAgentAndQuit() {
  if (cfg_.StopService) {
    // The agent gets up to 15 s to stop. A failure is logged and the program quits all the same.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(15));
    if (Error err = cfg_.StopService(ctx)) Logf("tray: stop background agent failed: %s", err.Message().c_str());
    cancel();
  }
  QuitApp();
}

void Tray::OpenSettings(const std::string& section) {
  // The window is brought up before the event, so the section opens in a window the user can see.
  ShowWindow();
  if (cfg_.Emit) cfg_.Emit("tray:open-settings", OrderedJson{{"section", section}});
}

void Tray::OpenFeedback() {
  ShowWindow();
  if (cfg_.Emit) cfg_.Emit("tray:open-feedback", OrderedJson::object());
}

void Tray::RetryFailedChanges() {
  if (cfg_.RetryFailed) {
    auto n = cfg_.RetryFailed();
    if (!n) {
      Logf("tray: retry failed changes: %s", n.error().Message().c_str());
    } else {
      Logf("tray: retried %lld failed change(s)", static_cast<long long>(*n));
    }
  }
  Refresh();
}

// Returning true cancels this close even when the program is to quit: QuitApp sets quitting_, and
// closes that follow from the quit then pass through the first test.
bool Tray::OnWindowClosing() {
  if (quitting_.load()) return false;
  if (!host_avail_) {
    QuitApp();
    return true;
  }
  bool keep = KeepRunning();
  if (keep && !ExplainerShown()) {
    ShowExplainer();
  } else if (keep) {
    HideWindow();
  } else {
    QuitApp();
  }
  return true;
}

void Tray::ShowExplainer() {
  if (!cfg_.App) {
    SetKeep(true);
    HideWindow();
    return;
  }
  Dialog d;
  d.question = true;
  d.title = P + " keeps working in the background";
  d.message = "Closing the window keeps " + P +
              " working in the background — while your computer is awake — so it can sync and act on your mail. "
              "Quit fully from the tray icon's menu. You can change this later in that menu or in Settings.";
  // The choice is saved at once, but hiding goes to a task: the click may arrive on the main
  // thread, which HideWindow would otherwise wait for.
  d.buttons.push_back({"Keep running", true, false, [this] {
                         SetKeep(true);
                         Spawn([this] {
                           HideWindow();
                           Refresh();
                         });
                       }});
  d.buttons.push_back({"Quit now", false, true, [this] {
                         // Saved as well, so later closes quit straight away without showing the
                         // explainer.
                         SetKeep(false);
                         Spawn([this] { QuitApp(); });
                       }});
  InvokeBounded("tray.explainer", [this, d] { cfg_.App->ShowDialog(d); });
}

// The optional button becomes the default, with "Later" beside it as cancel; without one there is
// a plain "OK". With no application the text goes to the log.
void Tray::ShowInfo(const std::string& title, const std::string& message, std::optional<DialogButton> button) {
  if (!cfg_.App) {
    Logf("tray: %s: %s", title.c_str(), message.c_str());
    return;
  }
  Dialog d;
  d.title = title;
  d.message = message;
  if (button) {
    auto action = button->on_click;
    d.buttons.push_back({button->label, true, false, [this, action] {
                           if (action) Spawn(action);
                         }});
    d.buttons.push_back({"Later", false, true, nullptr});
  } else {
    d.buttons.push_back({"OK", true, false, nullptr});
  }
  InvokeBounded("tray.dialog", [this, d] { cfg_.App->ShowDialog(d); });
}

void Tray::CheckForUpdates() {
  const std::string title = "Software Update";
  HidePopover();
  TrayStatus snap = Status();
  // An update that is ready to restart into is applied without a new check; a dialog appears only
  // if that fails.
  if (snap.UpdateCanRestart && cfg_.ApplyUpdate) {
    if (Error err = cfg_.ApplyUpdate()) ShowInfo(title, P + " could not restart into the update: " + err.Message());
    return;
  }
  if (!cfg_.CheckUpdates) {
    OpenSettings("appearance");
    return;
  }
  // The exchange makes test and set one step, so of two simultaneous requests one checks and the
  // other returns silently. Clear releases the flag on each way out below.
  if (update_check_.exchange(true)) return;
  struct Clear {
    std::atomic<bool>& b;
    ~Clear() { b.store(false); }
  } clear{update_check_};

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(45));
  auto got = cfg_.CheckUpdates(ctx);
  cancel();
  // Done before looking at the result, so the menu catches up after a failed check too.
  Refresh();
  if (!got) {
    ShowInfo(title, P + " could not check for updates. " + got.error().Message());
    return;
  }
  const TrayUpdateInput& u = got->update;
  const std::string& v = u.AvailableVersion;
  if (!u.Enabled) {
    ShowInfo(title, "This build of " + P + " does not check for updates (development build).");
  } else if (u.State == "ready" && u.CanSelfUpdate) {
    ShowInfo(title, P + " " + v + " is ready. Restart " + P + " to update.",
             DialogButton{"Restart Now", true, false, [this] {
                            if (!cfg_.ApplyUpdate) return;
                            if (Error err = cfg_.ApplyUpdate()) Logf("tray: apply update: %s", err.Message().c_str());
                          }});
  } else if (u.State == "ready" || u.State == "installing") {
    ShowInfo(title, P + " " + v + " is downloaded. Install it from the banner at the top of the " + P + " window.");
  } else if (u.State == "downloading") {
    ShowInfo(title, P + " " + v + " is downloading. The menu shows \"Restart to Update\" when it is ready.");
  } else if (u.State == "available") {
    std::string msg = P + " " + v + " is available.";
    if (!got->note.empty()) msg += " " + got->note;
    ShowInfo(title, msg);
  } else {
    // Any other state counts as up to date. The version comes from the last computed status and is
    // left out when empty.
    std::string version = Status().Version;
    ShowInfo(title, version.empty() ? P + " is up to date." : P + " " + version + " is up to date.");
  }
}

}  // namespace kestiva::tray
