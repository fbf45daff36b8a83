// Ingest of fetched batches into a generated 200,000-message database of
// one account, bodies excluded (providers list headers; bodies come later).
//
//   BM_Translate/N      translation of an N-message batch: the per-batch
//                       reads, thread identity, tab choice and the
//                       sender-decision mark; nothing is written
//   BM_BulkWrite/N      the store's bulk write of N translated rows alone,
//                       the part of the chain that is the store's
//   BM_ArrivalChain/N   the whole arrival chain of an N-message batch:
//                       translation, the bulk write and every arrival step
//                       (hooks of other features left empty), thread
//                       completion against a provider that has nothing more
//
// Each batch mixes replies to stored conversations, replies to messages
// that are stored nowhere, reply subjects that match stored roots, fresh
// conversations, and senders that are allowed, trusted by domain, decided
// or new. The counter "reads" is the number of reading statements the
// connections ran per batch, counted by a statement trace on every
// connection; "writes" the others. Both should not grow with the batch.
//
// The database is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-ingest) and reused; rows a run adds are removed at
// the start of each benchmark.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string_view>

#include "bench/common/bench_util.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/open.h"
#include "core/db/senders/decisions.h"
#include "core/db/sqlite/database.h"
#include "core/db/tabs/tabs.h"
#include "core/mailprovider/unsupported_provider_test.h"
#include "core/services/ingest/batch/batch.h"

namespace kestiva::services::ingest {
namespace {

constexpr int kMessages = 200000;
constexpr int kPeople = 3000;
// UIDs of the generated mail stay below this; batches use the ones above.
constexpr int64_t kFirstBatchUID = 10000000;
const TimePoint kAnchor = TimePoint(std::chrono::seconds(1735689600));  // 2025-01-01

// ---- Counting statements.

std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_reads{0}, g_writes{0};

int OnTrace(unsigned kind, void*, void* stmt, void* text) {
  if (kind != SQLITE_TRACE_STMT || !g_counting.load(std::memory_order_relaxed)) return 0;
  // The text is the statement's, or a "-- TRIGGER" comment each time a
  // trigger runs, which belongs to the statement that fired it.
  const char* sql = static_cast<const char*>(text);
  if (sql == nullptr || sql[0] == '-') return 0;
  auto* s = static_cast<sqlite3_stmt*>(stmt);
  // Transaction control is neither.
  if (sqlite3_stmt_readonly(s)) {
    std::string_view head(sql, std::strlen(sql));
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front()))) head.remove_prefix(1);
    for (const char* word : {"BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE", "END"}) {
      if (head.rfind(word, 0) == 0) return 0;
    }
    ++g_reads;
  } else {
    ++g_writes;
  }
  return 0;
}

int InstallTrace(sqlite3* conn, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, &OnTrace, nullptr);
  return SQLITE_OK;
}

// ---- The database.

std::string Person(int i) { return "p" + std::to_string(i) + "@people.example"; }

void Generate(db::Database& d) {
  if (bench::Generated(d, kMessages)) return;
  auto run = [&](const std::string& sql, const db::Args& args = {}) { bench::Exec(d, sql, args); };
  run("INSERT OR IGNORE INTO account_groups (id, name) VALUES (1, 'Personal')");
  run("INSERT OR IGNORE INTO accounts (id, group_id, email, provider, imap_host, imap_port, setup_completed) VALUES "
      "(1, 1, 'me@example.com', 'imap', 'imap.example.com', 993, 1)");
  const char* types[] = {"inbox", "sent", "archive", "trash"};
  const char* names[] = {"INBOX", "Sent", "Archive", "Trash"};
  for (int f = 0; f < 4; ++f) {
    run("INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (?, 1, ?, ?)",
        {10 + f, std::string(names[f]), std::string(types[f])});
  }
  bench::AddCustomTabs(d, 1);
  // A user some months in: a few hundred decided senders.
  for (int i = 0; i < 600; ++i) {
    const char* decision = i % 10 == 0 ? "vip" : i % 4 == 0 ? "feed" : i % 7 == 0 ? "block" : "allow";
    bench::Check(db::UpsertSenderPreference(d, 1, Person(i * 5), decision, "user"));
  }
  std::mt19937 rng(7);
  int thread = 0, left = 0;
  std::string tid;
  for (int start = 0; start < kMessages; start += 5000) {
    bench::Check(d.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int i = start; i < start + 5000 && i < kMessages; ++i) {
        std::string mid = "m" + std::to_string(i) + "@bench";
        std::optional<std::string> irt;
        if (left == 0) {
          ++thread;
          left = 1 + static_cast<int>(rng() % 4);
          tid = mid;
        } else {
          irt = "m" + std::to_string(i - 1) + "@bench";
        }
        --left;
        std::string ts = FormatRFC3339(kAnchor - std::chrono::minutes(kMessages - i));
        std::string subject = std::string(irt ? "Re: " : "") + "Subject " + std::to_string(thread);
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, in_reply_to, sender_name, sender_email, "
            "subject, preview, timestamp, effective_ts, thread_id, split_inbox_id, folder_name, labels, is_read, "
            "is_deleted) VALUES (?, 1, 10, ?, ?, ?, 'Someone', ?, ?, 'preview text', ?, ?, ?, 'imbox', 'INBOX', "
            "'[\"INBOX\"]', 1, 0)",
            {"m" + std::to_string(i), i + 1, mid, irt, Person(static_cast<int>(rng() % kPeople)), subject, ts, ts,
             tid});
        if (!r) return r.error();
      }
      return Error();
    }));
  }
}

std::shared_ptr<db::Database> Open() {
  static std::shared_ptr<db::Database> d = [] {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&InstallTrace));
    return bench::OpenGenerated("ingest", Generate);
  }();
  return d;
}

void RemoveBatchRows(db::Database& d) {
  auto r = d.Exec("DELETE FROM emails WHERE account_id = 1 AND uid >= ?", {kFirstBatchUID});
  if (!r) bench::Check(r.error(), "clean up");
}

// ---- Batches.

int64_t g_next_uid = kFirstBatchUID;

Messages MakeBatch(int n, std::mt19937& rng) {
  Messages out;
  for (int i = 0; i < n; ++i) {
    mailprovider::ProviderMessage m;
    int64_t uid = g_next_uid++;
    m.MessageID = "7:" + std::to_string(uid);
    m.RFCMessageID = "new" + std::to_string(uid) + "@bench";
    m.ReceivedAt = FormatRFC3339(kAnchor + std::chrono::seconds(uid - kFirstBatchUID));
    m.Date = m.ReceivedAt;
    m.To = {"me@example.com"};
    m.Preview = "A few words of preview text";
    int stored = static_cast<int>(rng() % kMessages);
    switch (rng() % 6) {
      case 0:  // a reply to a stored conversation, with its chain
      case 1:
        m.InReplyTo = "m" + std::to_string(stored) + "@bench";
        m.References = {"m" + std::to_string(std::max(0, stored - 1)) + "@bench", m.InReplyTo};
        m.Subject = "Re: Subject " + std::to_string(stored);
        break;
      case 2:  // answering mail the store never saw
        m.InReplyTo = "elsewhere" + std::to_string(rng()) + "@other";
        m.References = {m.InReplyTo};
        m.Subject = "Re: Something else " + std::to_string(rng() % 1000);
        break;
      case 3:  // a reply found by its subject alone
        m.Subject = "RE: [list] Subject " + std::to_string(stored / 3);
        break;
      default:
        m.Subject = "Fresh topic " + std::to_string(uid);
        break;
    }
    switch (rng() % 4) {
      case 0:
        m.FromEmail = Person(static_cast<int>(rng() % 600) * 5);  // decided
        break;
      case 1:
        m.FromEmail = "editor" + std::to_string(rng() % 50) + "@news.example";
        m.ListUnsubscribe = "<mailto:leave@news.example>";
        break;
      default:
        m.FromEmail = Person(static_cast<int>(rng() % kPeople));
        break;
    }
    m.FromName = "Sender " + std::to_string(rng() % 100);
    out.push_back(std::move(m));
  }
  return out;
}

// Has nothing beyond what it already listed.
class QuietProvider : public mailprovider::testing::UnsupportedProvider {
 public:
  Result<std::vector<mailprovider::ProviderMessage>> CompleteThread(const Context&, const std::string&,
                                                                    const std::vector<std::string>&,
                                                                    const std::map<std::string, bool>*) override {
    return std::vector<mailprovider::ProviderMessage>{};
  }
};

db::Account AccountOf(db::Database& d) {
  auto a = db::GetAccount(d, 1);
  if (!a) bench::Check(a.error(), "account");
  return *a;
}
db::Folder InboxOf(db::Database& d) {
  auto f = db::GetFolderByID(d, 10);
  if (!f) bench::Check(f.error(), "folder");
  return *f;
}

// Runs `measured` once per iteration on a fresh batch made by `prepare`
// (outside the timing) and reports the statements per batch.
template <class Batch>
void RunBatches(benchmark::State& state, uint32_t seed, const std::function<Batch(Messages)>& prepare,
                const std::function<Error(Batch&)>& measured) {
  std::mt19937 rng(seed);
  int64_t reads = 0, writes = 0, batches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Batch batch = prepare(MakeBatch(static_cast<int>(state.range(0)), rng));
    g_reads = 0;
    g_writes = 0;
    g_counting = true;
    state.ResumeTiming();
    Error err = measured(batch);
    state.PauseTiming();
    g_counting = false;
    if (err) state.SkipWithError(err.Message().c_str());
    reads += g_reads;
    writes += g_writes;
    ++batches;
    state.ResumeTiming();
  }
  if (batches == 0) return;
  state.counters["reads"] = static_cast<double>(reads) / static_cast<double>(batches);
  state.counters["writes"] = static_cast<double>(writes) / static_cast<double>(batches);
}

Messages AsIs(Messages m) { return m; }

void BM_Translate(benchmark::State& state) {
  auto d = Open();
  RemoveBatchRows(*d);
  db::Account account = AccountOf(*d);
  db::Folder inbox = InboxOf(*d);
  RunBatches<Messages>(state, 42, AsIs, [&](Messages& batch) {
    Rows rows = translateAndCategorize(*d, account, batch, true, inbox, kAnchor);
    benchmark::DoNotOptimize(rows.data());
    return Error();
  });
}
BENCHMARK(BM_Translate)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->MinTime(3);

// The store's bulk write of translated rows alone: the part of the chain
// that is not ingest's own, so that the chain's figures can be read
// against it.
void BM_BulkWrite(benchmark::State& state) {
  auto d = Open();
  RemoveBatchRows(*d);
  db::Account account = AccountOf(*d);
  db::Folder inbox = InboxOf(*d);
  RunBatches<Rows>(
      state, 44, [&](Messages m) { return translateAndCategorize(*d, account, m, true, inbox, kAnchor); },
      [&](Rows& rows) { return db::BulkUpsertEmails(Context::Background(), *d, rows); });
  RemoveBatchRows(*d);
}
BENCHMARK(BM_BulkWrite)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ArrivalChain(benchmark::State& state) {
  auto d = Open();
  RemoveBatchRows(*d);
  Options o;
  o.db = d;
  auto svc = NewIngestService(std::move(o));
  auto provider = std::make_shared<QuietProvider>();
  db::Account account = AccountOf(*d);
  db::Folder inbox = InboxOf(*d);
  RunBatches<Messages>(state, 43, AsIs, [&](Messages& batch) {
    return svc
        ->IngestBatch(Context::Background(), provider, account, inbox, std::move(batch),
                      sync::folders::IngestKind::kArrival)
        .err;
  });
  RemoveBatchRows(*d);
}
BENCHMARK(BM_ArrivalChain)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace kestiva::services::ingest

BENCHMARK_MAIN();
