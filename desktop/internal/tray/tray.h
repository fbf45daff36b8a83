// The tray: a status icon with a menu that keeps the program reachable while
// its window is closed, the close-to-tray behaviour with its one-time
// explainer, update checks with their dialogs, and TrayService for the page.
//
// The tray talks to the window through Windowing and to the desktop panel
// through NativeTray, so its rules run the same in tests and in the program
// (where both sit on the shell and the StatusNotifierItem of sni.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "desktop/internal/tray/status.h"

namespace kestiva::tray {

extern const char kProductName[];  // "Kestiva"

// One line of the tray menu. The action "-" is a separator; an empty action
// an information line, shown disabled.
struct MenuLine {
  std::string label;
  std::string action;
  bool checked = false;
  bool checkbox = false;
  bool enabled = true;
  bool operator==(const MenuLine&) const = default;
};

std::vector<MenuLine> MenuModel(int mode, bool host_available, const TrayStatus& status);
// Two menus with the same key are the same menu; it is not handed over again.
std::string MenuModelKey(const std::vector<MenuLine>& lines);

// An icon as the panel takes it: width × height pixels, ARGB32 in network
// byte order, not premultiplied.
struct IconImage {
  int width = 0;
  int height = 0;
  std::string argb;
  bool empty() const { return argb.empty(); }
};

// The icon on the desktop's panel. Calls come from one task at a time.
class NativeTray {
 public:
  virtual ~NativeTray() = default;
  virtual void SetIcon(const IconImage& icon) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Replaces the menu; a click on a line with an action calls on_action.
  virtual void SetMenu(const std::vector<MenuLine>& lines, std::function<void(const std::string&)> on_action) = 0;
};

struct DialogButton {
  std::string label;
  bool is_default = false;
  bool is_cancel = false;
  std::function<void()> on_click;  // may be empty
};

struct Dialog {
  bool question = false;  // else information
  std::string title;
  std::string message;
  std::vector<DialogButton> buttons;
};

// What the tray does to the application and its windows. The window
// calls (Show…, Hide…, Position…, ShowDialog) are made inside InvokeBounded,
// on the main thread.
class Windowing {
 public:
  virtual ~Windowing() = default;
  // Runs fn on the main thread, waiting a bounded time; false when refused
  // or not finished in time.
  virtual bool InvokeBounded(const std::string& name, std::function<void()> fn) = 0;
  virtual void ShowWindow() = 0;
  virtual void FocusWindow() = 0;
  virtual void HideWindow() = 0;
  virtual void HidePopover() {}
  virtual void TogglePopover() {}
  virtual void SetPopoverSize(int, int) {}
  virtual void PositionPopover(int) {}
  virtual void ShowDialog(const Dialog& dialog) = 0;
  // From any thread.
  virtual void Quit() = 0;
  // The panel icon; null when the panel cannot take one.
  virtual std::unique_ptr<NativeTray> CreateNativeTray() = 0;
};

struct TrayConfig {
  Windowing* App = nullptr;  // null: no dialogs, no icon, no quitting
  bool Window = false;       // the program has a main window
  bool Popover = false;      // a popover window is attached to the icon
  IconImage Icon;
  std::function<int()> Mode;
  std::function<Error(const Context&)> StopService;
  std::function<std::string()> Status;
  std::function<TrayStatusInputs()> Gather;
  std::function<Result<int64_t>()> RetryFailed;
  struct UpdateCheck {
    TrayUpdateInput update;
    std::string note;
  };
  std::function<Result<UpdateCheck>(const Context&)> CheckUpdates;
  std::function<Error()> ApplyUpdate;
  std::function<void(const std::string& name, const OrderedJson& payload)> Emit;
  std::function<Result<std::string>(const std::string& key)> GetSetting;
  std::function<Error(const std::string& key, const std::string& value)> SetSetting;
  // Whether a StatusNotifier host runs; null: asked over the session bus.
  std::function<bool()> HostAvailable;
  // The refresh loop's timer; tests shorten it.
  Duration FirstInterval = std::chrono::seconds(3);
  int FirstIntervals = 20;
  Duration LaterInterval = std::chrono::seconds(60);
  Duration MinSpacing = std::chrono::seconds(2);
};

// The names whose emission asks for a refresh.
bool InRefreshSet(const std::string& event_name);

class Tray;

// Bound to the page. Without a tray every method does nothing or answers
// its default. The program binds one before the window (and so the tray)
// exists and attaches the tray once it does.
class TrayService {
 public:
  explicit TrayService(Tray* t = nullptr) : raw_(t) {}
  // Replaces the tray the methods act on; null detaches.
  void Attach(std::shared_ptr<Tray> t);
  TrayStatus Snapshot();
  void Hide();
  void FitHeight(int height);
  void OpenApp();
  void OpenSettings();
  void OpenFeedback();
  void RetryFailed();
  void CheckForUpdates();
  bool GetKeepRunning();
  void SetKeepRunning(bool on);
  void Quit();
  void StopAgentAndQuit();
  // Not bound: the emitter's observer, so an event asks for a refresh.
  void ObserveEmit(const std::string& name);

 private:
  std::shared_ptr<Tray> Get();
  Tray* raw_;  // the tray's own service
  std::mutex mu_;
  std::shared_ptr<Tray> attached_;
};

class Tray {
 public:
  // Builds the tray: checks for a panel host, computes the first status,
  // creates the icon with its menu and starts the refresh loop.
  static std::unique_ptr<Tray> Setup(TrayConfig cfg);
  // Stops the refresh loop and joins every task the tray started.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  TrayService* Service() { return &svc_; }
  // Asks for a refresh; a request already pending absorbs it.
  void Refresh();
  // For the emitter's observer.
  void ObserveEmit(const std::string& name);
  // The main window's closing hook: true cancels the close.
  bool OnWindowClosing();
  // A click on the icon: toggles the popover, which may then stay shown
  // only shortly after the click (OnPopoverShown hides it otherwise).
  void OnIconClicked(TimePoint now);
  void OnPopoverShown(TimePoint now);

  bool HostAvailable() const { return host_avail_; }
  TrayStatus Status();
  // The menu last handed to the panel (tests).
  std::string MenuKey();
  std::string Tooltip();

  // Menu and service actions.
  void Do(const std::string& action);
  bool KeepRunning();
  void SetKeep(bool on);
  void ShowWindow();
  void HideWindow();
  void HidePopover();
  void FitPopover(int height);
  void QuitApp();
  void StopAgentAndQuit();
  void OpenSettings(const std::string& section);
  void OpenFeedback();
  void RetryFailedChanges();
  void CheckForUpdates();
  bool Quitting() const { return quitting_.load(); }

 private:
  explicit Tray(TrayConfig cfg);
  void Recompute(bool initial);
  void RunRefresh(std::stop_token st);
  bool PushNative(const std::string& name, std::function<void()> job);
  // Hands fn to the main thread, bounded. The caller may be released before
  // fn has run, so fn may come after the tray is gone: the gate turns it
  // into nothing then, and the tray's end waits for one that has begun.
  bool InvokeBounded(const std::string& name, std::function<void()> fn);
  void ForgetNative();
  std::optional<std::string> ReadSetting(const std::string& key);
  bool ExplainerShown();
  void ShowExplainer();
  void ShowInfo(const std::string& title, const std::string& message, std::optional<DialogButton> button = {});
  std::string StatusLabel();
  int ModeOr0();
  // Runs fn on a task the tray joins when it goes.
  void Spawn(std::function<void()> fn);

  TrayConfig cfg_;
  bool host_avail_ = false;
  TrayService svc_{this};
  std::unique_ptr<NativeTray> native_;
  std::atomic<bool> quitting_{false};
  std::atomic<int64_t> popover_click_at_{0};
  std::atomic<bool> update_check_{false};
  std::atomic<bool> native_busy_{false};

  struct MainThreadGate {
    std::mutex mu;  // guards closed, running
    std::condition_variable idle;
    bool closed = false;
    int running = 0;
  };
  std::shared_ptr<MainThreadGate> gate_ = std::make_shared<MainThreadGate>();

  std::mutex mu_;
  TrayStatus status_;
  TrayStatus stable_;
  std::string menu_key_;
  std::string tooltip_;
  int popover_h_ = 0;

  std::mutex poke_mu_;
  std::condition_variable_any poke_cv_;
  bool poke_ = false;

  struct Task {
    std::jthread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::list<Task> tasks_;
  std::jthread refresh_;
};

// The popover may stay open only within 2 s of the click that opened it.
bool PopoverShowAllowed(int64_t click_at_unix_nanos, TimePoint now);

// Asks the session bus whether a StatusNotifierWatcher runs.
bool TrayHostAvailableOnSessionBus();

}  // namespace kestiva::tray
