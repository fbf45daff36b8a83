// The sender services on the generated 200,000-message database (see
// corpus.h), each call timed one by one for its median and 95th
// percentile: the sender panel of a sender with 2,000 messages and its
// statistics follow-up, the tidy-up suggestion without a model (cold: the
// features stale; warm: fresh), the foreground features refresh of 16
// senders and a background one of 600 with a foreground writer measuring
// how long its writes wait, a decision that re-files 20,000 messages with
// the same writer, the new-mail notices of 500 rows and the signature of
// 100 KB of HTML, read as HTML and as its stored canonical text.
//
// The database is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-senders-service) and reused by later runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "bench/common/bench_util.h"
#include "bench/senders/corpus.h"
#include "core/base/text.h"
#include "core/db/open.h"
#include "core/db/schema/schema.h"
#include "core/mailtext/markdown.h"
#include "core/services/senders/features.h"
#include "core/services/senders/notifier.h"
#include "core/services/senders/preferences.h"
#include "core/services/senders/profile.h"
#include "core/services/senders/signature.h"

namespace kestiva::services::senders {
namespace {

using db::senderbench::kHeavy;
const std::string kBulk = "bulk@news.example";

// The store's corpus, and a newsletter with 20,000 messages: half of the
// shops' mail carries its address instead.
void Generate(db::Database& d) {
  db::senderbench::Generate(d);
  db::Row have = d.QueryRow("SELECT count(*) FROM emails WHERE sender_email = ?", {kBulk});
  if (have.ok() && have.Int64(0) > 0) return;
  std::string in;
  for (int i = 0; i < 20; ++i) in += (i ? ", '" : "'") + ("s" + std::to_string(i) + "@shop.example") + "'";
  bench::Exec(d, "UPDATE emails SET sender_email = ? WHERE sender_email IN (" + in + ")", {kBulk});
}

std::shared_ptr<db::Database> Open() {
  static std::shared_ptr<db::Database> d = [] {
    db::OpenOptions opts;
    if (std::filesystem::exists(bench::BenchDir("senders-service") + "/kestiva.db")) opts.migrations = &db::Migrations();
    return bench::OpenGenerated("senders-service", Generate, opts);
  }();
  return d;
}

// Background work runs at once on the caller's thread, so that what a
// call starts is part of what it costs (the panel's flights aside, which
// run on their own threads).
void Inline(const std::string&, const std::string&, std::function<void(const Context&)> fn) {
  fn(Context::Background());
}
void Dropped(const std::string&, const std::string&, std::function<void(const Context&)>) {}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(benchmark::State& state, const std::vector<double>& ms) {
  bench::Spread s = bench::SpreadOf(ms);
  state.counters["p50_ms"] = s.median;
  state.counters["p95_ms"] = s.p95;
  state.counters["max_ms"] = s.max;
}

// A user's clicks meanwhile: a small foreground write that often; the
// longest and mean wait are reported.
class ForegroundWriter {
 public:
  ForegroundWriter(std::shared_ptr<db::Database> d, int every_ms) : db_(std::move(d)) {
    thread_ = std::thread([this, every_ms] {
      int flip = 0;
      while (!stop_.load()) {
        auto t0 = std::chrono::steady_clock::now();
        Error err = db_->WriteTx(Context::Background(), db::WritePriority::kForeground, [&](db::Tx& tx) -> Error {
          auto r = tx.Exec("UPDATE emails SET is_read = ? WHERE id = 'm1'", {flip++ % 2});
          return r ? Error() : r.error();
        });
        if (!err) waits_.push_back(Ms(std::chrono::steady_clock::now() - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
      }
    });
  }
  void Finish(benchmark::State& state) {
    stop_ = true;
    thread_.join();
    bench::Spread s = bench::SpreadOf(waits_);
    state.counters["fg_wait_p95_ms"] = s.p95;
    state.counters["fg_wait_max_ms"] = s.max;
    state.counters["fg_writes"] = static_cast<double>(waits_.size());
  }

 private:
  std::shared_ptr<db::Database> db_;
  std::atomic<bool> stop_{false};
  std::vector<double> waits_;  // written by thread_ only until it is joined
  std::thread thread_;
};

void MarkFeaturesStale(db::Database& d, const std::vector<std::string>& senders) {
  for (const std::string& s : senders) {
    bench::Exec(d, "UPDATE sender_features SET computed_at = '' WHERE group_id = 1 AND sender_email = ?", {s});
  }
}

std::vector<std::string> People(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("p" + std::to_string(i) + "@example.com");
  return out;
}

void BM_GetSenderPanel(benchmark::State& state) {
  SenderProfileService svc;
  svc.DB = Open();
  svc.RunDetached = Dropped;
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto panel = svc.GetSenderPanel(1, 1, kHeavy, "Heavy Sender");
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
    if (!panel || panel->Recent.empty()) state.SkipWithError("panel failed");
  }
  // Let the last flights end before the next benchmark measures.
  (void)svc.SenderPanelStats(1, kHeavy);
  Report(state, ms);
}
BENCHMARK(BM_GetSenderPanel)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();

void BM_SenderPanelStats(benchmark::State& state) {
  SenderProfileService svc;
  svc.DB = Open();
  svc.RunDetached = Dropped;
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto stats = svc.SenderPanelStats(1, kHeavy);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
    if (!stats || !*stats || (*stats)->Stats.EmailCount == 0) state.SkipWithError("stats failed");
  }
  Report(state, ms);
}
BENCHMARK(BM_SenderPanelStats)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// Argument 1: the sender's features are stale before each call (and are
// refreshed on the caller's thread); 0: fresh.
void BM_GetSenderSuggestion(benchmark::State& state) {
  const bool cold = state.range(0) == 1;
  SenderProfileService svc;
  svc.DB = Open();
  svc.RunDetached = Dropped;
  (void)svc.GetSenderSuggestion(1, 1, kHeavy);
  std::vector<double> ms;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      MarkFeaturesStale(*svc.DB, {kHeavy});
      state.ResumeTiming();
    }
    auto t0 = std::chrono::steady_clock::now();
    auto got = svc.GetSenderSuggestion(1, 1, kHeavy);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
    if (!got) state.SkipWithError(got.error().Message().c_str());
  }
  Report(state, ms);
}
BENCHMARK(BM_GetSenderSuggestion)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

void BM_EnsureSenderFeatures16(benchmark::State& state) {
  SenderFeatureService f;
  f.DB = Open();
  f.RunDetached = Dropped;
  const std::vector<std::string> senders = People(16);
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    MarkFeaturesStale(*f.DB, senders);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    Error err = f.EnsureSenderFeatures(1, senders);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
    if (err) state.SkipWithError(err.Message().c_str());
  }
  Report(state, ms);
}
BENCHMARK(BM_EnsureSenderFeatures16)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The action box's background refresh of 600 senders (ten chunks with
// their pauses), with a foreground write every 20 ms.
void BM_BackgroundRefresh600(benchmark::State& state) {
  SenderFeatureService f;
  f.DB = Open();
  const std::vector<std::string> senders = People(600);
  ForegroundWriter fg(f.DB, 20);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f.refreshSenderFeatures(Context::Background(), 1, senders);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
  }
  fg.Finish(state);
  Report(state, ms);
}
BENCHMARK(BM_BackgroundRefresh600)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A decision that re-files the newsletter's 20,000 messages (every chunk,
// the background ones included), alternating feed and allow so that each
// call changes something, with a mark-read every 20 ms meanwhile.
void BM_SetSenderPreference20000(benchmark::State& state) {
  SenderPreferenceService svc;
  svc.DB = Open();
  svc.RunDetached = Inline;
  ForegroundWriter fg(svc.DB, 20);
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    SetSenderPreferenceRequest req{1, kBulk, i++ % 2 ? "allow" : "feed"};
    auto t0 = std::chrono::steady_clock::now();
    Error err = svc.SetSenderPreference(&req);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
    if (err) state.SkipWithError(err.Message().c_str());
  }
  fg.Finish(state);
  db::CheckpointStats ck = svc.DB->Checkpoints();
  state.counters["commit_waits"] = static_cast<double>(ck.commit_waits);
  state.counters["catch_ups"] = static_cast<double>(ck.catch_ups);
  Report(state, ms);
}
BENCHMARK(BM_SetSenderPreference20000)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

class NoScreen final : public NativeNotifier {
 public:
  Result<bool> IsAuthorized() override { return true; }
  Result<bool> RequestAuthorization() override { return true; }
  Error Send(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return Error();
  }
};

// 500 fresh rows from VIPs, a security code among them now and then.
void BM_NotifyNewMail500(benchmark::State& state) {
  VIPNotifier n;
  n.DB = Open();
  n.Sender = std::make_shared<NoScreen>();
  (void)n.SetNativeEnabled(true);
  (void)n.SetSecurityNativeEnabled(true);
  std::vector<db::EmailDB> rows;
  const std::string now = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(RealClock().Now()));
  for (int i = 0; i < 500; ++i) {
    db::EmailDB e;
    e.ID = "new-" + std::to_string(i);
    e.AccountID = 1;
    e.FolderID = 10;
    e.SenderEmail = i % 2 ? kHeavy : "p" + std::to_string(i) + "@example.com";
    e.SenderName = "Someone";
    e.Subject = i % 25 ? "Subject " + std::to_string(i) : "Your verification code";
    e.Preview = i % 25 ? "preview text" : "Your code is 482913. It expires in 10 minutes.";
    e.SplitInboxID = "vip";
    e.Timestamp = now;
    rows.push_back(std::move(e));
  }
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    n.NotifyNewMail(rows);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
  }
  Report(state, ms);
}
BENCHMARK(BM_NotifyNewMail500)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// 100 KB of HTML: a long newsletter-like body, then a signature block.
std::string LetterHTML() {
  std::string html = "<html><body>";
  for (int i = 0; html.size() < 100 * 1024 - 400; ++i) {
    html += "<p>Paragraph " + std::to_string(i) + " of the letter, with <a href=\"https://example.com/" +
            std::to_string(i) + "\">a link</a> and <b>some</b> text.</p>\n";
  }
  html += "<p>Best,<br>Dana Doyle<br>Head of Sales, Acme Corp<br>+1 415 555 0100<br>"
          "<a href=\"https://www.linkedin.com/in/danadoyle\">LinkedIn</a></p></body></html>";
  return html;
}

// Argument 1: the HTML itself; 0: its stored canonical text, which the
// enrichment pass reads for an HTML-only body.
void BM_ParseSenderSignature100KB(benchmark::State& state) {
  const bool html = state.range(0) == 1;
  const std::string letter = LetterHTML();
  const std::string body = html ? letter : mailtext::Canonical("", letter);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ParsedSignature sig = html ? ParseSenderSignature(body, "dana@acme.example", "Dana Doyle")
                               : ParseSenderSignatureText(body, "dana@acme.example", "Dana Doyle");
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
    benchmark::DoNotOptimize(sig);
    if (sig.Title != "Head of Sales") state.SkipWithError("signature not found");
  }
  state.counters["bytes"] = static_cast<double>(body.size());
  Report(state, ms);
}
BENCHMARK(BM_ParseSenderSignature100KB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace
}  // namespace kestiva::services::senders

BENCHMARK_MAIN();
