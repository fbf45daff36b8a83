// Onboarding a new account from Dovecot on loopback (TLS), end to end
// through the history service into a fresh store:
//
//   Onboard  InitializeAccountSync on a generated mailbox of 10,000
//            messages over two years (ONBOARD_BENCH_MESSAGES changes the
//            size): the time until the inbox's first page is readable
//            (the first folder finished; target <= 2 s), the time until
//            its first stored batch (the newest mail, so the top of the
//            list) is readable, and the time until the seed is complete.
//            Then the history download the user asks for (everything
//            older, ExtendGroupHistory) in messages per second (target
//            >= 3,000, printed as download_goal_msgs_per_s), beside mbsync ("FSync no") downloading the same
//            folder whole in the same run; and, on a second fresh store,
//            the widening of the window to the whole history
//            (ExtendInitialSync), whose rate is the end-to-end seed rate.
//
// The mailbox is the peers' generator's (gen_corpus.py, seed 42: real
// conversations with In-Reply-To and References, forwards, lists and
// attachments; KESTIVA_PEERS_DIR points at it, default ../shared/peers
// beside the project), so the download meets the threading that real mail
// needs. It is written straight into the server's Maildir with each
// message's generated time, moved forward as a whole so that the newest is
// an hour old, as its received date, so the windows see real dates.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include "core/services/sync/conn/pool.h"
#include "core/services/sync/history/history.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace {

namespace kt = kestiva::testing;
namespace hs = kestiva::services::sync::history;
using Clock = std::chrono::steady_clock;

int Messages() {
  const char* v = std::getenv("ONBOARD_BENCH_MESSAGES");
  return v ? std::max(100, std::atoi(v)) : 10000;
}

std::string PeersDir() {
  if (const char* d = std::getenv("KESTIVA_PEERS_DIR")) return d;
  return std::string(KESTIVA_BENCH_SOURCE_DIR) + "/../../../shared/peers";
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

// The generated messages, oldest first, each with its generated time.
kestiva::Result<std::vector<std::pair<std::string, kestiva::TimePoint>>> Corpus(int n) {
  kt::TempDir work{"kestiva-onboard-corpus"};
  const std::string dir = work.path() + "/Maildir";
  auto out = kt::RunCommand({"/usr/bin/python3", PeersDir() + "/gen_corpus.py", std::to_string(n), "--seed", "42",
                             "--maildir", dir},
                            "", std::chrono::minutes(30));
  if (!out) return kestiva::Fail(out.error());
  if (out->exit_code != 0) return kestiva::Fail(kestiva::Error::New("gen_corpus.py: " + out->err.substr(0, 2000)));
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
  for (const char* sub : {"/cur", "/new"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir + sub)) files.emplace_back(e.last_write_time(), e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::string, kestiva::TimePoint>> mail;
  for (const auto& [at, path] : files) {
    std::ifstream in(path, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    mail.emplace_back(std::move(raw), std::chrono::time_point_cast<kestiva::TimePoint::duration>(std::chrono::file_clock::to_sys(at)));
  }
  return mail;
}

kestiva::Error Generate(kt::Dovecot& server, int n) {
  if (auto err = server.Append("bench", "INBOX", Raw(-1, kestiva::RealClock().Now()))) return err;
  auto mail = Corpus(n);
  if (!mail) return mail.error();
  if (mail->size() != static_cast<size_t>(n)) {
    return kestiva::Error::New("gen_corpus.py wrote " + std::to_string(mail->size()) + " messages");
  }
  const auto shift = (kestiva::RealClock().Now() - std::chrono::hours(1)) - mail->back().second;
  for (auto& m : *mail) m.second += std::chrono::duration_cast<kestiva::TimePoint::duration>(shift);
  if (auto err = server.DeliverReceived("bench", *mail)) return err;
  // Dovecot reads the new files once, outside the measured part.
  if (auto st = server.Doveadm({"mailbox", "status", "-u", "bench", "messages", "INBOX"}); !st) return st.error();
  return {};
}

// A fresh store with one group and one IMAP account.
struct Store {
  kt::TempDir dir{"kestiva-onboard-bench"};
  std::shared_ptr<kestiva::db::Database> db;
  int64_t group = 0, account = 0;
  std::string error;
  Store() {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "onboard-bench-master-key", 0);
    auto opened = kestiva::db::OpenMailDatabase(dir.path());
    if (!opened) {
      error = opened.error().Message();
      return;
    }
    db = *opened;
    kestiva::db::NewAccountGroup g;
    g.Name = "Bench";
    auto made = kestiva::db::CreateAccountGroup(*db, g);
    group = made ? made->ID : 0;
    kestiva::db::NewAccount a;
    a.GroupID = group;
    a.Email = "bench@example.com";
    a.Provider = "imap";
    a.IMAPHost = "127.0.0.1";
    a.IMAPPort = 993;
    auto acc = kestiva::db::CreateAccount(*db, a);
    if (!acc) {
      error = acc.error().Message();
      return;
    }
    account = acc->ID;
  }
};

// mbsync without fsync pulling the whole INBOX into an empty Maildir over
// TLS; seconds, its connection and sign-in included.
kestiva::Result<double> MbsyncOnce(const kt::Dovecot& server, int expect) {
  kt::TempDir work{"kestiva-onboard-mbsync"};
  const std::string w = work.path();
  // mbsync checks the certificate's host by name, and the test certificate
  // names localhost.
  std::ofstream(w + "/mbsyncrc") << "FSync no\n\nIMAPAccount bench-tls\nHost localhost\nPort " << server.imaps_port()
                                 << "\nUser bench\nPass secret\nSSLType IMAPS\nCertificateFile " << server.ca_file()
                                 << "\nAuthMechs LOGIN\n\nIMAPStore remote-tls\nAccount bench-tls\n\n"
                                 << "MaildirStore local-tls\nPath " << w << "/target/\nInbox " << w
                                 << "/target/INBOX\nSubFolders Verbatim\n\n"
                                 << "Channel bench-tls\nFar :remote-tls:\nNear :local-tls:\nPatterns INBOX\n"
                                 << "Create Near\nSync Pull\nSyncState *\n";
  std::filesystem::create_directories(w + "/target");
  const auto start = Clock::now();
  auto out = kt::RunCommand({"/usr/bin/mbsync", "-q", "-c", w + "/mbsyncrc", "bench-tls"}, "", std::chrono::minutes(10));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out) return kestiva::Fail(out.error());
  if (out->exit_code != 0) return kestiva::Fail(kestiva::Error::New("mbsync failed: " + out->err.substr(0, 2000)));
  size_t files = 0;
  for (const char* sub : {"/target/INBOX/cur", "/target/INBOX/new"}) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(w + sub, ec); !ec && it != std::filesystem::end(it); ++it) ++files;
  }
  if (files != static_cast<size_t>(expect)) {
    return kestiva::Fail(kestiva::Error::New("mbsync downloaded " + std::to_string(files) + " messages"));
  }
  return secs;
}

void BM_Onboard(benchmark::State& state) {
  kestiva::netguard::SetAllowPrivateForTesting(true);
  auto server = kt::Dovecot::Start({{"bench", "secret"}});
  if (!server) return state.SkipWithError(server.error().Message().c_str());
  const int n = Messages();
  if (auto err = Generate(**server, n)) return state.SkipWithError(err.Message().c_str());
  const uint16_t port = (*server)->imaps_port();
  const std::string ca = (*server)->ca_file();

  double firstPage = 0, firstRows = 0, seeded = 0, downloadSecs = 0, extendSecs = 0, mbsyncSecs = 0;
  int64_t firstCount = 0, downloadCount = 0, extendCount = 0, mbsyncCount = 0;
  auto factory = [port, ca](int64_t) -> kestiva::Result<std::unique_ptr<kestiva::mailprovider::MailProvider>> {
    kestiva::mailprovider::imap::Config cfg;
    cfg.email = "bench";
    cfg.password = "secret";
    cfg.host = "127.0.0.1";
    cfg.port = port;
    cfg.imapOptions.ca_file = ca;
    return std::unique_ptr<kestiva::mailprovider::MailProvider>(new kestiva::mailprovider::imap::Provider(cfg));
  };
  for (auto _ : state) {
    {
      Store st;
      if (!st.error.empty()) return state.SkipWithError(st.error.c_str());
      kestiva::services::sync::SyncService svc;
      svc.DB = st.db;
      svc.ProviderFactory = factory;
      svc.Pool = kestiva::services::sync::ConnPool::NewConnPool(st.db);
      svc.Pool->SetProviderFactory(factory);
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
      auto r = hist.InitializeAccountSync(st.account);
      const auto done = Clock::now();
      if (!r) return state.SkipWithError(r.error().Message().c_str());
      firstPage = std::chrono::duration<double>(inboxDone.value_or(done) - start).count();
      firstRows = std::chrono::duration<double>(rows->At().value_or(done) - start).count();
      seeded = std::chrono::duration<double>(done - start).count();
      firstCount = r->EmailCount;
      (void)svc.StopSync(st.account);

      // The user asks for all older mail.
      const auto downloadStart = Clock::now();
      auto all = hist.ExtendGroupHistory(st.group, 0, "inbox");
      if (!all) return state.SkipWithError(all.error().Message().c_str());
      downloadSecs = std::chrono::duration<double>(Clock::now() - downloadStart).count();
      downloadCount = all->EmailCount;
      svc.Pool->Close();
      svc.Shutdown(std::chrono::seconds(10));
    }
    {
      auto m = MbsyncOnce(**server, n + 1);
      if (!m) return state.SkipWithError(m.error().Message().c_str());
      mbsyncSecs = *m;
      mbsyncCount = n + 1;
    }
    {
      Store st;
      if (!st.error.empty()) return state.SkipWithError(st.error.c_str());
      kestiva::services::sync::SyncService svc;
      svc.DB = st.db;
      svc.ProviderFactory = factory;
      hs::HistoryService hist(svc);
      if (auto r = hist.InitializeAccountSync(st.account); !r) return state.SkipWithError(r.error().Message().c_str());
      (void)svc.StopSync(st.account);
      const auto extendStart = Clock::now();
      auto all = hist.ExtendInitialSync(kestiva::Context(), st.account, 3650);
      if (!all) return state.SkipWithError(all.error().Message().c_str());
      extendSecs = std::chrono::duration<double>(Clock::now() - extendStart).count();
      extendCount = all->EmailCount;
      svc.Shutdown(std::chrono::seconds(10));
    }
  }
  state.counters["first_page_s"] = firstPage;
  state.counters["first_rows_s"] = firstRows;
  state.counters["first_seed_s"] = seeded;
  state.counters["first_seed_msgs"] = static_cast<double>(firstCount);
  state.counters["download_s"] = downloadSecs;
  state.counters["download_msgs"] = static_cast<double>(downloadCount);
  state.counters["download_msgs_per_s"] = downloadSecs > 0 ? static_cast<double>(downloadCount) / downloadSecs : 0;
  state.counters["download_goal_msgs_per_s"] = 3000;
  state.counters["mbsync_s"] = mbsyncSecs;
  state.counters["mbsync_msgs_per_s"] = mbsyncSecs > 0 ? static_cast<double>(mbsyncCount) / mbsyncSecs : 0;
  state.counters["widen_s"] = extendSecs;
  state.counters["widen_msgs"] = static_cast<double>(extendCount);
  state.counters["seed_msgs_per_s"] =
      (seeded + extendSecs) > 0 ? static_cast<double>(firstCount + extendCount) / (seeded + extendSecs) : 0;
}
BENCHMARK(BM_Onboard)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
