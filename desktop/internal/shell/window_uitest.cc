// Drives the real window: a private Xvfb server, the GTK application with
// its WebKit view, and a test page served through the app's scheme. The GTK
// loop owns the process's main thread; the tests run on a second thread once
// the page has loaded and talk to the page through the same paths the
// frontend uses.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/attempt.h"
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
std::string g_xdg_root;  // XDG data and cache folders of this run
std::atomic<int> g_close_requests{0};  // the window was asked to close (and kept open)

// The web processes this program started (WebKit names them so); the
// sandbox starts them a few processes below this one.
std::vector<pid_t> WebProcesses() {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> web;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = std::stoi(name);
    parent[pid] = ppid;
    if (line.find("(WebKitWebProces") != std::string::npos) web.push_back(pid);
  }
  std::vector<pid_t> out;
  for (pid_t p : web) {
    for (pid_t up = parent[p]; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == ::getpid()) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

// Kills the page's web process as a crash would, and waits until it is
// gone.
void CrashThePage() {
  auto pids = WebProcesses();
  ASSERT_FALSE(pids.empty()) << "no web process found";
  for (pid_t p : pids) ::kill(p, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    bool alive = false;
    for (pid_t p : pids) alive = alive || std::filesystem::exists("/proc/" + std::to_string(p) + "/stat");
    if (!alive) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "the web process did not end";
}

// Polls probe until it answers non-null; a page that is loading answers an
// error, which counts as not yet.
Json WaitInPage(const std::string& probe) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    auto r = EvalInPage(*g_app, probe, Json::object(), std::chrono::seconds(5));
    if (r && !r->is_null()) return *r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the page never reached the state of: " << probe;
  return Json();
}

Result<Json> Eval(const std::string& body, Json args = Json::object()) { return EvalInPage(*g_app, body, args, kWait); }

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
    Json got =
        MustEval("const name = n; const args = JSON.parse(a);" + catch_body, {{"n", c.name}, {"a", c.args.dump()}});
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The record of the try, where the back end kept one, rides beside the
  // same exact text.
  Json recorded = MustEval(
      "try { await kestiva.callByName('test.Echo.Refused', ['smtp auth: 535 5.7.8 no — ✓']); return 'resolved'; }"
      "catch (e) { return { message: e.message, outcome: e.outcome }; }");
  EXPECT_EQ(recorded["message"], "smtp auth: 535 5.7.8 no — ✓");
  EXPECT_EQ(recorded["outcome"], Json({{"said", "answer"}, {"protocol", "smtp"}, {"stage", "sign-in"}, {"code", 535}}));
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
  // Only the bridge's own world can post to the handler at all; even there
  // a message needs the token.
  int before = g_say_calls.load();
  const std::string body =
      "try { await window.webkit.messageHandlers.kestiva.postMessage(msg); return 'accepted'; }"
      "catch (e) { return String(e && e.message !== undefined ? e.message : e); }";
  for (std::string msg :
       {R"({"name":"test.Echo.Say","args":["x"]})", R"({"token":"0000","name":"test.Echo.Say","args":["x"]})",
        R"({"token":"","op":"toggle-maximise"})"}) {
    auto got = EvalInPage(*g_app, body, {{"msg", msg}}, kWait, Bridge::kScriptWorld);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "bridge: call refused") << msg;
  }
  EXPECT_EQ(MustEval("return typeof (window.webkit && window.webkit.messageHandlers &&"
                     "  window.webkit.messageHandlers.kestiva);"),
            "undefined")
      << "the page's own world must not see the message handler";
  EXPECT_EQ(g_say_calls.load(), before);
}

TEST(ShellWindow, PageCodeReplacingBuiltInsNeitherSeesTheTokenNorBreaksCalls) {
  // Page code that swaps built-ins the bridge uses records everything that
  // passes through them, and returns garbage.
  Json got = MustEval(
      "const seen = [];"
      "const saved = [[JSON, 'stringify'], [JSON, 'parse'], [EventTarget.prototype, 'dispatchEvent'],"
      "  [EventTarget.prototype, 'addEventListener'], [String.prototype, 'slice'], [Map.prototype, 'get'],"
      "  [Reflect, 'apply']].map(([o, k]) => [o, k, o[k]]);"
      "const orig = Object.fromEntries(saved.map(([o, k, f]) => [k, f]));"
      "JSON.stringify = function (v) { seen.push(orig.stringify.call(JSON, v)); return '\"hijacked\"'; };"
      "JSON.parse = function (t) { seen.push(String(t)); return 'hijacked'; };"
      "EventTarget.prototype.dispatchEvent = function (ev) {"
      "  seen.push(orig.stringify.call(JSON, ev.detail)); return orig.dispatchEvent.call(this, ev); };"
      "EventTarget.prototype.addEventListener = function () { return orig.addEventListener.apply(this, arguments); };"
      "String.prototype.slice = function () { seen.push(String(this)); return ''; };"
      "Map.prototype.get = function () { return undefined; };"
      "Reflect.apply = function () { seen.push('apply'); return undefined; };"
      "let result;"
      "try { result = await kestiva.callByName('test.Echo.Say', ['still works']); }"
      "catch (e) { result = 'failed: ' + e.message; }"
      "finally { for (const [o, k, f] of saved) o[k] = f; }"
      "return [result, seen.some((s) => String(s).includes(token))];",
      {{"token", g_app->Token()}});
  EXPECT_EQ(got, Json::array({"still works", false}));
}

TEST(ShellWindow, FramesRunNoScriptAndCannotReachTheBridge) {
  // Each frame loads a script that reaches for the page and the bridge
  // through its parent; none of them may run it.
  int before = g_say_calls.load();
  struct Case {
    const char* what;
    const char* make;  // script that answers the frame, not yet attached
  } cases[] = {
      {"srcdoc frame",
       "const f = document.createElement('iframe');"
       "f.srcdoc = '<script src=\"/probe.js\"></script>'; return f;"},
      {"frame of an app page", "const f = document.createElement('iframe'); f.src = '/probe.html'; return f;"},
      {"mail frame",
       "return kestiva.mailFrame('<p>hi</p><script src=\"/probe.js\"></script>'"
       "  + '<img src=\"data:,x\" onerror=\"parent.__probe = 1\">'"
       "  + '<script>parent.__probe = 2;</script>');"},
  };
  for (const auto& c : cases) {
    Json got = MustEval(
        "window.__probe = undefined;"
        "const f = (() => {" +
        std::string(c.make) +
        "})();"
        "await new Promise((ok) => { f.onload = ok; document.body.appendChild(f); });"
        "await new Promise((ok) => setTimeout(ok, 50));"
        "const probe = window.__probe === undefined ? 'none' : String(window.__probe);"
        "let ran; try { ran = f.contentWindow.__probeRan === true; } catch (e) { ran = 'unreadable'; }"
        "f.remove(); return [probe, ran];");
    ASSERT_TRUE(got.is_array()) << c.what;
    EXPECT_EQ(got[0], "none") << c.what;
    EXPECT_NE(got[1], true) << c.what;
  }
  // The mail frame holds no script; the page can read its document (to give
  // the frame its content's height), and the frame gets no bridge of its own.
  EXPECT_EQ(MustEval("const f = kestiva.mailFrame('<p>hi</p>');"
                     "await new Promise((ok) => { f.onload = ok; document.body.appendChild(f); });"
                     "const out = [f.sandbox.contains('allow-scripts'),"
                     "  f.contentDocument?.querySelector('p')?.textContent ?? null, 'kestiva' in f.contentWindow];"
                     "f.remove(); return out;"),
            Json::array({false, "hi", false}));
  EXPECT_EQ(g_say_calls.load(), before);
}

// The engine acts on <link>, <meta> and <base> as it parses (a preconnect
// link connects to the sender's host whatever the policy says), so none of
// them reaches the frame, also where markup would only turn into one on a
// second parse. The frame's own policy, first in its document, loads
// nothing from a network.
TEST(ShellWindow, MailFrameKeepsNoLinkMetaOrBaseAndLoadsNothing) {
  struct Case {
    const char* what;
    const char* html;
  } cases[] = {
      {"preconnect", "<link rel=preconnect href=http://sender.example/><p>kept</p>"},
      {"dns-prefetch and preload",
       "<head><link rel=dns-prefetch href=//sender.example><link rel=preload as=image href=http://s.example/a.png>"
       "</head><body><p>kept</p></body>"},
      {"refresh", "<meta http-equiv=refresh content=\"0;url=http://sender.example/\"><p>kept</p>"},
      {"own policy", "<meta http-equiv=Content-Security-Policy content=\"default-src *\"><p>kept</p>"},
      {"base", "<base href=http://sender.example/><p>kept</p><a href=x>x</a>"},
      {"in the body", "<p>kept</p><div><span><link rel=preconnect href=http://sender.example/></span></div>"},
      {"in noscript", "<noscript><link rel=preconnect href=http://sender.example/></noscript><p>kept</p>"},
      {"breaking out of svg", "<svg><style><meta http-equiv=refresh content=0;url=http://s.example/></style></svg><p>kept</p>"},
      {"shadow tree", "<div><template shadowrootmode=open><link rel=preconnect href=http://s.example/>"
                      "</template></div><p>kept</p>"},
      {"nested forms", "<form><math><mtext></form><form><mglyph><style></math>"
                       "<link rel=preconnect href=http://s.example/><p>kept</p>"},
  };
  for (const auto& c : cases) {
    Json got = MustEval(
        "const f = kestiva.mailFrame(html);"
        "const doc = new DOMParser().parseFromString(f.srcdoc, 'text/html');"
        "const left = [...doc.querySelectorAll('link, meta, base, template')];"
        "return { left: left.length, first: left[0]?.getAttribute('content') ?? '',"
        "  kept: f.srcdoc.includes('kept'), prefix: f.srcdoc.startsWith('<meta ') };",
        {{"html", c.html}});
    ASSERT_TRUE(got.is_object()) << c.what;
    EXPECT_EQ(got["left"], 1) << c.what << ": only the frame's own policy may stay";
    EXPECT_NE(got["first"].get<std::string>().find("default-src 'none'"), std::string::npos) << c.what;
    EXPECT_EQ(got["prefix"], true) << c.what;
    EXPECT_EQ(got["kept"], true) << c.what << ": the message itself is shown";
  }
}

TEST(ShellWindow, AssetHeadersCannotWidenThePolicy) {
  // The middleware answers /weak.html with a policy of its own that allows
  // inline script; the app's policy still applies beside it.
  Json got = MustEval(
      "const f = document.createElement('iframe'); f.src = '/weak.html';"
      "await new Promise((ok) => { f.onload = ok; document.body.appendChild(f); });"
      "const out = [f.contentDocument.querySelector('p').textContent, f.contentWindow.__weakRan === true];"
      "f.remove(); return out;");
  EXPECT_EQ(got, Json::array({"weak", false}));
}

TEST(ShellWindow, WebEngineFoldersArePrivate) {
  // main() made both folders 0755 under private XDG folders before the
  // window existed.
  std::string data, cache;
  g_app->InvokeSync([&] {
    auto* view = WEBKIT_WEB_VIEW(g_app->WebView());
    auto* dm = webkit_network_session_get_website_data_manager(webkit_web_view_get_network_session(view));
    if (const char* d = webkit_website_data_manager_get_base_data_directory(dm)) data = d;
    if (const char* c = webkit_website_data_manager_get_base_cache_directory(dm)) cache = c;
  });
  for (const std::string& dir : {data, cache}) {
    EXPECT_EQ(dir.rfind(g_xdg_root + "/", 0), 0u) << dir;
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST(ShellWindow, DelayedJobsRunOnTheMainThreadAfterTheirDelay) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> ran;  // name, on the main thread
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration later_after{};
  auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard lk(mu);
      if (name == "later") later_after = std::chrono::steady_clock::now() - t0;
      ran.emplace_back(name, g_app->OnMainThread());
      cv.notify_all();
    };
  };
  g_app->PostAfter(std::chrono::milliseconds(300), job("later"));
  g_app->PostAfter(std::chrono::milliseconds(0), job("sooner"));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, bool>>{{"sooner", true}, {"later", true}}));
  EXPECT_GE(later_after, std::chrono::milliseconds(300));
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
  EXPECT_EQ(MustEval("return [window.__marker, window.__inlineRan === true];"), Json::array({"page-loaded", false}));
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

// The page's own title bar moves and closes the frameless window.
TEST(ShellWindow, ThePagesWindowButtonsReachTheWindow) {
  const int before = g_close_requests.load();
  MustEval("kestiva.closeWindow(); return true;");
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (g_close_requests.load() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(g_close_requests.load(), before + 1) << "the close button did not ask the window to close";
  // Minimising and maximising are window-manager requests; they must reach
  // the window without disturbing the page.
  EXPECT_EQ(MustEval("kestiva.minimiseWindow(); kestiva.toggleMaximise(); kestiva.toggleMaximise();"
                     "return await kestiva.callByName('test.Echo.Say', ['still here']);"),
            "still here");
}

// A crashed web process leaves no frozen window: the page loads again; a
// second crash within a minute shows a page whose Reload button brings the
// app back. Runs last of the window's tests (it reloads the page).
TEST(ShellWindowZ, ACrashedPageIsReloadedAndASecondCrashOffersReload) {
  MustEval("window.__beforeCrash = true; return true;");
  CrashThePage();
  EXPECT_EQ(WaitInPage("return window.kestiva && !window.__beforeCrash && document.readyState === 'complete' ? "
                       "location.pathname : null;"),
            "/");
  EXPECT_EQ(MustEval("return await kestiva.callByName('test.Echo.Say', ['back']);"), "back");

  CrashThePage();
  Json stopped = WaitInPage(
      "const b = document.querySelector('form button'); if (!b) return null;"
      "return { button: b.textContent, alert: document.querySelector('[role=alert] h1')?.textContent ?? '' };");
  EXPECT_EQ(stopped["button"], "Reload");
  EXPECT_EQ(stopped["alert"], "Kestiva's window stopped working");
  MustEval("document.querySelector('form button').click(); return true;");
  EXPECT_EQ(WaitInPage("return window.kestiva && document.readyState === 'complete' && location.pathname === '/' ? "
                       "'app' : null;"),
            "app");
  EXPECT_EQ(MustEval("return await kestiva.callByName('test.Echo.Say', ['reloaded']);"), "reloaded");
}

}  // namespace
}  // namespace kestiva::shell

int main(int argc, char** argv) {
  using namespace kestiva;
  using namespace kestiva::shell;
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // The web engine's folders go under a private root, made too open on
  // purpose so that the window has to tighten them.
  char root_template[] = "/tmp/kestiva-shell-XXXXXX";
  if (!mkdtemp(root_template)) return 1;
  g_xdg_root = root_template;
  std::string prog = std::filesystem::path(argv[0]).filename().string();
  for (const char* kind : {"data", "cache"}) {
    std::filesystem::create_directories(g_xdg_root + "/" + kind + "/" + prog);
    ::chmod((g_xdg_root + "/" + kind + "/" + prog).c_str(), 0755);
  }
  setenv("XDG_DATA_HOME", (g_xdg_root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_xdg_root + "/cache").c_str(), 1);
  struct RemoveRoot {
    ~RemoveRoot() {
      std::error_code ec;
      std::filesystem::remove_all(g_xdg_root, ec);
    }
  } remove_root;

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
  Bind(registry, "test", "Echo", "Refused", [](std::string text) -> Error {
    AttemptOutcome o = SaidAt(AttemptOutcome::Said::kAnswer, AttemptOutcome::Protocol::kSMTP,
                              AttemptOutcome::Stage::kSignIn);
    o.code = 535;
    return WithOutcome(Error::New(text), o);
  });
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
  opts.middleware = [](const std::string& path) -> std::optional<Asset> {
    if (path != "/weak.html") return std::nullopt;
    return Asset{200,
                 "text/html; charset=utf-8",
                 "<!doctype html><body><p>weak</p><script>window.__weakRan = true;</script></body>",
                 {{"Content-Security-Policy", "default-src * 'unsafe-inline' 'unsafe-eval'"}}};
  };
  opts.window.start_maximised = false;
  opts.open_external = [&opened](const std::string& url) { opened.TrySend(url); };
  opts.on_close_request = [] {
    ++g_close_requests;
    return true;
  };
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
