// The phone glance on the generated 200,000-message database of the sender
// benchmarks, with eight custom tabs holding most of the mail: one
// snapshot build of the group, the recent unread list and the unread count,
// and the size of the JSON of three groups with their tab pages plus 300
// events (printed as the "json_bytes" counter).
//
// The database is generated into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-lumbet) and removed when the run ends.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/common/bench_util.h"
#include "bench/senders/corpus.h"
#include "core/base/text.h"
#include "core/db/lumbet/lumbet.h"
#include "core/db/tabs/tabs.h"
#include "core/services/lumbet/builder.h"

namespace kestiva {
namespace {

constexpr int kCustomTabs = 8;

void Generate(db::Database& d) {
  db::senderbench::Generate(d);
  for (int t = 0; t < kCustomTabs; ++t) {
    db::SplitInbox s;
    s.ID = "custom.00000000000000" + std::to_string(10 + t);
    s.Name = "Tab " + std::to_string(t);
    s.Query = "subject:tab" + std::to_string(t);
    bench::Check(db::UpsertSplitInbox(d, s));
    bench::Check(db::UpsertAccountGroupSplitInbox(d, 1, s.ID, true, std::nullopt, t));
    bench::Exec(d, "UPDATE emails SET split_inbox_id = ? WHERE uid % 10 = ?", {s.ID, t});
  }
}

std::shared_ptr<db::Database> Open() {
  static std::shared_ptr<db::Database> d = bench::OpenGenerated("lumbet", Generate);
  return d;
}

// The newest message of the corpus: the benchmarks' "now".
TimePoint Now() {
  static TimePoint now = [] {
    db::Row r = Open()->QueryRow("SELECT MAX(timestamp) FROM emails");
    auto t = ParseRFC3339(r.ok() ? r.Text(0) : "");
    return t ? *t : RealClock().Now();
  }();
  return now;
}

void BM_RecentUnread(benchmark::State& state) {
  auto d = Open();
  for (auto _ : state) {
    auto rows = db::RecentUnread(*d, 1, 30, 50, Now());
    if (!rows || rows->empty()) state.SkipWithError("recent unread failed");
  }
}
BENCHMARK(BM_RecentUnread)->Unit(benchmark::kMillisecond);

void BM_CountUnreadByGroup(benchmark::State& state) {
  auto d = Open();
  for (auto _ : state) {
    auto n = db::CountUnreadByGroup(*d, 1);
    if (!n || *n == 0) state.SkipWithError("unread count failed");
  }
}
BENCHMARK(BM_CountUnreadByGroup)->Unit(benchmark::kMillisecond);

// One build of the group, no model (the desktop's cached path).
void BM_BuildSnapshot(benchmark::State& state) {
  FakeClock clock(Now());
  services::lumbet::LumbetBuilder b;
  b.DB = Open();
  b.clock = &clock;
  size_t tabs = 0;
  for (auto _ : state) {
    auto snap = b.BuildLumbetSnapshot(Context::Background(), {1});
    if (snap.Groups.size() != 1) state.SkipWithError("build failed");
    tabs = snap.Groups[0].Tabs.size();
  }
  state.counters["tabs"] = static_cast<double>(tabs);
}
BENCHMARK(BM_BuildSnapshot)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

// Three groups' worth of tab pages and unread lists plus 300 events.
void BM_SnapshotJSON(benchmark::State& state) {
  FakeClock clock(Now());
  services::lumbet::LumbetBuilder b;
  b.DB = Open();
  b.clock = &clock;
  auto snap = b.BuildLumbetSnapshot(Context::Background(), {1, 1, 1});
  wire::LumbetEvent ev;
  ev.Title = "Planning with the whole team";
  ev.Location = "Room 4";
  ev.DayKey = "2024-05-01";
  ev.Time = "9:00 AM";
  ev.EndTime = "10:00 AM";
  ev.StartUTC = "2024-05-01T07:00:00Z";
  ev.EndUTC = "2024-05-01T08:00:00Z";
  ev.Color = "#3366ff";
  ev.Description = std::string(400, 'd');
  ev.Attendees = {{"ann@example.com", "Ann", "ACCEPTED", true, false}, {"me1@example.com", "", "", false, true}};
  snap.Calendar = std::vector<wire::LumbetEvent>(300, ev);
  size_t bytes = 0;
  for (auto _ : state) bytes = wire::JSONText(snap).size();
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotJSON)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(kestiva::bench::BenchDir("lumbet"), ec);
  return 0;
}
