// The page tests' window, services and polling helpers; see page_harness.h.

#include "desktop/frontend/e2e/page_harness.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/base/sync.h"
#include "core/db/open.h"
#include "core/events/emitter.h"
#include "core/services/accounts/account_service.h"
#include "core/services/email/email_service.h"
#include "core/services/tabs/bundles/bundles.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "desktop/bindings.h"
#include "desktop/internal/appservices/appservices.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/shell/bind.h"
#include "desktop/internal/shell/window_harness.h"
#include "desktop/internal/views/views.h"

namespace kestiva::pagetest {

// Runs a page test program against one window: RunPageTests builds the services as its locals,
// publishes them through these pointers, keeps the window's loop on the calling thread and runs
// the tests on a second one. A test calls StartPageOn to move the services to its database and
// reload the page, then drives the page with Eval and WaitFor. The pointers own nothing, so they
// may be used only while RunPageTests is running.
shell::App* g_app = nullptr;
services::accounts::AccountService* g_accounts = nullptr;
services::tabs::SplitInboxService* g_tabs = nullptr;
services::email::EmailService* g_email = nullptr;
views::Service* g_views = nullptr;
// Goes up by one per on_close_request call, and StartPageOn does not set it back, so a test has to
// compare it with the count it read beforehand.
std::atomic<int> g_close_requests{0};

namespace {
std::function<void(const std::shared_ptr<db::Database>&)> g_use_database;
appservices::SettingsService* g_settings = nullptr;
services::tabs::BundlesService* g_bundles = nullptr;

// The services' events, straight to the page.
class PageEmitter final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    // The services get this emitter before the window exists; what they emit until g_app is set is
    // dropped.
    if (g_app) g_app->Emit(name, DumpJSON(payload));
  }
  bool IsAppFocused() const override { return true; }
};
}  // namespace

Result<Json> Eval(const std::string& body, std::chrono::seconds wait) {
  return shell::EvalInPage(*g_app, body, Json::object(), wait);
}

// A probe is a function body that returns null for "not yet". An error is retried like null, since
// a page in the middle of a reload may fail to answer, but `false` is an answer and ends the wait.
// The probe can run many times, so it should change nothing until it succeeds. On a time-out the
// failure recorded is not fatal and the caller gets a null Json.
Json WaitFor(const std::string& probe) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  std::string last = "no answer";
  // The deadline is checked between probes only: one begun just before it can run its own 5 s past
  // kWait.
  while (std::chrono::steady_clock::now() < until) {
    auto got = Eval(probe, std::chrono::seconds(5));
    if (got && !got->is_null()) return *got;
    last = got ? got->dump() : got.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto text = Eval("return document.body.innerText.slice(0, 1500);", std::chrono::seconds(5));
  ADD_FAILURE() << "page never reached the state of: " << probe << " (last: " << last << ")\npage text:\n"
                << (text ? text->dump() : text.error().Message());
  return Json();
}

void StartPageOn(const std::shared_ptr<db::Database>& database, int64_t group_id) {
  // A re-sort an earlier test started reads the tab service's database.
  g_tabs->WaitForPasses(kWait);
  // A service left out here would go on answering from the previous test's database.
  g_accounts->DB = database;
  g_tabs->DB = database;
  g_email->DB = database;
  g_settings->DB = database;
  g_bundles->DB = database;
  if (g_use_database) g_use_database(database);
  if (group_id > 0) {
    // Captures nothing and reads g_email at each call, so it can outlive this function and follows
    // a later change of database.
    auto query = [](const db::EmailFilter& f) { return g_email->GetEmails(Context::Background(), &f); };
    views::RegisterDefaultsForGroup(g_views, query, group_id);
    g_views->RefreshAll(Context::Background());
  }
  // The page that goes carries a mark its successor lacks. Until the new
  // page is there (which a loaded machine may take long to get to), a probe
  // would read, and click in, the old one, whose services answered before
  // this test's database was in place.
  auto r = Eval("window.__kestivaReplaced = true; setTimeout(() => location.reload(), 0); return true;");
  // setTimeout puts the reload after the script's return, so that the answer gets out before the
  // page goes.
  ASSERT_TRUE(r) << r.error().Message();
  // On the old page the mark is true and the probe gives null; on the new one it is undefined, and
  // the probe gives null until loading is complete, then true.
  ASSERT_EQ(WaitFor("return window.__kestivaReplaced || document.readyState !== 'complete' ? null : true;"), Json(true))
      << "the page did not reload";
  // A rebuild the page that went started, on the database before, can
  // store its rows after the refresh above; built again now, a view that
  // changed tells the new page.
  if (group_id > 0) g_views->RefreshAll(Context::Background());
}

int RunPageTests(const char* program, PageExtras extras) {
  // Listing the tests needs no window, X server or folder.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  char root_template[] = "/tmp/kestiva-page-XXXXXX";
  if (!mkdtemp(root_template)) return 1;
  const std::string root = root_template;
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  // Declared before the services and the database, so it is destroyed after them and the folder
  // goes last.
  struct RemoveRoot {
    std::string dir;
    ~RemoveRoot() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_root{root};

  if (!shell::StartPrivateXServer()) {
    std::fprintf(stderr, "%s: could not start Xvfb\n", program);
    return 1;
  }

  // The first load of the page, before any test, reads an empty database.
  ::setenv("KESTIVA_ENCRYPTION_KEY", "page-test-master-key", 0);
  std::filesystem::create_directories(root + "/initial");
  auto initial = db::OpenMailDatabase(root + "/initial");
  if (!initial) {
    std::fprintf(stderr, "%s: %s\n", program, initial.error().Message().c_str());
    shell::StopPrivateXServer();
    return 1;
  }
  auto emitter = std::make_shared<PageEmitter>();
  services::accounts::AccountService accounts;
  // Re-sort passes keep the tab service alive, so it is shared.
  auto tabs = std::make_shared<services::tabs::SplitInboxService>();
  services::email::EmailService email;
  appservices::SettingsService settings;
  services::tabs::BundlesService bundles;
  accounts.DB = tabs->DB = email.DB = settings.DB = bundles.DB = *initial;
  tabs->Events = bundles.Events = emitter;
  g_accounts = &accounts;
  g_tabs = tabs.get();
  g_email = &email;
  g_settings = &settings;
  g_bundles = &bundles;
  shell::App* app_ptr = nullptr;
  // Takes app_ptr by reference because the app is made further down; until then events are
  // dropped.
  views::Service list_views([&app_ptr](const std::string& name, const Json& payload) {
    if (app_ptr) app_ptr->Emit(name, DumpJSON(payload));
  });
  g_views = &list_views;

  shell::Registry registry;
  desktop::BoundServices bound;
  bound.accounts = &accounts;
  bound.tabs = tabs.get();
  bound.bundles = &bundles;
  bound.settings = &settings;
  bound.email = &email;
  bound.views = &list_views;
  // Has to come before BindServices, which reads what the hook adds to `bound`.
  if (extras.bind) extras.bind(bound, *initial);
  g_use_database = extras.use_database;

  // Stays 1 if the loop ends before the tests have run, so that such a run does not pass.
  int result = 1;
  std::jthread tests;
  std::atomic<bool> started{false};
  Signal ready;
  shell::AppOptions opts;
  opts.services = &registry;
  opts.assets = shell::DirectoryAssets(KESTIVA_FRONTEND_DIST);
  opts.window.start_maximised = false;
  opts.open_external = [](const std::string&) {};
  opts.on_close_request = [] {
    ++g_close_requests;
    return true;
  };
  opts.on_runtime_ready = [&] {
    // Only the first ready page starts the tests; a reload by StartPageOn must not start them
    // again.
    if (started.exchange(true)) return;
    ready.Notify();
    // RUN_ALL_TESTS blocks until the last test is done. On its own thread it leaves the window's
    // loop free to answer the tests' Eval calls.
    tests = std::jthread([&] {
      result = RUN_ALL_TESTS();
      g_app->Quit();
    });
  };
  shell::App app(std::move(opts));
  g_app = &app;
  app_ptr = &app;
  if (Error err = desktop::BindServices(registry, &app, nullptr, bound)) {
    std::fprintf(stderr, "%s: %s\n", program, err.Message().c_str());
    shell::StopPrivateXServer();
    return 1;
  }
  // The calling thread is held in app.Run, so a page that never loads is ended from here. _exit
  // runs no destructors: Xvfb is stopped by hand first, and the temporary folder stays.
  std::jthread watchdog([&ready, program] {
    if (!ready.WaitFor(std::chrono::seconds(60))) {
      std::fprintf(stderr, "%s: the page did not load within 60s\n", program);
      shell::StopPrivateXServer();
      _exit(2);
    }
  });
  const char* args[] = {program};
  Error err = app.Run(1, const_cast<char**>(args));
  // The join also makes `result`, written on the tests' thread, readable here.
  if (tests.joinable()) tests.join();
  // Passes still running use the database and the emitter, so they are waited for before anything
  // is shut down.
  tabs->WaitForPasses(std::chrono::seconds(60));
  if (extras.shutdown) extras.shutdown();
  list_views.Shutdown();
  shell::StopPrivateXServer();
  if (err) {
    std::fprintf(stderr, "%s: %s\n", program, err.Message().c_str());
    return 1;
  }
  return result;
}

void ToPage::Emit(const std::string& name, const nlohmann::json& payload) {
  if (g_app) g_app->Emit(name, DumpJSON(payload));
}

std::string ScreenshotDir() { return KESTIVA_SCREENSHOT_DIR; }

// Saves what the window shows now as a PNG file; answers the path.
std::string Snapshot(const std::string& name) {
  const std::string dir = ScreenshotDir();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name + ".png";
  // Shared by the waiting test and the snapshot callback; whichever lets go last frees it, so a
  // callback that comes after the time-out still has valid memory.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::string path;
  };
  auto w = std::make_shared<Wait>();
  w->path = path;
  g_app->Post([w] {
    // Carries a reference through the C callback's plain pointer; the callback takes it into a
    // unique_ptr, which deletes it.
    auto* holder = new std::shared_ptr<Wait>(w);
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(g_app->WebView()), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
        nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<Wait>> h(static_cast<std::shared_ptr<Wait>*>(data));
          GError* err = nullptr;
          GdkTexture* t = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          bool ok = t && gdk_texture_save_to_png(t, (*h)->path.c_str());
          if (t) g_object_unref(t);
          if (err) g_error_free(err);
          std::lock_guard lk((*h)->mu);
          (*h)->ok = ok;
          (*h)->done = true;
          (*h)->cv.notify_all();
        },
        holder);
  });
  std::unique_lock lk(w->mu);
  // Neither check is fatal: the path is returned even if no picture was written.
  EXPECT_TRUE(w->cv.wait_for(lk, kWait, [&] { return w->done; })) << name;
  EXPECT_TRUE(w->ok) << "no snapshot of " << name;
  return path;
}

}  // namespace kestiva::pagetest
