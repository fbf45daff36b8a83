// How long the program takes to stop after SIGTERM: the built `kestiva` on a
// private Xvfb server and session bus, with one account on a loopback
// Dovecot, stopped while it syncs (the page asks for sync after sync and new
// mail arrives, so sync events stream to the page and main-thread calls are
// in flight when the signal comes) and stopped at rest. The figure is the
// time from the signal to the process's exit, over several stops of each
// kind. A small timed driver: the figure is taken from outside the process.
//
//   stop_bench [--stops N]
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_util.h"
#include "core/base/json.h"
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

int Main(int argc, char** argv) {
  int stops = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--stops")) stops = std::max(1, std::atoi(argv[i + 1]));
  }
  testing::TempDir tmp("kestiva-stop-bench");
  const std::string root = tmp.path();
  const std::string door = e2e::PrepareProgramEnv(root);
  if (!shell::StartPrivateXServer()) Die("could not start Xvfb");
  auto bus = e2e::StartPrivateSessionBus(root);
  if (!bus) Die(bus.error().Message());
  auto dovecot = testing::Dovecot::Start({{kUser, kPassword}});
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
    if (run == 0) {
      WaitFor(**page, "return document.querySelector('form.add-account') ? true : null;");
      Type(**page, "form.add-account input[name=address]", kUser);
      Type(**page, "form.add-account input[name=password]", kPassword);
      Do(**page, "document.querySelector('form.add-account button[type=submit]').click()");
      WaitFor(**page, "return document.querySelector('form.add-account fieldset.servers:not([disabled])') ? true : null;");
      Type(**page, "form.add-account input[name=imap_host]", "127.0.0.1");
      Type(**page, "form.add-account input[name=imap_port]", std::to_string((*dovecot)->imaps_port()));
      Type(**page, "form.add-account input[name=smtp_host]", "127.0.0.1");
      Type(**page, "form.add-account input[name=smtp_port]", std::to_string((*smtp)->port()));
      Do(**page, "document.querySelector('form.add-account button[type=submit]').click()");
    }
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
    const auto signalled = std::chrono::steady_clock::now();
    ::kill((*process)->pid(), SIGTERM);
    const bool stopped = (*process)->Wait(seconds(120));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
    int status = (*process)->Stop(seconds(1));
    if (!stopped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Die("stop " + std::to_string(run) + ": did not exit cleanly (status " + std::to_string(status) + ")\n" +
          testing::ReadFileTail(log));
    }
    if (run == 0) continue;
    (syncing ? busy : rest).push_back(ms);
    std::printf("stop %d (%s): %.0f ms\n", run, syncing ? "while syncing" : "at rest", ms);
    // A slow stop shows what the program said while it stopped: the step
    // that waited is named there.
    if (ms > 2000) {
      const std::string text = e2e::ReadWholeFile(log);
      const size_t from = text.rfind("signal received");
      if (from != std::string::npos) std::printf("%s\n", text.substr(text.rfind('\n', from) + 1, 6000).c_str());
    }
    std::fflush(stdout);
  }
  bench::Spread b = bench::SpreadOf(busy), r = bench::SpreadOf(rest);
  std::printf("\n%-52s %9s %9s %9s  target\n", "", "median", "p95", "max");
  std::printf("%-52s %9.0f %9.0f %9.0f  <= 2000 ms\n",
              ("SIGTERM to exit while syncing (" + std::to_string(busy.size()) + " stops), ms").c_str(), b.median,
              b.p95, b.max);
  std::printf("%-52s %9.0f %9.0f %9.0f  <= 2000 ms\n",
              ("SIGTERM to exit at rest (" + std::to_string(rest.size()) + " stops), ms").c_str(), r.median, r.p95,
              r.max);
  shell::StopPrivateXServer();
  return 0;
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) { return kestiva::Main(argc, argv); }
