// An account brought up against a real Dovecot stays in step through IDLE:
// mail that another client saves arrives and is announced, a flag set
// elsewhere reaches the stored row, and an expunge is announced.
#include "testing/dovecot.h"

#include <gtest/gtest.h>

#include "core/db/messages/emails.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/sync/account_hooks.h"
#include "core/services/sync/dovecot_fixture_test.h"
#include "core/services/sync/fixture_test.h"

namespace kestiva::services::sync {
namespace {

using namespace testing;
using kestiva::testing::Dovecot;

// Runs the sync service against a live IMAP server and checks what reaches the store and the
// emitter. The suite shares one server with the single user alice, while each test gets its own
// store and service. A test changes the mailbox from outside through server_, then waits for an
// event or a connection state before it counts rows, since a session works on its own threads.
// Messages stay in alice's INBOX from one test to the next, so tests tell theirs apart by subject.
// The last test needs no server and checks only how folder names are classified.
std::string Message(const std::string& subject, const std::string& message_id) {
  return "From: Ann Example <ann@example.com>\r\n"
         "To: alice@example.com\r\n"
         "Subject: " +
         subject +
         "\r\n"
         "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
         "Message-ID: <" +
         message_id +
         ">\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n"
         "Hello from " +
         subject + ".\r\n";
}

class SyncDovecotTest : public SyncServiceTest {
 protected:
  static void SetUpTestSuite() { server_.Start({"alice"}); }
  static void TearDownTestSuite() { server_.Stop(); }
  void SetUp() override {
    SyncServiceTest::SetUp();
    // The factory ignores the account id, so any account in the store signs in as alice, even one
    // with another address. It must be set before a loop or a pass starts.
    svc_->ProviderFactory = server_.Providers("alice");
    // Forward sync starts at the first UID of the folder.
    ASSERT_OK(db().Exec("UPDATE folders SET last_uid = 0 WHERE id = ?", {inbox_}));
  }
  // The condition is pasted into the SQL after AND, so it must be a complete expression; the
  // default "1" is true for every row. Rows marked deleted are not counted.
  int64_t Rows(const std::string& where = "1") {
    return Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND is_deleted = 0 AND " + where, {inbox_});
  }

  // Static because SetUpTestSuite runs before any test object exists.
  static inline ::kestiva::services::sync::testing::SuiteDovecot server_;
};

TEST_F(SyncDovecotTest, StaysInStepThroughIDLE) {
  // Saved before the loop starts, so that it can only arrive through the catch-up and not through
  // the watch.
  ASSERT_OK(server_->Append("alice", "INBOX", Message("Before start", "before@example.com")));
  svc_->startLoop(account_);
  ASSERT_TRUE(WaitState(account_, kConnPush)) << ConnState(account_);
  // An exact count over the whole folder, so it needs an INBOX that was empty before this test.
  // Later tests leave messages behind on the shared server, which is why this one has to run
  // before them.
  EXPECT_EQ(Rows(), 1) << "the catch-up stored what was there";
  StatusSnapshot snap = svc_->session(account_)->Snapshot();
  EXPECT_EQ(snap.WatchedFolders, std::vector<std::string>{"INBOX"});
  EXPECT_EQ(Count("SELECT is_idle_watched FROM folders WHERE id = ?", {inbox_}), 1);
  // WaitFor also looks through events already recorded, so without this an announcement from the
  // catch-up could pass for the one awaited next.
  emitter_->Clear();

  // Another client saves a message: the watch announces it.
  ASSERT_OK(server_->Append("alice", "INBOX", Message("Pushed in", "pushed@example.com")));
  // Matching on "count" picks the announcement of new mail; the flag and expunge announcements
  // below are told apart by their "reason".
  auto arrived = emitter_->WaitFor("emails:new", [](const Json& p) { return p.contains("count"); });
  ASSERT_TRUE(arrived) << "no emails:new after the save";
  EXPECT_EQ(arrived->payload["account_id"], account_);
  EXPECT_EQ(arrived->payload["count"], 1);
  // Read without polling, so this also checks that the row is stored before the event goes out.
  EXPECT_EQ(Rows("subject = 'Pushed in'"), 1);
  EXPECT_EQ(Rows(), 2);

  // Read elsewhere: the row follows the server.
  ASSERT_OK(server_->Doveadm(
      {"flags", "add", "-u", "alice", "\\Seen", "mailbox", "INBOX", "HEADER", "Message-ID", "pushed@example.com"}));
  // value() falls back to "" for a payload without a reason, so the earlier arrival event, still
  // recorded, is passed over instead of matching.
  auto flags = emitter_->WaitFor("emails:new", [](const Json& p) { return p.value("reason", "") == "flags"; });
  ASSERT_TRUE(flags) << "no emails:new for the flag change";
  EXPECT_EQ(Rows("subject = 'Pushed in' AND is_read = 1"), 1);
  EXPECT_EQ(Rows("subject = 'Before start' AND is_read = 0"), 1) << "only the changed message";

  // Expunged elsewhere: announced; the reconcile takes the row out later.
  ASSERT_OK(
      server_->Doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "HEADER", "Message-ID", "before@example.com"}));
  auto gone = emitter_->WaitFor("emails:new", [](const Json& p) { return p.value("reason", "") == "expunge"; });
  EXPECT_TRUE(gone) << "no emails:new for the expunge";

  ASSERT_OK(svc_->StopSync(account_));
  // StopSync must have removed the session by the time it returns, as nothing here waits for it.
  EXPECT_EQ(svc_->session(account_), nullptr);
}

// The server's password database is slow: every login is answered 35 s
// after it was sent, longer than reaching the server may take. The session
// waits for the answer and signs in, and what was waiting syncs; the
// window hears that the server's answer to the sign-in is awaited, never
// that the server is not answering, and then that it answers.
TEST_F(SyncDovecotTest, AServerSlowToAnswerTheSignInIsWaitedForAndSignedInTo) {
  ASSERT_OK(server_->Append("alice", "INBOX", Message("Behind a slow sign-in", "slow-sign-in@example.com")));
  ASSERT_OK(server_->SlowAuth(std::chrono::seconds(35)));
  // Puts the delay back when the test body ends, also when an ASSERT returns early. The server
  // outlives this test, and a delay left on would hold up every later login by 35 s.
  struct Restore {
    ~Restore() { EXPECT_OK(server_->SlowAuth(std::chrono::seconds(0))); }
  } restore;
  svc_->startLoop(account_);
  // The notice has to come while the answer is still outstanding. The 60 s limit leaves room for
  // that, where the default of 20 s is shorter than a single login takes here.
  auto awaited = emitter_->WaitFor("sync:stalled", [](const Json& p) { return p.value("signin", false); }, 60s);
  ASSERT_TRUE(awaited) << "the window was not told that the sign-in's answer is awaited";
  EXPECT_EQ(awaited->payload["stalled"], true);
  // Each login of the session (its command connection, its IDLE) is
  // answered 35 s after it went.
  ASSERT_TRUE(WaitState(account_, kConnPush, 180s)) << ConnState(account_);
  // The state wait above allows 180 s because the delays add up: two logins one after the other
  // already take 70 s.
  EXPECT_EQ(Rows("subject = 'Behind a slow sign-in'"), 1);
  // The default of true means that a payload without "stalled" is not taken for the all-clear.
  EXPECT_TRUE(emitter_->WaitFor("sync:stalled", [](const Json& p) { return p.value("stalled", true) == false; }))
      << "the notice of the awaited sign-in stayed";
  // Goes over every notice, not just the awaited ones: one that says stalled must also say signin.
  // {stalled: true} alone would fail, {stalled: false} passes.
  for (const auto& ev : emitter_->Named("sync:stalled")) {
    EXPECT_TRUE(!ev.payload.value("stalled", false) || ev.payload.value("signin", false))
        << "told not answering: " << ev.payload.dump();
  }
  // The text after << is evaluated only when the check fails, so the [0] is not reached on an
  // empty list.
  EXPECT_TRUE(emitter_->Named("sync:error").empty()) << emitter_->Named("sync:error")[0].payload.dump();
  ASSERT_OK(svc_->StopSync(account_));
}

TEST_F(SyncDovecotTest, TriggerWithoutSessionRunsAPassAndReturnsItsError) {
  ASSERT_OK(server_->Append("alice", "INBOX", Message("Direct pass", "direct@example.com")));
  // No loop was started for the account, so the pass runs within this call and the row can be
  // counted straight away.
  ASSERT_OK(svc_->TriggerSync(account_));
  EXPECT_GE(Rows("subject = 'Direct pass'"), 1) << "the pass ran before TriggerSync returned";

  // Same host, port and CA file as the working settings; only the password differs, so the connect
  // fails at the sign-in and not at reaching the server or at TLS.
  svc_->ProviderFactory = [](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    mailprovider::imap::Config cfg;
    cfg.email = "alice";
    cfg.password = "wrong";
    cfg.host = "127.0.0.1";
    cfg.port = server_->imaps_port();
    cfg.imapOptions.ca_file = server_->ca_file();
    return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::imap::Provider(cfg));
  };
  Error err = svc_->TriggerSync(account_);
  // An Error is true when it holds a failure, the reverse of a Result, which is true on success.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("provider connect: "), std::string::npos) << err.Message();
}

TEST_F(SyncDovecotTest, ResyncFindsTheFoldersAndSeedsTheWindow) {
  int64_t fresh = AddAccount("resync@example.com");
  ASSERT_OK(server_->Append("alice", "INBOX", Message("Inside the window", "window@example.com")));
  // Works on the fixture's own service, so sessions it starts or stops show up in svc_->session().
  AccountSyncControl control(*svc_);
  ASSERT_OK(control.RediscoverFolders(Context(), fresh));
  std::map<std::string, std::string> types;
  auto listed = db::ListFoldersByAccount(db(), fresh);
  ASSERT_OK(listed);
  // A folder without a type becomes "", which matches none of the expected types and so fails the
  // comparison. Comparing whole maps also catches a folder too many or too few.
  for (const auto& f : *listed) types[f.RemoteName] = f.FolderType.value_or("");
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"Archive", "archive"},
                                                       {"Drafts", "drafts"},
                                                       {"INBOX", "inbox"},
                                                       {"Junk", "spam"},
                                                       {"Sent", "sent"},
                                                       {"Trash", "trash"}}));
  ASSERT_OK(control.RediscoverFolders(Context(), fresh));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE account_id = ?", {fresh}), 6)
      << "a second discovery adds nothing";

  ASSERT_OK(control.SeedHistory(Context(), fresh, 30));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND subject = 'Inside the window'", {fresh}), 1);
  auto acc = db::GetAccount(db(), fresh);
  ASSERT_OK(acc);
  EXPECT_TRUE(acc->SyncEnabled);
  EXPECT_TRUE(acc->SetupCompleted);
  // The test never calls startLoop for this account, so a session reaching push was started by the
  // control.
  EXPECT_TRUE(WaitState(fresh, kConnPush)) << "the session runs after the seed";
  control.StopAccount(fresh);
  EXPECT_EQ(svc_->session(fresh), nullptr);
}

TEST(ClassifyFolderTest, ByNameAlone) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Several rows pin an order or a loose match. Case does not matter for "inbox". "Sent Drafts"
  // holds two keywords and drafts wins. "Cabinet" is trash; it contains the letters "bin".
  // "Starred" counts only under [Gmail], otherwise it is custom. "Archive" and "Snoozed" are also
  // found behind a parent folder or an INBOX prefix, and a name that fits nothing is "custom".
  const Case cases[] = {
      {"INBOX", "inbox"},
      {"inbox", "inbox"},
      {"[Gmail]/Sent Mail", "sent"},
      {"[Gmail]/All Mail", "all_mail"},
      {"[Gmail]/Important", "important"},
      {"[Gmail]/Starred", "starred"},
      {"Starred", "custom"},
      {"Sent Drafts", "drafts"},
      {"Cabinet", "trash"},
      {"Deleted Items", "trash"},
      {"Junk E-mail", "spam"},
      {"Archive", "archive"},
      {"Work/Archive", "archive"},
      {"Kestiva/Done", "archive"},
      {"INBOX.Kestiva/Snoozed", "snoozed"},
      {"Kestiva/Blocked", "blocked"},
      {"Receipts", "custom"},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyFolder(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace kestiva::services::sync
