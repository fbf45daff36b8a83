// The sync engine end to end, against Dovecot on loopback over TLS:
//
//   FirstSyncSideBySide  the first sync of headers and previews of a
//               generated mailbox (10,000 messages by default) through the
//               whole engine into a fresh store (and, to tell the costs
//               apart, through the engine storing nothing), taking turns in
//               each round with, on the same mailbox: Python imaplib sending
//               the very commands the engine sent (recorded by
//               record_proxy.py, replayed one after the other by
//               imaplib_same_commands.py, nothing stored; target: engine <=
//               0.8x) and mbsync with "FSync no" downloading the mailbox
//               (target: engine <= 0.5x; through the ingest service's
//               chain <= 0.8x). Every side's time includes its
//               connection and sign-in. The engine's pass fetches its
//               ranges over up to four connections; imaplib replays all of
//               their commands on one.
//   IdleToEmailsNew  a message saved by another client until the session's
//               "emails:new" (target: p95 <= 1 s).
//   Reconcile40Unchanged  one full reconcile of an account with 40
//               unchanged folders besides the Inbox (target: < 0.5 s).
//
// The mailbox comes from the peers' generator (gen_corpus.py, seed 42) and
// is served by the peers' dovecot_up.sh; KESTIVA_PEERS_DIR points at them
// (default ../shared/peers beside the project). SYNC_BENCH_MESSAGES changes
// the size. With SYNC_BENCH_INGEST=service the engine stores through the
// ingest service's chain that the desktop wires (threading, tabs, sender
// decisions; without the desktop's own hooks) instead of the plain store. With SYNC_BENCH_WORK set (a new folder), the work folder is that and is
// kept, with the mbsync configuration and the recorded commands, so the
// peers can be re-run by hand:
//
//   mbsync -q -c WORK/mbsyncrc bench-tls
//   python3 bench/sync/imaplib_same_commands.py 127.0.0.1 PORT bench bench RUN/cert.pem WORK/commands.txt 3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/imap/client.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/sync/account_hooks.h"
#include "core/services/sync/conn/pool.h"
#include "core/services/sync/folders/reconcile.h"
#include "core/services/sync/sync_service.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/tempdir.h"

#ifndef KESTIVA_BENCH_SOURCE_DIR
#define KESTIVA_BENCH_SOURCE_DIR "."
#endif

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace mp = kestiva::mailprovider;
namespace sy = kestiva::services::sync;
namespace kt = kestiva::testing;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string PeersDir() {
  if (const char* d = std::getenv("KESTIVA_PEERS_DIR")) return d;
  return std::string(KESTIVA_BENCH_SOURCE_DIR) + "/../../../shared/peers";
}

kestiva::Result<kt::CommandOutput> Run(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit = std::chrono::minutes(10)) {
  auto out = kt::RunCommand(argv, "", limit);
  if (!out) return kestiva::Fail(out.error());
  if (out->exit_code != 0) {
    return kestiva::Fail(
        kestiva::Error::New(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " + out->err.substr(0, 2000)));
  }
  return out;
}

// A store in its own folder with one account and its Inbox, ready for a
// first forward sync from UID 1.
struct Store {
  kt::TempDir dir{"kestiva-sync-bench-db"};
  std::shared_ptr<kestiva::db::Database> db;
  int64_t account = 0;
  int64_t inbox = 0;
  std::string error;
};

std::unique_ptr<Store> NewStore(bool with_inbox = true) {
  auto s = std::make_unique<Store>();
  ::setenv("KESTIVA_ENCRYPTION_KEY", "sync-bench-master-key", 0);
  auto opened = kestiva::db::OpenMailDatabase(s->dir.path());
  if (!opened) {
    s->error = opened.error().Message();
    return s;
  }
  s->db = *opened;
  kestiva::db::NewAccountGroup g;
  g.Name = "Bench";
  auto group = kestiva::db::CreateAccountGroup(*s->db, g);
  kestiva::db::NewAccount a;
  a.GroupID = group ? group->ID : 0;
  a.Email = "bench@example.com";
  a.Provider = "imap";
  a.IMAPHost = "127.0.0.1";
  a.IMAPPort = 993;
  auto acc = kestiva::db::CreateAccount(*s->db, a);
  if (!acc) {
    s->error = acc.error().Message();
    return s;
  }
  s->account = acc->ID;
  if (with_inbox) {
    kestiva::db::Folder f;
    f.AccountID = s->account;
    f.RemoteName = "INBOX";
    f.FolderType = "inbox";
    auto folder = kestiva::db::CreateFolder(*s->db, f);
    if (!folder) {
      s->error = folder.error().Message();
      return s;
    }
    s->inbox = folder->ID;
    kestiva::Ignore(s->db->Exec("UPDATE folders SET last_uid = 0 WHERE id = ?", {s->inbox}));
  }
  return s;
}

int64_t CountRows(kestiva::db::Database& db, int64_t account) {
  auto r = db.QueryRow("SELECT COUNT(*) FROM emails WHERE account_id = ?", {account});
  return r.ok() ? r.Int64(0) : -1;
}

sy::ProviderFactory Factory(uint16_t port, const std::string& user, const std::string& password,
                            const std::string& ca_file) {
  return [=](int64_t) -> kestiva::Result<std::unique_ptr<mp::MailProvider>> {
    mp::imap::Config cfg;
    cfg.email = user;
    cfg.password = password;
    cfg.host = "127.0.0.1";
    cfg.port = port;
    cfg.imapOptions.ca_file = ca_file;
    return std::unique_ptr<mp::MailProvider>(new mp::imap::Provider(cfg));
  };
}

// ---- First sync ---------------------------------------------------------------

struct FirstSyncSetup {
  std::optional<kt::TempDir> tmp;
  std::string work;
  std::string run_dir, cert, key, commands, mbsyncrc;
  uint16_t imaps_port = 0;
  int messages = 0;
  std::string error;
  double engine_s = 0, engine_nostore_s = 0, imaplib_s = 0, mbsync_s = 0, vs_imaplib = 0, vs_mbsync = 0;

  ~FirstSyncSetup() {
    if (!run_dir.empty())
      kestiva::Ignore(kt::RunCommand({"/bin/bash", PeersDir() + "/dovecot_down.sh", run_dir}, "", 30s));
  }
};

// Takes every batch and stores nothing: the engine's pass without the
// store, to tell the two costs apart.
class DroppingIngest : public sy::folders::Ingest {
 public:
  sy::folders::IngestOutcome IngestBatch(const kestiva::Context&, const sy::ProviderPtr&, const kestiva::db::Account&,
                                         const kestiva::db::Folder&, sy::folders::Messages messages,
                                         sy::folders::IngestKind) override {
    dropped += static_cast<int64_t>(messages.size());
    return {static_cast<int64_t>(messages.size()), kestiva::Error()};
  }
  kestiva::Result<int64_t> IngestDeltaMessage(const kestiva::Context&, const kestiva::db::Account&,
                                              const mp::ProviderMessage&, const std::vector<kestiva::db::Folder>&,
                                              bool) override {
    return 0;
  }
  std::atomic<int64_t> dropped{0};
};

// One first sync through the engine into a fresh store (or, with
// store_rows false, through the engine storing nothing); seconds, including
// the connection and sign-in. The pass runs as a session's does: on the
// account's own connection, with the connection pool lending it the free
// background connections of the account for a folder far behind.
kestiva::Result<double> EngineFirstSync(uint16_t port, const std::string& ca, int expect, bool store_rows = true) {
  auto store = NewStore();
  if (!store->error.empty()) return kestiva::Fail(kestiva::Error::New(store->error));
  sy::SyncService svc;
  svc.DB = store->db;
  auto dropping = std::make_shared<DroppingIngest>();
  if (!store_rows) {
    svc.Ingest = dropping;
  } else if (const char* chain = std::getenv("SYNC_BENCH_INGEST"); chain && std::string(chain) == "service") {
    kestiva::services::ingest::Options opts;
    opts.db = store->db;
    svc.Ingest = kestiva::services::ingest::NewIngestService(std::move(opts));
  }
  svc.ProviderFactory = Factory(port, "bench", "bench", ca);
  sy::ConnPoolOptions pool_opts;
  pool_opts.start_reaper = false;
  svc.Pool = sy::ConnPool::NewConnPool(store->db, pool_opts);
  svc.Pool->SetProviderFactory(svc.ProviderFactory);
  auto start = Steady::now();
  kestiva::Error err;
  if (auto made = svc.ProviderFactory(store->account); !made) {
    err = made.error();
  } else {
    std::shared_ptr<mp::MailProvider> provider(std::move(*made));
    err = provider->Connect(kestiva::Context());
    if (!err) err = svc.folderSync().syncOnceWithProvider(kestiva::Context(), store->account, provider);
    kestiva::Ignore(provider->Close());
  }
  double secs = Seconds(Steady::now() - start);
  svc.Pool->Close();
  svc.Shutdown(10s);
  if (err) return kestiva::Fail(err);
  int64_t rows = store_rows ? CountRows(*store->db, store->account) : dropping->dropped.load();
  if (rows != expect) {
    return kestiva::Fail(kestiva::Error::New("stored " + std::to_string(rows) + " of " + std::to_string(expect)));
  }
  return secs;
}

FirstSyncSetup* g_first = nullptr;

FirstSyncSetup& First() {
  static FirstSyncSetup s;
  static bool made = false;
  if (made) return s;
  made = true;
  g_first = &s;
  kestiva::netguard::SetAllowPrivateForTesting(true);
  s.messages = std::getenv("SYNC_BENCH_MESSAGES") ? std::atoi(std::getenv("SYNC_BENCH_MESSAGES")) : 10000;
  const std::string peers = PeersDir();
  if (const char* keep = std::getenv("SYNC_BENCH_WORK")) {
    s.work = keep;
    std::filesystem::create_directories(s.work);
  } else {
    s.tmp.emplace("kestiva-sync-bench");
    s.work = s.tmp->path();
  }
  const std::string w = s.work;
  // Dovecot's own processes read the run folder inside it.
  std::filesystem::permissions(w, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                      std::filesystem::perms::others_exec);
  auto t0 = Steady::now();
  if (auto r = Run({"/usr/bin/python3", peers + "/gen_corpus.py", std::to_string(s.messages), "--seed", "42",
                    "--maildir", w + "/Maildir"});
      !r) {
    s.error = r.error().Message();
    return s;
  }
  if (auto r = Run({"/bin/cp", "-al", w + "/Maildir", w + "/dovecot-maildir"}); !r) {
    s.error = r.error().Message();
    return s;
  }
  s.run_dir = w + "/dovecot-run";
  auto up = Run({"/bin/bash", peers + "/dovecot_up.sh", w + "/dovecot-maildir", s.run_dir}, 2min);
  if (!up) {
    s.error = up.error().Message();
    s.run_dir.clear();
    return s;
  }
  std::istringstream env(up->out);
  for (std::string line; std::getline(env, line);) {
    if (line.rfind("IMAPS_PORT=", 0) == 0) s.imaps_port = static_cast<uint16_t>(std::stoi(line.substr(11)));
  }
  s.cert = s.run_dir + "/cert.pem";
  s.key = s.run_dir + "/key.pem";
  std::fprintf(stderr, "sync bench: %d messages generated and served in %.1f s (work folder %s)\n", s.messages,
               Seconds(Steady::now() - t0), w.c_str());

  // The first pass also builds Dovecot's index and cache; it goes through
  // the recorder, so the commands the engine sends are known.
  s.commands = w + "/commands.txt";
  kt::ProcessIO io;
  io.output_file = w + "/record_proxy.log";
  auto proxy = kt::Process::Start({"/usr/bin/python3", std::string(KESTIVA_BENCH_SOURCE_DIR) + "/record_proxy.py",
                                   w + "/proxy.port", std::to_string(s.imaps_port), s.cert, s.key, s.commands},
                                  io);
  if (!proxy) {
    s.error = proxy.error().Message();
    return s;
  }
  uint16_t proxy_port = 0;
  for (int i = 0; i < 200 && proxy_port == 0; ++i) {
    std::ifstream pf(w + "/proxy.port");
    int p = 0;
    if (pf >> p) proxy_port = static_cast<uint16_t>(p);
    if (!proxy_port) std::this_thread::sleep_for(50ms);
  }
  if (!proxy_port) {
    s.error = "record_proxy.py did not start: " + kt::ReadFileTail(w + "/record_proxy.log");
    return s;
  }
  auto warm = EngineFirstSync(proxy_port, s.cert, s.messages);
  (*proxy)->Stop();
  if (!warm) {
    s.error = "engine warm-up: " + warm.error().Message();
    return s;
  }
  std::fprintf(stderr, "sync bench: warm-up first sync through the recorder %.2f s; commands in %s:\n", *warm,
               s.commands.c_str());
  {
    std::ifstream cmds(s.commands);
    std::map<std::string, int> verbs;
    std::string first_fetch;
    for (std::string line; std::getline(cmds, line);) {
      std::string verb = line.substr(0, line.find(' '));
      if (verb == "UID") verb = line.substr(0, line.find(' ', 4));
      if (verbs[verb]++ == 0 && verb == "UID FETCH") first_fetch = line;
    }
    for (const auto& [verb, n] : verbs) std::fprintf(stderr, "  %5d %s\n", n, verb.c_str());
    if (!first_fetch.empty()) std::fprintf(stderr, "  e.g. %s\n", first_fetch.substr(0, 300).c_str());
  }

  s.mbsyncrc = w + "/mbsyncrc";
  std::ofstream rc(s.mbsyncrc);
  rc << "FSync no\n\n"
     << "IMAPAccount bench-tls\nHost 127.0.0.1\nPort " << s.imaps_port
     << "\nUser bench\nPass bench\nSSLType IMAPS\nCertificateFile " << s.cert << "\nAuthMechs LOGIN\n\n"
     << "IMAPStore remote-tls\nAccount bench-tls\n\n"
     << "MaildirStore local-tls\nPath " << w << "/mbsync-target/\nInbox " << w
     << "/mbsync-target/INBOX\nSubFolders Verbatim\n\n"
     << "Channel bench-tls\nFar :remote-tls:\nNear :local-tls:\nPatterns INBOX\nCreate Near\nSync Pull\n"
     << "SyncState *\n";
  return s;
}

kestiva::Result<double> ImaplibOnce(const FirstSyncSetup& s) {
  auto out = Run({"/usr/bin/python3", std::string(KESTIVA_BENCH_SOURCE_DIR) + "/imaplib_same_commands.py", "127.0.0.1",
                  std::to_string(s.imaps_port), "bench", "bench", s.cert, s.commands, "1"});
  if (!out) return kestiva::Fail(out.error());
  double t = 0;
  std::istringstream in(out->out);
  if (!(in >> t)) return kestiva::Fail(kestiva::Error::New("no time from the imaplib script: " + out->out));
  return t;
}

kestiva::Result<double> MbsyncOnce(const FirstSyncSetup& s) {
  const std::string target = s.work + "/mbsync-target";
  std::filesystem::remove_all(target);
  std::filesystem::create_directories(target);
  auto start = Steady::now();
  auto out = Run({"/usr/bin/mbsync", "-q", "-c", s.mbsyncrc, "bench-tls"});
  double secs = Seconds(Steady::now() - start);
  if (!out) return kestiva::Fail(out.error());
  size_t files = 0;
  for (const char* sub : {"/INBOX/cur", "/INBOX/new"}) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(target + sub, ec); !ec && it != std::filesystem::end(it); ++it) {
      ++files;
    }
  }
  if (files != static_cast<size_t>(s.messages)) {
    return kestiva::Fail(kestiva::Error::New("mbsync downloaded " + std::to_string(files) + " messages"));
  }
  return secs;
}

// The sides take turns within each round, so that the load of a shared
// machine weighs on all of them alike; ratios are taken per round.
void BM_FirstSyncSideBySide(benchmark::State& state) {
  FirstSyncSetup& s = First();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<double> engine, nostore, imaplib, mbsync, vs_imaplib, vs_mbsync;
  for (auto _ : state) {
    auto e = EngineFirstSync(s.imaps_port, s.cert, s.messages);
    if (!e) return state.SkipWithError(e.error().Message().c_str());
    auto n = EngineFirstSync(s.imaps_port, s.cert, s.messages, false);
    if (!n) return state.SkipWithError(n.error().Message().c_str());
    auto i = ImaplibOnce(s);
    if (!i) return state.SkipWithError(i.error().Message().c_str());
    auto m = MbsyncOnce(s);
    if (!m) return state.SkipWithError(m.error().Message().c_str());
    engine.push_back(*e);
    nostore.push_back(*n);
    imaplib.push_back(*i);
    mbsync.push_back(*m);
    vs_imaplib.push_back(*e / *i);
    vs_mbsync.push_back(*e / *m);
    state.SetIterationTime(*e);
  }
  s.engine_s = Percentile(engine, 0.5);
  s.engine_nostore_s = Percentile(nostore, 0.5);
  s.imaplib_s = Percentile(imaplib, 0.5);
  s.mbsync_s = Percentile(mbsync, 0.5);
  s.vs_imaplib = Percentile(vs_imaplib, 0.5);
  s.vs_mbsync = Percentile(vs_mbsync, 0.5);
  state.counters["messages"] = s.messages;
  state.counters["engine_s"] = s.engine_s;
  state.counters["imaplib_s"] = s.imaplib_s;
  state.counters["mbsync_s"] = s.mbsync_s;
}
BENCHMARK(BM_FirstSyncSideBySide)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- IDLE to "emails:new" -------------------------------------------------------

class ArrivalEmitter : public kestiva::events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    if (name != "emails:new" || !payload.contains("count")) return;
    {
      std::lock_guard lk(mu_);
      ++arrivals_;
    }
    cv_.notify_all();
  }
  bool IsAppFocused() const override { return false; }
  int Arrivals() {
    std::lock_guard lk(mu_);
    return arrivals_;
  }
  bool WaitBeyond(int seen, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return arrivals_ > seen; });
  }

 private:
  std::mutex mu_;  // guards arrivals_
  std::condition_variable cv_;
  int arrivals_ = 0;
};

double g_idle_p50 = 0, g_idle_p95 = 0;

void BM_IdleToEmailsNew(benchmark::State& state) {
  kestiva::netguard::SetAllowPrivateForTesting(true);
  auto server = kt::Dovecot::Start({{"bench", "secret"}});
  if (!server) return state.SkipWithError(server.error().Message().c_str());
  auto store = NewStore();
  if (!store->error.empty()) return state.SkipWithError(store->error.c_str());
  auto emitter = std::make_shared<ArrivalEmitter>();
  sy::SyncService svc;
  svc.DB = store->db;
  svc.Events = emitter;
  svc.ProviderFactory = Factory((*server)->imaps_port(), "bench", "secret", (*server)->ca_file());
  svc.startLoop(store->account);
  for (int i = 0;
       i < 400 && (!svc.session(store->account) || svc.session(store->account)->Snapshot().ConnState != sy::kConnPush);
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  if (svc.session(store->account)->Snapshot().ConnState != sy::kConnPush) {
    return state.SkipWithError("the session did not reach push");
  }
  auto other = kestiva::imap::Client::Connect(kestiva::Context(), "127.0.0.1", (*server)->imaps_port(), "bench",
                                              "secret", {(*server)->ca_file()});
  if (!other) return state.SkipWithError(other.error().Message().c_str());
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    ++n;
    std::string msg = "From: Ann <ann@example.org>\r\nTo: bench@example.com\r\nSubject: ping " + std::to_string(n) +
                      "\r\nMessage-ID: <ping" + std::to_string(n) + "@example.org>\r\nDate: Mon, 1 Apr 2024 " +
                      "10:00:00 +0000\r\n\r\nping\r\n";
    int seen = emitter->Arrivals();
    auto start = Steady::now();
    if (auto err = (*other)->AppendToFolder("INBOX", msg, {})) return state.SkipWithError(err.Message().c_str());
    if (!emitter->WaitBeyond(seen, 10s)) return state.SkipWithError("no emails:new within 10 s");
    double d = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    ms.push_back(d);
    state.SetIterationTime(d / 1000);
  }
  kestiva::Ignore((*other)->Logout());
  svc.Shutdown(10s);
  g_idle_p50 = Percentile(ms, 0.5);
  g_idle_p95 = Percentile(ms, 0.95);
  state.counters["p50_ms"] = g_idle_p50;
  state.counters["p95_ms"] = g_idle_p95;
}
BENCHMARK(BM_IdleToEmailsNew)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Reconciling 40 unchanged folders ----------------------------------------------

double g_reconcile_first = 0, g_reconcile_steady = 0;

void BM_Reconcile40Unchanged(benchmark::State& state) {
  kestiva::netguard::SetAllowPrivateForTesting(true);
  auto server = kt::Dovecot::Start({{"bench", "secret"}});
  if (!server) return state.SkipWithError(server.error().Message().c_str());
  {
    auto c = kestiva::imap::Client::Connect(kestiva::Context(), "127.0.0.1", (*server)->imaps_port(), "bench", "secret",
                                            {(*server)->ca_file()});
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    for (int f = 0; f < 40; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "Projects/P%02d", f);
      if (auto err = (*c)->CreateFolder(name)) return state.SkipWithError(err.Message().c_str());
      for (int m = 0; m < 25; ++m) {
        std::string msg = "From: Bob <bob@example.org>\r\nTo: bench@example.com\r\nSubject: note " + std::to_string(f) +
                          "-" + std::to_string(m) + "\r\nMessage-ID: <n" + std::to_string(f) + "-" + std::to_string(m) +
                          "@example.org>\r\nDate: Mon, 1 Apr 2024 10:00:00 +0000\r\n\r\n" + "note\r\n";
        if (auto err = (*c)->AppendToFolder(name, msg, {})) return state.SkipWithError(err.Message().c_str());
      }
    }
    kestiva::Ignore((*c)->Logout());
  }
  auto store = NewStore(false);
  if (!store->error.empty()) return state.SkipWithError(store->error.c_str());
  sy::SyncService svc;
  svc.DB = store->db;
  svc.ProviderFactory = Factory((*server)->imaps_port(), "bench", "secret", (*server)->ca_file());
  kestiva::Context ctx;
  if (auto err = sy::bootstrapAccountFolders(svc, ctx, store->account))
    return state.SkipWithError(err.Message().c_str());
  kestiva::Ignore(store->db->Exec("UPDATE folders SET last_uid = 0 WHERE account_id = ?", {store->account}));
  if (auto err = svc.syncOnce(store->account)) return state.SkipWithError(err.Message().c_str());
  int64_t rows = CountRows(*store->db, store->account);
  if (rows < 1000) return state.SkipWithError(("stored only " + std::to_string(rows)).c_str());

  auto provider = svc.newProvider(store->account);
  if (!provider || (*provider)->Connect(ctx)) return state.SkipWithError("connect");
  kestiva::services::sync::folders::Reconciler rec(svc.folderSync(), store->account, {}, svc.clockRef().Now());
  // The first reconcile on a connection is complete for every folder; the
  // ones after it are the steady cadence.
  auto start = Steady::now();
  if (auto err = rec.reconcileAll(ctx, *provider)) return state.SkipWithError(err.Message().c_str());
  g_reconcile_first = Seconds(Steady::now() - start);
  std::vector<double> times;
  for (auto _ : state) {
    auto t = Steady::now();
    if (auto err = rec.reconcileAll(ctx, *provider)) return state.SkipWithError(err.Message().c_str());
    double secs = Seconds(Steady::now() - t);
    state.SetIterationTime(secs);
    times.push_back(secs);
  }
  kestiva::Ignore((*provider)->Close());
  if (CountRows(*store->db, store->account) != rows) state.SkipWithError("a reconcile of unchanged folders wrote rows");
  g_reconcile_steady = Percentile(times, 0.5);
  state.counters["first_s"] = g_reconcile_first;
  state.counters["folders"] = 41;
}
BENCHMARK(BM_Reconcile40Unchanged)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_first != nullptr && g_first->engine_s > 0) {
    const FirstSyncSetup& s = *g_first;
    const char* chain = std::getenv("SYNC_BENCH_INGEST");
    const bool service = chain && std::string(chain) == "service";
    std::printf("first sync of %d messages over TLS (medians): engine into the store%s %.3f s", s.messages,
                service ? " through the ingest service" : "", s.engine_s);
    if (s.engine_nostore_s > 0) std::printf(" (storing nothing %.3f s)", s.engine_nostore_s);
    // The ingest chain threads, files and checks senders besides storing,
    // so its goal beside mbsync is looser than the plain store's.
    std::printf(
        ", imaplib same commands %.3f s (ratio %.2fx, target <= 0.8x), mbsync FSync no %.3f s (ratio %.2fx, "
        "target <= %.1fx); ratios are medians of the per-round ratios",
        s.imaplib_s, s.vs_imaplib, s.mbsync_s, s.vs_mbsync, service ? 0.8 : 0.5);
    std::printf("\n");
  }
  if (g_idle_p95 > 0) {
    std::printf("IDLE to emails:new: p50 %.0f ms, p95 %.0f ms (target p95 <= 1000 ms)\n", g_idle_p50, g_idle_p95);
  }
  if (g_reconcile_steady > 0) {
    std::printf(
        "reconcile of 40 unchanged folders and the Inbox: %.3f s per pass (first on a connection %.3f s; "
        "target < 0.5 s)\n",
        g_reconcile_steady, g_reconcile_first);
  }
  benchmark::Shutdown();
  return 0;
}
