// Onboarding a new account from Dovecot on loopback (TLS), end to end
// through the history service into a fresh store:
//
//   Onboard  InitializeAccountSync on a generated mailbox of 10,000
//            messages over two years (ONBOARD_BENCH_MESSAGES changes the
//            size): the time until the inbox's first page is readable
//            (the first folder finished; target <= 2 s), the time until
//            its first stored batch (the newest mail, so the top of the
//            list) is readable, the time until the seed is complete, and
//            then the widening to the whole history, whose rate is the
//            end-to-end seed rate (target >= 2,000 messages per second).
//
// The mailbox is written straight into the server's Maildir with each
// file's time as its received date, so the windows see real dates.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/sync/history/history.h"
#include "testing/dovecot.h"
#include "testing/tempdir.h"

namespace {

namespace kt = kestiva::testing;
namespace hs = kestiva::services::sync::history;
using Clock = std::chrono::steady_clock;

int Messages() {
  const char* v = std::getenv("ONBOARD_BENCH_MESSAGES");
  return v ? std::max(100, std::atoi(v)) : 10000;
}

std::string Raw(int i, kestiva::TimePoint at) {
  return "From: Sender " + std::to_string(i % 300) + " <sender" + std::to_string(i % 300) +
         "@example.com>\r\nTo: bench@example.com\r\nSubject: Generated message " + std::to_string(i) +
         "\r\nDate: " + kestiva::FormatRFC3339(at) + "\r\nMessage-ID: <bench-" + std::to_string(i) +
         "@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello, this is "
         "message " +
         std::to_string(i) + " of the onboarding benchmark.\r\n";
}

// Notes when the seed's progress first reports stored mail: the inbox goes
// first and its newest batch first, so its first list page is readable then.
class FirstRows final : public kestiva::events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    if (name != "extend:progress" || payload.value("messages_so_far", int64_t{0}) <= 0) return;
    std::lock_guard lk(mu_);
    if (!at_) at_ = Clock::now();
  }
  bool IsAppFocused() const override { return false; }
  std::optional<Clock::time_point> At() {
    std::lock_guard lk(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> at_;
};

kestiva::Error Generate(kt::Dovecot& server, int n) {
  if (auto err = server.Append("bench", "INBOX", Raw(-1, kestiva::RealClock().Now()))) return err;
  auto home = server.Doveadm({"user", "-f", "home", "bench"});
  if (!home) return home.error();
  std::string dir = std::string(kestiva::TrimSpace(*home)) + "/Maildir/cur";
  struct stat owner {};
  if (stat(dir.c_str(), &owner) != 0) return kestiva::Error::New("no Maildir at " + dir);
  const auto now = kestiva::RealClock().Now();
  for (int i = 0; i < n; ++i) {
    auto at = now - std::chrono::minutes(static_cast<int64_t>(2 * 365 * 24 * 60) * (n - 1 - i) / n);
    std::string path = dir + "/1600000000.M" + std::to_string(i) + "P1.bench:2,";
    std::ofstream(path, std::ios::binary) << Raw(i, at);
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    tv[0].tv_usec = tv[1].tv_usec = 0;
    if (utimes(path.c_str(), tv) != 0 || chown(path.c_str(), owner.st_uid, owner.st_gid) != 0) {
      return kestiva::Error::New("cannot date " + path);
    }
  }
  // Dovecot reads the new files once, outside the measured part.
  if (auto st = server.Doveadm({"mailbox", "status", "-u", "bench", "messages", "INBOX"}); !st) return st.error();
  return {};
}

void BM_Onboard(benchmark::State& state) {
  kestiva::netguard::SetAllowPrivateForTesting(true);
  auto server = kt::Dovecot::Start({{"bench", "secret"}});
  if (!server) return state.SkipWithError(server.error().Message().c_str());
  const int n = Messages();
  if (auto err = Generate(**server, n)) return state.SkipWithError(err.Message().c_str());
  const uint16_t port = (*server)->imaps_port();
  const std::string ca = (*server)->ca_file();

  double firstPage = 0, firstRows = 0, seeded = 0, extendSecs = 0;
  int64_t firstCount = 0, extendCount = 0;
  for (auto _ : state) {
    kt::TempDir dir{"kestiva-onboard-bench"};
    ::setenv("KESTIVA_ENCRYPTION_KEY", "onboard-bench-master-key", 0);
    auto db = kestiva::db::OpenMailDatabase(dir.path());
    if (!db) return state.SkipWithError(db.error().Message().c_str());
    kestiva::db::NewAccountGroup g;
    g.Name = "Bench";
    auto group = kestiva::db::CreateAccountGroup(**db, g);
    kestiva::db::NewAccount a;
    a.GroupID = group ? group->ID : 0;
    a.Email = "bench@example.com";
    a.Provider = "imap";
    a.IMAPHost = "127.0.0.1";
    a.IMAPPort = 993;
    auto acc = kestiva::db::CreateAccount(**db, a);
    if (!acc) return state.SkipWithError(acc.error().Message().c_str());

    kestiva::services::sync::SyncService svc;
    svc.DB = *db;
    svc.ProviderFactory = [port, ca](int64_t) -> kestiva::Result<std::unique_ptr<kestiva::mailprovider::MailProvider>> {
      kestiva::mailprovider::imap::Config cfg;
      cfg.email = "bench";
      cfg.password = "secret";
      cfg.host = "127.0.0.1";
      cfg.port = port;
      cfg.imapOptions.ca_file = ca;
      return std::unique_ptr<kestiva::mailprovider::MailProvider>(new kestiva::mailprovider::imap::Provider(cfg));
    };
    auto rows = std::make_shared<FirstRows>();
    svc.Events = rows;
    const auto start = Clock::now();
    std::optional<Clock::time_point> inboxDone;
    std::mutex mu;
    // Called after each folder that stored mail; the inbox goes first.
    svc.PostSyncHook = [&](int64_t) {
      std::lock_guard lk(mu);
      if (!inboxDone) inboxDone = Clock::now();
    };
    hs::HistoryService hist(svc);
    auto r = hist.InitializeAccountSync(acc->ID);
    const auto done = Clock::now();
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    firstPage = std::chrono::duration<double>(inboxDone.value_or(done) - start).count();
    firstRows = std::chrono::duration<double>(rows->At().value_or(done) - start).count();
    seeded = std::chrono::duration<double>(done - start).count();
    firstCount = r->EmailCount;
    (void)svc.StopSync(acc->ID);

    const auto extendStart = Clock::now();
    auto all = hist.ExtendInitialSync(kestiva::Context(), acc->ID, 3650);
    if (!all) return state.SkipWithError(all.error().Message().c_str());
    extendSecs = std::chrono::duration<double>(Clock::now() - extendStart).count();
    extendCount = all->EmailCount;
    svc.Shutdown(std::chrono::seconds(10));
  }
  state.counters["first_page_s"] = firstPage;
  state.counters["first_rows_s"] = firstRows;
  state.counters["first_seed_s"] = seeded;
  state.counters["first_seed_msgs"] = static_cast<double>(firstCount);
  state.counters["widen_s"] = extendSecs;
  state.counters["widen_msgs"] = static_cast<double>(extendCount);
  state.counters["seed_msgs_per_s"] =
      (seeded + extendSecs) > 0 ? static_cast<double>(firstCount + extendCount) / (seeded + extendSecs) : 0;
}
BENCHMARK(BM_Onboard)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
