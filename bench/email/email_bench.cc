// The mail service's read side on a generated 200,000-message database (one
// group, two accounts; 60,000 messages in "imbox", bundle rules, snoozes,
// done marks, calendar mail, drafts, clips and recipient lists): the first
// page of 200 thread heads of a tab through GetEmails, each call its own
// query (cold) and with identical calls arriving together (the single-flight
// cache hot: the callers share one query); the drawer counts, the tab
// statistics and the unread counts; one autocomplete keystroke on a built
// contact index; and what the single-flight front itself costs a call.
//
// The database is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-email) and reused by later runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <random>

#include "bench/common/bench_util.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/services/email/email_service.h"

namespace kestiva::services::email {
namespace {

constexpr int kMessages = 200000;
constexpr int kTabMessages = 60000;
constexpr int64_t kGroup = 1;

void Generate(db::Database& db) {
  if (bench::Generated(db, kMessages)) return;
  auto run = [&](const std::string& sql, const db::Args& args = {}) { bench::Exec(db, sql, args); };
  run("INSERT OR IGNORE INTO account_groups (id, name) VALUES (1, 'Personal')");
  for (int a : {1, 2}) {
    run("INSERT OR IGNORE INTO accounts (id, group_id, email, provider, imap_host, imap_port) VALUES (?, 1, ?, "
        "'imap', 'imap.example.com', 993)",
        {a, "me" + std::to_string(a) + "@example.com"});
    const char* types[] = {"inbox", "sent", "archive", "trash", "blocked"};
    for (int f = 0; f < 5; ++f) {
      run("INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (?, ?, ?, ?)",
          {a * 10 + f, a, std::string(types[f]), std::string(types[f])});
    }
  }
  for (int s = 0; s < 20; ++s) {
    run("INSERT OR IGNORE INTO bundle_rules (account_id, sender_email, mode) VALUES (?, ?, 'sender')",
        {1 + s % 2, "s" + std::to_string(s) + "@shop.example"});
  }
  for (int d = 0; d < 40; ++d) {
    run("INSERT OR IGNORE INTO drafts (id, account_id, group_id) VALUES (?, 1, 1)", {"d" + std::to_string(d)});
    run("INSERT OR IGNORE INTO clips (id, group_id, account_id, source_email_id, source_subject, source_sender, "
        "text) VALUES (?, 1, 1, '', '', '', 'clip')",
        {"c" + std::to_string(d)});
  }
  std::mt19937 rng(11);
  std::vector<int> in_tab(kMessages, 0);
  for (int i = 0; i < kTabMessages; ++i) in_tab[i] = 1;
  std::shuffle(in_tab.begin(), in_tab.end(), rng);
  int thread = 0, left = 0, account = 1;
  int64_t when = 0;
  std::string tid;
  for (int start = 0; start < kMessages; start += 5000) {
    bench::Check(db.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int i = start; i < start + 5000 && i < kMessages; ++i) {
        if (left == 0) {
          ++thread;
          left = 1 + static_cast<int>(rng() % 4);
          tid = "<t" + std::to_string(thread) + "@bench>";
          account = 1 + static_cast<int>(rng() % 2);
        }
        --left;
        when += static_cast<int64_t>(rng() % 8);
        int64_t folder = account * 10;
        std::string tab = "imbox";
        if (!in_tab[i]) {
          int r = static_cast<int>(rng() % 20);
          folder = r < 2 ? folder + 1 : r < 4 ? folder + 2 : r < 5 ? folder + 3 : r < 6 ? folder + 4 : folder;
          tab = r < 12 ? "feed" : r < 14 ? "calendar" : "other";
        }
        bool from_me = folder % 10 == 1;
        std::string sender = from_me          ? "me" + std::to_string(account) + "@example.com"
                             : rng() % 5 == 0 ? "s" + std::to_string(rng() % 40) + "@shop.example"
                                              : "p" + std::to_string(rng() % 3000) + "@example.com";
        std::string to =
            "[\"Person " + std::to_string(rng() % 3000) + " <p" + std::to_string(rng() % 3000) + "@example.com>\"]";
        std::string ts = bench::StampMinutes(when);
        std::string id = "m" + std::to_string(i);
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, effective_ts, thread_id, split_inbox_id, is_read, has_attachment, is_deleted, "
            "to_addrs) VALUES (?, ?, ?, ?, ?, 'Someone', ?, ?, 'preview text', ?, ?, ?, ?, ?, ?, 0, ?)",
            {id, account, folder, i + 1, "<m" + std::to_string(i) + "@bench>", sender,
             "Subject " + std::to_string(thread % 500), ts, ts, tid, tab, rng() % 3 != 0, rng() % 10 == 0, to});
        if (!r) return r.error();
        if (rng() % 200 == 0) {
          auto d = tx.Exec("INSERT INTO email_marks_done (email_id, done_at) VALUES (?, ?)", {id, ts});
          if (!d) return d.error();
        }
        if (rng() % 400 == 0) {
          auto s = tx.Exec(
              "INSERT INTO email_snooze (email_id, snooze_until, created_at, kind) VALUES (?, '2030-01-01', ?, "
              "'snooze')",
              {id, ts});
          if (!s) return s.error();
        }
      }
      return Error();
    }));
  }
}

EmailService& Service() {
  static EmailService* svc = [] {
    auto* s = new EmailService();
    s->DB = bench::OpenGenerated("email", Generate);
    return s;
  }();
  return *svc;
}

db::EmailFilter TabPage() {
  db::EmailFilter f;
  f.GroupID = kGroup;
  f.SplitInboxID = "imbox";
  f.Threaded = true;
  f.LazyBundleTotals = true;
  f.Limit = 200;
  return f;
}

// Every call starts its own query: nothing outlives a flight.
void BM_GetEmailsCold(benchmark::State& state) {
  EmailService& svc = Service();
  db::EmailFilter f = TabPage();
  for (auto _ : state) {
    auto r = svc.GetEmails(Context::Background(), &f);
    if (!r || r->size() != 200) state.SkipWithError("GetEmails failed");
  }
}
BENCHMARK(BM_GetEmailsCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// The page's burst: identical requests from several workers at once share
// one query. "queries/call" shows how many calls one query served.
void BM_GetEmailsBurst(benchmark::State& state) {
  EmailService& svc = Service();
  db::EmailFilter f = TabPage();
  static std::atomic<int64_t> calls{0};
  int64_t started_before = svc.listFlights().Started();
  for (auto _ : state) {
    auto r = svc.GetEmails(Context::Background(), &f);
    if (!r || r->size() != 200) state.SkipWithError("GetEmails failed");
    calls.fetch_add(1);
  }
  if (state.thread_index() == 0) {
    state.counters["queries/call"] = benchmark::Counter(
        static_cast<double>(svc.listFlights().Started() - started_before) / std::max<int64_t>(1, calls.load()));
    calls = 0;
  }
}
BENCHMARK(BM_GetEmailsBurst)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(4);

// What the single-flight front adds to a call: the flight's own task and the
// wait, with an empty result and with a 200-row page (whose copy in the work
// stands for the rows a query makes).
void BM_FlightFrontOverhead(benchmark::State& state) {
  EmailService& svc = Service();
  db::EmailFilter f = TabPage();
  auto page = svc.getEmails(Context::Background(), &f);
  if (!page) {
    state.SkipWithError("page failed");
    return;
  }
  flightGroup<std::vector<db::Email>> flights;
  std::vector<db::Email> rows = *page;
  rows.resize(state.range(0));  // 0: the front alone; 200: with the page's copies
  for (auto _ : state) {
    auto r = flights.Do(Context::Background(), "k", std::chrono::seconds(15),
                        [&rows](const Context&) -> Result<std::vector<db::Email>> { return rows; });
    if (!r || r->size() != rows.size()) state.SkipWithError("flight failed");
  }
}
BENCHMARK(BM_FlightFrontOverhead)->Unit(benchmark::kMicrosecond)->UseRealTime()->Arg(0)->Arg(200);

void BM_SideDrawerCounts(benchmark::State& state) {
  EmailService& svc = Service();
  for (auto _ : state) benchmark::DoNotOptimize(svc.SideDrawerCounts(kGroup));
}
BENCHMARK(BM_SideDrawerCounts)->Unit(benchmark::kMillisecond);

void BM_TabStats(benchmark::State& state) {
  EmailService& svc = Service();
  for (auto _ : state) {
    auto r = svc.TabStats(kGroup, std::nullopt, {});
    if (!r || r->empty()) state.SkipWithError("TabStats failed");
  }
}
BENCHMARK(BM_TabStats)->Unit(benchmark::kMillisecond);

void BM_UnreadCountsByAccount(benchmark::State& state) {
  EmailService& svc = Service();
  for (auto _ : state) {
    auto r = svc.UnreadCountsByAccount();
    if (!r) state.SkipWithError("UnreadCountsByAccount failed");
  }
}
BENCHMARK(BM_UnreadCountsByAccount)->Unit(benchmark::kMillisecond);

// One keystroke once the group's index is built (the first call builds it).
void BM_SearchContactsKeystroke(benchmark::State& state) {
  EmailService& svc = Service();
  if (!svc.SearchContacts(kGroup, "p1")) state.SkipWithError("first build failed");
  const char* typed[] = {"p", "p1", "p12", "person 4", "someone", "zz"};
  size_t i = 0;
  for (auto _ : state) {
    auto r = svc.SearchContacts(kGroup, typed[i++ % 6]);
    if (!r) state.SkipWithError("SearchContacts failed");
  }
}
BENCHMARK(BM_SearchContactsKeystroke)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestiva::services::email

BENCHMARK_MAIN();
