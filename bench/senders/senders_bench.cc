// The sender store on a generated 200,000-message database: the reads of
// one sender panel (statistics with reply latency, recent conversations,
// subjects, decision, mute, VIP, profile and features of a sender with
// 2,000 messages), a tag pass (candidate page, tags and scan marks) with a
// foreground writer measuring how long its writes wait, and one page of
// 1,000 entries of the tag feed; the reads of an enrichment pass (all
// aggregates of the group, the aggregates of one feed page's senders, the
// recent messages of 200 senders) and the inbox-suggestion queries over a
// 30-day window.
//
// The database is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-senders) and reused by later runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "bench/common/bench_util.h"
#include "bench/senders/corpus.h"
#include "core/base/text.h"
#include "core/db/open.h"
#include "core/db/schema/schema.h"
#include "core/db/senders/classifications.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/enrichment.h"
#include "core/db/senders/features.h"
#include "core/db/senders/inbox_suggestions.h"
#include "core/db/senders/profiles.h"
#include "core/db/senders/sender_rules.h"
#include "core/db/senders/sender_stats.h"
#include "core/db/senders/tag_feed.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {
namespace {

using senderbench::Generate;
using senderbench::kHeavy;
using senderbench::kHeavyEvery;
using senderbench::kMessages;

std::shared_ptr<Database> Open() {
  static std::shared_ptr<Database> db = [] {
    // The start-up repairs are the message store's and not measured here:
    // once the file exists, passing the migration list explicitly skips them.
    OpenOptions opts;
    if (std::filesystem::exists(bench::BenchDir("senders") + "/kestiva.db")) opts.migrations = &Migrations();
    return bench::OpenGenerated("senders", Generate, opts);
  }();
  return db;
}

// Everything the sender panel reads when it opens, in order.
void BM_SenderPanel(benchmark::State& state) {
  auto db = Open();
  for (auto _ : state) {
    auto stats = GetSenderStats(*db, 1, kHeavy);
    auto convs = GetRecentConversations(*db, 1, kHeavy, 5);
    auto subjects = RecentSubjectsFromSender(*db, 1, kHeavy, 12);
    auto pref = GetSenderPreference(*db, 1, kHeavy);
    auto muted = IsSenderMuted(*db, 1, kHeavy);
    auto vip = IsSenderVIPInGroup(*db, 1, kHeavy);
    auto profile = GetSenderProfileRow(*db, 1, kHeavy);
    SenderFeaturesList features = SenderFeaturesForSuggestion(*db, 1, kHeavy, "corp.example");
    if (!stats || !stats->HasReplyLatency || !convs || convs->size() != 5 || !subjects || !pref || !muted || !vip ||
        !*vip || !profile || features.err) {
      state.SkipWithError("sender panel read failed");
    }
  }
}
BENCHMARK(BM_SenderPanel)->Unit(benchmark::kMillisecond);

void BM_SenderStats(benchmark::State& state) {
  auto db = Open();
  for (auto _ : state) {
    auto stats = GetSenderStats(*db, 1, kHeavy);
    if (!stats || stats->EmailCount == 0) state.SkipWithError("stats failed");
  }
}
BENCHMARK(BM_SenderStats)->Unit(benchmark::kMillisecond);

// One pass step: a page of 500 candidates, new "tab" and "rule" sets and a
// mark for each. With an argument, a foreground writer (a user's clicks)
// commits a small write that often (ms) meanwhile; its longest and mean
// wait are reported. Throughput is per wall-clock second.
void BM_TagPass(benchmark::State& state) {
  auto db = Open();
  const int64_t fg_every_ms = state.range(0);
  std::atomic<bool> stop{fg_every_ms == 0};
  std::atomic<int64_t> fg_max_us{0}, fg_total_us{0}, fg_count{0};
  std::thread fg([&] {
    int flip = 0;
    while (!stop.load()) {
      auto t0 = std::chrono::steady_clock::now();
      Error err = db->WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
        auto r = tx.Exec("UPDATE emails SET is_read = ? WHERE id = 'm1'", {flip++ % 2});
        return r ? Error() : r.error();
      });
      int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      if (!err) {
        fg_total_us += us;
        ++fg_count;
        int64_t m = fg_max_us.load();
        while (us > m && !fg_max_us.compare_exchange_weak(m, us)) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(fg_every_ms));
    }
  });
  int64_t version = 1000 + std::time(nullptr) % 100000;  // a fresh pass version: every message is a candidate
  std::string cursor_ts;
  int64_t cursor_row = 0;
  int64_t messages = 0;
  int iter = 0;
  for (auto _ : state) {
    auto page = TagScanCandidates(*db, std::nullopt, "bench", version, cursor_ts, cursor_row, 500);
    if (!page || page->empty()) {
      state.SkipWithError("no candidates");
      break;
    }
    std::vector<FamilyWrite> writes;
    std::vector<TagScanMark> marks;
    for (const TagScanCandidate& c : *page) {
      Classification tab, rule;
      tab.Tag = "tab:imbox";
      rule.Tag = iter % 2 ? "rule:feed" : "rule:feed_bulk";
      writes.push_back({c.ID, "tab", 2, {tab}});
      writes.push_back({c.ID, "rule", 2, {rule}});
      marks.push_back({c.ID, false});
    }
    CountResult put = PutTagsAndScans(*db, writes, "bench", version, marks);
    if (put.err) state.SkipWithError(put.err.Message().c_str());
    cursor_ts = page->back().Timestamp;
    cursor_row = page->back().Row;
    messages += static_cast<int64_t>(page->size());
    ++iter;
  }
  stop = true;
  fg.join();
  state.SetItemsProcessed(messages);
  state.counters["fg_wait_max_ms"] = fg_max_us.load() / 1000.0;
  state.counters["fg_wait_mean_ms"] = fg_count ? fg_total_us.load() / 1000.0 / fg_count.load() : 0;
  state.counters["fg_writes"] = static_cast<double>(fg_count.load());
}
BENCHMARK(BM_TagPass)->Arg(0)->Arg(250)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

void BM_FeedPage1000(benchmark::State& state) {
  auto db = Open();
  int64_t cursor = 0;
  for (auto _ : state) {
    auto page = ClassificationFeedAfter(*db, 1, cursor, 1000);
    if (!page || page->size() != 1000) {
      state.SkipWithError("feed page failed");
      break;
    }
    cursor = page->back().Seq;
    if (cursor > 150000) cursor = 0;
  }
}
BENCHMARK(BM_FeedPage1000)->Unit(benchmark::kMillisecond);

// The generated mail ends about 1.5 years after its start; "now" sits just
// after the last message.
TimePoint BenchNow(Database& db) {
  Row r = db.QueryRow("SELECT MAX(timestamp) FROM emails");
  auto t = r.ok() ? ParseEmailTime(r.Text(0)) : std::nullopt;
  return t.value_or(TimePoint{}) + std::chrono::hours(1);
}

const std::vector<std::string> kOwn = {"me1@example.com", "me2@example.com"};

// A full pass's first read: every sender of the group, ranked.
void BM_SenderAggregatesAll(benchmark::State& state) {
  auto db = Open();
  TimePoint now = BenchNow(*db);
  for (auto _ : state) {
    auto list = ListSenderAggregates(*db, 1, kOwn, now, 0);
    if (!list || list->size() < 3000) state.SkipWithError("aggregates failed");
  }
}
BENCHMARK(BM_SenderAggregatesAll)->Unit(benchmark::kMillisecond);

// An incremental pass: the senders of the last 5,000 feed changes, then
// their aggregates.
void BM_SenderAggregatesForFeedPage(benchmark::State& state) {
  auto db = Open();
  TimePoint now = BenchNow(*db);
  auto max = MaxFeedSeq(*db);
  if (!max) return state.SkipWithError("feed failed");
  for (auto _ : state) {
    auto changes = FeedChangesSince(*db, 1, *max - 5000, 0);
    if (!changes || changes->empty()) {
      state.SkipWithError("feed failed");
      break;
    }
    std::vector<std::string> senders;
    for (const FeedChange& c : *changes) senders.push_back(c.Sender);
    auto list = SenderAggregatesFor(*db, 1, kOwn, senders, now);
    if (!list || list->empty()) state.SkipWithError("aggregates failed");
    state.counters["senders"] = list ? static_cast<double>(list->size()) : 0;
  }
}
BENCHMARK(BM_SenderAggregatesForFeedPage)->Unit(benchmark::kMillisecond);

// The inputs of one enrichment batch: 200 senders' 8 newest messages.
void BM_SenderRecentMessages200(benchmark::State& state) {
  auto db = Open();
  std::vector<std::string> senders;
  for (int i = 0; i < 200; ++i) senders.push_back("p" + std::to_string(i) + "@example.com");
  for (auto _ : state) {
    auto m = SenderRecentMessages(*db, 1, senders, 8);
    if (!m || m->size() < 150) state.SkipWithError("recent messages failed");
  }
}
BENCHMARK(BM_SenderRecentMessages200)->Unit(benchmark::kMillisecond);

// The store queries behind one computation of the inbox suggestions, one
// benchmark each (the argument picks the query).
void BM_InboxSuggestionQuery(benchmark::State& state) {
  auto db = Open();
  TimePoint now = BenchNow(*db);
  auto text = [](TimePoint t) { return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t)); };
  std::string since = text(now - std::chrono::hours(24 * 30)), until = text(now);
  static const char* kNames[] = {"busy_threads",   "list_addresses", "unanswered_sent",
                                 "tab_read_stats", "vips",           "sender_evidence"};
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    bool ok = true;
    switch (state.range(0)) {
      case 0:
        ok = BusyInboxThreads(*db, 1, since, 3, 20).has_value();
        break;
      case 1:
        ok = ListAddressCandidates(*db, 1, since, 5, 3, 10).has_value();
        break;
      case 2:
        ok = UnansweredSentMail(*db, 1, since, until, 60).has_value();
        break;
      case 3: {
        auto tabs = TabReadStats(*db, 1, since, until);
        ok = tabs && !tabs->empty();
        break;
      }
      case 4:
        ok = VIPsInGroup(*db, 1).has_value();
        break;
      case 5:
        ok = SenderMailEvidenceFor(*db, 1, kHeavy, 30).has_value();
        break;
    }
    if (!ok) state.SkipWithError("suggestion query failed");
  }
}
BENCHMARK(BM_InboxSuggestionQuery)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::db

BENCHMARK_MAIN();
