// A mail server that changes under the program while it runs: the real
// `kestiva` on a private Xvfb server and session bus, driven through its
// automation door, against a throwaway Dovecot of each test's own.
//
// Folders renamed and deleted on the server by another client are followed:
// the new name appears with the same rows (and what the user put on them),
// the deleted folder goes with its rows, and a move into the deleted folder
// fails for good in words, its message back where it was. A first sync
// whose connections are cut fetches what it missed, says what is missing
// meanwhile, and only then counts as set up. After the server restarts, new
// mail arrives as soon as the server is back. A server that stops answering
// is named on the status line while it is silent.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/program_env.h"
#include "desktop/internal/shell/automation.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/smtp_server.h"
#include "testing/tcp_proxy.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Dovecot;
using testing::SmtpServer;
using testing::TcpProxy;

constexpr char kPassword[] = "secret";

std::string g_root;
std::string g_door;

std::string MessageID(const std::string& tag, const std::string& user) { return tag + "." + user; }

std::string Mail(const std::string& user, const std::string& tag, const std::string& subject, time_t at) {
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: Bea Brook <bea@kestiva.test>\r\nTo: " + user + "\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMessage-ID: <" + MessageID(tag, user) +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAbout " + subject + ".\r\n";
}

std::string One(const std::string& path, const std::string& sql) { return e2e::QueryOne(path, sql); }
std::string Quoted(const std::string& s) { return e2e::SqlQuoted(s); }

class FoldersProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    e2e::StopProgram(program_);
    proxy_.reset();
    smtp_.reset();
    dovecot_.reset();
  }

  // A server of the test's own for `user`, with `inbox` messages in INBOX
  // (received over the last days).
  void StartServer(const std::string& user, int inbox) {
    user_ = user;
    auto d = Dovecot::Start({{user, kPassword}});
    ASSERT_TRUE(d) << d.error().Message();
    dovecot_ = std::move(*d);
    for (int i = 0; i < inbox; ++i) Put("INBOX", "inbox-" + std::to_string(i), "Inbox note " + std::to_string(i), i);
    testing::SmtpServerOptions so;
    so.user = user;
    so.password = kPassword;
    auto smtp = SmtpServer::Start(so);
    ASSERT_TRUE(smtp) << smtp.error().Message();
    smtp_ = std::move(*smtp);
  }

  void Put(const std::string& mailbox, const std::string& tag, const std::string& subject, int days_ago) {
    const time_t at = time(nullptr) - (days_ago + 1) * 3600 * 6;
    ASSERT_FALSE(dovecot_->Append(user_, mailbox, Mail(user_, tag, subject, at)));
  }

  // Starts the program, adds the account through the first-run form
  // (its IMAP server at imap_port) and waits until `inbox` messages are in
  // the page's list.
  void StartProgram(uint16_t imap_port, int inbox) {
    data_ = g_root + "/kestiva-" + user_;
    db_ = data_ + "/kestiva.db";
    log_ = g_root + "/program-" + user_ + ".err";
    e2e::UseTestServers(g_root, {dovecot_->ca_file(), smtp_->ca_file()}, data_);
    auto started = e2e::StartProgram(KESTIVA_PROGRAM, g_door, log_);
    ASSERT_TRUE(started) << started.error().Message();
    program_ = std::move(*started);
    driver_ = std::make_unique<e2e::ProgramDriver>([this] { return Logs(); });
    driver_->Attach(program_.client.get());
    driver_->WaitFor("return document.querySelector('form.add-account') ? true : null;");
    e2e::AccountForm form;
    form.address = user_;
    form.password = kPassword;
    form.imap_port = imap_port;
    form.smtp_port = smtp_->port();
    driver_->AddAccountThroughTheForm(form);
    Json all = driver_->WaitFor("const n = document.querySelectorAll('.scroller .row').length; return n >= " +
                                    std::to_string(inbox) + " ? n : null;",
                                seconds(180));
    ASSERT_TRUE(all.is_number()) << Logs();
  }

  std::string Logs() const { return e2e::ProgramLogs(log_, data_); }
  int64_t Count(const std::string& sql) const {
    std::string v = One(db_, sql);
    return v.empty() ? -1 : std::stoll(v);
  }
  std::string RowOf(const std::string& tag) const {
    return One(db_, "SELECT id FROM emails WHERE is_deleted = 0 AND message_id = " + Quoted(MessageID(tag, user_)));
  }
  std::string FolderOf(const std::string& tag) const {
    return One(db_, "SELECT f.remote_name FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.is_deleted = 0 "
                    "AND e.message_id = " +
                        Quoted(MessageID(tag, user_)));
  }
  bool OnServer(const std::string& mailbox, const std::string& tag) const {
    auto out = dovecot_->Doveadm(
        {"search", "-u", user_, "mailbox", mailbox, "header", "Message-ID", MessageID(tag, user_)});
    return out && !out->empty();
  }
  // The names the sidebar lists under "Your folders".
  static inline const std::string kSidebarFolders =
      "[...document.querySelectorAll('.custom-folders li')].map((li) => li.textContent)";

  std::unique_ptr<Dovecot> dovecot_;
  std::unique_ptr<SmtpServer> smtp_;
  std::unique_ptr<TcpProxy> proxy_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
  std::string user_, data_, db_, log_;
};

TEST_F(FoldersProgramTest, AFolderRenamedAndAnotherDeletedOnTheServerAreFollowed) {
  StartServer("folders-a@kestiva.test", 3);
  for (const char* box : {"Projects", "Old"}) {
    ASSERT_TRUE(dovecot_->Doveadm({"mailbox", "create", "-u", user_, box})) << box;
  }
  for (int i = 0; i < 3; ++i) Put("Projects", "project-" + std::to_string(i), "Project plan " + std::to_string(i), i);
  for (int i = 0; i < 2; ++i) Put("Old", "old-" + std::to_string(i), "Old letter " + std::to_string(i), i);
  StartProgram(dovecot_->imaps_port(), 3);
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        return Count("SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.is_deleted = 0 AND "
                     "f.remote_name IN ('Projects', 'Old')") == 5;
      },
      seconds(180)))
      << Logs();
  driver_->WaitFor("const f = " + kSidebarFolders +
                   "; return f.some((t) => t.startsWith('Projects')) && f.some((t) => t.startsWith('Old')) ? true : "
                   "null;");
  std::vector<std::string> project_rows;
  for (int i = 0; i < 3; ++i) project_rows.push_back(RowOf("project-" + std::to_string(i)));
  auto note = driver_->Eval("return await kestiva.callByName('services.EmailService.SetEmailNote', " +
                                Json::array({project_rows[1], "Send Bea the plan"}).dump() + ");",
                            seconds(30));
  ASSERT_TRUE(note) << note.error().Message();
  const std::string moved = RowOf("inbox-0");

  // Another client renames one folder and deletes the other; the user at
  // once files an inbox message into the deleted one, which the program
  // still lists.
  ASSERT_TRUE(dovecot_->Doveadm({"mailbox", "rename", "-u", user_, "Projects", "Projects 2027"}));
  ASSERT_TRUE(dovecot_->Doveadm({"mailbox", "delete", "-u", user_, "Old"}));
  auto queued = driver_->Eval(
      "return await kestiva.callByName('services.ActionService.Enqueue', [{ kind: 'move_folder', emailIds: [" +
          Json(moved).dump() + "], params: { folder: 'Old', create: false } }]);",
      seconds(30));
  ASSERT_TRUE(queued) << queued.error().Message();

  // The move fails for good, in words, and the message is back in the
  // inbox, where the server still has it.
  Json said = driver_->WaitFor(
      "const t = document.querySelector('.notices')?.innerText ?? '';"
      "return t.includes('no longer on the mail server') ? t : null;",
      seconds(120));
  EXPECT_TRUE(said.is_string()) << Logs();
  EXPECT_TRUE(e2e::Eventually([&] { return FolderOf("inbox-0") == "INBOX"; }, seconds(60))) << Logs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE email_id = " + Quoted(moved) +
                  " AND state IN ('pending', 'inflight')"),
            0);
  EXPECT_TRUE(OnServer("INBOX", "inbox-0"));

  // The sidebar shows the new name and neither old one; the renamed
  // folder's mail keeps its rows (and the note), the deleted one's is gone.
  Json names = driver_->WaitFor(
      "const f = " + kSidebarFolders +
          "; return f.some((t) => t.startsWith('Projects 2027')) && !f.some((t) => /^(Projects|Old)(\\d|$)/.test(t)) ? f "
          ": null;",
      seconds(180));
  EXPECT_TRUE(names.is_array()) << Logs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE remote_name IN ('Projects', 'Old')"), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(RowOf("project-" + std::to_string(i)), project_rows[i]) << i;
    EXPECT_EQ(FolderOf("project-" + std::to_string(i)), "Projects 2027") << i;
  }
  EXPECT_EQ(One(db_, "SELECT note FROM email_notes WHERE email_id = " + Quoted(project_rows[1])), "Send Bea the plan");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE is_deleted = 0 AND message_id LIKE 'old-%'"), 0);
  // The renamed folder's list opens with its mail.
  driver_->Do("[...document.querySelectorAll('.custom-folders li')].find((li) => li.textContent.startsWith('Projects "
              "2027'))?.querySelector('a,button,[role=button]')?.click()");
  Json listed = driver_->WaitFor(
      "const s = [...document.querySelectorAll('.scroller .row .subject')].map((x) => x.textContent);"
      "return s.filter((t) => t.startsWith('Project plan')).length === 3 ? s : null;");
  EXPECT_TRUE(listed.is_array()) << Logs();
}

TEST_F(FoldersProgramTest, AfterTheServerRestartsNewMailArrivesOnceItIsBack) {
  StartServer("folders-b@kestiva.test", 2);
  StartProgram(dovecot_->imaps_port(), 2);
  // Push is running on the inbox.
  ASSERT_TRUE(e2e::Eventually(
      [&] { return Count("SELECT COUNT(*) FROM folders WHERE remote_name = 'INBOX' AND is_idle_watched = 1") == 1; },
      seconds(120)))
      << Logs();
  // Pushed mail comes before the restart, as a baseline.
  Put("INBOX", "before-restart", "Before the restart", 0);
  ASSERT_TRUE(driver_->WaitFor("return [...document.querySelectorAll('.scroller .row .subject')].some((x) => "
                               "x.textContent === 'Before the restart') ? true : null;")
                  .is_boolean())
      << Logs();

  for (int round = 0; round < 2; ++round) {
    Error restarted = dovecot_->Restart();
    ASSERT_FALSE(restarted) << restarted.Message();
    const std::string subject = "After restart " + std::to_string(round);
    Put("INBOX", "after-restart-" + std::to_string(round), subject, 0);
    // The new connection's catch-up brings it within seconds; before, the
    // session went on with its dead connection until its first reconcile,
    // some 45 s after it had connected.
    Json shown = driver_->WaitFor("return [...document.querySelectorAll('.scroller .row .subject')].some((x) => "
                                  "x.textContent === " +
                                      Json(subject).dump() + ") ? true : null;",
                                  seconds(30));
    EXPECT_EQ(shown, true) << "round " << round << "\n" << Logs();
    // Nothing about the outage stays on the status line once it is over.
    EXPECT_EQ(driver_->WaitFor("const t = document.querySelector('.statusbar')?.innerText ?? '';"
                               "return t.includes(" +
                                   Json(user_).dump() + ") ? null : true;",
                               seconds(30)),
              true)
        << "round " << round;
  }
}

TEST_F(FoldersProgramTest, AServerThatStopsAnsweringIsNamedOnTheStatusLine) {
  StartServer("folders-c@kestiva.test", 2);
  auto proxy = TcpProxy::Start("127.0.0.1", dovecot_->imaps_port());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  proxy_ = std::move(*proxy);
  StartProgram(proxy_->port(), 2);
  const std::string kSilent = "not answering";
  auto status = [&] {
    auto t = driver_->Eval("return document.querySelector('.statusbar')?.innerText ?? '';");
    return t && t->is_string() ? t->get<std::string>() : std::string();
  };
  ASSERT_EQ(status().find(kSilent), std::string::npos) << status();

  proxy_->SetMode(TcpProxy::Mode::kStall);
  driver_->ClickButton(".sync-now", "Sync now");
  // Told long before a stalled call's own limit (60 to 120 s) cuts it.
  Json said = driver_->WaitFor("const t = document.querySelector('.statusbar')?.innerText ?? '';"
                               "return t.includes(" +
                                   Json(kSilent).dump() + ") ? t : null;",
                               seconds(50));
  ASSERT_TRUE(said.is_string()) << Logs();
  EXPECT_NE(said.get<std::string>().find(user_), std::string::npos) << said.dump();

  // The server answers again: the line goes.
  proxy_->SetMode(TcpProxy::Mode::kPass);
  Json gone = driver_->WaitFor("const t = document.querySelector('.statusbar')?.innerText ?? '';"
                               "return t.includes(" +
                                   Json(kSilent).dump() + ") ? null : true;",
                               seconds(120));
  EXPECT_EQ(gone, true) << Logs();
}

TEST_F(FoldersProgramTest, AFirstSyncWhoseConnectionsAreCutFetchesWhatItMissedAndSaysSoMeanwhile) {
  StartServer("folders-d@kestiva.test", 0);
  constexpr int kMail = 992;
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> mail;
  const time_t now = time(nullptr);
  for (int i = 0; i < kMail; ++i) {
    const time_t at = now - (kMail - i) * 900;
    mail.emplace_back(Mail(user_, "first-" + std::to_string(i), "First sync " + std::to_string(i), at),
                      std::chrono::system_clock::from_time_t(at));
  }
  ASSERT_FALSE(dovecot_->DeliverReceived(user_, mail, "S"));
  auto proxy = TcpProxy::Start("127.0.0.1", dovecot_->imaps_port());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  proxy_ = std::move(*proxy);
  // Slow enough that the first batch is stored while the next is on its way.
  proxy_->SetDelay(milliseconds(40));
  StartProgram(proxy_->port(), 0);
  auto stored = [&] {
    return Count("SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id WHERE f.remote_name = 'INBOX' "
                 "AND e.is_deleted = 0 AND e.message_id LIKE 'first-%'");
  };
  ASSERT_TRUE(e2e::Eventually([&] { return stored() > 0; }, seconds(180))) << Logs();
  // The connections break off in the middle of the first sync and stay
  // refused for a while.
  proxy_->SetMode(TcpProxy::Mode::kCut);
  Json said = driver_->WaitFor(
      "const t = document.querySelector('.setup-state')?.innerText ?? '';"
      "return t.includes('could not be downloaded yet') ? t : null;",
      seconds(120));
  ASSERT_TRUE(said.is_string()) << Logs();
  EXPECT_NE(One(db_, "SELECT setup_step FROM accounts"), "completed");
  EXPECT_LT(stored(), kMail);

  // Back: the rest comes, and only then is the set-up complete.
  proxy_->SetDelay(milliseconds(0));
  proxy_->SetMode(TcpProxy::Mode::kPass);
  EXPECT_TRUE(e2e::Eventually(
      [&] { return stored() == kMail && One(db_, "SELECT setup_step FROM accounts") == "completed"; }, seconds(300)))
      << stored() << " of " << kMail << " stored\n"
      << Logs();
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.setup-state') ? null : true;", seconds(60)), true);
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("kestiva-folders", kestiva::g_root, kestiva::g_door);
}
