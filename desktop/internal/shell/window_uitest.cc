// Drives the real window: a private Xvfb server, the GTK application with
// its WebKit view, and a test page served through the app's scheme. The GTK
// loop owns the process's main thread; the tests run on a second thread once
// the page has loaded and talk to the page through the same paths the
// frontend uses.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/base/sync.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/shell/bind.h"
#include "desktop/internal/shell/bridge.h"
#include "desktop/internal/shell/window_harness.h"

namespace kestiva::shell {
namespace {

constexpr auto kWait = std::chrono::seconds(30);  // generous bound on events that must happen

App* g_app = nullptr;
Channel<std::string>* g_opened = nullptr;  // links handed to the system browser
Channel<Json>* g_done = nullptr;           // reports the page sends back
std::atomic<int> g_say_calls{0};

Result<Json> Eval(const std::string& body, Json args = Json::object()) {
  return EvalInPage(*g_app, body, args, kWait);
}

Json MustEval(const std::string& body, Json args = Json::object()) {
  auto r = Eval(body, std::move(args));
  EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error().Message());
  return r ? *r : Json();
}

TEST(ShellWindow, CallsByIDAndByName) {
  const uint32_t id = MethodID("test.Echo.Say");
  EXPECT_EQ(MustEval("return await kestiva.callByID(id, ['by id']);", {{"id", id}}), "by id");
  EXPECT_EQ(MustEval("return await kestiva.callByName('test.Echo.Say', ['by name']);"), "by name");
  // Structured results keep their shape.
  Json rows = MustEval("return await kestiva.callByName('test.Echo.Rows', [3]);");
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["subject"], "message 2");
}

TEST(ShellWindow, ErrorTextsReachThePageExactly) {
  const std::string catch_body =
      "try { await kestiva.callByName(name, args); return 'resolved'; }"
      "catch (e) { return (e instanceof Error ? 'Error:' : 'other:') + e.message; }";
  struct Case {
    std::string name;
    Json args;
    std::string want;
  } cases[] = {
      {"test.Echo.Fail", Json::array({"email no longer on server"}), "Error:email no longer on server"},
      {"test.Echo.Fail", Json::array({"reauth_required: sign in to \"a@b.c\" again\nline two — ✓"}),
       "Error:reauth_required: sign in to \"a@b.c\" again\nline two — ✓"},
      {"test.Echo.Nope", Json::array(), "Error:unknown method \"test.Echo.Nope\""},
      {"test.Echo.Say", Json::array(), "Error:test.Echo.Say: want 1 argument(s), got 0"},
  };
  for (const auto& c : cases) {
    // Arguments travel as JSON text so that any value can be passed.
    Json got = MustEval("const name = n; const args = JSON.parse(a);" + catch_body,
                        {{"n", c.name}, {"a", c.args.dump()}});
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ShellWindow, EventsArriveInOrder) {
  constexpr int kCount = 500;
  MustEval(
      "window.__seq = []; const stop = kestiva.on('test:seq', (d) => {"
      "  window.__seq.push(d.i);"
      "  if (d.i === n - 1) { stop(); kestiva.callByName('test.Sync.Report', [window.__seq]); }"
      "}); return true;",
      {{"n", kCount}});
  std::jthread emitter([] {
    for (int i = 0; i < kCount; ++i) g_app->Emit("test:seq", Json{{"i", i}, {"pad", "x"}}.dump());
  });
  auto got = g_done->RecvFor(kWait);
  ASSERT_TRUE(got) << "the last event never arrived";
  ASSERT_EQ(got->size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ((*got)[i], i) << "at position " << i;
}

TEST(ShellWindow, CallsWithoutTheTokenAreRefused) {
  int before = g_say_calls.load();
  const std::string body =
      "try { await window.webkit.messageHandlers.kestiva.postMessage(msg); return 'accepted'; }"
      "catch (e) { return String(e && e.message !== undefined ? e.message : e); }";
  for (std::string msg : {R"({"name":"test.Echo.Say","args":["x"]})",
                          R"({"token":"0000","name":"test.Echo.Say","args":["x"]})",
                          R"({"token":"","op":"toggle-maximise"})"}) {
    EXPECT_EQ(MustEval(body, {{"msg", msg}}), "bridge: call refused") << msg;
  }
  EXPECT_EQ(g_say_calls.load(), before);
}

TEST(ShellWindow, BridgeLivesInTheTopFrameOnly) {
  Json got = MustEval(
      "const f = document.createElement('iframe'); f.src = '/frame.html';"
      "await new Promise((ok) => { f.onload = ok; document.body.appendChild(f); });"
      "const w = f.contentWindow;"
      "return [typeof window.kestiva, typeof w.kestiva, w.document.body.textContent.trim()];");
  EXPECT_EQ(got, Json::array({"object", "undefined", "frame"}));
}

TEST(ShellWindow, PagePolicyBlocksInlineScript) {
  EXPECT_EQ(MustEval("return [window.__marker, window.__inlineRan === true];"),
            Json::array({"page-loaded", false}));
}

TEST(ShellWindow, NavigationAwayFromTheAppIsRefused) {
  // A scripted navigation is refused outright; a clicked link, also one
  // that asks for a new window, goes to the system browser. The view stays on the app.
  MustEval(
      "location.href = 'http://127.0.0.1:9/away';"
      "const a = document.createElement('a'); a.href = 'https://example.com/clicked';"
      "document.body.appendChild(a); a.click(); return true;");
  auto first = g_opened->RecvFor(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "https://example.com/clicked");
  MustEval(
      "const a = document.createElement('a'); a.href = 'https://example.com/popup'; a.target = '_blank';"
      "document.body.appendChild(a); a.click(); return true;");
  auto second = g_opened->RecvFor(kWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "https://example.com/popup");
  EXPECT_EQ(MustEval("return [location.origin + location.pathname, window.__marker];"),
            Json::array({"kestiva://app/", "page-loaded"}));
  EXPECT_FALSE(g_opened->TryRecv()) << "a scripted navigation must not open the browser";
}

// --- harness -------------------------------------------------------------

}  // namespace
}  // namespace kestiva::shell

int main(int argc, char** argv) {
  using namespace kestiva;
  using namespace kestiva::shell;
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (!StartPrivateXServer()) {
    std::fprintf(stderr, "shell_window_test: could not start Xvfb\n");
    return 1;
  }

  Channel<std::string> opened(16);
  Channel<Json> done(16);
  g_opened = &opened;
  g_done = &done;

  Registry registry;
  Bind(registry, "test", "Echo", "Say", [](std::string s) {
    ++g_say_calls;
    return s;
  });
  Bind(registry, "test", "Echo", "Fail", [](std::string text) -> Error { return Error::New(text); });
  Bind(registry, "test", "Echo", "Rows", [](int n) {
    Json rows = Json::array();
    for (int i = 0; i < n; ++i) rows.push_back({{"id", i}, {"subject", "message " + std::to_string(i)}});
    return rows;
  });
  Bind(registry, "test", "Sync", "Report", [&done](Json seq) { done.TrySend(std::move(seq)); });

  int result = 1;
  std::jthread tests;
  std::atomic<bool> started{false};
  Signal ready;
  AppOptions opts;
  opts.services = &registry;
  opts.assets = DirectoryAssets(KESTIVA_SHELL_TESTDATA);
  opts.window.start_maximised = false;
  opts.open_external = [&opened](const std::string& url) { opened.TrySend(url); };
  // The tests start once the page has loaded the first time.
  opts.on_runtime_ready = [&] {
    if (started.exchange(true)) return;
    ready.Notify();
    tests = std::jthread([&] {
      result = RUN_ALL_TESTS();
      g_app->Quit();
    });
  };
  App app(std::move(opts));
  g_app = &app;
  // A web engine that cannot start must fail the run, not hang it.
  std::jthread watchdog([&ready] {
    if (!ready.WaitFor(std::chrono::seconds(60))) {
      std::fprintf(stderr, "shell_window_test: the page did not load within 60s\n");
      StopPrivateXServer();
      _exit(2);
    }
  });
  Error err = app.Run(argc, argv);
  tests = {};
  StopPrivateXServer();
  if (err) {
    std::fprintf(stderr, "shell_window_test: %s\n", err.Message().c_str());
    return 1;
  }
  return result;
}
