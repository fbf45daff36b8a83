// A child process for the crash tests: drains the operations queue of a
// mail database on disk against a Dovecot account (and, when given, an SMTP
// server) until it is killed.
//
//   operations_drain_helper <db folder> <imaps port> <ca file> <journal> <user>
//                           [<smtp port> <smtp ca file>]
//
// Outbox files are read from <db folder>/data, where the queue tests'
// fixture writes them.
// After each settling write it appends "settled <op id> ok|err" to the
// journal and syncs it, so the parent can tell, after killing this process
// at any moment, which operations ran here to completion.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/base/log.h"
#include "core/db/open.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/operations/drainer.h"
#include "core/smtp/smtp_client.h"

using namespace kestiva;

int main(int argc, char** argv) {
  if (argc != 6 && argc != 8) {
    std::fprintf(stderr, "usage: %s <db folder> <imaps port> <ca file> <journal> <user> [<smtp port> <smtp ca>]\n",
                 argv[0]);
    return 2;
  }
  netguard::SetAllowPrivateForTesting(true);
  const std::string db_dir = argv[1], ca = argv[3], journal = argv[4], user = argv[5];
  const int port = std::atoi(argv[2]);
  const int smtp_port = argc == 8 ? std::atoi(argv[6]) : 0;
  if (argc == 8) {
    std::string smtp_ca = argv[7];
    smtp::SetTLSConfigFor([smtp_ca](const std::string& host) { return smtp::TLSConfig{host, smtp_ca}; });
  }
  auto db = db::OpenMailDatabase(db_dir);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return 1;
  }
  int jfd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (jfd < 0) return 1;

  services::operations::ServiceOptions o;
  o.DB = *db;
  o.Files = services::operations::Outbox::InDir(db_dir + "/data");
  o.Providers = [port, ca, user, smtp_port](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    mailprovider::imap::Config cfg;
    cfg.email = user;
    cfg.password = "secret";
    cfg.host = "127.0.0.1";
    cfg.port = port;
    cfg.imapOptions.ca_file = ca;
    if (smtp_port > 0) {
      cfg.smtpHost = "127.0.0.1";
      cfg.smtpPort = smtp_port;
    }
    return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::imap::Provider(cfg));
  };
  auto svc = std::make_shared<services::operations::OperationsService>(std::move(o));
  services::operations::DrainerOptions d;
  d.on_settled = [jfd](const db::Operation& op, const Error& err) {
    std::string line = "settled " + op.ID + (err ? " err\n" : " ok\n");
    if (::write(jfd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ::fsync(jfd);
  };
  auto drainer = services::operations::OperationDrainer::New(svc, d);
  svc->SetDrainer(drainer);
  drainer->Start(Context());
  std::printf("draining\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
