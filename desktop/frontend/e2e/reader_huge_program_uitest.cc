// The reader of the real program with a message far larger than mail
// usually is: a report of 20 MB of HTML, a table of 170,000 rows with a
// plain alternative, delivered to a throwaway Dovecot and opened in the
// built `kestiva` window (Xvfb, its own session bus, driven through the
// automation door), beside the page-level cases of reader_sizes_uitest.cc.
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

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kUser[] = "alice@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kReport[] = "Harbour ledger, every berth";
constexpr char kNote[] = "Lunch on Friday";
constexpr int kRows = 170000;
// The web process's bound for this message.
constexpr long kWebProcessBoundKiB = 1536L * 1024;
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
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", NoteMail()));

    servers_.UseFor(g_root, g_root + "/kestiva");
    driver_ = new e2e::ProgramDriver(&Logs);
    auto started = e2e::StartProgram(KESTIVA_PROGRAM, g_door, g_root + "/program.err");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(*started);
    driver_->Attach(program_.client.get());
    driver_->SignInIfAsked(servers_.Form(kUser, kPassword));
    for (const char* subject : {kReport, kNote}) {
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

// What the open message shows: the rows its frame holds, the first and
// the last of them, and the control that shows the rest.
constexpr char kShown[] = R"JS(
  const m = document.querySelector('.reader .message.open'); if (!m) return null;
  const frames = [...m.querySelectorAll('iframe.mail-frame')];
  const d = frames[0]?.contentDocument;
  if (!d || d.readyState !== 'complete' || !d.querySelector('td') || frames[0].offsetHeight < 60) return null;
  let rows = 0, last = '';
  for (const f of frames) {
    const trs = f.contentDocument?.getElementsByTagName('tr') ?? [];
    rows += trs.length;
    if (trs.length) last = trs[trs.length - 1].cells[0]?.textContent ?? '';
  }
  const whole = [...m.querySelectorAll('button')].find((b) => b.textContent.startsWith('Show the whole message'));
  return { rows, first: d.querySelector('td')?.textContent ?? '', last, whole: whole ? whole.textContent : '',
           title: d.querySelector('h1')?.textContent ?? '' };)JS";

// Scrolls the reader's pane to its end, a step a frame; window.__scrolled
// once there.
constexpr char kScrollToTheEnd[] = R"JS(
  const pane = document.querySelector('.reader');
  window.__scrolled = false;
  const step = () => {
    const before = pane.scrollTop;
    pane.scrollTop = before + 600;
    if (pane.scrollTop > before) requestAnimationFrame(step); else window.__scrolled = true;
  };
  requestAnimationFrame(step))JS";

TEST_F(ReaderHugeProgramTest, ATwentyMegabyteHtmlReportOpensReadsAndLeavesWithoutFreezingTheWindow) {
  const pid_t program = program_.process->pid();
  MemoryWatch memory(program);
  std::printf("web process before the open: %s PSS\n", MiB(memory.Take().now_pss).c_str());
  std::vector<std::pair<std::string, MemoryWatch::Figures>> steps;

  // Opening.
  ASSERT_EQ(driver_->Eval(e2e::kWatchFrames).value_or(Json()), true);
  OpenRow(kReport);
  Json shown = driver_->WaitFor(kShown, seconds(600));
  const Json opening = FramesOfTheStep();
  steps.emplace_back("opening", memory.Take());
  std::printf("opening: longest gap between frames %s; web process peak %s PSS, %s RSS\n", opening.dump().c_str(),
              MiB(steps.back().second.peak_pss).c_str(), MiB(steps.back().second.peak_rss).c_str());
  ASSERT_FALSE(memory.Aborted()) << "the machine ran short of memory while the message opened";
  ASSERT_TRUE(shown.is_object()) << shown << Logs();
  std::printf("shown: %s\n", shown.dump().c_str());
  // The first part of the report, its own heading and rows from the top,
  // and the control that shows the rest; not all 170,000 rows at once.
  EXPECT_EQ(shown["title"], "Harbour ledger") << shown;
  EXPECT_EQ(shown["first"], "Row 1") << shown;
  EXPECT_GT(shown["rows"].get<int>(), 100) << shown;
  EXPECT_LT(shown["rows"].get<int>(), kRows / 10) << shown;
  EXPECT_NE(shown["whole"].get<std::string>(), "") << "no way to show the whole message: " << shown;

  // Reading: the pane scrolled through what it shows, a step a frame.
  ASSERT_EQ(driver_->Eval(e2e::kWatchFrames).value_or(Json()), true);
  driver_->Do(kScrollToTheEnd);
  driver_->WaitFor("return window.__scrolled ? true : null;", seconds(300));
  const Json reading = FramesOfTheStep();
  steps.emplace_back("reading", memory.Take());
  std::printf("reading: longest gap between frames %s; web process peak %s PSS\n", reading.dump().c_str(),
              MiB(steps.back().second.peak_pss).c_str());

  // The whole message, asked for: it comes a part at a time, and whatever
  // part the reader scrolls to is there.
  if (shown["whole"] != "") {
    ASSERT_EQ(driver_->Eval(e2e::kWatchFrames).value_or(Json()), true);
    driver_->Do(
        "[...document.querySelectorAll('.reader .message.open button')]"
        ".find((b) => b.textContent.startsWith('Show the whole message')).click()");
    Json parts = driver_->WaitFor(
        "const m = document.querySelector('.reader .message.open');"
        "if (m.querySelector('.error-box')) return m.querySelector('.error-box').textContent;"
        "return m.querySelector('p.loading') ? null : m.querySelectorAll('.mail-part').length + 1;",
        seconds(900));
    const Json whole = FramesOfTheStep();
    steps.emplace_back("showing the whole message", memory.Take());
    std::printf("showing the whole message: %s parts; longest gap between frames %s; web process peak %s PSS\n",
                parts.dump().c_str(), whole.dump().c_str(), MiB(steps.back().second.peak_pss).c_str());
    ASSERT_TRUE(parts.is_number()) << parts;
    // The jumps lay out the parts they land in (and those about them).
    ASSERT_EQ(driver_->Eval(e2e::kWatchFrames).value_or(Json()), true);
    for (const double at : {0.5, 1.0}) {
      Json there = driver_->WaitFor(
          "const pane = document.querySelector('.reader'); const m = pane.querySelector('.message.open');"
          "if (!window.__jumped) { pane.scrollTop = (pane.scrollHeight - pane.clientHeight) * " +
              std::to_string(at) +
              "; window.__jumped = true; return null; }"
              "const view = pane.getBoundingClientRect(); let rows = [], end = '';"
              "for (const f of m.querySelectorAll('.mail-part iframe.mail-frame')) {"
              "  const r = f.getBoundingClientRect(); const d = f.contentDocument;"
              "  if (r.bottom < view.top || r.top > view.bottom || !d || !d.querySelector('td')) continue;"
              "  for (const tr of d.getElementsByTagName('tr')) rows.push(+tr.cells[0].textContent.slice(4));"
              "  end = d.getElementById('end')?.textContent ?? end; }"
              "if (!rows.length) return null; window.__jumped = false;"
              // Each part laid out holds rows that follow one another, and
              // a part after one also laid out starts where that one ended.
              "let order = 'in order', before = null;"
              "for (const slot of m.querySelectorAll('.mail-part')) {"
              "  const d = slot.querySelector('iframe.mail-frame')?.contentDocument;"
              "  const got = d && d.readyState === 'complete' ? [...d.getElementsByTagName('tr')]"
              "    .map((tr) => +tr.cells[0].textContent.slice(4)) : [];"
              "  if (!got.length) { before = null; continue; }"
              "  for (let i = 1; i < got.length; i++) if (got[i] !== got[i - 1] + 1) order = `rows ${got[i - 1]}, ${got[i]}`;"
              "  if (before !== null && got[0] !== before + 1) order = `a part ending at row ${before}, the next from ${got[0]}`;"
              "  before = got[got.length - 1]; }"
              "return { from: Math.min(...rows), to: Math.max(...rows), end, order,"
              "  live: m.querySelectorAll('.mail-part iframe').length };",
          seconds(120));
      std::printf("scrolled to %.0f%% of the whole message: %s\n", at * 100, there.dump().c_str());
      ASSERT_TRUE(there.is_object()) << there;
      EXPECT_LE(there["live"].get<int>(), 4) << "parts far from the view keep no frame: " << there;
      EXPECT_EQ(there["order"], "in order") << there;
      if (at < 1) {
        EXPECT_LT(there["from"].get<int>(), kRows * 0.6) << there;
        EXPECT_GT(there["to"].get<int>(), kRows * 0.4) << there;
      } else {
        EXPECT_EQ(there["to"], kRows) << there;
        EXPECT_EQ(there["end"], "End of the ledger.") << there;
      }
    }
    const Json jumps = FramesOfTheStep();
    steps.emplace_back("jumping through the whole message", memory.Take());
    std::printf("jumping through the whole message: longest gap between frames %s; web process peak %s PSS\n",
                jumps.dump().c_str(), MiB(steps.back().second.peak_pss).c_str());
  }

  // Leaving for another message.
  ASSERT_EQ(driver_->Eval(e2e::kWatchFrames).value_or(Json()), true);
  OpenRow(kNote);
  EXPECT_EQ(driver_->WaitFor("const p = document.querySelector('.reader .message.open pre.plain');"
                             "return p ? p.textContent.trim() : null;",
                             seconds(600)),
            "Shall we meet at noon?");
  const Json leaving = FramesOfTheStep();
  steps.emplace_back("leaving", memory.Take());
  std::printf("leaving: longest gap between frames %s; web process peak %s PSS, %s PSS after\n",
              leaving.dump().c_str(), MiB(steps.back().second.peak_pss).c_str(),
              MiB(steps.back().second.now_pss).c_str());
  memory.End();
  ASSERT_FALSE(memory.Aborted()) << "the machine ran short of memory";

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
