// The desktop window: one GtkApplication with one frameless window hosting
// the web frontend in a WebKitGTK web view.
//
// The frontend is served from memory through the "kestiva" URI scheme
// (kestiva://app/...), never over a network listener, with a strict
// Content-Security-Policy that no asset can widen. The bridge's scripts are
// injected into the top frame only: the per-process token and the message
// handler live in a script world of their own that page code cannot read
// (see Bridge); calls without the token are refused. No frame below the top
// one runs script. The view never navigates away from the app's origin:
// links go to the system browser.
//
// Mail HTML: the page shows it in the frame that window.kestiva.mailFrame(html)
// returns (an iframe sandboxed without script, its srcdoc the message; it
// keeps the app's origin only so that the page can measure its document);
// links in it open in the system browser.
//
// One instance: the program claims its application id on the session bus
// before it opens any data (InstanceClaim); a later start finds the claim
// held, asks the running instance to present its window and exits. An App
// without a claim (tests, tools) is not unique.
//
// Folders: the web engine's data and cache folders are made private to the
// user (0700) when the window is created.
//
// Threads: every GTK and WebKit call happens on the main thread (the one that
// calls Run). Bound methods run on a small worker pool; their replies hop
// back to the main thread. Post, InvokeSync and Emit may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace kestiva::shell {

class Registry;
class InstanceClaim;

struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const RGBA&) const = default;
};

// What the asset handler (or its middleware) answers for one request.
struct Asset {
  int status = 200;
  std::string content_type;
  std::string body;
  // Extra response headers. A Content-Security-Policy here is enforced
  // beside the app's own, so it can only narrow it; Content-Type and
  // X-Content-Type-Options are the shell's.
  std::map<std::string, std::string> headers;
};

// Looks up a path of the app's origin ("/", "/app.js"); kErrNotFound when
// there is no such file.
using AssetSource = std::function<Result<Asset>(const std::string& path)>;
// Runs before the asset source, off the main thread; nullopt passes the
// request on.
using AssetMiddleware = std::function<std::optional<Asset>(const std::string& path)>;
// The attachment and preview routes ("/_attachment/<id>", "/_thumbnail/<id>")
// need the method and the Range header as well; nullopt passes the request on.
struct AssetRouteRequest {
  std::string path;
  std::string method;
  std::string range;
};
using AssetRoute = std::function<std::optional<Asset>(const AssetRouteRequest& req)>;

// Files from the GResource bundle under prefix ("/app/kestiva/frontend").
AssetSource ResourceAssets(std::string prefix);
// Files from a directory (tests, development).
AssetSource DirectoryAssets(std::string dir);
// The content type for a file name's extension.
std::string ContentTypeFor(const std::string& path);

// The policy every page of the app's origin is served with.
extern const char kContentSecurityPolicy[];
// The app's origin, and the page the window opens.
extern const char kAppScheme[];  // "kestiva"
extern const char kAppOrigin[];  // "kestiva://app"

struct WindowOptions {
  std::string title = "Kestiva";
  int width = 1600, height = 1000;
  int min_width = 1180, min_height = 760;
  std::string url = "/";
  bool frameless = true;
  bool start_maximised = true;
  bool file_drop = true;
  RGBA background{235, 232, 225, 255};
};

// The window's sizes on a screen of screen_width by screen_height logical
// pixels (what GDK reports: device pixels over the scale): the minimum and
// the size it opens at never exceed what the screen can show, leaving room
// for the desktop's own bars, so no control of the window is off-screen on
// a small or scaled screen. A screen of 0 by 0 (unknown) leaves them as set.
struct WindowSizes {
  int width, height, min_width, min_height;
};
WindowSizes FitWindowToScreen(const WindowOptions& w, int screen_width, int screen_height);

struct DroppedFiles {
  std::vector<std::string> paths;
  std::string target;  // data-file-drop-target of the element under the drop
};

struct AppOptions {
  std::string name = "Kestiva";
  std::string description = "One intelligent inbox that works for you";
  std::string application_id = "app.kestiva.Kestiva";
  // The claim made at start (primary); Run then uses its application and
  // ignores application_id. Null: an application that is not unique.
  InstanceClaim* instance = nullptr;
  const Registry* services = nullptr;  // required
  AssetSource assets;                  // required
  AssetMiddleware middleware;          // optional
  AssetRoute attachment_route;         // optional: paths under /_attachment/ and /_thumbnail/
  WindowOptions window;
  int call_workers = 8;
  // (main) How long the end of Run waits for calls of the page that are
  // still running, asked when the loop has ended; unset: until they end.
  // Calls still running then end with the process (CallsStopped).
  std::function<Duration()> calls_stop_wait;

  // Handlers. Those marked (main) run on the main thread; the others on a
  // worker.
  std::function<void()> on_started;            // (main) the window exists
  std::function<void()> on_shutdown;           // (main) the loop is ending
  std::function<void()> on_runtime_ready;      // (main) each page load finished
  std::function<void(bool focused)> on_focus;  // (main) window focus changes
  std::function<void(const DroppedFiles&)> on_files_dropped;
  // (main) the window is asked to close; true keeps it open.
  std::function<bool()> on_close_request;
  // Where links leaving the app go; default: the desktop's opener.
  std::function<void(const std::string& url)> open_external;
};

// The claim of one running program per user session on an application id.
// The first start claims the id on the session bus and holds it while the
// claim lives; a later start finds it held (Primary() false), asks the
// holder to present its window, and should exit without touching the
// user's data. Without a session bus every start is primary, as it cannot
// tell.
class InstanceClaim {
 public:
  // Creates the application and registers it on the session bus. Call on
  // the main thread before App::Run. The primary starts GTK here, so the
  // display must be reachable.
  static Result<std::unique_ptr<InstanceClaim>> Claim(const std::string& application_id);
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  // False when another process holds the id.
  bool Primary() const { return primary_; }
  // From a start that is not primary: asks the holder to present its
  // window; returns once the request has gone out.
  Error PresentPrimary();

  GtkApplication* Application() const { return app_; }

 private:
  InstanceClaim(GtkApplication* app, bool primary) : app_(app), primary_(primary) {}
  GtkApplication* app_;
  bool primary_;
};

// Starts compiling the rule that keeps script files out of the window's
// frames; the window's page loads once it is in place. The program calls it
// as soon as the toolkit is up (after the instance claim, on the main
// thread), so that the compile runs while the rest of the start does; a
// window made without it starts it then.
void StartFrameRule();

class NotificationCenter;

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the main loop on the calling thread until the application quits
  // (Quit, the last window closing, SIGINT or SIGTERM). Refuses to start
  // when the bound services are inconsistent (duplicate names or ids) or
  // the instance claim is not primary. A later start of the program
  // presents the window again (showing it when hidden).
  Error Run(int argc, char** argv);
  // From any thread.
  void Quit();
  // After Run: false when calls of the page were still running at the end
  // of its wait (calls_stop_wait), and may still use what they reach.
  bool CallsStopped() const { return calls_stopped_; }

  // Queues fn on the main loop; jobs run in the order they were posted.
  // Jobs posted before Run or after the loop ended are dropped.
  void Post(std::function<void()> fn);
  // Queues fn on the main loop once delay has passed (as Post does then).
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs fn on the main thread and waits until it has run (inline when
  // called on the main thread); true when it ran. False when the loop ended
  // without running it: a call waiting when the loop ends is released then,
  // and a call made after it ended fails at once. Unbounded while the loop
  // runs: a caller that must not hang wraps it.
  bool InvokeSync(const std::function<void()>& fn);
  bool OnMainThread() const;
  // Ends when the main loop has ended (or the App goes): for waits on an
  // answer that only the loop can give, such as a dialog's.
  const Context& LoopContext() const { return loop_ctx_; }
  // Runs fn on the worker pool that serves bound calls; false when the pool
  // is not running or is full.
  bool RunInBackground(std::function<void()> fn);

  // Delivers an event to the page: name and one JSON payload (the text of a
  // JSON value, normally an object). Events reach the page in the order of
  // the calls. Never blocks; dropped before the window exists.
  void Emit(std::string name, std::string payload_json);

  // Window operations; call on the main thread.
  void ShowWindow();
  void HideWindow();
  void FocusWindow();
  void MaximiseWindow();
  void SetZoom(double factor);
  bool WindowFocused() const { return focused_.load(); }

  // Opens an http or https link with a host in the system browser; refuses
  // everything else.
  Error OpenURL(const std::string& url);

  // Main thread only; null before Run created them.
  GtkApplication* Application() const { return app_; }
  GtkWidget* Window() const { return window_; }
  GtkWidget* WebView() const { return view_; }

  // Native notifications through this application (GNotification).
  NotificationCenter& Notifications() { return *notifications_; }

  // The per-process token the page script carries (tests forge calls
  // without it).
  const std::string& Token() const { return token_; }

 private:
  struct Impl;
  friend struct Impl;
  void RunJobs();

  AppOptions opts_;
  std::string token_;
  Context loop_ctx_;
  CancelFunc end_loop_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<NotificationCenter> notifications_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::atomic<bool> focused_{false};
  bool calls_stopped_ = true;

  std::mutex jobs_mu_;  // guards jobs_, timers_, idle_scheduled_, idle_source_, loop_running_
  std::vector<std::function<void()>> jobs_;
  std::vector<unsigned> timers_;  // PostAfter's sources still pending
  bool idle_scheduled_ = false;
  unsigned idle_source_ = 0;  // the pending RunJobs source, 0 when none
  bool loop_running_ = false;
};

}  // namespace kestiva::shell
