// A crash during a new account's first sync, and the next start: the real
// program, driven through its automation door against a throwaway Dovecot,
// is killed with SIGKILL at one of five moments of the first sync and
// started again. Each time the account finishes its set-up on its own and
// stores every message of the first sync's window exactly once.
//
// The moments are read from the program's database while it runs: the
// account and its sign-in stored (the first sync begins), the folders
// listed, the first batch stored, half the mail stored, all of it stored. A moment the program passes too fast
// to catch is killed at the next state seen; the restart must hold anyway.
//
// Some messages of the year answer the user's own older mail in Sent, which
// a first sync does not list (and a history download of the inbox does not
// reach); its thread completion stores those at its end, also when it was
// taken up after the crash.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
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
// The first sync lists the inbox and the user's own folders for a year,
// at most 1,000 messages each: all of these.
const std::vector<std::pair<std::string, int>> kFolders = {{"INBOX", 999}, {"Projects", 800}, {"Lists", 800}};
// In the inbox and in Projects, these messages of the year answer one of
// the user's older messages in Sent.
const int kReplies[] = {7, 137, 267, 397, 527, 657};
constexpr int kRootsPerFolder = 6;
constexpr int kFirstSyncMessages = 1000 + 800 + 800 + 2 * kRootsPerFolder;  // the inbox also holds the message saved first

bool AnswersARoot(const std::string& folder) { return folder == "INBOX" || folder == "Projects"; }

std::string g_root;
std::string g_door;

// One number read from the program's database while it runs; -1 while the
// file or the table is not there yet.
int64_t Query(const std::string& path, const std::string& sql) { return e2e::QueryProgramNumber(path, sql); }

// Message i of the folder; a root is -1 - k, the k-th old message answered.
std::string Mail(const std::string& user, const std::string& folder, int i, time_t at) {
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  auto id = [&](int n) {
    return n < 0 ? folder + "-root-" + std::to_string(-1 - n) + "." + user : folder + "-" + std::to_string(n) + "." + user;
  };
  std::string parent;
  if (AnswersARoot(folder)) {
    for (int k = 0; k < kRootsPerFolder; ++k) {
      if (kReplies[k] == i) parent = id(-1 - k);
    }
  }
  std::string head = "From: Sender " + std::to_string((i + 37) % 37) + " <sender" + std::to_string((i + 37) % 37) +
                     "@kestiva.test>\r\nTo: " + user + "\r\nSubject: " + folder + " note " + std::to_string(i) +
                     "\r\nDate: " + date + "\r\nMessage-ID: <" + id(i) + ">\r\n";
  if (!parent.empty()) head += "In-Reply-To: <" + parent + ">\r\nReferences: <" + parent + ">\r\n";
  return head + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nLine " + std::to_string(i) +
         " of the " + folder + " folder.\r\n";
}

struct Moment {
  const char* name;
  const char* sql;  // true (1) once the first sync is at least this far
};
const Moment kMoments[] = {
    {"the account and its sign-in are stored", "SELECT COUNT(*) FROM account_credentials"},
    {"the folders are listed", "SELECT COUNT(*) FROM accounts WHERE setup_step = 'folders_bootstrapped'"},
    {"the first batch is stored", "SELECT COUNT(*) > 0 FROM emails"},
    {"half the mail is stored", "SELECT COUNT(*) >= 1300 FROM emails"},
    {"all the mail is stored", "SELECT COUNT(*) >= 2600 FROM emails"},
};

class ResumeTest : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    std::vector<testing::DovecotUser> users;
    for (size_t i = 0; i < std::size(kMoments); ++i) users.push_back({User(static_cast<int>(i)), kPassword});
    auto d = Dovecot::Start(users);
    ASSERT_TRUE(d) << d.error().Message();
    dovecot_ = d->release();
    for (const auto& u : users) {
      Fill(u.name);
      // Adding the account proves its login at SMTP too.
      testing::SmtpServerOptions so;
      so.user = u.name;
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

  static std::string User(int i) { return "resume" + std::to_string(i) + "@kestiva.test"; }

  // Each folder's mail over the last 300 days, written straight into the
  // user's Maildir (the file time is the server's received date).
  static void Fill(const std::string& user) {
    ASSERT_FALSE(dovecot_->Append(user, "INBOX", Mail(user, "first", 0, time(nullptr))));
    const time_t now = time(nullptr);
    for (const auto& [folder, n] : kFolders) {
      if (folder != "INBOX") { ASSERT_TRUE(dovecot_->Doveadm({"mailbox", "create", "-u", user, folder})); }
      auto path = dovecot_->Doveadm({"mailbox", "path", "-u", user, folder});
      ASSERT_TRUE(path) << path.error().Message();
      const std::string dir = std::string(TrimSpace(*path)) + "/cur";
      std::filesystem::create_directories(dir);
      struct stat owner {};
      ASSERT_EQ(stat(dir.c_str(), &owner), 0) << dir;
      for (int i = 0; i < n; ++i) {
        const time_t at = now - static_cast<time_t>(i) * 300 * 86400 / n - 3600;
        Write(dir, owner, "1600000000.M" + std::to_string(i) + "P1.kestivagen:2,", Mail(user, folder, i, at), at);
      }
    }
    // The answered messages, sent a year and more ago.
    (void)dovecot_->Doveadm({"mailbox", "create", "-u", user, "Sent"});  // made at the first login otherwise
    auto sent = dovecot_->Doveadm({"mailbox", "path", "-u", user, "Sent"});
    ASSERT_TRUE(sent) << sent.error().Message();
    const std::string dir = std::string(TrimSpace(*sent)) + "/cur";
    std::filesystem::create_directories(dir);
    struct stat owner {};
    ASSERT_EQ(stat(dir.c_str(), &owner), 0) << dir;
    int n = 0;
    for (const auto& [folder, count] : kFolders) {
      if (!AnswersARoot(folder)) continue;
      for (int k = 0; k < kRootsPerFolder; ++k, ++n) {
        const time_t at = now - static_cast<time_t>(400 + n) * 86400;
        Write(dir, owner, "1500000000.M" + std::to_string(n) + "P1.kestivagen:2,", Mail(user, folder, -1 - k, at), at);
      }
    }
  }
  // One message file of a Maildir folder, received (its file time) at `at`.
  static void Write(const std::string& dir, const struct stat& owner, const std::string& name, const std::string& mail,
                    time_t at) {
    const std::string file = dir + "/" + name;
    std::ofstream(file, std::ios::binary) << mail;
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = at;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ASSERT_EQ(utimes(file.c_str(), tv), 0);
    ASSERT_EQ(chown(file.c_str(), owner.st_uid, owner.st_gid), 0);
  }

  void SetUp() override {
    data_ = g_root + "/kestiva-" + std::to_string(GetParam());
    e2e::UseTestServers(g_root, {dovecot_->ca_file(), smtp_[GetParam()]->ca_file()}, data_);
    db_ = data_ + "/kestiva.db";
    log_ = g_root + "/program-" + std::to_string(GetParam()) + ".err";
  }

  std::string Logs() const { return e2e::ProgramLogs(log_, data_); }

  Result<e2e::RunningProgram> Start() { return e2e::StartProgram(KESTIVA_PROGRAM, g_door, log_); }

  // The first sync's folders, each message once, and the set-up completed.
  bool Completed() const {
    return Query(db_, "SELECT setup_completed FROM accounts") == 1 &&
           Query(db_, "SELECT COUNT(*) FROM emails") == kFirstSyncMessages;
  }

  static inline Dovecot* dovecot_ = nullptr;
  static inline std::vector<std::unique_ptr<SmtpServer>> smtp_;
  std::string data_, db_, log_;
};

TEST_P(ResumeTest, KilledDuringTheFirstSyncTheAccountCompletesAtTheNextStart) {
  const Moment& moment = kMoments[GetParam()];
  const std::string user = User(GetParam());
  SCOPED_TRACE(moment.name);
  auto program = Start();
  ASSERT_TRUE(program) << program.error().Message() << "\n" << Logs();
  e2e::ProgramDriver driver([this] { return Logs(); });
  driver.Attach(program->client.get());
  e2e::AccountForm form;
  form.address = user;
  form.password = kPassword;
  form.imap_port = dovecot_->imaps_port();
  form.smtp_port = smtp_[GetParam()]->port();
  driver.WaitFor("return document.querySelector('form.add-account') ? true : null;");
  driver.AddAccountThroughTheForm(form);

  // Kill the program the moment its first sync is this far.
  const auto until = std::chrono::steady_clock::now() + seconds(120);
  while (Query(db_, moment.sql) < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_GE(Query(db_, moment.sql), 1) << "the first sync never got there\n" << Logs();
  ASSERT_EQ(::kill(program->process->pid(), SIGKILL), 0);
  e2e::StopProgram(*program, seconds(1));
  const int64_t stored = Query(db_, "SELECT COUNT(*) FROM emails");
  const bool finished = Query(db_, "SELECT setup_completed FROM accounts") == 1;
  std::fprintf(stderr, "killed when %s: %lld stored, set-up %s\n", moment.name, static_cast<long long>(stored),
               finished ? "already completed" : "not completed");

  // Started again, the program takes the set-up up where it stopped.
  auto again = Start();
  ASSERT_TRUE(again) << again.error().Message() << "\n" << Logs();
  driver.Attach(again->client.get());
  const auto done_by = std::chrono::steady_clock::now() + seconds(120);
  while (!Completed() && std::chrono::steady_clock::now() < done_by) std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(Completed()) << "set-up " << Query(db_, "SELECT setup_completed FROM accounts") << ", step "
                           << Query(db_, "SELECT setup_step = 'folders_bootstrapped' FROM accounts") << ", "
                           << Query(db_, "SELECT COUNT(*) FROM emails") << " of " << kFirstSyncMessages << " stored\n"
                           << Logs();
  EXPECT_EQ(Query(db_, "SELECT sync_enabled FROM accounts"), 1);
  EXPECT_EQ(Query(db_,
                  "SELECT COUNT(*) FROM (SELECT folder_id, message_id FROM emails GROUP BY folder_id, message_id "
                  "HAVING COUNT(*) > 1)"),
            0)
      << "a message stored twice";
  for (const auto& [folder, n] : kFolders) {
    EXPECT_EQ(Query(db_, "SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id WHERE f.remote_name = '" +
                             folder + "'"),
              folder == "INBOX" ? n + 1 : n)
        << folder;
  }
  EXPECT_EQ(Query(db_, "SELECT COUNT(*) FROM emails WHERE message_id LIKE '%-root-%'"), 2 * kRootsPerFolder)
      << "every old message a reply of the year answers, as after a first sync that ran through";
  // The page no longer says the account is being set up.
  Json banner = driver.WaitFor(
      "return document.querySelector('.panes') && !document.querySelector('.setup-state') ? true : null;");
  EXPECT_EQ(banner, true);
  e2e::StopProgram(*again);
}

INSTANTIATE_TEST_SUITE_P(FiveMoments, ResumeTest, ::testing::Range(0, static_cast<int>(std::size(kMoments))));

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("kestiva-resume", kestiva::g_root, kestiva::g_door);
}
