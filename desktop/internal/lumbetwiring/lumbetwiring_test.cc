// The phone's "read" through the service the desktop builds: a message
// whose body was never downloaded is fetched from the real mail server
// (Dovecot), stored, and answered; a message the server no longer has
// answers that it is gone instead of an empty body.
#include "desktop/internal/lumbetwiring/lumbetwiring.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/accounts/settings.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "core/services/crossdevice/service.h"
#include "testing/tempdir.h"
#include "testing/tls.h"
#include "core/db/messages/emails.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/mailprovider/imap/provider.h"
#include "core/services/content/content_service.h"
#include "core/services/ingest/bodies.h"
#include "core/services/sync/dovecot_fixture_test.h"
#include "core/wire/lumbet.h"

namespace kestiva::desktop::lumbetwiring {
namespace {

namespace imapp = mailprovider::imap;

class LumbetReadTest : public db::MailStoreTest {
 protected:
  static void SetUpTestSuite() {
    services::ingest::InstallStoreHooks();
    server_.Start({"rita"});
  }
  static void TearDownTestSuite() { server_.Stop(); }

  void SetUp() override {
    MailStoreTest::SetUp();
    services::sync::ConnPoolOptions opts;
    opts.start_reaper = false;
    pool_ = services::sync::ConnPool::NewConnPool(db_, opts);
    pool_->SetProviderFactory(server_.Providers("rita"));
    content_ = std::make_shared<services::content::ContentService>();
    content_->DB = db_;
    content_->Pool = pool_;
    Deps d;
    d.db = db_;
    d.content = content_;
    lumbet_ = MakeLumbetService(d);
  }
  void TearDown() override {
    content_->WaitPersisted();
    lumbet_.reset();
    content_.reset();
    pool_->Close();
    MailStoreTest::TearDown();
  }
  // Delivers a message to the inbox and stores its row as a sync without
  // bodies leaves it.
  void Deliver(const std::string& id, const std::string& message_id, const std::string& text) {
    ASSERT_OK(server_->Append("rita", "INBOX",
                              "From: Ann <ann@example.org>\r\nTo: rita@example.com\r\nSubject: Plans\r\n"
                              "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" +
                                  message_id + ">\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text +
                                  "\r\n"));
    imapp::Provider p(server_.Imap("rita"));
    ASSERT_OK(p.Connect(Context()));
    auto recent = p.ListRecentMessages(Context(), "INBOX", 50);
    Ignore(p.Close());
    ASSERT_OK(recent);
    for (const auto& m : *recent) {
      if (m.RFCMessageID != message_id) continue;
      Insert({.id = id,
              .uid = services::content::parseUIDFromProviderID(m.MessageID),
              .message_id = m.RFCMessageID,
              .provider_message_id = m.MessageID,
              .subject = "Plans"});
      return;
    }
    FAIL() << "no message " << message_id;
  }
  wire::LumbetResult Read(const std::string& id) {
    auto cmd = wire::ParseLumbetCommand(R"({"type":"read","emailId":")" + id + R"("})");
    EXPECT_OK(cmd);
    return lumbet_->dispatchCommand(Context::Background(), cmd ? *cmd : wire::LumbetCommand{});
  }

  static inline services::sync::testing::SuiteDovecot server_;
  std::shared_ptr<services::sync::ConnPool> pool_;
  std::shared_ptr<services::content::ContentService> content_;
  std::shared_ptr<services::lumbet::LumbetService> lumbet_;
};

TEST_F(LumbetReadTest, AReadOfAnUndownloadedMessageFetchesItFromTheServer) {
  Deliver("e1", "plans-1@example.org", "Dinner at eight on Friday?");
  auto before = db::GetEmail(db(), "e1");
  ASSERT_OK(before);
  ASSERT_TRUE(before->Content.empty());

  wire::LumbetResult r = Read("e1");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_NE(r.Body.find("Dinner at eight on Friday?"), std::string::npos) << r.Body;
  EXPECT_EQ(r.Subject, "Plans");
  content_->WaitPersisted();
  auto stored = db::GetEmail(db(), "e1");
  ASSERT_OK(stored);
  EXPECT_NE(stored->Content.find("Dinner at eight on Friday?"), std::string::npos) << "kept for the next open";

  // Gone from the server since the last sync: the phone hears why.
  const std::string validity = before->ProviderMessageID.substr(0, before->ProviderMessageID.find(':'));
  Insert({.id = "gone",
          .uid = 999,
          .message_id = std::string("gone@example.org"),
          .provider_message_id = validity + ":999",
          .subject = "Plans"});
  r = Read("gone");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "email no longer on server");
}

// The shell audit as the desktop builds it audits the hub that its
// cross-device service syncs through, at the address derived from that
// hub, and the page's read of the last result names that hub; a desktop
// that syncs with no hub through the relay reads "off".
class ShellAuditWiringTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    netguard::SetAllowPrivateForTesting(true);
    auto cert = testing::MakeTestCert(tls_.path());
    ASSERT_OK(cert);
    ca_ = cert->ca_file;
    net::HttpServerOptions o;
    o.tls_cert_file = cert->cert_file;
    o.tls_key_file = cert->key_file;
    auto srv = net::HttpServer::Start(o, [this](net::ServerRequest& req, net::ResponseWriter& w) {
      {
        std::lock_guard lk(mu_);
        paths_.push_back(req.path);
      }
      // A shell whose code list carries no signature.
      if (req.path == "/hub7abc/lumbet/" || req.path == "/hub7abc/lumbet/manifest.json") {
        w.SetStatus(200);
        Ignore(w.Write(req.path.ends_with(".json") ? R"({"schema":1,"kind":"kestiva-lumbet-shell","build":"b3","files":{}})"
                                                    : "<!doctype html>"));
        return;
      }
      w.SetStatus(404);
    });
    ASSERT_OK(srv);
    server_ = std::move(*srv);
    cross_ = std::make_shared<services::crossdevice::CrossDeviceSyncService>(db_, nullptr, nullptr);
  }
  void TearDown() override {
    server_.reset();
    netguard::SetAllowPrivateForTesting(false);
    MailStoreTest::TearDown();
  }
  std::shared_ptr<services::shellaudit::LumbetShellAuditService> Audit() {
    auto svc = MakeShellAudit(db_, cross_, nullptr);
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    svc->Env = [host](const char*) { return std::optional<std::string>(host); };
    svc->PubKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    net::ClientOptions co = net::Transport();
    co.timeout = std::chrono::seconds(30);
    co.ca_file = ca_;
    svc->HTTPClient = net::Client(co);
    return svc;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }

  testing::TempDir tls_{"shell-audit-tls"};
  std::string ca_;
  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::shared_ptr<services::crossdevice::CrossDeviceSyncService> cross_;
};

TEST_F(ShellAuditWiringTest, AuditsTheShellOfTheHubTheDesktopSyncsThrough) {
  // No sync server yet, so no phone app: off, and nothing is fetched.
  auto svc = Audit();
  EXPECT_EQ(svc->RunAndRecord(Context::Background()).state, "off");
  EXPECT_EQ(svc->LumbetShellAudit().detail,
            "There is no phone app to check: this computer is not paired with a sync server yet.");
  EXPECT_TRUE(Paths().empty());

  // A remote hub at its relay address.
  ASSERT_OK(db::SetAppSetting(*db_, "crossdevice.server_url", "https://hub7abc.relay.example", false));
  cross_->RelayURL = "https://relay.example";
  auto got = svc->RunAndRecord(Context::Background());
  EXPECT_EQ(got.state, "unsigned");
  EXPECT_EQ(got.hubId, "hub7abc");
  EXPECT_EQ(got.build, "b3");
  auto paths = Paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "/hub7abc/lumbet/");

  // What the page reads, from a service built afresh over the same store.
  auto read = Audit()->LumbetShellAudit();
  EXPECT_EQ(read.state, "unsigned");
  EXPECT_EQ(read.hubId, "hub7abc");
  EXPECT_EQ(read.detail, "The Lumbet code list has no signature. The check cannot prove the code.");
}

}  // namespace
}  // namespace kestiva::desktop::lumbetwiring
