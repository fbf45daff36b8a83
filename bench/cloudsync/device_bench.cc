// What a device's reads cost on the hub: feed pages of 200 over a user with
// 100,000 messages in 20 folders, a folder's member list of 5,000 ids, a
// body open from the store, a body open answered by the negative cache,
// and a Gmail push up to the session's first history.list at the Gmail
// fake. Everything is written to temporary folders removed at the end.
//
//   build/bench/cloudsync/device_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "bench/common/bench_util.h"
#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/netguard/netguard.h"
#include "core/oauth/oauth.h"
#include "server/internal/cloudsync/device/device.h"
#include "server/internal/cloudsync/device/device_internal.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/testing/fakes.h"
#include "server/internal/cloudsync/user_sync.h"
#include "testing/fake_gmail/fake_gmail.h"
#include "testing/fake_oauth/fake_oauth.h"
#include "testing/tempdir.h"

namespace kestiva::server::cloudsync {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

constexpr char kOwn[] = "me@example.com";
constexpr int kMessages = 100000;
constexpr int kFolders = 20;
constexpr int kNoBody = 1000;  // the newest messages, without a stored body

// One user with one account: 100k messages over 20 folders, 5,000 of them in
// the first; each with a stored body of about 1.5 KB but the newest 1,000.
struct Mailbox {
  kestiva::testing::TempDir dir{"devicebench"};
  testing::FakeHubStore store;
  testing::FakeSealer sealer;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<userSync> us;
  std::vector<std::string> folders;

  Mailbox() {
    engine = std::make_unique<Engine>(&store, &sealer, dir.path());
    AttachCalendar(*engine);
    AttachReplay(*engine);  // the hub calendar and the replay NewEngine gives an engine
    auto got = engine->getUserSync("u1");
    if (!got) bench::Check(got.error(), "user");
    us = *got;
    StandinCredential c;
    c.AccountEmail = kOwn;
    c.Provider = "imap";
    c.AuthType = "password";
    c.IMAPHost = "127.0.0.1";
    c.IMAPPort = 1;
    auto row = us->ensureAccount(c);
    if (!row) bench::Check(row.error(), "account");
    std::vector<int64_t> folder_ids;
    for (int f = 0; f < kFolders; ++f) {
      folders.push_back(f == 0 ? "INBOX" : "Folder " + std::to_string(f));
      auto r = us->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, ?, ?)",
                            {row->ID, folders.back(), f == 0 ? "inbox" : "other"});
      if (!r) bench::Check(r.error(), "folder");
      folder_ids.push_back(r->last_insert_id);
    }
    const std::string html = "<html><body><p>" + std::string(1200, 'x') + "</p></body></html>";
    const std::string plain(300, 'y');
    std::mt19937 rng(11);
    for (int start = 0; start < kMessages; start += 5000) {
      bench::Check(us->db->WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
        for (int i = start; i < start + 5000; ++i) {
          // 5,000 in the inbox, the rest spread over the other folders.
          const int f = i % (kMessages / 5000) == 0 ? 0 : 1 + static_cast<int>(rng() % (kFolders - 1));
          const std::string id = "m" + std::to_string(i);
          const std::string ts = bench::StampMinutes(i * 5);
          auto r = tx.Exec(
              "INSERT INTO emails (id, account_id, folder_id, folder_name, uid, message_id, sender_name, "
              "sender_email, subject, preview, timestamp, thread_id, split_inbox_id, is_read) "
              "VALUES (?, ?, ?, ?, ?, ?, 'Someone', ?, ?, 'preview', ?, ?, 'imbox', ?)",
              {id, row->ID, folder_ids[f], folders[f], int64_t{i + 1}, "<m" + std::to_string(i) + "@bench>",
               "p" + std::to_string(rng() % 3000) + "@example.com", "Subject " + std::to_string(i % 700), ts,
               "<t" + std::to_string(i / 3) + "@bench>", rng() % 3 != 0});
          if (!r) return r.error();
          if (i >= kMessages - kNoBody) continue;
          auto b = tx.Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, ?, ?)",
                           {id, plain, html});
          if (!b) return b.error();
        }
        return {};
      }));
    }
  }
  ~Mailbox() {
    us.reset();
    engine->Shutdown();
  }
};

// Made by the first benchmark that needs it, removed when the program ends.
std::unique_ptr<Mailbox> theMailbox;

Mailbox& TheMailbox() {
  if (!theMailbox) theMailbox = std::make_unique<Mailbox>();
  return *theMailbox;
}

// Every page of the feed from the start, 200 rows each.
void BM_MailChangesPage200(benchmark::State& state) {
  Mailbox& m = TheMailbox();
  db::CloudPullOptions opts;
  opts.Tombstones = true;
  std::vector<double> ms;
  int64_t rows = 0;
  for (auto _ : state) {
    int64_t since = 0;
    for (;;) {
      const auto t0 = std::chrono::steady_clock::now();
      auto page = MailChanges(*m.engine, "u1", kOwn, since, 200, opts);
      ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
      if (!page) bench::Check(page.error(), "page");
      rows += static_cast<int64_t>(page->rows.size());
      if (page->rows.empty()) break;
      since = page->cursor;
    }
  }
  const auto s = bench::SpreadOf(ms);
  state.counters["page_ms_median"] = s.median;
  state.counters["page_ms_p95"] = s.p95;
  state.counters["page_ms_max"] = s.max;
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MailChangesPage200)->Iterations(2)->Unit(benchmark::kMillisecond);

// The inbox's member list: 5,000 ids in one answer.
void BM_MailFolderMembers5000(benchmark::State& state) {
  Mailbox& m = TheMailbox();
  size_t n = 0;
  for (auto _ : state) {
    auto ids = MailFolderMembers(*m.engine, "u1", kOwn, "INBOX", "", 5000);
    if (!ids || !*ids) bench::Check(ids ? Error::New("no account") : ids.error(), "members");
    n = (*ids)->size();
  }
  state.counters["ids"] = static_cast<double>(n);
}
BENCHMARK(BM_MailFolderMembers5000)->Iterations(50)->Unit(benchmark::kMillisecond);

// A stored body, by Message-ID, as the body route asks for it (extras on).
void BM_BodyOpenFromStore(benchmark::State& state) {
  Mailbox& m = TheMailbox();
  std::mt19937 rng(3);
  int misses = 0;
  for (auto _ : state) {
    const std::string mid = "<m" + std::to_string(rng() % (kMessages - kNoBody)) + "@bench>";
    auto a = MailBodyOpenWith(*m.engine, "u1", kOwn, mid, false, false, true);
    if (a.Source != "store") ++misses;
    benchmark::DoNotOptimize(a);
  }
  state.counters["not_store"] = misses;
}
BENCHMARK(BM_BodyOpenFromStore)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A body the provider said is gone, asked for again within its 120 s.
void BM_BodyOpenNegativeHit(benchmark::State& state) {
  Mailbox& m = TheMailbox();
  auto reads = m.engine->reads();
  const TimePoint now = m.engine->clock().Now();
  for (int i = kMessages - kNoBody; i < kMessages; ++i) {
    negStore(*reads, bodyNegKey("u1", kOwn, "<m" + std::to_string(i) + "@bench>"), now + 1h, false, now);
  }
  std::mt19937 rng(5);
  int misses = 0;
  for (auto _ : state) {
    const std::string mid = "<m" + std::to_string(kMessages - kNoBody + static_cast<int>(rng() % kNoBody)) + "@bench>";
    auto a = MailBodyOpenWith(*m.engine, "u1", kOwn, mid, false, false, true);
    if (a.Source != "neg") ++misses;
    benchmark::DoNotOptimize(a);
  }
  state.counters["not_neg"] = misses;
}
BENCHMARK(BM_BodyOpenNegativeHit)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// From a Gmail push to the session's history.list at the fake, with the
// account synced and idle.
void BM_OnGmailPushToHistoryList(benchmark::State& state) {
  netguard::SetAllowPrivateForTesting(true);
  auto o = kestiva::testing::FakeOAuthServer::Start();
  if (!o) bench::Check(o.error(), "oauth");
  oauth::Settings s;
  s.endpoints.google_token_url = (*o)->GoogleTokenURL();
  oauth::SetSettings(s);
  constexpr char kGmail[] = "push@gmail.com";
  auto g = kestiva::testing::FakeGmailServer::Start(kGmail);
  if (!g) bench::Check(g.error(), "gmail");
  auto* op = o->get();
  (*g)->AcceptTokensWhere([op](const std::string& t) { return op->IsValidAccessToken(t); });
  const TimePoint now = RealClock().Now();
  for (int i = 0; i < 50; ++i) {
    const TimePoint at = now - std::chrono::hours(6 * i + 1);
    (*g)->AddMessage("From: S <s@example.com>\r\nTo: push@gmail.com\r\nSubject: M " + std::to_string(i) +
                         "\r\nDate: " + FormatRFC3339(at) + "\r\nMessage-ID: <p" + std::to_string(i) +
                         "@x>\r\nContent-Type: text/plain\r\n\r\nBody\r\n",
                     {"INBOX"}, UnixMillis(at));
  }
  testing::FakeHubStore store;
  testing::FakeSealer sealer;
  kestiva::testing::TempDir dir("devicebench-push");
  StandinCredential c;
  c.AccountEmail = kGmail;
  c.Provider = "gmail";
  c.AuthType = "oauth2";
  c.Sealed = *sealer.Seal(StandinPlace("u", c.AccountEmail), (*o)->IssueRefreshToken(oauth::kDefaultGoogleClientID));
  bench::Check(store.PutStandinCredential("u", c));
  auto e = std::make_unique<Engine>(&store, &sealer, dir.path());
  AttachCalendar(*e);
  AttachReplay(*e);  // the hub calendar and the replay NewEngine gives an engine
  e->Endpoints.gmail_api_root = (*g)->BaseURL();
  e->configureUser = [](userSync& us) {
    us.warmPace = warmPacing{1h, 1h, 1h, 1h};
    us.backfillPause = [](int) { return Duration(1h); };
  };
  e->EnablePush("projects/p/topics/t");
  bench::Check(e->StartAccount(Context::Background(), "u", kGmail), "start");
  {
    auto us = *e->getUserSync("u");
    for (;;) {
      auto id = db::AccountIDByEmail(*us->db, kGmail);
      auto fp = id && *id ? us->firstPassSnapshot(**id) : std::nullopt;
      if (fp && fp->phase == "complete") break;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The first push after the first pass only takes the history baseline;
  // from then on a push reads the history. Warmed up until one does, and
  // settled: no reconcile of its own under way.
  auto waitHistoryList = [&](int calls, Duration limit) {
    const auto t0 = std::chrono::steady_clock::now();
    while ((*g)->Calls("users.history.list") == calls) {
      if (std::chrono::steady_clock::now() - t0 > limit) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  };
  bool warm = false;
  for (int i = 0; i < 5 && !warm; ++i) {
    const int calls = (*g)->Calls("users.history.list");
    e->OnGmailPush(kGmail, 1000);
    warm = waitHistoryList(calls, 3s);
  }
  if (!warm) bench::Check(Error::New("no history.list after a push"), "push");
  int before = (*g)->Calls("users.history.list");
  for (;;) {
    std::this_thread::sleep_for(500ms);
    const int now_calls = (*g)->Calls("users.history.list");
    if (now_calls == before) break;
    before = now_calls;
  }
  std::vector<double> ms;
  int sessions = 0;
  for (auto _ : state) {
    const int calls = (*g)->Calls("users.history.list");
    const auto t0 = std::chrono::steady_clock::now();
    sessions = e->OnGmailPush(kGmail, 1000);
    if (!waitHistoryList(calls, 10s)) bench::Check(Error::New("no history.list"), "push");
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    std::this_thread::sleep_for(200ms);  // the reconcile ends before the next push
    state.ResumeTiming();
  }
  const auto sp = bench::SpreadOf(ms);
  state.counters["push_ms_median"] = sp.median;
  state.counters["push_ms_max"] = sp.max;
  state.counters["sessions"] = sessions;
  e->Shutdown();
  e.reset();
  oauth::SetSettings(oauth::Settings());
}
BENCHMARK(BM_OnGmailPushToHistoryList)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestiva::server::cloudsync

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  kestiva::server::cloudsync::theMailbox.reset();
  benchmark::Shutdown();
  return 0;
}
