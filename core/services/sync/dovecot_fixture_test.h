// One throwaway Dovecot for all tests of a suite, and the IMAP settings that
// reach it. A suite holds one as a static member, starts it in
// SetUpTestSuite and stops it in TearDownTestSuite; the servers are slow to
// start, so tests share one and clean the mailboxes they touch instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "testing/dovecot.h"

namespace kestiva::services::sync::testing {

class SuiteDovecot {
 public:
  // A fresh, unconnected provider per call: the shape of the provider
  // factories of SyncService and the connection pool.
  using ProviderFactory = std::function<Result<std::unique_ptr<mailprovider::MailProvider>>(int64_t account_id)>;

  // Starts the server with these users, each with the password "secret".
  // The server is on loopback, which the providers refuse unless allowed.
  void Start(const std::vector<std::string>& users) {
    netguard::SetAllowPrivateForTesting(true);
    std::vector<kestiva::testing::DovecotUser> list;
    for (const auto& u : users) list.push_back({u, kPassword});
    auto d = kestiva::testing::Dovecot::Start(std::move(list));
    ASSERT_TRUE(d) << d.error().Message();
    server_ = std::move(*d);
  }
  void Stop() { server_.reset(); }

  kestiva::testing::Dovecot* operator->() const { return server_.get(); }

  // The settings of user at the server's TLS port, or at `port` (a proxy in
  // front of the server).
  mailprovider::imap::Config Imap(const std::string& user, uint16_t port = 0) const {
    mailprovider::imap::Config cfg;
    cfg.email = user;
    cfg.password = kPassword;
    cfg.host = "127.0.0.1";
    cfg.port = port ? port : server_->imaps_port();
    cfg.imapOptions.ca_file = server_->ca_file();
    return cfg;
  }
  // Providers of user at the server, whatever the account.
  ProviderFactory Providers(const std::string& user) const {
    return [this, user](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      return std::unique_ptr<mailprovider::MailProvider>(std::make_unique<mailprovider::imap::Provider>(Imap(user)));
    };
  }

  static constexpr const char* kPassword = "secret";

 private:
  std::unique_ptr<kestiva::testing::Dovecot> server_;
};

}  // namespace kestiva::services::sync::testing
