// The feed edition on a generated 200,000-message database whose feed tab
// holds 50,000 messages, 200 a day for 250 days, of one account; a second
// account of the group has feed mail only in the first days, so its
// earlier neighbour lies behind every row of the first (the worst case:
// both short passes fail and the per-account query decides). Also the
// lead body of a 300 KB newsletter, a hit of the lead cache, and what 64
// cached leads of that newsletter hold.
//
// The database is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-edition) and reused by later runs.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/common/bench_util.h"
#include "core/base/text.h"
#include "core/db/views/edition/edition.h"
#include "core/mailtext/markdown.h"
#include "core/services/edition/lead.h"
#include "core/services/edition/service.h"

namespace kestiva::services::edition {
namespace {

constexpr int kMessages = 200000;
constexpr int kFeedDays = 250;
constexpr int kFeedPerDay = 200;
constexpr int kDays = 400;
const TimePoint kDay0 = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);

std::string DayStamp(int day, int minute) {
  return FormatRFC3339(kDay0 + std::chrono::days(day) + std::chrono::minutes(minute));
}

void Generate(db::Database& d) {
  if (bench::Generated(d, kMessages)) return;
  bench::Exec(d, "INSERT OR IGNORE INTO account_groups (id, name) VALUES (1, 'Personal')");
  for (int a : {1, 2}) {
    bench::Exec(d,
                "INSERT OR IGNORE INTO accounts (id, group_id, email, provider, imap_host, imap_port) VALUES (?, 1, "
                "?, 'imap', 'imap.example.com', 993)",
                {a, "me" + std::to_string(a) + "@example.com"});
    bench::Exec(d, "INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (?, ?, 'INBOX', 'inbox')",
                {a, a});
  }
  std::mt19937 rng(11);
  const int feed = kFeedDays * kFeedPerDay;
  for (int start = 0; start < kMessages; start += 5000) {
    bench::Check(d.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int i = start; i < start + 5000 && i < kMessages; ++i) {
        int account = 1, day = 0, minute = 0;
        std::string tab = "imbox", sender;
        if (i < feed) {
          day = kDays - kFeedDays + i / kFeedPerDay;
          minute = (i % kFeedPerDay) * 7;
          tab = "feed";
          sender = "news" + std::to_string(rng() % 40) + "@letters.example";
        } else if (i < feed + 50) {
          account = 2;
          day = (i - feed) / 5;
          tab = "feed";
          sender = "old@letters.example";
        } else {
          account = 1 + static_cast<int>(rng() % 2);
          day = static_cast<int>(rng() % kDays);
          minute = static_cast<int>(rng() % 1440);
          sender = "p" + std::to_string(rng() % 3000) + "@example.com";
        }
        std::string ts = DayStamp(day, minute);
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, effective_ts, thread_id, split_inbox_id, is_read, list_unsubscribe, is_deleted) "
            "VALUES (?, ?, ?, ?, ?, 'Letters', ?, ?, 'the preview of this issue', ?, ?, ?, ?, ?, '<mailto:u@x>', 0)",
            {"m" + std::to_string(i), account, account, i + 1, "<m" + std::to_string(i) + "@bench>", sender,
             "Issue " + std::to_string(i % 900), ts, ts, "<t" + std::to_string(i / 3) + "@bench>", tab, rng() % 3 == 0});
        if (!r) return r.error();
      }
      return Error();
    }));
  }
}

std::shared_ptr<db::Database> DB() {
  static std::shared_ptr<db::Database> d = bench::OpenGenerated("edition", Generate);
  return d;
}

void BM_GetFeedEdition(benchmark::State& state) {
  static FakeClock clock(kDay0 + std::chrono::days(kDays));
  EditionService svc;
  svc.DB = DB();
  svc.clock = &clock;
  const std::string day = FormatRFC3339(kDay0 + std::chrono::days(kDays - 100)).substr(0, 10);
  for (auto _ : state) {
    auto e = svc.GetFeedEdition(Context(), 1, 0, {}, day, "UTC");
    if (!e || e->Messages != kFeedPerDay) state.SkipWithError("the edition did not build");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_GetFeedEdition)->Unit(benchmark::kMillisecond);

void BM_EditionNeighborWorstCase(benchmark::State& state) {
  auto d = DB();
  const std::string anchor = DayStamp(kDays, 0);
  for (auto _ : state) {
    auto n = db::EditionNeighbor(Context(), *d, "feed", {2}, true, anchor, "");
    if (!n || n->empty()) state.SkipWithError("no neighbour");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_EditionNeighborWorstCase)->Unit(benchmark::kMillisecond);

// About 300 KB: navigation, a logo, pictures, many story paragraphs and a
// footer, as a long newsletter has them.
const std::string& Newsletter() {
  static const std::string html = [] {
    std::string h = "<html><body><table><tr><td><a href='/'>Home</a> | <a href='/w'>World</a> | <a "
                    "href='/b'>Business</a></td></tr></table><img src='https://n.example/logo.png' class='logo'>";
    for (int i = 0; h.size() < 300 * 1024; ++i) {
      h += "<h2>Story " + std::to_string(i) + "</h2><p>The council met on " + std::to_string(i % 28 + 1) +
           " March and approved a plan for the new bridge, the ferry and the roads on both banks of the river, "
           "after a long debate in which every speaker had a say.</p>";
      if (i % 25 == 0) h += "<img src='https://n.example/p" + std::to_string(i) + ".jpg' width='600'>";
    }
    h += "<p>You are receiving this because you subscribed. Unsubscribe here.</p></body></html>";
    return h;
  }();
  return html;
}

void BM_BuildEditionLead(benchmark::State& state) {
  const std::string& html = Newsletter();
  for (auto _ : state) {
    EditionLeadBody b = BuildEditionLead("m1", html, "", 900, true);
    if (b.Status != "ok") state.SkipWithError("no lead");
    benchmark::DoNotOptimize(b);
  }
  state.counters["html_kb"] = static_cast<double>(html.size()) / 1024;
}
BENCHMARK(BM_BuildEditionLead)->Unit(benchmark::kMillisecond);

// The body store's rendering of the same HTML, which the lead starts from.
void BM_LeadCanonicalText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mailtext::Canonical("", Newsletter()));
}
BENCHMARK(BM_LeadCanonicalText)->Unit(benchmark::kMillisecond);

void BM_LeadCacheHit(benchmark::State& state) {
  leadCacheClear();
  EditionLeadBody b = BuildEditionLead("m1", Newsletter(), "", 1400, true);
  for (int i = 0; i < 64; ++i) {
    leadCachePut(LeadCacheKey{nullptr, "m" + std::to_string(i), 1, Newsletter().size(), 1400, true, false}, b);
  }
  const LeadCacheKey last{nullptr, "m0", 1, Newsletter().size(), 1400, true, false};
  for (auto _ : state) {
    auto hit = leadCacheGet(last);
    if (!hit) state.SkipWithError("miss");
    benchmark::DoNotOptimize(hit);
  }
  state.counters["cache_kb_64_leads"] = static_cast<double>(leadCacheBytes()) / 1024;
}
BENCHMARK(BM_LeadCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestiva::services::edition

BENCHMARK_MAIN();
