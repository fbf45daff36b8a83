// The hub's start-up, serving and shutdown.
//
// What runs here today: the store, the authentication service, the vault,
// the sealed channel with its epoch-key maintenance, same-machine
// authentication, the API handler on the listening socket, request
// statistics and a graceful drain. The relay tunnel and the mail engine
// join this start-up with their own areas.
#include "server/cmd/kestiva-sync/serve.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/e2e/config.h"
#include "core/net/http_server.h"
#include "server/internal/api/server.h"
#include "server/internal/auth/auth.h"
#include "server/internal/reqstats/reqstats.h"
#include "server/internal/store/store.h"
#include "server/internal/vault/vault.h"

namespace kestiva::server {

namespace {

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

[[noreturn]] void Fatal(const std::string& message) {
  Logf("%s", message.c_str());
  std::exit(1);
}

// The same-machine token: the file's trimmed content, or 32 random bytes in
// hex written to it when it is missing or empty.
Result<std::string> EnsureLocalAuthToken(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (f) {
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::string token(TrimSpace(text));
    if (!token.empty()) return token;
  }
  auto hex = TryRandomHex(32);
  if (!hex) return Fail(hex.error());
  if (Error e = WriteFileAtomic(path, *hex, 0600)) return Fail(e);
  return hex;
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

}  // namespace

int Serve() {
  ::umask(077);
  // Signals are taken by one waiting thread; block them before any other
  // thread starts so that none of them is killed by one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string addr = Env("KESTIVA_SYNC_ADDR", "127.0.0.1:8080");
  const std::string dir = Env("KESTIVA_SYNC_DATA_DIR", "kestiva-sync-data");
  Logf("kestiva-sync %s starting (data: %s)", KESTIVA_VERSION, dir.c_str());
  const std::string backend = Env("KESTIVA_SYNC_BACKEND", "local");
  if (backend != "local") Fatal("KESTIVA_SYNC_BACKEND=" + Quote(backend) + " not supported yet (only \"local\")");

  auto st = store::Store::Open(dir);
  if (!st) Fatal("open store " + dir + ": " + st.error().Message());
  std::unique_ptr<store::Store> store = std::move(*st);
  auth::Service auth(*store, std::make_shared<auth::LogSender>());
  api::Server server(store.get(), &auth);

  // The vault. A missing key file is made only for a hub that never had
  // one: otherwise every value sealed under the lost key would silently
  // stop opening.
  const std::string kind = Env("KESTIVA_SYNC_SEALER");
  if (Env("KESTIVA_SYNC_KEY_FILE").empty() && Env("KESTIVA_SYNC_KEY").empty() && (kind.empty() || kind == "localkey")) {
    ::setenv("KESTIVA_SYNC_KEY_FILE", (dir + "/sealer.key").c_str(), 1);
  }
  std::unique_ptr<vault::Sealer> sealer;
  auto made = store->VaultKeyMade();
  auto opened = vault::New(vault::Options{.create_key_file = made && !*made});
  if (!opened) {
    Logf("credential vault disabled (Cloud sync unavailable): %s", opened.error().Message().c_str());
  } else {
    sealer = std::move(*opened);
    server.Sealer = sealer.get();
    if (Error e = store->MarkVaultKeyMade()) Logf("vault: note the key: %s", e.Message().c_str());
  }

  auto [bg, stop_bg] = WithCancel(Context::Background());
  std::vector<std::thread> background;
  std::unique_ptr<api::E2E> e2e;
  if (auto loaded = api::LoadE2E(dir, sealer.get())) {
    e2e = std::move(*loaded);
    server.E2E = e2e.get();
    background.emplace_back([ring = e2e->Ring.get(), ctx = bg] { ring->Run(ctx, std::chrono::minutes(15)); });
    Logf("e2e: sealed channel on — hub fingerprint %s; remote plaintext refused",
         e2e::Fingerprint(e2e->Identity.Public()).c_str());
  } else {
    Logf("e2e: sealed channel DISABLED: %s", loaded.error().Message().c_str());
  }

  store::Event start;
  start.Kind = "lifecycle";
  start.Severity = "info";
  start.Message = "server started";
  if (Error e = store->RecordEvent(start)) Logf("event log: record start failed: %s", e.Message().c_str());

  if (Env("KESTIVA_LOCAL_AUTH") == "1") {
    const std::string path = dir + "/local-auth-token";
    auto token = EnsureLocalAuthToken(path);
    if (!token) Fatal("local auth: token file " + path + ": " + token.error().Message());
    auto user = store->EnsureLocalUser();
    if (!user) Fatal("local auth: ensure local user: " + user.error().Message());
    server.LocalAuthToken = *token;
    server.LocalUserID = *user;
    Logf("local auth enabled: same-machine clients authenticate with the token at %s (user=%s)", path.c_str(),
         user->c_str());
    if (Env("KESTIVA_HUB_SELF_REGISTER") == "1") {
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
  background.emplace_back([ctx = bg] { server::reqstats::Process().Run(ctx, std::chrono::hours(1)); });

  net::HttpServerOptions opts;
  if (!SplitAddr(addr, opts.host, opts.port)) Fatal("listen on " + addr + ": bad address");
  opts.max_body_bytes = static_cast<size_t>(api::kMaxBodyBytes);
  opts.body_limit = &api::Server::BodyLimit;
  opts.body_budget = server.BodyBudget();
  opts.header_timeout = std::chrono::seconds(10);
  opts.idle_timeout = std::chrono::seconds(120);
  // A large envelope on a slow link needs time; stalled or trickling
  // bodies are cut by the body timeout and rate instead.
  opts.read_timeout = std::chrono::minutes(30);
  opts.log_prefix = "kestiva-sync: ";
  auto http = net::HttpServer::Start(opts, handler);
  if (!http) Fatal("listen on " + addr + ": " + http.error().Message());
  const std::string endpoint = dir + "/endpoint";
  if (Error e = WriteFileAtomic(endpoint, (*http)->address(), 0600)) {
    Fatal("write endpoint file " + endpoint + ": " + e.Message());
  }
  Logf("kestiva-sync listening on %s (data=%s)", (*http)->address().c_str(), dir.c_str());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  Logf("kestiva-sync: shutdown signal received — draining");
  if (Error e = (*http)->Stop(std::chrono::seconds(15))) Logf("kestiva-sync: graceful shutdown: %s", e.Message().c_str());
  http->reset();
  Logf("kestiva-sync: stopped");
  stop_bg();
  for (auto& t : background) t.join();
  if (Error e = store->Close()) Logf("close store: %s", e.Message().c_str());
  return 0;
}

}  // namespace kestiva::server
