// Real kestiva-sync processes serving one address: one PostgreSQL database,
// one data folder, one log, each process started as a unit of one service
// would start it. Who runs a user's engine is asked the way a device sees
// it: the process that answers the engine's status names itself.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/e2e/transport.h"
#include "core/keys/bytes.h"
#include "core/net/http_client.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/relay/fake_relay.h"
#include "testing/tcp_proxy.h"
#include "testing/tempdir.h"
#include "testing/wait.h"

namespace kestiva::server::hubgroup {

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A client without the public-address guard: the hubs are on loopback.
inline net::Client PlainClient() {
  net::ClientOptions co;
  co.control = {};
  return net::Client(co);
}

// A device's pin of the hub's identity key.
class HubPin : public e2e::PinStore {
 public:
  explicit HubPin(std::string pin) : pin_(std::move(pin)) {}
  Result<std::string> Pin(const std::string&) override { return pin_; }
  Error UpdatePin(const std::string&, const std::string&) override { return {}; }

 private:
  std::string pin_;
};

// The status of `account` in an engine status's list (null when absent).
inline const Json* AccountIn(const Json& accounts, const std::string& account) {
  for (const Json& a : accounts) {
    if (a.is_object() && a.value("email", "") == account) return &a;
  }
  return nullptr;
}

class Hub {
 public:
  Hub(std::unique_ptr<testing::Process> proc, std::string addr) : proc_(std::move(proc)), addr_(std::move(addr)) {}
  const std::string& addr() const { return addr_; }
  std::string url() const { return "http://" + addr_; }
  pid_t pid() const { return proc_->pid(); }
  bool Exited() const { return proc_->Exited(); }
  bool WaitExit(std::chrono::milliseconds limit) const { return proc_->Wait(limit); }
  // Gone without a word: nothing of it runs after this returns.
  void Kill() {
    ::kill(proc_->pid(), SIGKILL);
    proc_->Stop(std::chrono::seconds(5));
  }
  int Stop() { return proc_->Stop(std::chrono::seconds(20)); }

 private:
  std::unique_ptr<testing::Process> proc_;
  std::string addr_;
};

class HubGroup {
 public:
  testing::TempDir root{"kestiva-sync-group"};
  const std::string dir = root.path() + "/data";
  const std::string log = root.path() + "/hub.log";
  std::unique_ptr<testing::PostgresDatabase> database;
  // The README's units for a hub of many users: no local user, the vault
  // key given from outside the data folder, a TLS front on this machine.
  bool hosted = false;

  void SetUpDatabase() {
    auto d = testing::PostgresDatabase::Create();
    ASSERT_OK(d);
    database = std::move(*d);
  }

  // The program the processes run: the shipped one, or the tests' copy of
  // it where a test sets what only that copy reads (test_settings.h).
  std::string program = KESTIVA_SYNC_BINARY;
  // How the processes reach the database when not directly (a connection
  // string through a proxy or a pooler).
  std::string conninfo;
  // Changes of a test to the settings below, made before each start.
  std::function<void()> settings;

  // The environment a process of the group starts with.
  void Configure() {
    ::setenv("KESTIVA_SYNC_DATA_DIR", dir.c_str(), 1);
    ::setenv("KESTIVA_SYNC_ADDR", "127.0.0.1:0", 1);
    ::setenv("KESTIVA_LOCAL_AUTH", "1", 1);
    ::setenv("KESTIVA_SYNC_BACKEND", "postgres", 1);
    ::setenv("KESTIVA_SYNC_DATABASE", (conninfo.empty() ? database->conninfo() : conninfo).c_str(), 1);
    for (const char* v : {"KESTIVA_SYNC_KEY_FILE", "KESTIVA_SYNC_KEY", "KESTIVA_SYNC_SEALER", "KESTIVA_TRUSTED_FRONT"}) {
      ::unsetenv(v);
    }
    if (hosted) {
      ::unsetenv("KESTIVA_LOCAL_AUTH");
      ::setenv("KESTIVA_SYNC_KEY_FILE", (root.path() + "/sealer.key").c_str(), 1);
      ::setenv("KESTIVA_TRUSTED_FRONT", "127.0.0.1", 1);
    }
    if (settings) settings();
  }

  // One more process, reaching the database through a proxy of its own
  // (`proxy`, made here) that a test can cut.
  std::unique_ptr<Hub> StartThrough(std::unique_ptr<testing::TcpProxy>& proxy) {
    auto made = testing::TcpProxy::Start(testing::PostgresDatabase::SocketPath(), 0);
    EXPECT_OK(made);
    if (!made) return nullptr;
    proxy = std::move(*made);
    conninfo = "host=127.0.0.1 port=" + std::to_string(proxy->port()) + " user=postgres dbname=" + database->name();
    return Start();
  }

  // One more process, once it listens (null, with the failure recorded,
  // when it does not). Processes are started one at a time: each writes
  // its address to the folder's one "endpoint" file.
  std::unique_ptr<Hub> Start() {
    const std::string endpoint = dir + "/endpoint";
    ::unlink(endpoint.c_str());
    Configure();
    auto p = testing::Process::Start({program}, testing::ProcessIO{false, false, log});
    EXPECT_OK(p);
    if (!p) return nullptr;
    auto addr = testing::WaitForFileText(**p, endpoint, log);
    EXPECT_OK(addr);
    if (!addr) return nullptr;
    return std::make_unique<Hub>(std::move(*p), *addr);
  }

  // The relay's id of the group's hub, once the process that registered
  // it holds the tunnel ("", with the failure recorded, when it does not).
  std::string WaitTunnel(testing::FakeRelay& relay) {
    auto creds = ParseJSON(Slurp(dir + "/relay-hub.json"));
    EXPECT_OK(creds);
    const std::string id = creds ? creds->value("id", "") : "";
    EXPECT_TRUE(!id.empty() && relay.WaitConnected(id)) << testing::ReadFileTail(log);
    return id;
  }

  // A sub-command on the group's data folder, as its operator runs it.
  testing::CommandOutput Sub(std::vector<std::string> args) {
    ::setenv("KESTIVA_SYNC_DATA_DIR", dir.c_str(), 1);
    args.insert(args.begin(), KESTIVA_SYNC_BINARY);
    auto out = testing::RunCommand(args, "", std::chrono::seconds(30));
    EXPECT_OK(out);
    return out ? *out : testing::CommandOutput{};
  }

  // What a process says of itself on the operator's status route (its
  // store block: "pid", "role"); null when it did not answer.
  Json Describe(const Hub& hub) {
    net::Request req;
    req.url = hub.url() + "/operator/status";
    req.headers.Set("Authorization", "Bearer " + std::string(TrimSpace(Slurp(dir + "/operator-token"))));
    auto got = PlainClient().Do(Context::Background(), req);
    if (!got || got->status != 200) return Json();
    auto j = ParseJSON(got->body);
    return j && j->is_object() ? *j : Json();
  }

  // How many users' engines a process runs, as it says (-1: no answer).
  int Runs(const Hub& hub) {
    const Json d = Describe(hub);
    const Json* owners = d.is_object() && d.contains("store") ? &d["store"] : nullptr;
    if (owners == nullptr || !owners->contains("owners")) return -1;
    return (*owners)["owners"].value("users", -1);
  }

  // A call signed in as the hub's local user, as a desktop on this machine
  // makes it.
  net::Response Call(const Hub& hub, const std::string& method, const std::string& path,
                     const std::string& body = "") {
    net::Request req;
    req.method = method;
    req.url = hub.url() + path;
    req.body = body;
    req.headers.Set("Authorization", "Bearer " + std::string(TrimSpace(Slurp(dir + "/local-auth-token"))));
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto got = PlainClient().Do(Context::Background(), req);
    return got ? *got : net::Response{};
  }

  // Puts the account's sign-in at the hub for the local user and starts
  // its sync, as the desktop does when the account moves to the hub.
  void Enroll(const Hub& hub, const Json& credential) {
    auto put = Call(hub, "POST", "/standin/credential", credential.dump());
    ASSERT_EQ(put.status, 204) << put.body;
    auto started = Call(hub, "POST", "/standin/sync?account=" + credential.value("accountEmail", ""));
    ASSERT_EQ(started.status / 100, 2) << started.body;
  }

  // The engine status of the local user as `hub` answers it, and the
  // process that ran it (0 when none answered).
  struct EngineStatus {
    pid_t pid = 0;
    std::string role;  // "primary": it holds the relay tunnel
    Json accounts = Json::array();
  };
  EngineStatus Status(const Hub& hub) {
    EngineStatus s;
    auto got = Call(hub, "GET", "/sync/status");
    auto j = ParseJSON(got.body);
    if (got.status != 200 || !j || !j->is_object()) return s;
    if (auto st = j->find("store"); st != j->end() && st->is_object()) {
      s.pid = st->value("pid", 0);
      s.role = st->value("role", "");
    }
    if (auto a = j->find("accounts"); a != j->end() && a->is_array()) s.accounts = *a;

    return s;
  }
};

// The parts of a pairing link "<hub>#code=XXXX-XXXX&pk=<key>".
struct Link {
  std::string base, code, pin;
};
inline Link ParseLink(const std::string& text) {
  Link l;
  const size_t hash = text.find("#code=");
  const size_t pk = text.find("&pk=");
  if (hash == std::string::npos || pk == std::string::npos) return l;
  l.base = text.substr(0, hash);
  l.code = text.substr(hash + 6, pk - hash - 6);
  auto pin = keys::DecodeBase64URL(TrimSpace(text.substr(pk + 4)));
  if (pin) l.pin = *pin;
  return l;
}

// The link line of "users add".
inline std::string LinkLine(const std::string& out) {
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (line.find("#code=") != std::string::npos) return line;
    at = end + 1;
  }
  return "";
}

// A client behind the front: its sealed requests reach a process with the
// front's X-Forwarded-For naming `ip`.
struct FrontClient {
  std::string pin, ip, access;
  std::string hub_id;  // the relay's id of a hub that tunnels (envelopes are bound to it)

  std::shared_ptr<e2e::Transport> Sealed(const std::string& base) const {
    auto t = std::make_shared<e2e::Transport>();
    t->Base = std::make_shared<net::ClientRoundTripper>(PlainClient());
    t->Endpoint = base;
    t->Pins = std::make_shared<HubPin>(pin);
    t->HubID = hub_id;
    t->OuterHeader.Set("X-Forwarded-For", ip);
    return t;
  }
  // The outer status of the sealed exchange (0 when no answer came) and,
  // when it was 200, the inner answer (else its status is 0 and its body
  // the transport's error).
  std::pair<int, net::Response> Exchange(const std::string& base, const std::string& method, const std::string& path,
                                         const std::string& body = "") const {
    net::Request req;
    req.method = method;
    req.url = base + path;
    req.body = body;
    if (!access.empty()) req.headers.Set("Authorization", "Bearer " + access);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto got = Sealed(base)->RoundTrip(Context::Background(), req);
    if (got) return {200, *got};
    net::Response failed;
    failed.body = got.error().Message();
    return {e2e::OuterStatus(got.error()), failed};
  }
  // The inner answer (status 0 with the transport's error as body when
  // there was none: the outer status is in it).
  net::Response Call(const std::string& base, const std::string& method, const std::string& path,
                     const std::string& body = "") const {
    return Exchange(base, method, path, body).second;
  }
};

inline std::string OneRecord(const std::string& key) {
  return Json{{"records", Json::array({Json{{"ns", "settings"}, {"k", key}, {"p", "v"}, {"h", "1-0-d"},
                                            {"d", false}, {"o", ""}}})}}
      .dump();
}

// A new user made by the operator, and its first device paired with the
// link printed for it, through the front as `ip`.
inline FrontClient NewUser(HubGroup& hubs, const Hub& at, const std::string& ip, const std::string& hub_id = "") {
  auto add = hubs.Sub({"users", "add", "--url", at.url()});
  EXPECT_EQ(add.exit_code, 0) << add.out << add.err;
  Link link = ParseLink(LinkLine(add.out));
  EXPECT_FALSE(link.code.empty()) << add.out;
  FrontClient c{link.pin, ip, "", hub_id};
  auto claimed = c.Call(link.base, "POST", "/pair/claim",
                        Json{{"code", link.code}, {"deviceId", "desk-" + ip}, {"publicKey", "00"},
                             {"deviceName", "Desk"}}
                            .dump());
  EXPECT_EQ(claimed.status, 200) << claimed.body;
  auto j = ParseJSON(claimed.body);
  if (j && j->is_object()) c.access = j->value("accessToken", "");
  return c;
}

// Polls `done` every 50 ms for up to `limit`; a failure names `what` and
// what a `done` that takes a std::string& saw last (testing::WaitUntil).
template <typename F>
::testing::AssertionResult Eventually(std::string_view what, F&& done,
                                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  return testing::WaitUntil(what, limit, std::forward<F>(done), std::chrono::milliseconds(50));
}

}  // namespace kestiva::server::hubgroup
