// A desktop in cloud mode against the real kestiva-sync, which syncs the
// account from a throwaway Dovecot standing for a mail server on the
// internet (127.0.0.2, under the hub's test switch for stand-in hosts):
// the desktop hands its sign-in to the hub, its run loop mirrors what the
// hub fetched, an archive goes back through the hub to Dovecot, and each
// cycle's diagnostic report reaches the hub's debug page.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/payloads.h"
#include "core/encryption/aes.h"
#include "core/net/http_client.h"
#include "core/netguard/netguard.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/cloudroute/route.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/crossdevice/desktop_fixture_test.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/service.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/sync_hub.h"
#include "testing/tempdir.h"

namespace kestiva::services::crossdevice {
namespace cloudmode_realhub {
namespace {

using namespace std::chrono_literals;

constexpr char kAddress[] = "carol@example.com";
constexpr int kMessages = 3;

// Waits in real time, up to `limit`, for what the hub and Dovecot do on
// their own time, asking for a cloud pull now and then as the user's
// refresh does.
bool Within(Duration limit, CrossDeviceSyncService& engine, const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    if (cond()) return true;
    if (i % 10 == 0) engine.NudgeCloudPull();
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class CloudModeRealHubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = kestiva::testing::Dovecot::Start({{kAddress, "secret"}}, {.address = "127.0.0.2"});
    ASSERT_TRUE(d) << d.error().Message();
    dovecot_ = d->release();
    const auto now = std::chrono::system_clock::now();
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> mail;
    for (int i = 0; i < kMessages; ++i) {
      const auto at = now - std::chrono::hours(24 * (kMessages - i));
      mail.emplace_back("From: Ann <ann@example.org>\r\nTo: " + std::string(kAddress) + "\r\nSubject: Hello " +
                            std::to_string(i) + "\r\nDate: " + FormatRFC3339(at) + "\r\nMessage-ID: <hello-" +
                            std::to_string(i) + "@example.org>\r\nContent-Type: text/plain\r\n\r\nHi there\r\n",
                        at);
    }
    ASSERT_OK(dovecot_->DeliverReceived(kAddress, mail));
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(dovecot_, nullptr);
    ::setenv("KESTIVA_ENCRYPTION_KEY", "cloudmode-realhub-test-key", 0);
    {
      // The hub counts 127.0.0.2 as a server on the internet, trusts the
      // Dovecot's certificate and keeps the desktops' debug reports.
      kestiva::testing::ScopedEnv hosts("KESTIVA_SYNC_TEST_IMAGE_HOSTS", "1");
      kestiva::testing::ScopedEnv ca("SSL_CERT_FILE", dovecot_->ca_file());
      kestiva::testing::ScopedEnv debug("KESTIVA_DEBUG", "1");
      kestiva::testing::ScopedEnv images("KESTIVA_IMAGE_PRIVACY", "0");
      ASSERT_OK(hub_.Start());
    }
    // The desktop takes 127.0.0.2 for a server on the internet too.
    netguard::SetTestPublicAddressesForTesting(true);
    OpenDesktop();
  }
  void TearDown() override {
    netguard::SetTestPublicAddressesForTesting(false);
    if (drainer_) drainer_->Stop();
    cancel_();
    if (engine_) engine_->Stop();
    if (HasFailure()) std::cerr << "hub log:\n" << kestiva::testing::ReadFileTail(hub_.Log(), 8000) << "\n";
  }

  // The desktop: one group with the password account on 127.0.0.2, its
  // sign-in sealed as the account set-up stores it, cross-device sync on.
  void OpenDesktop() {
    auto opened = db::OpenMailDatabase(dir_.path());
    ASSERT_OK(opened);
    db_ = *opened;
    db::NewAccountGroup ng;
    ng.Name = "Personal";
    auto g = db::CreateAccountGroup(*db_, ng);
    ASSERT_OK(g);
    db::NewAccount a;
    a.GroupID = g->ID;
    a.Email = kAddress;
    a.Provider = "imap";
    a.IMAPHost = "127.0.0.2";
    a.IMAPPort = dovecot_->imaps_port();
    auto acc = db::CreateAccount(*db_, a);
    ASSERT_OK(acc);
    account_ = acc->ID;
    auto sealed = encryption::Encrypt("secret");
    ASSERT_OK(sealed);
    ASSERT_OK(db::CreateAccountCredential(*db_, account_, "password", *sealed, std::nullopt, std::nullopt));
    ASSERT_OK(db::SetUserSetting(*db_, "global", "crossdevice_sync.enabled", "1"));
    metasync_ = std::make_shared<MetasyncService>(db_, &clock_);
    engine_ = std::make_shared<CrossDeviceSyncService>(db_, metasync_, events_);
    engine_->CloudDebug = true;  // as with KESTIVA_DEBUG=1 at the desktop's start
    ASSERT_OK(engine_->SetServerURL(hub_.URL()));
  }

  int64_t Count(const std::string& sql, const db::Args& args = {}) {
    db::Row r = db_->QueryRow(sql, args);
    return r.ok() ? r.Int64(0) : -1;
  }
  std::string One(const std::string& sql, const db::Args& args = {}) {
    db::Row r = db_->QueryRow(sql, args);
    return r.ok() && !r.IsNull(0) ? r.Text(0) : "";
  }
  // The Message-IDs in one of Dovecot's mailboxes.
  std::vector<std::string> InMailbox(const std::string& mailbox) {
    std::vector<std::string> out;
    auto got = dovecot_->Doveadm({"fetch", "-u", kAddress, "hdr.message-id", "mailbox", mailbox, "all"});
    if (!got) return out;
    static const std::regex kLine(R"(hdr\.message-id: (\S+))");
    for (auto it = std::sregex_iterator(got->begin(), got->end(), kLine); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Cursor() {
    auto v = db::GetAppSetting(*db_, cloudpull::CursorKey(account_));
    return v ? v->value : "";
  }
  // The account's local rows as "folder:Message-ID", in order.
  std::string Mirror() {
    return One(
        "SELECT group_concat(x, ' ') FROM (SELECT f.remote_name || ':' || e.message_id AS x FROM emails e JOIN "
        "folders f ON f.id = e.folder_id WHERE e.account_id = ? ORDER BY x)",
        {account_});
  }
  // The hub's debug page data (loopback only, no session).
  Json DebugStatus() {
    net::ClientOptions co;
    co.control = {};
    net::Client client(co);
    auto got = client.Get(Context::Background(), hub_.URL() + "/debug/status");
    if (!got || got->status != 200) return Json::object();
    return ParseJSON(got->body).value_or(Json::object());
  }

  static kestiva::testing::Dovecot* dovecot_;
  kestiva::testing::TempDir hub_dir_{"kestiva-cloudmode-hub"};
  kestiva::testing::SyncHubProcess hub_{KESTIVA_SYNC_BINARY, hub_dir_.path() + "/data"};
  db::TestDir dir_;
  std::shared_ptr<db::Database> db_;
  int64_t account_ = 0;
  testdesk::DeskClock clock_;
  std::shared_ptr<testdesk::Recorder> events_ = std::make_shared<testdesk::Recorder>();
  std::shared_ptr<MetasyncService> metasync_;
  std::shared_ptr<CrossDeviceSyncService> engine_;
  std::unique_ptr<cloudroute::HubRoute> route_;
  std::shared_ptr<operations::OperationsService> ops_;
  std::shared_ptr<operations::OperationDrainer> drainer_;
  CancelFunc cancel_ = [] {};
};
kestiva::testing::Dovecot* CloudModeRealHubTest::dovecot_ = nullptr;

TEST_F(CloudModeRealHubTest, TheHubsMailIsMirroredAndAnArchiveGoesBackToTheMailServer) {
  // The sign-in goes to the hub, which starts on the account.
  ASSERT_OK(engine_->EnableCloudSync(Context::Background(), account_));
  EXPECT_EQ(Count("SELECT cloud_mode FROM accounts WHERE id = ?", {account_}), 1);
  Context ctx;
  std::tie(ctx, cancel_) = WithCancel(Context::Background());
  engine_->start(ctx);

  // The run loop mirrors the hub's copy: every message once, in the inbox.
  ASSERT_TRUE(Within(90s, *engine_, [&] {
    return Count("SELECT COUNT(*) FROM emails WHERE account_id = ?", {account_}) >= kMessages;
  })) << "the hub's mail was never mirrored: " << Mirror() << "; cursor \"" << Cursor() << "\"";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ?", {account_}), kMessages);
  EXPECT_EQ(Mirror(), "INBOX:hello-0@example.org INBOX:hello-1@example.org INBOX:hello-2@example.org");
  EXPECT_GE(events_->Count("emails:new"), 1);

  // The cycle's report is on the hub's debug page.
  ASSERT_TRUE(Within(30s, *engine_, [&] {
    for (const Json& c : DebugStatus().value("clients", Json::array())) {
      if (c.value("account", "") == kAddress && c.value("cursor", 0) > 0) return true;
    }
    return false;
  })) << DebugStatus().dump();

  // The user's refresh brings the hub's folder list with the Archive.
  ASSERT_TRUE(Within(30s, *engine_, [&] {
    return Count("SELECT COUNT(*) FROM folders WHERE account_id = ? AND folder_type = 'archive'", {account_}) == 1;
  })) << "the hub's folder list never brought the Archive: "
      << One("SELECT group_concat(remote_name || ':' || folder_type, ' ') FROM folders WHERE account_id = ?",
             {account_});

  // Archiving one moves it here at once and goes through the hub to
  // Dovecot. (The stored Message-ID has no angle brackets; the header has
  // them.)
  const std::string mid = "hello-1@example.org";
  const std::string email_id = One("SELECT id FROM emails WHERE account_id = ? AND message_id = ?", {account_, mid});
  ASSERT_FALSE(email_id.empty()) << One("SELECT group_concat(message_id, ' ') FROM emails");
  const std::string cursor_before = Cursor();
  route_ = std::make_unique<cloudroute::HubRoute>(db_, engine_);
  operations::ServiceOptions o;
  o.DB = db_;
  o.Files = operations::Outbox::InDir(dir_.path());
  o.CrossDevice = route_.get();
  ops_ = std::make_shared<operations::OperationsService>(std::move(o));
  drainer_ = operations::OperationDrainer::New(ops_);
  ops_->SetDrainer(drainer_);
  drainer_->Start(Context::Background());
  mailbox::Options mo;
  mo.db = db_;
  mo.wake_drainer = [d = drainer_] { d->Wake(); };
  mailbox::MailboxActions actions(mo);
  ASSERT_OK(actions.ArchiveEmail(email_id));
  const std::string queued = One("SELECT id FROM operations WHERE email_id = ? AND kind = 'move'", {email_id});
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(Mirror(), "Archive:hello-1@example.org INBOX:hello-0@example.org INBOX:hello-2@example.org");

  ASSERT_TRUE(Within(60s, *engine_, [&] {
    return One("SELECT state FROM operations WHERE id = ?", {queued}) == "confirmed";
  })) << One("SELECT last_error FROM operations WHERE id = ?", {queued});
  ASSERT_TRUE(Within(60s, *engine_, [&] { return InMailbox("Archive") == std::vector<std::string>{"<" + mid + ">"}; }))
      << "the archive never reached Dovecot: Archive holds " << ::testing::PrintToString(InMailbox("Archive"))
      << ", INBOX " << ::testing::PrintToString(InMailbox("INBOX"));
  EXPECT_EQ(InMailbox("INBOX"), (std::vector<std::string>{"<hello-0@example.org>", "<hello-2@example.org>"}));
  // The hub's copy comes back through the feed (the cursor moves past
  // it); the mirror settles on one copy, in Archive.
  ASSERT_TRUE(Within(60s, *engine_, [&] { return Cursor() != cursor_before; }))
      << "the hub's copy of the archived message never came back through the feed: the cursor stays at \""
      << cursor_before << "\"; the mirror: " << Mirror();
  EXPECT_EQ(Mirror(), "Archive:hello-1@example.org INBOX:hello-0@example.org INBOX:hello-2@example.org");
}

}  // namespace
}  // namespace cloudmode_realhub
}  // namespace kestiva::services::crossdevice
