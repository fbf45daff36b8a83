// What a restart of the real program leaves as it was: the built `kestiva`
// binary on a private Xvfb server and session bus, its data in a temporary
// folder, against a throwaway Dovecot on loopback. Forwarded conversations
// arrive one message at a time, the newest first (as a mailbox fills in
// after a first sync), and are filed into conversations as they come; the
// program is stopped and started again, and every message must still be in
// the conversation it was in.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "testing/dovecot.h"
#include "testing/smtp_server.h"

namespace kestiva {
namespace {

using std::chrono::seconds;

constexpr char kUser[] = "fern@kestiva.test";
constexpr char kPassword[] = "secret";

std::string g_root;
std::string g_door;

struct Mail {
  std::string id, in_reply_to, subject;
};

// Forwards of forwards, with and without the original and replies, in the
// spellings mailers write them.
const std::vector<Mail> kMail = {
    {"a1@fwd.test", "", "Plan A"},
    {"a2@fwd.test", "", "Fwd: Plan A"},
    {"a3@fwd.test", "", "Fwd: Fwd: Plan A"},
    {"a4@fwd.test", "a3@fwd.test", "Re: Fwd: Fwd: Plan A"},
    {"b1@fwd.test", "", "Fwd: Fwd: Plan B"},
    {"b2@fwd.test", "", "Fwd: Fwd: Plan B"},
    {"b3@fwd.test", "b1@fwd.test", "Re: Fwd: Fwd: Plan B"},
    {"c1@fwd.test", "", "Fwd: Plan C"},
    {"c2@fwd.test", "", "Fwd: Fwd: Plan C"},
    {"c3@fwd.test", "", "Fwd: Fwd: Fwd: Plan C"},
    {"d1@fwd.test", "", "Plan D"},
    {"d2@fwd.test", "", "Fwd: Re: Plan D"},
    {"d3@fwd.test", "", "Fw: Fwd: Plan D"},
};

std::string Raw(const Mail& m) {
  std::string s = "From: Ann <ann@example.org>\r\nTo: Fern <fern@kestiva.test>\r\nSubject: " + m.subject +
                  "\r\nMessage-ID: <" + m.id + ">\r\n";
  if (!m.in_reply_to.empty()) s += "In-Reply-To: <" + m.in_reply_to + ">\r\nReferences: <" + m.in_reply_to + ">\r\n";
  return s + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAbout " + m.subject + ".\r\n";
}

TEST(RestartProgram, ForwardedConversationsKeepTheirThreadsAcrossARestart) {
  auto dovecot = testing::Dovecot::Start({{kUser, kPassword}});
  ASSERT_TRUE(dovecot) << dovecot.error().Message();
  testing::SmtpServerOptions so;
  so.user = kUser;
  so.password = kPassword;
  auto smtp = testing::SmtpServer::Start(so);
  ASSERT_TRUE(smtp) << smtp.error().Message();
  ASSERT_FALSE((*dovecot)->Append(kUser, "INBOX",
                                  "From: Ann <ann@example.org>\r\nTo: Fern <fern@kestiva.test>\r\nSubject: Welcome\r\n"
                                  "Message-ID: <welcome@fwd.test>\r\n\r\nHi\r\n"));
  const std::string data = g_root + "/kestiva";
  const std::string db = data + "/kestiva.db";
  const std::string err_file = g_root + "/program.err";
  e2e::UseTestServers(g_root, {(*dovecot)->ca_file(), (*smtp)->ca_file()}, data);
  auto logs = [&] { return e2e::ProgramLogs(err_file, data); };

  auto program = e2e::StartProgram(KESTIVA_PROGRAM, g_door, err_file);
  ASSERT_TRUE(program) << program.error().Message() << "\n" << logs();
  e2e::ProgramDriver driver(logs);
  driver.Attach(program->client.get());
  ASSERT_EQ(driver.WaitFor("return document.querySelector('form.add-account') ? true : null;"), true);
  e2e::AccountForm form;
  form.address = kUser;
  form.password = kPassword;
  form.imap_port = (*dovecot)->imaps_port();
  form.smtp_port = (*smtp)->port();
  driver.AddAccountThroughTheForm(form);
  // The first sync is over once the welcome is stored.
  ASSERT_TRUE(e2e::Eventually(
      [&] { return e2e::QueryProgramNumber(db, "SELECT COUNT(*) FROM emails WHERE message_id = 'welcome@fwd.test'") == 1; },
      seconds(120)))
      << logs();

  // The newest first, each received at its own time and synced as it comes.
  const auto t0 = std::chrono::system_clock::now() - std::chrono::hours(24);
  for (size_t i = kMail.size(); i-- > 0;) {
    ASSERT_FALSE((*dovecot)->DeliverReceived(kUser, {{Raw(kMail[i]), t0 + std::chrono::minutes(i)}}));
    const std::string stored = "SELECT COUNT(*) FROM emails WHERE message_id = " + Json(kMail[i].id).dump();
    ASSERT_TRUE(e2e::Eventually(
        [&] {
          Ignore(driver.Eval(
              "const a = await kestiva.callByName('services.AccountService.GetAccounts', []);"
              "await kestiva.callByName('services.SyncService.TriggerSync', [a[0].id]); return true;"));
          return e2e::QueryProgramNumber(db, stored) == 1;
        },
        seconds(60)))
        << kMail[i].id << " never stored\n"
        << logs();
  }
  const std::string threads_sql =
      "SELECT group_concat(message_id || '=' || thread_id, ' ') FROM (SELECT message_id, thread_id FROM emails "
      "WHERE message_id LIKE '%@fwd.test' ORDER BY message_id)";
  const std::string filed = e2e::QueryOne(db, threads_sql);
  ASSERT_FALSE(filed.empty());

  driver.Attach(nullptr);
  e2e::StopProgram(*program);
  auto again = e2e::StartProgram(KESTIVA_PROGRAM, g_door, err_file);
  ASSERT_TRUE(again) << again.error().Message() << "\n" << logs();
  driver.Attach(again->client.get());
  ASSERT_EQ(driver.WaitFor("return document.querySelector('.panes') ? true : null;", seconds(120)), true);
  EXPECT_EQ(e2e::QueryOne(db, threads_sql), filed) << "messages were re-filed at the start";
  driver.Attach(nullptr);
  e2e::StopProgram(*again);
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_restart_program_test", kestiva::g_root, kestiva::g_door);
}
