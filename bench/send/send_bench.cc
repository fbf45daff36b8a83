// A reply of about 1 MB from the call to the queued send: guard, build,
// size check, the outbox file (written and synced), the operation row and
// the local Sent copy. Delivery is the drainer's and is not measured.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/common/bench_util.h"
#include "core/services/operations/service.h"
#include "core/services/send/send.h"

namespace kestiva::bench {
namespace {

// Members are destroyed in reverse order, so the send service goes before the operations service
// and the database it was built on.
struct Setup {
  std::string dir;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<services::operations::OperationsService> ops;
  std::unique_ptr<services::send::SendService> send;
};

Setup MakeSetup() {
  Setup s;
  s.dir = BenchDir("send") + "/run";
  // Starts from an empty directory: the parent row below names folder 1, which counts on the INBOX
  // insert being the first in a new database.
  std::filesystem::remove_all(s.dir);
  std::filesystem::create_directories(s.dir + "/data");
  auto opened = db::OpenMailDatabase(s.dir);
  if (!opened) Check(opened.error(), "open");
  s.db = *opened;
  const int64_t account_id = AddIMAPAccount(*s.db, "Main", "imap.example.com", 993);
  Exec(*s.db, "INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')", {account_id});
  Exec(*s.db, "INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'Sent', 'sent')", {account_id});
  Exec(*s.db,
       "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
       "timestamp) VALUES ('parent', ?, 1, 1, 'parent@x.org', 'Ann', 'ann@x.org', 'Plan', '', ?)",
       {account_id, StampMinutes(0)});
  services::operations::ServiceOptions o;
  o.DB = s.db;
  o.Files = services::operations::Outbox::InDir(s.dir + "/data");
  s.ops = std::make_shared<services::operations::OperationsService>(std::move(o));
  services::send::Options so;
  // The same handle the operations service got, so both work on one database.
  so.db = s.db;
  so.ops = s.ops;
  s.send = std::make_unique<services::send::SendService>(std::move(so));
  return s;
}

void BM_SendReply1MBToQueued(benchmark::State& state) {
  Setup s = MakeSetup();
  std::string line = "A line of the reply that says something about the plan, long enough to wrap.\n";
  // Whole lines are added until the size is reached, so the body ends just over 1 MiB: 13,618
  // lines of 77 bytes make 1,048,586 bytes.
  std::string body;
  while (body.size() < (1 << 20)) body += line;
  services::send::SendReplyRequest req;
  req.ParentEmailID = "parent";
  req.Mode = "reply";
  req.Body = body;
  // Setup and body are built before the loop and stay out of the timing. Each iteration replies to
  // the same parent in the same database, so later ones run with whatever earlier ones stored.
  for (auto _ : state) {
    auto r = s.send->SendReply(&req);
    if (!r) Check(r.error(), "send");
    benchmark::DoNotOptimize(r->MessageID);
  }
}
BENCHMARK(BM_SendReply1MBToQueued)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::bench

BENCHMARK_MAIN();
