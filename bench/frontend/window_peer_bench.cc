// The window against a peer mail client on the same account: the built
// `kestiva` program and Geary, each on an X server and session bus of its
// own, on one throwaway Dovecot holding a 10,000-message inbox. Each is set
// up once (Kestiva's account added through its first-run form, Geary's
// written to its config folder with the password in a keyring; see
// geary_session.sh) and left to download the mailbox; then the two are
// started in turn, alternating, and for each start the bench takes:
//   - first rows: from starting the process to the inbox's rows shown.
//     Kestiva: the page's "kestiva:first-rows" mark (two frames after the
//     rows are in the document). Geary: the time stamp of its debug log's
//     first "Added N/N conversations." line, written when the rows enter
//     its conversation list (before the frame that paints them);
//   - the main process's resident memory 30 s after the start (VmRSS);
//   - the proportional memory of the process tree at that moment (the sum
//     of Pss over /proc/<pid>/smaps_rollup of the program and every process
//     below it: the web engine's processes for both);
//   - the opens (--opens N, 50 unless told): N conversations opened one
//     after another, one every --open-pause-ms (2,000 unless told) in both
//     programs, then memory again after the last open and a rest later.
//     Kestiva: row i brought into view and clicked in its page, waiting for
//     the reader to show a body other than the one before. Geary: Down on
//     its conversation list (the window given the keyboard with xdotool);
//     its debug log reaches the file in blocks, so it cannot pace the opens,
//     and the conversations it showed are counted in the log afterwards.
// Geary talks plain IMAP on loopback, Kestiva IMAP over TLS (it does not
// offer plain IMAP): the figures are taken once both hold the mailbox, so
// the difference weighs little.
//
// Geary is installed for the bench only, by geary_setup.sh beside this file.
//
//   window_peer_bench [--starts N] [--messages N] [--rest-seconds N] [--opens N]
//                     [--open-pause-ms N] [--kestiva-only]
//
// --kestiva-only leaves the peer out: for looking into Kestiva's own figures
// between two full runs, never for a comparison.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/proc_memory.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/program_env.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/smtp_server.h"
#include "testing/tempdir.h"

namespace kestiva {

struct Fatal {
  std::string what;
};

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Process;

constexpr char kUser[] = "bench@kestiva.test";
constexpr char kPassword[] = "bench-secret";
// Long enough for either client to take the whole mailbox on a busy machine.
constexpr auto kDownloadLimit = seconds(900);

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Thrown to main, so that every server and client started so far is
// stopped on the way out.
[[noreturn]] void Die(const std::string& what) { throw Fatal{what}; }

bool Within(std::chrono::milliseconds limit, const std::function<bool()>& cond,
            milliseconds step = milliseconds(250)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

// One number read from a client's database while it runs; -1 when there is
// none yet.
long long Count(const std::string& path, const std::string& sql) {
  if (!std::filesystem::exists(path)) return -1;
  sqlite3* db = nullptr;
  long long out = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Waits until a client's stored count reaches want, or stops growing for a
// minute; answers the last count.
long long WaitForDownload(const char* who, const std::function<long long()>& count, long long want) {
  long long last = -1;
  auto since = std::chrono::steady_clock::now();
  Within(kDownloadLimit, [&] {
    long long n = count();
    if (n != last) {
      last = n;
      since = std::chrono::steady_clock::now();
      std::fprintf(stderr, "window_peer_bench: %s holds %lld messages\n", who, n);
    }
    return n >= want || std::chrono::steady_clock::now() - since > seconds(60);
  }, seconds(1));
  return last;
}

// An X server of one client's own.
std::unique_ptr<Process> StartXvfb(std::string* display) {
  auto x = Process::Start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"},
                          testing::ProcessIO{false, true, ""});
  if (!x) Die(x.error().Message());
  std::string got;
  pollfd p{(*x)->stdout_fd(), POLLIN, 0};
  char c;
  while (got.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0 && ::read((*x)->stdout_fd(), &c, 1) == 1) {
    got += c;
  }
  if (got.find('\n') == std::string::npos) Die("Xvfb printed no display");
  *display = ":" + std::string(TrimSpace(got));
  return std::move(*x);
}

struct Spread {
  double lo, hi, median;
};
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v.back(), v[v.size() / 2]};
}

struct Memory {
  double rss_mib = 0, pss_mib = 0;
};

Memory MemoryOf(pid_t pid) {
  return {testing::KiB(pid, "status", "VmRSS") / 1024.0, testing::TreePssKiB(pid) / 1024.0};
}

struct Figures {
  double first_rows_ms = 0;
  double rss_mib = 0, pss_mib = 0;
  // The opens phase: at the rest mark (before the first open), after the
  // last open, and a rest later with no input.
  Memory before_opens, after_opens, opens_later;
  std::string by_process_after_opens;
  int opened = 0;  // opens that showed their conversation in time
  size_t processes = 0;  // in the tree, the main one included
  std::string by_process;  // each process's PSS, MiB
  std::string phases;      // where a start's time went, when the client tells
  std::string open_times;
};

void TakeMemory(pid_t pid, Figures& f) {
  f.rss_mib = testing::KiB(pid, "status", "VmRSS") / 1024.0;
  f.pss_mib = testing::TreePssKiB(pid) / 1024.0;
  f.processes = testing::ProcessTree(pid).size();
  f.by_process = testing::TreePssByProcess(pid);
}

// The opens phase's pace, the same for both programs: open i starts at
// i * pause after the first, whatever the previous one took.
struct Opens {
  int count = 50;
  int pause_ms = 2000;
};

// Runs `open` count times on the fixed pace, then takes memory after the
// last and again a rest later.
void RunOpens(pid_t pid, const Opens& o, int rest_seconds, Figures& f, const std::function<bool(int)>& open) {
  f.before_opens = MemoryOf(pid);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < o.count; ++i) {
    if (open(i)) ++f.opened;
    std::this_thread::sleep_until(start + milliseconds(static_cast<long>(o.pause_ms) * (i + 1)));
  }
  f.after_opens = MemoryOf(pid);
  f.by_process_after_opens = testing::TreePssByProcess(pid);
  std::this_thread::sleep_for(seconds(rest_seconds));
  f.opens_later = MemoryOf(pid);
}

// Sleeps until `rest` after t0 (ms since the epoch).
void RestUntil(double t0, int rest_seconds) {
  const double left = t0 + rest_seconds * 1000.0 - NowMs();
  if (left > 0) std::this_thread::sleep_for(milliseconds(static_cast<long>(left)));
}

// ---- Kestiva.

// Brings row i of the list into view (paging as a user's scroll would),
// clicks it and waits until the reader shows a body other than the one it
// showed before; answers the milliseconds from the click.
constexpr char kOpenRow[] = R"JS(
  const s = document.querySelector('.scroller');
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const bodyText = () => {
    const b = document.querySelector('.reader .message.open pre.plain, .reader .message.open iframe.mail-frame');
    return b ? (b.tagName === 'IFRAME' ? b.src + b.srcdoc : b.textContent) : '';
  };
  const before = bodyText();
  const until = performance.now() + 20000;
  let row = null;
  while (!row && performance.now() < until) {
    s.scrollTop = Math.max(0, (i - 2) * 72);
    await frame(); await frame();
    row = document.getElementById('row-' + i);
    if (!row) await new Promise((r) => setTimeout(r, 50));
  }
  if (!row) throw new Error('no row ' + i);
  const t0 = performance.now();
  row.click();
  while (performance.now() < until) {
    const now = bodyText();
    if (now.length && now !== before) { await frame(); return performance.now() - t0; }
    await frame();
  }
  throw new Error('row ' + i + ': the body never appeared');
)JS";

struct Kestiva {
  std::string root, door, log, data, db, display;
  std::unique_ptr<Process> xvfb, bus;
  e2e::RunningProgram program;

  // The environment is the process's own: set it again before each start,
  // since the peer's runs set theirs in their own script.
  void Enter() const {
    e2e::PrepareProgramEnv(root);
    ::setenv("KESTIVA_DATA_DIR", data.c_str(), 1);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("SSL_CERT_FILE", (root + "/test-cas.pem").c_str(), 1);
    ::setenv(shell::kAutomationPrivateServersEnv, "1", 1);
  }

  // t0, when given, receives the moment just before the process starts.
  void Start(double* t0 = nullptr) {
    Enter();
    if (t0) *t0 = NowMs();
    auto p = e2e::StartProgram(KESTIVA_PROGRAM, door, log);
    if (!p) Die("kestiva: " + p.error().Message() + "\n" + e2e::ProgramLogs(log, data));
    program = std::move(*p);
  }

  long long Inbox() const {
    return Count(db,
                 "SELECT count(*) FROM emails e JOIN folders f ON f.id = e.folder_id "
                 "WHERE f.folder_type = 'inbox' AND e.is_deleted = 0");
  }

  Figures Measure(int rest_seconds, const Opens& opens) {
    Figures f;
    double t0 = 0;
    Start(&t0);
    bool seen = Within(seconds(120), [&] {
      auto got = program.client->Run(
          "const m = performance.getEntriesByName('kestiva:first-rows')[0];"
          "return m ? performance.timeOrigin + m.startTime : null;",
          seconds(5));
      if (got && got->is_number()) f.first_rows_ms = got->get<double>() - t0;
      return got && got->is_number();
    }, milliseconds(20));
    if (seen) {
      // From the start to the page's navigation, then the page's own
      // milestones on its clock.
      auto got = program.client->Run(
          "const n = performance.getEntriesByType('navigation')[0];"
          "return [performance.timeOrigin, n ? n.responseEnd : 0, n ? n.domContentLoadedEventEnd : 0,"
          " performance.getEntriesByName('kestiva:first-rows')[0].startTime];",
          seconds(5));
      if (got && got->is_array() && got->size() == 4) {
        const auto& v = *got;
        char line[200];
        std::snprintf(line, sizeof line, "page began %.0f ms; its document in %.0f, script done %.0f, rows %.0f ms later",
                      v[0].get<double>() - t0, v[1].get<double>(), v[2].get<double>(), v[3].get<double>());
        f.phases = line;
      }
    }
    if (!seen) {
      auto text = program.client->Run("return document.body.innerText.slice(0, 1500);", seconds(5));
      Die("kestiva: the inbox's rows never appeared; the page shows:\n" +
          (text ? text->dump() : text.error().Message()) + "\n" + e2e::ProgramLogs(log, data));
    }
    RestUntil(t0, rest_seconds);
    TakeMemory(program.process->pid(), f);
    if (opens.count > 0) {
      std::vector<double> took;
      RunOpens(program.process->pid(), opens, rest_seconds, f, [&](int i) {
        auto got = program.client->Run("const i = " + std::to_string(i) + ";" + kOpenRow, seconds(30));
        if (!got || !got->is_number()) {
          std::fprintf(stderr, "window_peer_bench: kestiva open %d: %s\n", i,
                       got ? got->dump().c_str() : got.error().Message().c_str());
          return false;
        }
        took.push_back(got->get<double>());
        return true;
      });
      if (!took.empty()) {
        Spread t = SpreadOf(took);
        char line[160];
        std::snprintf(line, sizeof line, "opens: click to body painted %.0f-%.0f ms (median %.0f)", t.lo, t.hi,
                      t.median);
        f.open_times = line;
      }
    }
    e2e::StopProgram(program);
    return f;
  }
};

// ---- Geary.

struct Geary {
  std::string root, display, script, host;
  uint16_t imap_port = 0, smtp_port = 0;
  std::unique_ptr<Process> xvfb, session;

  std::string db() const { return root + "/data/geary/account_01/geary.db"; }
  long long Inbox() const {
    return Count(db(),
                 "SELECT count(*) FROM MessageLocationTable l JOIN FolderTable f ON f.id = l.folder_id "
                 "WHERE f.name = 'INBOX' AND f.parent_id IS NULL AND l.remove_marker = 0");
  }

  pid_t Pid() const {
    std::ifstream in(root + "/geary.pid");
    pid_t p = 0;
    in >> p;
    return p;
  }

  void Start() {
    std::filesystem::remove(root + "/geary.pid");
    std::filesystem::remove(root + "/geary.log");
    for (const char* d : {"home", "config", "data", "cache", "run"}) std::filesystem::create_directories(root + "/" + d);
    ::chmod((root + "/run").c_str(), 0700);
    // The session bus starts services on demand (the accessibility bus, the
    // settings store): they get Geary's folders too.
    auto s = Process::Start({"/usr/bin/env", "DISPLAY=" + display, "HOME=" + root + "/home",
                             "XDG_CONFIG_HOME=" + root + "/config", "XDG_DATA_HOME=" + root + "/data",
                             "XDG_CACHE_HOME=" + root + "/cache", "XDG_RUNTIME_DIR=" + root + "/run",
                             "/usr/bin/dbus-run-session", "--", "/bin/sh",
                             script, root, kUser, kPassword, host, std::to_string(imap_port),
                             std::to_string(smtp_port)},
                            testing::ProcessIO{false, false, root + "/session.log"});
    if (!s) Die("geary: " + s.error().Message());
    session = std::move(*s);
    if (!Within(seconds(60), [&] { return Pid() > 0; })) {
      Die("geary did not start:\n" + testing::ReadFileTail(root + "/session.log"));
    }
  }

  void Stop() {
    if (pid_t p = Pid(); p > 0) ::kill(p, SIGTERM);
    if (session) session->Stop(seconds(20));
    session.reset();
  }

  // The log's time stamps are the local wall clock, "HH:MM:SS.0mmm".
  static double LoggedAtMs(const std::string& stamp, double near_ms) {
    int h, m, s, ms;
    if (std::sscanf(stamp.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
    time_t now = static_cast<time_t>(near_ms / 1000);
    struct tm tm;
    localtime_r(&now, &tm);
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    double at = static_cast<double>(mktime(&tm)) * 1000.0 + ms;
    // A start that ran over midnight.
    if (at < near_ms - 12 * 3600e3) at += 24 * 3600e3;
    return at;
  }

  // xdotool on this client's own X server; answers its output.
  std::string XDo(const std::string& args) const {
    std::string out;
    if (FILE* p = ::popen(("DISPLAY=" + display + " xdotool " + args + " 2>&1").c_str(), "r")) {
      char buf[512];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  // Gives the main window the keyboard (there is no window manager on the
  // bench's X server to do it).
  bool FocusWindow() const {
    std::string ids = XDo("search --onlyvisible --class geary");
    std::string id = ids.substr(0, ids.find('\n'));
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
      std::fprintf(stderr, "window_peer_bench: geary's window not found: %s\n", ids.c_str());
      return false;
    }
    XDo("windowfocus --sync " + id);
    return true;
  }

  Figures Measure(int rest_seconds, const Opens& opens) {
    Figures f;
    Start();
    std::ifstream t0file(root + "/geary.t0");
    long long t0ns = 0;
    t0file >> t0ns;
    const double t0 = static_cast<double>(t0ns) / 1e6;
    static const std::regex added(R"(\[deb\] (\d\d:\d\d:\d\d\.\d+) [^\n]*conversation-list-store[^\n]*Added \d+/\d+ conversations)");
    bool seen = Within(seconds(120), [&] {
      std::smatch m;
      std::string text = e2e::ReadWholeFile(root + "/geary.log");
      if (!std::regex_search(text, m, added)) return false;
      f.first_rows_ms = LoggedAtMs(m[1].str(), t0) - t0;
      return true;
    }, milliseconds(20));
    if (!seen) Die("geary: the inbox's rows never appeared\n" + testing::ReadFileTail(root + "/geary.log"));
    RestUntil(t0, rest_seconds);
    TakeMemory(Pid(), f);
    if (opens.count > 0 && FocusWindow()) {
      RunOpens(Pid(), opens, rest_seconds, f, [&](int) {
        // Geary's log reaches the file in blocks, so it cannot pace the
        // opens; each is checked in the whole log once Geary has stopped.
        XDo("key Down");
        return true;
      });
      f.opened = 0;
    }
    Stop();
    if (opens.count > 0) {
      // Each Down that showed a conversation logged it.
      std::string text = e2e::ReadWholeFile(root + "/geary.log");
      for (size_t at = 0; (at = text.find("Showing: conversation_page", at)) != std::string::npos; ++at) ++f.opened;
    }
    return f;
  }
};

// From colleagues at the account's own domain, which Kestiva sorts into the
// inbox's main tab (mail from strangers waits in "Other", which the window
// does not open on).
std::string Mail(int i, const std::string& date) {
  return "From: Person " + std::to_string(i % 700) + " <p" + std::to_string(i % 700) +
         "@kestiva.test>\r\nTo: " + kUser + "\r\nSubject: Bench message " + std::to_string(i) +
         " about the plan\r\nDate: " + date + "\r\nMessage-ID: <bench-" + std::to_string(i) +
         "@kestiva.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Hello,\r\n\r\nthis is message " + std::to_string(i) +
         " of the bench's mailbox, with a few lines of ordinary text.\r\n";
}


void PrintOpens(const char* who, const Figures& f, const Opens& o, int rest_seconds) {
  if (o.count == 0) return;
  std::printf("  %s %d opens (%d shown; geary counts its start's own): main %.0f -> %.0f MiB -> %.0f MiB %d s later; tree PSS %.0f -> %.0f -> %.0f MiB\n",
              who, o.count, f.opened, f.before_opens.rss_mib, f.after_opens.rss_mib, f.opens_later.rss_mib,
              rest_seconds, f.before_opens.pss_mib, f.after_opens.pss_mib, f.opens_later.pss_mib);
  std::printf("  PSS by process after the opens, MiB: %s\n", f.by_process_after_opens.c_str());
  if (!f.open_times.empty()) std::printf("  %s\n", f.open_times.c_str());
}

int Main(int argc, char** argv) {
  int starts = 5, messages = 10000, rest_seconds = 30;
  Opens opens;
  bool peer = true;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--kestiva-only")) {
      peer = false;
    } else if (has_value && !std::strcmp(argv[i], "--starts")) {
      starts = std::max(1, std::atoi(argv[++i]));
    } else if (has_value && !std::strcmp(argv[i], "--messages")) {
      messages = std::max(1, std::atoi(argv[++i]));
    } else if (has_value && !std::strcmp(argv[i], "--opens")) {
      opens.count = std::max(0, std::atoi(argv[++i]));
    } else if (has_value && !std::strcmp(argv[i], "--open-pause-ms")) {
      opens.pause_ms = std::max(100, std::atoi(argv[++i]));
    } else if (has_value && !std::strcmp(argv[i], "--rest-seconds")) {
      rest_seconds = std::max(1, std::atoi(argv[++i]));
    }
  }
  const std::string script = GEARY_SESSION_SCRIPT;
  if (peer && ::system("command -v geary >/dev/null") != 0) {
    Die("geary is not installed (bench/frontend/geary_setup.sh installs it)");
  }

  auto dovecot = testing::Dovecot::Start({{kUser, kPassword}});
  if (!dovecot) Die(dovecot.error().Message());
  // The mailbox: one message every 80 s up to now, so that all of it falls
  // in the recent weeks a client downloads first.
  {
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> mail;
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < messages; ++i) {
      const auto at = now - seconds(80L * (messages - i));
      const time_t t = std::chrono::system_clock::to_time_t(at);
      struct tm tm;
      gmtime_r(&t, &tm);
      char date[64];
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
      mail.emplace_back(Mail(i, date), at);
    }
    if (auto e = (*dovecot)->DeliverReceived(kUser, mail)) Die(e.Message());
  }
  testing::SmtpServerOptions so;
  so.user = kUser;
  so.password = kPassword;
  auto smtp = testing::SmtpServer::Start(so);
  if (!smtp) Die(smtp.error().Message());

  testing::TempDir tmp("kestiva-window-peer-bench");
  Kestiva k;
  k.root = tmp.path() + "/kestiva";
  k.data = k.root + "/data";
  k.db = k.data + "/kestiva.db";
  k.log = k.root + "/program.err";
  std::filesystem::create_directories(k.data);
  k.door = e2e::PrepareProgramEnv(k.root);
  e2e::UseTestServers(k.root, {(*dovecot)->ca_file(), (*smtp)->ca_file()}, k.data);
  k.xvfb = StartXvfb(&k.display);
  ::setenv("DISPLAY", k.display.c_str(), 1);
  {
    auto bus = e2e::StartPrivateSessionBus(k.root);
    if (!bus) Die(bus.error().Message());
    k.bus = std::move(*bus);
  }

  Geary g;
  g.root = tmp.path() + "/geary";
  g.script = script;
  g.host = (*dovecot)->address();
  g.imap_port = (*dovecot)->imap_port();
  g.smtp_port = (*smtp)->port();
  std::filesystem::create_directories(g.root);
  if (peer) g.xvfb = StartXvfb(&g.display);

  // Set up each once and let it take the mailbox.
  std::fprintf(stderr, "window_peer_bench: adding the account to Kestiva\n");
  k.Start();
  {
    e2e::ProgramDriver driver([&] { return e2e::ProgramLogs(k.log, k.data); });
    driver.Attach(k.program.client.get());
    driver.WaitFor("return document.querySelector('form.add-account') ? true : null;");
    e2e::AccountForm form;
    form.address = kUser;
    form.password = kPassword;
    form.imap_host = form.smtp_host = (*dovecot)->address();
    form.imap_port = (*dovecot)->imaps_port();
    form.smtp_port = (*smtp)->port();
    driver.AddAccountThroughTheForm(form);
    // The first sync takes the newest mail; the rest comes as the user asks
    // for it in Settings (the history download, "Everything").
    if (!Within(seconds(300), [&] { return k.Inbox() > 0; })) Die("kestiva: the first sync stored nothing");
    const long long group = Count(k.db, "SELECT group_id FROM accounts LIMIT 1");
    auto got = driver.Eval("return await kestiva.callByName('services.SyncService.ExtendGroupHistory', [" +
                               std::to_string(group) + ", 0, 'inbox']);",
                           kDownloadLimit);
    if (!got) Die("kestiva: the history download: " + got.error().Message());
  }
  const long long k_held = WaitForDownload("kestiva", [&] { return k.Inbox(); }, messages);
  e2e::StopProgram(k.program);

  long long g_held = 0;
  if (peer) {
    std::fprintf(stderr, "window_peer_bench: starting Geary on the account\n");
    g.Start();
    g_held = WaitForDownload("geary", [&] { return g.Inbox(); }, messages);
    g.Stop();
  }

  std::vector<Figures> kf, gf;
  for (int s = 0; s < starts; ++s) {
    kf.push_back(k.Measure(rest_seconds, opens));
    std::printf("start %d kestiva: first rows %.0f ms, main %.0f MiB, tree PSS %.0f MiB (%zu processes)\n", s + 1,
                kf.back().first_rows_ms, kf.back().rss_mib, kf.back().pss_mib, kf.back().processes);
    std::printf("  PSS by process, MiB: %s\n", kf.back().by_process.c_str());
    if (!kf.back().phases.empty()) std::printf("  %s\n", kf.back().phases.c_str());
    PrintOpens("kestiva", kf.back(), opens, rest_seconds);
    std::fflush(stdout);
    if (!peer) continue;
    gf.push_back(g.Measure(rest_seconds, opens));
    std::printf("start %d geary:   first rows %.0f ms, main %.0f MiB, tree PSS %.0f MiB (%zu processes)\n", s + 1,
                gf.back().first_rows_ms, gf.back().rss_mib, gf.back().pss_mib, gf.back().processes);
    std::printf("  PSS by process, MiB: %s\n", gf.back().by_process.c_str());
    PrintOpens("geary", gf.back(), opens, rest_seconds);
    std::fflush(stdout);
  }

  if (!peer) return 0;
  auto row = [&](const char* what, double Figures::*field, const char* unit) {
    std::vector<double> a, b;
    for (const auto& f : kf) a.push_back(f.*field);
    for (const auto& f : gf) b.push_back(f.*field);
    Spread x = SpreadOf(a), y = SpreadOf(b);
    std::printf("%-34s %8.0f-%-8.0f (median %6.0f) %8.0f-%-8.0f (median %6.0f) %s  ratio %.2f\n", what, x.lo, x.hi,
                x.median, y.lo, y.hi, y.median, unit, x.median / y.median);
  };
  std::printf("\n%d starts each, alternating; inbox held: kestiva %lld, geary %lld of %d\n", starts, k_held, g_held,
              messages);
  std::printf("%-34s %-35s %-35s\n", "", "kestiva", "geary 43");
  row("first rows, ms", &Figures::first_rows_ms, "ms");
  row(("main process RSS at " + std::to_string(rest_seconds) + " s").c_str(), &Figures::rss_mib, "MiB");
  row("process tree PSS", &Figures::pss_mib, "MiB");
  if (opens.count > 0) {
    auto mem = [&](const std::string& what, Memory Figures::*when, double Memory::*field) {
      std::vector<double> a, b;
      for (const auto& f : kf) a.push_back(f.*when.*field);
      for (const auto& f : gf) b.push_back(f.*when.*field);
      Spread x = SpreadOf(a), y = SpreadOf(b);
      std::printf("%-34s %8.0f-%-8.0f (median %6.0f) %8.0f-%-8.0f (median %6.0f) MiB  ratio %.2f\n", what.c_str(),
                  x.lo, x.hi, x.median, y.lo, y.hi, y.median, x.median / y.median);
    };
    const std::string n = std::to_string(opens.count);
    const std::string later = std::to_string(rest_seconds) + " s after";
    mem("main RSS before " + n + " opens", &Figures::before_opens, &Memory::rss_mib);
    mem("main RSS after " + n + " opens", &Figures::after_opens, &Memory::rss_mib);
    mem("main RSS " + later, &Figures::opens_later, &Memory::rss_mib);
    mem("tree PSS before " + n + " opens", &Figures::before_opens, &Memory::pss_mib);
    mem("tree PSS after " + n + " opens", &Figures::after_opens, &Memory::pss_mib);
    mem("tree PSS " + later, &Figures::opens_later, &Memory::pss_mib);
    std::printf("opens paced at one per %d ms in both, on one mailbox; goal: after %d opens <= 1.1x geary\n",
                opens.pause_ms, opens.count);
  }
  std::printf("goals: first rows <= geary; memory <= 1.2x geary\n");
  return 0;
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  try {
    return kestiva::Main(argc, argv);
  } catch (const kestiva::Fatal& f) {
    std::fprintf(stderr, "window_peer_bench: %s\n", f.what.c_str());
    return 1;
  }
}
