// An in-process hub on a real loopback listener for the API's tests, with
// the device-side pieces a test needs: plain requests over loopback (as a
// local device sends them), sealed requests through the real client
// transport, and relayed requests handed to the chain the way the relay
// tunnel hands them.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/e2e/envelope.h"
#include "core/e2e/transport.h"
#include "core/net/http_client.h"
#include "core/net/http_server.h"
#include "server/internal/api/server.h"
#include "server/internal/store/pg/pg_store.h"
#include "server/internal/transport/transport.h"
#include "testing/tempdir.h"

namespace kestiva::server::api {

class MemoryPins : public e2e::PinStore {
 public:
  explicit MemoryPins(std::string pin) : pin_(std::move(pin)) {}
  Result<std::string> Pin(const std::string&) override {
    std::lock_guard lock(mu_);
    return pin_;
  }
  Error UpdatePin(const std::string&, const std::string& key) override {
    std::lock_guard lock(mu_);
    pin_ = key;
    return {};
  }

 private:
  std::mutex mu_;  // guards pin_
  std::string pin_;
};

// A gzip body inflated (up to 64 MiB).
inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  std::string out(std::max<size_t>(1 << 20, in.size() * 64), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 64 << 20));
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

enum class Via { kLoopback, kSealed, kRelay, kDirectRemote };

inline const char* ViaName(Via v) {
  switch (v) {
    case Via::kLoopback:
      return "loopback";
    case Via::kSealed:
      return "sealed";
    case Via::kRelay:
      return "relay";
    case Via::kDirectRemote:
      return "direct-remote";
  }
  return "?";
}

struct Answer {
  int status = 0;
  std::string body;
  net::Headers headers;
  Json json() const {
    auto j = ParseJSON(body);
    return j && j->is_object() ? *j : Json::object();
  }
};

struct HubOptions {
  bool relay_notify = false;
  size_t replay_capacity = e2e::ReplayCache::kDefaultCapacity;
  std::string local_token{};
  // A hub process on a PostgreSQL store (its connection string) and a data
  // directory shared with the other processes of the address.
  std::string pg_conninfo{};
  std::string shared_dir{};
  // The sealed channel's clock (key ages, request freshness); the real
  // clock when null.
  Clock* e2e_clock = nullptr;
  // The hub runs behind a front at this address (KESTIVA_TRUSTED_FRONT).
  std::string trusted_front{};
};

class TestHub {
 public:
  static constexpr const char* kHubID = "hub-test";

  explicit TestHub(HubOptions o = {}) : opts_(std::move(o)) { Start(); }
  ~TestHub() { Stop(); }

  // A restart: everything in memory (caches, grace map, tickets) is lost,
  // the data directory stays.
  void Restart() {
    Stop();
    Start();
  }

  void Start() {
    sealed_.reset();
    const std::string& data = opts_.shared_dir.empty() ? dir_.path() : opts_.shared_dir;
    if (opts_.pg_conninfo.empty()) {
      auto st = store::Store::Open(data);
      ASSERT_OK(st);
      store_ = std::move(*st);
    } else {
      auto st = store::PgStore::Open(store::PgOptions{opts_.pg_conninfo});
      ASSERT_OK(st);
      store_ = std::move(*st);
    }
    auto v = vault::NewLocalKey(std::string(32, 'v'));
    ASSERT_OK(v);
    sealer_ = std::move(*v);
    auth_ = std::make_unique<auth::Service>(*store_, nullptr);
    server_ = std::make_unique<Server>(store_.get(), auth_.get());
    server_->Sealer = sealer_.get();
    if (!opts_.pg_conninfo.empty()) {
      // What every process of an address derives from the vault key.
      server_->LiveSecret = std::string(32, 'l');
      auth_->SetCodeKey(std::string(32, 'p'));
    }
    auto e = LoadE2E(data, sealer_.get(), opts_.e2e_clock, store_->Shared());
    ASSERT_OK(e);
    if (opts_.replay_capacity != e2e::ReplayCache::kDefaultCapacity) {
      auto small = std::make_unique<E2E>(std::move((*e)->Identity), std::move((*e)->Ring), opts_.replay_capacity);
      small->Table = std::move((*e)->Table);
      small->now = (*e)->now;
      small->started = (*e)->started;
      e = std::move(small);
    }
    e2e_ = std::move(*e);
    e2e_->SetHubID(kHubID);
    server_->E2E = e2e_.get();
    if (opts_.relay_notify) {
      server_->RelayNotify = [this](const std::string& key) {
        std::lock_guard lock(mu_);
        relayed_.push_back(key);
      };
    }
    if (!opts_.local_token.empty()) {
      server_->LocalAuthToken = opts_.local_token;
      server_->LocalUserID = *store_->EnsureLocalUser();
    }
    server_->TrustedFront = opts_.trusted_front;
    if (configure) configure(*server_);
    handler_ = server_->Handler();
    net::HttpServerOptions ho;
    server_->ConfigureListener(ho);
    auto http = net::HttpServer::Start(ho, handler_);
    ASSERT_OK(http);
    http_ = std::move(*http);
  }

  void Stop() {
    if (http_) Ignore(http_->Stop(std::chrono::seconds(5)));
    http_.reset();
    server_.reset();
    auth_.reset();
    e2e_.reset();
    store_.reset();
  }

  std::string url() const { return "http://" + http_->address(); }
  store::Store& store() { return *store_; }
  Server& server() { return *server_; }
  E2E& e2e() { return *e2e_; }
  const std::string& dir() const { return dir_.path(); }
  const net::Handler& handler() const { return handler_; }
  std::vector<std::string> relayed() {
    std::lock_guard lock(mu_);
    return relayed_;
  }

  // A device's sealed transport to this hub, pinned to its identity.
  std::shared_ptr<e2e::Transport> Sealed(Clock* device_clock = nullptr) {
    auto t = std::make_shared<e2e::Transport>();
    t->Endpoint = url();
    t->HubID = kHubID;
    t->Pins = std::make_shared<MemoryPins>(e2e_->Identity.Public());
    t->Now = device_clock;
    return t;
  }

  Answer Send(Via via, const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (via == Via::kRelay) return Relayed(method, target, body, token, headers);
    net::Request req;
    req.method = method;
    req.url = url() + target;
    req.body = body;
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    if (via == Via::kDirectRemote) req.headers.Set("X-Forwarded-For", "198.51.100.7");
    // An event stream answers its head and then stays open: the head is
    // enough here.
    bool stream = method == "GET" && target.rfind("/notify", 0) == 0 && target.rfind("/notify/", 0) != 0;
    Answer a;
    if (stream) {
      req.on_head = [&](const net::Response& head) {
        if (head.status != 200) return Error();
        a.status = head.status;
        a.headers = head.headers;
        return Error::New("enough");
      };
      req.on_chunk = [&](std::string_view chunk) {
        a.body += chunk;
        return Error();
      };
    }
    Result<net::Response> resp = via == Via::kSealed ? SealedTransport()->RoundTrip(Context::Background(), req)
                                                     : client_.Do(Context::Background(), req);
    if (stream && a.status != 0) return a;
    EXPECT_OK(resp) << method << " " << target << " via " << ViaName(via);
    if (!resp) return a;
    a.status = resp->status;
    if (a.body.empty()) a.body = resp->body;
    a.headers = resp->headers;
    return a;
  }

  // A request handed to the chain as it is, from a loopback peer.
  Answer Direct(net::ServerRequest r) {
    r.remote_addr = "127.0.0.1:40000";
    net::CapturedResponse res = net::ServeOne(handler_, std::move(r));
    Answer a;
    a.status = res.status;
    a.body = res.body;
    for (const auto& [n, v] : res.headers.fields()) a.headers.Add(n, v);
    return a;
  }

  // What the relay tunnel hands the chain: the class relay and the
  // caller's address in "X-Forwarded-For".
  Answer Relayed(const std::string& method, const std::string& target, const std::string& body,
                 const std::string& token, const std::vector<std::pair<std::string, std::string>>& headers) {
    net::ServerRequest r;
    r.method = method;
    EXPECT_OK(r.SetTarget(target));
    r.body = body;
    r.headers.Set("X-Forwarded-For", "203.0.113.9");
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    net::CapturedResponse res = net::ServeOne(transport::MarkRelay(handler_), std::move(r));
    Answer a;
    a.status = res.status;
    a.body = res.body;
    for (const auto& [n, v] : res.headers.fields()) a.headers.Add(n, v);
    return a;
  }

  // A user with one device and an end-to-end session of the given scope
  // (e2e false: a session stored before the sealed channel existed).
  struct Device {
    std::string user, device, access, refresh;
  };
  Device NewDevice(const std::string& scope = "", bool e2e = true, const std::string& user = "") {
    Device d;
    d.user = user.empty() ? *store_->CreateUser() : user;
    d.device = "dev-" + std::to_string(++devices_);
    d.access = "acc-" + d.device + "-" + d.user;
    d.refresh = "ref-" + d.device + "-" + d.user;
    EXPECT_OK(store_->EnrollDeviceNamed(d.user, d.device, "00", "Test device"));
    EXPECT_OK(store_->CreateSessionPair(store::SessionPair{d.user, d.device, d.access, d.refresh, scope, e2e}));
    return d;
  }

  // The recorded events of one kind, oldest first.
  std::vector<store::Event> Events(const std::string& kind) {
    std::vector<store::Event> out;
    auto all = store_->EventsSince(0, "", 2000);
    for (const auto& e : *all) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }

  // A statement on the control database.
  Error SQL(const std::string& sql, db::Args args = {}) {
    return store_->backend().Control().With([&](db::Conn& c) -> Error {
      auto r = c.Exec(sql, args);
      return r ? Error() : r.error();
    });
  }

  // Runs before Handler on every start.
  std::function<void(Server&)> configure;

 private:
  std::shared_ptr<e2e::Transport> SealedTransport() {
    if (!sealed_) sealed_ = Sealed();
    return sealed_;
  }

  HubOptions opts_;
  testing::TempDir dir_{"hub"};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<vault::Sealer> sealer_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<E2E> e2e_;
  std::unique_ptr<Server> server_;
  net::Handler handler_;
  std::unique_ptr<net::HttpServer> http_;
  std::shared_ptr<e2e::Transport> sealed_;
  net::Client client_{[] {
    net::ClientOptions o;
    o.control = {};
    return o;
  }()};
  std::mutex mu_;  // guards relayed_
  std::vector<std::string> relayed_;
  int devices_ = 0;
};

}  // namespace kestiva::server::api
