// The hub's mail engine under load: loading a large user's sync state, the
// status of one user while fifty others load, the stall scan over a
// thousand accounts, a first pass of 5,000 messages from the Gmail fake
// and from a throwaway Dovecot, and the memory an idle user costs. RSS is
// read from /proc (VmRSS).
//
//   build/bench/cloudsync/cloudsync_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "bench/common/bench_util.h"
#include "bench/common/proc_status.h"
#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/mailprovider/gmailapi/limiter.h"
#include "core/netguard/netguard.h"
#include "core/oauth/oauth.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/testing/fakes.h"
#include "server/internal/cloudsync/user_sync.h"
#include "testing/dovecot.h"
#include "testing/fake_gmail/fake_gmail.h"
#include "testing/fake_oauth/fake_oauth.h"
#include "testing/tempdir.h"

namespace kestiva::server::cloudsync {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

std::string Root() { return bench::BenchDir("cloudsync"); }

StandinCredential Password(const std::string& address) {
  StandinCredential c;
  c.AccountEmail = address;
  c.Provider = "imap";
  c.AuthType = "password";
  c.IMAPHost = "127.0.0.1";
  c.IMAPPort = 1;
  return c;
}

// A user's mail database with `n` messages in one account, kept between runs.
void GenerateUser(const std::string& user, int64_t n) {
  const std::string dir = Root() + "/mail/" + user;
  std::filesystem::create_directories(dir);
  auto d = db::OpenMailDatabase(dir);
  if (!d) bench::Check(d.error(), "open");
  if (bench::Generated(**d, n)) return;
  const int64_t account = bench::AddIMAPAccount(**d, "Work", "127.0.0.1", 1, true);
  db::Folder f;
  f.AccountID = account;
  f.RemoteName = "INBOX";
  f.FolderType = "inbox";
  auto folder = db::CreateFolder(**d, f);
  if (!folder) bench::Check(folder.error(), "folder");
  std::mt19937 rng(7);
  for (int64_t start = 0; start < n; start += 5000) {
    bench::Check((*d)->WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int64_t i = start; i < start + 5000 && i < n; ++i) {
        const std::string ts = bench::StampMinutes(i * 10);
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, effective_ts, thread_id, split_inbox_id, is_read, has_attachment, is_deleted) "
            "VALUES (?, ?, ?, ?, ?, 'Someone', ?, ?, 'preview', ?, ?, ?, 'imbox', ?, 0, 0)",
            {"m" + std::to_string(i), account, folder->ID, i + 1, "<m" + std::to_string(i) + "@bench>",
             "p" + std::to_string(rng() % 3000) + "@example.com", "Subject " + std::to_string(i % 700), ts, ts,
             "<t" + std::to_string(i / 3) + "@bench>", rng() % 3 != 0});
        if (!r) return r.error();
      }
      return {};
    }));
  }
  Ignore((*d)->Close());
}

// Opening the sync state of a user with 100k messages (database, pool,
// services, drainer).
void BM_UserSyncLoad100k(benchmark::State& state) {
  GenerateUser("big", 100000);
  testing::FakeHubStore store;
  testing::FakeSealer sealer;
  Engine e(&store, &sealer, Root());
  AttachCalendar(e);
  AttachReplay(e);  // the hub calendar and the replay NewEngine gives an engine
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto us = e.getUserSync("big");
    const auto t1 = std::chrono::steady_clock::now();
    if (!us) bench::Check(us.error(), "load");
    ms.push_back(Ms(t1 - t0).count());
    state.PauseTiming();
    us = Fail(Error::New("released"));
    e.StopUser("big");
    state.ResumeTiming();
  }
  auto s = bench::SpreadOf(ms);
  state.counters["load_ms_median"] = s.median;
  state.counters["load_ms_max"] = s.max;
}
BENCHMARK(BM_UserSyncLoad100k)->Iterations(10)->Unit(benchmark::kMillisecond);

// One loaded user's status while fifty new users open (and migrate) their
// databases: a slow open must not hold the others' requests.
void BM_StatusForWhileFiftyLoad(benchmark::State& state) {
  GenerateUser("probe", 2000);
  testing::FakeHubStore store;
  testing::FakeSealer sealer;
  Engine e(&store, &sealer, Root());
  AttachCalendar(e);
  AttachReplay(e);  // the hub calendar and the replay NewEngine gives an engine
  int round = 0;
  if (auto us = e.getUserSync("probe"); !us) bench::Check(us.error(), "probe");
  std::vector<double> worst;
  for (auto _ : state) {
    std::atomic<bool> go{false};
    std::atomic<int> loaded{0};
    std::vector<std::thread> loaders;
    ++round;
    for (int i = 0; i < 50; ++i) {
      loaders.emplace_back([&, i, round] {
        while (!go.load()) std::this_thread::yield();
        Ignore(e.getUserSync("new" + std::to_string(round) + "_" + std::to_string(i)));
        loaded.fetch_add(1);
      });
    }
    go = true;
    double max_ms = 0;
    do {
      const auto t0 = std::chrono::steady_clock::now();
      auto st = e.StatusFor("probe");
      max_ms = std::max(max_ms, Ms(std::chrono::steady_clock::now() - t0).count());
      benchmark::DoNotOptimize(st);
    } while (loaded.load() < 50);
    for (auto& t : loaders) t.join();
    worst.push_back(max_ms);
    state.PauseTiming();
    for (int i = 0; i < 50; ++i) {
      const std::string id = "new" + std::to_string(round) + "_" + std::to_string(i);
      Ignore(e.PurgeUser(id));
    }
    state.ResumeTiming();
  }
  state.counters["statusfor_ms_worst"] = bench::SpreadOf(worst).max;
}
BENCHMARK(BM_StatusForWhileFiftyLoad)->Iterations(3)->Unit(benchmark::kMillisecond);

// The watchdog's scan of 1,000 account sessions (100 users of 10), the
// write probes replaced by a ready answer.
void BM_StallScan1000(benchmark::State& state) {
  testing::FakeHubStore store;
  testing::FakeSealer sealer;
  kestiva::testing::TempDir dir("cloudsync-scan");
  FakeClock clock;
  Engine e(&store, &sealer, dir.path(), &clock);
  AttachCalendar(e);
  AttachReplay(e);  // the hub calendar and the replay NewEngine gives an engine
  e.writerHealthFn = [](const Context&, const std::string&) { return std::optional<writerHealth>(writerHealth{}); };
  e.restartFn = [](const Context&, const std::string&, int64_t, const std::string&) -> Result<int> { return 0; };
  std::vector<std::shared_ptr<userSync>> users;
  for (int u = 0; u < 100; ++u) {
    auto us = e.getUserSync("scan" + std::to_string(u));
    if (!us) bench::Check(us.error(), "user");
    for (int a = 0; a < 10; ++a) {
      auto row = (*us)->ensureAccount(Password("a" + std::to_string(a) + "@example.com"));
      if (!row) bench::Check(row.error(), "account");
      accountSession s;
      s.session = std::make_shared<services::sync::PersistentSession>(*(*us)->svc, row->ID);
      s.cancel = [] {};
      s.email = row->Email;
      s.startedAt = clock.Now();
      std::lock_guard lk((*us)->mu);
      (*us)->sessions[row->ID] = s;
    }
    users.push_back(*us);
  }
  clock.Advance(30min);  // every account is stalled: the scan decides and restarts each
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    e.scanStalls(Context::Background(), 12min, clock.Now());
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["scan_ms_median"] = bench::SpreadOf(ms).median;
  for (auto& us : users) {
    std::lock_guard lk(us->mu);
    us->sessions.clear();
  }
  users.clear();
}
BENCHMARK(BM_StallScan1000)->Iterations(5)->Unit(benchmark::kMillisecond);

// A first pass of 5,000 messages of the last 30 days from the Gmail fake,
// with its time and the growth of resident memory. Each message is one
// messages.get of the mailbox's quota, so the pass cannot be shorter than
// the quota allows ("quota_floor_s").
void BM_FirstPassGmail5k(benchmark::State& state) {
  netguard::SetAllowPrivateForTesting(true);
  auto o = kestiva::testing::FakeOAuthServer::Start();
  if (!o) bench::Check(o.error(), "oauth");
  oauth::Settings s;
  s.endpoints.google_token_url = (*o)->GoogleTokenURL();
  oauth::SetSettings(s);
  auto g = kestiva::testing::FakeGmailServer::Start("me@gmail.com");
  if (!g) bench::Check(g.error(), "gmail");
  auto* op = o->get();
  (*g)->AcceptTokensWhere([op](const std::string& t) { return op->IsValidAccessToken(t); });
  const TimePoint now = RealClock().Now();
  for (int i = 0; i < 5000; ++i) {
    const TimePoint at = now - std::chrono::minutes(8 * i + 1);
    (*g)->AddMessage("From: S <s" + std::to_string(i % 400) + "@example.com>\r\nTo: me@gmail.com\r\nSubject: M " +
                         std::to_string(i) + "\r\nDate: " + FormatRFC3339(at) + "\r\nMessage-ID: <b" +
                         std::to_string(i) + "@x>\r\nContent-Type: text/plain\r\n\r\nBody\r\n",
                     {"INBOX"}, UnixMillis(at));
  }
  for (auto _ : state) {
    state.PauseTiming();
    testing::FakeHubStore store;
    testing::FakeSealer sealer;
    kestiva::testing::TempDir dir("cloudsync-fp");
    StandinCredential c;
    c.AccountEmail = "me@gmail.com";
    c.Provider = "gmail";
    c.AuthType = "oauth2";
    c.Sealed = *sealer.Seal(StandinPlace("u", c.AccountEmail), (*o)->IssueRefreshToken(oauth::kDefaultGoogleClientID));
    bench::Check(store.PutStandinCredential("u", c));
    Engine e(&store, &sealer, dir.path());
    AttachCalendar(e);
    AttachReplay(e);  // the hub calendar and the replay NewEngine gives an engine
    e.Endpoints.gmail_api_root = (*g)->BaseURL();
    e.configureUser = [](userSync& us) {
      us.warmPace = warmPacing{1h, 1h, 1h, 1h};
      us.backfillPause = [](int) { return Duration(1h); };
    };
    const long long rss0 = bench::ProcStatus("VmRSS:");
    bench::ResetPeakRSS();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    bench::Check(e.StartAccount(Context::Background(), "u", c.AccountEmail), "start");
    auto us = *e.getUserSync("u");
    for (;;) {
      auto id = db::AccountIDByEmail(*us->db, c.AccountEmail);
      auto fp = id && *id ? us->firstPassSnapshot(**id) : std::nullopt;
      if (fp && fp->phase != "running") break;
      std::this_thread::sleep_for(20ms);
    }
    state.counters["first_pass_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["rss_growth_mb"] = (bench::ProcStatus("VmHWM:") - rss0) / 1048576.0;
    const auto stored = *db::CountEmailsByAccount(*us->db, 1);
    state.counters["messages"] = static_cast<double>(stored);
    namespace gq = mailprovider::gmailapi;
    state.counters["quota_floor_s"] =
        (static_cast<double>(stored) * gq::cost::kMessagesGet - (gq::kBucketUnits - gq::kBackgroundReserve)) /
        gq::kRefillUnitsPerSecond;
    state.PauseTiming();
    us.reset();
    e.Shutdown();
    state.ResumeTiming();
  }
  oauth::SetSettings(oauth::Settings());
}
BENCHMARK(BM_FirstPassGmail5k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The first pass of a password account on a throwaway Dovecot: 5,000
// messages of the last 30 days in the inbox, 500 older ones that the pass
// leaves for the ladder (held back here).
void BM_FirstPassDovecot5k(benchmark::State& state) {
  netguard::SetAllowPrivateForTesting(true);
  constexpr char kUser[] = "bench@example.com";
  auto d = kestiva::testing::Dovecot::Start({{kUser, "secret"}});
  if (!d) bench::Check(d.error(), "dovecot");
  auto& server = **d;
  // Straight into the maildir, each file dated as its message, in arrival
  // order (UIDs grow with time as on a real server).
  const TimePoint now = RealClock().Now();
  constexpr int kRecent = 5000, kOld = 500;
  const std::string body(800, 'b');
  std::vector<std::pair<std::string, TimePoint>> mail;
  for (int i = kRecent + kOld - 1; i >= 0; --i) {
    const TimePoint at = i < kRecent ? now - std::chrono::minutes(8 * i + 1) : now - 24h * (40 + (i - kRecent) / 3);
    mail.emplace_back("From: Sender <s" + std::to_string(i % 400) + "@example.org>\r\nTo: " + kUser +
                          "\r\nSubject: Mail " + std::to_string(i) + "\r\nDate: " + FormatRFC3339(at) +
                          "\r\nMessage-ID: <d" + std::to_string(i) +
                          "@example.org>\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n",
                      at);
  }
  if (Error err = server.DeliverReceived(kUser, mail, "S")) bench::Check(err, "deliver");
  for (auto _ : state) {
    state.PauseTiming();
    testing::FakeHubStore store;
    testing::FakeSealer sealer;
    kestiva::testing::TempDir data("cloudsync-fp-imap");
    StandinCredential c;
    c.AccountEmail = kUser;
    c.Provider = "imap";
    c.AuthType = "password";
    c.IMAPHost = "127.0.0.1";
    c.IMAPPort = server.imaps_port();
    c.Sealed = *sealer.Seal(StandinPlace("u", c.AccountEmail), "secret");
    bench::Check(store.PutStandinCredential("u", c));
    Engine e(&store, &sealer, data.path());
    AttachCalendar(e);
    AttachReplay(e);  // the hub calendar and the replay NewEngine gives an engine
    e.Endpoints.imap_ca_file = server.ca_file();
    e.configureUser = [](userSync& us) {
      us.warmPace = warmPacing{1h, 1h, 1h, 1h};
      us.backfillPause = [](int) { return Duration(1h); };
      us.archiveDelay = 1h;
      us.sentWalkDelay = 1h;
    };
    const long long rss0 = bench::ProcStatus("VmRSS:");
    bench::ResetPeakRSS();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    bench::Check(e.StartAccount(Context::Background(), "u", c.AccountEmail), "start");
    auto us = *e.getUserSync("u");
    std::string phase;
    for (;;) {
      auto id = db::AccountIDByEmail(*us->db, c.AccountEmail);
      auto fp = id && *id ? us->firstPassSnapshot(**id) : std::nullopt;
      if (fp && fp->phase != "running") {
        phase = fp->phase;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    state.counters["first_pass_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["rss_growth_mb"] = (bench::ProcStatus("VmHWM:") - rss0) / 1048576.0;
    state.counters["messages"] = static_cast<double>(*db::CountEmailsByAccount(*us->db, 1));
    state.counters["complete"] = phase == "complete" ? 1 : 0;
    state.PauseTiming();
    us.reset();
    e.Shutdown();
    state.ResumeTiming();
  }
  d->reset();
  netguard::SetAllowPrivateForTesting(false);
}
BENCHMARK(BM_FirstPassDovecot5k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What an idle loaded user with three accounts costs in memory (no session
// running), over 50 users.
void BM_IdleUserRSS(benchmark::State& state) {
  for (auto _ : state) {
    testing::FakeHubStore store;
    testing::FakeSealer sealer;
    kestiva::testing::TempDir dir("cloudsync-idle");
    Engine e(&store, &sealer, dir.path());
    AttachCalendar(e);
    AttachReplay(e);  // the hub calendar and the replay NewEngine gives an engine
    const long long rss0 = bench::ProcStatus("VmRSS:");
    for (int u = 0; u < 50; ++u) {
      auto us = e.getUserSync("idle" + std::to_string(u));
      if (!us) bench::Check(us.error(), "user");
      for (int a = 0; a < 3; ++a) Ignore((*us)->ensureAccount(Password("a" + std::to_string(a) + "@example.com")));
    }
    state.counters["rss_per_user_mb"] = (bench::ProcStatus("VmRSS:") - rss0) / 50.0 / 1048576.0;
  }
}
BENCHMARK(BM_IdleUserRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::server::cloudsync

BENCHMARK_MAIN();
