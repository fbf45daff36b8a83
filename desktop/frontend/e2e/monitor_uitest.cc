// Settings › Monitoring and the account status lines in the real window (see
// page_harness.h), over the program's monitoring, sync and IMAP services and
// a database on disk: the view shows what the recorder wrote and what it
// streams afterwards, the folders, the pool's waiters and the log folder;
// an account's details show its sync status and, for a password account,
// the folder counts read live from Dovecot; and the page's own diagnostics
// reach the debug log, bounded, when the debug switch is on.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/debug.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/encryption/aes.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/autoconfig/autoconfig.h"
#include "core/services/monitoring/monitoring.h"
#include "core/services/sync/sync_service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/appservices/debuglog.h"
#include "testing/dovecot.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using pagetest::Quoted;
using pagetest::StartPageOn;
using pagetest::Until;

// One instance lives in main for the whole run and is reached through g_world, so whatever a test
// changes here stays until SetUp, TearDown or the test itself puts it back. Members are destroyed
// from last to first: the log folder goes after the logger that writes in it, but server_mu goes
// before sync, which is why the shutdown hook in main has to end the sync sessions first.
struct World {
  testing::TempDir dir{"monitor-page"};
  services::monitoring::MonitoringService monitor;
  services::sync::SyncService sync;
  services::autoconfig::IMAPService imap;
  std::unique_ptr<appservices::DebugLogger> debug_log;
  // The account the pool is said to keep waiting, 0 for none. Atomic because a test sets it while
  // PoolSnapshot in main may be reading it to answer the page.
  std::atomic<int64_t> waiting_account{0};
  // Where the sync sessions connect; none outside the tests that have a
  // mail server.
  std::mutex server_mu;
  std::optional<mailprovider::imap::Config> server;  // guarded by server_mu
  std::mutex opened_mu;
  std::vector<std::string> opened;  // guarded by opened_mu
};
World* g_world = nullptr;

// A file that doesn't exist reads as "", so the tests can poll a log before its first line is
// written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MonitorPageTest : public db::ListsTest {
 protected:
  // The services outlive a test while db_ belongs to one, so each has to be pointed at the new
  // database here. The other lines undo what an earlier test may have left, also one that stopped
  // halfway: a null monitor.DB, a log folder, the unreachable sync server, a waiting account.
  void SetUp() override {
    db::ListsTest::SetUp();
    World& w = *g_world;
    w.monitor.DB = db_;
    w.monitor.LogsDir = "";
    w.sync.DB = db_;
    w.sync.CloudReachError = nullptr;
    w.imap.DB = db_;
    w.waiting_account = 0;
  }
  // Loading the page may have started a session for the account, so it is stopped while the
  // fixture's database is still there. The server goes only after that, under its lock because the
  // provider factory reads it; the next test then finds no mail server unless it sets one.
  void TearDown() override {
    EXPECT_OK(g_world->sync.StopSync(account_));
    {
      std::lock_guard lk(g_world->server_mu);
      g_world->server.reset();
    }
    db::ListsTest::TearDown();
  }
  // Loads the page anew on each call, so a test may call it again to make the view read changed
  // settings. The scripts return null while a button isn't there yet, which keeps Until waiting. A
  // failed ASSERT leaves only this helper; the test goes on to its next line.
  void OpenSection(const std::string& name) {
    StartPageOn(db_, group_);
    ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
    ASSERT_EQ(Until("const b = byText('.settings-nav button', " + Quoted(name) + "); return b ? click(b) : null;"), true);
  }
  // Writes an event as the program does, from Begin to Commit. Without a folder the event belongs
  // to the account alone, and without an error text Err stays untouched, so the event counts as a
  // success.
  void Record(std::optional<int64_t> folder, const std::string& op, int64_t added, const std::string& error = "") {
    auto r = g_world->monitor.Begin(account_, folder, op);
    r.Added = added;
    if (!error.empty()) r.Err = Error::New(error);
    r.Commit();
  }
  // Waits for exactly n rows, then gives each as its operation and result, such as "connect OK",
  // in the order shown. The exact count is what makes it usable after a change: going from 4 rows
  // to 2, it can't return the old table.
  static Json EventRows(int n) {
    return Until("const r = [...document.querySelectorAll('.monitor-events tbody tr')];"
                 "return r.length === " +
                 std::to_string(n) + " ? r.map((e) => e.dataset.op + ' ' + e.querySelector('.result-text').textContent) : null;");
  }
};

// The expected numbers follow from the records: three events, 5 + 0 + 0 messages added, one
// failure. The folder count is 2 because the third message is a deleted one. INBOX shows the
// failure as its last status since reconcile was recorded after forward_sync.
TEST_F(MonitorPageTest, TheViewShowsTheRecordedEventsTheirSummaryTheFoldersAndWhatArrivesLive) {
  Put({.id = "m1", .subject = "One"});
  Put({.id = "m2", .subject = "Two"});
  Put({.id = "gone", .subject = "Deleted", .deleted = true});
  Record(inbox_, "forward_sync", 5);
  Record(inbox_, "reconcile", 0, "NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)");
  Record(std::nullopt, "connect", 0);
  OpenSection("Monitoring");

  // Newest first, the reverse of the order they were recorded in.
  EXPECT_EQ(EventRows(3), Json({"connect OK", "reconcile Failed (AUTHENTICATIONFAILED)", "forward_sync OK: 5 added"}));
  EXPECT_EQ(Until("const d = (k) => document.querySelector(`.monitor-summary [data-key=${k}]`)?.textContent;"
                  "return d('events') ? [d('events'), d('added'), d('failed'), d('retried')] : null;"),
            Json({"3", "5", "1", "0"}));
  EXPECT_EQ(Until("const r = document.querySelector('.monitor-folders tr[data-folder=\"INBOX\"]');"
                  "return r ? [r.querySelector('.local-count').textContent, r.querySelector('.last-status').textContent]"
                  " : null;"),
            Json({"2", "Failed (AUTHENTICATIONFAILED)"}));
  // The failure in words, the server's own under "Details".
  EXPECT_EQ(Until("const e = document.querySelector('.monitor-events tr.failed .event-error');"
                  "return e ? [e.querySelector('.error').firstChild.textContent, e.querySelector('details code').textContent] "
                  ": null;"),
            Json({"The IMAP server no longer accepts the password of this account. If it was changed, sign in again with "
                  "the new one.",
                  "NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)"}));
  EXPECT_EQ(Until("const v = document.querySelector('.monitor-build [data-key=version]'); return v ? v.textContent : null;"),
            "9.8.7");

  // An action that ends while the view is open shows up without a reload,
  // and the summary follows.
  Record(F("sent"), "forward_sync", 4);
  // Kept in a variable because only the new row matters here, and checked to be an array first,
  // since a null result can't be indexed.
  const Json rows = EventRows(4);
  ASSERT_TRUE(rows.is_array());
  EXPECT_EQ(rows[0], "forward_sync OK: 4 added");
  // 5 from before plus the 4 just recorded. The script holds out for '9', as the old '5' may still
  // stand there for a moment.
  EXPECT_EQ(Until("const d = document.querySelector('.monitor-summary [data-key=added]')?.textContent;"
                  "return d === '9' ? d : null;"),
            "9");

  // One folder: only its events.
  ASSERT_EQ(Until("const b = document.querySelector('.monitor-folders tr[data-folder=\"INBOX\"] button');"
                  "return b ? click(b) : null;"),
            true);
  // Two of the four events are left: connect has no folder and the last forward_sync belongs to
  // the Sent folder.
  EXPECT_EQ(EventRows(2), Json({"reconcile Failed (AUTHENTICATIONFAILED)", "forward_sync OK: 5 added"}));
  EXPECT_EQ(Until("const p = document.querySelector('.monitor-events-scope'); return p ? p.textContent : null;"),
            "The last 50 events of INBOX. Show all folders");

  // The pool is asked again while the view is open: requests that start
  // waiting for a connection are named.
  EXPECT_EQ(pagetest::Eval("return document.querySelector('.monitor-waiting') === null;").value_or(Json()), true);
  // From here on PoolSnapshot reports one account with all its slots in use and 2 waiters, the
  // number read from the table below. Nothing tells the page; it has to ask again by itself.
  g_world->waiting_account = account_;
  EXPECT_EQ(Until("const p = document.querySelector('.monitor-waiting'); return p ? p.textContent : null;"),
            "Waiting for a free connection: me@example.com");
  EXPECT_EQ(Until("const c = document.querySelector('.monitor-pool tr[data-account] .waiters');"
                  "return c ? c.textContent : null;"),
            "2");
  // The status bar says so too, and stops once nothing waits.
  EXPECT_EQ(Until("const p = document.querySelector('.statusbar .pool-waiting'); return p ? p.textContent : null;"),
            "Waiting for a free connection: me@example.com");
  // The snapshot is an empty array again, so the line has to go without a reload.
  g_world->waiting_account = 0;
  EXPECT_EQ(Until("return document.querySelector('.statusbar .pool-waiting') ? null : true;"), true);
}

TEST_F(MonitorPageTest, ForgettingOldEventsTakesThemFromTheLogAndTheView) {
  // Filled in by hand instead of through Record(), which gives no way to set the start time. 40
  // days back lies beyond the 30 days typed into the form below, while the event recorded next is
  // from now and has to survive.
  db::SyncEvent old;
  old.AccountID = account_;
  old.FolderID = inbox_;
  old.OpType = "seed";
  old.StartedAt = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                                std::chrono::hours(24 * 40));
  old.Status = "success";
  g_world->monitor.Record(old);
  Record(inbox_, "forward_sync", 1);
  OpenSection("Monitoring");
  EXPECT_EQ(EventRows(2), Json({"forward_sync OK: 1 added", "seed OK"}));
  // The button is clicked only once it is enabled. Until then the script returns null and types
  // the 30 again on its next try.
  ASSERT_EQ(Until("const f = document.querySelector('form.monitor-forget'); if (!f) return null;"
                  "type(f.querySelector('input'), '30'); const b = byText('button', 'Forget', f);"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(EventRows(1), Json({"forward_sync OK: 1 added"}));
  // Counted in the database too, so that a row merely hidden from the view wouldn't pass.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events"), 1);
}

// A store the monitoring service cannot read: each part says so in words
// (the service's own under "Details"), and what does not need the store
// still shows.
TEST_F(MonitorPageTest, CallsThatFailSayWhyAndLeaveTheRestOfTheView) {
  // Only the monitoring service loses its store. The page and the sync service keep db_, so the
  // connection state at the end can still be read. The next SetUp puts the store back.
  g_world->monitor.DB = nullptr;
  OpenSection("Monitoring");
  // The three calls fail independently and their boxes may appear one after another, so the script
  // waits for all of them and sorts the texts to compare them without regard to their place in the
  // view.
  EXPECT_EQ(Until("const e = [...document.querySelectorAll('.settings-monitoring .error-box')].map((x) => "
                  "x.querySelector('p.error').textContent + ' | ' + x.querySelector('details code').textContent);"
                  "return e.length >= 3 ? e.sort() : null;"),
            Json({"Kestiva couldn't read the folders. Try again later. | monitoring: no database",
                  "Kestiva couldn't read the summary. Try again later. | monitoring: no database",
                  "Kestiva couldn't read the sync events. Try again later. | monitoring: no database"}));
  EXPECT_EQ(Until("const v = document.querySelector('.monitor-build [data-key=version]'); return v ? v.textContent : null;"),
            "9.8.7");
  EXPECT_EQ(Until("const c = document.querySelector('.settings-monitoring .sync-status .sync-conn');"
                  "return c ? c.textContent : null;"),
            "Not connected (sync is off)");
}

// Runs the button twice: first with the empty LogsDir from SetUp, which has to end in an error
// without reaching OpenPath, then with a folder set. The OpenPath of main only notes the path, so
// no file manager opens during the test.
TEST_F(MonitorPageTest, OpenLogFolderOpensTheFolderOrSaysWhyNot) {
  OpenSection("Monitoring");
  auto open = [] {
    return Until("const b = byText('.settings-monitoring button', 'Open log folder'); return b && !b.disabled ? click(b) : null;");
  };
  ASSERT_EQ(open(), true);
  EXPECT_EQ(Until("const e = document.querySelector('.monitor-reveal .error');"
                  "return e ? e.textContent : null;"),
            "Kestiva couldn't open the log folder. Try again later.");
  {
    // The lock ends with this block. OpenPath takes the same mutex when the second click comes
    // through, so holding it any longer would leave that click hanging.
    std::lock_guard lk(g_world->opened_mu);
    EXPECT_TRUE(g_world->opened.empty());
  }

  g_world->monitor.LogsDir = g_world->dir.path() + "/logs";
  g_world->monitor.LogPath = g_world->dir.path() + "/logs/kestiva.log";
  // Opened again so that the page reads the folder set just above.
  OpenSection("Monitoring");
  EXPECT_EQ(Until("const v = document.querySelector('.monitor-logs [data-key=logs-dir]'); return v ? v.textContent : null;"),
            g_world->monitor.LogsDir);
  ASSERT_EQ(open(), true);
  EXPECT_EQ(Until("return byText('.settings-monitoring .hint', 'Opened in the file manager.') ? true : null;"), true);
  std::lock_guard lk(g_world->opened_mu);
  // Exactly one entry, so the first click left nothing behind and the second opened the folder
  // once.
  EXPECT_EQ(g_world->opened, std::vector<std::string>{g_world->monitor.LogsDir});
}

// Adds a real Dovecot, started once and shared by the tests of this suite. Two separate paths lead
// to it: the sync session connects with World::server, while the folder counts go through the imap
// service with the account's own row and stored password. A test that needs both has to set up
// both.
class AccountStatusPageTest : public MonitorPageTest {
 protected:
  // The server runs on this machine, so netguard must let private addresses through before
  // anything connects. The imap service gets the server's CA file here; the sync session gets it
  // from its own config in the test. dovecot_ owns the server from release() on, until
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    netguard::SetAllowPrivateForTesting(true);
    auto d = testing::Dovecot::Start({{"me@example.com", "secret"}});
    ASSERT_TRUE(d) << d.error().Message();
    dovecot_ = d->release();
    g_world->imap.IMAPOptions.ca_file = dovecot_->ca_file();
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
  }
  // Replaces the stored password, so a test can call it again for another one. It is stored
  // encrypted. Only the imap service is affected: a session already configured through
  // World::server keeps its own password.
  void UsePassword(const std::string& password) {
    ASSERT_OK(db().Exec("DELETE FROM account_credentials WHERE account_id = ?", {account_}));
    auto sealed = encryption::Encrypt(password);
    ASSERT_OK(sealed);
    ASSERT_OK(db::CreateAccountCredential(db(), account_, "password", *sealed, std::nullopt, std::nullopt));
  }
  void OpenDetails() {
    OpenSection("Accounts");
    ASSERT_EQ(Until("const li = document.querySelector('li.account-item[aria-label=\"me@example.com\"]');"
                    "const b = li && byText('button', 'Details', li); return b ? click(b) : null;"),
              true);
  }
  // Waits until the button can be pressed and presses it; the answer arrives later, so the caller
  // waits for the table or the error itself.
  static Json AskServer() {
    return Until("const b = byText('.folder-stats button', 'Show folders on the server');"
                 "return b && !b.disabled ? click(b) : null;");
  }
  static inline testing::Dovecot* dovecot_ = nullptr;
};

// The order matters: the account row, the password, the server config and the mails all have to be
// in place before OpenDetails, because loading the page starts the session. Without World::server
// the factory would answer with an error and the status could never become push.
TEST_F(AccountStatusPageTest, DetailsShowTheSyncStatusAndTheServersFolderCounts) {
  ASSERT_OK(db().Exec("UPDATE accounts SET imap_host = ?, imap_port = ? WHERE id = ?",
                      {dovecot_->address(), static_cast<int64_t>(dovecot_->imaps_port()), account_}));
  ASSERT_OK(db().Exec("UPDATE accounts SET sync_enabled = 1, setup_completed = 1, setup_step = 'completed' WHERE id = ?",
                      {account_}));
  UsePassword("secret");
  {
    mailprovider::imap::Config cfg;
    cfg.email = "me@example.com";
    cfg.password = "secret";
    cfg.host = dovecot_->address();
    cfg.port = dovecot_->imaps_port();
    cfg.imapOptions.ca_file = dovecot_->ca_file();
    // Taken only for the assignment and released at the end of the block, before the page loads
    // and the factory needs it.
    std::lock_guard lk(g_world->server_mu);
    g_world->server = cfg;
  }
  // One point in time for all four mails, so they lie exactly 3, 2, 1 and 0 hours back.
  const auto now = std::chrono::system_clock::now();
  ASSERT_OK(dovecot_->DeliverReceived("me@example.com",
                                      {{"Subject: a\r\n\r\none\r\n", now - std::chrono::hours(3)},
                                       {"Subject: b\r\n\r\ntwo\r\n", now - std::chrono::hours(2)},
                                       {"Subject: c\r\n\r\nthree\r\n", now - std::chrono::hours(1)}},
                                      ""));
  ASSERT_OK(dovecot_->DeliverReceived("me@example.com", {{"Subject: d\r\n\r\nfour\r\n", now}}, "S"));
  OpenDetails();
  // The page started the account's session as it loaded; once it is in
  // IDLE the status says so (Refresh asks again).
  EXPECT_EQ(Until("const s = document.querySelector('.account-sync-status');"
                  "const c = s?.querySelector('.sync-conn'); if (!c) return null;"
                  "if (c.dataset.state === 'push') return c.textContent;"
                  "const b = byText('button', 'Refresh', s); if (b && !b.disabled) click(b); return null;"),
            "Connected, new mail arrives at once (push)");
  EXPECT_EQ(Until("const d = document.querySelector('.account-sync-status .sync-health'); return d ? d.textContent : null;"),
            "Good");
  // The account's line says it in a word, from the same answer.
  EXPECT_EQ(Until("const b = document.querySelector('li.account-item .account-head .conn-badge');"
                  "return b?.dataset.state === 'push' ? b.textContent : null;"),
            "Push");
  ASSERT_EQ(AskServer(), true);
  // The three mails delivered without a flag and the one delivered with "S": the count takes in
  // both kinds. Nothing was delivered to Sent, hence the 0 below.
  EXPECT_EQ(Until("const r = document.querySelector('.folder-stats-table tr[data-folder=\"INBOX\"]');"
                  "return r ? r.querySelector('.exists').textContent : null;"),
            "4");
  EXPECT_EQ(Until("const r = document.querySelector('.folder-stats-table tr[data-folder=\"Sent\"]');"
                  "return r ? r.querySelector('.exists').textContent : null;"),
            "0");

  // A password the server refuses: the server's refusal, in words.
  UsePassword("not-the-password");
  OpenDetails();
  ASSERT_EQ(AskServer(), true);
  const Json refusal = Until("const e = document.querySelector('.folder-stats .error'); return e ? e.textContent : null;");
  // Stops here if no text came, because get<std::string>() throws on anything but a string.
  ASSERT_TRUE(refusal.is_string());
  EXPECT_EQ(refusal.get<std::string>(),
            "Kestiva couldn't read the folders on the server. The IMAP server no longer accepts the password of this "
            "account. If it was changed, sign in again with the new one.");
}

TEST_F(AccountStatusPageTest, ACloudAccountWhoseServerIsOutOfReachSaysSo) {
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1, sync_enabled = 1 WHERE id = ?", {account_}));
  // Set before the page opens, so the first status it reads already has the error. The text
  // returned here is the one expected under "Details"; the line above it is the page's own
  // wording.
  g_world->sync.CloudReachError = [] { return std::string("Can't reach your sync server"); };
  OpenDetails();
  EXPECT_EQ(Until("const s = document.querySelector('.account-sync-status');"
                  "const c = s?.querySelector('.sync-conn'); const e = s?.querySelector('.sync-last-error');"
                  "return c && e ? [c.textContent, e.firstChild.textContent, e.querySelector('details code')?.textContent] "
                  ": null;"),
            Json({"Sync server out of reach", "Your sync server can't be reached. Kestiva tries again by itself.",
                  "Can't reach your sync server"}));
  EXPECT_EQ(Until("const b = document.querySelector('li.account-item .account-head .conn-badge');"
                  "return b ? b.textContent : null;"),
            "Sync server out of reach");
  // A single look is enough: the checks above have already waited for the details to be filled, so
  // a missing folder table isn't just one that is still loading.
  EXPECT_EQ(pagetest::Eval("return document.querySelector('.folder-stats') === null;").value_or(Json()), true)
      << "the sync server, not this computer, talks to the mail server";
}

// With the debug switch on, the page's errors, warnings and uncaught errors
// reach the debug log; a page that logs in a loop writes a bounded number
// of lines.
TEST_F(MonitorPageTest, ThePagesDiagnosticsReachTheDebugLogBounded) {
  // Has to come before StartPageOn, since the page asks for the switch only as it starts.
  SetDebugEnabledForTesting(true);
  const std::string file = g_world->dir.path() + "/frontend-debug.log";
  // Starts from an empty log, so the lines counted at the end are from this test. The file may not
  // exist yet, which is why the result is ignored.
  std::remove(file.c_str());
  StartPageOn(db_, group_);
  // The page asks the switch once as it starts; until its hooks are in, a
  // line is lost, so the probe writes until one arrives.
  ASSERT_TRUE(pagetest::Eventually([&] {
    (void)pagetest::Eval("console.error('probe: first'); return true;");
    return ReadFile(file).find("[webview:error] probe: first") != std::string::npos;
  })) << "the page's console error never reached the log file:\n" << ReadFile(file);
  // An uncaught error, from a task of its own as in a real page.
  ASSERT_OK(pagetest::Eval("setTimeout(() => { throw new Error('probe: thrown'); }, 0); return true;"));
  // Goes line by line because both marks have to be on the same line; searching the whole text
  // could pair the tag of one error with the message of another.
  auto thrown = [&] {
    std::istringstream lines(ReadFile(file));
    for (std::string l; std::getline(lines, l);) {
      if (l.find("[webview:window.error]") != std::string::npos && l.find("probe: thrown") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(pagetest::Eventually(thrown)) << ReadFile(file);
  // Far more warnings than the limiter lets through, all from one task of the page.
  ASSERT_OK(pagetest::Eval("for (let i = 0; i < 5000; i++) console.warn('probe: loop ' + i); return true;"));
  ASSERT_TRUE(pagetest::Eventually(
      [&] { return ReadFile(file).find("[webview:warn] probe: loop 0") != std::string::npos; }))
      << "the loop's first warning never reached the log file:\n" << ReadFile(file);
  // Once the limiter has a line to spare again, the loop is over for it.
  ASSERT_TRUE(pagetest::Eventually([&] {
    (void)pagetest::Eval("console.error('probe: after the loop'); return true;");
    return ReadFile(file).find("[webview:error] probe: after the loop") != std::string::npos;
  })) << "no line after the loop ever reached the log file:\n" << ReadFile(file);
  // Read once, after the line that follows the loop has arrived, so the count is taken from a text
  // that no longer changes. Moving at on by one after each hit keeps find from returning the same
  // line again.
  std::string text = ReadFile(file);
  size_t loop_lines = 0;
  for (size_t at = 0; (at = text.find("[webview:warn] probe: loop", at)) != std::string::npos; ++at) ++loop_lines;
  EXPECT_LT(loop_lines, 40u) << "a loop writes one burst, not 5000 lines";
  // The switch holds for the whole process, and the other tests run with it off.
  SetDebugEnabledForTesting(false);
}

}  // namespace
}  // namespace kestiva

// Sets up World before any test runs and keeps it alive until RunPageTests has returned. The
// callbacks below hold references to it and the bound services are plain pointers into it, so it
// must not go out of scope earlier.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kestiva::World world;
  kestiva::g_world = &world;
  world.monitor.Events = std::make_shared<kestiva::pagetest::ToPage>();
  world.monitor.BuildMode = "production";
  // The version the tests expect to read in the build part of the view.
  world.monitor.Version = "9.8.7";
  world.monitor.BuildTime = "2026-12-01T10:00:00Z";
  // Called when the page asks for the log folder. It notes the path under the lock, since the test
  // reads the list from its own thread, and the empty Error reports success.
  world.monitor.OpenPath = [&world](const std::string& path) {
    std::lock_guard lk(world.opened_mu);
    world.opened.push_back(path);
    return kestiva::Error();
  };
  world.monitor.PoolSnapshot = [&world] {
    kestiva::Json out = kestiva::Json::array();
    // Loaded once into id, so the check for 0 and the row built from it can't disagree when a test
    // changes the value in between. With 0 the answer is an empty array, a pool nobody waits for.
    if (int64_t id = world.waiting_account.load()) {
      out.push_back({{"accountId", id}, {"physSlotsTotal", 4}, {"physSlotsInUse", 4}, {"bgSlotsTotal", 2},
                     {"bgSlotsInUse", 2}, {"idleConns", 0}, {"waiters", 2}, {"rateLimitCount", 0},
                     {"lastRateLimitAgoSecs", -1}, {"bgSlotsEffective", 2}, {"physSlotsEffective", 4}});
    }
    return out;
  };
  world.debug_log = std::make_unique<kestiva::appservices::DebugLogger>(world.dir.path());
  // Off by default; only the diagnostics test turns it on.
  kestiva::SetDebugEnabledForTesting(false);
  kestiva::pagetest::PageExtras extras;
  // Hands the services to the window with the database it starts on. SetUp later points them at
  // the database of each test.
  extras.bind = [&world](kestiva::desktop::BoundServices& s, const std::shared_ptr<kestiva::db::Database>& d) {
    world.monitor.DB = d;
    world.sync.DB = d;
    world.imap.DB = d;
    s.monitoring = &world.monitor;
    s.sync = &world.sync;
    s.imap = &world.imap;
    s.debug_log = world.debug_log.get();
    // Called when a sync session needs a provider. The account id is ignored: whichever account
    // asks gets the one server of the current test, or an error when the test has set none, so its
    // sessions stay offline.
    world.sync.ProviderFactory =
        [&world](int64_t) -> kestiva::Result<std::unique_ptr<kestiva::mailprovider::MailProvider>> {
      std::lock_guard lk(world.server_mu);
      if (!world.server) return kestiva::Fail(kestiva::Error::New("no mail server in this test"));
      return std::unique_ptr<kestiva::mailprovider::MailProvider>(
          std::make_unique<kestiva::mailprovider::imap::Provider>(*world.server));
    };
  };
  extras.shutdown = [&world] {
    // Gives the sessions up to ten seconds to end while server_mu, which the factory locks, still
    // exists.
    world.sync.Shutdown(std::chrono::seconds(10));
    // Lets go of the sink that streams events to the page here, rather than when World is
    // destroyed after RunPageTests.
    world.monitor.Events.reset();
  };
  return kestiva::pagetest::RunPageTests("frontend_monitor_test", std::move(extras));
}
