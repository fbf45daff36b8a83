// A mail server that changes under the program: the real `kestiva` on a
// private Xvfb server and session bus, driven through its automation door,
// against a throwaway Dovecot whose INBOX is renumbered while the program
// runs.
//
// Rebuilt under a new UIDVALIDITY (as a restore from backup or a rebuilt
// index leaves a mailbox), most UIDs the program stored name other
// messages. The user's notes, set-asides, snoozes, tab moves, marks and
// Done marks stay on their messages; a message whose body was never stored
// opens with its own body; Archive moves the user's own message on the
// server; the inbox shows every message once throughout, never empty; and
// no raw store error reaches the page. A message opened while the server
// still refuses the rebuilt mailbox to the program's older connections
// shows its own body. Renumbered under the same UIDVALIDITY (every message
// moved out and back), the inbox never shows a message twice.
//
// The listing is read from the page as the user sees it, every few hundred
// milliseconds, while the program finds the messages again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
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

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Dovecot;
using testing::SmtpServer;

constexpr char kPassword[] = "secret";
constexpr int kMessages = 12;
const char* const kUsers[] = {"renumber-a@kestiva.test", "renumber-b@kestiva.test", "renumber-c@kestiva.test"};

std::string g_root;
std::string g_door;

std::string MessageID(const std::string& user, int i) { return "note-" + std::to_string(i) + "." + user; }
std::string Subject(int i) { return "Renumbered note " + std::to_string(i) + " on the plans"; }
std::string Words(int i) { return "These are the own words of note " + std::to_string(i) + "."; }

std::string Mail(const std::string& user, int i, time_t at) {
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: Bea Brook <bea@kestiva.test>\r\nTo: " + user + "\r\nSubject: " + Subject(i) + "\r\nDate: " + date +
         "\r\nMessage-ID: <" + MessageID(user, i) +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + Words(i) + "\r\n";
}

std::string One(const std::string& path, const std::string& sql) { return e2e::QueryOne(path, sql); }
std::string Quoted(const std::string& s) { return e2e::SqlQuoted(s); }

class RenumberProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<testing::DovecotUser> users;
    for (const char* u : kUsers) users.push_back({u, kPassword});
    auto d = Dovecot::Start(users);
    ASSERT_TRUE(d) << d.error().Message();
    dovecot_ = d->release();
    for (const char* u : kUsers) {
      // Read mail of some months ago: inside the first sync's year, outside
      // what the program fetches bodies for ahead of time.
      std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> mail;
      const time_t now = time(nullptr);
      for (int i = 0; i < kMessages; ++i) {
        const time_t at = now - (100 + kMessages - i) * 86400;
        mail.emplace_back(Mail(u, i, at), std::chrono::system_clock::from_time_t(at));
      }
      ASSERT_FALSE(dovecot_->DeliverReceived(u, mail, "S"));
      testing::SmtpServerOptions so;
      so.user = u;
      so.password = kPassword;
      auto smtp = SmtpServer::Start(so);
      ASSERT_TRUE(smtp) << smtp.error().Message();
      smtp_.push_back(std::move(*smtp));
    }
  }
  static void TearDownTestSuite() {
    smtp_.clear();
    delete dovecot_;
    dovecot_ = nullptr;
  }

  void TearDown() override { e2e::StopProgram(program_); }

  // Starts a program of its own for user `u` (an index into kUsers), adds
  // the account through the first-run form and waits for the inbox.
  void StartFor(int u) {
    user_ = kUsers[u];
    data_ = g_root + "/kestiva-" + std::to_string(u);
    db_ = data_ + "/kestiva.db";
    log_ = g_root + "/program-" + std::to_string(u) + ".err";
    e2e::UseTestServers(g_root, {dovecot_->ca_file(), smtp_[u]->ca_file()}, data_);
    auto started = e2e::StartProgram(KESTIVA_PROGRAM, g_door, log_);
    ASSERT_TRUE(started) << started.error().Message();
    program_ = std::move(*started);
    driver_ = std::make_unique<e2e::ProgramDriver>([this] { return Logs(); });
    driver_->Attach(program_.client.get());
    driver_->WaitFor("return document.querySelector('form.add-account') ? true : null;");
    e2e::AccountForm form;
    form.address = user_;
    form.password = kPassword;
    form.imap_port = dovecot_->imaps_port();
    form.smtp_port = smtp_[u]->port();
    driver_->AddAccountThroughTheForm(form);
    Json all = driver_->WaitFor("const s = " + kSubjects + "; return s.length === " + std::to_string(kMessages) +
                                    " ? s : null;",
                                seconds(180));
    ASSERT_TRUE(all.is_array()) << Logs();
    group_ = One(db_, "SELECT group_id FROM accounts");
    for (int i = 0; i < kMessages; ++i) {
      row_[i] = One(db_, "SELECT id FROM emails WHERE is_deleted = 0 AND message_id = " + Quoted(MessageID(user_, i)));
      ASSERT_FALSE(row_[i].empty()) << i;
    }
  }

  std::string Logs() const { return e2e::ProgramLogs(log_, data_); }
  Json Run(const std::string& body) const {
    auto r = driver_->Eval(body, seconds(60));
    EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error().Message()) << "\n" << Logs();
    return r ? *r : Json();
  }
  static std::string Call(const std::string& method, const Json& args) {
    return "return await kestiva.callByName(" + Json("services.EmailService." + method).dump() + ", " + args.dump() +
           ");";
  }
  std::string Row(int i) const {
    return "[...document.querySelectorAll('.scroller .row')].find((r) => r.querySelector('.subject')?.textContent "
           "=== " +
           Json(Subject(i)).dump() + ")";
  }
  int64_t Count(const std::string& sql) const {
    std::string v = One(db_, sql);
    return v.empty() ? -1 : std::stoll(v);
  }
  // How many live rows hold each test message.
  std::map<int, int64_t> RowsPerMessage() const {
    std::map<int, int64_t> out;
    for (int i = 0; i < kMessages; ++i) {
      out[i] = Count("SELECT COUNT(*) FROM emails WHERE is_deleted = 0 AND message_id = " +
                     Quoted(MessageID(user_, i)));
    }
    return out;
  }

  // Reads the page's inbox until `settled` holds and the list then stays the
  // same for a few reads; fails the test for any read that showed the list
  // empty or a message twice, or a store error on the page. Answers the last
  // list read.
  std::vector<std::string> WatchTheListUntil(const std::function<bool()>& settled, seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> last;
    int steady = 0;
    int reads = 0;
    while (std::chrono::steady_clock::now() < until) {
      // The page's rows, and the inbox's messages one by one as the list
      // method the page calls gives them.
      auto got = driver_->Eval(
          "const mail = await kestiva.callByName('services.EmailService.GetEmails', [{ folder_type: 'inbox', "
          "group_id: " +
          group_ + ", threaded: false, limit: 500 }]);"
          "return { rows: " +
          kSubjects + ", messages: (mail ?? []).map((m) => m.subject), text: document.body.innerText };");
      if (got && got->is_object()) {
        ++reads;
        std::vector<std::string> messages = (*got)["messages"].get<std::vector<std::string>>();
        std::set<std::string> each(messages.begin(), messages.end());
        EXPECT_EQ(each.size(), messages.size()) << "the inbox held a message twice: " << Json(messages).dump();
        if (each.size() != messages.size()) return {};
        std::vector<std::string> rows = (*got)["rows"].get<std::vector<std::string>>();
        std::set<std::string> distinct(rows.begin(), rows.end());
        EXPECT_FALSE(rows.empty()) << "the inbox showed no mail at read " << reads;
        const bool counted = std::any_of(rows.begin(), rows.end(),
                                         [](const std::string& r) { return r.find("\u00d7") != std::string::npos; });
        EXPECT_TRUE(distinct.size() == rows.size() && !counted)
            << "the inbox showed a message twice: " << Json(rows).dump();
        const std::string text = (*got)["text"].get<std::string>();
        EXPECT_EQ(text.find("UNIQUE"), std::string::npos) << text.substr(0, 2000);
        if (rows.empty() || distinct.size() != rows.size() || counted) return rows;
        steady = rows == last ? steady + 1 : 0;
        last = std::move(rows);
        if (settled() && steady >= 5) return last;
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
    ADD_FAILURE() << "the program never settled after the renumbering\n" << Logs();
    return last;
  }

  // The rows of the list as the user reads them: the subject and, when the
  // conversation shows more than one message, that count (every test
  // message is a conversation of its own, so a count is a message twice).
  static inline const std::string kSubjects =
      "[...document.querySelectorAll('.scroller .row')].map((r) => (r.querySelector('.subject')?.textContent ?? '') + "
      "(r.querySelector('.n') ? ' \u00d7' + r.querySelector('.n').textContent : ''))";
  static inline Dovecot* dovecot_ = nullptr;
  static inline std::vector<std::unique_ptr<SmtpServer>> smtp_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
  std::string user_, data_, db_, log_, group_;
  std::map<int, std::string> row_;
};

TEST_F(RenumberProgramTest, ANewUIDValidityKeepsTheUsersMailWhatHangsOnItAndWhereEachActionGoes) {
  StartFor(0);
  const std::string thread5 = One(db_, "SELECT thread_id FROM emails WHERE id = " + Quoted(row_[5]));
  Run(Call("SetEmailNote", Json::array({row_[0], "Ring Bea about the plans"})));
  Run(Call("SetAside", Json::array({{{"emailId", row_[1]}, {"on", true}}})));
  Run(Call("Snooze", Json::array({{{"emailId", row_[2]}, {"snoozeUntil", "2031-01-01T09:00:00Z"},
                                   {"condition", "always"}}})));
  Run(Call("MoveEmailToSplitInbox",
           Json::array({{{"emailId", row_[3]}, {"splitInboxId", "paper_trail"}, {"scope", ""}}})));
  Run(Call("MarkEmailImportant", Json::array({row_[4], true})));
  Run(Call("MarkThreadDone", Json::array({thread5, std::stoll(group_), true})));
  // The page's own list once it shows those changes: the snoozed message
  // has left it.
  driver_->WaitFor("return " + Row(2) + " ? null : true;");
  // Messages whose body the program never stored: opened after the change.
  std::vector<int> bodiless;
  for (int i = 6; i < kMessages; ++i) {
    if (Count("SELECT COUNT(*) FROM email_bodies WHERE email_id = " + Quoted(row_[i])) == 0) bodiless.push_back(i);
  }
  ASSERT_GE(bodiless.size(), 2u) << "the program stored the bodies ahead of time";
  const int opened = bodiless[0], archived = bodiless[1];
  const std::vector<std::string> before = WatchTheListUntil([] { return true; }, seconds(60));
  const std::string old_validity = One(db_, "SELECT uid_validity FROM folders WHERE remote_name = 'INBOX'");

  auto renumbered = dovecot_->Renumber(user_, "INBOX", Dovecot::Renumbering::kNewUIDValidity);
  ASSERT_TRUE(renumbered) << renumbered.error().Message();
  ASSERT_NE(std::to_string(*renumbered), old_validity);
  const std::string v = std::to_string(*renumbered);

  // Opened at once, before or while the program finds out: its own body.
  driver_->Do("(" + Row(opened) + ").click();");
  Json shown = driver_->WaitFor("const b = document.querySelector('.reader .message.open');"
                                "return b && b.textContent.includes('own words') ? b.textContent : null;");
  ASSERT_TRUE(shown.is_string()) << Logs();
  EXPECT_NE(shown.get<std::string>().find(Words(opened)), std::string::npos) << shown.get<std::string>();

  // The program lists the folder again: every row takes its new UID. The
  // page shows the same mail throughout, each message once.
  const std::vector<std::string> after = WatchTheListUntil(
      [&] {
        return One(db_, "SELECT uid_validity FROM folders WHERE remote_name = 'INBOX'") == v &&
               Count("SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id WHERE f.remote_name = "
                     "'INBOX' AND e.is_deleted = 0 AND e.provider_message_id NOT LIKE " +
                     Quoted(v + ":%")) == 0;
      },
      seconds(240));
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), std::set<std::string>(before.begin(), before.end()));

  // Archive moves the user's own message on the server.
  driver_->Do("(" + Row(archived) + ").click();");
  driver_->WaitFor("const b = document.querySelector('.reader .message.open');"
                   "return b && b.textContent.includes(" + Json(Words(archived)).dump() + ") ? true : null;");
  driver_->Do("document.activeElement?.blur();");
  driver_->Press("e");
  const auto until = std::chrono::steady_clock::now() + seconds(120);
  auto in = [&](const std::string& mailbox, int i) {
    auto out = dovecot_->Doveadm({"search", "-u", user_, "mailbox", mailbox, "header", "Message-ID", MessageID(user_, i)});
    return out && !out->empty();
  };
  while (std::chrono::steady_clock::now() < until && !(in("Archive", archived) && !in("INBOX", archived))) {
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_TRUE(in("Archive", archived)) << Logs();
  EXPECT_FALSE(in("INBOX", archived));
  for (int i : {0, 1, 3, 4, 5, opened}) EXPECT_TRUE(in("INBOX", i)) << "note " << i << " left the inbox\n" << Logs();
  EXPECT_EQ(Run("return document.body.innerText.includes('UNIQUE');"), false);

  // What the user put on the messages stayed on them, on the same rows.
  for (const auto& [i, n] : RowsPerMessage()) EXPECT_EQ(n, 1) << "note " << i;
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(One(db_, "SELECT id FROM emails WHERE is_deleted = 0 AND message_id = " + Quoted(MessageID(user_, i))),
              row_[i])
        << "note " << i;
  }
  EXPECT_EQ(Run(Call("GetEmailNote", Json::array({row_[0]}))), "Ring Bea about the plans");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_set_aside WHERE email_id = " + Quoted(row_[1])), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze WHERE email_id = " + Quoted(row_[2])), 1);
  EXPECT_EQ(One(db_, "SELECT split_inbox_id FROM emails WHERE id = " + Quoted(row_[3])), "paper_trail");
  EXPECT_EQ(One(db_, "SELECT is_important FROM emails WHERE id = " + Quoted(row_[4])), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_marks_done WHERE email_id = " + Quoted(row_[5])), 1);
  // The important mark reached the user's own message on the server, and
  // no other.
  auto flagged = [&] {
    auto out = dovecot_->Doveadm({"fetch", "-u", user_, "hdr.message-id", "mailbox", "INBOX", "flagged"});
    return out ? *out : std::string();
  };
  const auto marked_by = std::chrono::steady_clock::now() + seconds(120);
  while (flagged().empty() && std::chrono::steady_clock::now() < marked_by) std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(flagged(), "hdr.message-id: <" + MessageID(user_, 4) + ">\n") << Logs();
}

// Dovecot refuses a mailbox that was deleted and made again to every session
// that had it open before ("NO Mailbox was deleted under us" to its next
// SELECT), and the program's pool keeps such sessions. Opened then, a
// message shows its own body without a click and without an error shown on
// the way. The pool is made to hold two of those sessions (both had INBOX
// open, then another folder), so that the open meets the refusal on each
// connection it is given.
TEST_F(RenumberProgramTest, AMessageOpenedWhileTheServerRefusesItsRebuiltFolderShowsItsOwnBody) {
  const std::string user = kUsers[2];
  const time_t now = time(nullptr);
  ASSERT_TRUE(dovecot_->Doveadm({"mailbox", "create", "-u", user, "Projects"}));
  for (int i : {100, 101}) ASSERT_FALSE(dovecot_->Append(user, "Projects", Mail(user, i, now - i * 3600)));
  StartFor(2);
  std::vector<std::string> filed;
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        filed.clear();
        for (int i : {100, 101}) {
          filed.push_back(One(db_, "SELECT e.id FROM emails e JOIN folders f ON f.id = e.folder_id WHERE "
                                   "f.remote_name = 'Projects' AND e.is_deleted = 0 AND e.message_id = " +
                                       Quoted(MessageID(user_, i))));
        }
        return !filed[0].empty() && !filed[1].empty();
      },
      seconds(180)))
      << One(db_, "SELECT group_concat(remote_name || ':' || IFNULL(folder_type, '')) FROM folders") << "\n" << Logs();
  std::vector<int> bodiless;
  for (int i = 2; i < kMessages; ++i) {
    if (Count("SELECT COUNT(*) FROM email_bodies WHERE email_id = " + Quoted(row_[i])) == 0) bodiless.push_back(i);
  }
  ASSERT_FALSE(bodiless.empty()) << "the program stored the bodies ahead of time";
  const int opened = bodiless.back();
  const std::string account = One(db_, "SELECT id FROM accounts");

  // Two bodies of INBOX fetched again at once, then two of Projects: two
  // connections of the pool had INBOX open, and another folder last.
  auto refetch_both = [&](const std::vector<std::string>& ids) {
    return "await Promise.all(" + Json(ids).dump() +
           ".map((id) => kestiva.callByName('services.EmailService.RefetchBody', [id])));";
  };
  Json idle = Run(refetch_both({row_[0], row_[1]}) + refetch_both(filed) +
                  "const pools = await kestiva.callByName('services.MonitoringService.GetConnPoolSnapshot', []);"
                  "return (pools ?? []).find((p) => String(p.accountId) === " +
                  Json(account).dump() + ")?.idleConns ?? 0;");
  ASSERT_TRUE(idle.is_number()) << idle.dump();
  ASSERT_GE(idle.get<int>(), 2) << "the pool kept no two connections";

  auto renumbered = dovecot_->Renumber(user_, "INBOX", Dovecot::Renumbering::kNewUIDValidity);
  ASSERT_TRUE(renumbered) << renumbered.error().Message();

  driver_->Do("(" + Row(opened) + ").click();");
  Json shown = driver_->WaitFor(
      "const b = document.querySelector('.reader .message.open');"
      "if (!b) return null;"
      "const alert = b.querySelector('[role=alert]');"
      "if (alert) return { error: alert.textContent };"
      "return b.textContent.includes('own words') ? { body: b.textContent } : null;",
      seconds(120));
  ASSERT_TRUE(shown.is_object()) << Logs();
  ASSERT_TRUE(shown.contains("body")) << "the reader showed " << shown.dump() << "\n" << Logs();
  EXPECT_NE(shown["body"].get<std::string>().find(Words(opened)), std::string::npos) << shown.dump();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE is_deleted = 0 AND id = " + Quoted(row_[opened])), 1);
}

TEST_F(RenumberProgramTest, MessagesRenumberedUnderTheSameUIDValidityAreNeverListedTwice) {
  StartFor(1);
  Run(Call("SetEmailNote", Json::array({row_[7], "Kept through the renumbering"})));
  const std::vector<std::string> before = WatchTheListUntil([] { return true; }, seconds(60));
  const std::string validity = One(db_, "SELECT uid_validity FROM folders WHERE remote_name = 'INBOX'");

  auto renumbered = dovecot_->Renumber(user_, "INBOX", Dovecot::Renumbering::kSameUIDValidity);
  ASSERT_TRUE(renumbered) << renumbered.error().Message();
  ASSERT_EQ(std::to_string(*renumbered), validity);
  // The rows follow their messages to the new UIDs (above every old one).
  const std::string old_top = One(db_, "SELECT MAX(uid) FROM emails e JOIN folders f ON f.id = e.folder_id WHERE "
                                       "f.remote_name = 'INBOX'");
  const std::vector<std::string> after = WatchTheListUntil(
      [&] {
        return Count("SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id WHERE f.remote_name = "
                     "'INBOX' AND e.is_deleted = 0 AND e.uid <= " +
                     old_top) == 0;
      },
      seconds(240));
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), std::set<std::string>(before.begin(), before.end()));
  for (const auto& [i, n] : RowsPerMessage()) EXPECT_EQ(n, 1) << "note " << i;
  EXPECT_EQ(One(db_, "SELECT id FROM emails WHERE is_deleted = 0 AND message_id = " + Quoted(MessageID(user_, 7))),
            row_[7]);
  EXPECT_EQ(Run(Call("GetEmailNote", Json::array({row_[7]}))), "Kept through the renumbering");
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("kestiva-renumber", kestiva::g_root, kestiva::g_door);
}
