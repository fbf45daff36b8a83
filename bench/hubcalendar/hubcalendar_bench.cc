// The hub's provider calendar sync against the loopback Google Calendar
// fake with 20 ms added to every request: a full pass over an account of 25
// calendars of 2,000 events each (250 per page), an incremental pass with
// nothing changed (its requests and row writes), a change-feed page of 500
// rows, and push: one event edited at the fake, from the provider's notice
// to the row in the change feed. The database lives in a fresh directory
// under /tmp, removed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/bench_util.h"
#include "core/base/text.h"
#include "core/calendarapi/clients/google.h"
#include "core/db/calendar/provider.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "core/services/hubcalendar/calendar_api_sync.h"
#include "server/internal/hubcalendar/calendar_loop.h"
#include "testing/fake_gcal/fake_gcal.h"

namespace kestiva {
namespace {

using namespace std::chrono;
using json = nlohmann::json;
namespace ca = calendarapi;

constexpr int kCalendars = 25, kEvents = 2000;

class FixedToken : public ca::TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("gcal-token"); }
};

// Resident now, from /proc/self/statm.
double RSSMB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double PeakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct World {
  std::string dir;
  std::shared_ptr<db::Database> db;
  std::unique_ptr<testing::FakeGoogleCalendar> fake;
  ca::Google client;
  FakeClock clock{*ParseRFC3339("2025-03-01T12:00:00Z")};
  int64_t account = 0;

  World() {
    netguard::SetAllowPrivateForTesting(true);
    char tmpl[] = "/tmp/kestiva-bench-hubcalendar-XXXXXX";
    dir = mkdtemp(tmpl);
    auto opened = db::OpenMailDatabase(dir);
    if (!opened) bench::Check(opened.error(), "open");
    db = *opened;
    account = bench::AddIMAPAccount(*db, "Personal", "imap.example.com", 993);
    auto f = testing::FakeGoogleCalendar::Start();
    if (!f) bench::Check(f.error(), "fake");
    fake = std::move(*f);
    for (int c = 0; c < kCalendars; ++c) {
      const std::string id = c == 0 ? "me@example.com" : "cal" + std::to_string(c);
      fake->AddCalendar({{"id", id}, {"summary", "Calendar " + std::to_string(c)}, {"primary", c == 0},
                         {"accessRole", "owner"}, {"selected", true}});
      for (int e = 0; e < kEvents; ++e) {
        const TimePoint start = clock.Now() - hours(24 * 20) + minutes(90 * e);
        fake->PutEvent(id, {{"id", id + "-" + std::to_string(e)},
                            {"status", "confirmed"},
                            {"iCalUID", id + "-" + std::to_string(e) + "@google.com"},
                            {"summary", "Event " + std::to_string(e)},
                            {"start", {{"dateTime", FormatRFC3339(start)}}},
                            {"end", {{"dateTime", FormatRFC3339(start + minutes(30))}}}});
      }
    }
    fake->SetDelay(milliseconds(20));
    client.Tokens = std::make_shared<FixedToken>();
    client.BaseURL = fake->BaseURL();
    client.AccountEmail = "me@example.com";
    client.clock = &clock;
  }
  ~World() {
    fake.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    netguard::SetAllowPrivateForTesting(false);
  }
  services::hubcalendar::CalendarAPISyncReport Pass() {
    services::hubcalendar::CalendarAPISyncer s;
    s.DB = db.get();
    s.Now = [this] { return clock.Now(); };
    services::hubcalendar::CalendarAPISyncReport r;
    bench::Check(s.SyncAccount(Context::Background(), account, client, true, &r), "pass");
    return r;
  }
};

// The loop's host for the feed alone.
class FeedHost : public server::hubcalendar::CalendarHost {
 public:
  explicit FeedHost(db::Database* d) : db_(d) {}
  db::Database* database() override { return db_; }
  std::optional<server::hubcalendar::CalendarCredential> credential(int64_t) override { return std::nullopt; }
  std::shared_ptr<ca::TokenSource> tokens(int64_t, const server::hubcalendar::CalendarCredential&) override {
    return nullptr;
  }
  std::string grantedScopes(int64_t) override { return ""; }
  void emit(const std::string&, const std::string&, const std::string&, const std::string&, const json&) override {}
  void rowsChanged() override {}
  void spawn(std::function<void()> fn) override { fn(); }
  Clock& clock() override { return RealClock(); }
  bool hasIngest() override { return false; }
  Error runIngestPass(const Context&, int64_t) override { return {}; }

 private:
  db::Database* db_;
};

// The world's time with real waits: the stored events sit around the fake
// clock's now, while the push debounce must really pass.
class WorldClock : public Clock {
 public:
  explicit WorldClock(const Clock& world) : world_(world) {}
  TimePoint Now() const override { return world_.Now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return RealClock().AfterFunc(d, std::move(fn));
  }

 private:
  const Clock& world_;
};

// The loop's host for push: one Gmail account, the hub's notify route on
// loopback, passes on threads of their own and real waits.
class PushHost : public FeedHost {
 public:
  PushHost(db::Database* d, std::shared_ptr<server::hubcalendar::CalendarPushRouter> r, const Clock& world)
      : FeedHost(d), router_(std::move(r)), clock_(world) {}
  Clock& clock() override { return clock_; }
  ~PushHost() override {
    for (auto& t : threads_) t.join();
  }
  std::optional<server::hubcalendar::CalendarCredential> credential(int64_t) override {
    return server::hubcalendar::CalendarCredential{"me@example.com", "gmail", "oauth2", "", "refresh"};
  }
  std::shared_ptr<ca::TokenSource> tokens(int64_t, const server::hubcalendar::CalendarCredential&) override {
    return std::make_shared<FixedToken>();
  }
  void spawn(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    threads_.emplace_back(std::move(fn));
  }
  std::shared_ptr<server::hubcalendar::CalendarPushRouter> pushRouter() override { return router_; }
  std::string userID() override { return "bench"; }

 private:
  std::shared_ptr<server::hubcalendar::CalendarPushRouter> router_;
  WorldClock clock_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

void BM_HubCalendarSync(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    // The fake holds its 50,000 events in this process too: the pass's own
    // share is the peak above what the set-up left resident.
    const double before = RSSMB();
    const auto t0 = steady_clock::now();
    auto full = w.Pass();
    const double full_s = duration<double>(steady_clock::now() - t0).count();
    state.counters["full_pass_s"] = full_s;
    state.counters["full_rows"] = static_cast<double>(full.Changed);
    state.counters["full_requests"] = static_cast<double>(w.fake->Requests().size());
    state.counters["peak_rss_mb"] = PeakMB();
    state.counters["pass_peak_over_setup_mb"] = PeakMB() - before;

    w.fake->ClearRequests();
    w.clock.Advance(minutes(10));
    const auto t1 = steady_clock::now();
    auto inc = w.Pass();
    state.counters["incremental_s"] = duration<double>(steady_clock::now() - t1).count();
    state.counters["incremental_rows"] = static_cast<double>(inc.Changed);
    state.counters["incremental_event_lists"] = static_cast<double>(w.fake->Count("events.list"));

    FeedHost host(w.db.get());
    auto loop = server::hubcalendar::CalendarLoop::Make(&host);
    std::vector<double> ms;
    int64_t cursor = 0;
    for (int i = 0; i < 20; ++i) {
      const auto t = steady_clock::now();
      auto page = loop->changes("me@example.com", cursor, 500);
      ms.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
      if (!page) bench::Check(page.error(), "feed");
      cursor = page->more ? page->next : 0;
    }
    auto spread = bench::SpreadOf(ms);
    state.counters["feed500_p50_ms"] = spread.median;
    state.counters["feed500_p95_ms"] = spread.p95;

    // Push: channels opened by an ensure run, then one edit at the fake,
    // timed from its notice to the row in the feed.
    auto router = std::make_shared<server::hubcalendar::CalendarPushRouter>();
    std::shared_ptr<server::hubcalendar::CalendarLoop> pushLoop;
    auto hub = net::HttpServer::Start({}, [&](net::ServerRequest& r, net::ResponseWriter&) {
      server::hubcalendar::OnGoogleCalendarNotice(
          *router, [&](const std::string&) { return pushLoop; }, r.headers.Get("X-Goog-Channel-ID"),
          r.headers.Get("X-Goog-Channel-Token"), r.headers.Get("X-Goog-Resource-ID"),
          r.headers.Get("X-Goog-Resource-State"));
    });
    if (!hub) bench::Check(hub.error(), "hub");
    router->Enable("http://" + (*hub)->address(), "");
    {
      PushHost ph(w.db.get(), router, w.clock);
      pushLoop = server::hubcalendar::CalendarLoop::Make(&ph);
      pushLoop->providerFactory = [&](std::shared_ptr<ca::TokenSource>,
                                      const server::hubcalendar::CalendarCredential&) {
        return std::shared_ptr<ca::Provider>(&w.client, [](ca::Provider*) {});
      };
      bench::Check(pushLoop->ensurePush(Context::Background(), w.account, ""), "ensure");
      state.counters["push_channels"] = static_cast<double>(w.fake->Channels().size());
      const int64_t head = loop->head("me@example.com");
      w.fake->PutEvent("cal7", {{"id", "cal7-5"}, {"status", "confirmed"}, {"iCalUID", "cal7-5@google.com"},
                                {"summary", "Moved by push"},
                                {"start", {{"dateTime", FormatRFC3339(w.clock.Now() + hours(2))}}},
                                {"end", {{"dateTime", FormatRFC3339(w.clock.Now() + hours(3))}}}});
      const auto t = steady_clock::now();
      w.fake->Notify("cal7");
      bool seen = false;
      while (!seen && steady_clock::now() - t < seconds(30)) {
        auto page = loop->changes("me@example.com", head, 500);
        if (page) {
          for (const auto& row : page->rows) seen |= row.Event.Summary == "Moved by push";
        }
        if (!seen) std::this_thread::sleep_for(milliseconds(10));
      }
      state.counters["push_to_feed_s"] = seen ? duration<double>(steady_clock::now() - t).count() : -1;
      pushLoop.reset();
    }
  }
}
BENCHMARK(BM_HubCalendarSync)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestiva

BENCHMARK_MAIN();
