// The hub's start-up, serving and shutdown (kestiva-sync with no argument).
//
// In order: the public-only model client and umask 077; settings; the store;
// the master key source; authentication and the API server; the vault and,
// with it, the mail engine and what hangs on it; the sealed channel; local
// authentication; the handler; the relay (registration, tunnel, change
// notifier, join hooks, tunnel status); the orphan watch and the hourly
// statistics; the listener and the "endpoint" file. SIGINT or SIGTERM
// drains open requests for at most 15 s; then the relay stops and the store
// closes.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/agent/llm/llm.h"
#include "core/base/files.h"
#include "core/base/folder_lock.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/e2e/config.h"
#include "core/encryption/gcm.h"
#include "core/keys/bytes.h"
#include "core/net/http_server.h"
#include "server/cmd/kestiva-sync/cli.h"
#include "server/cmd/kestiva-sync/engine.h"
#include "server/cmd/kestiva-sync/ownership.h"
#include "server/cmd/kestiva-sync/webpush.h"
#include "server/cmd/kestiva-sync/internal.h"
#include "server/internal/api/server.h"
#include "server/internal/auth/auth.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/orphan/orphan.h"
#include "server/internal/relayagent/relayagent.h"
#include "server/internal/reqstats/reqstats.h"
#include "server/internal/store/shared.h"
#include "server/internal/store/store.h"
#include "server/internal/transport/transport.h"
#include "server/internal/vault/vault.h"

namespace kestiva::server::cli {

namespace {

[[noreturn]] void Fatal(const std::string& message) {
  Logf("%s", message.c_str());
  std::exit(1);
}

// "host:port"; a bracketed IPv6 host loses its brackets.
bool SplitAddr(const std::string& addr, std::string& host, uint16_t& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(addr.c_str() + colon + 1, &end, 10);
  if (end == addr.c_str() + colon + 1 || *end != '\0' || p < 0 || p > 65535) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

int64_t EnvPositive(const char* name) {
  std::string v(TrimSpace(EnvOr(name)));
  if (v.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != '\0' || n < 1) return 0;
  return n;
}

// A token file written by hand is trusted only when it is long enough to
// be a secret and no one else can read or replace it.
bool TokenFileSound(const std::string& path, const std::string& token) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return false;
  return token.size() >= 32;
}

// Where the vault key was read from, as the operator names it.
std::string VaultKeySource() {
  const std::string file = EnvOr("KESTIVA_SYNC_KEY_FILE");
  return file.empty() ? "KESTIVA_SYNC_KEY" : file;
}

Error VaultKeyMismatch(const std::string& dir) {
  return Errorf(
      "vault: the key in %s is not the key this hub's data is sealed with (the store keeps the fingerprint of "
      "another one): start every process of this hub with the key it was first started with "
      "(KESTIVA_SYNC_KEY_FILE names its file; by default %s/sealer.key); with another key no sealed credential, "
      "secret or sealed-channel key would open",
      VaultKeySource().c_str(), dir.c_str());
}

std::string SharedIdentityFailure(const std::string& dir, const Error& err) {
  if (!Is(err, encryption::ErrAuthFailed)) {
    return "e2e: the sealed channel did not load (" + err.Message() +
           "); a hub on PostgreSQL serves devices only through it, so this process does not start";
  }
  return "e2e: the hub identity in the database does not open with the vault key in " + VaultKeySource() + " (" +
         err.Message() +
         "): it opens only with the key it was sealed with, which every process must be given "
         "(KESTIVA_SYNC_KEY_FILE; by default " +
         dir +
         "/sealer.key). If that key is lost, so is the identity: remove it from the database "
         "(DELETE FROM e2e_keys;), start the hub, and pair every device again";
}

// The data folder is this process's for its whole life: a second hub on it
// would keep replay memory of its own (a captured sealed request would run
// again there), dial the relay as the same tunnel and write the same
// files. The processes of a hub on a shared database hold their folder
// together, and keep an embedded hub out of it.
FolderLock HoldDataFolder(const std::string& dir, bool shared_store) {
  auto lock = FolderLock::Take(dir + "/" + kHubLockFile, !shared_store);
  if (lock) return std::move(*lock);
  const FolderHolder* holder = HolderOf(lock.error());
  if (holder == nullptr) {
    Fatal("kestiva-sync: the data folder " + dir + " cannot be locked (" + lock.error().Message() +
          "), so this hub does not start: without the lock nothing keeps a second hub off the folder");
  }
  const std::string pid = holder->pid > 0 ? std::to_string(holder->pid) : "";
  const std::string how =
      "Stop it first (kestiva-sync stop" + (pid.empty() ? std::string() : ", or end process " + pid) + ")";
  if (!holder->exclusive) {
    Fatal("kestiva-sync: the processes of a hub on PostgreSQL run on the data folder " + dir +
          ", so this hub does not start beside them. Stop them first, or give this hub a folder of its own "
          "(KESTIVA_SYNC_DATA_DIR).");
  }
  const std::string who = "another kestiva-sync" + (pid.empty() ? std::string() : " (pid " + pid + ")");
  if (shared_store) {
    Fatal("kestiva-sync: " + who + " runs on the data folder " + dir +
          " with a store of its own, so this process of a hub on PostgreSQL does not start beside it. " + how +
          ", or give this process another folder (KESTIVA_SYNC_DATA_DIR).");
  }
  Fatal("kestiva-sync: " + who + " already runs on the data folder " + dir +
        ", so this one does not start: one hub keeps a folder's data. " + how +
        ", or give this one a folder of its own (KESTIVA_SYNC_DATA_DIR).");
}

}  // namespace

Duration EnvDays(const char* name) { return std::chrono::hours(24) * EnvPositive(name); }
int64_t EnvMegabytes(const char* name) { return EnvPositive(name) * 1048576; }

Result<std::string> EnsureLocalAuthToken(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (f) {
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::string token(TrimSpace(text));
    if (!token.empty() && TokenFileSound(path, token)) return token;
    if (!token.empty()) Logf("local auth: %s is too short or open to others; writing a new token", path.c_str());
  }
  auto hex = TryRandomHex(32);
  if (!hex) return Fail(hex.error());
  if (Error e = WriteFileAtomic(path, *hex, 0600)) return Fail(e);
  return hex;
}

int Serve() {
  agent::llm::SetPublicEndpointsOnly(true);
  ::umask(077);
  // Buffers of 4 MiB and more (request bodies, their opened and parsed
  // copies) come from the system and go back to it when freed, instead of
  // staying resident after one very large request.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Signals are taken by one waiting thread; block them before any other
  // thread starts so that none of them is killed by one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string addr = EnvOr("KESTIVA_SYNC_ADDR", "127.0.0.1:8080");
  const std::string dir = EnvOr("KESTIVA_SYNC_DATA_DIR", "kestiva-sync-data");
  const std::string version = CurrentVersion();
  Logf("kestiva-sync %s starting (data: %s). Manage it:  kestiva-sync status · stats · restart · stop · update · "
       "connect-link (pair a device) · help",
       version.c_str(), dir.c_str());
  // The data directory holds the vault key, the key files and the mail
  // databases whatever the store; a hub on PostgreSQL makes it too (the
  // umask makes it 0700).
  std::error_code mkdir_err;
  std::filesystem::create_directories(dir, mkdir_err);
  if (mkdir_err) Fatal("create the data directory " + dir + ": " + mkdir_err.message());
  // Held until the process ends, taken before anything in the folder is
  // touched.
  FolderLock folder = HoldDataFolder(dir, EnvOr("KESTIVA_SYNC_BACKEND") == "postgres");
  // A folder made before the first start (by hand, by an installer) keeps
  // its maker's mode; the hub's data is its owner's alone.
  if (struct stat dir_st {}; ::stat(dir.c_str(), &dir_st) == 0 && (dir_st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0) {
      Logf("data directory %s: others may read it, and it could not be made private: %s", dir.c_str(),
           std::strerror(errno));
    } else {
      Logf("data directory %s: made private (it was readable by others)", dir.c_str());
    }
  }
  // A database that cannot be reached yet (a boot where it comes up after
  // the hub, one restarted while the hub restarts) is waited for rather
  // than given up on; a stop signal meanwhile ends the wait and the
  // process.
  bool stopped_waiting = false;
  auto pause = [&](std::chrono::steady_clock::duration wait) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int got = 0;
    do {
      got = sigtimedwait(&stop_signals, nullptr, &ts);
    } while (got < 0 && errno == EINTR);
    stopped_waiting = got > 0;
    return !stopped_waiting;
  };
  auto st = OpenStoreFromEnv(dir, pause);
  if (!st && stopped_waiting) {
    Logf("kestiva-sync: shutdown signal received while waiting for the database — stopped");
    return 0;
  }
  if (!st) Fatal("open store " + dir + ": " + st.error().Message());
  std::unique_ptr<store::Store> store = std::move(*st);
  Logf("store: %.*s", static_cast<int>(store->Kind().size()), store->Kind().data());
  InstallMasterKey(dir);
  auth::Service auth(*store, std::make_shared<auth::LogSender>());
  api::Server server(store.get(), &auth);
  // The hub's clock is its store's: on a shared store the database's, so
  // that what its processes share (stamps, records, tickets, hand-overs) is
  // judged alike whatever each machine's own clock says.
  server.clock = &store->clock();
  const bool local_auth = EnvOr("KESTIVA_LOCAL_AUTH") == "1";

  // The vault. A missing key file is made only for a hub that never had
  // one: otherwise every value sealed under the lost key would silently
  // stop opening.
  const std::string kind = EnvOr("KESTIVA_SYNC_SEALER");
  if (EnvOr("KESTIVA_SYNC_KEY_FILE").empty() && EnvOr("KESTIVA_SYNC_KEY").empty() &&
      (kind.empty() || kind == "localkey")) {
    ::setenv("KESTIVA_SYNC_KEY_FILE", (dir + "/sealer.key").c_str(), 1);
  }
  std::unique_ptr<vault::Sealer> sealer;
  auto made = store->VaultKeyMade();
  auto opened = vault::New(vault::Options{.create_key_file = made && !*made});
  // The store keeps the fingerprint of the key its sealed values open
  // with: a process given another key (a file of another hub, one made
  // anew beside a lost one) is told so at once, instead of sealing with a
  // key the others do not hold.
  std::string key_fingerprint;
  if (opened) {
    auto fp = VaultKeyFingerprint();
    auto kept = fp ? store->VaultKeyFingerprint() : Result<std::string>(Fail(fp.error()));
    if (!kept) {
      opened = Fail(Wrap("vault: the fingerprint of the key", kept.error()));
    } else if (!kept->empty() && *kept != *fp) {
      opened = Fail(VaultKeyMismatch(dir));
    } else {
      key_fingerprint = *fp;
    }
    if (!opened && store->Shared()) Fatal(opened.error().Message());
  }
  if (!opened) {
    Logf("credential vault disabled (Cloud sync unavailable): %s", opened.error().Message().c_str());
  } else {
    sealer = std::move(*opened);
    server.Sealer = sealer.get();
    if (Error e = store->MarkVaultKeyMade()) Logf("vault: note the key: %s", e.Message().c_str());
    // Pairing codes are stored as keyed hashes; the same key for every
    // process and across restarts, so a code minted before one still works.
    if (auto code_key = DeriveFromVaultKey("pairing codes")) auth.SetCodeKey(std::move(*code_key));
  }
  if (store->Shared()) {
    // Every process of this address verifies every live ticket: the key
    // comes from the vault key they all hold, not from this process.
    auto live = DeriveFromVaultKey("live tickets");
    if (!live) Fatal("KESTIVA_SYNC_BACKEND=postgres needs the vault key: " + live.error().Message());
    server.LiveSecret = std::move(*live);
    // The operator's sub-commands on this machine (status, stats, users)
    // present this token; every process derives the same one, so whichever
    // wrote the file last, it is good for all of them.
    auto op = DeriveFromVaultKey("operator token");
    if (!op) Fatal("KESTIVA_SYNC_BACKEND=postgres needs the vault key: " + op.error().Message());
    server.OperatorToken = keys::Hex(*op);
    const std::string path = dir + "/operator-token";
    if (auto held = ReadTrimmedFile(path); !held || *held != server.OperatorToken) {
      if (Error e = WriteFileAtomic(path, server.OperatorToken, 0600)) {
        Logf("operator: write %s: %s (the status, stats and users commands cannot reach this hub)", path.c_str(),
             e.Message().c_str());
      }
    }
  }

  // Background work lives until the process ends; only the relay has a
  // context of its own that the hub ends.
  auto [bg, stop_bg] = WithCancel(Context::Background());
  // Work is also started after the start-up (a relay registration that
  // succeeded late starts push renewals).
  std::mutex background_mu;  // guards background
  std::vector<std::thread> background;
  auto go = [&](std::function<void(Context)> fn) {
    std::lock_guard lk(background_mu);
    background.emplace_back([fn = std::move(fn), ctx = bg] { fn(ctx); });
  };

  // Which users' mail engines run here: on a shared store the users whose
  // lock this process holds (ownership.h), the others' requests handed to
  // their owners; on the embedded store every user.
  std::unique_ptr<EngineOwnership> owners;
  if (sealer) owners = std::make_unique<EngineOwnership>(store.get());
  // On a shared store one process is the primary: it runs the relay
  // tunnel. When it goes, another takes the tunnel over without a restart.
  bool primary = true;
  if (store::SharedState* sh = store->Shared()) {
    auto own = sh->TryOwn("primary");
    if (!own) Fatal("store: take the primary lock: " + own.error().Message());
    primary = *own;
    Logf(primary ? "store: postgres, primary (relay tunnel; mail engines of the users it holds)"
                 : "store: postgres, secondary (mail engines of the users it holds; takes over the relay tunnel "
                   "when the primary goes)");
    // Every process signs and checks the engine requests handed to a
    // user's owner with a key of the vault key they all hold.
    auto forward = DeriveFromVaultKey("engine forwarding");
    if (!forward) Fatal("KESTIVA_SYNC_BACKEND=postgres needs the vault key: " + forward.error().Message());
    server.EngineForwardKey = std::move(*forward);
    if (owners) {
      server.EngineOwner = [o = owners.get()](const std::string& user) {
        EngineOwnership::Owner got = o->Route(user);
        return api::EngineOwnerAnswer{got.here, got.address};
      };
      server.EngineOwnerUnreachable = [o = owners.get()](const std::string& user, const std::string& why) {
        o->Unreachable(user, why);
      };
      server.EngineOwnerPeers = [o = owners.get()] { return o->Peers(); };
    }
  }
  auto holds_relay = std::make_shared<std::atomic<bool>>(primary);
  if (owners) {
    server.EngineOwners = [o = owners.get(), holds_relay] {
      OrderedJson j = o->Status();
      j["relay"] = holds_relay->load();
      return j;
    };
  }

  std::shared_ptr<webpush::Pusher> pusher;  // outlives the engine
  std::unique_ptr<api::EngineAPI> engine;
  std::unique_ptr<api::HubMailEngine> mail;
  if (sealer) {
    EngineWiring wiring;
    wiring.OnActivity = [&server](const std::string& user) { server.PublishNotify(user); };
    wiring.OnLumbetSnapshot = wiring.OnActivity;
    wiring.OnUserAlert = [&server](const std::string& user, const std::string& severity, const std::string& kind,
                                   const std::string& message, const std::string& detail) {
      if (server.NotifyUserAlert) server.NotifyUserAlert(user, severity, kind, message, detail);
    };
    wiring.LocalAuth = local_auth;
    if (store->Shared()) wiring.OwnsUser = [o = owners.get()](const std::string& user) { return o->Owns(user); };
    wiring.ResumeAll = false;
    pusher = NewPusher(server, store.get());
    wiring.OnImportantMail = ImportantMailReport(pusher);
    engine = NewEngine(store.get(), sealer.get(), dir, wiring, go);
    server.Engine = engine.get();
    NoteMissingMicrosoftClient();
    if (auto* hub = dynamic_cast<cloudsync::Engine*>(engine.get())) {
      server.PhoneStatus = [hub, push = pusher != nullptr] {
        cloudsync::EnginePhone* phone = cloudsync::PhoneOf(*hub);
        cloudsync::Lumbet* l = phone ? phone->lumbet.get() : nullptr;
        OrderedJson j;
        j["snapshots"] = l != nullptr && l->snapshotsOn();
        j["execution"] = l != nullptr && l->executeOn();
        j["webPush"] = push;
        return j;
      };
    }
    mail = NewMailEngine(engine.get());
    server.Mail = mail.get();
    if (auto* hub = dynamic_cast<cloudsync::Engine*>(engine.get())) {
      owners->SetHooks({[hub, bg = bg](const std::string& user) { hub->ResumeUser(bg, user); },
                        [hub](const std::string& user) { hub->StopUser(user); }});
    }
  }

  std::unique_ptr<api::E2E> e2e;
  if (auto loaded = api::LoadE2E(dir, sealer.get(), &store->clock(), store->Shared())) {
    e2e = std::move(*loaded);
    // The key just opened (or sealed) the identity: it is the hub's.
    if (sealer) {
      auto kept = store->KeepVaultKeyFingerprint(key_fingerprint);
      if (!kept) {
        Logf("vault: keep the fingerprint of the key: %s", kept.error().Message().c_str());
      } else if (*kept != key_fingerprint) {
        Fatal(VaultKeyMismatch(dir).Message());
      }
    }
    server.E2E = e2e.get();
    // On a shared store every process maintains the ring in the store's
    // table, one at a time, and reloads it when another one changed it.
    go([ring = e2e->Ring.get()](Context ctx) { ring->Run(ctx, std::chrono::minutes(15)); });
    Logf("e2e: sealed channel on — hub fingerprint %s; remote plaintext refused",
         e2e::Fingerprint(e2e->Identity.Public()).c_str());
  } else if (store->Shared()) {
    // Devices reach a hub of many users only through the sealed channel:
    // without it every process would serve on and pair no one.
    Fatal(SharedIdentityFailure(dir, loaded.error()));
  } else {
    Logf("e2e: sealed channel DISABLED: %s", loaded.error().Message().c_str());
  }

  if (EnvOr("KESTIVA_DEBUG") == "1") {
    server.Debug = true;
    Logf("debug dashboard enabled at %s/debug", addr.c_str());
  }
  if (std::string admin = EnvOr("KESTIVA_ADMIN_TOKEN"); !admin.empty()) {
    server.AdminToken = admin;
    Logf("admin event log enabled at %s/admin/events", addr.c_str());
  }
  server.ReleasesDir = dir + "/releases";
  const std::string beta = EnvOr("KESTIVA_BETA_TOKEN");
  server.ChannelTokens = {{"beta", beta}};
  if (!beta.empty()) {
    Logf("update feed enabled at %s/updates/beta/ (token-gated); uploads at PUT %s/admin/releases/beta/…",
         addr.c_str(), addr.c_str());
  } else {
    Logf("WARNING: KESTIVA_BETA_TOKEN unset — the beta update channel refuses every request (fail closed); set it "
         "to open /updates/beta/");
  }

  store::Event start;
  start.Kind = "lifecycle";
  start.Severity = "info";
  start.Message = "server started";
  if (Error e = store->RecordEvent(start)) Logf("event log: record start failed: %s", e.Message().c_str());

  server.TurnstileSecret = EnvOr("KESTIVA_TURNSTILE_SECRET");
  if (std::string origins = EnvOr("KESTIVA_BETA_ORIGINS"); !origins.empty()) {
    server.BetaOrigins.clear();
    size_t s = 0;
    for (;;) {
      size_t c = origins.find(',', s);
      std::string item(TrimSpace(origins.substr(s, c == std::string::npos ? std::string::npos : c - s)));
      if (!item.empty()) server.BetaOrigins.insert(item);
      if (c == std::string::npos) break;
      s = c + 1;
    }
  }

  const bool self_register = EnvOr("KESTIVA_HUB_SELF_REGISTER") == "1";
  if (local_auth) {
    const std::string path = dir + "/local-auth-token";
    auto token = EnsureLocalAuthToken(path);
    if (!token) Fatal("local auth: token file " + path + ": " + token.error().Message());
    auto user = store->EnsureLocalUser();
    if (!user) Fatal("local auth: ensure local user: " + user.error().Message());
    server.LocalAuthToken = *token;
    server.LocalUserID = *user;
    Logf("local auth enabled: same-machine clients authenticate with the token at %s (user=%s)", path.c_str(),
         user->c_str());
    if (self_register) {
      auto minted = server.EnsureEscrowedUserKey(*user);
      if (!minted) {
        Logf("hub dek: %s", minted.error().Message().c_str());
      } else if (*minted) {
        Logf("hub dek: minted + escrowed the hub sync key (none existed)");
      }
    }
  }

  api::ApplyEndpointSettings(server, dir, "http://" + addr);
  net::Handler handler = server.Handler();
  if (e2e) {
    if (auto info = relayagent::ReadHubInfo(dir); info && !info->first.empty()) e2e->SetHubID(info->first);
  }

  auto [relay_ctx, stop_relay] = WithCancel(Context::Background());
  std::optional<relayagent::Config> relay_cfg;
  // The tunnel belongs to the primary, which may change while requests run
  // (they read its change notifier under its lock): its agent's thread,
  // notifier and status are made when this process takes the role and
  // stopped when it loses it.
  struct TunnelRun {
    std::mutex mu;  // guards all below
    bool closed = false;  // the hub is stopping: no tunnel starts any more
    std::shared_ptr<relayagent::Notifier> notifier;
    std::unique_ptr<TunnelTracker> tracker;
    std::thread thread;
    std::function<void()> cancel;
  };
  auto tunnel = std::make_shared<TunnelRun>();
  const std::string relay_url = EnvOr("KESTIVA_RELAY_URL");
  // A mailbox the hub takes over is reported to the relay at once.
  auto report_now = std::make_shared<relaytunnel::ReportTrigger>();
  if (!relay_url.empty()) server.MailboxesChanged = [report_now] { report_now->Fire(); };
  // The relay credentials of joins by mailbox, known once the hub is
  // registered there.
  std::shared_ptr<RelayJoinPath> join_path;
  if (!relay_url.empty() && primary) {
    join_path = std::make_shared<RelayJoinPath>();
    WireJoinHooks(server, join_path);
  }
  if (!relay_url.empty()) {
    server.RelayNotify = [tunnel](const std::string& key) {
      std::shared_ptr<relayagent::Notifier> n;
      {
        std::lock_guard lk(tunnel->mu);
        n = tunnel->notifier;
      }
      if (n) n->Notify(key);
    };
  }
  auto stop_tunnel = [tunnel] {
    std::thread thread;
    std::function<void()> cancel;
    std::shared_ptr<relayagent::Notifier> n;
    std::unique_ptr<TunnelTracker> tracker;
    {
      std::lock_guard lk(tunnel->mu);
      thread = std::move(tunnel->thread);
      cancel = std::move(tunnel->cancel);
      n = std::move(tunnel->notifier);
      tracker = std::move(tunnel->tracker);
    }
    if (cancel) cancel();
    if (thread.joinable()) thread.join();  // the tracker's hooks run on it
    if (n) n->Close();
  };
  store::Store* const s = store.get();
  // The tunnel, its change notifier and its status: at start in the
  // primary, later in the process that takes the primary's place. False
  // when the settings hold no tunnel id.
  auto start_tunnel = [&, s](bool at_start) -> bool {
    std::string id = EnvOr("KESTIVA_RELAY_ID"), token = EnvOr("KESTIVA_RELAY_TOKEN");
    const std::string ca = EnvOr("KESTIVA_RELAY_CA_FILE");
    if (self_register) {
      std::string env = std::string(TrimSpace(EnvOr("KESTIVA_RELAY_ENV"))) == "dev" ? "dev" : "prod";
      auto reg = relayagent::EnsureHubRegistration(relay_url, dir + "/relay-hub.json", env,
                                                   std::chrono::seconds(15), ca);
      if (!reg) {
        Logf("relay: hub self-registration failed, serving on this machine only until it succeeds: %s",
             relayagent::RedactErr(reg.error(), token).Message().c_str());
      } else {
        if (Error e = relayagent::WriteHubInfo(dir, reg->first, relay_url)) {
          Logf("relay: write hub-info.json failed (non-fatal): %s", e.Message().c_str());
        }
        Logf("relay: hub self-registered (id=%s); reachable at %s", reg->first.c_str(),
             relayagent::HubURL(reg->first, relay_url).c_str());
        id = reg->first;
        token = reg->second;
      }
    }
    relayagent::Config cfg;
    cfg.RelayURL = relay_url;
    cfg.TunnelID = id;
    cfg.Token = token;
    cfg.CertPath = dir + "/relay-hub-cert.json";
    cfg.Label = relayagent::DefaultLabel(version);
    cfg.AllowLegacyToken = EnvOr("KESTIVA_RELAY_LEGACY_TOKEN") == "1";
    cfg.CAFile = ca;
    cfg.ReportNow = report_now;
    cfg.Mailboxes = [s] {
      std::vector<std::string> out;
      auto users = s->AllUserIDs();
      if (!users) {
        Logf("relay: list users for mailbox report: %s", users.error().Message().c_str());
        return out;
      }
      for (const auto& u : *users) {
        auto accounts = s->StandinAccounts(u);
        if (!accounts) {
          Logf("relay: list accounts for %s: %s", u.c_str(), accounts.error().Message().c_str());
          continue;
        }
        out.insert(out.end(), accounts->begin(), accounts->end());
      }
      return out;
    };
    if (id.empty()) {
      if (!self_register) Fatal("KESTIVA_RELAY_URL set but KESTIVA_RELAY_ID empty — the relay agent needs a tunnel id");
      return false;
    }
    Logf("relay-agent mode enabled: dialing %s as tunnel %s", relay_url.c_str(), id.c_str());
    if (e2e && at_start) e2e->SetHubID(id);
    const std::string hub_url = relayagent::HubURL(id, relay_url);
    auto t = std::make_unique<TunnelTracker>(dir, id, [s](const TunnelEvent& ev) {
      store::Event e;
      e.Kind = "relay";
      e.Severity = ev.Severity;
      e.Message = ev.Message;
      e.Detail = ev.Detail;
      if (Error err = s->RecordEvent(e)) Logf("relay: record tunnel event: %s", err.Message().c_str());
    });
    cfg.OnConnect = [t = t.get()] { t->OnConnect(); };
    cfg.OnDisconnect = [t = t.get()](const Error& e) { t->OnDisconnect(e); };
    std::shared_ptr<relayagent::Notifier> n;
    if (auto made = relayagent::Notifier::New(cfg)) {
      n = *made;
    } else {
      Logf("relay: change notifier disabled: %s", made.error().Message().c_str());
    }
    // A process taking over already answers requests: its join hooks were
    // made at its start, from the same registered credentials.
    if (at_start && join_path) join_path->Set(cfg, hub_url, server);
    std::lock_guard lk(tunnel->mu);
    if (tunnel->closed) {
      if (n) n->Close();
      return false;
    }
    tunnel->notifier = n;
    tunnel->tracker = std::move(t);
    auto [tenure, cancel] = WithCancel(relay_ctx);
    tunnel->cancel = cancel;
    tunnel->thread = std::thread([ctx = tenure, h = transport::MarkRelay(handler), cfg] {
      Error e = relayagent::Run(ctx, h, cfg);
      if (e && !ctx.Done()) Logf("relay agent stopped: %s", e.Message().c_str());
    });
    if (at_start) relay_cfg = cfg;
    return true;
  };
  const bool registered = relay_url.empty() || !primary || start_tunnel(true);

  if (!relay_url.empty() && !primary) {
    // Until it holds the tunnel, a join completed here must free the
    // relay's slot as the primary would, and the owner may free a held
    // request here: both are posts to the relay with the hub's own
    // credentials, which the primary registered in the shared folder.
    relayagent::Config cfg;
    cfg.RelayURL = relay_url;
    cfg.TunnelID = EnvOr("KESTIVA_RELAY_ID");
    cfg.Token = EnvOr("KESTIVA_RELAY_TOKEN");
    cfg.CAFile = EnvOr("KESTIVA_RELAY_CA_FILE");
    if (self_register) {
      if (auto creds = relayagent::ReadHubCreds(dir + "/relay-hub.json")) {
        cfg.TunnelID = creds->ID;
        cfg.Token = creds->Token;
      }
    }
    if (!cfg.TunnelID.empty()) {
      const std::string hub_url = relayagent::HubURL(cfg.TunnelID, relay_url);
      WireJoinHooks(server, cfg, hub_url);
      // The users' Graph and calendar pushes come through the hub's public
      // address, whichever process runs them.
      if (engine) EnableRelayPush(engine.get(), hub_url, go);
    }
  } else if (engine && relay_cfg) {
    EnableRelayPush(engine.get(), relayagent::HubURL(relay_cfg->TunnelID, relay_url), go);
  }

  if (store::SharedState* sh = store->Shared()) {
    // Every process looks at the lock every 2 s. The primary's lock goes
    // with its database session (a restart or failover of the database,
    // an idle-session timeout, a terminated backend, the process's death):
    // a primary that finds it gone steps down unless it takes the lock
    // again at once, and whichever process finds it free takes the role.
    go([sh, &start_tunnel, stop_tunnel, &relay_url, holds_relay](Context ctx) {
      while (!ctx.WaitFor(std::chrono::seconds(2))) {
        auto got = sh->TryOwn("primary");
        const bool holds = got && *got;
        if (holds == holds_relay->load()) continue;
        holds_relay->store(holds);
        if (holds) {
          Logf("store: postgres, primary (taken over: relay tunnel)");
          if (!relay_url.empty()) start_tunnel(false);
        } else {
          const std::string why = got ? " to another process" : ": " + got.error().Message();
          Logf("store: postgres, secondary (the primary lock was lost%s; relay tunnel stopped)", why.c_str());
          stop_tunnel();
        }
      }
    });
  }

  std::thread orphan_watch = orphan::StartOrphanWatch(bg, stop_relay, relay_cfg);
  // A relay that could not register the hub at start (down, unreachable,
  // refusing) is asked again with back-off, while the hub serves here.
  std::thread relay_retry;
  if (!registered && self_register) {
    relay_retry = std::thread([&, ctx = relay_ctx] {
      Duration wait = std::chrono::seconds(5);
      for (;;) {
        Logf("relay: registering again in %s", FormatDuration(wait).c_str());
        if (ctx.WaitFor(wait)) return;
        if (start_tunnel(true)) break;
        wait = std::min<Duration>(wait * 2, std::chrono::minutes(5));
      }
      if (engine && relay_cfg) EnableRelayPush(engine.get(), relayagent::HubURL(relay_cfg->TunnelID, relay_url), go);
    });
  }
  go([](Context ctx) { server::reqstats::Process().Run(ctx, std::chrono::hours(1)); });
  // What an erase cut short left of its user (records, kept bodies) is
  // deleted here, at start and then every minute.
  if (store->Shared() != nullptr) {
    go([s = store.get()](Context ctx) {
      do {
        auto finished = s->FinishErasures();
        if (!finished) {
          Logf("store: finish erased users' leftovers: %s", finished.error().Message().c_str());
        } else if (*finished > 0) {
          Logf("store: deleted the records and kept bodies that %lld erased user(s) left behind",
               static_cast<long long>(*finished));
        }
      } while (!ctx.WaitFor(std::chrono::minutes(1)));
    });
  }

  net::HttpServerOptions opts;
  if (!SplitAddr(addr, opts.host, opts.port)) Fatal("listen on " + addr + ": bad address");
  server.ConfigureListener(opts);
  // A client that has not sent its head within a few seconds is not one
  // worth a slot; idle connections between requests are bounded per
  // address, and the total is as high as the descriptors allow, keeping
  // some for the stores, mail servers and providers.
  opts.header_timeout = std::chrono::seconds(5);
  opts.idle_timeout = std::chrono::seconds(120);
  const size_t files = RaiseOpenFileLimit();
  opts.max_connections = std::clamp<size_t>(files > 4096 ? files - 2048 : files / 2, 256, 65536);
  Logf("connections: at most %zu (%zu per address), open files %zu", opts.max_connections,
       opts.max_connections_per_client, files);
  // A large envelope on a slow link needs time; stalled or trickling
  // bodies are cut by the body timeout and rate instead.
  opts.read_timeout = std::chrono::minutes(30);
  opts.log_prefix = "kestiva-sync: ";
  // Counted among the processes sharing the users before anyone can ask
  // this one, so that the others' share shrinks at once.
  if (store::SharedState* sh = store->Shared(); sh != nullptr && owners) {
    if (auto joined = sh->OwnerProcesses(); !joined) {
      Logf("engine owners: join: %s", joined.error().Message().c_str());
    }
  }
  auto http = net::HttpServer::Start(opts, handler);
  if (!http) Fatal("listen on " + addr + ": " + http.error().Message());
  const std::string endpoint = dir + "/endpoint";
  if (Error e = WriteFileAtomic(endpoint, (*http)->address(), 0600)) {
    Fatal("write endpoint file " + endpoint + ": " + e.Message());
  }
  if (owners) {
    // Where the other processes hand this one the requests of the users it
    // runs; they reach it on this machine's loopback whatever address the
    // listener was given.
    std::string host;
    uint16_t port = 0;
    SplitAddr((*http)->address(), host, port);
    std::string reach;
    if (host.empty() || host == "0.0.0.0" || host == "localhost" || host.starts_with("127.")) {
      reach = "127.0.0.1:" + std::to_string(port);
    } else if (host == "::" || host == "::1") {
      reach = "[::1]:" + std::to_string(port);
    }
    if (reach.empty() && store->Shared()) {
      Logf("store: WARNING: listening on %s, not on loopback: the other processes cannot hand this one the "
           "requests of the users it runs and answer them 503",
           (*http)->address().c_str());
    }
    owners->SetAddress(reach);
    // The first round at once: on the embedded store it takes every user,
    // on a shared one this process's share of those no one holds.
    go([o = owners.get()](Context ctx) { o->Run(ctx, std::chrono::seconds(2)); });
  }
  Logf("kestiva-sync listening on %s (data=%s)", (*http)->address().c_str(), dir.c_str());

  // The first signal starts the drain; later ones stay blocked and pending
  // until the process ends, so they change nothing.
  int sig = 0;
  sigwait(&stop_signals, &sig);
  Logf("kestiva-sync: shutdown signal received — draining");
  if (Error e = (*http)->Stop(std::chrono::seconds(15))) Logf("kestiva-sync: graceful shutdown: %s", e.Message().c_str());
  http->reset();
  Logf("kestiva-sync: stopped");
  {
    std::lock_guard lk(tunnel->mu);
    tunnel->closed = true;
  }
  stop_relay();
  if (relay_retry.joinable()) relay_retry.join();
  stop_tunnel();
  stop_bg();
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lk(background_mu);
      batch.swap(background);
    }
    if (batch.empty()) break;
    for (auto& t : batch) t.join();
  }
  if (owners) owners->Forget();
  if (orphan_watch.joinable()) orphan_watch.join();
  mail.reset();
  engine.reset();
  e2e.reset();  // a shared ring's reload hook is held by the store
  if (Error e = store->Close()) Logf("close store: %s", e.Message().c_str());
  return 0;
}

}  // namespace kestiva::server::cli
