// The loopback update server fake; see fake_update.h.
#include "testing/fake_update/fake_update.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/clock.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/keys/curve.h"
#include "core/net/http_handler.h"
#include "core/net/http_server.h"
#include "testing/tls.h"

namespace kestiva::testing {

struct FakeUpdateServer::State {
  std::string root;
  std::string tls_origin, other_origin, plain_origin;
  mutable std::mutex mu;  // guards switches, requests
  std::map<std::string, Switches> switches;
  std::vector<Recorded> requests;
};

namespace {

void Serve(const std::shared_ptr<FakeUpdateServer::State>& st, net::ServerRequest& req, net::ResponseWriter& w) {
  FakeUpdateServer::Recorded rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.query = req.raw_query;
  rec.tls = req.tls;
  rec.headers = req.headers.fields();
  FakeUpdateServer::Switches sw;
  {
    std::lock_guard lk(st->mu);
    st->requests.push_back(rec);
    if (auto it = st->switches.find(req.path); it != st->switches.end()) sw = it->second;
  }
  int hop = 0;
  if (std::string h = req.query.Get("hop"); !h.empty()) hop = std::stoi(h);
  if (hop < sw.redirect_hops) {
    std::string origin = sw.redirect_to == FakeUpdateServer::Switches::To::kOtherHost ? st->other_origin
                         : sw.redirect_to == FakeUpdateServer::Switches::To::kPlainHTTP ? st->plain_origin
                                                                                         : st->tls_origin;
    w.SetHeader("Location", origin + req.path + "?hop=" + std::to_string(hop + 1));
    w.SetStatus(302);
    return;
  }
  if (sw.status) {
    w.SetStatus(sw.status);
    return;
  }
  const std::string file = st->root + req.path;
  struct stat fst;
  if (req.path.find("..") != std::string::npos || ::stat(file.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
    w.SetStatus(404);
    return;
  }
  std::ifstream in(file, std::ios::binary);
  const int64_t size = static_cast<int64_t>(fst.st_size) + sw.size_delta;
  w.SetHeader("Content-Type", "application/octet-stream");
  w.SetHeader("Content-Length", std::to_string(size));
  w.SetStatus(200);
  std::string buf(256 * 1024, '\0');
  int64_t sent = 0;
  const auto started = std::chrono::steady_clock::now();
  while (sent < size) {
    if (req.ctx.Done()) return;
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - sent));
    if (sw.bytes_per_second > 0) want = std::min<size_t>(want, static_cast<size_t>(std::max<int64_t>(1, sw.bytes_per_second / 20)));
    in.read(buf.data(), static_cast<std::streamsize>(want));
    size_t got = static_cast<size_t>(in.gcount());
    if (got < want) std::fill(buf.begin() + static_cast<long>(got), buf.begin() + static_cast<long>(want), 'x');
    if (sw.flip_byte && sent + static_cast<int64_t>(want) == size) buf[want - 1] ^= 0x01;
    std::string_view chunk(buf.data(), want);
    if (sw.cut_after >= 0 && sent + static_cast<int64_t>(want) > sw.cut_after) {
      chunk = chunk.substr(0, static_cast<size_t>(sw.cut_after - sent));
      if (!chunk.empty()) (void)w.Write(chunk);
      (void)w.Flush();
      w.Abort();
      return;
    }
    if (w.Write(chunk)) return;
    sent += static_cast<int64_t>(want);
    if (sw.bytes_per_second > 0) {
      (void)w.Flush();
      auto due = started + std::chrono::microseconds(sent * 1000000 / sw.bytes_per_second);
      while (std::chrono::steady_clock::now() < due) {
        if (req.ctx.WaitFor(std::chrono::milliseconds(10))) return;
      }
    }
  }
}

}  // namespace

std::string FakeUpdateServer::Recorded::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return "";
}

bool FakeUpdateServer::Recorded::HasHeader(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFoldASCII(n, name)) return true;
  }
  return false;
}

Result<std::unique_ptr<FakeUpdateServer>> FakeUpdateServer::Start(const std::string& dir) {
  auto cert = MakeTestCert(dir + "/cert");
  if (!cert) return Fail(cert.error());
  std::unique_ptr<FakeUpdateServer> s(new FakeUpdateServer());
  s->state_ = std::make_shared<State>();
  s->state_->root = dir + "/www";
  std::filesystem::create_directories(s->state_->root);
  auto st = s->state_;
  auto handler = [st](net::ServerRequest& req, net::ResponseWriter& w) { Serve(st, req, w); };
  net::HttpServerOptions o;
  o.tls_cert_file = cert->cert_file;
  o.tls_key_file = cert->key_file;
  o.log_prefix = "fake_update: ";
  auto tls = net::HttpServer::Start(o, handler);
  if (!tls) return Fail(tls.error());
  net::HttpServerOptions p;
  p.log_prefix = "fake_update(plain): ";
  auto plain = net::HttpServer::Start(p, handler);
  if (!plain) return Fail(plain.error());
  s->tls_ = std::move(*tls);
  s->plain_ = std::move(*plain);
  st->tls_origin = "https://127.0.0.1:" + std::to_string(s->tls_->port());
  st->other_origin = "https://localhost:" + std::to_string(s->tls_->port());
  st->plain_origin = "http://127.0.0.1:" + std::to_string(s->plain_->port());
  s->ca_file_ = cert->ca_file;
  return s;
}

FakeUpdateServer::~FakeUpdateServer() {
  if (tls_) Ignore(tls_->Stop(std::chrono::seconds(1)));
  if (plain_) Ignore(plain_->Stop(std::chrono::seconds(1)));
}

std::string FakeUpdateServer::BaseURL() const { return state_->tls_origin; }
std::string FakeUpdateServer::OtherHostURL() const { return state_->other_origin; }
std::string FakeUpdateServer::PlainURL() const { return state_->plain_origin; }
std::string FakeUpdateServer::CAFile() const { return ca_file_; }
std::string FakeUpdateServer::Root() const { return state_->root; }

void FakeUpdateServer::Put(const std::string& path, std::string_view bytes) const {
  const std::string file = state_->root + path;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  Ignore(WriteFileAtomic(file, bytes, 0644));
}

void FakeUpdateServer::PublishManifest(const std::string& channel, std::string_view manifest,
                                       std::string_view seed) const {
  auto sig = keys::Ed25519Sign(seed, manifest);
  Put("/updates/" + channel + "/manifest.json", manifest);
  Put("/updates/" + channel + "/manifest.json.sig", sig ? encryption::Base64Encode(*sig) : "");
}

void FakeUpdateServer::Set(const std::string& path, Switches s) {
  std::lock_guard lk(state_->mu);
  state_->switches[path] = s;
}

void FakeUpdateServer::ClearSwitches() {
  std::lock_guard lk(state_->mu);
  state_->switches.clear();
}

std::vector<FakeUpdateServer::Recorded> FakeUpdateServer::Requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}

void FakeUpdateServer::ClearRequests() {
  std::lock_guard lk(state_->mu);
  state_->requests.clear();
}

std::string ReleaseKeyOf(std::string_view seed) {
  auto pub = keys::Ed25519Public(seed);
  return pub ? encryption::Base64Encode(*pub) : "";
}

std::string SHA256Hex(std::string_view bytes) { return keys::Hex(keys::SHA256({bytes})); }

}  // namespace kestiva::testing
