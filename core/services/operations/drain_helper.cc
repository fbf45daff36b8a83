// A child process for the crash test: drains the operations queue of a
// mail database on disk against a Dovecot account until it is killed.
//
//   operations_drain_helper <db folder> <imaps port> <ca file> <journal> <user>
//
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

using namespace kestiva;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <db folder> <imaps port> <ca file> <journal> <user>\n", argv[0]);
    return 2;
  }
  netguard::SetAllowPrivateForTesting(true);
  const std::string db_dir = argv[1], ca = argv[3], journal = argv[4], user = argv[5];
  const int port = std::atoi(argv[2]);
  auto db = db::OpenMailDatabase(db_dir);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return 1;
  }
  int jfd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (jfd < 0) return 1;

  services::operations::ServiceOptions o;
  o.DB = *db;
  o.Providers = [port, ca, user](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    mailprovider::imap::Config cfg;
    cfg.email = user;
    cfg.password = "secret";
    cfg.host = "127.0.0.1";
    cfg.port = port;
    cfg.imapOptions.ca_file = ca;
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
