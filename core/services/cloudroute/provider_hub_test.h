// The hub of the cloud-mode end-to-end tests with its mail provider: the
// hub's real mail routes in process (part of the cloud-mode tests' harness)
// over the real per-user engine, which signs in to a throwaway Dovecot and
// sends through the SMTP test server with the credential a device
// deposited. Messages are seeded into Dovecot's INBOX and the hub's copy
// alike, so a change the hub queues reaches the provider.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/netguard/netguard.h"
#include "core/services/cloudpull/hub_harness_test.h"
#include "core/smtp/smtp_client.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "testing/dovecot.h"
#include "testing/smtp_server.h"
#include "testing/tcp_proxy.h"

namespace kestiva::services::cloudroute::testworld {

using cloudpull::testhub::kMe;

// Dovecot and the SMTP test server, one pair per test program.
class MailServers {
 public:
  Error Start() {
    netguard::SetAllowPrivateForTesting(true);
    auto d = kestiva::testing::Dovecot::Start({{kMe, "secret"}});
    if (!d) return d.error();
    dovecot = std::move(*d);
    kestiva::testing::SmtpServerOptions so;
    so.user = kMe;
    so.password = "secret";
    auto s = kestiva::testing::SmtpServer::Start(so);
    if (!s) return s.error();
    smtp = std::move(*s);
    previous_tls_ = smtp::SetTLSConfigFor([ca = smtp->ca_file()](const std::string& host) {
      return smtp::TLSConfig{host, ca};
    });
    return {};
  }
  ~MailServers() {
    if (smtp) smtp::SetTLSConfigFor(previous_tls_);
    smtp.reset();
    dovecot.reset();
    netguard::SetAllowPrivateForTesting(false);
  }

  // Message-ID to UID in one of Dovecot's mailboxes.
  std::map<std::string, int64_t> UIDs(const std::string& mailbox) const {
    std::map<std::string, int64_t> out;
    auto got = dovecot->Doveadm({"fetch", "-u", kMe, "uid hdr.message-id", "mailbox", mailbox, "all"});
    EXPECT_OK(got);
    if (!got) return out;
    static const std::regex kBlock(R"(uid: (\d+)\s+hdr\.message-id: (\S+))");
    for (auto it = std::sregex_iterator(got->begin(), got->end(), kBlock); it != std::sregex_iterator(); ++it) {
      out[(*it)[2]] = std::stoll((*it)[1]);
    }
    return out;
  }
  size_t InMailbox(const std::string& mailbox) const { return UIDs(mailbox).size(); }
  // Each test starts from empty mailboxes.
  void Empty() const {
    for (const char* box : {"INBOX", "Archive", "Trash", "Kestiva/Snoozed", "Kestiva/Blocked", "Projects"}) {
      Ignore(dovecot->Doveadm({"expunge", "-u", kMe, "mailbox", box, "all"}).error());
    }
  }

  std::unique_ptr<kestiva::testing::Dovecot> dovecot;
  std::unique_ptr<kestiva::testing::SmtpServer> smtp;

 private:
  decltype(smtp::SetTLSConfigFor(nullptr)) previous_tls_;
};

// The hub, signed in to the servers' mailbox, with INBOX, Archive and Sent.
// It reaches the mailbox through a TCP front that CutIMAP cuts.
class ProviderHub : public cloudpull::testhub::Hub {
 public:
  static inline const std::string kDataKey = std::string(32, '\x5a');

  explicit ProviderHub(MailServers& servers) : Hub(true), servers_(servers) {
    SetUserKey(kDataKey);
    engine().Endpoints.imap_ca_file = servers.dovecot->ca_file();
    auto front = kestiva::testing::TcpProxy::Start("127.0.0.1", servers.dovecot->imaps_port());
    EXPECT_OK(front);
    if (front) imap_front_ = std::move(*front);
    account = Account(kMe);
    server::cloudsync::StandinCredential c;
    c.AccountEmail = kMe;
    c.Provider = "imap";
    c.AuthType = "password";
    c.IMAPHost = "127.0.0.1";
    c.IMAPPort = imap_front_ ? imap_front_->port() : servers.dovecot->imaps_port();
    c.SMTPHost = "127.0.0.1";
    c.SMTPPort = servers.smtp->port();
    auto user = us();
    {
      std::lock_guard lk(user->mu);
      user->creds[account] = server::cloudsync::credential{c, "secret"};
    }
    inbox = Folder(account, "INBOX", "inbox");
    archive = Folder(account, "Archive", "archive");
    Folder(account, "Sent", "sent");
  }

  // The messages in Dovecot's INBOX and in the hub's copy (ids "hub-" and
  // the Message-ID), with the UIDs Dovecot gave them.
  void Seed(const std::vector<std::string>& ids, const std::string& subject = "Note") {
    auto home = servers_.dovecot->Doveadm({"user", "-f", "home", kMe});
    EXPECT_OK(home);
    const std::string dir(TrimSpace(home ? *home : ""));
    const std::string maildir = dir + "/Maildir";
    struct stat owner {};
    EXPECT_EQ(stat(std::filesystem::path(dir).parent_path().c_str(), &owner), 0);
    for (const std::string& d : {dir, maildir, maildir + "/cur", maildir + "/new", maildir + "/tmp"}) {
      mkdir(d.c_str(), 0700);
      EXPECT_EQ(chown(d.c_str(), owner.st_uid, owner.st_gid), 0) << d;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string name = std::to_string(1700000000 + seeded_) + ".M" + std::to_string(seeded_) +
                               "P1.kestivatest";
      ++seeded_;
      // Delivered as a maildir deliverer does: written whole under tmp/
      // and renamed into new/, where Dovecot, serving the hub's sessions
      // meanwhile, may take it into cur/ at once.
      const std::string path = maildir + "/tmp/" + name;
      std::ofstream(path, std::ios::binary)
          << "From: Ann <ann@example.org>\r\nTo: " << kMe << "\r\nSubject: " << subject << " " << i
          << "\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\nMessage-ID: " << ids[i]
          << "\r\nContent-Type: text/plain\r\n\r\nBody\r\n";
      EXPECT_EQ(chown(path.c_str(), owner.st_uid, owner.st_gid), 0);
      EXPECT_EQ(std::rename(path.c_str(), (maildir + "/new/" + name).c_str()), 0) << path;
    }
    auto uids = servers_.UIDs("INBOX");
    // The ids are numbered as the server numbers them now.
    auto validity = servers_.dovecot->UIDValidity(kMe, "INBOX");
    EXPECT_OK(validity);
    const std::string v = validity ? std::to_string(*validity) : "0";
    EXPECT_OK(UserDB().WriteTx(Context::Background(), db::WritePriority::kForeground, [&](db::Tx& tx) -> Error {
      for (const auto& mid : ids) {
        const int64_t uid = uids[mid];
        if (uid == 0) return Error::New("dovecot has no " + mid);
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, provider_message_id, sender_name, "
            "sender_email, subject, preview, timestamp, folder_name) VALUES (?, ?, ?, ?, ?, ?, 'Ann', "
            "'ann@example.org', ?, '', '2026-12-01T10:00:00Z', 'INBOX')",
            {"hub-" + mid, account, inbox, uid, mid, v + ":" + std::to_string(uid), subject});
        if (!r) return r.error();
      }
      return {};
    }));
  }

  // The hub's connections to the mailbox are cut (every one at once, and
  // every new one refused) until called again with false.
  void CutIMAP(bool cut) {
    ASSERT_TRUE(imap_front_);
    imap_front_->SetMode(cut ? kestiva::testing::TcpProxy::Mode::kCut : kestiva::testing::TcpProxy::Mode::kPass);
  }

  int64_t account = 0, inbox = 0, archive = 0;

 private:
  MailServers& servers_;
  std::unique_ptr<kestiva::testing::TcpProxy> imap_front_;
  // Across the suite's hubs: Dovecot keeps what it cached of a maildir file
  // name it has seen, so a name is never written twice.
  static inline int seeded_ = 0;
};

}  // namespace kestiva::services::cloudroute::testworld
