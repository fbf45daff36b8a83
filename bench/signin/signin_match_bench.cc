// The matching after "Sign in on this computer…", against Dovecot on
// loopback over TLS, beside the plain IMAP fetch of the same headers:
//
//   MatchAfterSignInSideBySide  an account whose messages (10,000 by
//               default) this computer holds only as the sync server gave
//               them, with no address on the mail server, 2% of them with
//               a change the user made meanwhile (a move out of the Inbox,
//               a flag), is signed in to here. Timed: from the connection to
//               every row matched with its copy on the server (the folder
//               listings and the one write; target: <= 60 s), and to the
//               end of the whole first pass a session runs then (the
//               matching, the folders followed and their forward sync).
//               Taking turns in each round with Python imaplib fetching
//               every message's UID, received time and Message-ID in one
//               command (imaplib_index.py), what the matching reads. Every
//               side's time includes its connection and sign-in.
//
// The mailbox comes from the peers' generator (gen_corpus.py, seed 42) and
// is served by the peers' dovecot_up.sh; KESTIVA_PEERS_DIR points at them
// (default ../shared/peers beside the project). SIGNIN_BENCH_MESSAGES
// changes the size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/sync/folders/folders.h"
#include "testing/process.h"
#include "testing/tempdir.h"

#ifndef KESTIVA_BENCH_SOURCE_DIR
#define KESTIVA_BENCH_SOURCE_DIR "."
#endif

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace mp = kestiva::mailprovider;
namespace kt = kestiva::testing;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

// The Message-ID header of one message file ("" without one).
std::string MessageIDOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.size() > 11 && kestiva::EqualFoldASCII(line.substr(0, 11), "Message-ID:")) {
      return std::string(kestiva::TrimSpace(line.substr(11)));
    }
  }
  return "";
}

struct Setup {
  std::optional<kt::TempDir> tmp;
  std::string work, run_dir, cert;
  uint16_t imaps_port = 0;
  std::vector<std::string> message_ids;
  std::string error;
  ~Setup() {
    if (!run_dir.empty())
      kestiva::Ignore(kt::RunCommand({"/bin/bash", PeersDir() + "/dovecot_down.sh", run_dir}, "", 30s));
  }
};

Setup& TheSetup() {
  static Setup s;
  static bool made = false;
  if (made) return s;
  made = true;
  kestiva::netguard::SetAllowPrivateForTesting(true);
  const int n = std::getenv("SIGNIN_BENCH_MESSAGES") ? std::atoi(std::getenv("SIGNIN_BENCH_MESSAGES")) : 10000;
  s.tmp.emplace("kestiva-signin-bench");
  s.work = s.tmp->path();
  std::filesystem::permissions(s.work, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  if (auto r = Run({"/usr/bin/python3", PeersDir() + "/gen_corpus.py", std::to_string(n), "--seed", "42", "--maildir",
                    s.work + "/Maildir"});
      !r) {
    s.error = r.error().Message();
    return s;
  }
  for (const char* sub : {"/Maildir/cur", "/Maildir/new"}) {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(s.work + sub, ec)) {
      std::string id = MessageIDOf(f.path());
      if (!id.empty()) s.message_ids.push_back(std::move(id));
    }
  }
  if (auto r = Run({"/bin/cp", "-al", s.work + "/Maildir", s.work + "/dovecot-maildir"}); !r) {
    s.error = r.error().Message();
    return s;
  }
  s.run_dir = s.work + "/dovecot-run";
  auto up = Run({"/bin/bash", PeersDir() + "/dovecot_up.sh", s.work + "/dovecot-maildir", s.run_dir}, 2min);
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
  std::fprintf(stderr, "signin bench: %zu messages with a Message-ID, served on port %u\n", s.message_ids.size(),
               s.imaps_port);
  return s;
}

// A fresh store with the account as this computer holds it just after the
// sign-in here: its rows as the sync server gave them, and the changes the
// user made before the sign-in waiting on 2% of them.
struct Store {
  kt::TempDir dir{"kestiva-signin-bench-db"};
  std::shared_ptr<kestiva::db::Database> db;
  kestiva::db::Account account;
};

kestiva::Result<std::unique_ptr<Store>> NewStore(const std::vector<std::string>& ids) {
  auto s = std::make_unique<Store>();
  ::setenv("KESTIVA_ENCRYPTION_KEY", "signin-bench-master-key", 0);
  auto opened = kestiva::db::OpenMailDatabase(s->dir.path());
  if (!opened) return kestiva::Fail(opened.error());
  s->db = *opened;
  kestiva::db::NewAccountGroup g;
  g.Name = "Bench";
  auto group = kestiva::db::CreateAccountGroup(*s->db, g);
  if (!group) return kestiva::Fail(group.error());
  kestiva::db::NewAccount a;
  a.GroupID = group->ID;
  a.Email = "bench@example.com";
  a.Provider = "imap";
  a.IMAPHost = "127.0.0.1";
  a.IMAPPort = 993;
  auto acc = kestiva::db::CreateAccount(*s->db, a);
  if (!acc) return kestiva::Fail(acc.error());
  if (kestiva::Error e = kestiva::db::AdoptOwnSignIn(*s->db, acc->ID, "password")) return kestiva::Fail(e);
  auto account = kestiva::db::GetAccount(*s->db, acc->ID);
  if (!account) return kestiva::Fail(account.error());
  s->account = *account;
  int64_t folder[2] = {0, 0};
  const char* names[2][2] = {{"INBOX", "inbox"}, {"Archive", "archive"}};
  for (int i = 0; i < 2; ++i) {
    kestiva::db::Folder f;
    f.AccountID = acc->ID;
    f.RemoteName = names[i][0];
    f.FolderType = names[i][1];
    auto made = kestiva::db::CreateFolder(*s->db, f);
    if (!made) return kestiva::Fail(made.error());
    folder[i] = made->ID;
  }
  auto tx = s->db->Begin();
  if (!tx) return kestiva::Fail(tx.error());
  for (size_t i = 0; i < ids.size(); ++i) {
    const bool archived = i % 100 == 0, flagged = i % 100 == 50;
    const std::string row = "h" + std::to_string(i);
    auto r = tx->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, folder_name, is_important) VALUES (?, ?, ?, ?, ?, 'Ann', 'ann@example.com', 'Note', '', "
        "'2024-01-01T10:00:00Z', ?, ?)",
        {row, acc->ID, folder[archived ? 1 : 0], -1 - static_cast<int64_t>(i), ids[i], archived ? "Archive" : "INBOX",
         flagged});
    if (!r) return kestiva::Fail(r.error());
    if (!archived && !flagged) continue;
    auto o = tx->Exec(
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, source_remote, provider_msgid, "
        "rfc_message_id, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'INBOX', '', ?, 'pending', 0, 0)",
        {"op-" + row, row, acc->ID, archived ? "move" : "set_flag", "k-" + row,
         archived ? R"({"target_folder_type":"archive"})" : R"({"flag":"flagged","value":true})", ids[i]});
    if (!o) return kestiva::Fail(o.error());
  }
  if (kestiva::Error e = tx->Commit()) return kestiva::Fail(e);
  return s;
}

int64_t Unmatched(kestiva::db::Database& db) {
  auto r = db.QueryRow("SELECT COUNT(*) FROM emails WHERE is_deleted = 0 AND COALESCE(provider_message_id, '') = ''");
  return r.ok() ? r.Int64(0) : -1;
}

struct EngineTimes {
  double match_s = 0, first_pass_s = 0;
};

kestiva::Result<EngineTimes> EngineOnce(const Setup& s) {
  auto store = NewStore(s.message_ids);
  if (!store) return kestiva::Fail(store.error());
  mp::imap::Config cfg;
  cfg.email = "bench";
  cfg.password = "bench";
  cfg.host = "127.0.0.1";
  cfg.port = s.imaps_port;
  cfg.imapOptions.ca_file = s.cert;
  auto provider = std::make_shared<mp::imap::Provider>(cfg);
  kestiva::services::sync::folders::Env env;
  env.db = (*store)->db;
  kestiva::services::sync::folders::FolderSync sync(kestiva::services::sync::folders::WithDefaults(env));
  EngineTimes out;
  const auto start = Steady::now();
  kestiva::Error err = provider->Connect(kestiva::Context());
  if (!err) err = sync.matchSyncServerCopies(kestiva::Context(), provider, (*store)->account);
  out.match_s = Seconds(Steady::now() - start);
  const int64_t left = Unmatched(*(*store)->db);
  if (!err) err = sync.syncOnceWithProvider(kestiva::Context(), (*store)->account.ID, provider);
  out.first_pass_s = Seconds(Steady::now() - start);
  kestiva::Ignore(provider->Close());
  if (err) return kestiva::Fail(err);
  if (left != 0) return kestiva::Fail(kestiva::Error::New(std::to_string(left) + " rows left unmatched"));
  return out;
}

kestiva::Result<double> ImaplibOnce(const Setup& s) {
  auto out = Run({"/usr/bin/python3", std::string(KESTIVA_BENCH_SOURCE_DIR) + "/imaplib_index.py",
                  std::to_string(s.imaps_port), s.cert, std::to_string(s.message_ids.size())});
  if (!out) return kestiva::Fail(out.error());
  double t = 0;
  std::istringstream in(out->out);
  if (!(in >> t)) return kestiva::Fail(kestiva::Error::New("no time from the imaplib script: " + out->out));
  return t;
}

// The sides take turns within each round, so that the load of a shared
// machine weighs on both alike; the ratio is taken per round.
void BM_MatchAfterSignInSideBySide(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // Dovecot builds its index and cache at the first listing.
  if (auto warm = ImaplibOnce(s); !warm) return state.SkipWithError(warm.error().Message().c_str());
  std::vector<double> match, pass, imaplib, ratio;
  for (auto _ : state) {
    auto e = EngineOnce(s);
    if (!e) return state.SkipWithError(e.error().Message().c_str());
    auto i = ImaplibOnce(s);
    if (!i) return state.SkipWithError(i.error().Message().c_str());
    match.push_back(e->match_s);
    pass.push_back(e->first_pass_s);
    imaplib.push_back(*i);
    ratio.push_back(e->match_s / *i);
    state.SetIterationTime(e->match_s);
  }
  state.counters["messages"] = static_cast<double>(s.message_ids.size());
  state.counters["match_s"] = Median(match);
  state.counters["first_pass_s"] = Median(pass);
  state.counters["imaplib_s"] = Median(imaplib);
  state.counters["match_vs_imaplib"] = Median(ratio);
  std::fprintf(stderr,
               "signin bench: %zu messages: matched in %.2f s (whole first pass %.2f s); imaplib fetching the same "
               "headers %.2f s; ratio %.2f (medians of %zu rounds)\n",
               s.message_ids.size(), Median(match), Median(pass), Median(imaplib), Median(ratio), match.size());
}
BENCHMARK(BM_MatchAfterSignInSideBySide)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
