// Bulk archive of 1,000 messages on a 100,000-message database file: the
// local moves, the Done marks and the 1,000 queued move operations, as the
// page's bulk action does them.
//
// The database is generated once per run into KESTIVA_BENCH_DIR (or
// /tmp/kestiva-bench-mailbox); each iteration archives the next 1,000
// inbox messages, so no iteration finds its messages already archived.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/bench_util.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/services/mailbox/mailbox.h"

namespace kestiva::services::mailbox {
namespace {

constexpr int kMessages = 100000;
constexpr int kBatch = 1000;

std::shared_ptr<db::Database> Generate() {
  std::string dir = bench::BenchDir("mailbox") + "/bulk";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("KESTIVA_ENCRYPTION_KEY", "bench-master-key", 0);
  auto opened = db::OpenMailDatabase(dir);
  if (!opened) bench::Check(opened.error());
  auto db = *opened;
  auto tx = db->Begin();
  if (!tx) bench::Check(tx.error());
  auto exec = [&](const std::string& sql, const db::Args& args) {
    auto r = tx->Exec(sql, args);
    if (!r) bench::Check(r.error());
  };
  exec("INSERT INTO account_groups (id, name) VALUES (1, 'Bench')", {});
  exec(
      "INSERT INTO accounts (id, group_id, email, provider, imap_host, imap_port, is_active) VALUES "
      "(1, 1, 'me@bench.example', 'imap', 'imap.bench.example', 993, 1)",
      {});
  exec(
      "INSERT INTO folders (id, account_id, remote_name, folder_type, uid_validity) VALUES (1, 1, 'INBOX', 'inbox', "
      "7), (2, 1, 'Archive', 'archive', 8)",
      {});
  for (int i = 0; i < kMessages; ++i) {
    std::string id = "m" + std::to_string(i);
    exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
        "preview, timestamp, thread_id, provider_message_id, split_inbox_id) VALUES (?, 1, 1, ?, ?, 'Sender', ?, "
        "?, '', ?, ?, ?, 'imbox')",
        {id, int64_t(i + 1), "<" + id + "@bench.example>", "s" + std::to_string(i % 900) + "@bench.example",
         "Subject " + std::to_string(i), bench::StampMinutes(i), "t" + std::to_string(i / 3),
         "7:" + std::to_string(i + 1)});
  }
  bench::Check(tx->Commit());
  return db;
}

void BM_BulkArchive1000(benchmark::State& state) {
  static std::shared_ptr<db::Database> db = Generate();
  Options o;
  o.db = db;
  MailboxActions svc(o);
  static int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> ids;
    for (int i = 0; i < kBatch; ++i) ids.push_back("m" + std::to_string((next++) % kMessages));
    state.ResumeTiming();
    bench::Check(svc.BulkArchiveEmails(ids), "bulk archive");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BulkArchive1000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace kestiva::services::mailbox

BENCHMARK_MAIN();
