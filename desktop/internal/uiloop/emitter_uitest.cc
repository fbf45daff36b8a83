// The emitter against the real window: a private Xvfb server, the GTK
// application with its WebKit view and a test page. The GTK loop owns the
// process's main thread; the test runs on a second thread once the page has
// loaded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/base/json.h"
#include "core/base/sync.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/shell/bind.h"
#include "desktop/internal/shell/window_harness.h"
#include "desktop/internal/uiloop/emitter.h"

namespace kestiva::uiloop {
namespace {

constexpr auto kWait = std::chrono::seconds(30);  // generous bound on events that must happen

ShellEmitter* g_emitter = nullptr;
Channel<int>* g_seen = nullptr;     // each "emails:new" the page received
Channel<Json>* g_report = nullptr;  // everything it received, on "test:done"

TEST(EmitterWindow, ThrottledEventReachesThePageOnceWithTheLastPayload) {
  g_emitter->Emit("emails:new", Json{{"n", 1}});
  // Inside the 100 ms window of the first: held back and merged.
  g_emitter->Emit("emails:new", Json{{"n", 2}});
  g_emitter->Emit("emails:new", Json{{"n", 3}});
  // The page tells of each event through a call of its own, and two calls
  // may reach this side in either order: the order the page saw them in is
  // in its report below.
  std::multiset<int> seen;
  for (int i = 0; i < 2; ++i) {
    auto n = g_seen->RecvFor(kWait);
    ASSERT_TRUE(n) << "the page told of " << seen.size() << " event(s) only";
    seen.insert(*n);
  }
  EXPECT_EQ(seen, (std::multiset<int>{1, 3}));
  // Nothing is held any more, so a later event proves nothing else came.
  g_emitter->Emit("test:done", Json::object());
  auto report = g_report->RecvFor(kWait);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, Json::array({1, 3}));
  EXPECT_EQ(g_emitter->DropCount(), 0u);
}

}  // namespace
}  // namespace kestiva::uiloop

int main(int argc, char** argv) {
  using namespace kestiva;
  using namespace kestiva::uiloop;
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (!shell::StartPrivateXServer()) {
    std::fprintf(stderr, "uiloop_window_test: could not start Xvfb\n");
    return 1;
  }

  Channel<int> seen(16);
  Channel<Json> report(4);
  g_seen = &seen;
  g_report = &report;

  shell::Registry registry;
  shell::Bind(registry, "test", "Sync", "Seen", [&seen](int n) { Ignore(seen.TrySend(n)); });
  shell::Bind(registry, "test", "Sync", "Report", [&report](Json got) { Ignore(report.TrySend(std::move(got))); });

  int result = 1;
  std::jthread tests;
  std::atomic<bool> started{false};
  Signal ready;
  shell::AppOptions opts;
  opts.services = &registry;
  opts.assets = shell::DirectoryAssets(KESTIVA_UILOOP_TESTDATA);
  opts.window.start_maximised = false;
  shell::App* app_ptr = nullptr;

  MainThreadOptions mt;
  mt.invoke_sync = [&app_ptr](const std::function<void()>& fn) { app_ptr->InvokeSync(fn); };
  MainThreadGuard guard(std::move(mt));
  ShellEmitter emitter(ShellEmitterOptions{EmitterSettings{}, &guard, nullptr, nullptr});
  g_emitter = &emitter;
  opts.on_focus = [&emitter](bool focused) { emitter.SetAppFocused(focused); };
  opts.on_runtime_ready = [&] {
    if (started.exchange(true)) return;
    ready.Notify();
    tests = std::jthread([&] {
      result = RUN_ALL_TESTS();
      app_ptr->Quit();
    });
  };
  shell::App app(std::move(opts));
  app_ptr = &app;
  emitter.SetDeliver([&app](const std::string& name, const std::string& payload) { app.Emit(name, payload); });
  std::jthread watchdog([&ready] {
    if (!ready.WaitFor(std::chrono::seconds(60))) {
      std::fprintf(stderr, "uiloop_window_test: the page did not load within 60s\n");
      shell::StopPrivateXServer();
      _exit(2);
    }
  });
  Error err = app.Run(argc, argv);
  tests = {};
  shell::StopPrivateXServer();
  if (err) {
    std::fprintf(stderr, "uiloop_window_test: %s\n", err.Message().c_str());
    return 1;
  }
  return result;
}
