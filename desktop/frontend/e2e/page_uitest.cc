// The built page in the real window against a mail database on disk: a
// private Xvfb server, the GTK application with its WebKit view serving the
// frontend's dist folder, and the program's bound services over the test's
// database. The GTK loop owns the main thread; the tests run on a second
// thread and read the page the way a user sees it (rendered elements).
//
// Each test writes its own database, points the services at it and reloads
// the page, so every test sees a fresh start of the frontend.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/base/sync.h"
#include "core/db/open.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/services/accounts/account_service.h"
#include "core/services/email/email_service.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "desktop/bindings.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/shell/bind.h"
#include "desktop/internal/shell/window_harness.h"
#include "desktop/internal/views/views.h"

namespace kestiva {
namespace {

constexpr auto kWait = std::chrono::seconds(30);

shell::App* g_app = nullptr;
services::accounts::AccountService* g_accounts = nullptr;
services::tabs::SplitInboxService* g_tabs = nullptr;
services::email::EmailService* g_email = nullptr;
views::Service* g_views = nullptr;

// Runs body in the page; a page that is navigating answers an error, which
// the polling callers below simply try again.
Result<Json> Eval(const std::string& body, std::chrono::seconds wait = kWait) {
  return shell::EvalInPage(*g_app, body, Json::object(), wait);
}

// Polls `probe` (an async function body returning null until the page is in
// the wanted state) and answers its first non-null result.
Json WaitFor(const std::string& probe) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  std::string last = "no answer";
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

// Points the bound services at the test's database and starts the page over.
void StartPageOn(const std::shared_ptr<db::Database>& database, int64_t group_id) {
  g_accounts->DB = database;
  g_tabs->DB = database;
  g_email->DB = database;
  if (group_id > 0) {
    auto query = [](const db::EmailFilter& f) { return g_email->GetEmails(Context::Background(), &f); };
    views::RegisterDefaultsForGroup(g_views, query, group_id);
    g_views->RefreshAll(Context::Background());
  }
  auto r = Eval("setTimeout(() => location.reload(), 0); return true;");
  ASSERT_TRUE(r) << r.error().Message();
  // The reload has begun once the old document is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

class FirstRunTest : public db::StoreTest {};

TEST_F(FirstRunTest, AnEmptyDatabaseAsksForAnAccount) {
  StartPageOn(db_, 0);
  Json form = WaitFor(
      "const f = document.querySelector('form.add-account');"
      "if (!f) return null;"
      "return { address: !!f.querySelector('input[type=email]'), password: !!f.querySelector('input[type=password]'),"
      "         buttons: [...f.querySelectorAll('button')].map((b) => b.textContent.trim()) };");
  ASSERT_TRUE(form.is_object());
  EXPECT_EQ(form["address"], true);
  EXPECT_EQ(form["password"], true);
  std::string buttons = form["buttons"].dump();
  EXPECT_NE(buttons.find("Sign in with Google"), std::string::npos) << buttons;
  EXPECT_NE(buttons.find("Sign in with Microsoft"), std::string::npos) << buttons;
}

class InboxPageTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    // Newest first in the list: m059 at the top.
    for (int i = 0; i < 60; ++i) {
      char id[8], ts[32];
      std::snprintf(id, sizeof id, "m%03d", i);
      std::snprintf(ts, sizeof ts, "2024-03-%02dT%02d:00:00Z", 1 + i / 24, i % 24);
      db::Msg m;
      m.id = id;
      m.thread_id = std::string("t-") + id;  // ingest gives every stored message a thread
      m.subject = std::string("Subject ") + id;
      m.sender_name = i % 2 ? "Bea" : "Carl";
      m.ts = ts;
      m.read = i % 3 == 0;
      Put(m);
    }
    // A message in another tab stays out of the inbox tab.
    db::Msg other;
    other.id = "news";
    other.subject = "Weekly news";
    other.tab = std::string("feed");
    other.thread_id = "t-news";
    other.ts = "2024-03-09T00:00:00Z";
    Put(other);
    StartPageOn(db_, group_);
    // What the page should show, straight from the back end.
    auto cached = g_views->GetCachedView(views::SplitInboxViewKey("imbox", group_));
    ASSERT_FALSE(cached.empty());
    ASSERT_EQ(cached.front().ID, "m059");
  }
};

TEST_F(InboxPageTest, TheInboxTabShowsItsNewestRowsWindowed) {
  Json rows = WaitFor(
      "const rows = [...document.querySelectorAll('.scroller .row')];"
      "if (!rows.length) return null;"
      "return { n: rows.length, first: rows[0].querySelector('.subject').textContent,"
      "         unread: rows[0].classList.contains('unread'),"
      "         current: document.querySelector('.place.current')?.textContent ?? '' };");
  ASSERT_TRUE(rows.is_object());
  EXPECT_EQ(rows["first"], "Subject m059");
  EXPECT_EQ(rows["unread"], true);  // 59 is not a multiple of three
  // Only the rows in view (plus a margin) are in the page.
  EXPECT_LT(rows["n"].get<int>(), 60);
  EXPECT_NE(rows["current"].get<std::string>().find("Imbox"), std::string::npos) << rows["current"];

  Json all = WaitFor(
      "const subjects = [...document.querySelectorAll('.scroller .row .subject')].map((s) => s.textContent);"
      "return subjects.includes('Weekly news') ? 'leaked' : 'ok';");
  EXPECT_EQ(all, "ok");
}

TEST_F(InboxPageTest, KeysMoveTheSelectionAndEnterOpensTheConversation) {
  WaitFor("return document.querySelector('.scroller .row') ? true : null;");
  auto keys = Eval(
      "for (const key of ['j', 'j']) document.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));"
      "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));"
      "return true;");
  ASSERT_TRUE(keys) << keys.error().Message();
  Json reader = WaitFor(
      "const h = document.querySelector('.reader h2');"
      "const sel = document.querySelector('.row.selected .subject');"
      "return h && sel ? { title: h.textContent, selected: sel.textContent } : null;");
  ASSERT_TRUE(reader.is_object());
  EXPECT_EQ(reader["selected"], "Subject m058");
  EXPECT_EQ(reader["title"], "Subject m058");

  auto esc =
      Eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;");
  ASSERT_TRUE(esc) << esc.error().Message();
  EXPECT_EQ(WaitFor("return document.querySelector('.reader h2') ? null : 'closed';"), "closed");
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  char root_template[] = "/tmp/kestiva-page-XXXXXX";
  if (!mkdtemp(root_template)) return 1;
  const std::string root = root_template;
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  struct RemoveRoot {
    std::string dir;
    ~RemoveRoot() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_root{root};

  if (!shell::StartPrivateXServer()) {
    std::fprintf(stderr, "frontend_page_test: could not start Xvfb\n");
    return 1;
  }

  // The first load of the page, before any test, reads an empty database.
  ::setenv("KESTIVA_ENCRYPTION_KEY", "page-test-master-key", 0);
  std::filesystem::create_directories(root + "/initial");
  auto initial = db::OpenMailDatabase(root + "/initial");
  if (!initial) {
    std::fprintf(stderr, "frontend_page_test: %s\n", initial.error().Message().c_str());
    return 1;
  }
  services::accounts::AccountService accounts;
  services::tabs::SplitInboxService tabs;
  services::email::EmailService email;
  accounts.DB = tabs.DB = email.DB = *initial;
  g_accounts = &accounts;
  g_tabs = &tabs;
  g_email = &email;
  shell::App* app_ptr = nullptr;
  views::Service list_views([&app_ptr](const std::string& name, const Json& payload) {
    if (app_ptr) app_ptr->Emit(name, payload.dump());
  });
  g_views = &list_views;

  shell::Registry registry;
  desktop::BoundServices bound;
  bound.accounts = &accounts;
  bound.tabs = &tabs;
  bound.email = &email;
  bound.views = &list_views;

  int result = 1;
  std::jthread tests;
  std::atomic<bool> started{false};
  Signal ready;
  shell::AppOptions opts;
  opts.services = &registry;
  opts.assets = shell::DirectoryAssets(KESTIVA_FRONTEND_DIST);
  opts.window.start_maximised = false;
  opts.open_external = [](const std::string&) {};
  opts.on_runtime_ready = [&] {
    if (started.exchange(true)) return;
    ready.Notify();
    tests = std::jthread([&] {
      result = RUN_ALL_TESTS();
      g_app->Quit();
    });
  };
  shell::App app(std::move(opts));
  g_app = &app;
  app_ptr = &app;
  if (Error err = desktop::BindServices(registry, &app, nullptr, bound)) {
    std::fprintf(stderr, "frontend_page_test: %s\n", err.Message().c_str());
    shell::StopPrivateXServer();
    return 1;
  }
  std::jthread watchdog([&ready] {
    if (!ready.WaitFor(std::chrono::seconds(60))) {
      std::fprintf(stderr, "frontend_page_test: the page did not load within 60s\n");
      shell::StopPrivateXServer();
      _exit(2);
    }
  });
  const char* args[] = {"frontend_page_test"};
  Error err = app.Run(1, const_cast<char**>(args));
  if (tests.joinable()) tests.join();
  list_views.Shutdown();
  shell::StopPrivateXServer();
  if (err) {
    std::fprintf(stderr, "frontend_page_test: %s\n", err.Message().c_str());
    return 1;
  }
  return result;
}
