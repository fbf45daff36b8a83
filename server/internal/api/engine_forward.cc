// Several hub processes on one store: each runs the mail engines of the
// users whose lock it holds. A route that reaches the engine is served
// where the user's engine runs; any other process hands it to that owner,
// over loopback, with the user and device it authenticated, signed with a
// key every process derives from the vault key. The answer goes back to
// the device unchanged.
#include <chrono>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/keys/bytes.h"
#include "core/net/http_client.h"
#include "server/internal/api/internal.h"
#include "server/internal/transport/transport.h"

namespace kestiva::server::api {

namespace {

constexpr char kForwardPath[] = "/internal/engine";
constexpr char kHMethod[] = "X-Kestiva-Forward-Method";
constexpr char kHTarget[] = "X-Kestiva-Forward-Target";
constexpr char kHUser[] = "X-Kestiva-Forward-User";
constexpr char kHDevice[] = "X-Kestiva-Forward-Device";
constexpr char kHSource[] = "X-Kestiva-Forward-Source";
constexpr char kHClass[] = "X-Kestiva-Forward-Class";
constexpr char kHTime[] = "X-Kestiva-Forward-Time";
constexpr char kHSig[] = "X-Kestiva-Forward-Sig";
// How far the hand-over may put a signed request from now. Both ends sign
// and check on the hub's clock, which the processes of one store share (the
// database's), so a process whose machine's clock is wrong is not refused.
constexpr int64_t kSkewMillis = 120'000;

bool ForwardHeader(std::string_view canonical) { return canonical.starts_with("X-Kestiva-Forward-"); }

// Headers the hop itself owns, or that the receiving process must not act
// on: the session was checked here, compression is this side's, and where
// the request came from travels signed (a forwarding header would make the
// sibling take its own loopback call for an outside one and refuse it).
bool HopHeader(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "Host" || canonical == "Content-Length" ||
         canonical == "Connection" || canonical == "Transfer-Encoding" || canonical == "Accept-Encoding" ||
         canonical == "Keep-Alive" || canonical == "Te" || canonical == "Upgrade" || canonical == "X-Forwarded-For" ||
         canonical == "X-Forwarded-Host" || canonical == "Forwarded" || canonical == "X-Real-Ip" ||
         canonical == "Cf-Connecting-Ip" || ForwardHeader(canonical);
}

std::string Field(std::string_view v) { return std::to_string(v.size()) + ":" + std::string(v); }

std::string Signature(std::string_view key, const std::string& time, const std::string& method,
                      const std::string& target, const std::string& user, const std::string& device,
                      const std::string& source, const std::string& cls, std::string_view body) {
  const std::string body_hash = keys::SHA256({body});
  return keys::Hex(keys::HMACSHA256(key, {"kestiva engine forward\n", Field(time), Field(method), Field(target),
                                          Field(user), Field(device), Field(source), Field(cls),
                                          Field(body_hash)}));
}

net::Client& ForwardClient() {
  static net::Client client([] {
    net::ClientOptions o = net::Transport();
    o.control = {};     // the sibling process, on loopback
    o.timeout = Duration{0};  // long polls and large uploads: the device's request ends it
    o.connect_timeout = std::chrono::seconds(5);
    o.max_redirects = 0;
    return o;
  }());
  return client;
}

void Unavailable(net::ResponseWriter& w) {
  w.SetHeader("Retry-After", "5");
  Plain(w, 503, "the sync server's mail engine is not reachable right now; try again shortly");
}

// A request handed to another process waits for its answer as long as that
// process shows that it is alive: the work may be long (a long poll, a
// large upload, a slow provider), but a process that was stopped or is
// stuck accepts connections without answering, and would hold every device
// that reached it through another process until the device gave up. While
// hand-overs wait, the owner's health route is asked every kOwnerProbeEvery;
// after kOwnerMisses answers that did not come within kOwnerProbeTimeout,
// the waiting hand-overs are cut and their devices told to try again. A
// hand-over thus waits for a silent owner some 10 s at most.
constexpr Duration kOwnerProbeEvery = std::chrono::seconds(2);
constexpr Duration kOwnerProbeTimeout = std::chrono::seconds(3);
constexpr int kOwnerMisses = 2;

net::Client& ProbeClient() {
  static net::Client client([] {
    net::ClientOptions o = net::Transport();
    o.control = {};  // the sibling process, on loopback
    o.timeout = kOwnerProbeTimeout;
    o.connect_timeout = kOwnerProbeTimeout;
    o.max_redirects = 0;
    return o;
  }());
  return client;
}

}  // namespace

struct Server::OwnerWaiter {
  CancelFunc cut;
  std::atomic<bool> silent{false};
};

struct Server::OwnerWatch {
  std::mutex mu;  // guards waiting
  // By owner address, the hand-overs waiting for it; an address is listed
  // while its probe runs.
  std::map<std::string, std::vector<std::weak_ptr<OwnerWaiter>>> waiting;
};

std::shared_ptr<Server::OwnerWaiter> Server::watchOwner(const std::string& owner, CancelFunc cut) {
  std::call_once(owner_watch_once_, [this] { owner_watch_ = std::make_shared<OwnerWatch>(); });
  auto waiter = std::make_shared<OwnerWaiter>();
  waiter->cut = std::move(cut);
  bool first = false;
  {
    std::lock_guard lock(owner_watch_->mu);
    auto [it, made] = owner_watch_->waiting.try_emplace(owner);
    it->second.push_back(waiter);
    first = made;
  }
  if (!first) return waiter;
  joinTask([watch = owner_watch_, owner](const Context& life) {
    int misses = 0;
    while (!life.WaitFor(kOwnerProbeEvery)) {
      {
        std::lock_guard lock(watch->mu);
        auto& list = watch->waiting[owner];
        std::erase_if(list, [](const std::weak_ptr<OwnerWaiter>& w) { return w.expired(); });
        if (list.empty()) {
          watch->waiting.erase(owner);
          return;
        }
      }
      auto health = ProbeClient().Get(life, "http://" + owner + "/healthz");
      misses = health && health->status == 200 ? 0 : misses + 1;
      if (misses < kOwnerMisses) continue;
      std::vector<std::shared_ptr<OwnerWaiter>> cut;
      {
        std::lock_guard lock(watch->mu);
        for (const auto& w : watch->waiting[owner]) {
          if (auto live = w.lock()) cut.push_back(std::move(live));
        }
        watch->waiting[owner].clear();
      }
      for (const auto& w : cut) {
        w->silent = true;
        w->cut();
      }
    }
    std::lock_guard lock(watch->mu);
    watch->waiting.erase(owner);
  });
  return waiter;
}

net::Handler Server::toEngineOwner(net::Handler local) {
  return [this, local = std::move(local)](net::ServerRequest& r, net::ResponseWriter& w) {
    const std::string user = UserOf(r);
    // The provider push receivers have no user: they are served where they
    // land, and a push admitted here goes on to the other processes, whose
    // engines may wait for it.
    if (user.empty()) {
      if (Engine == nullptr) return Unavailable(w);
      if (r.method != "POST" || !EngineOwnerPeers) return local(r, w);
      net::ServerRequest copy = r;
      local(r, w);
      if (w.status() >= 200 && w.status() < 300) fanOutPush(copy);
      return;
    }
    if (!EngineOwner) return Unavailable(w);
    // A user without an owner now was said so in the log, with why, by
    // the lookup; an owner that does not answer is said so here.
    EngineOwnerAnswer owner = EngineOwner(user);
    if (owner.here && Engine != nullptr) return local(r, w);
    if (owner.address.empty()) return Unavailable(w);
    std::string failed;
    bool silent = false;
    if (forwardTo(r, w, owner.address, failed, &silent) || r.ctx.Done()) return;
    auto unreachable = [&] { ownerDidNotTake(user, owner.address, "the request handed to it", failed); };
    unreachable();
    // An owner that died is replaced at once when no live process holds
    // the user; a request that may have reached it is not sent twice. A
    // silent one still holds the user: asking it again would only wait
    // again.
    if (silent || (r.method != "GET" && r.method != "HEAD")) return Unavailable(w);
    owner = EngineOwner(user);
    if (owner.here && Engine != nullptr) return local(r, w);
    if (owner.address.empty()) return Unavailable(w);
    if (!forwardTo(r, w, owner.address, failed)) {
      if (!r.ctx.Done()) unreachable();
      return Unavailable(w);
    }
  };
}

void Server::ownerDidNotTake(const std::string& user, const std::string& address, const std::string& what,
                             const std::string& why) {
  if (EngineOwnerUnreachable) {
    EngineOwnerUnreachable(user, "the process running its engine, at " + address + ", did not take " + what + ": " + why);
  }
}

bool Server::forwardTo(net::ServerRequest& r, net::ResponseWriter& w, const std::string& owner, std::string& failed,
                       bool* silent) {
  net::Request out;
  out.method = "POST";
  out.url = "http://" + owner + kForwardPath;
  for (const auto& [name, value] : r.headers.fields()) {
    const std::string canonical = net::CanonicalHeaderName(name);
    if (!HopHeader(canonical)) out.headers.Add(canonical, value);
  }
  const std::string time = std::to_string(UnixMillis(clock->Now()));
  const std::string user = UserOf(r), device = DeviceOf(r), source = SourceOf(r);
  const std::string cls = std::to_string(static_cast<int>(transport::Classify(r)));
  out.headers.Set(kHMethod, r.method);
  out.headers.Set(kHTarget, r.target);
  out.headers.Set(kHUser, user);
  out.headers.Set(kHDevice, device);
  out.headers.Set(kHSource, source);
  out.headers.Set(kHClass, cls);
  out.headers.Set(kHTime, time);
  out.headers.Set(kHSig, Signature(EngineForwardKey, time, r.method, r.target, user, device, source, cls, r.body));
  out.body = r.body;
  auto [ctx, cut] = WithCancel(r.ctx);
  std::shared_ptr<OwnerWaiter> waiter = watchOwner(owner, cut);
  auto resp = ForwardClient().Do(ctx, std::move(out));
  cut();
  if (!resp) {
    failed = r.method + " " + r.path + ": " + resp.error().Message();
    if (waiter->silent) {
      failed = r.method + " " + r.path + ": it accepted the request but did not answer its health checks (stopped or "
               "stuck), so the hand-over was given up";
      if (silent) *silent = true;
    }
    return false;
  }
  for (const auto& [name, value] : resp->headers.fields()) {
    const std::string canonical = net::CanonicalHeaderName(name);
    if (canonical == "Content-Length" || canonical == "Connection" || canonical == "Transfer-Encoding" ||
        canonical == "Keep-Alive" || canonical == "X-Robots-Tag") {
      continue;
    }
    w.AddHeader(canonical, value);
  }
  w.SetStatus(resp->status);
  Ignore(w.Write(resp->body));
  return true;
}

Result<bool> Server::callEngineOwner(const std::string& user_id, const std::string& target,
                                     const std::string& body) {
  if (EngineForwardKey.empty() || !EngineOwner) return false;
  const EngineOwnerAnswer owner = EngineOwner(user_id);
  if (owner.here && Engine != nullptr) return false;
  if (owner.address.empty()) return Fail(Error::New("the user's mail engine is not reachable right now"));
  net::Request out;
  out.method = "POST";
  out.url = "http://" + owner.address + kForwardPath;
  const std::string time = std::to_string(UnixMillis(clock->Now()));
  const std::string cls = std::to_string(static_cast<int>(transport::Class::kLoopback));
  out.headers.Set("Content-Type", "application/json");
  out.headers.Set(kHMethod, "POST");
  out.headers.Set(kHTarget, target);
  out.headers.Set(kHUser, user_id);
  out.headers.Set(kHDevice, "");
  out.headers.Set(kHSource, "");
  out.headers.Set(kHClass, cls);
  out.headers.Set(kHTime, time);
  out.headers.Set(kHSig, Signature(EngineForwardKey, time, "POST", target, user_id, "", "", cls, body));
  out.body = body;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  std::shared_ptr<OwnerWaiter> waiter = watchOwner(owner.address, cancel);
  auto resp = ForwardClient().Do(ctx, std::move(out));
  cancel();
  if (!resp) {
    ownerDidNotTake(user_id, owner.address, target, resp.error().Message());
    return Fail(Wrap("hand to the engine's process at " + owner.address, resp.error()));
  }
  if (resp->status != 200) return Fail(Error::New(std::string(TrimSpace(resp->body))));
  return true;
}

void Server::fanOutPush(const net::ServerRequest& r) {
  const std::string time = std::to_string(UnixMillis(clock->Now()));
  const std::string source = SourceOf(r);
  const std::string cls = std::to_string(static_cast<int>(transport::Classify(r)));
  net::Request out;
  out.method = "POST";
  for (const auto& [name, value] : r.headers.fields()) {
    const std::string canonical = net::CanonicalHeaderName(name);
    if (!HopHeader(canonical)) out.headers.Add(canonical, value);
  }
  out.headers.Set(kHMethod, r.method);
  out.headers.Set(kHTarget, r.target);
  out.headers.Set(kHUser, "");
  out.headers.Set(kHDevice, "");
  out.headers.Set(kHSource, source);
  out.headers.Set(kHClass, cls);
  out.headers.Set(kHTime, time);
  out.headers.Set(kHSig, Signature(EngineForwardKey, time, r.method, r.target, "", "", source, cls, r.body));
  out.body = r.body;
  for (const std::string& peer : EngineOwnerPeers()) {
    net::Request one = out;
    one.url = "http://" + peer + kForwardPath;
    joinTask([one = std::move(one), peer, path = r.path](const Context& life) mutable {
      auto [ctx, cancel] = WithTimeout(life, std::chrono::seconds(30));
      auto resp = ForwardClient().Do(ctx, std::move(one));
      cancel();
      if (!resp && !life.Done()) {
        Logf("api: hand the push at %s to the process at %s: %s", path.c_str(), peer.c_str(),
             resp.error().Message().c_str());
      }
    });
  }
}

void Server::addEngineCalls() {
  auto answer = [](net::ResponseWriter& w, const Error& e) {
    if (e) return Plain(w, 500, e.Message());
    Plain(w, 200, "ok");
  };
  engine_router_.Handle("POST /internal/join/notice", [this, answer](net::ServerRequest& r, net::ResponseWriter& w) {
    auto j = ParseJSON(r.body);
    if (!j || !j->is_object()) return Plain(w, 400, "bad request");
    std::map<std::string, std::string> props;
    if (auto it = j->find("props"); it != j->end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        if (v.is_string()) props[k] = v.get<std::string>();
      }
    }
    answer(w, Engine->PlaceJoinNotice(UserOf(r), j->value("account", ""), j->value("raw", ""), props));
  });
  engine_router_.Handle("POST /internal/join/code-mail", [this, answer](net::ServerRequest& r, net::ResponseWriter& w) {
    auto j = ParseJSON(r.body);
    if (!j || !j->is_object()) return Plain(w, 400, "bad request");
    answer(w, Engine->SendJoinCodeMail(UserOf(r), j->value("account", ""), j->value("raw", ""),
                                       j->value("messageId", "")));
  });
  engine_router_.Handle("POST /internal/user/purge", [this, answer](net::ServerRequest& r, net::ResponseWriter& w) {
    answer(w, Engine->PurgeUser(UserOf(r)));
  });
}

void Server::engineIn(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string method = r.headers.Get(kHMethod), target = r.headers.Get(kHTarget);
  const std::string user = r.headers.Get(kHUser), device = r.headers.Get(kHDevice);
  const std::string source = r.headers.Get(kHSource), cls_text = r.headers.Get(kHClass);
  const std::string time = r.headers.Get(kHTime);
  const std::string want = Signature(EngineForwardKey, time, method, target, user, device, source, cls_text, r.body);
  if (!keys::ConstantTimeEqual(want, r.headers.Get(kHSig))) return Plain(w, 403, "forbidden");
  char* end = nullptr;
  const long long at = std::strtoll(time.c_str(), &end, 10);
  if (time.empty() || end == nullptr || *end != '\0') return Plain(w, 403, "forbidden");
  // Signed by a sibling, but stamped far from now: right after the
  // database's clock steps, the processes disagree until each has read it
  // again. Not run, and the device asks again.
  if (std::llabs(UnixMillis(clock->Now()) - at) > kSkewMillis) return Unavailable(w);
  // Handed here as the user's owner; if that changed on the way, the
  // device asks again rather than the request going round.
  // (A provider's push names no user: every engine process takes it.)
  if (!user.empty() && (!EngineOwner || !EngineOwner(user).here)) return Unavailable(w);
  const int cls = std::atoi(cls_text.c_str());
  if (cls < static_cast<int>(transport::Class::kLoopback) || cls > static_cast<int>(transport::Class::kDirectRemote)) {
    return Plain(w, 400, "bad request");
  }
  net::ServerRequest inner;
  inner.method = method;
  if (!ValidMethod(inner.method) || inner.SetTarget(target)) return Plain(w, 400, "bad request");
  for (const auto& [name, value] : r.headers.fields()) {
    const std::string canonical = net::CanonicalHeaderName(name);
    if (!ForwardHeader(canonical) && canonical != "Content-Length") inner.headers.Add(canonical, value);
  }
  inner.remote_addr = r.remote_addr;
  inner.tls = r.tls;
  inner.body = std::move(r.body);
  inner.headers.Set("Content-Length", std::to_string(inner.body.size()));
  Context ctx = transport::With(r.ctx, static_cast<transport::Class>(cls));
  ctx = WithValue(WithValue(WithValue(ctx, &kUIDKey, user), &kDIDKey, device), &kSrcIPKey, source);
  inner.ctx = ctx;
  net::CapturedResponse res = net::ServeOne(engine_handler_, std::move(inner));
  for (const auto& [name, value] : res.headers.fields()) w.AddHeader(name, value);
  w.SetStatus(res.status);
  Ignore(w.Write(res.body));
}

}  // namespace kestiva::server::api
