// The real program end to end: the built `kestiva` binary on a private Xvfb
// server and session bus, with its data in a temporary folder, against a
// throwaway Dovecot and SMTP server on loopback. The test drives the page
// through the program's automation door the way a user would (typing into
// the form, clicking rows, pressing keys) and checks the mail server with
// doveadm.
//
// One program and one pair of servers serve the whole suite: the program is
// slow to start, and a user's session is one long run anyway. Each test
// makes sure the account exists (adding it through the form when the page
// still asks for one), so any test can run alone.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/program_driver.h"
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
using testing::Dovecot;
using testing::Process;
using testing::SmtpServer;

constexpr char kUser[] = "alice@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr auto kWait = seconds(60);

std::string g_root;  // HOME, XDG folders, the program's data
std::string g_door;  // the automation socket

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The raw mail the server starts with.
std::string Mail(const std::string& subject, const std::string& content_type, const std::string& body,
                 int minutes_ago) {
  char date[64];
  time_t t = time(nullptr) - minutes_ago * 60;
  struct tm tm;
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: Bea Brook <bea@kestiva.test>\r\n"
         "To: Alice <alice@kestiva.test>\r\n"
         "Subject: " +
         subject + "\r\nDate: " + date + "\r\nMessage-ID: <" + std::to_string(minutes_ago) +
         ".e2e@kestiva.test>\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\n\r\n" + body + "\r\n";
}

// Counts the connections made to 127.0.0.1:port: the address a hostile
// message's script and remote image point at.
class Tripwire {
 public:
  Tripwire() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "tripwire: cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        hits_.fetch_add(1);
        close(c);
      }
    });
  }
  ~Tripwire() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int hits() const { return hits_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tripwire_ = new Tripwire();
    preconnect_tripwire_ = new Tripwire();
    auto dovecot = Dovecot::Start({{kUser, kPassword}});
    ASSERT_TRUE(dovecot) << dovecot.error().Message();
    dovecot_ = dovecot->release();
    // The account's own login, which adding the account proves at SMTP too.
    testing::SmtpServerOptions so;
    so.user = kUser;
    so.password = kPassword;
    auto smtp = SmtpServer::Start(so);
    ASSERT_TRUE(smtp) << smtp.error().Message();
    smtp_ = smtp->release();
    const std::string trap = "http://127.0.0.1:" + std::to_string(tripwire_->port());
    // Links the engine acts on while it parses, before any policy applies:
    // a connection to this listener, even one that never sends a byte, is
    // the fault.
    const std::string early = "http://127.0.0.1:" + std::to_string(preconnect_tripwire_->port());
    struct Seed {
      std::string subject, type, body;
    } seeds[] = {
        {"Quarterly figures", "text/plain; charset=utf-8",
         "Hello Alice,\r\nthe zanzibarite numbers are in the attached sheet.\r\nBea"},
        {"Lunch on Friday", "text/plain; charset=utf-8", "Shall we meet at noon?"},
        {"Hostile page", "text/html; charset=utf-8",
         "<html><head><link rel=\"preconnect\" href=\"" +
             early + "\"><link rel=\"dns-prefetch\" href=\"" + early + "\"><link rel=\"prefetch\" href=\"" + early +
             "/prefetch\"><meta http-equiv=\"refresh\" content=\"1;url=" + early +
             "/refresh\"></head><body><p>Look at this picture</p>"
             "<link rel=\"preconnect\" href=\"" +
             early + "/body\">"
         "<script>fetch('" +
             trap + "/script'); new Image().src = '" + trap +
             "/script-image';</script>"
             "<img src=\"" +
             trap +
             "/remote.png\" alt=\"remote\">"
             "<img src=\"x\" onerror=\"fetch('" +
             trap +
             "/onerror')\">"
             "<div style=\"background:url(" +
             trap +
             "/background.png)\">styled</div>"
             "</body></html>"},
    };
    int minutes = 30;
    for (const auto& s : seeds) {
      ASSERT_FALSE(dovecot_->Append(kUser, "INBOX", Mail(s.subject, s.type, s.body, minutes)));
      minutes -= 10;
    }
    // A folder of the user's own, as a move into a new folder makes one.
    auto made = dovecot_->Doveadm({"mailbox", "create", "-u", kUser, "Projects"});
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_FALSE(dovecot_->Append(kUser, "Projects", Mail("Roadmap draft", "text/plain; charset=utf-8", "Q3 plans", 40)));

    // The program trusts the servers' own CAs through OpenSSL's usual
    // variable, as it would a company's CA installed on the system.
    const std::string cas = g_root + "/cas.pem";
    std::ofstream(cas) << ReadFile(dovecot_->ca_file()) << ReadFile(smtp_->ca_file());
    setenv("SSL_CERT_FILE", cas.c_str(), 1);
    setenv(shell::kAutomationPrivateServersEnv, "1", 1);
    setenv("KESTIVA_DATA_DIR", (g_root + "/kestiva").c_str(), 1);
    auto program = Process::Start({KESTIVA_PROGRAM}, testing::ProcessIO{false, false, g_root + "/program.err"});
    ASSERT_TRUE(program) << program.error().Message();
    program_ = program->release();
    auto client = shell::AutomationClient::Connect(g_door, kWait);
    ASSERT_TRUE(client) << client.error().Message() << "\n" << testing::ReadFileTail(g_root + "/program.err");
    client_ = client->release();
  }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    if (program_) program_->Stop(seconds(10));
    delete program_;
    program_ = nullptr;
    delete smtp_;
    smtp_ = nullptr;
    delete dovecot_;
    dovecot_ = nullptr;
    delete tripwire_;
    tripwire_ = nullptr;
    delete preconnect_tripwire_;
    preconnect_tripwire_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(client_) << "the program did not start";
    ASSERT_FALSE(program_->Exited()) << Logs();
  }

  static std::string Logs() { return e2e::ProgramLogs(g_root + "/program.err", g_root + "/kestiva"); }

  // The page driven as a user would, through the program's automation door.
  static e2e::ProgramDriver& Driver() {
    static e2e::ProgramDriver driver([] { return Logs(); });
    driver.Attach(client_);
    return driver;
  }
  static Result<Json> Eval(const std::string& body, milliseconds timeout = seconds(10)) {
    return Driver().Eval(body, timeout);
  }
  static void Do(const std::string& body) { Driver().Do(body); }
  static Json WaitFor(const std::string& probe, milliseconds wait = kWait) { return Driver().WaitFor(probe, wait); }
  static void Type(const std::string& selector, const std::string& text) { Driver().Type(selector, text); }
  static void Click(const std::string& selector) { Driver().Click(selector); }
  static void Press(const std::string& key) { Driver().Press(key); }

  // The subjects of the conversation rows in view.
  static std::string RowWith(const std::string& subject) {
    return "[...document.querySelectorAll('.scroller .row')].find((r) => r.querySelector('.subject')?.textContent "
           "=== " +
           Json(subject).dump() + ")";
  }

  // Adds the password account through the form, with the servers entered by
  // hand (nothing is published for the test's domain).
  static void AddAccountThroughTheForm() {
    e2e::AccountForm form;
    form.address = kUser;
    form.password = kPassword;
    form.imap_port = dovecot_->imaps_port();
    form.smtp_port = smtp_->port();
    Driver().AddAccountThroughTheForm(form);
  }

  // The account exists and the inbox shows the seeded mail.
  static void EnsureAccount() {
    Json state = WaitFor(
        "if (document.querySelector('form.add-account')) return 'form';"
        "if (document.querySelector('.panes')) return 'panes'; return null;");
    if (state == "form") AddAccountThroughTheForm();
    // Back in the inbox's main tab, wherever the last test left the list.
    WaitFor(
        "const b = document.querySelector('.sidebar .places .place'); if (!b) return null;"
        "if (!b.classList.contains('current')) b.click(); return true;",
        seconds(120));
    // A message no test moves away.
    WaitFor("return " + RowWith("Lunch on Friday") + " ? true : null;", seconds(120));
  }

  // The messages in a mailbox of the user, by subject.
  static std::string Subjects(const std::string& mailbox) {
    auto out = dovecot_->Doveadm({"fetch", "-u", kUser, "hdr.subject", "mailbox", mailbox});
    return out ? *out : "doveadm: " + out.error().Message();
  }

  static inline Tripwire* tripwire_ = nullptr;
  static inline Tripwire* preconnect_tripwire_ = nullptr;
  static inline Dovecot* dovecot_ = nullptr;
  static inline SmtpServer* smtp_ = nullptr;
  static inline Process* program_ = nullptr;
  static inline shell::AutomationClient* client_ = nullptr;
};

TEST_F(ProgramTest, AddAccountReadTheInboxOpenAndArchive) {
  Json first = WaitFor(
      "const f = document.querySelector('form.add-account'); if (!f) return document.querySelector('.panes') ? "
      "'panes' : null; return 'form';");
  if (first == "form") {
    AddAccountThroughTheForm();
    // The account's sidebar entry and the synced inbox.
    WaitFor("return document.querySelector('.panes') ? true : null;", seconds(120));
  }
  EnsureAccount();
  WaitFor("return " + RowWith("Quarterly figures") + " ? true : null;");
  Json rows = Eval("return [...document.querySelectorAll('.scroller .row .subject')].map((s) => s.textContent);")
                  .value_or(Json());
  EXPECT_NE(rows.dump().find("Lunch on Friday"), std::string::npos) << rows.dump();

  // Opening a row shows the conversation and its body.
  Do("(" + RowWith("Quarterly figures") + ").click();");
  Json opened = WaitFor(
      "const h = document.querySelector('.reader h2'); const b = document.querySelector('.reader .message.open');"
      "if (!h || !b || !b.textContent.includes('zanzibarite')) return null;"
      "return h.textContent;");
  EXPECT_EQ(opened, "Quarterly figures");

  // e archives it: it leaves the list at once and the server's INBOX soon.
  Do("document.activeElement?.blur();");
  Press("e");
  WaitFor("return " + RowWith("Quarterly figures") + " ? null : true;");
  const auto until = std::chrono::steady_clock::now() + kWait;
  std::string archive, inbox;
  while (std::chrono::steady_clock::now() < until) {
    archive = Subjects("Archive");
    inbox = Subjects("INBOX");
    if (archive.find("Quarterly figures") != std::string::npos && inbox.find("Quarterly figures") == std::string::npos)
      break;
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_NE(archive.find("Quarterly figures"), std::string::npos) << "Archive:\n" << archive << "\n" << Logs();
  EXPECT_EQ(inbox.find("Quarterly figures"), std::string::npos) << "INBOX:\n" << inbox;
  EXPECT_NE(inbox.find("Lunch on Friday"), std::string::npos) << "INBOX:\n" << inbox;
}

TEST_F(ProgramTest, SearchFindsAMessageByAWordOfItsBody) {
  EnsureAccount();
  Click("input[type=search]");
  Type("input[type=search]", "zanzibarite");
  Press("Enter");
  Json found = WaitFor(
      "const items = [...document.querySelectorAll('.search-results .results li')];"
      "if (!items.length) return null;"
      "return items.map((li) => li.querySelector('.subject')?.textContent ?? '');");
  ASSERT_TRUE(found.is_array()) << found.dump();
  EXPECT_NE(found.dump().find("Quarterly figures"), std::string::npos) << found.dump();
  EXPECT_EQ(found.dump().find("Lunch on Friday"), std::string::npos) << found.dump();
  Press("Escape");
}

// A search for a message's exact subject lists that message first, above
// newer mail that only shares words with it, however old it is.
TEST_F(ProgramTest, TheMessageWhoseSubjectIsTheSearchComesFirst) {
  EnsureAccount();
  const int two_years = 60 * 24 * 730;
  ASSERT_FALSE(dovecot_->Append(kUser, "INBOX", Mail("Budget meeting", "text/plain; charset=utf-8", "The old one.", two_years)));
  ASSERT_FALSE(dovecot_->Append(kUser, "INBOX",
                                Mail("Re: budget meeting moved to Thursday", "text/plain; charset=utf-8", "Moved.", 7)));
  ASSERT_FALSE(dovecot_->Append(kUser, "INBOX",
                                Mail("Notes from the budget meeting prep", "text/plain; charset=utf-8", "Prep.", 6)));
  // The search reaches the server, which holds all three at once; it is
  // asked again until the answer has them.
  const std::string results =
      "const items = [...document.querySelectorAll('.search-results .results li')]"
      "  .map((li) => li.querySelector('.subject')?.textContent ?? '');"
      "return items.length >= 3 ? items : null;";
  Json found;
  for (auto until = std::chrono::steady_clock::now() + seconds(120);
       !found.is_array() && std::chrono::steady_clock::now() < until;) {
    Click("input[type=search]");
    Type("input[type=search]", "budget meeting");
    Press("Enter");
    for (int i = 0; i < 50 && !found.is_array(); ++i) {
      found = Eval(results).value_or(Json());
      if (!found.is_array()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!found.is_array()) Press("Escape");
  }
  ASSERT_TRUE(found.is_array()) << "the search never listed the three messages\n" << Logs();
  EXPECT_EQ(found[0], "Budget meeting") << found.dump();
  Press("Escape");
}

TEST_F(ProgramTest, HostileHtmlRunsNoScriptAndLoadsNothing) {
  EnsureAccount();
  // Anything the message could run would reach the page this way.
  ASSERT_TRUE(
      Eval("window.__fromMail = []; addEventListener('message', (e) => window.__fromMail.push(String(e.data)));"
           "return true;"));
  Do("(" + RowWith("Hostile page") + ").click();");
  Json frame = WaitFor(
      "const f = document.querySelector('.reader iframe.mail-frame'); if (!f) return null;"
      "return { sandbox: f.getAttribute('sandbox'), srcdoc: (f.srcdoc || '').includes('Look at this picture') };");
  ASSERT_TRUE(frame.is_object()) << frame.dump();
  EXPECT_TRUE(frame["srcdoc"].get<bool>()) << frame.dump();
  ASSERT_TRUE(frame["sandbox"].is_string()) << "the mail frame is not sandboxed: " << frame.dump();
  EXPECT_EQ(frame["sandbox"].get<std::string>().find("allow-scripts"), std::string::npos) << frame.dump();

  // The frame has had time to load and do whatever it would do; a script
  // or an image would have called the tripwire or the page.
  WaitFor(
      "const f = document.querySelector('.reader iframe.mail-frame');"
      "return new Promise((done) => { if (!f) return done(null);"
      "  requestAnimationFrame(() => setTimeout(() => done(true), 2000)); });");
  EXPECT_EQ(tripwire_->hits(), 0);
  EXPECT_EQ(preconnect_tripwire_->hits(), 0) << "the message's links reached the network";
  auto heard = Eval("return window.__fromMail;");
  ASSERT_TRUE(heard) << heard.error().Message();
  EXPECT_EQ(*heard, Json::array());
}

TEST_F(ProgramTest, TheUsersOwnFolderIsListedWithItsCountAndOpens) {
  EnsureAccount();
  const std::string item =
      "[...document.querySelectorAll('.sidebar .custom-folders .place')].find((x) => "
      "x.querySelector('.name')?.textContent === 'Projects')";
  EXPECT_EQ(WaitFor("const b = " + item + "; return b ? b.querySelector('.count')?.textContent ?? '' : null;",
                    seconds(120)),
            "1")
      << Logs();
  Do("(" + item + ").click();");
  EXPECT_EQ(WaitFor("return " + RowWith("Roadmap draft") + " ? true : null;"), true);
  Do("(" + RowWith("Roadmap draft") + ").click();");
  EXPECT_EQ(WaitFor("const b = document.querySelector('.reader .message.open');"
                    "return b && b.textContent.includes('Q3 plans') ? true : null;"),
            true);
}

// The first sync leaves Trash out: opening it fetches its newest mail from
// the server, which shows in the list as it arrives.
TEST_F(ProgramTest, OpeningTrashFetchesItsNewestMailFromTheServer) {
  EnsureAccount();
  ASSERT_FALSE(dovecot_->Append(kUser, "Trash", Mail("Old receipt", "text/plain; charset=utf-8", "Thank you", 50)));
  Do("[...document.querySelectorAll('.sidebar .places .place')].find((b) => "
     "b.querySelector('.name')?.textContent === 'Trash').click();");
  EXPECT_EQ(WaitFor("return " + RowWith("Old receipt") + " ? true : null;"), true) << Logs();
}

// The X server has the keys once xdotool ends, the page only later: the
// window and then the web process each take them in turn, and on a loaded
// machine a look at the focus straight away saw the one before. This
// counts the keys the page has had (modifiers aside) and waits until every
// key sent has been let go there. A key the page never gets (focus has
// left it) gives up after a few seconds, and the look that follows fails.
const char kCountKeys[] =
    "if (!window.__keysSeen) { window.__keysSeen = 0; addEventListener('keyup', (e) => {"
    "  if (!['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) window.__keysSeen++; }, true); }";


// Where focus is, by the window's regions; "away" when the page lost it.
const char kFocusIn[] =
    "const e = document.activeElement;"
    "if (!document.hasFocus() || !e || e === document.body) return 'away';"
    "for (const [sel, name] of [['.sidebar', 'sidebar'], ['.list', 'list'], ['.reader', 'reader'],"
    "    ['header.titlebar', 'titlebar']]) if (e.closest(sel)) return name;"
    "return e.tagName.toLowerCase();";

// Without a mouse: Tab visits the window's controls and wraps at the end
// instead of leaving the page (from where no key brought focus back), the
// sidebar is one stop so the list is a few Tabs from the top, F6 moves
// between the title bar, sidebar, list and reader, and j then Enter opens
// a conversation even while focus was on a sidebar entry.
TEST_F(ProgramTest, TheKeyboardAloneReachesEveryRegionAndFocusNeverLeavesThePage) {
  EnsureAccount();
  Do("document.querySelector('.reader button[aria-label=Close]')?.click();");
  WaitFor("return document.querySelector('.reader.empty') ? true : null;");
  auto where = [&] { return Eval(kFocusIn).value_or(Json("?")).get<std::string>(); };
  auto PageKeys = [&](const std::vector<std::string>& keys) {
    const auto before = Eval(std::string(kCountKeys) + "return window.__keysSeen;");
    ASSERT_TRUE(before) << before.error().Message();
    const int want = before->get<int>() + static_cast<int>(keys.size());
    e2e::RealKeys(keys);
    const auto until = std::chrono::steady_clock::now() + seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      auto seen = Eval("return window.__keysSeen >= " + std::to_string(want) +
                       " ? new Promise((done) => requestAnimationFrame(() => done(true))) : false;");
      if (seen && seen->is_boolean() && seen->get<bool>()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };

  // From the search box, Tab by Tab until the list has focus.
  Do("document.querySelector('header.titlebar input[type=search]').focus();");
  ASSERT_EQ(where(), "titlebar");
  int to_list = 0;
  std::vector<std::string> path;
  while (where() != "list" && to_list < 40) {
    PageKeys({"Tab"});
    ++to_list;
    path.push_back(Eval("const e = document.activeElement;"
                        "return e.tagName + ' ' + (e.getAttribute('aria-label') || e.textContent.slice(0, 30));")
                       .value_or(Json("?"))
                       .get<std::string>());
  }
  EXPECT_EQ(where(), "list");
  // The title bar's six controls, a banner's few, the sidebar as one stop.
  EXPECT_LE(to_list, 12) << "Tabs from the search box to the list: " << Json(path).dump(1);

  // On past the end of the page and round again: focus stays in the page.
  std::vector<std::string> seen;
  for (int i = 0; i < 40; ++i) {
    PageKeys({"Tab"});
    seen.push_back(where());
    if (seen.back() == "list") break;
  }
  EXPECT_EQ(seen.back(), "list") << Json(seen).dump();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "away"), 0) << Json(seen).dump();
  PageKeys({"shift+Tab"});
  EXPECT_NE(where(), "away");
  PageKeys({"Tab"});
  EXPECT_EQ(where(), "list");

  // F6 goes round the regions; Shift+F6 back.
  std::vector<std::string> regions;
  for (int i = 0; i < 4; ++i) {
    PageKeys({"F6"});
    regions.push_back(where());
  }
  EXPECT_EQ(regions, (std::vector<std::string>{"reader", "titlebar", "sidebar", "list"})) << Json(regions).dump();
  PageKeys({"shift+F6"});
  EXPECT_EQ(where(), "sidebar");

  // On a sidebar entry, j selects the next conversation and Enter opens it.
  PageKeys({"j", "Return"});
  EXPECT_EQ(WaitFor("return document.querySelector('.reader h2')?.textContent || null;"), Json(Eval(
      "return document.querySelector('.scroller .row.selected .subject')?.textContent ?? '';").value_or(Json(""))))
      << Logs();
}

// A port on loopback with nothing listening.
uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(ProgramTest, TheFormExplainsARefusedPasswordAndAClosedPortAndKeepsTheDetails) {
  EnsureAccount();
  Do("[...document.querySelectorAll('.sidebar button')].find((b) => b.textContent === 'Add account').click();");
  e2e::AccountForm form;
  form.address = "carol@kestiva.test";  // no such user: the login is refused
  form.password = "not-this";
  form.imap_port = dovecot_->imaps_port();
  form.smtp_port = smtp_->port();
  Driver().AddAccountThroughTheForm(form);
  const std::string shown =
      "const b = document.querySelector('form.add-account .error-box'); if (!b) return null;"
      "return { text: b.querySelector('p.error').textContent, raw: b.querySelector('details code')?.textContent ?? '',"
      "  summary: b.querySelector('details summary')?.textContent ?? '',"
      "  invalid: [...document.querySelectorAll('form.add-account input[aria-invalid=true]')].map((i) => i.name) };";
  Json refused = WaitFor(shown, seconds(60));
  ASSERT_TRUE(refused.is_object()) << refused;
  EXPECT_EQ(refused["text"],
            "The IMAP server did not accept this address and password. Check the password; some providers want an "
            "app password instead.");
  EXPECT_EQ(refused["summary"], "Details");
  EXPECT_NE(refused["raw"].get<std::string>().find("AUTHENTICATIONFAILED"), std::string::npos) << refused;
  EXPECT_EQ(refused["invalid"], Json::array({"password"}));

  Type("form.add-account input[name=imap_port]", std::to_string(ClosedPort()));
  Click("form.add-account button[type=submit]");
  Json closed = WaitFor("const m = (() => {" + shown + "})(); return m && m.raw.includes('refused') ? m : null;");
  ASSERT_TRUE(closed.is_object()) << closed;
  EXPECT_EQ(closed["text"], "Nothing answers at that IMAP server and port. Check the IMAP server and port.");
  EXPECT_EQ(closed["invalid"], Json::array({"imap_port"}));
  Do("[...document.querySelectorAll('form.add-account button')].find((b) => b.textContent === 'Cancel').click();");
  EXPECT_EQ(WaitFor("return document.querySelector('.panes') ? true : null;"), true);
}

// A server whose certificate this computer does not trust is refused, and
// the form says so with the server's name and what the user can do, not
// that the port is wrong. Once the user trusts the certificate on the
// computer (here, as update-ca-certificates does, a new bundle renamed over
// the one OpenSSL reads), the next try connects, without a restart.
TEST_F(ProgramTest, AnUntrustedCertificateIsNamedAndOneTrustedLaterIsTakenWithoutARestart) {
  const std::string cas = g_root + "/cas.pem";
  auto replace_bundle = [&](const std::string& content) {
    std::ofstream(cas + ".new", std::ios::binary) << content;
    ASSERT_EQ(std::rename((cas + ".new").c_str(), cas.c_str()), 0);
  };
  replace_bundle(ReadFile(smtp_->ca_file()));
  ASSERT_EQ(WaitFor("if (document.querySelector('form.add-account')) return 'form';"
                    "if (document.querySelector('.panes')) return 'panes'; return null;"),
            "form");
  AddAccountThroughTheForm();
  const std::string shown =
      "const b = document.querySelector('form.add-account .error-box'); if (!b) return null;"
      "return { text: b.querySelector('p.error').textContent, raw: b.querySelector('details code')?.textContent ?? '',"
      "  invalid: [...document.querySelectorAll('form.add-account input[aria-invalid=true]')].map((i) => i.name) };";
  Json refused = WaitFor(shown, seconds(60));
  ASSERT_TRUE(refused.is_object()) << refused;
  const std::string text = refused["text"].get<std::string>();
  EXPECT_EQ(text.rfind("The IMAP server 127.0.0.1 showed a security certificate that this computer does not trust", 0),
            0u)
      << text;
  EXPECT_NE(text.find("update-ca-certificates"), std::string::npos) << text;
  EXPECT_EQ(text.find("port"), std::string::npos) << text;
  EXPECT_NE(refused["raw"].get<std::string>().find("certificate verify failed"), std::string::npos) << refused;
  EXPECT_EQ(refused["invalid"], Json::array());

  replace_bundle(ReadFile(dovecot_->ca_file()) + ReadFile(smtp_->ca_file()));
  Click("form.add-account button[type=submit]");
  EXPECT_EQ(WaitFor("return document.querySelector('.panes') ? true : null;", seconds(120)), true) << Logs();
  EXPECT_EQ(WaitFor("return " + RowWith("Lunch on Friday") + " ? true : null;", seconds(120)), true);
}

// Settings › Accounts: the account's servers can be changed. A port where
// nothing answers is refused with the first-run form's explanation and the
// server's words under Details, and the account keeps what worked; the
// right servers are proved with the stored password and saved.
TEST_F(ProgramTest, TheAccountsServerNamesAndPortsCanBeChanged) {
  EnsureAccount();
  Click("button.open-settings");
  WaitFor("const b = [...document.querySelectorAll('.account-item button')].find((x) => x.textContent === 'Details');"
          "if (!b) return null; b.click(); return true;");
  const std::string form = "form.mail-servers";
  Json shown = WaitFor("const f = document.querySelector('" + form + "'); if (!f) return null;"
                       "return ['imap_host', 'imap_port', 'smtp_host', 'smtp_port'].map((n) => f.querySelector(`input[name=${n}]`).value);");
  EXPECT_EQ(shown, Json::array({"127.0.0.1", std::to_string(dovecot_->imaps_port()), "127.0.0.1",
                                std::to_string(smtp_->port())}));

  Type(form + " input[name=smtp_port]", std::to_string(ClosedPort()));
  Click(form + " button[type=submit]");
  Json refused = WaitFor("const b = document.querySelector('" + form + " .error-box'); if (!b) return null;"
                         "return { text: b.querySelector('p.error').textContent,"
                         "  raw: b.querySelector('details code')?.textContent ?? '',"
                         "  invalid: [...document.querySelectorAll('" + form + " input[aria-invalid=true]')].map((i) => i.name) };",
                         seconds(60));
  ASSERT_TRUE(refused.is_object()) << refused;
  EXPECT_EQ(refused["text"], "Nothing answers at that SMTP server and port. Check the SMTP server and port.");
  EXPECT_NE(refused["raw"].get<std::string>().find("refused"), std::string::npos) << refused;
  EXPECT_EQ(refused["invalid"], Json::array({"smtp_port"}));

  Type(form + " input[name=smtp_port]", std::to_string(smtp_->port()));
  Click(form + " button[type=submit]");
  EXPECT_EQ(WaitFor("const s = document.querySelector('" + form + " .saved'); return s ? s.textContent : null;", seconds(60)),
            "Servers saved; syncing again.");
  Click(".settings-close");
  EXPECT_EQ(WaitFor("return " + RowWith("Lunch on Friday") + " ? true : null;", seconds(120)), true);
}

// A picture sent inside the message (multipart/related, named by its
// Content-ID) shows in the reader, taken from the message's own part; an
// address naming no part of the message stays a missing picture, and
// nothing is fetched from anywhere else.
TEST_F(ProgramTest, APictureSentInsideTheMessageShowsInTheReader) {
  EnsureAccount();
  const std::string trap = "http://127.0.0.1:" + std::to_string(tripwire_->port());
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  const std::string body =
      "--REL\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>Our new logo:</p><img id=\"logo\" src=\"cid:logo%40kestiva.test\" alt=\"logo\">"
      "<img id=\"stranger\" src=\"cid:" + trap + "/x.png\" alt=\"stranger\">"
      "<img id=\"nobody\" src=\"cid:nobody@kestiva.test\" alt=\"nobody\">\r\n"
      "--REL\r\nContent-Type: image/png\r\nContent-ID: <LOGO@kestiva.test>\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: inline; filename=\"logo.png\"\r\n\r\n" + png + "\r\n--REL--";
  ASSERT_FALSE(dovecot_->Append(kUser, "INBOX",
                                Mail("Our new logo", "multipart/related; boundary=REL; type=\"text/html\"", body, 3)));
  EXPECT_EQ(WaitFor("return " + RowWith("Our new logo") + " ? true : null;", seconds(120)), true) << Logs();
  Do("(" + RowWith("Our new logo") + ").click();");
  const std::string pictures =
      "const d = document.querySelector('.reader iframe.mail-frame')?.contentDocument;"
      "const img = (id) => d?.getElementById(id);"
      "if (!img('logo') || !img('logo').complete || img('logo').naturalWidth !== 1) return null;"
      "return { src: img('logo').getAttribute('src').slice(0, 22), stranger: img('stranger').getAttribute('src'),"
      "  nobody: img('nobody').getAttribute('src'), nobodyWidth: img('nobody').naturalWidth };";
  Json shown = WaitFor(pictures, seconds(90));
  ASSERT_TRUE(shown.is_object()) << "the picture never showed\n" << Logs();
  EXPECT_EQ(shown["src"], "data:image/png;base64,");
  EXPECT_EQ(shown["nobody"], "cid:nobody@kestiva.test");
  EXPECT_EQ(shown["nobodyWidth"], 0);
  EXPECT_EQ(shown["stranger"], "cid:" + trap + "/x.png");
  EXPECT_EQ(tripwire_->hits(), 0);
}

// A message that is nothing but its attachment (a PDF alone; one text part
// marked as an attachment) has no text to wait for: the reader lists the
// file, says that the message is only that, and shows no error.
TEST_F(ProgramTest, AMessageThatIsOnlyItsAttachmentListsTheFileWithoutAnError) {
  EnsureAccount();
  const std::string pdf = "JVBERi0xLjQKJcTl8uXrCjEgMCBvYmoKPDwvVHlwZS9DYXRhbG9nPj4KZW5kb2JqCnRyYWlsZXIKPDw+PgolJUVPRgo=";
  const struct {
    std::string subject, type, body, file;
  } cases[] = {
      {"Scanned invoice", "multipart/mixed; boundary=MIX",
       "--MIX\r\nContent-Type: application/pdf; name=\"invoice.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=\"invoice.pdf\"\r\n\r\n" + pdf + "\r\n--MIX--",
       "invoice.pdf"},
      {"Notes from Tuesday", "text/plain; charset=utf-8; name=\"notes.txt\"\r\nContent-Disposition: attachment; "
       "filename=\"notes.txt\"",
       "Budget and hiring.", "notes.txt"},
  };
  int minutes = 2;
  for (const auto& c : cases) ASSERT_FALSE(dovecot_->Append(kUser, "INBOX", Mail(c.subject, c.type, c.body, minutes--)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(WaitFor("return " + RowWith(c.subject) + " ? true : null;", seconds(120)), true) << Logs();
    Do("(" + RowWith(c.subject) + ").click();");
    // Once the body's fetch has answered, what the open message shows.
    Json shown = WaitFor(
        "const m = document.querySelector('.reader .message.open');"
        "if (!m || document.querySelector('.reader h2')?.textContent !== " + Json(c.subject).dump() + ") return null;"
        "if (m.querySelector('.loading')) return null;"
        "return { files: [...m.querySelectorAll('.attachments .file')].map((f) => f.textContent),"
        "  errors: [...m.querySelectorAll('.error, [role=alert]')].map((e) => e.textContent),"
        "  note: m.querySelector('.only-attachments')?.textContent ?? '' };",
        seconds(90));
    ASSERT_TRUE(shown.is_object()) << Logs();
    EXPECT_EQ(shown["files"], Json::array({c.file})) << shown;
    EXPECT_EQ(shown["errors"], Json::array()) << shown;
    EXPECT_EQ(shown["note"], "This message is only its attachment.") << shown;
  }
}

// A computer paired with no sync server: Settings › Phone says so, no
// other computer is said to answer the phone, and the phone app's check
// says there is nothing to check for the same reason.
TEST_F(ProgramTest, WithoutASyncServerThePhoneSettingsAgreeThatThereIsNoPhoneApp) {
  EnsureAccount();
  Click("button.open-settings");
  ASSERT_EQ(WaitFor("const b = [...document.querySelectorAll('.settings-nav button')]"
                    ".find((x) => x.textContent.trim() === 'Phone'); return b ? (b.click(), true) : null;"),
            true);
  Json shown = WaitFor(
      "const p = document.querySelector('.settings-phone');"
      "const check = p?.querySelector('.shell-audit-detail')?.textContent;"
      "const hub = p?.querySelector('.phone-hub')?.textContent;"
      "if (!check || !hub) return null;"
      "return { hub, answering: p.querySelector('.phone-answering')?.textContent ?? '', check };");
  ASSERT_TRUE(shown.is_object()) << Logs();
  EXPECT_EQ(shown["hub"], "Not paired with a hub yet");
  EXPECT_EQ(shown["answering"], "") << shown;
  EXPECT_EQ(shown["check"], "There is no phone app to check: this computer is not paired with a sync server yet.");
  Click(".settings-close");
}

// "Sync now" at the foot of the sidebar asks the live sessions of the
// mailbox's accounts to look at their servers at once; the program says so
// in its log (what the user then sees arrives by the sessions' own paths,
// which other tests follow).
TEST_F(ProgramTest, SyncNowAsksTheMailboxsSessionsToSyncAtOnce) {
  EnsureAccount();
  Click(".sidebar .sync-now-button");
  EXPECT_EQ(WaitFor("return document.querySelector('.sidebar .sync-now-button')?.disabled === false ? true : null;"),
            true);
  EXPECT_EQ(Eval("return document.querySelector('.sidebar .sync-now .error')?.textContent ?? null;").value_or(Json()),
            nullptr);
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (Logs().find("live session(s) nudged") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_NE(Logs().find(" \xE2\x80\x94 1 live session(s) nudged, cloud=false"), std::string::npos) << Logs();
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("kestiva-program", kestiva::g_root, kestiva::g_door);
}
