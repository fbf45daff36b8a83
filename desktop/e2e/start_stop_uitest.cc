// The built program from a clean home: it opens its database, shows the
// window with the page and puts its item on the panel, and a SIGTERM runs
// the ordered shutdown to its end with exit status 0. A stand-in panel
// (a StatusNotifierWatcher on a private session bus) receives the item.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/e2e/bus_stand_in.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/internal/shell/automation.h"
#include "desktop/internal/shell/window_harness.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/smtp_server.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using std::chrono::seconds;

std::string g_root;
std::string g_door;

// A panel: owns org.kde.StatusNotifierWatcher on the private session bus
// and remembers the item that registered.
class StandInPanel {
 public:
  bool owned() const { return bus_.owned(); }
  std::string registered() {
    std::lock_guard lk(mu_);
    return registered_;
  }

 private:
  std::mutex mu_;  // guards registered_
  std::string registered_;

  static constexpr char kXML[] =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface></node>";
  static inline const GDBusInterfaceVTable kVTable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         GDBusMethodInvocation* inv, gpointer data) {
        const char* s = nullptr;
        g_variant_get(params, "(&s)", &s);
        auto* self = static_cast<StandInPanel*>(data);
        {
          std::lock_guard lk(self->mu_);
          self->registered_ = s;
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
         gpointer) -> GVariant* {
        std::string p = prop;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};

  // Last: it serves calls into the members above until it is gone.
  e2e::BusStandIn bus_{"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kXML, &kVTable, this};
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program's own log file of the day (it also writes to stderr).
std::string ProgramLog() {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(g_root + "/kestiva/logs", ec)) out += ReadAll(e.path());
  return out;
}

using e2e::Eventually;

TEST(ProgramStartStop, CleanHomeShowsTheWindowAndTrayAndStopsInOrderOnSIGTERM) {
  StandInPanel panel;
  ASSERT_TRUE(panel.owned()) << "no stand-in panel on the session bus";
  ::setenv("KESTIVA_DATA_DIR", (g_root + "/kestiva").c_str(), 1);
  const std::string err_file = g_root + "/program.err";
  auto program = testing::Process::Start({KESTIVA_PROGRAM}, testing::ProcessIO{false, false, err_file});
  ASSERT_TRUE(program) << program.error().Message();

  // The window shows the page: the first-run form of an empty database.
  auto client = shell::AutomationClient::Connect(g_door, seconds(60));
  ASSERT_TRUE(client) << client.error().Message() << "\n" << testing::ReadFileTail(err_file);
  std::string page = "no answer";
  bool form = Eventually(
      [&] {
        auto r = (*client)->Run("return document.querySelector('form.add-account') ? true : document.body.innerText;",
                                seconds(5));
        page = r ? r->dump() : r.error().Message();
        return r && *r == Json(true);
      },
      seconds(60));
  EXPECT_TRUE(form) << "the window never showed the first-run form (last: " << page << ")\n"
                    << testing::ReadFileTail(err_file);
  EXPECT_TRUE(std::filesystem::exists(g_root + "/kestiva/kestiva.db")) << "no database in the data folder";
  EXPECT_TRUE(Eventually([&] { return !panel.registered().empty(); }, seconds(30)))
      << "the tray never registered with the panel\n"
      << testing::ReadFileTail(err_file);
  client->reset();

  // SIGTERM runs the normal shutdown; every worker is joined before the
  // database closes, and the last line says the shutdown finished.
  ASSERT_EQ(::kill((*program)->pid(), SIGTERM), 0);
  ASSERT_TRUE((*program)->Wait(seconds(60))) << "the program did not stop\n" << testing::ReadFileTail(err_file);
  int status = (*program)->Stop();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << testing::ReadFileTail(err_file);

  std::string log = ProgramLog();
  EXPECT_EQ(log.find("tray: no StatusNotifier host detected"), std::string::npos);
  size_t stopping = log.find("shutdown: stopping background work");
  size_t done = log.find("shutdown: done");
  EXPECT_NE(stopping, std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_NE(done, std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  if (stopping != std::string::npos && done != std::string::npos) { EXPECT_LT(stopping, done); }
}

// How many stops so far ended with work still running, which the process
// then takes with it: such a stop joins nothing, so a thread it leaked
// cannot be seen there.
size_t StopsCutShort(const std::string& data) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data + "/logs", ec)) {
    const std::string log = ReadAll(e.path());
    for (size_t at = log.find("shutdown: done (work still running"); at != std::string::npos;
         at = log.find("shutdown: done (work still running", at + 1)) {
      ++n;
    }
  }
  return n;
}

// A stop asked for while the account syncs and its events stream to the
// page: the loop ends with events and main-thread calls still in flight,
// and every one of them must let go at once. 20 stops, in four runs of five
// in a row (each run a test of its own, so that none grows long on a busy
// machine, above all in a ThreadSanitizer build), each within the bound (the shutdown's own waits share a budget of 1.5 s, longer in a
// ThreadSanitizer build, where a stop that runs out of it fails the test:
// what the sanitizer is there to check, that every thread is joined, is not
// checked by a stop that leaves work to end with the process).
class StopsInARow : public ::testing::TestWithParam<int> {};

TEST_P(StopsInARow, SIGTERMWhileSyncEventsFlowExitsCleanlyEveryTime) {
  constexpr char kUser[] = "stop@kestiva.test";
  constexpr char kPassword[] = "secret";
  constexpr int kStops = 5;
#if defined(__SANITIZE_THREAD__)
  constexpr bool kThreadSanitizer = true;
  constexpr auto kBound = seconds(90);
#else
  constexpr bool kThreadSanitizer = false;
  constexpr auto kBound = seconds(20);
#endif
  auto dovecot = testing::Dovecot::Start({{kUser, kPassword}});
  ASSERT_TRUE(dovecot) << dovecot.error().Message();
  // The account form proves the password at the SMTP server too.
  testing::SmtpServerOptions smtp_opts;
  smtp_opts.user = kUser;
  smtp_opts.password = kPassword;
  auto smtp = testing::SmtpServer::Start(smtp_opts);
  ASSERT_TRUE(smtp) << smtp.error().Message();
  auto mail = [&](int i) {
    return "From: Bea <bea@kestiva.test>\r\nTo: <stop@kestiva.test>\r\nSubject: Stop " + std::to_string(i) +
           "\r\nMessage-ID: <stop-" + std::to_string(i) + "@kestiva.test>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain\r\n\r\nbody " + std::to_string(i) + "\r\n";
  };
  for (int i = 0; i < 30; ++i) ASSERT_FALSE((*dovecot)->Append(kUser, "INBOX", mail(i)));
  const std::string run = std::to_string(GetParam());
  const std::string data = g_root + "/stop-data-" + run;
  e2e::UseTestServers(g_root, {(*dovecot)->ca_file(), (*smtp)->ca_file()}, data);
  const std::string err_file = g_root + "/stop-" + run + ".err";
  auto logs = [&] { return e2e::ProgramLogs(err_file, data); };

  int next_mail = 30;
  for (int stop = 0; stop < kStops; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop + 1));
    auto running = e2e::StartProgram(KESTIVA_PROGRAM, g_door, err_file);
    ASSERT_TRUE(running) << running.error().Message() << "\n" << logs();
    e2e::ProgramDriver driver(logs);
    driver.Attach(running->client.get());
    if (stop == 0) {
      ASSERT_EQ(driver.WaitFor("return document.querySelector('form.add-account') ? true : null;"), true);
      e2e::AccountForm form;
      form.address = kUser;
      form.password = kPassword;
      form.imap_port = (*dovecot)->imaps_port();
      form.smtp_port = (*smtp)->port();
      driver.AddAccountThroughTheForm(form);
    }
    ASSERT_EQ(driver.WaitFor("return document.querySelector('.scroller .row') ? true : null;", seconds(120)), true)
        << "the inbox shows its mail";
    // The page counts what reaches it and keeps the account syncing: new
    // mail arrives while it asks for sync after sync.
    driver.Do(
        "window.__events = 0;"
        "for (const n of ['sync:active', 'sync:event', 'emails:new', 'view:invalidated'])"
        "  kestiva.on(n, () => { window.__events++; });"
        "const accounts = await kestiva.callByName('services.AccountService.GetAccounts', []);"
        "const id = accounts[0].id;"
        "window.__syncing = setInterval(() => kestiva.callByName('services.SyncService.TriggerSync', [id])"
        "  .catch(() => {}), 25)");
    for (int i = 0; i < 3; ++i) ASSERT_FALSE((*dovecot)->Append(kUser, "INBOX", mail(next_mail++)));
    ASSERT_EQ(driver.WaitFor("return window.__events >= 3 ? true : null;"), true) << "sync events reach the page";
    running->client.reset();

    const size_t cut_before = StopsCutShort(data);
    ASSERT_EQ(::kill(running->process->pid(), SIGTERM), 0);
    const bool stopped = running->process->Wait(kBound);
    EXPECT_TRUE(stopped) << "the program did not stop within " << kBound.count() << " s\n" << logs();
    int status = running->process->Stop(seconds(1));
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(WIFEXITED(status)) << status << "\n" << logs();
    ASSERT_EQ(WEXITSTATUS(status), 0) << logs();
    if (StopsCutShort(data) > cut_before) {
      if (kThreadSanitizer) {
        ADD_FAILURE() << "the stop ran out of its budget and left work to end with the process, so no thread it "
                         "leaked could be seen\n"
                      << logs();
      } else {
        std::printf("stop %d ran out of its budget: work still running ended with the process\n", stop + 1);
      }
    }
  }
  ::unsetenv("KESTIVA_DATA_DIR");
}

INSTANTIATE_TEST_SUITE_P(ProgramStartStop, StopsInARow, ::testing::Range(0, 4));

// A stop asked for during the history download ("Everything"): the program
// goes without waiting for the download, which stays on record, and the
// next start carries it on to the last message. Every bounded wait of the
// stop is met: none of them runs out.
TEST(ProgramStartStop, SIGTERMDuringAHistoryDownloadCutsItAndTheNextStartCarriesItOn) {
  constexpr char kUser[] = "download@kestiva.test";
  constexpr char kPassword[] = "secret";
  constexpr int kRecent = 20, kOld = 4000;
  auto dovecot = testing::Dovecot::Start({{kUser, kPassword}});
  ASSERT_TRUE(dovecot) << dovecot.error().Message();
  testing::SmtpServerOptions smtp_opts;
  smtp_opts.user = kUser;
  smtp_opts.password = kPassword;
  auto smtp = testing::SmtpServer::Start(smtp_opts);
  ASSERT_TRUE(smtp) << smtp.error().Message();
  // A few messages of this week, which the first sync takes, and years of
  // older mail, which only the download brings.
  {
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> mail;
    const auto now = std::chrono::system_clock::now();
    auto one = [&](const std::string& subject, int i, std::chrono::system_clock::time_point at) {
      const time_t t = std::chrono::system_clock::to_time_t(at);
      struct tm tm;
      gmtime_r(&t, &tm);
      char date[64];
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
      mail.emplace_back("From: Bea <bea@kestiva.test>\r\nTo: <download@kestiva.test>\r\nSubject: " + subject + " " +
                            std::to_string(i) + "\r\nDate: " + date + "\r\nMessage-ID: <dl-" + subject + "-" +
                            std::to_string(i) + "@kestiva.test>\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: text/plain\r\n\r\nbody " + std::to_string(i) + "\r\n",
                        at);
    };
    for (int i = 0; i < kOld; ++i) one("Old", i, now - std::chrono::hours(24 * 3 * 365 + kOld - i));
    for (int i = 0; i < kRecent; ++i) one("Recent", i, now - std::chrono::minutes(10 * (kRecent - i)));
    ASSERT_FALSE((*dovecot)->DeliverReceived(kUser, mail));
  }
  const std::string data = g_root + "/download-data";
  const std::string db = data + "/kestiva.db";
  e2e::UseTestServers(g_root, {(*dovecot)->ca_file(), (*smtp)->ca_file()}, data);
  const std::string err_file = g_root + "/download.err";
  auto logs = [&] { return e2e::ProgramLogs(err_file, data); };
  auto old_rows = [&] {
    return e2e::QueryProgramNumber(db, "SELECT COUNT(*) FROM emails WHERE subject LIKE 'Old %'");
  };
  auto on_record = [&] {
    return e2e::QueryProgramNumber(db, "SELECT COUNT(*) FROM app_settings WHERE key LIKE 'history.download.%'");
  };

  auto running = e2e::StartProgram(KESTIVA_PROGRAM, g_door, err_file);
  ASSERT_TRUE(running) << running.error().Message() << "\n" << logs();
  {
    e2e::ProgramDriver driver(logs);
    driver.Attach(running->client.get());
    ASSERT_EQ(driver.WaitFor("return document.querySelector('form.add-account') ? true : null;"), true);
    e2e::AccountForm form;
    form.address = kUser;
    form.password = kPassword;
    form.imap_port = (*dovecot)->imaps_port();
    form.smtp_port = (*smtp)->port();
    driver.AddAccountThroughTheForm(form);
    ASSERT_EQ(driver.WaitFor("return document.querySelector('.scroller .row') ? true : null;", seconds(120)), true);
    ASSERT_EQ(old_rows(), 0) << "the first sync took the old mail";
    const int64_t group = e2e::QueryProgramNumber(db, "SELECT group_id FROM accounts LIMIT 1");
    // Started as Settings starts it, and not waited for.
    driver.Do("kestiva.callByName('services.SyncService.ExtendGroupHistory', [" + std::to_string(group) +
              ", 0, 'inbox']).catch(() => {})");
  }
  ASSERT_TRUE(Eventually([&] { return old_rows() > 0; }, seconds(120))) << "the download never began\n" << logs();
  running->client.reset();
  const std::string before = logs();
  ASSERT_EQ(::kill(running->process->pid(), SIGTERM), 0);
  ASSERT_TRUE(running->process->Wait(seconds(60))) << "the program did not stop\n" << logs();
  int status = running->process->Stop(seconds(1));
  EXPECT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << logs();
  const std::string stop_log = logs().substr(before.size());
  EXPECT_EQ(stop_log.find("did not finish within"), std::string::npos) << stop_log;
  EXPECT_EQ(stop_log.find("did not stop within"), std::string::npos) << stop_log;
  EXPECT_EQ(stop_log.find("still running at shutdown"), std::string::npos) << stop_log;
  const int64_t held = old_rows();
  EXPECT_LT(held, kOld) << "the stop waited for the whole download";
  EXPECT_EQ(on_record(), 1) << "the cut download is not kept for the next start";

  // The next start takes it up without being asked, and finishes it.
  auto again = e2e::StartProgram(KESTIVA_PROGRAM, g_door, err_file);
  ASSERT_TRUE(again) << again.error().Message() << "\n" << logs();
  EXPECT_TRUE(Eventually([&] { return old_rows() == kOld && on_record() == 0; }, seconds(240)))
      << old_rows() << " of " << kOld << " old messages\n" << logs();
  EXPECT_EQ(e2e::QueryProgramNumber(db, "SELECT COUNT(*) FROM emails WHERE subject LIKE 'Recent %'"), kRecent);
  again->client.reset();
  e2e::StopProgram(*again);
  ::unsetenv("KESTIVA_DATA_DIR");
}

// A desktop told to run its hub as a child: the real kestiva-sync comes up
// healthy on loopback, the desktop points at it, and it ends with the
// desktop's own stop.
TEST(ProgramStartStop, AChildLocalHubComesUpHealthyAndEndsWithTheProgram) {
  const std::string data = g_root + "/hub-home";
  ::setenv("KESTIVA_DATA_DIR", data.c_str(), 1);
  ::setenv("KESTIVA_LOCAL_SYNC_SUBPROCESS", "1", 1);
  ::setenv("KESTIVA_SYNC_BIN", KESTIVA_SYNC_PROGRAM, 1);
  ::setenv("KESTIVA_NO_RELAY", "1", 1);
  const std::string err_file = g_root + "/hub.err";
  auto program = testing::Process::Start({KESTIVA_PROGRAM}, testing::ProcessIO{false, false, err_file});
  for (const char* k : {"KESTIVA_LOCAL_SYNC_SUBPROCESS", "KESTIVA_SYNC_BIN", "KESTIVA_NO_RELAY"}) ::unsetenv(k);
  ASSERT_TRUE(program) << program.error().Message();
  std::string log;
  auto logs = [&] {
    log.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data + "/logs", ec)) log += ReadAll(e.path());
    return log;
  };
  ASSERT_TRUE(Eventually([&] { return logs().find("local-sync: desktop pointed at http://127.0.0.1:") != std::string::npos; },
                         seconds(60)))
      << "the desktop never said it points at its child hub\n"
      << testing::ReadFileTail(err_file);
  const size_t at = log.find("localsync: started kestiva-sync pid=");
  ASSERT_NE(at, std::string::npos);
  const int hub_pid = std::atoi(log.c_str() + at + std::strlen("localsync: started kestiva-sync pid="));
  ASSERT_GT(hub_pid, 0);
  EXPECT_EQ(::kill(hub_pid, 0), 0);
  ASSERT_EQ(::kill((*program)->pid(), SIGTERM), 0);
  ASSERT_TRUE((*program)->Wait(seconds(60))) << testing::ReadFileTail(err_file);
  EXPECT_EQ((*program)->Stop(), 0);
  EXPECT_TRUE(Eventually([&] { return ::kill(hub_pid, 0) != 0; }, seconds(20))) << "the hub outlived the desktop";
  ::unsetenv("KESTIVA_DATA_DIR");
}

// A stand-in systemctl first on the search path: it writes each call to
// `calls` beside it and answers with `status` (a session without a user
// service manager answers 1 to everything).
std::string StandInSystemctl(const std::string& dir, int status) {
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/systemctl";
  std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                      << (status ? "echo 'Failed to connect to bus: No such file or directory' >&2\n" : "")
                      << "exit " << status << "\n";
  ::chmod(path.c_str(), 0755);
  return dir + "/calls";
}

// Runs the program with `dir` first on its search path.
struct SearchPathFirst {
  explicit SearchPathFirst(const std::string& dir) : was(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir + ":" + was).c_str(), 1);
  }
  ~SearchPathFirst() { ::setenv("PATH", was.c_str(), 1); }
  std::string was;
};

// "Make this computer the sync server" where no user service manager
// answers: the desktop runs the hub as its child, and leaves no user unit
// behind that would start it again (from a program a package removal takes
// away).
TEST(ProgramStartStop, TheSyncServerRunAsAChildLeavesNoUserUnitBehind) {
  const std::string data = g_root + "/child-hub-home";
  const std::string unit = g_root + "/config/systemd/user/kestiva-sync.service";
  const std::string calls = StandInSystemctl(g_root + "/no-user-manager", 1);
  ::setenv("KESTIVA_DATA_DIR", data.c_str(), 1);
  ::setenv("KESTIVA_SYNC_BIN", KESTIVA_SYNC_PROGRAM, 1);
  ::setenv("KESTIVA_NO_RELAY", "1", 1);
  const std::string err_file = g_root + "/child-hub.err";
  auto logs = [&] { return e2e::ProgramLogs(err_file, data); };
  {
    SearchPathFirst path(g_root + "/no-user-manager");
    auto running = e2e::StartProgram(KESTIVA_PROGRAM, g_door, err_file);
    ASSERT_TRUE(running) << running.error().Message();
    e2e::ProgramDriver driver(logs);
    driver.Attach(running->client.get());
    ASSERT_EQ(driver.WaitFor("return document.querySelector('form.add-account') ? true : null;"), true);
    // What the button of Settings › Cross Device Sync calls.
    auto enabled = driver.Eval(
        "await kestiva.callByName('services.CrossDeviceSyncService.EnableCrossDevice', []); return true;", seconds(90));
    EXPECT_TRUE(enabled) << enabled.error().Message() << "\n" << logs();
    EXPECT_TRUE(Eventually(
        [&] {
          std::string all = logs();
          return all.find("local-sync: desktop pointed at http://127.0.0.1:") != std::string::npos;
        },
        seconds(60)))
        << "the desktop never said it points at the hub it runs as its child\n"
        << logs();
    EXPECT_NE(ReadAll(calls).find("--user daemon-reload"), std::string::npos) << "the user service was not tried";
    EXPECT_FALSE(std::filesystem::exists(unit)) << ReadAll(unit);
    EXPECT_FALSE(std::filesystem::exists(data + "/kestiva-sync-data/kestiva-sync.env"));
    e2e::StopProgram(*running);
  }
  for (const char* k : {"KESTIVA_DATA_DIR", "KESTIVA_SYNC_BIN", "KESTIVA_NO_RELAY"}) ::unsetenv(k);
}

// The package was removed (and its program with it) while a user unit
// still started the hub from it: the next start of the desktop takes the
// unit away. (This device never finished its set-up, so the start also
// moves the earlier data aside; the upgrade tests cover that.)
TEST(ProgramStartStop, AUserUnitWhoseProgramIsGoneIsRemovedAtTheStart) {
  const std::string data = g_root + "/gone-home";
  const std::string unit = g_root + "/config/systemd/user/kestiva-sync.service";
  const std::string gone = g_root + "/removed/usr/bin/kestiva-sync";
  std::filesystem::create_directories(std::filesystem::path(unit).parent_path());
  std::ofstream(unit) << "[Unit]\nDescription=Kestiva local sync server (agent host)\n\n[Service]\nType=simple\n"
                      << "ExecStart=\"" << gone << "\"\n"
                      << "Environment=\"KESTIVA_SYNC_DATA_DIR=" << data << "/kestiva-sync-data\"\n"
                      << "Restart=always\n\n[Install]\nWantedBy=default.target\n";
  const std::string calls = StandInSystemctl(g_root + "/user-manager", 0);
  ::setenv("KESTIVA_DATA_DIR", data.c_str(), 1);
  const std::string err_file = g_root + "/gone.err";
  auto logs = [&] { return e2e::ProgramLogs(err_file, data); };
  {
    SearchPathFirst path(g_root + "/user-manager");
    auto running = e2e::StartProgram(KESTIVA_PROGRAM, g_door, err_file);
    ASSERT_TRUE(running) << running.error().Message();
    // The whole log: the start's own lines come before the database's.
    auto said = [&] {
      std::string all;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(data + "/logs", ec)) all += ReadAll(e.path());
      return all.find("(" + gone + ") is gone") != std::string::npos;
    };
    EXPECT_TRUE(Eventually(said, seconds(60))) << "the start never said the unit's program is gone\n" << logs();
    EXPECT_FALSE(std::filesystem::exists(unit));
    const std::string asked = ReadAll(calls);
    for (const char* call : {"--user stop kestiva-sync.service\n", "--user disable kestiva-sync.service\n",
                             "--user daemon-reload\n"}) {
      EXPECT_NE(asked.find(call), std::string::npos) << call << " not in:\n" << asked;
    }
    e2e::StopProgram(*running);
  }
  ::unsetenv("KESTIVA_DATA_DIR");
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("kestiva-startstop", kestiva::g_root, kestiva::g_door);
}
