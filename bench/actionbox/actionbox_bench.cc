// The action box on the generated 200,000-message database of the sender
// benchmarks (bench/senders/corpus.h), with a third account and the newest
// 6,000 messages moved into the listing's 30 days: some ask questions,
// carry bills, bookings and offers about to run out (so the date scans run
// to their limit), the user's own mail waits for answers, and 20 calendar
// rows of VIP organisers sit in the next days. Each call is timed one by
// one for its median and 95th percentile: the listing, the ask tags of its
// asks, and the suggestion for one message without a model, cold (the
// sender's features stale).
//
// The database is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-actionbox) and reused by later runs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "bench/common/bench_util.h"
#include "bench/senders/corpus.h"
#include "core/base/text.h"
#include "core/db/calendar/calendar.h"
#include "core/db/open.h"
#include "core/db/schema/schema.h"
#include "core/services/actionbox/service.h"
#include "core/services/actionbox/suggestions.h"
#include "core/services/senders/profile.h"

// The C++ heap in use and its peak since the last reset (SQLite's own
// allocations, its page cache among them, are not counted).
namespace {
std::atomic<size_t> g_heap{0};
std::atomic<size_t> g_peak{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  size_t now = g_heap.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_heap.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace kestiva::services::actionbox {
namespace {

const TimePoint kNow = *ParseRFC3339("2024-07-01T12:00:00Z");
constexpr int kRecent = 6000;

void Generate(db::Database& d) {
  db::senderbench::Generate(d);
  db::Row have = d.QueryRow("SELECT count(*) FROM calendar_events WHERE ical_uid = 'bench-0'");
  if (have.ok() && have.Int64(0) > 0) return;
  bench::Exec(d, "INSERT OR IGNORE INTO accounts (id, group_id, email, provider, imap_host, imap_port) VALUES "
                 "(3, 1, 'me3@example.com', 'imap', 'imap.example.com', 993)");
  bench::Exec(d, "INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (30, 3, 'INBOX', 'inbox')");
  bench::Exec(d, "INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (31, 3, 'Sent', 'sent')");
  bench::Check(d.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
    for (int k = 0; k < kRecent; ++k) {
      const int i = db::senderbench::kMessages - kRecent + k;
      const bool mine = k % 40 == 7;
      std::string preview = "preview text";
      if (k % 10 == 0) preview = "Could you send me the figures for the review before Friday?";
      if (k % 97 == 0) preview = "Your invoice. Amount due: $84.20. Payment due by July 20.";
      if (k % 131 == 0) preview = "Your flight. Booking reference: XK42PQ. Departure July 12 at 09:10.";
      if (k % 151 == 0) preview = "Your trial ends soon. Cancel before July 9 to avoid charges.";
      if (mine) preview = "Here are the slides. I'll send the rest by July 8.";
      const std::string at = FormatRFC3339(kNow - std::chrono::hours(24 * 30) + std::chrono::seconds(k * 430));
      // Whole conversations move to the third account (every third thread),
      // so a conversation stays within one account.
      static const std::string kAccount =
          "(CASE WHEN CAST(substr(thread_id, 3) AS INTEGER) % 3 = 0 THEN 3 ELSE account_id END)";
      auto r = tx.Exec("UPDATE emails SET timestamp = ?, effective_ts = ?, preview = ?, "
                       "to_addrs = CASE WHEN ? THEN '[\"p' || (? % 3000) || '@example.com\"]' ELSE "
                       "'[\"me' || " + kAccount + " || '@example.com\"]' END, "
                       "sender_email = CASE WHEN ? THEN 'me' || " + kAccount + " || '@example.com' ELSE sender_email END, "
                       "folder_id = " + kAccount + " * 10 + ?, account_id = " + kAccount + " WHERE id = ?",
                       {at, at, preview, mine, k, mine, mine ? 1 : 0, "m" + std::to_string(i)});
      if (!r) return r.error();
    }
    return Error();
  }));
  bench::Check(db::UpsertSenderPreference(d, 1, "vip@partner.example", "vip", "user"));
  std::vector<db::CalendarEvent> events;
  for (int e = 0; e < 20; ++e) {
    db::CalendarEvent ev;
    ev.AccountID = 1 + e % 3;
    ev.ICalUID = "bench-" + std::to_string(e);
    ev.Summary = "Meeting " + std::to_string(e);
    ev.OrganizerEmail = "mailto:vip@partner.example";
    const TimePoint start = kNow + std::chrono::minutes(40 + e * 300);
    ev.StartKind = "utc";
    ev.StartUTC = FormatRFC3339(start);
    ev.EndUTC = FormatRFC3339(start + std::chrono::minutes(e % 4 == 0 ? 400 : 45));
    ev.StartLocal = ev.StartUTC->substr(0, 19);
    ev.MyPartStat = e % 5 == 0 ? "NEEDS-ACTION" : "ACCEPTED";
    ev.SourceEmailID = "m" + std::to_string(db::senderbench::kMessages - 1 - e);
    events.push_back(ev);
  }
  auto n = db::UpsertCalendarEvents(d, events);
  if (!n) bench::Check(n.error());
}

std::shared_ptr<db::Database> Open() {
  static std::shared_ptr<db::Database> d = [] {
    db::OpenOptions opts;
    if (std::filesystem::exists(bench::BenchDir("actionbox") + "/kestiva.db")) opts.migrations = &db::Migrations();
    return bench::OpenGenerated("actionbox", Generate, opts);
  }();
  return d;
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(benchmark::State& state, const std::vector<double>& ms) {
  bench::Spread s = bench::SpreadOf(ms);
  state.counters["p50_ms"] = s.median;
  state.counters["p95_ms"] = s.p95;
  state.counters["max_ms"] = s.max;
}

FakeClock g_clock(kNow);

ActionBoxService Box() {
  ActionBoxService box;
  box.DB = Open();
  box.clock = &g_clock;
  return box;
}

void BM_ListActionBox(benchmark::State& state) {
  ActionBoxService box = Box();
  std::vector<double> ms;
  size_t asks = 0, candidates = 0;
  double transient_mb = 0;
  for (auto _ : state) {
    const size_t before = g_heap.load();
    g_peak.store(before);
    auto t0 = std::chrono::steady_clock::now();
    auto got = box.ListActionBox(1, 0, {});
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
    transient_mb = std::max(transient_mb, static_cast<double>(g_peak.load() - before) / (1 << 20));
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    asks = got->size();
  }
  db::Row c = box.DB->QueryRow("SELECT count(*) FROM emails WHERE timestamp >= ?",
                               {FormatRFC3339(kNow - std::chrono::hours(24 * 30))});
  if (c.ok()) candidates = static_cast<size_t>(c.Int64(0));
  Report(state, ms);
  state.counters["asks"] = static_cast<double>(asks);
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["transient_heap_mb"] = transient_mb;
}
BENCHMARK(BM_ListActionBox)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();

void BM_StoreAskClassifications(benchmark::State& state) {
  ActionBoxService box = Box();
  auto asks = box.ListActionBox(1, 0, {});
  if (!asks) {
    state.SkipWithError(asks.error().Message().c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    // Every other run drops half the asks, so each run rewrites tags.
    std::vector<ActionAsk> list = *asks;
    if (ms.size() % 2) list.resize(list.size() / 2);
    auto t0 = std::chrono::steady_clock::now();
    auto n = box.StoreAskClassifications(1, list);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
    if (!n) state.SkipWithError(n.error().Message().c_str());
  }
  Report(state, ms);
  state.counters["asks"] = static_cast<double>(asks->size());
}
BENCHMARK(BM_StoreAskClassifications)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_GetEmailSuggestionCold(benchmark::State& state) {
  senders::SenderProfileService profiles;
  profiles.DB = Open();
  profiles.clock = &g_clock;
  profiles.RunDetached = [](const std::string&, const std::string&, std::function<void(const Context&)> fn) {
    fn(Context::Background());
  };
  InboxSuggestions sug;
  sug.DB = profiles.DB;
  sug.Profiles = &profiles;
  sug.clock = &g_clock;
  const std::string id = "m" + std::to_string(db::senderbench::kMessages - 3);
  std::vector<double> ms;
  for (auto _ : state) {
    bench::Exec(*profiles.DB, "UPDATE sender_features SET computed_at = '' WHERE group_id = 1");
    auto t0 = std::chrono::steady_clock::now();
    auto got = sug.GetEmailSuggestion(1, id);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
    if (!got) state.SkipWithError(got.error().Message().c_str());
  }
  Report(state, ms);
}
BENCHMARK(BM_GetEmailSuggestionCold)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace
}  // namespace kestiva::services::actionbox

BENCHMARK_MAIN();
