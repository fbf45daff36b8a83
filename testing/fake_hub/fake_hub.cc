// The loopback sync-server fake; see fake_hub.h.
#include "testing/fake_hub/fake_hub.h"

// A build without the tests (its benchmarks still use the fake) has no
// GoogleTest and no checker: the fake then keeps nothing of what it took.
#ifdef KESTIVA_HUB_WIRE_CHECK
#include <gtest/gtest.h>
#endif

#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/text.h"
#include "core/net/http_handler.h"
#include "core/net/http_server.h"
#include "testing/fake_hub/wire_check.h"

namespace kestiva::testing {

struct FakeHub::State {
  mutable std::mutex mu;  // guards every field below
  std::string token;
  std::set<std::string> extra_tokens;
  bool refuse_once = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::pair<std::string, std::string>, FakeHub::StreamRoute> streams;
  uint16_t port = 0;
  std::set<std::pair<std::string, std::string>> public_routes;
  std::set<std::pair<std::string, std::string>> relay_routes;
  std::map<std::string, RouteMode> modes;
  std::vector<Request> requests;
  // What the routes took (answered below 400), for the hub's reading when
  // the fake goes; ClearRequests leaves it.
  std::vector<Request> taken;
};

namespace {

void Write(net::ResponseWriter& w, const FakeHub::Response& r) {
  w.SetHeader("Content-Type", r.content_type);
  for (const auto& [k, v] : r.headers) w.AddHeader(k, v);
  w.SetStatus(r.status);
  Ignore(w.Write(r.body));
}

FakeHub::Response ErrorBody(int status, const std::string& code, const std::string& message) {
  FakeHub::Response r;
  r.status = status;
  r.body = nlohmann::json{{"error", code}, {"message", message}}.dump();
  return r;
}

// What the hub answers: the bearer check, the path's fault, the route.
struct Outcome {
  FakeHub::Response response;
  FakeHub::StreamRoute stream;
  bool drop = false;  // close the connection without an answer
  bool gone = false;  // the caller left during the added latency
};

Outcome Decide(FakeHub::State& st, const FakeHub::Request& rec, const Context& ctx) {
  Outcome out;
  FakeHub::Route route;
  FakeHub::StreamRoute stream;
  FakeHub::RouteMode mode;
  bool authorised = false, refused = false;
  {
    std::lock_guard lk(st.mu);
    st.requests.push_back(rec);
    const bool open = st.public_routes.count({rec.method, rec.path}) > 0;
    const std::string auth = rec.Header("Authorization");
    authorised = open || auth == "Bearer " + st.token ||
                 (auth.rfind("Bearer ", 0) == 0 && st.extra_tokens.count(auth.substr(7)) > 0);
    if (authorised && !open && st.refuse_once) {
      st.refuse_once = false;
      refused = true;
    }
    if (auto it = st.routes.find({rec.method, rec.path}); it != st.routes.end()) route = it->second;
    if (auto it = st.streams.find({rec.method, rec.path}); it != st.streams.end()) stream = it->second;
    auto m = st.modes.find(rec.path);
    if (m == st.modes.end()) m = st.modes.find("");
    if (m != st.modes.end()) {
      mode = m->second;
      if (m->second.times > 0 && --m->second.times == 0) st.modes.erase(m);
    }
  }
  if (mode.latency.count() > 0 && !SleepFor(ctx, mode.latency)) {
    out.gone = true;
    return out;
  }
  if (mode.drop) {
    out.drop = true;
    return out;
  }
  if (!authorised || refused) {
    out.response = ErrorBody(401, "unauthorized", "session expired");
    return out;
  }
  if (stream && !mode.missing && mode.error.empty()) {
    out.stream = stream;
    return out;
  }
  if (mode.missing || !route) {
    out.response.status = 404;
    out.response.body = "";
    out.response.content_type = "text/plain";
    return out;
  }
  if (!mode.error.empty()) {
    out.response = ErrorBody(mode.error_status, mode.error, mode.message);
    return out;
  }
  out.response = route(rec);
  // The sealed envelope is the fake's own; the requests inside it are
  // taken one by one.
  if (out.response.status < 400 && rec.path != "/e2e/v1") {
    std::lock_guard lk(st.mu);
#ifdef KESTIVA_HUB_WIRE_CHECK
    if (!st.relay_routes.count({rec.method, rec.path})) st.taken.push_back(rec);
#endif
  }
  return out;
}

}  // namespace

FakeHub::Response FakeHub::Dispatch(Request rec) {
  Outcome out = Decide(*state_, rec, Context());
  if (out.drop || out.gone || out.stream) {
    Response r;
    r.status = 502;
    r.body = R"({"error":"no answer"})";
    return r;
  }
  return out.response;
}

std::string FakeHub::Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

namespace {

// The fakes alive in this program, whose takings are read at the end of
// each test (a fake a whole program shares goes only after the tests).
std::mutex g_live_mu;  // guards g_live
std::set<std::shared_ptr<FakeHub::State>> g_live;

#ifdef KESTIVA_HUB_WIRE_CHECK
// Fails the running test (or suite) for each request of `st` the hub
// refuses; each request is read once.
void CheckTaken(FakeHub::State& st) {
  std::vector<FakeHub::Request> taken;
  {
    std::lock_guard lk(st.mu);
    taken.swap(st.taken);
  }
  for (const WireRefusal& r : HubRefusals(taken)) {
    ADD_FAILURE() << "the fake hub took a request the hub refuses: " << r.request << "\n  the hub: " << r.why;
  }
}

class CheckAtTestEnd final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::vector<std::shared_ptr<FakeHub::State>> live;
    {
      std::lock_guard lk(g_live_mu);
      live.assign(g_live.begin(), g_live.end());
    }
    for (const auto& st : live) CheckTaken(*st);
  }
};

#endif

}  // namespace

Result<std::unique_ptr<FakeHub>> FakeHub::Start(std::string token) {
  std::unique_ptr<FakeHub> hub(new FakeHub());
  hub->state_ = std::make_shared<State>();
  hub->state_->token = std::move(token);
  if (Error e = hub->Listen(0)) return Fail(e);
  // End events reach listeners last-added first: this one's failures are
  // the test's before the result is printed.
#ifdef KESTIVA_HUB_WIRE_CHECK
  static std::once_flag listening;
  std::call_once(listening, [] { ::testing::UnitTest::GetInstance()->listeners().Append(new CheckAtTestEnd()); });
#endif
  std::lock_guard lk(g_live_mu);
  g_live.insert(hub->state_);
  return hub;
}

Error FakeHub::Restart() {
  uint16_t port = server_ ? server_->port() : 0;
  if (server_) Ignore(server_->Stop(std::chrono::milliseconds(0)));
  server_.reset();
  return Listen(port);
}

Error FakeHub::Listen(uint16_t port) {
  std::weak_ptr<State> weak = state_;
  net::HttpServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = port;
  opts.log_prefix = "fake_hub: ";
  auto handler = [weak](net::ServerRequest& req, net::ResponseWriter& w) {
    auto st = weak.lock();
    if (!st) {
      net::WritePlainError(w, 503, "stopped");
      return;
    }
    Request rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.query.pairs()) rec.query[k] = v;
    rec.headers = req.headers.fields();
    rec.body = req.body;
    rec.account = req.headers.Get("X-Kestiva-Account");
    Outcome out = Decide(*st, rec, req.ctx);
    if (out.gone) return;
    if (out.drop) {
      w.Abort();
      return;
    }
    if (out.stream) {
      out.stream(rec, w, req.ctx);
      return;
    }
    Write(w, out.response);
  };
  auto server = net::HttpServer::Start(std::move(opts), std::move(handler));
  if (!server) return server.error();
  server_ = std::move(*server);
  return {};
}

FakeHub::~FakeHub() {
  if (server_) Ignore(server_->Stop(std::chrono::milliseconds(200)));
  {
    std::lock_guard lk(g_live_mu);
    g_live.erase(state_);
  }
  // In a test or a suite's set-up and tear-down (not a benchmark, nor after
  // the tests ended), every request the fake took is one the hub takes too.
#ifdef KESTIVA_HUB_WIRE_CHECK
  if (::testing::UnitTest::GetInstance()->current_test_suite() == nullptr) return;
  CheckTaken(*state_);
#endif
}

std::string FakeHub::BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

std::string FakeHub::token() const {
  std::lock_guard lk(state_->mu);
  return state_->token;
}

void FakeHub::Handle(const std::string& method, const std::string& path, Route route) {
  std::lock_guard lk(state_->mu);
  state_->routes[{method, path}] = std::move(route);
}

void FakeHub::HandlePublic(const std::string& method, const std::string& path, Route route) {
  std::lock_guard lk(state_->mu);
  state_->routes[{method, path}] = std::move(route);
  state_->public_routes.insert({method, path});
}

void FakeHub::HandleRelay(const std::string& method, const std::string& path, Route route) {
  HandlePublic(method, path, std::move(route));
  std::lock_guard lk(state_->mu);
  state_->relay_routes.insert({method, path});
}

void FakeHub::HandleStream(const std::string& method, const std::string& path, StreamRoute route, bool open) {
  std::lock_guard lk(state_->mu);
  state_->streams[{method, path}] = std::move(route);
  if (open) state_->public_routes.insert({method, path});
}

void FakeHub::SetToken(std::string token) {
  std::lock_guard lk(state_->mu);
  state_->token = std::move(token);
}

void FakeHub::AcceptToken(const std::string& token) {
  std::lock_guard lk(state_->mu);
  state_->extra_tokens.insert(token);
}

void FakeHub::RevokeToken(const std::string& token) {
  std::lock_guard lk(state_->mu);
  state_->extra_tokens.erase(token);
}

void FakeHub::RefuseTokenOnce() {
  std::lock_guard lk(state_->mu);
  state_->refuse_once = true;
}

void FakeHub::SetMode(const std::string& path, RouteMode mode) {
  std::lock_guard lk(state_->mu);
  state_->modes[path] = std::move(mode);
}

void FakeHub::ClearModes() {
  std::lock_guard lk(state_->mu);
  state_->modes.clear();
}

std::vector<FakeHub::Request> FakeHub::Requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}

size_t FakeHub::Count(const std::string& path) const {
  std::lock_guard lk(state_->mu);
  size_t n = 0;
  for (const auto& r : state_->requests) n += r.path == path;
  return n;
}

void FakeHub::ClearRequests() {
  std::lock_guard lk(state_->mu);
  state_->requests.clear();
}

}  // namespace kestiva::testing
