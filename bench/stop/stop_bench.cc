// How long the program takes to stop after SIGTERM: the built `kestiva` on a
// private Xvfb server and session bus, with one account on a loopback
// Dovecot, stopped while it syncs (the page asks for sync after sync and new
// mail arrives, so sync events stream to the page and main-thread calls are
// in flight when the signal comes) and stopped at rest. The figure is the
// time from the signal to the process's exit, over several stops of each
// kind. A third kind stops it during a history download ("Everything" in
// Settings) on an account of its own with years of older mail: the first
// asked for from the page, the next ones taken up by the program at its
// start. A small timed driver: the figure is taken from outside the process.
//
//   stop_bench [--stops N] [--download-stops N]
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_util.h"
#include "core/base/json.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_env.h"
#include "desktop/internal/shell/automation.h"
#include "desktop/internal/shell/window_harness.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/smtp_server.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kUser[] = "stop@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kHistoryUser[] = "history@kestiva.test";
constexpr int kOldMail = 30000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "stop_bench: %s\n", what.c_str());
  shell::StopPrivateXServer();
  std::exit(1);
}

std::string Mail(int i) {
  return "From: Bea <bea@kestiva.test>\r\nTo: <stop@kestiva.test>\r\nSubject: Message " + std::to_string(i) +
         "\r\nMessage-ID: <bench-stop-" + std::to_string(i) +
         "@kestiva.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nbody " + std::to_string(i) + "\r\n";
}

// Polls the page until body answers something other than null.
Json WaitFor(shell::AutomationClient& page, const std::string& body, seconds wait = seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto got = page.Run(body, seconds(10));
    if (got && !got->is_null()) return *got;
    std::this_thread::sleep_for(milliseconds(100));
  }
  Die("the page never reached the state of: " + body);
}

void Do(shell::AutomationClient& page, const std::string& body) {
  auto got = page.Run(body + "; return true;", seconds(30));
  if (!got) Die(body + ": " + got.error().Message());
}

void Type(shell::AutomationClient& page, const std::string& selector, const std::string& text) {
  Do(page, "const el = document.querySelector(" + Json(selector).dump() + "); el.focus(); el.value = " +
               Json(text).dump() + "; el.dispatchEvent(new Event('input', { bubbles: true }))");
}

void AddAccount(shell::AutomationClient& page, const std::string& user, uint16_t imaps_port, uint16_t smtp_port) {
  WaitFor(page, "return document.querySelector('form.add-account') ? true : null;");
  Type(page, "form.add-account input[name=address]", user);
  Type(page, "form.add-account input[name=password]", kPassword);
  Do(page, "document.querySelector('form.add-account button[type=submit]').click()");
  WaitFor(page, "return document.querySelector('form.add-account fieldset.servers:not([disabled])') ? true : null;");
  Type(page, "form.add-account input[name=imap_host]", "127.0.0.1");
  Type(page, "form.add-account input[name=imap_port]", std::to_string(imaps_port));
  Type(page, "form.add-account input[name=smtp_host]", "127.0.0.1");
  Type(page, "form.add-account input[name=smtp_port]", std::to_string(smtp_port));
  Do(page, "document.querySelector('form.add-account button[type=submit]').click()");
}

// Years of older mail, one message an hour, which only a history download
// brings.
std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> OldMail() {
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> mail;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kOldMail; ++i) {
    const auto at = now - std::chrono::hours(24 * 2 * 365 + kOldMail - i);
    const time_t t = std::chrono::system_clock::to_time_t(at);
    struct tm tm;
    gmtime_r(&t, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    mail.emplace_back("From: Bea <bea@kestiva.test>\r\nTo: <history@kestiva.test>\r\nSubject: Old " +
                          std::to_string(i) + "\r\nDate: " + date + "\r\nMessage-ID: <bench-old-" +
                          std::to_string(i) + "@kestiva.test>\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: text/plain\r\n\r\nbody " + std::to_string(i) + "\r\n",
                      at);
  }
  return mail;
}

// Waits for the process to exit after SIGTERM; answers the time it took,
// or ends the bench when it did not exit cleanly.
double StopTimed(testing::Process& process, const std::string& what, const std::string& log) {
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(process.pid(), SIGTERM);
  const bool stopped = process.Wait(seconds(120));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
  int status = process.Stop(seconds(1));
  if (!stopped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(what + ": did not exit cleanly (status " + std::to_string(status) + ")\n" + testing::ReadFileTail(log));
  }
  return ms;
}

// A slow stop shows what the program said while it stopped: the step that
// waited is named there.
void ShowSlowStop(double ms, const std::string& log) {
  if (ms <= 2000) return;
  const std::string text = e2e::ReadWholeFile(log);
  const size_t from = text.rfind("signal received");
  if (from != std::string::npos) std::printf("%s\n", text.substr(text.rfind('\n', from) + 1, 6000).c_str());
}

int Main(int argc, char** argv) {
  int stops = 10, download_stops = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--stops")) stops = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--download-stops")) download_stops = std::max(0, std::atoi(argv[i + 1]));
  }
  testing::TempDir tmp("kestiva-stop-bench");
  const std::string root = tmp.path();
  const std::string door = e2e::PrepareProgramEnv(root);
  if (!shell::StartPrivateXServer()) Die("could not start Xvfb");
  auto bus = e2e::StartPrivateSessionBus(root);
  if (!bus) Die(bus.error().Message());
  auto dovecot = testing::Dovecot::Start({{kUser, kPassword}, {kHistoryUser, kPassword}});
  if (!dovecot) Die(dovecot.error().Message());
  // The account form proves the password at the SMTP server too.
  testing::SmtpServerOptions smtp_opts;
  smtp_opts.user = kUser;
  smtp_opts.password = kPassword;
  auto smtp = testing::SmtpServer::Start(smtp_opts);
  if (!smtp) Die(smtp.error().Message());
  int next = 0;
  for (; next < 200; ++next) {
    if (Error e = (*dovecot)->Append(kUser, "INBOX", Mail(next))) Die(e.Message());
  }
  e2e::UseTestServers(root, {(*dovecot)->ca_file(), (*smtp)->ca_file()}, root + "/data");
  const std::string log = root + "/program.err";

  std::vector<double> busy, rest;
  for (int run = 0; run < 2 * stops + 1; ++run) {
    auto process = testing::Process::Start({KESTIVA_PROGRAM}, testing::ProcessIO{false, false, log});
    if (!process) Die(process.error().Message());
    auto page = shell::AutomationClient::Connect(door, seconds(60));
    if (!page) Die(page.error().Message() + "\n" + testing::ReadFileTail(log));
    if (run == 0) AddAccount(**page, kUser, (*dovecot)->imaps_port(), (*smtp)->port());
    WaitFor(**page, "return document.querySelector('.scroller .row') ? true : null;");
    // Odd runs stop while syncing, even ones at rest (the first run only
    // sets the account up and is not counted).
    const bool syncing = run % 2 == 1;
    if (syncing) {
      Do(**page,
         "window.__events = 0;"
         "for (const n of ['sync:active', 'sync:event', 'emails:new', 'view:invalidated'])"
         "  kestiva.on(n, () => { window.__events++; });"
         "const accounts = await kestiva.callByName('services.AccountService.GetAccounts', []);"
         "const id = accounts[0].id;"
         "window.__syncing = setInterval(() => kestiva.callByName('services.SyncService.TriggerSync', [id])"
         "  .catch(() => {}), 25)");
      for (int i = 0; i < 5; ++i) (void)(*dovecot)->Append(kUser, "INBOX", Mail(next++));
      WaitFor(**page, "return window.__events >= 3 ? true : null;");
    } else {
      std::this_thread::sleep_for(seconds(2));  // the start's own work settles
    }
    page->reset();
    const double ms = StopTimed(**process, "stop " + std::to_string(run), log);
    if (run == 0) continue;
    (syncing ? busy : rest).push_back(ms);
    std::printf("stop %d (%s): %.0f ms\n", run, syncing ? "while syncing" : "at rest", ms);
    ShowSlowStop(ms, log);
    std::fflush(stdout);
  }

  // During a history download, on an account of its own: its older mail
  // is on the server from the start, so no sync of the other runs meets it.
  std::vector<double> downloading;
  if (download_stops > 0) {
    testing::SmtpServerOptions history_smtp_opts;
    history_smtp_opts.user = kHistoryUser;
    history_smtp_opts.password = kPassword;
    auto history_smtp = testing::SmtpServer::Start(history_smtp_opts);
    if (!history_smtp) Die(history_smtp.error().Message());
    for (int i = 0; i < 20; ++i) {
      if (Error e = (*dovecot)->Append(kHistoryUser, "INBOX", Mail(100000 + i))) Die(e.Message());
    }
    if (Error e = (*dovecot)->DeliverReceived(kHistoryUser, OldMail())) Die(e.Message());
    const std::string data = root + "/history-data";
    e2e::UseTestServers(root, {(*dovecot)->ca_file(), (*history_smtp)->ca_file()}, data);
    const std::string db = data + "/kestiva.db";
    auto old_rows = [&] {
      return e2e::QueryProgramNumber(db, "SELECT COUNT(*) FROM emails WHERE subject LIKE 'Old %'");
    };
    for (int run = 0; run < download_stops; ++run) {
      auto process = testing::Process::Start({KESTIVA_PROGRAM}, testing::ProcessIO{false, false, log});
      if (!process) Die(process.error().Message());
      auto page = shell::AutomationClient::Connect(door, seconds(60));
      if (!page) Die(page.error().Message() + "\n" + testing::ReadFileTail(log));
      int64_t from = old_rows();
      if (run == 0) {
        AddAccount(**page, kHistoryUser, (*dovecot)->imaps_port(), (*history_smtp)->port());
        WaitFor(**page, "return document.querySelector('.scroller .row') ? true : null;");
        const int64_t group = e2e::QueryProgramNumber(db, "SELECT group_id FROM accounts LIMIT 1");
        Do(**page, "kestiva.callByName('services.SyncService.ExtendGroupHistory', [" + std::to_string(group) +
                       ", 0, 'inbox']).catch(() => {})");
        from = std::max<int64_t>(from, 0);
      }
      // Stopped once the download has stored a few batches of this run.
      const auto until = std::chrono::steady_clock::now() + seconds(120);
      while (old_rows() < from + 400 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      const int64_t at = old_rows();
      if (at < from + 400) Die("the history download did not go on (" + std::to_string(at) + " stored)");
      if (at >= kOldMail) Die("the history download finished before the stop: the bench needs more old mail");
      page->reset();
      const double ms = StopTimed(**process, "download stop " + std::to_string(run + 1), log);
      downloading.push_back(ms);
      std::printf("stop %d (during a history download, %lld of %d stored): %.0f ms\n", run + 1,
                  static_cast<long long>(at), kOldMail, ms);
      ShowSlowStop(ms, log);
      std::fflush(stdout);
    }
  }
  bench::Spread b = bench::SpreadOf(busy), r = bench::SpreadOf(rest);
  std::printf("\n%-52s %9s %9s %9s  target\n", "", "median", "p95", "max");
  std::printf("%-52s %9.0f %9.0f %9.0f  <= 2000 ms\n",
              ("SIGTERM to exit while syncing (" + std::to_string(busy.size()) + " stops), ms").c_str(), b.median,
              b.p95, b.max);
  std::printf("%-52s %9.0f %9.0f %9.0f  <= 2000 ms\n",
              ("SIGTERM to exit at rest (" + std::to_string(rest.size()) + " stops), ms").c_str(), r.median, r.p95,
              r.max);
  if (!downloading.empty()) {
    bench::Spread d = bench::SpreadOf(downloading);
    std::printf("%-52s %9.0f %9.0f %9.0f  <= 2000 ms\n",
                ("SIGTERM to exit during a download (" + std::to_string(downloading.size()) + " stops), ms").c_str(),
                d.median, d.p95, d.max);
  }
  shell::StopPrivateXServer();
  return 0;
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) { return kestiva::Main(argc, argv); }
