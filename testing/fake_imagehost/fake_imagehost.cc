#include "testing/fake_imagehost/fake_imagehost.h"

#include "core/net/http_server.h"

namespace kestiva::testing {

Result<std::unique_ptr<FakeImageHost>> FakeImageHost::Start(const std::string& address, const TestCert* cert) {
  std::unique_ptr<FakeImageHost> h(new FakeImageHost());
  h->address_ = address;
  net::HttpServerOptions o;
  o.host = address;
  o.io_threads = 4;
  h->scheme_ = "http";
  if (cert != nullptr) {
    o.tls_cert_file = cert->cert_file;
    o.tls_key_file = cert->key_file;
    h->scheme_ = "https";
  }
  FakeImageHost* self = h.get();
  auto server = net::HttpServer::Start(o, [self](net::ServerRequest& req, net::ResponseWriter& w) { self->Handle(req, w); });
  if (!server) return Fail(server.error());
  h->server_ = std::move(*server);
  return h;
}

FakeImageHost::~FakeImageHost() {
  Release();
  if (server_) Ignore(server_->Stop(std::chrono::seconds(5)));
}

void FakeImageHost::Serve(const std::string& path, ImageAnswer answer) {
  std::lock_guard lk(mu_);
  answers_[path] = std::move(answer);
}

void FakeImageHost::Redirect(const std::string& path, const std::string& location) {
  ImageAnswer a;
  a.status = 302;
  a.headers = {{"Location", location}};
  Serve(path, std::move(a));
}

void FakeImageHost::Hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void FakeImageHost::Release() {
  std::lock_guard lk(mu_);
  held_ = false;
  cv_.notify_all();
}

Error FakeImageHost::WaitForHeld(int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (cv_.wait_for(lk, limit, [&] { return waiting_ >= n; })) return {};
  return Errorf("waited %lld ms for %d held requests: %d were held", static_cast<long long>(limit.count()), n,
                waiting_);
}

std::string FakeImageHost::URL(const std::string& path) const {
  return scheme_ + "://" + address_ + ":" + std::to_string(server_->port()) + path;
}

uint16_t FakeImageHost::port() const { return server_->port(); }

std::vector<SeenImageRequest> FakeImageHost::Seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

int FakeImageHost::Requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& s : seen_) n += s.path == path;
  return n;
}

int FakeImageHost::TotalRequests() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(seen_.size());
}

int FakeImageHost::MaxInFlight() const {
  std::lock_guard lk(mu_);
  return max_in_flight_;
}

void FakeImageHost::Handle(net::ServerRequest& req, net::ResponseWriter& w) {
  ImageAnswer a;
  {
    std::unique_lock lk(mu_);
    seen_.push_back({req.path, req.headers.Get("User-Agent"), req.headers.Get("Referer"), req.headers.Get("Cookie"),
                     req.headers.Get("Authorization"), req.headers.Get("Accept")});
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_ || req.ctx.Done(); });
    --waiting_;
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      a.status = 404;
      a.content_type = "text/plain";
      a.body = "not found";
    } else {
      a = it->second;
    }
  }
  for (const auto& [k, v] : a.headers) w.SetHeader(k, v);
  if (!a.content_type.empty()) w.SetHeader("Content-Type", a.content_type);
  w.SetStatus(a.status);
  if (a.chunked) {
    constexpr size_t kPiece = 256 * 1024;
    for (size_t at = 0; at < a.body.size(); at += kPiece) {
      if (w.Write(std::string_view(a.body).substr(at, kPiece)) || w.Flush()) break;
    }
  } else {
    Ignore(w.Write(a.body));
  }
  std::lock_guard lk(mu_);
  --in_flight_;
}

}  // namespace kestiva::testing
