// Bulk upsert of synthetic fetched mail in 500-row chunks into a database
// that already holds 200,000 messages: rows per second on one core, and the
// chunk-time spread (p50, p99, max) that bounds how long a foreground write
// waits for the writer.
//
// The same rows then go through bulk_upsert_reference.py, Python's sqlite3
// module upserting them into a copy of the same prefilled file (same tables,
// indexes and triggers) the plain way, one statement per row; the ratio of
// the two rates is printed at the end. STORE_BENCH_NO_REFERENCE=1 skips it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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
constexpr int kChunks = 200;

struct Store {
  std::string dir;
  std::shared_ptr<Database> db;
  int64_t account = 0;
  int64_t folders[3] = {};
  int64_t next_uid = 1;
  // The timed chunks, made before either side runs so both get the same.
  std::vector<std::vector<EmailDB>> chunks;
  std::string reference_dir;  // the prefilled file, copied for the reference
  std::string rows_file;      // the chunks' rows for the reference
  std::optional<double> rows_per_s, rows_per_cpu_s;
};

// Row ids and Message-IDs: by default in message order, as the figures
// this benchmark has always printed; with STORE_BENCH_SCATTERED=1 spread
// like the random ids of real mail (the same for every run), so that the
// indexes on them take inserts all over their trees and most of a chunk's
// time goes to reading and logging the pages it touches.
bool Scattered() {
  static const bool scattered = std::getenv("STORE_BENCH_SCATTERED") != nullptr;
  return scattered;
}

std::string Hex(uint64_t n, int words) {
  std::string out;
  for (int w = 0; w < words; ++w) {
    uint64_t z = (n += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(z));
    out += buf;
  }
  return out;
}

std::string MessageID(int64_t n) {
  if (!Scattered()) return "<m" + std::to_string(n) + "@bench.example>";
  return "<" + Hex(static_cast<uint64_t>(n) << 1 | 1, 1) + "@bench.example>";
}

std::string RowID(int64_t n) {
  if (!Scattered()) {
    std::string digits = std::to_string(n);
    return "bench" + std::string(27 - digits.size(), '0') + digits;
  }
  return Hex(static_cast<uint64_t>(n) << 1, 2);
}

// A message as the IMAP ingest hands it over: threaded, with recipients,
// labels and a preview; three in four reply to the first of their thread.
EmailDB Synthetic(Store& s, int64_t n) {
  int64_t uid = s.next_uid++;
  EmailDB e;
  e.ID = RowID(n);
  e.AccountID = s.account;
  e.FolderID = s.folders[n % 3];
  e.UID = uid;
  e.MessageID = MessageID(n);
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
  std::string root = MessageID(n - n % 4);
  e.ThreadID = root;
  if (n % 4 != 0) {
    e.InReplyTo = root;
    e.References = "[\"" + root + "\"]";
  }
  return e;
}

// The 31 values the store inserts, in its column order, as JSON.
nlohmann::json InsertValues(const EmailDB& e) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json::array({e.ID,
                                e.AccountID,
                                e.FolderID,
                                e.UID,
                                opt(e.MessageID),
                                e.SenderName,
                                e.SenderEmail,
                                opt(e.SenderAvatar),
                                e.Subject,
                                e.Preview,
                                e.Timestamp,
                                e.IsRead ? 1 : 0,
                                e.IsImportant ? 1 : 0,
                                e.HasAttachment ? 1 : 0,
                                opt(e.Labels),
                                opt(e.SplitInboxID),
                                e.FolderName,
                                e.AttachmentCount,
                                opt(e.AttachmentMetadata),
                                e.IsDeleted ? 1 : 0,
                                e.ProviderMessageID,
                                opt(e.InReplyTo),
                                opt(e.ThreadID),
                                opt(e.GmailThreadID),
                                opt(e.ToAddrs),
                                opt(e.References),
                                opt(e.CcAddrs),
                                opt(e.ListUnsubscribe),
                                opt(e.Precedence),
                                opt(e.ListUnsubscribePost),
                                e.Timestamp});
}

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Makes the timed chunks, writes their rows for the reference, and copies
// the prefilled file for it: with the log checkpointed into the file and the
// writer held, the file alone is the whole database.
void PrepareChunks(Store& s) {
  int64_t n = kPrefill + 1000000;
  s.rows_file = s.dir + "-rows.jsonl";
  std::ofstream rows(s.rows_file);
  for (int c = 0; c < kChunks; ++c) {
    std::vector<EmailDB> chunk;
    for (int i = 0; i < kChunk; ++i) {
      chunk.push_back(Synthetic(s, n++));
      rows << InsertValues(chunk.back()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    s.chunks.push_back(std::move(chunk));
  }
  if (!rows.flush()) Die("write " + s.rows_file);
  if (std::getenv("STORE_BENCH_NO_REFERENCE")) return;
  s.reference_dir = s.dir + "-reference";
  std::filesystem::create_directory(s.reference_dir);
  Error e = s.db->WithWriteConn(Context::Background(), [&](Conn& c) -> Error {
    Row r = c.QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!r.ok()) return r.Err();
    if (r.Int64(0) != 0) return Errorf("checkpoint blocked");
    std::filesystem::copy_file(s.dir + "/kestiva.db", s.reference_dir + "/kestiva.db");
    return {};
  });
  if (e) Die("copy for the reference: " + e.Message());
}

// Runs the Python reference on the copy and prints the ratio to ours.
void RunReference(Store& s) {
  if (s.reference_dir.empty() || !s.rows_per_s) return;
  std::string cmd = std::string("python3 '") + KESTIVA_STORE_BENCH_REFERENCE + "' --db '" + s.reference_dir +
                    "/kestiva.db' --rows '" + s.rows_file + "' --chunk " + std::to_string(kChunk);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) Die("run " + cmd);
  char line[512];
  double ref = 0, ref_cpu = 0;
  while (fgets(line, sizeof line, p)) {
    std::fputs(line, stdout);
    std::sscanf(line, "RESULT rows_per_s=%lf cpu_rows_per_s=%lf", &ref, &ref_cpu);
  }
  if (pclose(p) != 0 || ref <= 0 || ref_cpu <= 0) Die("reference failed: " + cmd);
  std::printf(
      "bulk upsert vs python sqlite3, same rows, same file: %.0f vs %.0f rows/s = %.2fx; "
      "per CPU-second %.0f vs %.0f = %.2fx\n",
      *s.rows_per_s, ref, *s.rows_per_s / ref, *s.rows_per_cpu_s, ref_cpu, *s.rows_per_cpu_s / ref_cpu);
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
    PrepareChunks(*s);
    return s;
  }();
  return *store;
}

// Prints the chunk-time spread: the mean alone hides the stalls the
// writer-hold target is about.
// The process's CPU time, the checkpointer's included: the work itself,
// which a busy machine stretches far less than the wall clock.
double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void Report(benchmark::State& state, const char* what, const std::vector<double>& ms, int64_t rows, double total_s,
            double cpu_s, size_t max_wal) {
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) { return sorted.empty() ? 0 : sorted[static_cast<size_t>(q * (sorted.size() - 1))]; };
  state.counters["rows_per_s"] = rows / total_s;
  state.counters["worst_chunk_ms"] = sorted.empty() ? 0 : sorted.back();
  std::printf(
      "%s: %lld rows in 500-row chunks, %.0f rows/s; chunk ms p50 %.1f p90 %.1f p99 %.1f max %.1f; "
      "largest log %.1f MiB; CPU %.1f ms per chunk (%.0f rows per CPU-second)\n",
      what, static_cast<long long>(rows), rows / total_s, at(0.5), at(0.9), at(0.99),
      sorted.empty() ? 0 : sorted.back(), max_wal / 1048576.0, cpu_s * 1000 * kChunk / std::max<int64_t>(rows, 1),
      rows / cpu_s);
}

// Bytes this process has sent to storage so far (log and database file
// alike; the page cache counts them when it takes them): with the
// checkpointer's catch-ups, what says whether a run was bound by the disk.
int64_t StorageWriteBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

void ReportStorage(const Store& s, int64_t rows, int64_t bytes_before, const CheckpointStats& before) {
  CheckpointStats after = s.db->Checkpoints();
  std::printf("  storage: %.1f KiB written per row; %lld checkpoints, %lld catch-ups between chunks, %lld in a commit\n",
              (StorageWriteBytes() - bytes_before) / 1024.0 / std::max<int64_t>(rows, 1),
              static_cast<long long>(after.finished - before.finished),
              static_cast<long long>(after.catch_ups - before.catch_ups),
              static_cast<long long>(after.commit_waits - before.commit_waits));
}

size_t WalSize(const Store& s) {
  std::error_code ec;
  auto n = std::filesystem::file_size(s.dir + "/kestiva.db-wal", ec);
  return ec ? 0 : n;
}

void BM_BulkUpsert500(benchmark::State& state) {
  Store& s = Shared();
  int64_t bytes_before = StorageWriteBytes();
  CheckpointStats checkpoints_before = s.db->Checkpoints();
  double total_s = 0, cpu_s = 0;
  std::vector<double> ms;
  size_t max_wal = 0;
  int64_t rows = 0;
  size_t next = 0;
  for (auto _ : state) {
    if (next == s.chunks.size()) {
      state.SkipWithError("out of prepared chunks");
      break;
    }
    const std::vector<EmailDB>& chunk = s.chunks[next++];
    auto started = std::chrono::steady_clock::now();
    double cpu_started = ProcessCPUSeconds();
    if (Error e = BulkUpsertEmails(*s.db, chunk)) state.SkipWithError(e.Message().c_str());
    cpu_s += ProcessCPUSeconds() - cpu_started;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ms.push_back(secs * 1000);
    max_wal = std::max(max_wal, WalSize(s));
    total_s += secs;
    rows += kChunk;
  }
  Report(state, "bulk upsert", ms, rows, total_s, cpu_s, max_wal);
  ReportStorage(s, rows, bytes_before, checkpoints_before);
  if (rows == static_cast<int64_t>(kChunks) * kChunk) {
    s.rows_per_s = rows / total_s;
    s.rows_per_cpu_s = rows / cpu_s;
  }
}
BENCHMARK(BM_BulkUpsert500)->Unit(benchmark::kMillisecond)->Iterations(kChunks);

// A re-sync of messages already stored: every row takes the conflict path.
void BM_Resync500(benchmark::State& state) {
  Store& s = Shared();
  int64_t bytes_before = StorageWriteBytes();
  CheckpointStats checkpoints_before = s.db->Checkpoints();
  double total_s = 0, cpu_s = 0;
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
    double cpu_started = ProcessCPUSeconds();
    if (Error e = BulkUpsertEmails(*s.db, chunk)) state.SkipWithError(e.Message().c_str());
    cpu_s += ProcessCPUSeconds() - cpu_started;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ms.push_back(secs * 1000);
    max_wal = std::max(max_wal, WalSize(s));
    total_s += secs;
    rows += kChunk;
  }
  Report(state, "re-sync", ms, rows, total_s, cpu_s, max_wal);
  ReportStorage(s, rows, bytes_before, checkpoints_before);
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
  kestiva::db::RunReference(s);
  if (!std::getenv("STORE_BENCH_KEEP")) {
    std::filesystem::remove_all(s.dir);
    std::filesystem::remove_all(s.reference_dir);
    std::filesystem::remove(s.rows_file);
  } else {
    std::printf("kept %s\n", s.dir.c_str());
  }
  return 0;
}
