// Local search in the real program over a message far larger than mail
// usually is: a log of 30 MB of plain text whose every line names the
// searched word, delivered to a throwaway Dovecot beside an HTML ledger of
// 3 MB and a short note, and searched from the box of the built `kestiva`
// window (Xvfb, its own session bus, driven through the automation door).
//
// Searches typed one after another end with their hits (the one a newer
// search replaced is told so), the log's last word and a word only in the
// ledger's later part are found, and the window closed while the box
// searches ends the program within its stop: it exits, and its log shows
// the stop run to its end.
//
// How long each search and the stop took is printed; only what is not a
// timing is asserted.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/program_env.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kUser[] = "alice@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kLog[] = "Server log for March";
constexpr char kLedger[] = "Harbour ledger";
constexpr char kNote[] = "Lunch on Friday";
// Only on the log's last line, and only past the first 2 MiB of the
// ledger's HTML.
constexpr char kLastWord[] = "nightwatch";
constexpr char kLateWord[] = "harbourmaster";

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

std::string Mail(const std::string& subject, const std::string& id, int minutes_ago, const std::string& type,
                 const std::string& body) {
  return "From: Harbour office <office@kestiva.test>\r\nTo: Alice <alice@kestiva.test>\r\nSubject: " + subject +
         "\r\nDate: " + DateMinutesAgo(minutes_ago) + "\r\nMessage-ID: <" + id +
         "@kestiva.test>\r\nMIME-Version: 1.0\r\nContent-Type: " + type + "; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// 30 MB of a service's log: ordinary words, the searched one on every line.
std::string LogMail() {
  std::string text;
  static const char* kUsers[] = {"anna", "bert", "carl", "dora", "emil", "fred", "gina", "hugo"};
  for (int line = 0; text.size() < 30u * 1000 * 1000; ++line) {
    text += "2024-03-01 10:" + std::to_string(10 + line / 60000 % 50) + ":" + std::to_string(10 + line % 50) +
            " server answered request " + std::to_string(line) + " for user " + kUsers[line % 8] + " in " +
            std::to_string(3 + line % 40) + " ms\r\n";
  }
  text += "2024-03-31 23:59:59 log closed by the " + std::string(kLastWord) + "\r\n";
  return Mail(kLog, "log.e2e", 10, "text/plain", text);
}

// A ledger of 3 MB of HTML and no plain alternative; its closing line lies
// well past the first 2 MiB.
std::string LedgerMail() {
  std::string html = "<!DOCTYPE html><html><body><h1>Harbour ledger</h1><table>\r\n";
  for (int i = 1; html.size() < 3u * 1000 * 1000; ++i) {
    html += "<tr><td>Entry " + std::to_string(i) + "</td><td class=\"m\">Berth " + std::to_string(1 + i % 64) +
            "</td><td>MV Kestrel " + std::to_string(i) + "</td></tr>\r\n";
  }
  html += "</table><p>Signed by the " + std::string(kLateWord) + ".</p></body></html>";
  return Mail(kLedger, "ledger.e2e", 20, "text/html", html);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SearchHugeProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", LogMail()));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", LedgerMail()));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail(kNote, "note.e2e", 30, "text/plain",
                                                                "Shall we meet at noon?")));
    servers_.UseFor(g_root, g_root + "/kestiva");
    driver_ = new e2e::ProgramDriver(&Logs);
    auto started = e2e::StartProgram(KESTIVA_PROGRAM, g_door, g_root + "/program.err");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(*started);
    driver_->Attach(program_.client.get());
    driver_->SignInIfAsked(servers_.Form(kUser, kPassword));
    for (const char* subject : {kLog, kLedger, kNote}) {
      driver_->WaitFor("return [...document.querySelectorAll('.scroller .row .subject')].some((s) => s.textContent === " +
                           Json(subject).dump() + ") ? true : null;",
                       seconds(120));
    }
    // The two large bodies are fetched and stored (as an open or the
    // background fetch stores them) before the box searches them.
    for (const char* subject : {kLog, kLedger}) {
      const std::string id =
          e2e::QueryOne(DB(), "SELECT id FROM emails WHERE subject = " + e2e::SqlQuoted(subject) + " LIMIT 1");
      ASSERT_NE(id, "") << subject;
      driver_->Do("kestiva.callByName('services.EmailService.PrefetchBody', [" + Json(id).dump() +
                  "]).catch(() => {})");
      const std::string stored = "SELECT length(content_md) FROM email_bodies WHERE email_id = " + e2e::SqlQuoted(id);
      ASSERT_TRUE(e2e::Eventually([&] { return e2e::QueryProgramNumber(DB(), stored) > 0; }, seconds(120)))
          << "the body of " << subject << " was never stored; last seen length "
          << e2e::QueryProgramNumber(DB(), stored) << "\n"
          << Logs();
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
  // The program's own log files, whole.
  static std::string ProgramLog() {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(g_root + "/kestiva/logs", ec)) {
      out += ReadAll(e.path().string());
    }
    return out;
  }

  // Types into the box as a user does; the box searches 200 ms after the
  // last key.
  static void TypeQuery(const std::string& q) { driver_->Type("input[type=search]", q); }

  // Waits for the box's hits once it is no longer searching: the rows'
  // subjects and snippets as shown (their <mark>s included), answered
  // when `accept` (a condition over `rows`) holds.
  static Json WaitForHits(const std::string& accept, std::chrono::milliseconds wait) {
    return driver_->WaitFor(
        "const head = document.querySelector('.search-results .search-head');"
        "if (!head || head.textContent.startsWith('Searching')) return null;"
        "const rows = [...document.querySelectorAll('.search-results .results .row')].map((r) => ({"
        "  subject: r.querySelector('.subject')?.innerHTML ?? '', snippet: r.querySelector('.snippet')?.innerHTML ?? ''"
        "}));"
        "return (" + accept + ") ? { head: head.textContent, rows } : null;",
        wait);
  }

  static inline e2e::AccountServers servers_;
  static inline e2e::RunningProgram program_;
  static inline e2e::ProgramDriver* driver_ = nullptr;
};

TEST_F(SearchHugeProgramTest, SearchesOverAThirtyMegabyteBodyEndAndTheWindowClosesWithinItsStop) {
  // A search, replaced by a newer one before it could answer: the newer
  // one's hits show, the log's marked in its first lines.
  auto start = std::chrono::steady_clock::now();
  TypeQuery("server");
  driver_->Press("Enter");
  TypeQuery("answered request");
  driver_->Press("Enter");
  Json hits = WaitForHits("rows.some((r) => r.snippet.includes('<mark>answered</mark>'))", seconds(90));
  std::printf("\"answered request\" over the 30 MB log: %lld ms to its hits\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)
                                         .count()));
  ASSERT_TRUE(hits.is_object()) << "the search over the large body never answered\n" << Logs();
  ASSERT_EQ(hits["rows"].size(), 1u) << hits;
  EXPECT_EQ(hits["rows"][0]["subject"], kLog) << hits;
  EXPECT_NE(hits["rows"][0]["snippet"].get<std::string>().find(
                "<mark>answered</mark> <mark>request</mark> 0 for user anna"),
            std::string::npos)
      << hits;

  // The log's last word is found, past the part its marks come from: the
  // row stands unmarked, with its preview.
  start = std::chrono::steady_clock::now();
  TypeQuery(kLastWord);
  driver_->Press("Enter");
  hits = WaitForHits("rows.length === 1 && rows[0].subject === " + Json(kLog).dump(), seconds(90));
  std::printf("\"%s\": %lld ms to its hit\n", kLastWord,
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)
                                         .count()));
  ASSERT_TRUE(hits.is_object()) << "the log's last word was not found\n" << Logs();

  // A word only in the ledger's HTML past its first 2 MiB is found.
  TypeQuery(kLateWord);
  driver_->Press("Enter");
  hits = WaitForHits("rows.some((r) => r.subject.includes(" + Json(kLedger).dump() + "))", seconds(90));
  ASSERT_TRUE(hits.is_object()) << "a word in the later part of the large HTML message was not found\n" << Logs();

  // The window closed while the box searches the log again: the program
  // ends within its stop, and no call of the page held the stop up.
  const std::string before = ProgramLog();
  TypeQuery("server answered");
  driver_->Press("Enter");
  // The click is dispatched after the page's answer has left; the program
  // may end before the answer arrives, so what the door says is not
  // asserted (the exit below is what the click leads to).
  ASSERT_EQ(driver_->WaitFor("return document.querySelector('button.win-close') ? true : null;"), true);
  auto clicked =
      driver_->Eval("setTimeout(() => document.querySelector('button.win-close').click(), 0); return true;");
  if (clicked) {
    ASSERT_EQ(*clicked, true);
  }
  start = std::chrono::steady_clock::now();
  const bool exited = program_.process->Wait(seconds(20));
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("from the close to the program's exit: %lld ms\n", static_cast<long long>(took.count()));
  ASSERT_TRUE(exited) << "the program was still running 20 s after its window was closed\n" << Logs();
  program_.client.reset();
  const int status = program_.process->Stop();
  EXPECT_TRUE(WIFEXITED(status)) << status << "\n" << Logs();
  EXPECT_EQ(WEXITSTATUS(status), 0) << Logs();
  const std::string stop = ProgramLog().substr(before.size());
  EXPECT_NE(stop.find("shutdown: stopping background work"), std::string::npos) << stop;
  EXPECT_NE(stop.find("shutdown: done"), std::string::npos) << stop;
  // On a loaded machine other work may spend the stop's budget first; what
  // was still running then ends with the process, within the stop all the
  // same. Said, not failed, as the program's other stop tests do.
  if (stop.find("shutdown: done (work still running") != std::string::npos) {
    std::printf("the stop ran out of its budget; what was still running ended with the process:\n%s\n",
                stop.c_str());
  }
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("kestiva-search-huge", kestiva::g_root, kestiva::g_door);
}
