// The reader of the real program with messages far larger than mail
// usually is: a report of 20 MB of HTML (a table of 170,000 rows with a
// plain alternative) and a log of 30 MB of plain text, delivered to a
// throwaway Dovecot and opened in the built `kestiva` window (Xvfb, its own
// session bus, driven through the automation door), beside the page-level
// cases of reader_sizes_uitest.cc.
// The window must keep drawing while the message opens, is read and is
// left, its web process must stay in proportion, and keys pressed while the
// page could not answer must not act once it can again.
//
// The figures (the longest gap between two frames of each step, the web
// process's memory) are printed; only what is not a timing is asserted.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/frame_watch.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/program_env.h"
#include "testing/proc_memory.h"
#include "testing/process.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kUser[] = "alice@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kReport[] = "Harbour ledger, every berth";
constexpr char kLog[] = "Harbour log, every movement";
constexpr char kNote[] = "Lunch on Friday";
constexpr int kRows = 170000;
constexpr int kLogRows = 420000;
// The web process's bound for each of these messages.
constexpr long kWebProcessBoundKiB = 1536L * 1024;
// What opening the log may add to the web process's resident memory over
// its level just before: its first part and the page about it add some
// 5 MiB. Its whole text crossing into the page, parsed there and held by
// the open message, adds 90 MiB or more.
constexpr long kOpeningTheLogAddsAtMostKiB = 40L * 1024;
// Below this much free memory the machine's other work suffers: the run
// stops the program rather than go on.
constexpr long kMachineFloorKiB = 4L * 1024 * 1024;

std::string g_root;  // HOME, XDG folders, the program's data
std::string g_door;  // the automation socket

std::string DateMinutesAgo(int minutes) {
  char date[64];
  const time_t t = time(nullptr) - minutes * 60;
  struct tm tm;
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return date;
}

// The report: 170,000 rows of a ledger as a table, and the same rows as
// text in the plain alternative. Some 20 MB of HTML.
std::string ReportMail() {
  std::string plain = "Harbour ledger, every berth\r\n\r\n";
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
      "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px}td.m{text-align:right}"
      "</style></head><body><h1>Harbour ledger</h1><p>Every berth, every day of the season.</p>"
      "<table><tr><th>Entry</th><th>Date</th><th>Berth</th><th>Vessel</th><th>Dues</th></tr>\r\n";
  for (int i = 1; i <= kRows; ++i) {
    const std::string n = std::to_string(i);
    const std::string day = std::to_string(1 + i % 28);
    const std::string berth = std::to_string(1 + i % 64);
    const std::string dues = std::to_string(100 + i % 9000) + "." + std::to_string(10 + i % 90);
    html += "<tr><td>Row " + n + "</td><td>2024-03-" + day + " 10:15</td><td>Berth " + berth +
            "</td><td>MV Kestrel " + n + "</td><td class=\"m\">" + dues + " EUR</td></tr>\r\n";
    plain += "Row " + n + "  2024-03-" + day + "  Berth " + berth + "  MV Kestrel " + n + "  " + dues + " EUR\r\n";
  }
  html += "</table><p id=\"end\">End of the ledger.</p></body></html>\r\n";
  return "From: Harbour office <office@kestiva.test>\r\nTo: Alice <alice@kestiva.test>\r\nSubject: " +
         std::string(kReport) + "\r\nDate: " + DateMinutesAgo(10) +
         "\r\nMessage-ID: <ledger.e2e@kestiva.test>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"ledger-b\"\r\n\r\n"
         "--ledger-b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         plain + "\r\n--ledger-b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--ledger-b--\r\n";
}

// The log: 420,000 lines of plain text, some 30 MB, and nothing else. Now
// and then a line runs on for 100 KB without a break (a dump pasted in).
std::string LogMail() {
  std::string text = "Harbour log, every movement\r\n\r\n";
  text.reserve(31u << 20);
  for (int i = 1; i <= kLogRows; ++i) {
    text += "Row " + std::to_string(i) + "  2024-03-" + std::to_string(1 + i % 28) + " 10:15  Berth " +
            std::to_string(1 + i % 64) + "  MV Kestrel " + std::to_string(i) + "  " +
            std::to_string(100 + i % 9000) + "." + std::to_string(10 + i % 90) + " EUR";
    if (i % 100000 == 0) {
      text += "  manifest:";
      for (int k = 0; k < 17000; ++k) text += " crate";
    }
    text += "\r\n";
  }
  text += "End of the log.\r\n";
  return "From: Harbour office <office@kestiva.test>\r\nTo: Alice <alice@kestiva.test>\r\nSubject: " +
         std::string(kLog) + "\r\nDate: " + DateMinutesAgo(15) +
         "\r\nMessage-ID: <log.e2e@kestiva.test>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
}

std::string NoteMail() {
  return "From: Bea Brook <bea@kestiva.test>\r\nTo: Alice <alice@kestiva.test>\r\nSubject: " + std::string(kNote) +
         "\r\nDate: " + DateMinutesAgo(20) +
         "\r\nMessage-ID: <lunch.e2e@kestiva.test>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nShall we meet at noon?\r\n";
}

// The program's web process (the page's), among the processes it started.
pid_t WebProcess(pid_t program) {
  for (pid_t p : testing::ProcessTree(program)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind("WebKitWebProces", 0) == 0) return p;
  }
  return -1;
}

long MemAvailableKiB() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) == 0) return std::atol(line.c_str() + 13);
  }
  return -1;
}

// Samples the web process's memory while a step runs and keeps the
// highest; stops the program (all of its processes) should the machine
// run short of memory.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t program) : program_(program) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        Sample();
        std::this_thread::sleep_for(milliseconds(200));
      }
    });
  }
  ~MemoryWatch() { End(); }

  void End() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // The highest proportional and resident memory seen since the last call,
  // in KiB, and a sample taken now.
  struct Figures {
    long peak_pss = 0, peak_rss = 0, now_pss = 0, now_rss = 0;
  };
  Figures Take() {
    Sample();
    Figures f;
    f.peak_pss = peak_pss_.exchange(0);
    f.peak_rss = peak_rss_.exchange(0);
    f.now_pss = now_pss_.load();
    f.now_rss = now_rss_.load();
    return f;
  }
  bool Aborted() const { return aborted_.load(); }

 private:
  void Sample() {
    const pid_t web = WebProcess(program_);
    if (web > 0) {
      const long pss = testing::KiB(web, "smaps_rollup", "Pss");
      const long rss = testing::KiB(web, "status", "VmRSS");
      now_pss_.store(pss);
      now_rss_.store(rss);
      if (pss > peak_pss_.load()) peak_pss_.store(pss);
      if (rss > peak_rss_.load()) peak_rss_.store(rss);
    }
    const long avail = MemAvailableKiB();
    if (avail >= 0 && avail < kMachineFloorKiB && !aborted_.exchange(true)) {
      std::fprintf(stderr, "only %ld MiB of memory left on the machine: stopping the program\n", avail / 1024);
      std::vector<pid_t> tree = testing::ProcessTree(program_);
      for (auto it = tree.rbegin(); it != tree.rend(); ++it) ::kill(*it, SIGKILL);
    }
  }

  pid_t program_;
  std::atomic<bool> stop_{false}, aborted_{false};
  std::atomic<long> peak_pss_{0}, peak_rss_{0}, now_pss_{0}, now_rss_{0};
  std::thread thread_;
};

std::string MiB(long kib) { return std::to_string((kib + 512) / 1024) + " MiB"; }

class ReaderHugeProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    const std::string report = ReportMail();
    std::printf("the report: %.1f MB as delivered, %.1f MB of it HTML\n", report.size() / 1e6,
                (report.size() - report.find("Content-Type: text/html")) / 1e6);
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", report));
    const std::string log = LogMail();
    std::printf("the log: %.1f MB as delivered\n", log.size() / 1e6);
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", log));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", NoteMail()));

    servers_.UseFor(g_root, g_root + "/kestiva");
    driver_ = new e2e::ProgramDriver(&Logs);
    auto started = e2e::StartProgram(KESTIVA_PROGRAM, g_door, g_root + "/program.err");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(*started);
    driver_->Attach(program_.client.get());
    driver_->SignInIfAsked(servers_.Form(kUser, kPassword));
    for (const char* subject : {kReport, kLog, kNote}) {
      driver_->WaitFor("return " + RowWith(subject) + " ? true : null;", seconds(180));
    }
  }

  static void TearDownTestSuite() {
    if (driver_) driver_->Attach(nullptr);
    e2e::StopProgram(program_);
    delete driver_;
    driver_ = nullptr;
    servers_.Stop();
  }

  void SetUp() override {
    ASSERT_TRUE(program_.client) << "the program did not start\n" << Logs();
    ASSERT_FALSE(program_.process->Exited()) << Logs();
  }

  static std::string Logs() { return e2e::ProgramLogs(g_root + "/program.err", g_root + "/kestiva"); }
  static std::string DB() { return g_root + "/kestiva/kestiva.db"; }

  static std::string RowWith(const std::string& subject) {
    return "[...document.querySelectorAll('.scroller .row')].find((r) => r.querySelector('.subject')?.textContent "
           "=== " +
           Json(subject).dump() + ")";
  }

  static void OpenRow(const std::string& subject) {
    driver_->Do("(" + RowWith(subject) + ").click()");
  }

  // Clicks the new-mail notice of the message with this subject, as the
  // desktop's notification server does: the application's action, over the
  // session bus.
  static std::string EmailID(const std::string& subject) {
    return e2e::QueryOne(DB(), "SELECT id FROM emails WHERE subject = " + e2e::SqlQuoted(subject) + " LIMIT 1");
  }

  // Has the message's body fetched and stored, as the list's selection does
  // ahead of a click, without opening it.
  static void StoreBodyOf(const std::string& subject) {
    const std::string id = EmailID(subject);
    ASSERT_FALSE(id.empty()) << "no stored message " << subject;
    driver_->Do("window.__warmed = null; window.kestiva.callByName('services.EmailService.WarmBody', [" +
                Json(id).dump() + "]).then(() => { window.__warmed = true; }, (e) => { window.__warmed = String(e); })");
    ASSERT_EQ(driver_->WaitFor("return window.__warmed;", seconds(300)), true) << "the body of " << subject;
    // A fetch already under way (the sync's own) is left to end by itself.
    ASSERT_TRUE(e2e::WaitUntil("the body of " + subject + " to be stored", seconds(300), [&] {
      return e2e::QueryProgramNumber(DB(), "SELECT COUNT(*) FROM email_bodies WHERE email_id = " +
                                               e2e::SqlQuoted(id) + " AND length(content) > 20000000") == 1;
    }));
  }

  static void OpenFromNotice(const std::string& subject) {
    const std::string id = EmailID(subject);
    ASSERT_FALSE(id.empty()) << "no stored message " << subject;
    auto p = testing::Process::Start({"/usr/bin/gdbus", "call", "--session", "--dest", "app.kestiva.Kestiva",
                                      "--object-path", "/app/kestiva/Kestiva", "--method", "org.gtk.Actions.Activate",
                                      "kestiva-notification", "[<('" + id + "', '')>]", "{}"},
                                     testing::ProcessIO{false, false, ""});
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE((*p)->Wait(seconds(30))) << "gdbus did not end";
    ASSERT_EQ((*p)->Stop(), 0) << "the notification's action was not activated";
  }

  static void LeaveForTheNote() {
    OpenRow(kNote);
    EXPECT_EQ(driver_->WaitFor("const p = document.querySelector('.reader .message.open pre.plain');"
                               "return p ? p.textContent.trim() : null;",
                               seconds(600)),
              "Shall we meet at noon?");
  }

  // Frames drawn after the last step, then the watch's figures of it.
  static Json FramesOfTheStep() {
    driver_->WaitFor(e2e::FramesDrawn(20), seconds(120));
    auto got = driver_->Eval(e2e::kStopFrames);
    return got ? *got : Json();
  }

  static inline e2e::AccountServers servers_;
  static inline e2e::RunningProgram program_;
  static inline e2e::ProgramDriver* driver_ = nullptr;
};

// A message of the table: its subject, how many rows it has, the control
// that shows the rest, and script that answers the row numbers laid out in
// one element `el` of the open message (a frame of the HTML, a block of the
// text), [] while it holds none.
struct Huge {
  const char* name;
  const char* subject;
  int rows;
  const char* more;   // the start of the control's words
  const char* shown;  // the elements a part of the message is shown in
  const char* rows_in;
  const char* end_in;  // the words that end the message, in `el`, or ''
  // What opening it may add to the web process's resident memory over its
  // level before the open; 0: not bounded.
  long opening_adds_at_most_kib;
};

constexpr char kFrameRows[] =
    "((el) => { const d = el.contentDocument; if (!d || d.readyState !== 'complete') return [];"
    "  return [...d.getElementsByTagName('tr')].map((tr) => +tr.cells[0].textContent.slice(4))"
    "    .filter((n) => n > 0); })";
constexpr char kFrameEnd[] = "((el) => el.contentDocument?.getElementById('end')?.textContent ?? '')";
constexpr char kTextRows[] =
    "((el) => [...el.textContent.matchAll(/^Row (\\d+) /gm)].map((m) => +m[1]))";
constexpr char kTextEnd[] = "((el) => el.textContent.includes('End of the log.') ? 'End of the log.' : '')";

const Huge kHuge[] = {
    {"a 20 MB HTML report", kReport, kRows, "Show the whole message", "iframe.mail-frame", kFrameRows, kFrameEnd, 0},
    {"a 30 MB plain text", kLog, kLogRows, "Show the rest", "pre.plain", kTextRows, kTextEnd,
     kOpeningTheLogAddsAtMostKiB},
};

// What the open message shows: the rows laid out, the first of them, and
// the control that shows the rest.
std::string ShownProbe(const Huge& h) {
  return std::string("const m = document.querySelector('.reader .message.open'); if (!m) return null;"
                     "const els = [...m.querySelectorAll('") +
         h.shown + "')]; const rowsIn = " + h.rows_in +
         ";"
         "const first = els.length ? rowsIn(els[0]) : []; if (!first.length || els[0].offsetHeight < 60) return null;"
         "let rows = 0; for (const el of els) rows += rowsIn(el).length;"
         "const more = [...m.querySelectorAll('button')].find((b) => b.textContent.startsWith(" +
         Json(h.more).dump() + "));"
         "return { rows, first: first[0], more: more ? more.textContent : '' };";
}

// Scrolls the reader's pane to its end, a step a frame; window.__scrolled
// once there.
constexpr char kScrollToTheEnd[] = R"JS(
  const pane = document.querySelector('.reader-body');
  window.__scrolled = false;
  const step = () => {
    const before = pane.scrollTop;
    pane.scrollTop = before + 600;
    if (pane.scrollTop > before) requestAnimationFrame(step); else window.__scrolled = true;
  };
  requestAnimationFrame(step))JS";

// Jumps to `at` of the whole message (the first call) and then answers,
// once a part in view is laid out, the rows in view, the words that end
// the message when they are in view, whether the parts laid out hold rows
// that follow one another, and how many parts have their element.
std::string JumpProbe(const Huge& h, double at) {
  return "const pane = document.querySelector('.reader-body'); const m = pane.querySelector('.message.open');"
         "const rowsIn = " +
         std::string(h.rows_in) + "; const endIn = " + h.end_in +
         ";"
         "if (!window.__jumped) { pane.scrollTop = (pane.scrollHeight - pane.clientHeight) * " +
         std::to_string(at) +
         "; window.__jumped = true; return null; }"
         "const view = pane.getBoundingClientRect(); let rows = [], end = '';"
         "for (const el of m.querySelectorAll('.mail-part " +
         h.shown +
         "')) {"
         "  const r = el.getBoundingClientRect();"
         "  if (r.bottom < view.top || r.top > view.bottom) continue;"
         "  rows.push(...rowsIn(el)); end = endIn(el) || end; }"
         "if (!rows.length) return null; window.__jumped = false;"
         // Each part laid out holds rows that follow one another, and a
         // part after one also laid out starts where that one ended.
         "let order = 'in order', before = null;"
         "for (const slot of m.querySelectorAll('.mail-part')) {"
         "  const el = slot.querySelector('" +
         h.shown +
         "'); const got = el ? rowsIn(el) : [];"
         "  if (!got.length) { before = null; continue; }"
         "  for (let i = 1; i < got.length; i++)"
         "    if (got[i] !== got[i - 1] + 1) order = `rows ${got[i - 1]}, ${got[i]}`;"
         "  if (before !== null && got[0] !== before + 1)"
         "    order = `a part ending at row ${before}, the next from ${got[0]}`;"
         "  before = got[got.length - 1]; }"
         "return { from: Math.min(...rows), to: Math.max(...rows), end, order,"
         "  live: m.querySelectorAll('.mail-part " +
         h.shown + "').length };";
}

// The log opened from its new-mail notice, by its id rather than as a row
// of the list, comes a part at a time as it does from the list: its whole
// text, stored here already, does not cross into the page to be laid out
// at once.
TEST_F(ReaderHugeProgramTest, AHugeMessageOpenedFromItsNoticeComesInParts) {
  const Huge& h = kHuge[1];
  ASSERT_NO_FATAL_FAILURE(StoreBodyOf(h.subject));
  MemoryWatch memory(program_.process->pid());
  const long level = memory.Take().now_rss;
  ASSERT_EQ(driver_->Eval(e2e::kWatchFrames).value_or(Json()), true);
  ASSERT_NO_FATAL_FAILURE(OpenFromNotice(h.subject));
  Json shown = driver_->WaitFor(ShownProbe(h), seconds(600));
  const Json frames = FramesOfTheStep();
  const MemoryWatch::Figures f = memory.Take();
  ASSERT_FALSE(memory.Aborted()) << "the machine ran short of memory while the message opened";
  std::printf("%s from its notice, opening: longest gap between frames %s; web process %s RSS before, peak %s RSS, "
              "%s PSS; shown: %s\n",
              h.name, frames.dump().c_str(), MiB(level).c_str(), MiB(f.peak_rss).c_str(), MiB(f.peak_pss).c_str(),
              shown.dump().c_str());
  ASSERT_TRUE(shown.is_object()) << shown << Logs();
  EXPECT_EQ(shown["first"], 1) << shown;
  EXPECT_LT(shown["rows"].get<int>(), h.rows / 10) << shown;
  EXPECT_NE(shown["more"].get<std::string>(), "") << "no way to show the whole message: " << shown;
  EXPECT_LT(f.peak_rss - level, kOpeningTheLogAddsAtMostKiB)
      << "opening the log from its notice took the web process from " << MiB(level) << " to " << MiB(f.peak_rss);
  LeaveForTheNote();
}

TEST_F(ReaderHugeProgramTest, HugeMessagesOpenReadAndLeaveWithoutFreezingTheWindow) {
  const pid_t program = program_.process->pid();
  MemoryWatch memory(program);
  std::printf("web process before the opens: %s PSS\n", MiB(memory.Take().now_pss).c_str());
  std::vector<std::pair<std::string, MemoryWatch::Figures>> steps;
  for (const Huge& h : kHuge) {
    SCOPED_TRACE(h.name);
    const std::string name = h.name;
    auto step = [&](const std::string& what, const Json& frames) {
      steps.emplace_back(name + ", " + what, memory.Take());
      std::printf("%s, %s: longest gap between frames %s; web process peak %s PSS, %s RSS, %s PSS after\n",
                  name.c_str(), what.c_str(), frames.dump().c_str(), MiB(steps.back().second.peak_pss).c_str(),
                  MiB(steps.back().second.peak_rss).c_str(), MiB(steps.back().second.now_pss).c_str());
    };

    // Opening.
    const long level = memory.Take().now_rss;
    ASSERT_EQ(driver_->Eval(e2e::kWatchFrames).value_or(Json()), true);
    OpenRow(h.subject);
    Json shown = driver_->WaitFor(ShownProbe(h), seconds(600));
    step("opening", FramesOfTheStep());
    const long added = steps.back().second.peak_rss - level;
    std::printf("%s, opening added %s RSS over %s\n", h.name, MiB(added).c_str(), MiB(level).c_str());
    if (h.opening_adds_at_most_kib > 0) {
      EXPECT_LT(added, h.opening_adds_at_most_kib) << "opening took the web process from " << MiB(level) << " to "
                                                   << MiB(steps.back().second.peak_rss);
    }
    ASSERT_FALSE(memory.Aborted()) << "the machine ran short of memory while the message opened";
    ASSERT_TRUE(shown.is_object()) << shown << Logs();
    std::printf("%s, shown: %s\n", h.name, shown.dump().c_str());
    // The first part of the message, its rows from the top, and the
    // control that shows the rest; not all the rows at once.
    EXPECT_EQ(shown["first"], 1) << shown;
    EXPECT_GT(shown["rows"].get<int>(), 100) << shown;
    EXPECT_LT(shown["rows"].get<int>(), h.rows / 10) << shown;
    EXPECT_NE(shown["more"].get<std::string>(), "") << "no way to show the whole message: " << shown;

    // Reading: the pane scrolled through what it shows, a step a frame.
    ASSERT_EQ(driver_->Eval(e2e::kWatchFrames).value_or(Json()), true);
    driver_->Do(kScrollToTheEnd);
    driver_->WaitFor("return window.__scrolled ? true : null;", seconds(300));
    step("reading", FramesOfTheStep());

    // The whole message, asked for: it comes a part at a time, and whatever
    // part the reader scrolls to is there.
    if (shown["more"] != "") {
      ASSERT_EQ(driver_->Eval(e2e::kWatchFrames).value_or(Json()), true);
      driver_->Do("[...document.querySelectorAll('.reader .message.open button')]"
                  ".find((b) => b.textContent.startsWith(" +
                  Json(h.more).dump() + ")).click()");
      Json parts = driver_->WaitFor(
          "const m = document.querySelector('.reader .message.open');"
          "if (m.querySelector('.error-box')) return m.querySelector('.error-box').textContent;"
          "return m.querySelector('p.loading') ? null : m.querySelectorAll('.mail-part').length + 1;",
          seconds(900));
      step("showing the whole message", FramesOfTheStep());
      std::printf("%s: %s parts\n", h.name, parts.dump().c_str());
      ASSERT_TRUE(parts.is_number()) << parts;
      EXPECT_GT(parts.get<int>(), 10) << "the whole message in parts";
      // The jumps lay out the parts they land in (and those about them).
      ASSERT_EQ(driver_->Eval(e2e::kWatchFrames).value_or(Json()), true);
      for (const double at : {0.5, 1.0}) {
        Json there = driver_->WaitFor(JumpProbe(h, at), seconds(120));
        std::printf("%s, scrolled to %.0f%% of the whole message: %s\n", h.name, at * 100, there.dump().c_str());
        ASSERT_TRUE(there.is_object()) << there;
        EXPECT_LE(there["live"].get<int>(), 4) << "parts far from the view keep no frame: " << there;
        EXPECT_EQ(there["order"], "in order") << there;
        if (at < 1) {
          EXPECT_LT(there["from"].get<int>(), h.rows * 0.6) << there;
          EXPECT_GT(there["to"].get<int>(), h.rows * 0.4) << there;
        } else {
          EXPECT_EQ(there["to"], h.rows) << there;
          EXPECT_NE(there["end"], "") << there;
        }
      }
      step("jumping through the whole message", FramesOfTheStep());
    }

    // Leaving for another message.
    ASSERT_EQ(driver_->Eval(e2e::kWatchFrames).value_or(Json()), true);
    LeaveForTheNote();
    step("leaving", FramesOfTheStep());
    ASSERT_FALSE(memory.Aborted()) << "the machine ran short of memory";
  }
  memory.End();

  // A bound, not a timing.
  for (const auto& [step, figures] : steps) {
    EXPECT_LT(figures.peak_pss, kWebProcessBoundKiB) << step << ": " << MiB(figures.peak_pss);
  }
}

// Keys the user pressed while the page could not answer (its process held
// up here, as a long layout holds it) are not carried out when it answers
// again; a key pressed once it answers is.
TEST_F(ReaderHugeProgramTest, KeysPressedWhileThePageCouldNotAnswerAreNotCarriedOutLater) {
  OpenRow(kNote);
  ASSERT_EQ(driver_->WaitFor("const p = document.querySelector('.reader .message.open pre.plain');"
                             "return p ? p.textContent.trim() : null;"),
            "Shall we meet at noon?");
  // The keys go to the reader, not to a field; the page notes each key it
  // gets and how long after it was pressed.
  const std::string focus_reader =
      "document.activeElement?.blur(); document.querySelector('.reader .message.open button.from').focus()";
  driver_->Do(focus_reader +
              "; window.__keys = []; addEventListener('keydown', (e) => window.__keys.push({ key: e.key,"
              "  age: Math.round(performance.now() - e.timeStamp) }), true)");

  // r (reply) while the page's process is held.
  const pid_t web = WebProcess(program_.process->pid());
  ASSERT_GT(web, 0);
  ASSERT_EQ(::kill(web, SIGSTOP), 0);
  e2e::RealKeys({"r"});
  // The window holds the key meanwhile, as it does while the page lays out.
  std::this_thread::sleep_for(seconds(2));
  ASSERT_EQ(::kill(web, SIGCONT), 0);
  Json keys = driver_->WaitFor("return window.__keys.length ? window.__keys : null;");
  std::printf("the held key as the page had it: %s\n", keys.dump().c_str());

  // f (forward), pressed now: its composer opens, and it is the only one.
  driver_->Do(focus_reader);
  e2e::RealKeys({"f"});
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.composer[aria-label=Forward]') ? true : null;"), true);
  EXPECT_EQ(driver_->Eval("return [...document.querySelectorAll('.composer')].map((c) => c.getAttribute('aria-label'));")
                .value_or(Json()),
            Json::array({"Forward"}))
      << "a key pressed while the page could not answer was carried out: " << keys;
  EXPECT_EQ(e2e::QueryProgramNumber(DB(), "SELECT COUNT(*) FROM drafts WHERE mode = 'reply'"), 0);
  driver_->Do("document.querySelector('.composer button[aria-label=\"Close and keep the draft\"]').click()");
}


}  // namespace
}  // namespace kestiva
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("kestiva-reader-huge", kestiva::g_root, kestiva::g_door);
}
