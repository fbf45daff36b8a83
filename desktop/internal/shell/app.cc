#include "desktop/internal/shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <thread>
#include <utility>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/platform/open.h"
#include "desktop/internal/shell/bridge.h"
#include "desktop/internal/shell/call_pool.h"
#include "desktop/internal/shell/page_holds.h"
#include "desktop/internal/shell/notifications.h"

namespace kestiva::shell {

const char kAppScheme[] = "kestiva";
const char kAppOrigin[] = "kestiva://app";

// Scripts and styles come only from the app itself (inline styles are
// allowed for the frontend's layout code); mail HTML is shown in sandboxed
// srcdoc frames (Bridge's mailFrame); nothing may be fetched from or posted
// to anywhere else.
const char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' blob:; "
    "connect-src 'self'; frame-src 'self' about:; child-src 'self' about:; worker-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

bool IsAppURI(std::string_view uri) {
  std::string_view origin = kAppOrigin;
  if (uri.substr(0, origin.size()) != origin) return false;
  uri.remove_prefix(origin.size());
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

bool IsWebLink(std::string_view uri) { return uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0; }

enum class LoopState { kNotStarted, kRunning, kEnded };

// No frame below the top one may run script: mail HTML is shown in frames
// (sandboxed without script, see Bridge), and a frame that holds the app's
// origin and runs script could reach the page and the bridge through its
// parent. Inline script and event-handler attributes are already refused by
// the policy, which frames inherit; this rule refuses script files.
constexpr char kFrameScriptRule[] =
    R"([{"trigger":{"url-filter":".*","resource-type":["script"],"load-context":["child-frame"]},)"
    R"("action":{"type":"block"}}])";

// Creates dir (0700, parents as needed) or, when it exists, makes sure it is
// a directory of this user and tightens its mode to 0700. The web engine
// keeps cookies, local storage and cached pages of the app there.
bool EnsurePrivateDir(const std::string& dir) {
  if (dir.empty()) return false;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    Logf("shell: create %s: %s", dir.c_str(), g_strerror(errno));
    return false;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Logf("shell: %s is not a directory", dir.c_str());
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    Logf("shell: %s belongs to another user", dir.c_str());
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0) {
      Logf("shell: tighten %s: %s", dir.c_str(), g_strerror(errno));
      return false;
    }
    Logf("shell: %s had mode %#o; tightened to 0700", dir.c_str(), unsigned(st.st_mode & 07777));
  }
  return true;
}

}  // namespace

struct App::Impl {
  App* self;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<CallPool> pool;
  LoopState state = LoopState::kNotStarted;  // guarded by self->jobs_mu_
  std::condition_variable_any state_changed;
  std::vector<guint> signal_sources;

  // The page loaded now (WindowPages numbers them); 0 before the first.
  // Main thread only.
  uint64_t page = 0;
  // The page in the view went: what it still holds in the back end ends.
  void PageGone() {
    if (page != 0) WindowPages().Gone(page);
  }

  // The last button press on the view, for starting a window move.
  GdkDevice* press_device = nullptr;
  double press_x = 0, press_y = 0;
  guint32 press_time = 0;
  int press_button = 0;

  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void OnActivate(GtkApplication*, gpointer data);
  static void OnShutdown(GApplication*, gpointer data);
  static gboolean OnUnixSignal(gpointer data);
  static void OnActiveChanged(GObject*, GParamSpec*, gpointer data);
  static gboolean OnCloseRequest(GtkWindow*, gpointer data);
  static gboolean OnDrop(GtkDropTarget*, const GValue* value, double x, double y, gpointer data);
  static void OnPressed(GtkGestureClick* gesture, int n_press, double x, double y, gpointer data);
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);

  // When the web process last ended by itself: a second end within a minute
  // shows the error page instead of reloading into the same fault.
  std::optional<std::chrono::steady_clock::time_point> last_crash;

  void WindowOp(const std::string& op);
  // Makes the web engine's data folder private (its cache folder is made
  // private where the frame rule is compiled).
  void PrepareEngineDirs(WebKitWebView* view);
  void LoadWithFrameRule();
  void FinishAsset(WebKitURISchemeRequest* request, const Asset& asset);
  void CreateWindow();
  void EndLoop();
};

App::App(AppOptions options) : opts_(std::move(options)), token_(RandomHex(32)), impl_(std::make_unique<Impl>()) {
  std::tie(loop_ctx_, end_loop_) = WithCancel(Context::Background());
  impl_->self = this;
  notifications_ = std::make_unique<NotificationCenter>(this);
}

App::~App() {
  end_loop_();
  {
    std::lock_guard lk(jobs_mu_);
    for (unsigned id : timers_) g_source_remove(id);
    timers_.clear();
    if (idle_source_ != 0) g_source_remove(idle_source_);
    idle_source_ = 0;
  }
  impl_->pool.reset();
}

bool App::OnMainThread() const { return g_main_context_is_owner(g_main_context_default()); }

void App::Post(std::function<void()> fn) {
  std::lock_guard lk(jobs_mu_);
  if (impl_->state == LoopState::kEnded) return;
  jobs_.push_back(std::move(fn));
  if (!idle_scheduled_) {
    idle_scheduled_ = true;
    idle_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          static_cast<App*>(data)->RunJobs();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

void App::PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  struct Delayed {
    App* app;
    guint id = 0;
    std::function<void()> fn;
  };
  auto* d = new Delayed{this, 0, std::move(fn)};
  std::lock_guard lk(jobs_mu_);
  if (impl_->state == LoopState::kEnded) {
    delete d;
    return;
  }
  // Timers still pending when the App goes are removed with it (~App).
  d->id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(0, delay.count())),
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Delayed*>(data);
        {
          std::lock_guard lk(d->app->jobs_mu_);
          std::erase(d->app->timers_, d->id);
        }
        d->app->Post(std::move(d->fn));
        return G_SOURCE_REMOVE;
      },
      d, [](gpointer data) { delete static_cast<Delayed*>(data); });
  timers_.push_back(d->id);
}

void App::RunJobs() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lk(jobs_mu_);
    batch.swap(jobs_);
    idle_scheduled_ = false;
    idle_source_ = 0;
  }
  for (auto& fn : batch) fn();
}

namespace {

// One InvokeSync call: whether its job ran, or was dropped because the loop
// ended (or had ended) without running it.
class SyncCall {
 public:
  void Finish(bool ran) {
    {
      std::lock_guard lk(mu_);
      if (state_ != kWaiting) return;
      state_ = ran ? kRan : kDropped;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return state_ != kWaiting; });
    return state_ == kRan;
  }

 private:
  enum { kWaiting, kRan, kDropped };
  std::mutex mu_;  // guards state_
  std::condition_variable cv_;
  int state_ = kWaiting;
};

// Lives in the queued job: a job that goes without running (the queue is
// dropped when the loop ends, or refused after it) releases its caller.
class DropsCall {
 public:
  explicit DropsCall(std::shared_ptr<SyncCall> call) : call_(std::move(call)) {}
  ~DropsCall() { call_->Finish(false); }
  DropsCall(const DropsCall&) = delete;
  DropsCall& operator=(const DropsCall&) = delete;
  SyncCall& call() { return *call_; }

 private:
  std::shared_ptr<SyncCall> call_;
};

}  // namespace

bool App::InvokeSync(const std::function<void()>& fn) {
  if (OnMainThread()) {
    fn();
    return true;
  }
  auto call = std::make_shared<SyncCall>();
  {
    auto guard = std::make_shared<DropsCall>(call);
    Post([&fn, guard] {
      fn();
      guard->call().Finish(true);
    });
  }
  return call->Wait();
}

bool App::RunInBackground(std::function<void()> fn) { return impl_->pool && impl_->pool->Submit(std::move(fn)); }

void App::Quit() {
  Post([this] {
    if (app_) g_application_quit(G_APPLICATION(app_));
  });
}

void App::Emit(std::string name, std::string payload_json) {
  Post([this, name = std::move(name), payload = std::move(payload_json)] {
    if (!view_) return;  // no window yet: nobody to tell
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The payload travels as an argument, never as script text.
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view_), "window.kestiva && window.kestiva.__dispatch(name, payload);", -1,
        g_variant_builder_end(&b), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (v) g_object_unref(v);
          if (err) {
            Debugf("shell: event delivery: %s", err->message);
            g_error_free(err);
          }
        },
        nullptr);
  });
}

void App::ShowWindow() {
  if (window_) gtk_widget_set_visible(window_, TRUE);
}
void App::HideWindow() {
  if (window_) gtk_widget_set_visible(window_, FALSE);
}
void App::FocusWindow() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}
void App::MaximiseWindow() {
  if (window_) gtk_window_maximize(GTK_WINDOW(window_));
}
void App::SetZoom(double factor) {
  if (view_) webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view_), factor);
}

Error App::OpenURL(const std::string& url) {
  auto normal = platform::ValidateExternalURL(url);
  if (!normal) return normal.error();
  if (opts_.open_external) {
    opts_.open_external(*normal);
    return {};
  }
  return platform::OpenPath(*normal);
}

Result<std::unique_ptr<InstanceClaim>> InstanceClaim::Claim(const std::string& application_id) {
  if (!g_application_id_is_valid(application_id.c_str())) {
    return Fail(Errorf("shell: invalid application id %s", Quote(application_id).c_str()));
  }
  GtkApplication* app = gtk_application_new(application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &err)) {
    Error e = Errorf("shell: register %s with the session bus: %s", application_id.c_str(),
                     err ? err->message : "unknown error");
    if (err) g_error_free(err);
    g_object_unref(app);
    return Fail(e);
  }
  bool primary = !g_application_get_is_remote(G_APPLICATION(app));
  return std::unique_ptr<InstanceClaim>(new InstanceClaim(app, primary));
}

InstanceClaim::~InstanceClaim() { g_object_unref(app_); }

Error InstanceClaim::PresentPrimary() {
  if (primary_) return Error::New("shell: this start is the running instance");
  // On a start that is not primary the application's run only sends the
  // running instance its "activate" (which presents the window), waits for
  // the message to go out, and lets go of the bus cleanly.
  char name[] = "kestiva";
  char* args[] = {name, nullptr};
  int status = g_application_run(G_APPLICATION(app_), 1, args);
  if (status != 0) return Errorf("shell: ask the running instance for its window: status %d", status);
  return {};
}

Error App::Run(int, char** argv) {
  if (!opts_.services) return Error::New("shell: no bound services");
  if (opts_.instance && !opts_.instance->Primary()) return Error::New("shell: another instance is running");
  if (Error err = opts_.services->Err()) return Wrap("shell: bound services", err);
  if (!opts_.assets) return Error::New("shell: no asset source");
  impl_->bridge = std::make_unique<Bridge>(
      *opts_.services, token_, [this](const std::string& op) { Post([this, op] { impl_->WindowOp(op); }); });
  impl_->pool = std::make_unique<CallPool>(opts_.call_workers);

  g_set_application_name(opts_.name.c_str());
  if (opts_.instance) {
    app_ = GTK_APPLICATION(g_object_ref(opts_.instance->Application()));
  } else {
    app_ = gtk_application_new(opts_.application_id.c_str(), G_APPLICATION_NON_UNIQUE);
  }
  g_signal_connect(app_, "activate", G_CALLBACK(Impl::OnActivate), impl_.get());
  g_signal_connect(app_, "shutdown", G_CALLBACK(Impl::OnShutdown), impl_.get());
  notifications_->Attach();
  // SIGINT and SIGTERM end the loop the normal way, so shutdown runs.
  impl_->signal_sources.push_back(g_unix_signal_add(SIGINT, Impl::OnUnixSignal, impl_.get()));
  impl_->signal_sources.push_back(g_unix_signal_add(SIGTERM, Impl::OnUnixSignal, impl_.get()));
  {
    std::lock_guard lk(jobs_mu_);
    impl_->state = LoopState::kRunning;
  }
  char* args[] = {argv && argv[0] ? argv[0] : const_cast<char*>("kestiva"), nullptr};
  int status = g_application_run(G_APPLICATION(app_), 1, args);
  impl_->EndLoop();
  end_loop_();
  for (guint id : impl_->signal_sources) g_source_remove(id);
  impl_->signal_sources.clear();
  std::optional<Duration> wait;
  if (opts_.calls_stop_wait) wait = opts_.calls_stop_wait();
  calls_stopped_ = impl_->pool->StopWithin(wait);
  if (!calls_stopped_) {
    Logf("shell: calls of the page still running after the stop's wait (%s) end with the process",
         wait ? FormatDuration(*wait).c_str() : "none");
  }
  impl_->pool.reset();
  window_ = nullptr;
  view_ = nullptr;
  g_object_unref(app_);
  app_ = nullptr;
  if (status != 0) return Errorf("shell: application exited with status %d", status);
  return {};
}

gboolean App::Impl::OnUnixSignal(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  Logf("shell: signal received, quitting");
  if (impl->self->app_) g_application_quit(G_APPLICATION(impl->self->app_));
  return G_SOURCE_CONTINUE;
}

void App::Impl::EndLoop() {
  // Nothing runs on this loop again: jobs still queued are dropped, which
  // releases the InvokeSync callers waiting on them, and later calls are
  // refused at once (Post drops them).
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lk(self->jobs_mu_);
    state = LoopState::kEnded;
    dropped.swap(self->jobs_);
    if (self->idle_source_ != 0) g_source_remove(self->idle_source_);
    self->idle_source_ = 0;
    self->idle_scheduled_ = false;
  }
  dropped.clear();
}

void App::Impl::OnShutdown(GApplication*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // The loop has stopped for good before the shutdown hook runs. A worker
  // parked on a main-thread call would wait for the end of the hook, and
  // the hook may wait for that worker: it is let go now.
  impl->EndLoop();
  if (impl->self->opts_.on_shutdown) impl->self->opts_.on_shutdown();
}

void App::Impl::OnActivate(GtkApplication*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->self->window_) {
    gtk_window_present(GTK_WINDOW(impl->self->window_));
    return;
  }
  impl->CreateWindow();
  if (impl->self->opts_.on_started) impl->self->opts_.on_started();
}

namespace {

// The window's own options, kept on the window for the monitors' handler.
constexpr char kWindowOptionsKey[] = "kestiva-window-options";

// The smallest width and height among the display's monitors, in logical
// pixels: the window must fit whichever of them it is shown on. {0, 0} when
// none is known yet.
std::pair<int, int> SmallestScreen(GdkDisplay* display) {
  if (display == nullptr) return {0, 0};
  GListModel* monitors = gdk_display_get_monitors(display);
  int w = 0, h = 0;
  for (guint i = 0, n = g_list_model_get_n_items(monitors); i < n; ++i) {
    auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, i));
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    g_object_unref(monitor);
    if (g.width <= 0 || g.height <= 0) continue;
    w = w == 0 ? g.width : std::min(w, g.width);
    h = h == 0 ? g.height : std::min(h, g.height);
  }
  return {w, h};
}

void OnMonitorsChanged(GListModel*, guint, guint, guint, gpointer data) {
  GtkWidget* window = GTK_WIDGET(data);
  auto [screen_w, screen_h] = SmallestScreen(gtk_widget_get_display(window));
  const auto* opts = static_cast<const WindowOptions*>(g_object_get_data(G_OBJECT(window), kWindowOptionsKey));
  if (opts == nullptr) return;
  WindowSizes sizes = FitWindowToScreen(*opts, screen_w, screen_h);
  gtk_widget_set_size_request(window, sizes.min_width, sizes.min_height);
}

}  // namespace

WindowSizes FitWindowToScreen(const WindowOptions& w, int screen_width, int screen_height) {
  WindowSizes s{w.width, w.height, w.min_width, w.min_height};
  if (screen_width <= 0 || screen_height <= 0) return s;
  // The desktop's bars and the window's own edge take some of the screen:
  // about a twentieth of its height, at least 32 pixels.
  const int room_w = screen_width;
  const int room_h = std::max(1, screen_height - std::max(32, screen_height / 20));
  s.min_width = std::min(s.min_width, room_w);
  s.min_height = std::min(s.min_height, room_h);
  s.width = std::clamp(s.width, s.min_width, room_w);
  s.height = std::clamp(s.height, s.min_height, room_h);
  return s;
}

void App::Impl::CreateWindow() {
  App& a = *self;
  const WindowOptions& w = a.opts_.window;
  a.window_ = gtk_application_window_new(a.app_);
  GtkWindow* win = GTK_WINDOW(a.window_);
  gtk_window_set_title(win, w.title.c_str());
  auto [screen_w, screen_h] = SmallestScreen(gtk_widget_get_display(a.window_));
  WindowSizes sizes = FitWindowToScreen(w, screen_w, screen_h);
  gtk_window_set_default_size(win, sizes.width, sizes.height);
  gtk_widget_set_size_request(a.window_, sizes.min_width, sizes.min_height);
  // A screen plugged in or out, or its scale changed, moves the bound.
  g_object_set_data_full(G_OBJECT(a.window_), kWindowOptionsKey, new WindowOptions(w),
                         [](gpointer p) { delete static_cast<WindowOptions*>(p); });
  GListModel* monitors = gdk_display_get_monitors(gtk_widget_get_display(a.window_));
  g_signal_connect_object(monitors, "items-changed", G_CALLBACK(OnMonitorsChanged), a.window_, G_CONNECT_DEFAULT);
  gtk_window_set_decorated(win, !w.frameless);
  g_signal_connect(a.window_, "notify::is-active", G_CALLBACK(OnActiveChanged), this);
  g_signal_connect(a.window_, "close-request", G_CALLBACK(OnCloseRequest), this);

  // The token and the message handler live in a script world of their own;
  // the page's world gets window.kestiva without the token (see Bridge).
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::kestiva", G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kestiva", Bridge::kScriptWorld);
  // Top frame only, and only on the app's own pages.
  const char* allow[] = {"kestiva://app/*", nullptr};
  std::string bridge_script = bridge->BridgeScript();
  WebKitUserScript* us = webkit_user_script_new_for_world(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                          Bridge::kScriptWorld, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  std::string page_script = bridge->PageScript();
  us = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  a.view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitWebView* view = WEBKIT_WEB_VIEW(a.view_);
  WebKitWebContext* ctx = webkit_web_view_get_context(view);
  webkit_web_context_register_uri_scheme(ctx, kAppScheme, OnSchemeRequest, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), kAppScheme);
  PrepareEngineDirs(view);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, DebugEnabled());
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, DebugEnabled());

  GdkRGBA bg{w.background.r / 255.0f, w.background.g / 255.0f, w.background.b / 255.0f, w.background.a / 255.0f};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);

  GtkGesture* press = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
  g_signal_connect(press, "pressed", G_CALLBACK(OnPressed), this);
  gtk_widget_add_controller(a.view_, GTK_EVENT_CONTROLLER(press));

  if (w.file_drop) {
    GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drop), GTK_PHASE_CAPTURE);
    g_signal_connect(drop, "drop", G_CALLBACK(OnDrop), this);
    gtk_widget_add_controller(a.view_, GTK_EVENT_CONTROLLER(drop));
  }

  gtk_window_set_child(win, a.view_);
  if (w.start_maximised) gtk_window_maximize(win);
  // Shown once the page's load has begun (FinishLoad): realising the window
  // sets up its renderer on this thread, which takes a good part of a second
  // on machines without a GPU, and meanwhile the web process can start and
  // fetch the page.
  LoadWithFrameRule();
}

void App::Impl::PrepareEngineDirs(WebKitWebView* view) {
  if (WebKitNetworkSession* session = webkit_web_view_get_network_session(view)) {
    WebKitWebsiteDataManager* dm = webkit_network_session_get_website_data_manager(session);
    if (const char* data = webkit_website_data_manager_get_base_data_directory(dm)) EnsurePrivateDir(data);
  }
}

namespace {

struct PendingLoad {
  WebKitWebView* view;  // a reference of its own
  GtkWindow* window;    // a reference of its own
  std::string url;
};

void FinishLoad(PendingLoad* p, WebKitUserContentFilter* filter) {
  if (filter) webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(p->view), filter);
  webkit_web_view_load_uri(p->view, p->url.c_str());
  if (!gtk_widget_get_visible(GTK_WIDGET(p->window))) gtk_window_present(p->window);
  g_object_unref(p->window);
  g_object_unref(p->view);
  delete p;
}

// The frame rule, compiled once per process; touched on the main thread
// only.
struct FrameRule {
  bool started = false;
  bool done = false;
  WebKitUserContentFilter* filter = nullptr;  // kept for the process; null when it could not be compiled
  std::vector<std::function<void(WebKitUserContentFilter*)>> waiting;
};

FrameRule& TheFrameRule() {
  static FrameRule rule;
  return rule;
}

void FrameRuleCompiled(WebKitUserContentFilter* filter) {
  FrameRule& r = TheFrameRule();
  r.filter = filter;
  r.done = true;
  auto waiting = std::move(r.waiting);
  for (auto& fn : waiting) fn(filter);
}

// The web engine's cache folder of the default session, the one the
// window's pages use, made private; empty when it cannot be.
std::string FrameRuleDir() {
  WebKitNetworkSession* session = webkit_network_session_get_default();
  const char* cache =
      session ? webkit_website_data_manager_get_base_cache_directory(
                    webkit_network_session_get_website_data_manager(session))
              : nullptr;
  const char* prog = g_get_prgname();
  std::string cache_dir = cache ? cache : std::string(g_get_user_cache_dir()) + "/" + (prog ? prog : "kestiva");
  if (!EnsurePrivateDir(cache_dir)) return "";
  return cache_dir + "/content-filters";
}

// Runs fn with the compiled rule (null when there is none) once its compile
// has ended: at once when it has.
void WithFrameRule(std::function<void(WebKitUserContentFilter*)> fn) {
  StartFrameRule();
  FrameRule& r = TheFrameRule();
  if (r.done) {
    fn(r.filter);
  } else {
    r.waiting.push_back(std::move(fn));
  }
}

}  // namespace

void StartFrameRule() {
  FrameRule& r = TheFrameRule();
  if (r.started) return;
  r.started = true;
  const std::string dir = FrameRuleDir();
  if (dir.empty() || !EnsurePrivateDir(dir)) {
    Logf("shell: frame rule: no folder to compile it in; frames are held back by the page policy alone");
    FrameRuleCompiled(nullptr);
    return;
  }
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
  GBytes* rule = g_bytes_new_static(kFrameScriptRule, sizeof(kFrameScriptRule) - 1);
  webkit_user_content_filter_store_save(
      store, "kestiva-frames", rule, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), res, &err);
        if (!filter) {
          Logf("shell: frame rule: %s; frames are held back by the page policy alone",
               err ? err->message : "not compiled");
          if (err) g_error_free(err);
        }
        FrameRuleCompiled(filter);
      },
      nullptr);
  g_bytes_unref(rule);
  g_object_unref(store);
}

// Adds the frame rule (compiled by the web engine off the main thread, and
// kept in its cache folder) and only then loads the app's page, so that no
// page of the app is shown without it. When the rule cannot be compiled the
// page still loads: the policy alone keeps inline script out of frames.
void App::Impl::LoadWithFrameRule() {
  App& a = *self;
  const WindowOptions& w = a.opts_.window;
  auto* p = new PendingLoad{WEBKIT_WEB_VIEW(g_object_ref(a.view_)), GTK_WINDOW(g_object_ref(a.window_)),
                            std::string(kAppOrigin) + (w.url.empty() || w.url.front() != '/' ? "/" : "") + w.url};
  WithFrameRule([p](WebKitUserContentFilter* filter) { FinishLoad(p, filter); });
}

void App::Impl::OnActiveChanged(GObject*, GParamSpec*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  App& a = *impl->self;
  bool focused = gtk_window_is_active(GTK_WINDOW(a.window_));
  a.focused_.store(focused);
  if (a.opts_.on_focus) a.opts_.on_focus(focused);
}

gboolean App::Impl::OnCloseRequest(GtkWindow*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->self->opts_.on_close_request && impl->self->opts_.on_close_request()) return TRUE;
  return FALSE;
}

void App::Impl::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Another document took the view: calls from here on are its calls.
  if (event == WEBKIT_LOAD_COMMITTED) {
    impl->PageGone();
    impl->page = WindowPages().NewPage();
  }
  if (event == WEBKIT_LOAD_FINISHED && impl->self->opts_.on_runtime_ready) impl->self->opts_.on_runtime_ready();
}

// The page's process is gone: without this the window keeps the last frame
// it painted and answers nothing. The first end reloads the page; another
// within a minute shows a plain page whose one button loads the app again
// (a link to its own origin, so it needs no script).
void App::Impl::OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->PageGone();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory" : "it crashed";
  const auto now = std::chrono::steady_clock::now();
  const bool again = impl->last_crash && now - *impl->last_crash < std::chrono::minutes(1);
  impl->last_crash = now;
  if (!again) {
    Logf("shell: the page's web process ended (%s); reloading the page", why);
    std::string url = std::string(kAppOrigin) + "/";
    webkit_web_view_load_uri(view, url.c_str());
    return;
  }
  Logf("shell: the page's web process ended again within a minute (%s); showing the error page", why);
  static const char kErrorPage[] =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Kestiva</title>"
      "<style>body{font-family:system-ui,sans-serif;margin:0;display:flex;align-items:center;justify-content:center;"
      "height:100vh;background:#ebe8e1;color:#1d1f23}main{max-width:420px;text-align:center}"
      "button{font:inherit;padding:6px 18px;border-radius:6px;border:1px solid #2f6fde;background:#2f6fde;"
      "color:#fff;cursor:pointer}</style></head><body><main role=\"alert\"><h1>Kestiva's window stopped working</h1>"
      "<p>The part of Kestiva that draws this window stopped twice in a short time. Your mail is safe.</p>"
      "<form method=\"get\" action=\"kestiva://app/\"><button type=\"submit\" autofocus>Reload</button></form>"
      "</main></body></html>";
  std::string base = std::string(kAppOrigin) + "/window-stopped";
  webkit_web_view_load_alternate_html(view, kErrorPage, base.c_str(), nullptr);
}

void App::Impl::OnPressed(GtkGestureClick* gesture, int, double x, double y, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  GtkEventController* c = GTK_EVENT_CONTROLLER(gesture);
  impl->press_device = gtk_event_controller_get_current_event_device(c);
  impl->press_time = gtk_event_controller_get_current_event_time(c);
  impl->press_button = static_cast<int>(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture)));
  impl->press_x = x;
  impl->press_y = y;
  // Only observing: the page gets the click as usual.
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_DENIED);
}

void App::Impl::WindowOp(const std::string& op) {
  App& a = *self;
  if (!a.window_) return;
  GtkWindow* win = GTK_WINDOW(a.window_);
  if (op == "toggle-maximise") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
    return;
  }
  if (op == "minimise") {
    gtk_window_minimize(win);
    return;
  }
  // As the window manager's close button would: the close handler decides
  // (the tray may keep the program running).
  if (op == "close") {
    gtk_window_close(win);
    return;
  }
  if (op == "drag" && press_device) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(a.window_));
    double wx = press_x, wy = press_y;
    gtk_widget_translate_coordinates(a.view_, a.window_, press_x, press_y, &wx, &wy);
    if (surface && GDK_IS_TOPLEVEL(surface)) {
      gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), press_device, press_button, wx, wy, press_time);
    }
  }
}

gboolean App::Impl::OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  App* app = impl->self;
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "bridge: malformed call");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string message(raw);
  g_free(raw);
  webkit_script_message_reply_ref(reply);
  JSCContext* jsc = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto finish = [app, reply, jsc](Result<std::string> result) {
    if (result) {
      JSCValue* v = jsc_value_new_string(jsc, result->c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().Message().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
    (void)app;
  };
  // The call is the page's that sent it, even when it runs after that page
  // went.
  const uint64_t page = impl->page;
  bool queued = impl->pool->Submit([impl, app, page, message = std::move(message), finish]() mutable {
    Result<std::string> result = [&] {
      CallingPageScope as(page);
      return impl->bridge->Handle(message);
    }();
    if (!result && Is(result.error(), Bridge::kErrRefused)) Logf("bridge: refused a call without the app's token");
    app->Post([finish, result = std::move(result)]() mutable { finish(std::move(result)); });
  });
  if (!queued) finish(Fail(Error::New("bridge: too many calls in flight")));
  return TRUE;
}

gboolean App::Impl::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (IsAppURI(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (IsWebLink(uri) && (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || clicked)) {
    if (Error err = impl->self->OpenURL(uri)) Logf("shell: %s", err.Message().c_str());
  } else {
    Logf("shell: refused navigation to %s", RedactURL(uri).c_str());
  }
  return TRUE;
}

void App::Impl::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  App* app = impl->self;
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!IsAppURI(uri)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the app");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* p = webkit_uri_scheme_request_get_path(request);
  std::string path = p && *p ? p : "/";
  AssetRouteRequest route{path, "GET", ""};
  if (const char* m = webkit_uri_scheme_request_get_http_method(request)) route.method = m;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) route.range = r;
  }
  g_object_ref(request);
  bool queued = impl->pool->Submit([impl, app, request, path, route] {
    std::optional<Asset> asset;
    if (app->opts_.attachment_route && (path.rfind("/_attachment/", 0) == 0 || path.rfind("/_thumbnail/", 0) == 0)) {
      asset = app->opts_.attachment_route(route);
    }
    if (!asset && app->opts_.middleware) asset = app->opts_.middleware(path);
    if (!asset) {
      auto found = app->opts_.assets(path);
      if (found) {
        asset = std::move(*found);
      } else {
        asset = Asset{Is(found.error(), kErrNotFound) ? 404 : 500,
                      "text/plain; charset=utf-8",
                      Is(found.error(), kErrNotFound) ? "not found" : "error",
                      {}};
      }
    }
    app->Post([impl, request, asset = std::move(*asset)] {
      impl->FinishAsset(request, asset);
      g_object_unref(request);
    });
  });
  if (!queued) {
    impl->FinishAsset(request, Asset{503, "text/plain; charset=utf-8", "busy", {}});
    g_object_unref(request);
  }
}

void App::Impl::FinishAsset(WebKitURISchemeRequest* request, const Asset& asset) {
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(resp, asset.status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, asset.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // An asset may add a policy of its own (an attachment adds "sandbox"):
  // every policy of a response is enforced, so one added beside the app's
  // can only narrow what the page may do, never widen it. The headers the
  // shell sets itself are not the asset's to replace.
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
  for (const auto& [k, v] : asset.headers) {
    if (g_ascii_strcasecmp(k.c_str(), "X-Content-Type-Options") == 0 ||
        g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
      continue;
    }
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean App::Impl::OnDrop(GtkDropTarget*, const GValue* value, double x, double y, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  App* app = impl->self;
  auto dropped = std::make_shared<DroppedFiles>();
  auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
  GSList* files = list ? gdk_file_list_get_files(list) : nullptr;
  for (GSList* f = files; f; f = f->next) {
    if (char* path = g_file_get_path(G_FILE(f->data))) {
      dropped->paths.push_back(path);
      g_free(path);
    }
  }
  g_slist_free(files);
  if (!app->opts_.on_files_dropped) return TRUE;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "x", g_variant_new_double(x));
  g_variant_builder_add(&b, "{sv}", "y", g_variant_new_double(y));
  struct Pending {
    App* app;
    Impl* impl;
    std::shared_ptr<DroppedFiles> dropped;
  };
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(app->view_),
      "const el = document.elementFromPoint(x, y);"
      "const t = el && el.closest('[data-file-drop-target]');"
      "return t ? String(t.getAttribute('data-file-drop-target')) : '';",
      // In the bridge's world, whose DOM functions the page cannot replace.
      -1, g_variant_builder_end(&b), Bridge::kScriptWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer user) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(user));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (v && jsc_value_is_string(v)) {
          char* s = jsc_value_to_string(v);
          p->dropped->target = s;
          g_free(s);
        }
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        App* app = p->app;
        auto dropped = p->dropped;
        if (!p->impl->pool->Submit([app, dropped] { app->opts_.on_files_dropped(*dropped); })) {
          Logf("shell: dropped files ignored: the worker queue is full");
        }
      },
      new Pending{app, impl, dropped});
  return TRUE;
}

}  // namespace kestiva::shell
