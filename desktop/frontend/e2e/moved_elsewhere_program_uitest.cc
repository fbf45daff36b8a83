// Mail another client moved: the built `kestiva` on a private Xvfb server
// and session bus, signed in to a throwaway Dovecot, while a second IMAP
// client of the same account (a phone's mail app, a webmail) files one
// Inbox message into Archive with UID MOVE and another into a folder the
// user made with COPY, STORE \Deleted and EXPUNGE. Within the reconcile's
// cadence, and before the user opens either folder, a search finds each
// with the folder the server has it in and in:inbox finds neither; then
// the inbox tab no longer lists the archived one, and each folder's own
// list shows its message.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/mail_window.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "testing/dovecot.h"
#include "testing/other_imap_client.h"

namespace kestiva {
namespace {

using std::chrono::seconds;

constexpr char kUser[] = "mara@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kRita[] = "Rita <rita@kestiva.test>";
constexpr char kFolder[] = "Clients";
constexpr char kArchived[] = "Filed away on the phone";
constexpr char kFiled[] = "For the client file";
constexpr char kKept[] = "Still in the inbox";
// The reconcile comes every five minutes; what it finds is shown soon
// after.
constexpr auto kCadence = seconds(5 * 60 + 180);

std::string g_root;
std::string g_door;

class MovedElsewhereProgramTest : public ::testing::Test, protected e2e::OneProgramFiles<g_root> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    ASSERT_TRUE(servers_.dovecot->Doveadm({"mailbox", "create", "-u", kUser, kFolder}));
    const time_t now = time(nullptr);
    for (auto [tag, subject] : {std::pair{"archived", kArchived}, {"filed", kFiled}, {"kept", kKept}}) {
      ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", e2e::PlainMail(kRita, kUser, tag, subject, now - 600)));
    }
    servers_.UseFor(g_root, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    auto started = e2e::StartSignedIn(KESTIVA_PROGRAM, g_door, g_root + "/program.err", [this] { return Logs(); },
                                      servers_.Form(kUser, kPassword));
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(started->run);
    driver_ = std::move(started->driver);
    for (const char* subject : {kArchived, kFiled, kKept}) {
      ASSERT_EQ(e2e::ShowsRow(*driver_, subject, seconds(120)), true) << subject << "\n" << Logs();
    }
    ASSERT_TRUE(e2e::FirstPassDone(DataDir() + "/kestiva.db", [this] { return Logs(); }));
  }

  void TearDown() override {
    if (driver_) driver_->Attach(nullptr);
    e2e::StopProgram(program_);
    servers_.Stop();
  }

  // What a search typed into the box finds, once it has answered: each
  // hit as "subject @ where" (the place the row shows beside it), in a
  // JSON array; "" while it has not answered.
  std::string Found(const std::string& query) {
    driver_->Type("input[type=search]", query);
    driver_->Press("Enter");
    Json hits = driver_->WaitFor(
        "const head = document.querySelector('.search-results .search-head');"
        "if (!head || head.textContent.startsWith('Searching')) return null;"
        "return [...document.querySelectorAll('.search-results .results .row')].map((r) =>"
        "  (r.querySelector('.subject')?.textContent ?? '') + ' @ ' + (r.querySelector('.where')?.textContent ?? ''));",
        seconds(30));
    return hits.is_array() ? hits.dump() : "";
  }
  bool Has(const std::string& found, const std::string& subject, const std::string& where) {
    return found.find(Json(subject + " @ " + where).dump()) != std::string::npos;
  }

  e2e::AccountServers servers_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
};

TEST_F(MovedElsewhereProgramTest, WhatAnotherClientFiledIsWhereTheServerHasItInListsAndSearches) {
  {
    testing::OtherIMAPClient other(servers_.dovecot->imaps_port(), servers_.dovecot->ca_file(), kUser, kPassword);
    other.Move(other.UIDOf("<archived@kestiva.test>"), "Archive");
    other.CopyThenExpunge(other.UIDOf("<filed@kestiva.test>"), kFolder);
  }
  ASSERT_EQ(e2e::OnServer(*servers_.dovecot, kUser, "Archive", kArchived), 1u);
  ASSERT_EQ(e2e::OnServer(*servers_.dovecot, kUser, kFolder, kFiled), 1u);

  // Neither folder opened: the searches say where the server has them.
  std::string archived, filed, inbox;
  const auto moved = std::chrono::steady_clock::now();
  ASSERT_TRUE(e2e::WaitUntil(
      "the searches to find each message where the server has it", kCadence,
      [&] {
        archived = Found("\"" + std::string(kArchived) + "\"");
        filed = Found("\"" + std::string(kFiled) + "\"");
        inbox = Found("in:inbox");
        return Has(archived, kArchived, "Archive") && Has(filed, kFiled, kFolder) &&
               inbox.find(kArchived) == std::string::npos && inbox.find(kFiled) == std::string::npos &&
               inbox.find(kKept) != std::string::npos;
      },
      [&] {
        return "search of the archived one: " + archived + "\nof the filed one: " + filed + "\nin:inbox: " + inbox +
               "\n" + Logs();
      },
      std::chrono::milliseconds(5000)));
  std::printf("the searches said where the server has them %.0f s after the moves\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - moved).count());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM emails WHERE message_id IN ('archived@kestiva.test', 'filed@kestiva.test') "
                  "AND folder_name = (SELECT remote_name FROM folders WHERE id = emails.folder_id)"),
            2)
      << "each row names its folder";

  // The lists: the inbox tab's without the archived one (mail in a folder
  // the user made is the tabs' as the inbox's is), each folder's with its
  // message.
  e2e::OpenPlace(*driver_, "Imbox");
  ASSERT_EQ(e2e::ShowsRow(*driver_, kKept, seconds(30)), true);
  EXPECT_TRUE(e2e::WaitUntil(
      "the inbox tab to stop listing the archived message", seconds(60),
      [&] { return !e2e::RowShown(*driver_, kArchived); }, [&] { return Logs(); }));
  e2e::OpenPlace(*driver_, "Archive");
  EXPECT_EQ(e2e::ShowsRow(*driver_, kArchived, seconds(60)), true) << "Archive does not list it\n" << Logs();
  EXPECT_FALSE(e2e::RowShown(*driver_, kFiled));
  e2e::OpenPlace(*driver_, kFolder);
  EXPECT_EQ(e2e::ShowsRow(*driver_, kFiled, seconds(60)), true) << kFolder << " does not list it\n" << Logs();
  EXPECT_FALSE(e2e::RowShown(*driver_, kArchived));
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_moved_elsewhere_program_test", kestiva::g_root, kestiva::g_door);
}
