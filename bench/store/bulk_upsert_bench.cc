// Bulk upsert of synthetic fetched mail in 500-row chunks into a database
// that already holds 200,000 messages: rows per second on one core, and the
// longest time one chunk held the writer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {
namespace {

int kPrefill = 200000;
constexpr int kChunk = 500;

struct Store {
  std::string dir;
  std::shared_ptr<Database> db;
  int64_t account = 0;
  int64_t folders[3] = {};
  int64_t next_uid = 1;
};

std::string Pad(int64_t n, int width) {
  std::string s = std::to_string(n);
  return std::string(std::max<int>(0, width - static_cast<int>(s.size())), '0') + s;
}

// A message as the IMAP ingest hands it over: threaded, with recipients,
// labels and a preview; one in four replies to an earlier message.
EmailDB Synthetic(Store& s, int64_t n) {
  int64_t uid = s.next_uid++;
  EmailDB e;
  e.ID = "bench" + Pad(n, 27);
  e.AccountID = s.account;
  e.FolderID = s.folders[n % 3];
  e.UID = uid;
  e.MessageID = "<m" + std::to_string(n) + "@bench.example>";
  int sender = static_cast<int>(n % 2000);
  e.SenderName = "Sender " + std::to_string(sender);
  e.SenderEmail = "sender" + std::to_string(sender) + "@corp" + std::to_string(sender % 50) + ".example";
  e.Subject = (n % 4 == 0 ? "Re: " : "") + std::string("Quarterly planning item ") + std::to_string(n / 4);
  e.Preview = std::string(180, 'p');
  int64_t secs = 1700000000 + n * 37;
  std::time_t t = secs;
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  e.Timestamp = ts;
  e.IsRead = n % 3 == 0;
  e.Labels = R"(["INBOX","Work"])";
  e.SplitInboxID = n % 5 == 0 ? "feed" : "imbox";
  e.FolderName = "INBOX";
  e.ProviderMessageID = "42:" + std::to_string(uid);
  e.ToAddrs = R"(["\"Me\" <me@bench.example>","team@bench.example"])";
  std::string root = "<m" + std::to_string(n - n % 4) + "@bench.example>";
  e.ThreadID = root;
  if (n % 4 != 0) {
    e.InReplyTo = root;
    e.References = "[\"" + root + "\"]";
  }
  return e;
}

Store& Shared() {
  static Store* store = [] {
    auto* s = new Store;
    ::setenv("KESTIVA_ENCRYPTION_KEY", "bench-master-key", 0);
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestiva-store-bench-XXXXXX").string();
    s->dir = mkdtemp(tmpl.data());
    auto db = OpenMailDatabase(s->dir);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
      std::exit(1);
    }
    s->db = *db;
    // A smaller database for quick looks: STORE_BENCH_PREFILL=20000.
    if (const char* n = std::getenv("STORE_BENCH_PREFILL")) kPrefill = std::atoi(n);
    NewAccountGroup g;
    g.Name = "Bench";
    auto group = CreateAccountGroup(*s->db, g);
    NewAccount a;
    a.GroupID = group->ID;
    a.Email = "me@bench.example";
    a.Provider = "imap";
    a.IMAPHost = "imap.bench.example";
    a.IMAPPort = 993;
    s->account = CreateAccount(*s->db, a)->ID;
    const char* names[3] = {"INBOX", "Archive", "Sent"};
    const char* types[3] = {"inbox", "archive", "sent"};
    for (int i = 0; i < 3; ++i) {
      Folder f;
      f.AccountID = s->account;
      f.RemoteName = names[i];
      f.FolderType = types[i];
      s->folders[i] = CreateFolder(*s->db, f)->ID;
    }
    auto started = std::chrono::steady_clock::now();
    for (int64_t n = 0; n < kPrefill; n += 5000) {
      std::vector<EmailDB> batch;
      for (int64_t i = n; i < n + 5000; ++i) batch.push_back(Synthetic(*s, i));
      if (Error e = BulkUpsertEmails(*s->db, batch)) {
        std::fprintf(stderr, "prefill: %s\n", e.Message().c_str());
        std::exit(1);
      }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("prefill: %d messages in %.1f s (%.0f rows/s)\n", kPrefill, secs, kPrefill / secs);
    return s;
  }();
  return *store;
}

// Prints the chunk-time spread: the mean alone hides the stalls the
// writer-hold target is about.
void Report(benchmark::State& state, const char* what, const std::vector<double>& ms, int64_t rows,
            double total_s, size_t max_wal) {
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) { return sorted.empty() ? 0 : sorted[static_cast<size_t>(q * (sorted.size() - 1))]; };
  state.counters["rows_per_s"] = rows / total_s;
  state.counters["worst_chunk_ms"] = sorted.empty() ? 0 : sorted.back();
  std::printf("%s: %lld rows in 500-row chunks, %.0f rows/s; chunk ms p50 %.1f p90 %.1f p99 %.1f max %.1f; "
              "largest log %.1f MiB\n",
              what, static_cast<long long>(rows), rows / total_s, at(0.5), at(0.9), at(0.99),
              sorted.empty() ? 0 : sorted.back(), max_wal / 1048576.0);
}

size_t WalSize(const Store& s) {
  std::error_code ec;
  auto n = std::filesystem::file_size(s.dir + "/kestiva.db-wal", ec);
  return ec ? 0 : n;
}

void BM_BulkUpsert500(benchmark::State& state) {
  Store& s = Shared();
  int64_t n = kPrefill + 1000000;
  double total_s = 0;
  std::vector<double> ms;
  size_t max_wal = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<EmailDB> chunk;
    for (int i = 0; i < kChunk; ++i) chunk.push_back(Synthetic(s, n++));
    state.ResumeTiming();
    auto started = std::chrono::steady_clock::now();
    if (Error e = BulkUpsertEmails(*s.db, chunk)) state.SkipWithError(e.Message().c_str());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ms.push_back(secs * 1000);
    max_wal = std::max(max_wal, WalSize(s));
    total_s += secs;
    rows += kChunk;
  }
  Report(state, "bulk upsert", ms, rows, total_s, max_wal);
}
BENCHMARK(BM_BulkUpsert500)->Unit(benchmark::kMillisecond)->Iterations(200);

// A re-sync of messages already stored: every row takes the conflict path.
void BM_Resync500(benchmark::State& state) {
  Store& s = Shared();
  double total_s = 0;
  std::vector<double> ms;
  size_t max_wal = 0;
  int64_t rows = 0;
  int64_t offset = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<EmailDB> chunk;
    int64_t keep = s.next_uid;
    s.next_uid = 1 + offset;
    for (int i = 0; i < kChunk; ++i) {
      EmailDB e = Synthetic(s, offset + i);
      e.IsRead = true;
      chunk.push_back(std::move(e));
    }
    s.next_uid = keep;
    offset += kChunk;
    state.ResumeTiming();
    auto started = std::chrono::steady_clock::now();
    if (Error e = BulkUpsertEmails(*s.db, chunk)) state.SkipWithError(e.Message().c_str());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ms.push_back(secs * 1000);
    max_wal = std::max(max_wal, WalSize(s));
    total_s += secs;
    rows += kChunk;
  }
  Report(state, "re-sync", ms, rows, total_s, max_wal);
}
BENCHMARK(BM_Resync500)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
}  // namespace kestiva::db

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kestiva::db::Store& s = kestiva::db::Shared();
  (void)s.db->Close();
  if (!std::getenv("STORE_BENCH_KEEP")) std::filesystem::remove_all(s.dir);
  else std::printf("kept %s\n", s.dir.c_str());
  return 0;
}
