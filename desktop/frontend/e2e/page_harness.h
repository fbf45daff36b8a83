// Shared set-up of the page tests: the built page in the real window against
// a mail database on disk. A private Xvfb server, the GTK application with
// its WebKit view serving the frontend's dist folder, and the program's bound
// services over the test's database. The GTK loop owns the main thread; the
// tests run on a second thread and read the page the way a user sees it
// (rendered elements).
//
// Each test writes its own database, points the services at it with
// StartPageOn and reloads the page, so every test sees a fresh start of the
// frontend. The common services are the accounts, the tabs and bundles
// (whose events reach the page), the settings, the mail read side and the
// list views; a test program that needs more binds them through PageExtras.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/events/emitter.h"
#include "desktop/frontend/e2e/wait_until.h"

namespace kestiva::db {
class Database;
}  // namespace kestiva::db
namespace kestiva::shell {
class App;
}  // namespace kestiva::shell
namespace kestiva::services::accounts {
class AccountService;
}  // namespace kestiva::services::accounts
namespace kestiva::services::tabs {
class SplitInboxService;
}  // namespace kestiva::services::tabs
namespace kestiva::services::email {
class EmailService;
}  // namespace kestiva::services::email
namespace kestiva::views {
class Service;
}  // namespace kestiva::views
namespace kestiva::desktop {
struct BoundServices;
}  // namespace kestiva::desktop

namespace kestiva::pagetest {

// What the page waits for is a condition; a loaded machine only takes longer.
inline constexpr auto kWait = std::chrono::seconds(60);

// Helpers for the probes' scripts: find a control by its text, type into a
// field or choose an option the way the page hears it, click.
inline constexpr const char* kPageHelpers = R"JS(
  const byText = (sel, text, root = document) =>
    [...root.querySelectorAll(sel)].find((e) => e.textContent.trim() === text) ?? null;
  const type = (el, value) => {
    el.value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const choose = (el, value) => {
    el.value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  };
  const click = (el) => { el.click(); return true; };
)JS";

// The running window and the common services; valid while tests run.
extern shell::App* g_app;
extern services::accounts::AccountService* g_accounts;
extern services::tabs::SplitInboxService* g_tabs;
extern services::email::EmailService* g_email;
extern views::Service* g_views;
// How often the window was asked to close (the page's Close button); the
// harness keeps it open.
extern std::atomic<int> g_close_requests;

// Runs body in the page; a page that is navigating answers an error, which
// the polling callers simply try again.
Result<Json> Eval(const std::string& body, std::chrono::seconds wait = kWait);

// Polls `probe` (an async function body returning null until the page is in
// the wanted state) and answers its first non-null result. Adds a test
// failure with the page's text when the state never comes.
Json WaitFor(const std::string& probe);

// WaitFor with kPageHelpers in the probe's scope.
inline Json Until(const std::string& probe) { return WaitFor(std::string(kPageHelpers) + probe); }

// Hands a service's events to the page, as the program's emitter does.
class ToPage final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override;
  bool IsAppFocused() const override { return true; }
};

// A text as a script literal.
inline std::string Quoted(const std::string& s) { return Json(s).dump(); }

// Page snippet: rowBy(subject) finds the list's row showing that subject.
inline const std::string kRowBy =
    "const rowBy = (s) => [...document.querySelectorAll('.scroller .row')]"
    "  .find((r) => r.querySelector('.subject')?.textContent === s);";

// Polls a check of the back end's state that the page's calls change; the
// page acts on its own thread, so the effect arrives a little later. The
// caller says what it waited for and what it saw (or uses Settles).
template <class Check>
bool Eventually(Check check) {
  return e2e::PollUntil(kWait, check, std::chrono::milliseconds(100));
}

// Polls a look at the back end's state that the page's calls change until
// it answers `want`; the failure names what was awaited and shows the last
// answer.
template <class Probe, class Want>
::testing::AssertionResult Settles(const std::string& awaited, Probe probe, const Want& want) {
  return e2e::WaitUntilEq(awaited, kWait, probe, want, std::chrono::milliseconds(100));
}

// Points the bound services at the test's database and starts the page over.
// A group id above zero has its default lists registered and filled first.
void StartPageOn(const std::shared_ptr<db::Database>& database, int64_t group_id);

// Saves what the window shows now as a PNG file under ScreenshotDir(), for a
// person to look at; answers the path. Nothing compares them.
std::string ScreenshotDir();
std::string Snapshot(const std::string& name);

// What a test program adds to the common services.
struct PageExtras {
  // Called once before binding, with the database the first page load
  // reads: fill more entries of the bound list (the objects must outlive
  // the run, so keep them in statics or globals).
  std::function<void(desktop::BoundServices&, const std::shared_ptr<db::Database>&)> bind;
  // Called by StartPageOn before the page reloads, to point the extra
  // services at the test's database.
  std::function<void(const std::shared_ptr<db::Database>&)> use_database;
  // Called after the tests ran and the window closed, before the services go.
  std::function<void()> shutdown;
};

// The whole program: Xvfb, the window, the services, then RUN_ALL_TESTS on a
// second thread. `program` names the binary in messages. Call from main after
// ::testing::InitGoogleTest.
int RunPageTests(const char* program, PageExtras extras = {});

}  // namespace kestiva::pagetest
