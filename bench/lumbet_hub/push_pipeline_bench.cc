// A security code from the mail server to the phone on an idle hub: the
// code is stored in the INBOX of a throwaway Dovecot, the hub's engine
// syncs it, builds and stores the phone's glance, and the pusher (wired as
// the start-up wires it) posts the sealed message to the fake push
// service. The time from the message stored at the server to the POST
// received, p50 and p95 over 20 codes, each on an idle hub: the account
// past its seeding, a build since, and the last build past the pacing gap
// (target: 2.5 s p95).
//
//   build/bench/lumbet_hub/push_pipeline_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "bench/lumbet_hub/bench_hub.h"
#include "core/netguard/netguard.h"
#include "server/cmd/kestiva-sync/webpush.h"
#include "server/internal/api/server.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"
#include "testing/dovecot.h"
#include "testing/fake_push/fake_push.h"
#include "testing/tls.h"

namespace kestiva::server::cloudsync {
namespace {

using namespace std::chrono_literals;
using bench_hub::Ms;

void BM_SecurityCodeToPushPOST(benchmark::State& state) {
  netguard::SetAllowPrivateForTesting(true);
  api::AllowTestPushHostForTesting(true);
  auto dovecot = kestiva::testing::Dovecot::Start({{"carol", "secret"}});
  if (!dovecot) return state.SkipWithError(dovecot.error().Message().c_str());
  bench_hub::Hub hub;
  auto cert = kestiva::testing::MakeTestCert(hub.dir.path() + "/push-tls", {kestiva::testing::kFakePushHost});
  if (!cert) return state.SkipWithError(cert.error().Message().c_str());
  auto push = kestiva::testing::FakePush::Start(*cert);
  if (!push) return state.SkipWithError(push.error().Message().c_str());
  kestiva::testing::MemoryPushStore subs;
  (*push)->ExpectVAPIDKey(subs.PublicKey());
  subs.Add(*(*push)->Subscribe("/phone", "u1", "phone"));
  auto pusher = std::make_shared<webpush::Pusher>(&subs);
  pusher->EndpointAllowed = [](std::string_view endpoint) { return api::ValidPushEndpoint(endpoint); };
  net::ClientOptions o = webpush::PushClientOptions();
  o.ca_file = cert->ca_file;
  pusher->HTTPClient = std::make_shared<net::Client>(o);

  hub.engine->Endpoints.imap_ca_file = (*dovecot)->ca_file();
  // Every build reports its mail, changed or not: the count tells that a
  // build ran.
  std::atomic<int> reports{0};
  EnginePhone* phone = PhoneOf(*hub.engine);
  phone->OnImportantMail = [report = cli::ImportantMailReport(pusher), &reports](
                               const std::string& user, const std::string& source,
                               const std::vector<LumbetImportantMail>& mails) {
    report(user, source, mails);
    if (source == "glance") ++reports;
  };
  phone->EnableSnapshots(nullptr);
  hub.store.SetUserKey("u1", *hub.sealer.Seal(UserKeyPlace("u1"), bench_hub::kKey));
  StandinCredential c;
  c.AccountEmail = "carol";
  c.Provider = "imap";
  c.AuthType = "password";
  c.IMAPHost = "127.0.0.1";
  c.IMAPPort = (*dovecot)->imaps_port();
  c.Sealed = *hub.sealer.Seal(StandinPlace("u1", "carol"), "secret");
  (void)hub.store.PutStandinCredential("u1", c);
  if (Error e = hub.engine->StartAccount(Context::Background(), "u1", "carol")) {
    return state.SkipWithError(e.Message().c_str());
  }
  // Idle: the first glance primed the pacing and the account is past its
  // seeding (until its first reconcile the glance is built at most every
  // 15 s).
  const auto until = std::chrono::steady_clock::now() + 180s;
  auto seeding = [&] {
    auto u = phone->lumbet->users()->User("u1", false);
    return !u || !u->Seeding || u->Seeding();
  };
  while ((!*hub.records.GetLumbetSnapshot("u1") || seeding()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  if (seeding()) return state.SkipWithError("the account was still seeding after 180 s");
  // The pacing takes the seeding state of the last build: one build more
  // after it ended.
  const int seeded = reports.load();
  hub.engine->kickLumbetSnapshot("u1");
  while (reports.load() == seeded && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(4s);

  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "code-" + std::to_string(n++);
    const std::string raw = "From: Bank <alerts@bank.example>\r\nTo: carol@example.com\r\nSubject: Your verification code is " +
                            std::to_string(100000 + n) + "\r\nDate: " + FormatRFC3339(RealClock().Now()) +
                            "\r\nMessage-ID: <" + id + "@example.org>\r\nContent-Type: text/plain\r\n\r\nHello\r\n";
    if (Error e = (*dovecot)->Append("carol", "INBOX", raw)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!(*push)->WaitForDeliveries(static_cast<size_t>(n), 30s)) {
      state.SkipWithError("no POST within 30 s");
      break;
    }
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    // The next code meets a hub whose last build is past the pacing gap.
    state.PauseTiming();
    std::this_thread::sleep_for(4s);
    state.ResumeTiming();
  }
  bench_hub::report(state, ms);
  hub.engine->Shutdown();
  api::AllowTestPushHostForTesting(false);
  netguard::SetAllowPrivateForTesting(false);
}
BENCHMARK(BM_SecurityCodeToPushPOST)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestiva::server::cloudsync

BENCHMARK_MAIN();
